/*
 * Answers host queries for BlSysInfo on Linux: program and host names, the root volume, CPU load,
 * memory, storage totals, network throughput, and the kernel and distribution strings. Values come
 * from /proc files, the block-device listing, the disk and adapter helpers, and uname run as a
 * tool. GetCpuRate and GetNetworkSpeed each take two samples one second apart, so each blocks its
 * caller for about a second. The other methods read once.
 */
#include "bl_sysinfo.h"

#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "bl_disk.h"
#include "bl_function.h"
#include "bl_nic.h"
#include "bl_storage_unit.h"

namespace bl {

namespace {

// Output of a command without its trailing line ends, as the shell's command
// substitution gives it; empty when it cannot run.
std::string CommandText(const std::vector<std::string>& argv) {
  BlExecResult result;
  BlFunction::ExeArgv(argv, &result, false, kBL_TOOL_LIMIT_QUERY_MS);
  std::string text = result.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::map<std::string, uint64_t> AdapterBytes() {
  std::map<std::string, uint64_t> bytes;
  std::vector<NicInfo> nics;
  BlNic::GetNicInfo(&nics);
  // Received plus sent bytes per adapter name; a name seen twice keeps its last entry.
  for (const NicInfo& nic : nics) bytes[nic.name] = nic.recv_size + nic.trans_size;
  return bytes;
}

}  // namespace

std::string BlSysInfo::GetProgramName() {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
  char target[256];
  std::memset(target, 0, sizeof(target));
  // readlink does not terminate its result. The zeroed buffer and the n >= size check keep a
  // terminating zero, and a target that fills all 256 bytes is refused as possibly cut.
  ssize_t n = readlink(link, target, sizeof(target));
  if (n < 0 || n >= static_cast<ssize_t>(sizeof(target))) {
    std::printf("Current System Not Surport Proc.\n");
    return std::string();
  }
  const char* slash = std::strrchr(target, '/');
  // The part after the last slash is the executable's file name, e.g. "/opt/x/run" gives "run".
  const char* name = slash ? slash + 1 : target;
  if (name[0] == '\0') {
    std::printf("Get task fail.\n");
    return std::string();
  }
  return std::string(name);
}

std::string BlSysInfo::GetSystemName() {
  char name[1024];
  std::memset(name, 0, sizeof(name));
  // Passing one byte less than the buffer, over a zeroed fill, keeps the name terminated even when
  // gethostname cuts it.
  gethostname(name, sizeof(name) - 1);
  return name;
}

std::string BlSysInfo::GetProgramDataDir() { return "/etc/opt/"; }

std::string BlSysInfo::GetSystemVolume() {
  Json::Value disks;
  if (!storage_unit::ListBlockDevices(&disks)) return std::string();
  for (const Json::Value& disk : disks) {
    if (!disk.isObject() || !disk["children"].isArray()) continue;
    for (const Json::Value& child : disk["children"]) {
      if (!child.isObject()) continue;
      const Json::Value& mountpoint = child["mountpoint"];
      // Only the direct children of each top-level device are searched, and the first child
      // mounted at "/" wins.
      if (mountpoint.isString() && mountpoint.asString() == "/" && child["name"].isString()) {
        return child["name"].asString();
      }
    }
  }
  return std::string();
}

bool BlSysInfo::GetCpuStat(CpuInfo* cpu_stat) {
  if (cpu_stat == nullptr) return false;
  std::ifstream in("/proc/stat");
  std::string line;
  // Only the first line is read, which is the aggregate "cpu" line summing all processors.
  if (!in.is_open() || !std::getline(in, line)) return false;
  std::istringstream words(line);
  std::string label;
  words >> label;
  // The pointers are in the kernel's column order, so one loop fills the fields in turn.
  uint64_t* counters[] = {&cpu_stat->user,   &cpu_stat->nice,    &cpu_stat->system,
                          &cpu_stat->idle,   &cpu_stat->iowait,  &cpu_stat->irq,
                          &cpu_stat->softirq, &cpu_stat->steal,  &cpu_stat->guest,
                          &cpu_stat->guest_nice};
  for (uint64_t* counter : counters) {
    // Older kernels print fewer columns; the missing ones stay as they were.
    if (!(words >> *counter)) break;
  }
  // The label is appended to whatever name the caller's struct already held.
  cpu_stat->name += label;
  return true;
}

int BlSysInfo::GetCpuRate() {
  CpuInfo first;
  CpuInfo second;
  GetCpuStat(&first);
  BlFunction::BlMSleep(1000);
  GetCpuStat(&second);
  // Totals are kept in 32 bits; the difference of one second is exact modulo 2^32.
  auto total = [](const CpuInfo& c) {
    return static_cast<uint32_t>(c.user + c.nice + c.system + c.idle + c.iowait + c.irq +
                                 c.softirq + c.steal + c.guest + c.guest_nice);
  };
  // Example: totals of 4294967000 and then 200 (after wrapping) give a difference of 496 after the
  // cast.
  const uint64_t diff = static_cast<uint32_t>(total(second) - total(first));
  if (diff == 0) return 0;
  const uint64_t idle = second.idle - first.idle;
  // This keeps the subtraction below from going negative. Example: a diff of 400 with an idle gain
  // of 300 gives (100 * 100) / 400 = 25 percent.
  if (idle > diff) return 0;
  return static_cast<int>((diff - idle) * 100 / diff);
}

long BlSysInfo::GetCpuNumber() { return sysconf(_SC_NPROCESSORS_ONLN); }

uint64_t BlSysInfo::GetNetworkSpeed() {
  const std::map<std::string, uint64_t> before = AdapterBytes();
  BlFunction::BlMSleep(1000);
  const std::map<std::string, uint64_t> after = AdapterBytes();
  uint64_t sum = 0;
  for (const auto& adapter : after) {
    auto it = before.find(adapter.first);
    // An adapter that came up or was reset within the second counts nothing.
    if (it != before.end() && adapter.second >= it->second) sum += adapter.second - it->second;
  }
  return sum;
}

bool BlSysInfo::GetMemInfo(uint64_t* mem_total, uint64_t* mem_free) {
  std::ifstream in("/proc/meminfo");
  if (!in.is_open()) return false;
  std::map<std::string, uint64_t> kib;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string label;
    uint64_t value = 0;
    // A line such as "MemTotal:  16318480 kB" gives the label with its colon and the KiB figure;
    // the unit word is not read.
    if (words >> label >> value && label.size() > 1 && label.back() == ':') {
      label.pop_back();
      // emplace keeps the first value when a label repeats.
      kib.emplace(label, value);
    }
  }
  if (kib.count("MemTotal") == 0 || kib.count("MemFree") == 0) return false;
  if (mem_total != nullptr) *mem_total = kib["MemTotal"] * 1024;
  // Buffers and page cache count as free. Figures in KiB become bytes, and a missing Buffers or
  // Cached line counts as 0.
  if (mem_free != nullptr) *mem_free = (kib["MemFree"] + kib["Buffers"] + kib["Cached"]) * 1024;
  return true;
}

bool BlSysInfo::GetStorageInfo(uint64_t* total_size, uint64_t* free_size) {
  std::vector<DiskInfo> disks;
  // Every disk the helper reports is summed, and the result is true even when no disks were found.
  BlDisk::GetAllDisksInfo(disks);
  uint64_t total = 0;
  uint64_t free = 0;
  for (const DiskInfo& disk : disks) {
    total += disk.total_size;
    free += disk.free_size;
  }
  if (total_size != nullptr) *total_size = total;
  if (free_size != nullptr) *free_size = free;
  return true;
}

bool BlSysInfo::GetSysInfo(std::string* machine, std::string* processor, std::string* sysname,
                           std::string* release, std::string* version) {
  std::ifstream os_release("/etc/os-release");
  // When the file is missing the loop does nothing, and version falls back to uname -v below.
  for (std::string line; std::getline(os_release, line);) {
    static const std::string kKey = "VERSION=\"";
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    const size_t last = line.rfind('"');
    if (version != nullptr) {
      *version = last < kKey.size() ? std::string() : line.substr(kKey.size(), last - kKey.size());
    }
  }
  if (machine != nullptr) *machine = CommandText({"uname", "-m"});
  if (processor != nullptr) *processor = CommandText({"uname", "-p"});
  // sysname is filled only when the caller passed it empty, and version only when os-release gave
  // none.
  if (sysname != nullptr && sysname->empty()) *sysname = CommandText({"uname", "-o"});
  if (release != nullptr) *release = CommandText({"uname", "-r"});
  if (version != nullptr && version->empty()) *version = CommandText({"uname", "-v"});
  return true;
}

// These three do nothing on this platform and return 0.
int BlSysInfo::SetRandSytemName() { return 0; }
int BlSysInfo::SetRandSystemNamByReg() { return 0; }
int BlSysInfo::RebootComputer() { return 0; }

}  // namespace bl

// LVM scans, commands and queries through the LVM2 tools. The list's saving and
// loading are in bl_lvm_store.cpp.
#include "bl_lvm_manager.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "bl_function.h"
#include "bl_log.h"
#include "bl_util.h"
#include "bl_volume.h"

namespace bl {

namespace {

// Longest name LVM accepts (its NAME_LEN less the terminating NUL).
const size_t kLvmNameMax = 127;

typedef std::vector<std::string> Argv;

// Succeeds when the tool ran and its output was read to the end, whatever its
// exit status: the change commands report no more than that.
// No request runs the LVM manager; an LVM change on a large group can take long,
// so only the stop request ends its tools.
bool RunText(const BlArgvRunner& run, const Argv& argv, std::string* output) {
  BlExecResult result;
  run(argv, &result, false, kBL_CHILD_UNBOUNDED);
  if (output != nullptr) *output = result.output;
  return result.started && result.complete;
}

bool RunText(const BlArgvRunner& run, const Argv& argv) { return RunText(run, argv, nullptr); }

// Succeeds only when the tool also exited with 0; appends its output lines.
bool RunLines(const BlArgvRunner& run, const Argv& argv, std::vector<std::string>* lines) {
  BlExecResult result;
  bool ok = run(argv, &result, false, kBL_CHILD_UNBOUNDED);
  lines->insert(lines->end(), result.lines.begin(), result.lines.end());
  return ok;
}

std::string ToLower(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fields as a text stream reads them: a missing word is empty, a missing or
// unreadable number keeps the value it had.
std::string ReadWord(std::istream& in) {
  std::string word;
  in >> word;
  return word;
}

void ReadNumber(std::istream& in, uint64_t* value) {
  uint64_t number = 0;
  if (in >> number) *value = number;
}

const char* const kVgsColumns = "vg_name,vg_uuid,vg_size,vg_free";
const char* const kVgDetailColumns = "vg_uuid,vg_size,vg_free";
const char* const kLvsColumnsActive = "lv_uuid,lv_name,lv_size,lv_active";
const char* const kLvsColumns = "lv_uuid,lv_name,lv_size";
const char* const kPvsColumns = "pv_uuid,pv_name,pv_size,dev_size,vg_name";

Argv ReportArgv(const char* tool, const char* columns) {
  return {tool, "--noheadings", "--nosuffix", "--units=b", "-o", columns};
}

// The logical volumes of one group, with the lv_active column when the tool knows
// it. An LVM2 that rejects the column gets the shorter listing; what the rejected
// run printed is dropped so that no volume is listed twice.
bool ListLogicalVolumes(const BlArgvRunner& run, const std::string& vg, std::vector<std::string>* lines,
                        bool* with_active) {
  Argv argv = ReportArgv("lvs", kLvsColumnsActive);
  argv.push_back(vg);
  *with_active = true;
  if (RunLines(run, argv, lines)) return true;
  lines->clear();
  argv = ReportArgv("lvs", kLvsColumns);
  argv.push_back(vg);
  *with_active = false;
  return RunLines(run, argv, lines);
}

// One "lvs" line: uuid, name, size and, with the first listing, the active state.
BlLV ParseLvLine(const std::string& line, bool with_active) {
  std::istringstream in(line);
  BlLV lv;
  lv.lv_uuid = ReadWord(in);
  lv.lv_name = ReadWord(in);
  ReadNumber(in, &lv.lv_size);
  if (with_active) lv.is_active = ToLower(ReadWord(in)) == "active";
  return lv;
}

BlPV ParsePvLine(const std::string& line) {
  std::istringstream in(line);
  BlPV pv;
  pv.pv_uuid = ReadWord(in);
  pv.pv_name = ReadWord(in);
  ReadNumber(in, &pv.pv_size);
  ReadNumber(in, &pv.dev_size);
  pv.vg_name = ReadWord(in);
  return pv;
}

// The physical volumes of "pvs" (every one of the host), by the name of their
// group, each group's in the listing's order.
typedef std::unordered_map<std::string, BlPvList> PvsByGroup;

PvsByGroup ListPhysicalVolumes(const BlArgvRunner& run) {
  std::vector<std::string> lines;
  // A failed run leaves fewer lines or none.
  RunLines(run, ReportArgv("pvs", kPvsColumns), &lines);
  PvsByGroup by_group;
  for (const std::string& line : lines) {
    BlPV pv = ParsePvLine(line);
    by_group[pv.vg_name].push_back(pv);
  }
  return by_group;
}

void AddPhysicalVolumes(const PvsByGroup& by_group, BlVG* bl_vg) {
  auto it = by_group.find(bl_vg->vg_name);
  if (it != by_group.end()) bl_vg->pvs.insert(bl_vg->pvs.end(), it->second.begin(), it->second.end());
}

// One group's figures from "vgs": `bl_vg` gets the name, the UUID and the sizes
// (a size of 0 when the group is unknown); its lists and flags are not touched.
void ReadVgDetail(const BlArgvRunner& run, const std::string& vg, BlVG* bl_vg) {
  Argv argv = ReportArgv("vgs", kVgDetailColumns);
  argv.push_back(vg);
  std::string output;
  RunText(run, argv, &output);
  bl_vg->vg_size = 0;
  bl_vg->vg_name = vg;
  std::istringstream in(output);
  bl_vg->vg_uuid = ReadWord(in);
  ReadNumber(in, &bl_vg->vg_size);
  ReadNumber(in, &bl_vg->vg_free_size);
}

std::string DoubleHyphens(const std::string& name) {
  std::string out;
  for (char c : name) {
    out += c;
    if (c == '-') out += '-';
  }
  return out;
}

bool ValidName(const char* name) { return name != nullptr && BlLvmManager::IsValidLvmName(name); }
bool ValidPath(const char* path) { return path != nullptr && BlLvmManager::IsValidDevicePath(path); }

std::string LvPath(const char* vg, const char* name) { return std::string("/dev/") + vg + "/" + name; }

// A size in bytes as lvcreate takes it.
std::string SizeArg(uint64_t size) { return BlUtil::BlNumToString(size) + "b"; }

}  // namespace

BlLvmManager::BlLvmManager(BlArgvRunner runner) : _run(std::move(runner)) {}

bool BlLvmManager::Init(void* /*context*/) { return true; }

bool BlLvmManager::UnInit(void* /*context*/) { return true; }

bool BlLvmManager::IsValidLvmName(const std::string& name) {
  if (name.empty() || name.size() > kLvmNameMax) return false;
  if (name[0] == '-' || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool BlLvmManager::IsValidDevicePath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return false;
  for (char c : path) {
    if (c == '\0' || c == '\n') return false;
  }
  return true;
}

std::string BlLvmManager::GetLvFullName(const std::string& vg_name, const std::string& lv_name) {
  return DoubleHyphens(vg_name) + "-" + DoubleHyphens(lv_name);
}

bool BlLvmManager::ScanAllVolumeGroups() {
  _volume_groups.clear();
  return _ScanVolumeGroups();
}

bool BlLvmManager::_ScanVolumeGroups() {
  std::vector<std::string> lines;
  // A failed run leaves fewer lines or none; no lines is an empty host.
  RunLines(_run, ReportArgv("vgs", kVgsColumns), &lines);
  // "pvs" lists the physical volumes of every group: it runs once, when the
  // first group needs them, not once per group.
  std::unique_ptr<PvsByGroup> pvs;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    BlVG vg;
    vg.vg_name = ReadWord(in);
    vg.vg_uuid = ReadWord(in);
    ReadNumber(in, &vg.vg_size);
    ReadNumber(in, &vg.vg_free_size);
    if (vg.vg_name.empty() || vg.vg_uuid.empty() || vg.vg_size == 0) return false;
    if (!_ScanLogicalVolumesByVG(vg)) return false;
    if (!pvs) pvs.reset(new PvsByGroup(ListPhysicalVolumes(_run)));
    AddPhysicalVolumes(*pvs, &vg);
    _volume_groups.push_back(vg);
  }
  return true;
}

bool BlLvmManager::_ScanLogicalVolumesByVG(BlVG& bl_vg) {
  if (!IsValidLvmName(bl_vg.vg_name)) return false;
  std::vector<std::string> lines;
  bool with_active = false;
  if (!ListLogicalVolumes(_run, bl_vg.vg_name, &lines, &with_active)) return false;
  for (const std::string& line : lines) {
    BlLV lv = ParseLvLine(line, with_active);
    // A name LVM would not print is a malformed line too: it also goes into
    // the listing tool's argument below.
    if (lv.lv_uuid.empty() || !IsValidLvmName(lv.lv_name) || lv.lv_size == 0) return false;
    lv.vg_name = bl_vg.vg_name;
    BlVolumeLinux volume(GetLvFullName(bl_vg.vg_name, lv.lv_name), _run);
    std::string mount_point = volume.GetMountPoint2();
    if (mount_point == "/") {
      lv.is_sys = 1;
      bl_vg.is_sys_vg = 1;
    } else if (mount_point == "[SWAP]") {
      lv.is_swap = 1;
    } else if (mount_point == "/home") {
      lv.is_home = 1;
    }
    bl_vg.lvs.push_back(lv);
  }
  return true;
}

bool BlLvmManager::_ScanPhysicalVolumesByVG(BlVG& bl_vg) {
  AddPhysicalVolumes(ListPhysicalVolumes(_run), &bl_vg);
  return true;
}

bool BlLvmManager::ScanVolumeGroupByName(BlVG& bl_vg, const std::string& vg_name) {
  if (!IsValidLvmName(vg_name)) return false;
  ReadVgDetail(_run, vg_name, &bl_vg);
  if (bl_vg.vg_size == 0) return false;
  return _ScanLogicalVolumesByVG(bl_vg) && _ScanPhysicalVolumesByVG(bl_vg);
}

BlVG* BlLvmManager::GetSysVG() {
  for (BlVG& vg : _volume_groups) {
    if (vg.is_sys_vg == 1) return &vg;
  }
  return nullptr;
}

void BlLvmManager::Print() {
  for (const BlVG& vg : _volume_groups) {
    _PrintVG(vg);
    _PrintLV(vg.lvs);
    _PrintPV(vg.pvs);
  }
  std::fflush(stdout);
}

void BlLvmManager::_PrintVG(const BlVG& bl_vg) {
  std::printf("VG Name:%s\n", bl_vg.vg_name.c_str());
  std::printf("VG UUID:%s\n", bl_vg.vg_uuid.c_str());
  std::printf("VG Size:%" PRIu64 "\n", bl_vg.vg_size);
  std::printf("VG Free:%" PRIu64 "\n", bl_vg.vg_free_size);
}

void BlLvmManager::_PrintLV(const BlLvList& lv_list) {
  for (const BlLV& lv : lv_list) {
    std::printf("LV Name:%s\n", lv.lv_name.c_str());
    std::printf("LV UUID:%s\n", lv.lv_uuid.c_str());
    std::printf("LV Size:%" PRIu64 "\n", lv.lv_size);
    std::printf("Active:%d\n", lv.is_active ? 1 : 0);
  }
}

void BlLvmManager::_PrintPV(const BlPvList& pv_list) {
  for (const BlPV& pv : pv_list) {
    std::printf("PV Name:%s\n", pv.pv_name.c_str());
    std::printf("PV UUID:%s\n", pv.pv_uuid.c_str());
    std::printf("PV Size:%" PRIu64 "\n", pv.pv_size);
  }
}

bool BlLvmManager::CreateVG(const char* vg_name, const std::vector<std::string>& device_list) {
  if (!ValidName(vg_name)) return false;
  for (const std::string& device : device_list) {
    if (!IsValidDevicePath(device)) return false;
  }
  // Each tool's own outcome is not examined: the rescan and the query tell.
  for (const std::string& device : device_list) RunText(_run, {"pvcreate", device});
  Argv argv = {"vgcreate", vg_name};
  argv.insert(argv.end(), device_list.begin(), device_list.end());
  RunText(_run, argv);
  ScanAllVolumeGroups();
  return VGExist(vg_name);
}

bool BlLvmManager::RemoveVG(const char* vg_name) {
  return ValidName(vg_name) && RunText(_run, {"vgremove", "-f", vg_name});
}

bool BlLvmManager::AddPV(const char* vg, const char* pv) {
  if (!ValidName(vg) || !ValidPath(pv)) return false;
  return RunText(_run, {"pvcreate", pv}) && RunText(_run, {"vgextend", vg, pv});
}

bool BlLvmManager::RemovePV(const char* vg, const char* pv) {
  if (!ValidName(vg) || !ValidPath(pv)) return false;
  return RunText(_run, {"vgreduce", vg, pv}) && RunText(_run, {"pvremove", "-f", pv});
}

bool BlLvmManager::GetVGDetail(const char* vg, BlVG& bl_vg) {
  if (!ValidName(vg)) return false;
  ReadVgDetail(_run, vg, &bl_vg);
  return bl_vg.vg_size != 0;
}

bool BlLvmManager::VGExist(const char* vg) {
  if (!ValidName(vg)) return false;
  Argv argv = ReportArgv("vgs", "vg_size");
  argv.push_back(vg);
  std::string output;
  RunText(_run, argv, &output);
  std::istringstream in(output);
  uint64_t size = 0;
  ReadNumber(in, &size);
  return size != 0;
}

bool BlLvmManager::ActivateVG(const char* vg) { return ValidName(vg) && RunText(_run, {"vgchange", "-ay", vg}); }

bool BlLvmManager::DeactivateVG(const char* vg) { return ValidName(vg) && RunText(_run, {"vgchange", "-an", vg}); }

bool BlLvmManager::CreateLV(const char* name, uint64_t size, const char* vg) {
  if (!ValidName(name) || !ValidName(vg)) return false;
  RunText(_run, {"lvcreate", "-Zn", "-n", name, "-L" + SizeArg(size), vg});
  return LVExist(name, vg);
}

bool BlLvmManager::RemoveLV(const char* name, const char* vg) {
  return ValidName(name) && ValidName(vg) && RunText(_run, {"lvremove", "-f", LvPath(vg, name)});
}

bool BlLvmManager::ActivateLV(const char* name, const char* vg) {
  return ValidName(name) && ValidName(vg) && RunText(_run, {"lvchange", "-ay", LvPath(vg, name)});
}

bool BlLvmManager::DeactivateLV(const char* name, const char* vg) {
  return ValidName(name) && ValidName(vg) && RunText(_run, {"lvchange", "-an", LvPath(vg, name)});
}

bool BlLvmManager::CreateSnapshot(const char* name, const char* vg, const char* snap_name, uint64_t size) {
  if (!ValidName(name) || !ValidName(vg) || !ValidName(snap_name)) return false;
  std::string output;
  if (!RunText(_run, {"lvcreate", "-s", LvPath(vg, name), "-L", SizeArg(size), "-n", snap_name}, &output)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "lvcreate snapshot failed,err:%s", output.c_str());
    return false;
  }
  return LVExist(snap_name, vg);
}

bool BlLvmManager::LVExist(const char* name, const char* vg) {
  if (!ValidName(name) || !ValidName(vg)) return false;
  std::vector<std::string> lines;
  RunLines(_run, {"lvs", "--noheadings", "-o", "lv_name", vg}, &lines);
  for (const std::string& line : lines) {
    std::istringstream in(line);
    if (ReadWord(in) == name) return true;
  }
  return false;
}

bool BlLvmManager::GetLVDetail(const char* name, const char* vg, BlLV& bl_lv) {
  if (!ValidName(name) || !ValidName(vg)) return false;
  std::vector<std::string> lines;
  bool with_active = false;
  if (!ListLogicalVolumes(_run, vg, &lines, &with_active)) return false;
  for (const std::string& line : lines) {
    BlLV lv = ParseLvLine(line, with_active);
    if (lv.lv_name != name) continue;
    bl_lv = lv;
    return true;
  }
  return false;
}

bool BlLvmManager::GetPVDetail(const char* device, BlPV& bl_pv) {
  if (device == nullptr) return false;
  std::vector<std::string> lines;
  RunLines(_run, ReportArgv("pvs", kPvsColumns), &lines);
  for (const std::string& line : lines) {
    BlPV pv = ParsePvLine(line);
    if (pv.pv_name != device) continue;
    bl_pv = pv;
    return true;
  }
  return false;
}

std::string BlLvmManager::GetVGByDevice(const std::string& dev_path) {
  if (!IsValidDevicePath(dev_path)) return std::string();
  std::string output;
  if (!RunText(BlExeArgvRunner(), {"pvs", "--noheadings", "-o", "vg_name", dev_path}, &output)) return std::string();
  // A device in no group prints only blanks and the line end.
  const char* const kBlanks = " \t\r\n";
  size_t first = output.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  size_t last = output.find_last_not_of(kBlanks);
  return output.substr(first, last - first + 1);
}

}  // namespace bl

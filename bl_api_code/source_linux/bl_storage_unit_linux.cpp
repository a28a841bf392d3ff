/*
 * Validates names and paths before they reach the host, parses /proc/partitions, /proc/mounts and
 * udev database files into plain records, and runs external tools through BlFunction::ExeArgv. The
 * table readers append to the caller's vector without clearing it. They return false only when the
 * file cannot be opened, and skip lines that do not parse. ListBlockDevices ignores the run's own
 * result and judges only whether its output parses as a JSON listing. RunTool reports the run's
 * result and hands back the output either way.
 */
#include "bl_storage_unit.h"

#include <json/json.h>
#include <mntent.h>

#include <sstream>

#include "bl_file.h"
#include "bl_fs.h"
#include "bl_function.h"
#include "bl_udev.h"

namespace bl {
namespace storage_unit {

namespace {

// Deleter that pairs setmntent with endmntent, so the mount table is closed however ReadMounts
// returns.
struct MntCloser {
  void operator()(FILE* f) const {
    if (f) endmntent(f);
  }
};

}  // namespace

bool HasControlChar(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsKernelName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !HasControlChar(name);
}

// The size() > 1 test rejects the bare root "/" as well as the empty path.
bool IsDevicePath(const std::string& path) { return path.size() > 1 && path[0] == '/' && !HasControlChar(path); }

bool IsMountDir(const std::string& path) { return FsOp::IsValidAccessPath(path) && !HasControlChar(path); }

bool IsDiskOrItsPartition(const std::string& disk, const std::string& name) {
  if (!IsKernelName(disk) || !IsKernelName(name)) return false;
  // The prefix test alone would accept "sdaa1" for "sda". The lookup of /sys/block/<disk>/<name>
  // confirms that the kernel lists the name under that disk. Both names passed IsKernelName, so
  // neither can step out of that directory.
  return name == disk ||
         (name.compare(0, disk.size(), disk) == 0 && BlDirectory::BlDirIsExist("/sys/block/" + disk + "/" + name));
}

bool ReadPartitions(std::vector<PartitionLine>* lines) {
  FilePtr f(fopen("/proc/partitions", "re"));
  if (!f) return false;
  std::string line;
  while (BlFile::BlReadLine(f.get(), line)) {
    PartitionLine entry;
    // The buffer is as long as the whole line, so %[^\n] cannot overrun it whatever the name's
    // length.
    std::vector<char> name(line.size() + 1, '\0');
    // %*u skips the block-count column. The header and blank lines do not yield three fields and
    // are dropped.
    if (sscanf(line.c_str(), " %u %u %*u %[^\n]", &entry.major, &entry.minor, name.data()) != 3) continue;
    entry.name = name.data();
    lines->push_back(entry);
  }
  return true;
}

bool ReadMounts(std::vector<MountEntry>* entries, const std::string& table_path) {
  std::unique_ptr<FILE, MntCloser> table(setmntent(table_path.c_str(), "re"));
  if (!table) return false;
  struct mntent entry;
  // Each entry's fields point into this buffer, so they are copied into strings before the next
  // call reuses it.
  std::vector<char> buf(16384);
  while (getmntent_r(table.get(), &entry, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    entries->push_back({entry.mnt_fsname, entry.mnt_dir});
  }
  return true;
}

bool StorageTypeOfUdevFile(const std::string& path, bool fc_only, BLStorageType* type) {
  FilePtr f(fopen(path.c_str(), "re"));
  if (!f) return false;
  *type = BL_ST_LOCAL;
  std::string line;
  while (BlFile::BlReadLine(f.get(), line)) {
    const size_t fc = line.find("-fc-");
    const size_t iscsi = fc_only ? std::string::npos : line.find("-iscsi-");
    if (fc == std::string::npos && iscsi == std::string::npos) continue;
    *type = fc < iscsi ? BL_ST_FC_SAN : BL_ST_IP_SAN;
    break;
  }
  return true;
}

bool ListBlockDevices(Json::Value* devices) {
  BlExecResult listing;
  BlFunction::ExeArgv({kBlLsblkPath, "-JOb"}, &listing, false, kBL_TOOL_LIMIT_QUERY_MS);
  Json::Value root;
  std::string errors;
  std::istringstream in(listing.output);
  try {
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors) || !root.isObject() ||
        !root["blockdevices"].isArray()) {
      return false;
    }
    *devices = root["blockdevices"];
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  // Arguments are joined with single spaces and no quoting, so the text is fit for messages only.
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

bool RunTool(const std::vector<std::string>& argv, int limit_ms, std::string* output) {
  BlExecResult result;
  const bool ok = BlFunction::ExeArgv(argv, &result, true, limit_ms);
  // The output is handed back even when the run failed, so callers can report what the tool
  // printed.
  if (output != nullptr) *output = result.output;
  return ok;
}

}  // namespace storage_unit
}  // namespace bl

// udev properties from the database files, sysfs attributes through libudev,
// and the listing tools' answers for devices that udev says nothing about.
#include "bl_udev.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <libudev.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_storage_unit.h"
#include "bl_util.h"

namespace bl {

// Path of the listing tool, run here for one-device listings and by ListBlockDevices for the full
// listing.
const char* const kBlLsblkPath = "/usr/bin/bl_lsblk";

namespace {

#define UDEV_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// get_device_db_path checks the older database directory before the newer one.
const char kOldDbDir[] = "/dev/.udev/db";
const char kDbDir[] = "/run/udev/data";
const char kPartitions[] = "/proc/partitions";
// Device paths and names are held in buffers of this size.
const size_t kPathLen = 256;
// Size of the buffer for a symlink target read by get_propertie_by_key.
const size_t kLinkLen = 1024;

using storage_unit::DirPtr;
using storage_unit::FilePtr;

// Copies text into a caller's buffer of `len` bytes, cutting what does not fit.
void CopyOut(const std::string& text, char* out, size_t len) {
  if (out == nullptr || len == 0) return;
  // Room is left for the terminating zero, so 300 characters into a 256-byte buffer copies 255.
  size_t n = text.size() < len - 1 ? text.size() : len - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

// A libudev value handed to the caller; the device is released in every case.
int TakeValue(udev_device* device, const char* value, char* out, size_t len) {
  int rc = -1;
  if (value != nullptr) {
    CopyOut(value, out, len);
    rc = 0;
  }
  // libudev values belong to the device, so the value is copied out before the reference is
  // dropped.
  udev_device_unref(device);
  return rc;
}

std::string BaseName(const std::string& path) { return BlDirectory::BlGetCurrentPath(path); }

bool StartsWith(const std::string& text, const char* prefix) {
  // compare clamps the length to the text, so a text shorter than the prefix simply fails.
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// Reads one unsigned number from a small sysfs-style file; false when it
// cannot be opened or holds no number.
bool ReadNumberFile(const std::string& path, unsigned long long& value) {
  FilePtr f(fopen(path.c_str(), "re"));
  // The file is closed on return either way; a file holding "abc" fails the scan.
  return f && fscanf(f.get(), "%llu", &value) == 1;
}

// Text of a JSON member as the listing readers take it: strings as they are,
// numbers in decimal, null and anything else as empty text. Never throws.
std::string JsonText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  // Unsigned is tried first so large sizes keep their full range; negatives fall to the Int64
  // branch.
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isInt64()) return std::to_string(v.asInt64());
  return std::string();
}

// Runs the listing tool on `dev_path` and hands back its one block device;
// false for a device that does not answer, a failed run, empty output, text
// that is not JSON, or not exactly one device.
bool ListOneDevice(BlDeviceProbes& probes, const BlArgvRunner& runner, const std::string& dev_path,
                   const std::vector<std::string>& argv, Json::Value* device) {
  BlExecResult run;
  // The run goes through probes with the query time limit. A run that did not start or complete,
  // or that printed nothing, is refused.
  probes.Run(runner, dev_path, argv, &run, kBL_TOOL_LIMIT_QUERY_MS);
  if (!run.started || !run.complete || run.output.empty()) return false;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(run.output.data(), run.output.data() + run.output.size(), &root, &errors)) {
      return false;
    }
    if (!root.isObject()) return false;
    const Json::Value& list = root["blockdevices"];
    // Exactly one top-level entry is required, so a listing that matched no device or several is
    // refused.
    if (!list.isArray() || list.size() != 1) return false;
    *device = list[0u];
  } catch (const std::exception&) {
    return false;
  }
  // The copied entry must itself be an object before callers index its members.
  return device->isObject();
}

}  // namespace

BlFileSystemType fstype_str_to_number(const std::string& name) {
  static const struct {
    const char* name;
    BlFileSystemType type;
  } kTable[] = {
      {"ext2", FS_EXT2}, {"ext3", FS_EXT3}, {"ext4", FS_EXT4}, {"ntfs", FS_NTFS},
      {"LVM2_member", FS_LVM2}, {"xfs", FS_XFS}, {"vfat", FS_VFAT}, {"swap", FS_SWAP},
      {"gfs", FS_GFS}, {"gfs2", FS_GFS2}, {"mpath_member", FS_MPATH_MEMBER},
  };
  // Names match exactly and case-sensitively, so "EXT4" or any unlisted name gives FS_UNKOWN.
  for (const auto& row : kTable) {
    if (name == row.name) return row.type;
  }
  return FS_UNKOWN;
}

bool match_db_file(const std::string& db_file, const std::string& dev_name) {
  if (dev_name.empty() || db_file.size() < dev_name.size()) return false;
  // head is where the name would start. For "block:sda1" and "sda1" it is 6, and db_file[5] is
  // ':', so the file matches.
  const size_t head = db_file.size() - dev_name.size();
  if (db_file.compare(head, dev_name.size(), dev_name) != 0) return false;
  // A whole name: "block:zram0" ends with "ram0" but is zram0's file.
  return head == 0 || db_file[head - 1] == ':' || db_file[head - 1] == '/';
}

// udev_new may fail and leave _udev null, which get_sysattr_by_key and _find_device check for.
// probes is held by pointer, so it must outlive this object.
udev_proc::udev_proc(const std::string& root, BlArgvRunner runner, BlDeviceProbes& probes)
    : _udev(udev_new()), _root(root), _run(std::move(runner)), _probes(&probes) {}

udev_proc::~udev_proc() {
  if (_udev != nullptr) udev_unref(_udev);
}

int udev_proc::get_propertie_by_key(const std::string& dev_name, const char* key, char* out_data,
                                    size_t out_len) {
  // An absolute name is used as given only when it exists under the host root. Anything else, such
  // as "sda1", is taken as a name under /dev.
  std::string path = (!dev_name.empty() && dev_name[0] == '/' && BlFile::BlFileIsExist(HostPath(dev_name)))
                         ? dev_name
                         : "/dev/" + dev_name;
  struct stat st;
  if (lstat(HostPath(path).c_str(), &st) != 0) return -1;
  // Only one level of link is followed, and the lookup then uses "/dev/" plus BaseName of the
  // target.
  if (S_ISLNK(st.st_mode)) {
    char target[kLinkLen] = {0};
    ssize_t n = readlink(HostPath(path).c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
      UDEV_TRACE("can not get dev(%s) real path,error:%s\n", path.c_str(), strerror(errno));
      return -1;
    }
    path = "/dev/" + BaseName(std::string(target, static_cast<size_t>(n)));
  }
  return getDevInfoFromUdevDB(path.c_str(), key, out_data, out_len);
}

int udev_proc::getDevInfoFromUdevDB(const char* dev, const char* key, char* out_data, size_t out_len) {
  // Names of kPathLen characters or more are refused before any lookup.
  if (dev == nullptr || key == nullptr || strlen(dev) >= kPathLen) return -1;
  const std::string name = BaseName(dev);
  std::string db_path;
  int rc = get_device_db_path(name.c_str(), db_path);
  if (rc != 0) {
    UDEV_TRACE("the dev(%s) can not get db.\n", name.c_str());
    return rc;
  }
  FilePtr db(fopen(db_path.c_str(), "re"));
  if (!db) {
    UDEV_TRACE("the db path(%s) is not exist.\n", db_path.c_str());
    return -1;
  }
  // Whole lines: a long value must not be cut into a part that reads as
  // a property line of its own.
  std::string line, k, v;
  while (BlFile::BlReadLine(db.get(), line)) {
    // Only property lines starting with 'E' parse, and the first matching key wins.
    if (getKeyAndValueFromDB(line.c_str(), k, v) != 0) continue;
    if (k == key) {
      CopyOut(v, out_data, out_len);
      return 0;
    }
  }
  return -1;
}

int udev_proc::get_device_db_path(const char* dev, std::string& db_path) {
  // Both directories are looked up under the host root, and the older layout wins when both exist.
  if (BlDirectory::BlDirIsExist(HostPath(kOldDbDir))) return get_device_db_path_in_rhel6(dev, db_path);
  if (BlDirectory::BlDirIsExist(HostPath(kDbDir))) return get_device_db_path_in_rhel7(dev, db_path);
  UDEV_TRACE("the dev(%s) can not get db.\n", dev);
  return -1;
}

int udev_proc::get_device_db_path_in_rhel6(const char* dev, std::string& db_path) {
  int major = 0, minor = 0;
  // The device must be listed in /proc/partitions, although this layout then finds its file by
  // name and does not use the numbers.
  if (get_dev_partition_info(dev, &major, &minor) != 0) {
    UDEV_TRACE("the dev(%s) is not exist.\n", dev);
    return -1;
  }
  std::vector<std::string> dirs, files;
  BlDirectory::BlDirGetSubDirsAndFiles(HostPath(kOldDbDir), dirs, files);
  for (const std::string& file : files) {
    // The first file ending in the whole name wins. db_path is appended to, so callers pass it
    // empty.
    if (match_db_file(file, dev)) {
      db_path += HostPath(kOldDbDir) + "/" + file;
      return 0;
    }
  }
  return -1;
}

int udev_proc::get_device_db_path_in_rhel7(const char* dev, std::string& db_path) {
  int major = 0, minor = 0;
  if (get_dev_partition_info(dev, &major, &minor) != 0) return -1;
  char name[32];
  // The newer layout names files by block device number: major 8 and minor 1 give "b8:1".
  snprintf(name, sizeof(name), "b%d:%d", major, minor);
  db_path += HostPath(kDbDir) + "/" + name;
  return 0;
}

bool udev_proc::read_partitions(std::vector<PartitionEntry>& entries) {
  FilePtr f(fopen(HostPath(kPartitions).c_str(), "re"));
  if (!f) return false;
  std::string line;
  while (BlFile::BlReadLine(f.get(), line)) {
    PartitionEntry e;
    char name[100] = {0};
    // %99 keeps the name within the 100-byte buffer, cutting longer names at 99 characters.
    if (sscanf(line.c_str(), " %u %u %*u %99[^\n]", &e.major, &e.minor, name) != 3) continue;
    e.name = name;
    entries.push_back(e);
  }
  return true;
}

int udev_proc::get_dev_partition_info(const char* dev, int* major, int* minor) {
  if (dev == nullptr || major == nullptr || minor == nullptr) return -1;
  std::vector<PartitionEntry> entries;
  if (!read_partitions(entries)) {
    UDEV_TRACE("failed to open file[/proc/partitions] err:%d", errno);
    return -1;
  }
  for (const PartitionEntry& e : entries) {
    // Names must match exactly, and the first matching line of /proc/partitions wins.
    if (e.name == dev) {
      *major = static_cast<int>(e.major);
      *minor = static_cast<int>(e.minor);
      return 0;
    }
  }
  return -1;
}

int udev_proc::getKeyAndValueFromDB(const char* line, std::string& key, std::string& value) {
  // "E:ID_BUS=ata" gives the key "ID_BUS" and the value "ata"; the value stops at a line end.
  if (line == nullptr || line[0] != 'E') return -1;
  const char* colon = strchr(line, ':');
  const char* equal = strchr(line, '=');
  // The first '=' must come after the first ':'. "E:KEY=a:b" passes, since the colon in its value
  // is not the first.
  if (colon == nullptr || equal == nullptr || equal < colon) return -1;
  key.assign(colon + 1, equal);
  const char* start = equal + 1;
  value.assign(start, strcspn(start, "\r\n"));
  return 0;
}

int udev_proc::_get_propertie_by_key(udev_device* device, const char* key, char* out_data,
                                     size_t out_len) {
  if (device == nullptr) return -1;
  return TakeValue(device, udev_device_get_property_value(device, key), out_data, out_len);
}

int udev_proc::get_sysattr_by_key(const std::string& dev_name, const char* key, char* out_data,
                                  size_t out_len) {
  if (_udev == nullptr) {
    UDEV_TRACE("the udev is init failed.\n");
    return -1;
  }
  // The lock serializes use of the shared udev context among threads calling through this object.
  BlAutoLocker lock(&_udev_lock);
  // Only paths starting with /dev/ or /sys/ resolve, so a bare name like "sda" finds nothing.
  udev_device* device = _find_device(dev_name.c_str(), "/dev");
  if (device == nullptr) {
    UDEV_TRACE("can not find the device\xA3\xBA%s\n", strerror(errno));
    return -1;
  }
  return _get_sysattr_by_key(device, key, out_data, out_len);
}

udev_device* udev_proc::_find_device(const char* id, const char* /*prefix*/) {
  if (_udev == nullptr || id == nullptr) return nullptr;
  if (strncmp(id, "/dev/", 5) == 0) {
    struct stat st;
    if (stat(id, &st) != 0) return nullptr;
    // Block and character nodes map to their device by number, and stat follows a symlink under
    // /dev to its target.
    if (S_ISBLK(st.st_mode)) return udev_device_new_from_devnum(_udev, 'b', st.st_rdev);
    if (S_ISCHR(st.st_mode)) return udev_device_new_from_devnum(_udev, 'c', st.st_rdev);
    return nullptr;
  }
  if (strncmp(id, "/sys/", 5) == 0) return udev_device_new_from_syspath(_udev, id);
  return nullptr;
}

int udev_proc::_get_sysattr_by_key(udev_device* device, const char* key, char* out_data,
                                   size_t out_len) {
  if (device == nullptr) return -1;
  return TakeValue(device, udev_device_get_sysattr_value(device, key), out_data, out_len);
}

bool udev_proc::Property(const std::string& dev, const char* key, std::string& value, size_t len) {
  // The buffer is len bytes including the terminating zero, so values are cut to len - 1
  // characters.
  std::vector<char> buf(len, '\0');
  if (get_propertie_by_key(dev, key, buf.data(), buf.size()) != 0) return false;
  value = buf.data();
  return true;
}

int udev_proc::get_bus_type(const std::string& dev_path, BLStorageBusType& bus_type) {
  std::string bus;
  if (!Property(dev_path, "ID_BUS", bus, kUdevBusLen)) {
    bus_type = BL_SB_UNKNOWN;
    UDEV_TRACE("failed to get the ID_BUS,%s.%s\n", dev_path.c_str(), strerror(errno));
    return -1;
  }
  // Only these three values are mapped. Others, such as "usb", count as unknown but still return
  // 0.
  if (bus == "ata") {
    bus_type = BL_SB_IDE;
  } else if (bus == "scsi") {
    bus_type = BL_SB_SCSI;
  } else if (bus == "sata") {
    bus_type = BL_SB_SATA;
  } else {
    bus_type = BL_SB_UNKNOWN;
  }
  return 0;
}

int udev_proc::get_serial_id(const std::string& dev_path, std::string& data) {
  std::string bus;
  Property(dev_path, "ID_BUS", bus, kUdevBusLen);
  // ata disks use ID_SERIAL and all others use ID_SERIAL_SHORT; a missing ID_BUS counts as not
  // ata.
  return Property(dev_path, bus == "ata" ? "ID_SERIAL" : "ID_SERIAL_SHORT", data) ? 0 : -1;
}

int udev_proc::get_id_scsi_serail(const std::string& dev_path, std::string& data) {
  std::string bus;
  Property(dev_path, "ID_BUS", bus, kUdevBusLen);
  if (bus == "ata") {
    // ata disks report an empty serial with success.
    data.clear();
    return 0;
  }
  return Property(dev_path, "ID_SCSI_SERIAL", data) ? 0 : -1;
}

int udev_proc::get_storage_type(const std::string& dev_path, BLStorageType& data) {
  std::string path;
  if (!Property(dev_path, "ID_PATH", path)) return -1;
  // The values are tested as plain substrings in this order, so a path holding both "iscsi" and
  // "fc" is IP SAN.
  if (path.find("iscsi") != std::string::npos) {
    data = BL_ST_IP_SAN;
  } else if (path.find("fc") != std::string::npos) {
    data = BL_ST_FC_SAN;
  } else {
    data = BL_ST_LOCAL;
  }
  return 0;
}

int udev_proc::get_filesystem_type(const std::string& dev_path, BlFileSystemType& fs_type) {
  std::string name;
  if (!Property(dev_path, "ID_FS_TYPE", name)) {
    UDEV_TRACE("get_filesystem_type failed");
    return -1;
  }
  fs_type = fstype_str_to_number(name);
  return 0;
}

int udev_proc::get_filesystem_type2(const std::string& dev_path, BlFileSystemType& fs_type) {
  BlExecResult run;
  _probes->Run(_run, dev_path, {"blkid", "-o", "export", dev_path}, &run, kBL_TOOL_LIMIT_QUERY_MS);
  // Only the TYPE line: blkid names a secondary type (SEC_TYPE=ext2 for ext3)
  // and partition tables (PTTYPE) on lines of their own.
  for (const std::string& line : run.lines) {
    if (StartsWith(line, "TYPE=")) {
      // The line "TYPE=ext4" gives "ext4".
      fs_type = fstype_str_to_number(line.substr(5));
      return 0;
    }
  }
  UDEV_TRACE("find fstype failed, dev:%s", dev_path.c_str());
  return -1;
}

int udev_proc::get_filesystem_type3(const std::string& dev_path, BlFileSystemType& fs_type) {
  Json::Value device;
  // A device with no file system has a null or empty fstype and fails.
  if (!ListOneDevice(*_probes, _run, dev_path, {kBlLsblkPath, "-J", "-oNAME,FSTYPE", dev_path}, &device)) {
    return -1;
  }
  const std::string name = JsonText(device["fstype"]);
  if (name.empty()) return -1;
  fs_type = fstype_str_to_number(name);
  return 0;
}

int udev_proc::get_ptt_type(const std::string& dev_path, int& type) {
  std::string text;
  if (!Property(dev_path, "ID_PART_ENTRY_TYPE", text) && !Property(dev_path, "UDISKS_PARTITION_TYPE", text)) {
    return -1;
  }
  // The property is read as hexadecimal, so "0x83" and "83" both give 131.
  type = static_cast<int>(strtoull(text.c_str(), nullptr, 16));
  return 0;
}

int udev_proc::get_partition_type(const std::string& dev_path, BlPartitionType& data) {
  std::string scheme;
  if (!Property(dev_path, "UDISKS_PARTITION_SCHEME", scheme)) return -1;
  // Any scheme other than "mbr" or "gpt" still succeeds, with PT_UNKOWN.
  data = scheme == "mbr" ? PT_MBR : scheme == "gpt" ? PT_GPT : PT_UNKOWN;
  return 0;
}

int udev_proc::get_ptt_number(const std::string& dev_path, int* ptt_number) {
  if (ptt_number == nullptr) return 0;
  *ptt_number = 0;
  std::string text;
  // A missing property leaves 0 and still returns 0.
  if (Property(dev_path, "UDISKS_PARTITION_OFFSET", text)) *ptt_number = BlUtil::BlStringToNum<int>(text);
  return 0;
}

int udev_proc::get_ptt_offset(const std::string& dev_path, unsigned long long& offset) {
  offset = 0;
  char value[kUdevValueLen] = {0};
  // The "start" attribute is read through get_sysattr_by_key, which resolves only /dev/ or /sys/
  // paths.
  int rc = get_sysattr_by_key(dev_path, "start", value, sizeof(value));
  if (rc != 0) return rc;
  offset = strtoull(value, nullptr, 10);
  return 0;
}

int udev_proc::get_ptt_offset2(const std::string& disk_name, const std::string& vol_name,
                               unsigned long long& offset) {
  offset = 0;
  // A whole disk starts at 0.
  if (vol_name == disk_name) return 0;
  // disk_name and vol_name are pasted into the sysfs path as given.
  return ReadNumberFile("/sys/block/" + disk_name + "/" + vol_name + "/start", offset) ? 0 : -1;
}

int udev_proc::get_size(const std::string& dev_path, unsigned long long& data) {
  // The last close of a device whose read is held (a probe that was ended)
  // waits for that read: a device that does not answer is not opened.
  if (!device_answers(dev_path)) return -1;
  // Read-only: the probe must not count as a writer of a mounted device.
  int fd = open(dev_path.c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor is closed at once, since opening only checks that the device can be opened.
  if (fd < 0) return -1;
  close(fd);
  char value[kUdevValueLen] = {0};
  if (get_sysattr_by_key(dev_path, "size", value, sizeof(value)) != 0) return -1;
  // The sysfs size counts 512-byte sectors, so 2048 gives 1048576 bytes.
  data = strtoull(value, nullptr, 10) * 512;
  return 0;
}

int udev_proc::get_size2(const std::string& disk_name, const std::string& vol_name,
                         unsigned long long& size) {
  size = 0;
  // A disk's own size is in /sys/block/<disk>/size, and a partition's one level below it.
  const std::string path = vol_name == disk_name ? "/sys/block/" + disk_name + "/size"
                                                 : "/sys/block/" + disk_name + "/" + vol_name + "/size";
  unsigned long long sectors = 0;
  if (!ReadNumberFile(path, sectors)) return -1;
  size = sectors * 512;
  return 0;
}

int udev_proc::get_size3(const std::string& dev_path, unsigned long long& size) {
  Json::Value device;
  // -b gives sizes in bytes, so no scaling follows.
  if (!ListOneDevice(*_probes, _run, dev_path, {kBlLsblkPath, "-Jb", "-oSIZE", dev_path}, &device)) return -1;
  const std::string text = JsonText(device["size"]);
  if (text.empty()) return -1;
  size = BlUtil::BlStringToNum<unsigned long long>(text);
  return 0;
}

// Reports success without reading anything.
int udev_proc::get_status(const std::string& /*dev_name*/, int& /*data*/) { return 0; }

int udev_proc::dm_get_name(const std::string& dev_path, std::string& dm_name) {
  if (!Property(dev_path, "DM_NAME", dm_name)) {
    UDEV_TRACE("dm_get_name failed");
    return -1;
  }
  return 0;
}

int udev_proc::dm_get_part_num(const std::string& dev_path, int& dm_part) {
  std::string text;
  if (!Property(dev_path, "DM_PART", text)) return -1;
  dm_part = BlUtil::BlStringToNum<int>(text);
  return 0;
}

int udev_proc::dm_get_uuid(const std::string& dev_path, std::string& dm_uuid) {
  if (!Property(dev_path, "DM_UUID", dm_uuid)) {
    UDEV_TRACE("dm_get_uuid failed");
    return -1;
  }
  return 0;
}

int udev_proc::dm_get_serial(const std::string& dev_path, std::string& dm_serial) {
  std::string uuid;
  if (!Property(dev_path, "DM_UUID", uuid)) return -1;
  size_t dash = uuid.rfind('-');
  if (dash == std::string::npos) return -1;
  // The serial starts two characters after the last dash, so "mpath-3600a" gives "600a". A dash
  // that ends the text gives an empty serial.
  dm_serial = dash + 2 <= uuid.size() ? uuid.substr(dash + 2) : std::string();
  return 0;
}

bool udev_proc::device_answers(const std::string& dev_path) { return _probes->Answers(dev_path, _run); }

bool udev_proc::dm_check_multipath_member(const std::string& dev_path) {
  std::string text;
  if (!Property(dev_path, "DM_MULTIPATH_DEVICE_PATH", text)) return false;
  // Only the value 1 marks a member; 0 or a missing property gives false.
  return BlUtil::BlStringToNum<int>(text) == 1;
}

bool udev_proc::dm_get_parent_device(const std::string& dev_name, std::string& parent_dev) {
  const std::string dir = "/sys/block/" + dev_name + "/slaves";
  // This reads the live /sys directly, not under the host root used elsewhere.
  DirPtr d(opendir(dir.c_str()));
  if (!d) {
    UDEV_TRACE("ERROR: failed to open dir(%s),err:%s", dir.c_str(), strerror(errno));
    return false;
  }
  while (struct dirent* e = readdir(d.get())) {
    // Entries whose type is unknown or a pipe are skipped.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_FIFO) continue;
    const std::string name = e->d_name;
    // The first entry with one of these prefixes wins. readdir order is not sorted, so when
    // several entries match, any of them may be returned.
    if (StartsWith(name, "sd") || StartsWith(name, "vd") || StartsWith(name, "xvd") || StartsWith(name, "dm-")) {
      parent_dev = name;
      return true;
    }
  }
  return false;
}

}  // namespace bl

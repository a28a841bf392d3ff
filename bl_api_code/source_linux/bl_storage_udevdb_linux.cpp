// The older disk scan over the udev database directory /dev/.udev/db, and the
// mounts of the storage pools.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bl_file.h"
#include "bl_fs.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_storage_pool.h"
#include "bl_storage_udevdb.h"
#include "bl_storage_unit.h"

using bl::storage_unit::CommandText;
using bl::storage_unit::DirPtr;
using bl::storage_unit::FilePtr;
using bl::storage_unit::IsKernelName;

namespace {

#define UDEVDB_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

const char kSysBlock[] = "/sys/block";
const char kById[] = "/dev/disk/by-id";
// The users of a mount that were killed let go of it only once they have exited.
const int kUnmountRetries = 30;
// With kUnmountRetries at 30, a forced unmount pauses 29 times, at most about 2.9 s of sleeping
// besides the unmounts themselves.
const int kUnmountPauseMs = 100;

// Null is refused; IsKernelName decides the rest before any name is joined into a path.
bool ValidName(const char* name) { return name != nullptr && IsKernelName(name); }

// For example db_dir "/dev/.udev/db" and "sda1" give "/dev/.udev/db/block:sda1".
std::string OldDbFile(const std::string& db_dir, const char* name) { return db_dir + "/block:" + name; }

// /sys/block/<disk>/device/state, when it can be opened for reading.
bool ExistingStateFile(const char* disk, std::string* path) {
  if (!ValidName(disk)) return false;
  *path = std::string(kSysBlock) + "/" + disk + "/device/state";
  // A file that exists but cannot be opened for reading counts as missing.
  return checkFileIsExist(path->c_str()) == 0;
}

// A text shorter than the prefix compares unequal, so an empty line never matches.
bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// The text after the last "/" of a link (the whole text when it has none).
std::string LinkBaseName(const std::string& target) { return target.substr(target.rfind('/') + 1); }

// Numbers of the database as atoll reads them; a negative one counts as 0.
uint64_t DbNumber(const std::string& value) {
  // Digits are read up to the first other character and errors are not checked: "12abc" gives 12,
  // "abc" gives 0, "-5" gives 0.
  const long long n = std::strtoll(value.c_str(), nullptr, 10);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The rest of the last line that begins with `key`, line feed included; the
// value is left alone when no line has the key. False when the file cannot be
// opened.
bool ReadDbValue(const std::string& db_dir, const char* name, const char* key, std::string& value) {
  FilePtr f(fopen(OldDbFile(db_dir, name).c_str(), "re"));
  if (!f) return false;
  std::string line;
  while (bl::BlFile::BlReadLine(f.get(), line)) {
    if (StartsWith(line, key)) value = line.substr(strlen(key));
  }
  return true;
}

// The disk's volumes into an empty list, only the mounted ones (with their
// mount directories) when `mounted_only`.
int ListVolumes(const char* disk, std::vector<bl::BlSanVolumeInfo>& vols, bool mounted_only, const char* function) {
  // A non-empty list returns 0 untouched, and so does a failure to read the partition list,
  // leaving it empty; callers cannot tell these from a disk without volumes.
  if (!vols.empty()) {
    TraceLog(__FILE__, __LINE__, function, "\n");
    return 0;
  }
  std::vector<bl::storage_unit::PartitionLine> lines;
  if (!bl::storage_unit::ReadPartitions(&lines)) {
    TraceLog(__FILE__, __LINE__, function, "errno = %d\n", errno);
    return 0;
  }
  const std::string disk_name = disk != nullptr ? disk : "";
  for (const bl::storage_unit::PartitionLine& line : lines) {
    if (StartsWith(line.name, "sr") || StartsWith(line.name, "dm")) continue;
    if (!bl::storage_unit::IsDiskOrItsPartition(disk_name, line.name)) continue;
    bl::BlSanVolumeInfo vol;
    vol.dev_path = "/dev/" + line.name;
    // A volume whose database file cannot be read is skipped with a message; the others are still
    // listed.
    if (getPartitionInfo(line.name.c_str(), vol) != 0) {
      printf("faile to getPartitionInfo\n");
      continue;
    }
    // Only in this mode is accessPath filled; a mount-table read failure or no mount drops the
    // volume.
    if (mounted_only && (getMountInfo(vol.dev_path.c_str(), vol.accessPath) != 0 || vol.accessPath.empty())) {
      continue;
    }
    vols.push_back(std::move(vol));
  }
  return 0;
}

// Device and directory as the mount functions accept them.
bool UsableMount(const char* dev, const char* path) {
  if (dev != nullptr && path != nullptr && bl::storage_unit::IsDevicePath(dev) && bl::storage_unit::IsMountDir(path)) {
    return true;
  }
  UDEVDB_TRACE("the device or mount path is refused\n");
  return false;
}

// Unmounts the path (bounded: bl::FsOp::UnmountBounded) until the device is no
// longer mounted there, at most `attempts` times; 0 when it is gone.
int UnmountChecked(const char* dev, const char* path, int attempts) {
  // The printed command is for the log only: the result of UnmountBounded is ignored and success
  // is judged by whether the device is still mounted on the path.
  printf("%s \n ", CommandText({"umount", path}).c_str());
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) bl::BlFunction::BlMSleep(kUnmountPauseMs);
    bl::FsOp::UnmountBounded(path, 0);
    if (!checkDevIsMount(dev, path)) break;
  }
  printf("umount %s %s\n", dev, path);
  // Checked again after the loop; a mount table that cannot be read makes checkDevIsMount false,
  // which counts here as unmounted.
  return checkDevIsMount(dev, path) ? -1 : 0;
}

}  // namespace

const char* const kOldUdevDbDir = "/dev/.udev/db";

// Appends to the given list without clearing it; only entries whose names start with "sd" are
// taken, so names such as vda or nvme0n1 are not listed.
int getAllDiskBySysBlock(std::vector<bl::BlSanDiskInfo>& disks) {
  DirPtr dir(opendir(kSysBlock));
  if (!dir) return -1;
  while (struct dirent* e = readdir(dir.get())) {
    // sysfs lists its block devices as links.
    if ((e->d_type & DT_LNK) == 0 || strncmp(e->d_name, "sd", 2) != 0) continue;
    bl::BlSanDiskInfo disk;
    disk.disk_name = e->d_name;
    disks.push_back(std::move(disk));
  }
  return 0;
}

// Fields with no line in the database keep their prior values; a key seen twice takes its last
// value; left_size is always reset to 0.
int getPartitionInfo(const char* name, bl::BlSanVolumeInfo& vol, const std::string& db_dir) {
  if (!ValidName(name)) return -1;
  FilePtr f(fopen(OldDbFile(db_dir, name).c_str(), "re"));
  if (!f) return -1;
  std::string line;
  while (bl::BlFile::BlReadLine(f.get(), line)) {
    static const char kFsType[] = "E:ID_FS_TYPE=";
    static const char kSize[] = "E:UDISKS_PARTITION_SIZE=";
    static const char kOffset[] = "E:UDISKS_PARTITION_OFFSET=";
    if (StartsWith(line, kFsType)) {
      // The rest of the line, line feed included, is passed on; getFileSystemType compares
      // prefixes only, so "ext4\n" still matches.
      vol.file_system_type = getFileSystemType(line.c_str() + strlen(kFsType));
    } else if (StartsWith(line, kSize)) {
      vol.total_size = DbNumber(line.substr(strlen(kSize)));
    } else if (StartsWith(line, kOffset)) {
      vol.disk_offset = DbNumber(line.substr(strlen(kOffset)));
    }
    // E:ID_PART_TABLE_TYPE= is known and not used.
  }
  vol.left_size = 0;
  return 0;
}

int scanPartitionInfo(const char* disk, std::vector<bl::BlSanVolumeInfo>& vols) {
  return ListVolumes(disk, vols, true, __FUNCTION__);
}

int getAllPartiton(const char* disk, std::vector<bl::BlSanVolumeInfo>& vols) {
  return ListVolumes(disk, vols, false, __FUNCTION__);
}

// Probes run in this order and the first failure returns, leaving fields filled so far; serial_id
// receives the ID_WWN value, not ID_SERIAL.
int getDiskBaseInfo(const char* disk, bl::BlSanDiskInfo& info) {
  if (!ValidName(disk)) return -1;
  int rc = GetAvailStorageSize(("/dev/" + std::string(disk)).c_str(), &info.total_size);
  if (rc != 0) {
    printf("failed to get storagesize\n");
    return rc;
  }
  rc = getDiskStateByDeviceState(disk, info.status);
  if (rc != 0) {
    printf("failed to get disk state\n");
    return rc;
  }
  // The WWN keeps its line feed, and when the database has no ID_WWN line serial_id keeps what it
  // held; offlineDisk and onlineDisk compare against this text.
  rc = getDiskWWNByUdev(disk, info.serial_id);
  if (rc != 0) {
    printf("failed to get serialId\n");
    return rc;
  }
  rc = getDiskDriveType(disk, info.drive_type);
  if (rc != 0) {
    printf("failed to get DriveType\n");
    return rc;
  }
  return 0;
}

int getDiskInfo(const char* disk, bl::BlSanDiskInfo& info) {
  int rc = getDiskBaseInfo(disk, info);
  if (rc != 0) {
    printf("faile to getDiskBaseInfo\n");
    return rc;
  }
  rc = scanPartitionInfo(disk, info.vol_info);
  if (rc != 0) {
    printf("faile to scanPartitionInfo\n");
    return rc;
  }
  return 0;
}

int getAllDiskInfo(std::vector<bl::BlSanDiskInfo>& disks) {
  std::vector<bl::BlSanDiskInfo> listed;
  const int rc = getAllDiskBySysBlock(listed);
  if (rc != 0) {
    printf("Error:failed to get getAllDiskBySysBlock\n");
    return rc;
  }
  for (bl::BlSanDiskInfo& disk : listed) {
    if (getDiskInfo(disk.disk_name.c_str(), disk) != 0) {
      printf("failed to getAllDiskInfo disk_name: %s\n", disk.disk_name.c_str());
      continue;
    }
    // scanPartitionInfo lists only mounted volumes, so a disk with nothing mounted is marked
    // offline whatever its sysfs state said.
    if (disk.vol_info.empty()) disk.status = bl::BL_DS_OFFLINE;
    disks.push_back(std::move(disk));
  }
  return 0;
}

// Only the first line counts: "running" gives online, "offline" gives offline, anything else or an
// empty file gives unknown with a return of 0.
int getDiskStateByDeviceState(const char* disk, bl::BLDevStatus& state) {
  std::string path;
  if (!ExistingStateFile(disk, &path)) return -1;
  state = bl::BL_DS_UNKOWN;
  FilePtr f(fopen(path.c_str(), "re"));
  if (!f) {
    printf("Error: fopen failed,err_no=%d\n", errno);
    return -1;
  }
  std::string line;
  if (bl::BlFile::BlReadLine(f.get(), line)) {
    if (StartsWith(line, "running")) {
      state = bl::BL_DS_ONLINE;
    } else if (StartsWith(line, "offline")) {
      state = bl::BL_DS_OFFLINE;
    }
  }
  return 0;
}

// Flag 1 writes "running"; any other value writes "offline".
int onlineDiskByDeviceState(const char* disk, int flag) {
  std::string path;
  if (!ExistingStateFile(disk, &path)) return -1;
  const std::string state = flag == 1 ? "running\n" : "offline\n";
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0 && bl::BlFile::BlFileWriteAll(fd, state);
  // errno is saved right after the write so close cannot overwrite it; a close failure is reported
  // only when the write itself succeeded.
  int err = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    UDEVDB_TRACE("write %s failed, errno = %d\n", path.c_str(), err);
    return -1;
  }
  return 0;
}

int getDiskDriveType(const char* disk, bl::BLStorageType& type, const std::string& db_dir) {
  if (!ValidName(disk)) return -1;
  const std::string path = OldDbFile(db_dir, disk);
  if (!bl::storage_unit::StorageTypeOfUdevFile(path, false, &type)) {
    printf("failed to open file %s\n", path.c_str());
    return -1;
  }
  return 0;
}

// Returns 0 also when the file has no ID_WWN line, with wwn unchanged.
int getDiskWWNByUdev(const char* disk, std::string& wwn, const std::string& db_dir) {
  return ValidName(disk) && ReadDbValue(db_dir, disk, "E:ID_WWN=", wwn) ? 0 : -1;
}

int getDiskSerialIdByUdev(const char* disk, std::string& serial, const std::string& db_dir) {
  return ValidName(disk) && ReadDbValue(db_dir, disk, "E:ID_SERIAL=", serial) ? 0 : -1;
}

// Returns the first wwn-, scsi- or ata- link, in readdir order, whose target is the disk itself or
// has the disk as a partition; the link name is returned whole, prefix included, and serial is
// left unchanged on failure.
int getDiskSerialIdByDev(const char* disk, std::string& serial) {
  DirPtr dir(ValidName(disk) ? opendir(kById) : nullptr);
  while (dir) {
    struct dirent* e = readdir(dir.get());
    if (e == nullptr) break;
    if ((e->d_type & DT_LNK) == 0) continue;
    const std::string link = e->d_name;
    if (!StartsWith(link, "wwn-") && !StartsWith(link, "scsi-") && !StartsWith(link, "ata-")) continue;
    // Zeroed because getLinkName reads at most one byte less than the buffer and readlink adds no
    // terminator.
    char target[1024] = {0};
    if (getLinkName((std::string(kById) + "/" + link).c_str(), target, sizeof(target)) != 0) continue;
    // The link of the disk also serves its partitions, never a longer name.
    if (bl::storage_unit::IsDiskOrItsPartition(LinkBaseName(target), disk)) {
      serial = link;
      return 0;
    }
  }
  if (serial.empty()) printf("failed to get serial id\n");
  return -1;
}

// The id must pass IsKernelName; for a link target "../../sdb" the name is "sdb".
int getDevNameByDevId(const char* wwn_id, std::string& name) {
  if (!ValidName(wwn_id)) return -1;
  char target[1024] = {0};
  if (getLinkName((std::string(kById) + "/wwn-" + wwn_id).c_str(), target, sizeof(target)) != 0) {
    printf("failed to getLinkName\n");
    return -1;
  }
  name = LinkBaseName(target);
  return 0;
}

int getLinkName(const char* link, char* buf, int len) {
  if (link == nullptr || buf == nullptr || len < 1) return -1;
  // A target longer than the buffer is cut short and still gives 0.
  return readlink(link, buf, static_cast<size_t>(len) - 1) >= 0 ? 0 : -1;
}

// Prefix comparisons: "ext4dev" counts as ext4, and "fat32" is the only FAT name recognised.
bl::BlFileSystemType getFileSystemType(const char* text) {
  if (text == nullptr) return bl::FS_UNKOWN;
  if (strncmp(text, "ext4", 4) == 0) return bl::FS_EXT4;
  if (strncmp(text, "ext3", 4) == 0) return bl::FS_EXT3;
  if (strncmp(text, "ext2", 4) == 0) return bl::FS_EXT2;
  if (strncmp(text, "fat32", 5) == 0) return bl::FS_FAT32;
  return bl::FS_UNKOWN;
}

// Exact comparisons, so "gpt\n" or "GPT" give unknown.
bl::BlPartitionType getPartitionType(const char* text) {
  if (text == nullptr) return bl::PT_UNKOWN;
  if (strcmp(text, "mbr") == 0) return bl::PT_MBR;
  if (strcmp(text, "gpt") == 0) return bl::PT_GPT;
  return bl::PT_UNKOWN;
}

int checkFileIsExist(const char* path) {
  if (path == nullptr) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// Appends to dirs without clearing; device text is compared exactly, so a mount listed under
// another name for the same device is not found.
int getMountInfo(const char* dev, std::vector<std::string>& dirs) {
  std::vector<bl::storage_unit::MountEntry> mounts;
  if (!bl::storage_unit::ReadMounts(&mounts)) {
    UDEVDB_TRACE("errno = %d\n", errno);
    return -1;
  }
  for (const bl::storage_unit::MountEntry& m : mounts) {
    if (dev != nullptr && m.device == dev) dirs.push_back(m.dir);
  }
  return 0;
}

// With a null path any mount of the device counts; a mount table that cannot be read gives false.
bool checkDevIsMount(const char* dev, const char* path) {
  std::vector<std::string> dirs;
  if (getMountInfo(dev, dirs) != 0 || dirs.empty()) return false;
  if (path == nullptr) return true;
  for (const std::string& dir : dirs) {
    if (dir == path) return true;
  }
  return false;
}

// Success is judged only by checking the mount table afterwards, so a device already mounted on
// the path gives 0 even when the mount command fails.
int mountVolume(const char* dev, const char* path) {
  if (!UsableMount(dev, path)) return -1;
  // A mount there that took effect after it was cut short is about to be
  // undone, and would take this one with it.
  if (bl::FsOp::IsSettling(dev, path)) {
    UDEVDB_TRACE("a cut-short mount or unmount of %s is still in the kernel, %s is not mounted\n", dev, path);
    return -1;
  }
  // Looked up, and made when missing, within a bound: a link on its way may lie
  // on a disk that does not answer.
  if (bl::FsOp::DirectoryBounded(path, true) != 1) UDEVDB_TRACE("mkdir %s failed\n", path);
  const std::vector<std::string> argv = {"mount", dev, path};
  printf("%s \n ", CommandText(argv).c_str());
  bl::BlExecResult run;
  bl::FsOp::RunMount(argv, dev, path, &run);
  if (run.timed_out || run.stopped) return -1;
  return checkDevIsMount(dev, path) ? 0 : -1;
}

// A single unmount attempt with no pause and no killing of users.
int umountVolume(const char* dev, const char* path) {
  if (!UsableMount(dev, path)) return -1;
  return UnmountChecked(dev, path, 1);
}

// Users of the mount are killed first, then unmounting is retried up to kUnmountRetries times
// while they exit.
int umountVolumeForce(const char* dev, const char* path) {
  if (!UsableMount(dev, path)) return -1;
  bl::FsOp::killMountUsers(path);
  return UnmountChecked(dev, path, kUnmountRetries);
}

// Disks from /sys/block, volumes from /proc/partitions, with the udev, sysfs
// and tool readers of bl::udev_proc, and mounting through bl::FsOp.
#include "bl_linux_storage_mgr.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "bl_file.h"
#include "bl_fs.h"
#include "bl_log.h"
#include "bl_lvm_manager.h"
#include "bl_storage_unit.h"

namespace bl {

namespace {

// Passes the calling file, line and function to TraceLog ahead of the format and its arguments.
#define SCAN_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

const char kSysBlock[] = "/sys/block";
// Bounds the device paths transDevPathToDevName accepts: a path of 256 characters or more gives an
// empty name.
const size_t kPathLen = 256;
// MBR type of an extended partition, which holds no file system of its own.
const int kExtendedPartition = 0x5;

using bl::storage_unit::DirPtr;

// An empty prefix matches any text; a text shorter than the prefix never matches, because compare
// then sees only the shorter part.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Only these three prefixes count as whole disks here, e.g. "sda", "vdb", "xvda"; partitions such
// as "sda1" are never listed in /sys/block, so the prefix alone is enough there.
bool IsDiskName(const std::string& name) {
  return StartsWith(name, "sd") || StartsWith(name, "vd") || StartsWith(name, "xvd");
}

std::string BaseName(const std::string& path) { return BlDirectory::BlGetCurrentPath(path); }

// Device-mapper names go into /dev/mapper and /sys/block paths and reach mount.
bool IsValidDmName(const std::string& name) {
  // A '/' or ".." would let the name step out of /dev/mapper or the /sys/block directory it is
  // joined to; an empty name would give the bare directory.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return false;
  }
  for (unsigned char c : name) {
    // Control characters (below 0x20 and DEL) are refused as well, so the name is printable
    // wherever it is joined into a path or a mount call.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Lists whole disks by kernel name, appending to disk_list: sd/vd/xvd entries, and dm entries only
// when their uuid contains "mpath" and they carry no partition number, so a multipath map of a
// partition is left out. Returns 0 even when nothing matched.
int BlLinuxStorageMgr::getAllDiskBySysBlock(std::vector<std::string>* disk_list, bool skip_multipath_member) {
  if (disk_list == nullptr) return -1;
  DirPtr dir(opendir(kSysBlock));
  if (!dir) {
    SCAN_TRACE("ERROR: failed to open dir(%s),err:%s", kSysBlock, strerror(errno));
    return -1;
  }
  while (struct dirent* e = readdir(dir.get())) {
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_FIFO) continue;
    const std::string name = e->d_name;
    if (IsDiskName(name)) {
      // With the flag set, a path that dm_check_multipath_member reports as a member is dropped,
      // so such a disk is listed once, through its dm entry.
      if (skip_multipath_member && dm_check_multipath_member(name)) continue;
      disk_list->push_back(name);
    } else if (StartsWith(name, "dm")) {
      std::string uuid;
      if (dm_get_uuid(name, uuid) != 0 || !Contains(uuid, "mpath")) continue;
      int part = 0;
      // The result is not checked: when the call fails, part stays 0 and the map is taken as a
      // whole disk.
      dm_get_part_num(name, part);
      if (part < 1) disk_list->push_back(name);
    }
  }
  return 0;
}

// Filters /proc/partitions: with a null dev_path every entry but optical (sr) and dm ones;
// otherwise the disk's own line, its kernel-listed partitions, and the dm entries whose
// device-mapper name equals dev_path.
int BlLinuxStorageMgr::get_partition_list(const char* dev_path, std::vector<std::string>* ptt_list) {
  if (ptt_list == nullptr) return -1;
  std::vector<PartitionEntry> entries;
  if (!read_partitions(entries)) {
    SCAN_TRACE("failed to open /proc/partition: %s \n", strerror(errno));
    return -1;
  }
  const std::string disk = dev_path != nullptr ? dev_path : "";
  for (const PartitionEntry& entry : entries) {
    const std::string& name = entry.name;
    if (StartsWith(name, "sr")) continue;
    // dm entries are matched by device-mapper name, not kernel name, so with a null dev_path none
    // of them is listed.
    if (Contains(name, "dm-")) {
      std::string dm_name;
      if (dev_path != nullptr && dm_get_name(name, dm_name) == 0 && dm_name == disk) ptt_list->push_back(name);
      continue;
    }
    if (dev_path == nullptr) {
      ptt_list->push_back(name);
      continue;
    }
    // The disk's own line, and the partitions the kernel lists under it: "sda"
    // does not own "sdaa1", nor "loop1" "loop10".
    if (name == disk || (StartsWith(name, disk) && BlDirectory::BlDirIsExist(std::string(kSysBlock) + "/" + disk +
                                                                             "/" + name))) {
      ptt_list->push_back(name);
    }
  }
  return 0;
}

// Fills the disk's header fields from dev_path such as "/dev/sda". For a dm device, serial, SCSI
// serial, bus, size and storage type are read from its parent device when dm_get_parent_device
// finds one. Only a missing size, an empty name or a refused dm name fail the call.
int BlLinuxStorageMgr::getDiskBasicInfo(const std::string& dev_path, BlSanDiskInfo* disk) {
  if (disk == nullptr) return -1;
  const std::string name = transDevPathToDevName(dev_path);
  if (name.empty()) return -1;
  disk->status = BL_DS_ONLINE;
  disk->ptt_type = PT_MBR;
  disk->file_system_type = FS_UNKOWN;
  disk->disk_name = name;
  std::string identity = dev_path;
  if (Contains(name, "dm-")) {
    // If dm_get_name fails, disk_name keeps the kernel name such as "dm-0" and the call goes on.
    if (dm_get_name(dev_path, disk->disk_name) == 0 && !IsValidDmName(disk->disk_name)) {
      SCAN_TRACE("the device-mapper name %s of dev %s is refused\n", disk->disk_name.c_str(), dev_path.c_str());
      return -1;
    }
    disk->is_multipath = true;
    std::string parent;
    if (dm_get_parent_device(name, parent)) identity = parent;
  }
  if (get_serial_id(identity, disk->serial_id) != 0) disk->serial_id.clear();
  if (get_id_scsi_serail(identity, disk->id_scsi_serail) != 0) disk->id_scsi_serail.clear();
  if (get_bus_type(identity, disk->bus_type) != 0) disk->bus_type = BL_SB_UNKNOWN;
  unsigned long long size = 0;
  // The parent (or the device itself) is asked first; get_size2 on the kernel name is the
  // fallback, and the call fails only when both fail.
  if (get_size(identity, size) != 0 && get_size2(name, name, size) != 0) {
    SCAN_TRACE("failed to get the size for dev[%s].\n", dev_path.c_str());
    return -1;
  }
  disk->total_size = size;
  if (get_storage_type(identity, disk->drive_type) != 0) disk->drive_type = BL_ST_LOCAL;
  if (get_filesystem_type(dev_path, disk->file_system_type) != 0) disk->file_system_type = FS_UNKOWN;
  disk->status = BL_DS_ONLINE;
  // On success the disk always leaves online with partition type unknown; PT_MBR from the start
  // remains only on the failure returns after it.
  disk->ptt_type = PT_UNKOWN;
  return 0;
}

// Turns every entry get_partition_list gives for this disk, the disk's own line included, into a
// volume with offset, size, file system and mount points. Extended partitions are dropped. A dm
// disk is looked up by its device-mapper name.
int BlLinuxStorageMgr::getPartitonInfo(const std::string& dev_path, std::vector<BlSanVolumeInfo>* vol_list) {
  if (vol_list == nullptr) return -1;
  std::string disk = transDevPathToDevName(dev_path);
  if (disk.empty()) return -1;
  if (Contains(disk, "dm-")) {
    if (dm_get_name(dev_path, disk) != 0) {
      SCAN_TRACE("dm_get_name failed, dev:%s", dev_path.c_str());
      return -1;
    }
    // The volume list holds only nodes of this very name, so this check covers them too.
    if (!IsValidDmName(disk)) {
      SCAN_TRACE("the device-mapper name %s of dev %s is refused\n", disk.c_str(), dev_path.c_str());
      return -1;
    }
  }
  std::vector<std::string> names;
  if (get_partition_list(disk.c_str(), &names) != 0) {
    SCAN_TRACE("get dev_path(%s) Partiton failed \n", dev_path.c_str());
    return -1;
  }
  for (const std::string& listed : names) {
    BlSanVolumeInfo vol;
    const std::string path = transDevNameToDevPath(listed);
    if (!Contains(listed, "dm-")) {
      vol.name = listed;
      vol.dev_path = path;
    } else {
      std::string dm_name;
      // A dm entry without a name fails the whole call; vol_list keeps the volumes appended before
      // it.
      if (dm_get_name(path, dm_name) != 0 || dm_name.empty()) return -1;
      int part = 0;
      dm_get_part_num(path, part);
      // e.g. map "mpatha" with partition number 2 becomes "mpatha-part2" and
      // "/dev/mapper/mpatha-part2"; number 0 keeps "mpatha".
      vol.name = part < 1 ? dm_name : dm_name + "-part" + std::to_string(part);
      vol.dev_path = "/dev/mapper/" + vol.name;
    }
    unsigned long long value = 0;
    // Each reader chain stops at the first success; when all fail, the field keeps the value the
    // volume was built with and only a trace is written.
    if (get_ptt_offset(path, value) == 0 || get_ptt_offset2(disk, vol.name, value) == 0) {
      vol.disk_offset = value;
    } else {
      SCAN_TRACE("get offset failed, dev:%s \n", path.c_str());
    }
    if (get_size(path, value) == 0 || get_size2(disk, vol.name, value) == 0 || get_size3(path, value) == 0) {
      vol.total_size = value;
    } else {
      SCAN_TRACE("get %s size failed \n", path.c_str());
    }
    if (get_filesystem_type(path, vol.file_system_type) != 0 && get_filesystem_type2(path, vol.file_system_type) != 0 &&
        get_filesystem_type3(path, vol.file_system_type) != 0) {
      vol.file_system_type = FS_UNKOWN;
      SCAN_TRACE("get fs type failed, dev:%s \n", path.c_str());
    }
    if (FsOp::getMountInfo(path, &vol.accessPath) != 0) {
      SCAN_TRACE("get mount point failed , dev:%s\n", path.c_str());
    }
    // The first mount point is the main one: "/" marks a system volume, "/boot" or "/boot/efi" a
    // boot volume.
    if (!vol.accessPath.empty()) {
      vol.mountpath = vol.accessPath.front();
      if (vol.mountpath == "/") {
        vol.is_system = 1;
      } else if (vol.mountpath == "/boot" || vol.mountpath == "/boot/efi") {
        vol.is_boot = 1;
      }
    }
    int type = 0;
    // Checked after all reads, so an extended partition is still read but never listed; a failing
    // get_ptt_type keeps the volume.
    if (get_ptt_type(path, type) == 0 && type == kExtendedPartition) continue;
    vol_list->push_back(std::move(vol));
  }
  return 0;
}

// Basic info, then volumes into disk->vol_info; any boot volume marks the disk as boot. The first
// failing step's code is returned.
int BlLinuxStorageMgr::getDiskInfoByPath(const std::string& dev_path, BlSanDiskInfo* disk) {
  if (disk == nullptr) return -1;
  int rc = getDiskBasicInfo(dev_path, disk);
  if (rc != 0) {
    SCAN_TRACE("get disk basic info failed, dev:%s\n", dev_path.c_str());
    return rc;
  }
  rc = getPartitonInfo(dev_path, &disk->vol_info);
  if (rc != 0) {
    SCAN_TRACE("get disk partition info failed, dev:%s\n", dev_path.c_str());
    return rc;
  }
  for (const BlSanVolumeInfo& vol : disk->vol_info) {
    if (vol.is_boot == 1) disk->is_boot = true;
  }
  return 0;
}

// Builds one entry per disk from /sys/block. A disk whose info cannot be read is skipped, not
// fatal; the call fails only when /sys/block cannot be listed.
int BlLinuxStorageMgr::scanAllStorage(std::vector<BlSanDiskInfo>* disk_list, bool skip_multipath_member) {
  if (disk_list == nullptr) return -1;
  std::vector<std::string> names;
  if (getAllDiskBySysBlock(&names, skip_multipath_member) != 0) {
    SCAN_TRACE("failed to get block device \n");
    return -1;
  }
  for (const std::string& name : names) {
    BlSanDiskInfo disk;
    if (getDiskInfoByPath(transDevNameToDevPath(name), &disk) != 0) {
      SCAN_TRACE("get disk info failed.\n");
      continue;
    }
    // A disk whose own file system reads as a multipath member is dropped, since its dm map stands
    // for it.
    if (skip_multipath_member && disk.file_system_type == FS_MPATH_MEMBER) continue;
    bool mounted = false;
    bool silent = false;
    for (const BlSanVolumeInfo& vol : disk.vol_info) {
      // A file system whose unmount was cut short is out of the mount table
      // but still in use until that unmount has finished.
      if (!vol.accessPath.empty() || FsOp::IsSettling(vol.dev_path)) mounted = true;
      if (!device_answers(vol.dev_path)) silent = true;
    }
    // A disk that does not answer is not free to be taken: neither online nor
    // offline can be told of it until it answers.
    if (!mounted) disk.status = silent ? BL_DS_ERROR : BL_DS_OFFLINE;
    if (!mounted && silent) SCAN_TRACE("disk %s does not answer: its state is not known", disk.disk_name.c_str());
    SCAN_TRACE("add disk:%s, id:%s", disk.disk_name.c_str(), disk.serial_id.c_str());
    disk_list->push_back(std::move(disk));
  }
  return 0;
}

// Finds a disk's /dev path by kernel name, or by device-mapper name for dm entries; multipath
// members are not searched. The first match in /sys/block order wins.
int BlLinuxStorageMgr::getDiskPathByName(const std::string& disk_name, std::string& dev_path) {
  if (disk_name.empty()) return BL_E_NO_SUCH_DISK;
  std::vector<std::string> names;
  if (getAllDiskBySysBlock(&names, true) != 0) {
    SCAN_TRACE("failed to get block device \n");
    return -1;
  }
  for (const std::string& name : names) {
    std::string candidate = name;
    // A dm entry without a readable name gets an empty candidate, which never equals the non-empty
    // disk_name.
    if (Contains(name, "dm-") && dm_get_name(name, candidate) != 0) candidate.clear();
    if (candidate == disk_name) {
      dev_path = transDevNameToDevPath(name);
      return 0;
    }
  }
  return BL_E_NO_SUCH_DISK;
}

// Finds the first disk, in /sys/block order, whose serial equals serial_id; a dm entry is compared
// by its parent's serial and skipped when it has none.
int BlLinuxStorageMgr::getDiskPathBySerialId(const std::string& serial_id, std::string& dev_path) {
  // Refused up front so the search cannot match a disk whose serial reads as empty.
  if (serial_id.empty()) {
    SCAN_TRACE("an empty serial id matches no disk\n");
    return BL_E_NO_SUCH_DISK;
  }
  std::vector<std::string> names;
  if (getAllDiskBySysBlock(&names, true) != 0) {
    SCAN_TRACE("failed to get block device \n");
    return -1;
  }
  for (const std::string& name : names) {
    const std::string path = transDevNameToDevPath(name);
    std::string identity = path;
    if (Contains(name, "dm-")) {
      std::string parent;
      if (!dm_get_parent_device(name, parent)) continue;
      identity = parent;
    }
    std::string serial;
    if (get_serial_id(identity, serial) != 0) continue;
    if (serial == serial_id) {
      dev_path = path;
      return 0;
    }
  }
  return BL_E_NO_SUCH_DISK;
}

// The path lookup's own code is passed on, but any failure to read the disk's info becomes -1.
int BlLinuxStorageMgr::getDiskInfoBySerialId(const std::string& serial_id, BlSanDiskInfo* disk) {
  std::string path;
  int rc = getDiskPathBySerialId(serial_id, path);
  if (rc != 0) {
    SCAN_TRACE("get dev path failed.\n");
    return rc;
  }
  if (getDiskInfoByPath(path, disk) != 0) {
    SCAN_TRACE("get disk info failed.\n");
    return -1;
  }
  return 0;
}

// Any lookup failure is reported as -1; the mount step's code is returned as it is.
int BlLinuxStorageMgr::mountVolume(const std::string& serial_id, unsigned long long offset,
                                   std::vector<std::string>& access_path) {
  BlSanDiskInfo disk;
  int rc = getDiskInfoBySerialId(serial_id, &disk);
  if (rc != 0) {
    SCAN_TRACE("get dev info failed, ret = %X\n", rc);
    return -1;
  }
  rc = _mountVolume(disk, offset, access_path);
  if (rc != 0) SCAN_TRACE("_mountVolume failed, ret = %X\n", rc);
  return rc;
}

// Unlike the serial form, the info lookup's own code is returned on failure.
int BlLinuxStorageMgr::mountVolume(std::vector<std::string>& access_path, const std::string& disk_name,
                                   unsigned long long offset) {
  std::string path;
  if (getDiskPathByName(disk_name, path) != 0) {
    SCAN_TRACE("get dev path failed.\n");
    return -1;
  }
  BlSanDiskInfo disk;
  int rc = getDiskInfoByPath(path, &disk);
  if (rc != 0) {
    SCAN_TRACE("failed to get disk(%s)'s info\n", path.c_str());
    return rc;
  }
  rc = _mountVolume(disk, offset, access_path);
  if (rc != 0) SCAN_TRACE("_mountVolume failed, ret = %X\n", rc);
  return rc;
}

int BlLinuxStorageMgr::mountVolume(std::vector<std::string>& access_path, const std::string& lv_name) {
  return mountLogicVolume(access_path, lv_name);
}

// Mounts the first volume whose disk_offset equals offset on each directory in turn. It stops at
// the first failed mount with -1, leaving earlier mounts in place; with no matching volume it
// returns 0 and mounts nothing.
int BlLinuxStorageMgr::_mountVolume(BlSanDiskInfo& disk_info, unsigned long long offset,
                                    std::vector<std::string>& access_path) {
  for (BlSanVolumeInfo& vol : disk_info.vol_info) {
    if (vol.disk_offset != offset) continue;
    std::string type = getFsName(vol.file_system_type);
    for (std::string& dir : access_path) {
      if (FsOp::mountFileSystem(vol.dev_path, dir, type) != 0) return -1;
    }
    return 0;
  }
  return 0;
}

// The name is checked before it becomes "/dev/mapper/<name>"; the device must exist and have a
// file system type. The first failing mount's code is returned, and earlier mounts stay.
int BlLinuxStorageMgr::mountLogicVolume(std::vector<std::string>& access_path, const std::string& logic_volume) {
  if (!IsValidDmName(logic_volume)) {
    SCAN_TRACE("the volume name %s is refused\n", logic_volume.c_str());
    return -1;
  }
  std::string path = "/dev/mapper/" + logic_volume;
  if (!BlFile::BlFileIsExist(path)) {
    SCAN_TRACE("the dev %s is not exist\n", path.c_str());
    return -1;
  }
  BlFileSystemType type = FS_UNKOWN;
  int rc = get_filesystem_type(path, type);
  if (rc != 0) {
    SCAN_TRACE("the dev %s has no file system\n", path.c_str());
    return rc;
  }
  std::string name = getFsName(type);
  for (std::string& dir : access_path) {
    rc = FsOp::mountFileSystem(path, dir, name);
    if (rc != 0) {
      SCAN_TRACE("mount dev(%s) point(%s) failed\n", path.c_str(), dir.c_str());
      return rc;
    }
  }
  return 0;
}

// Adds one disk per volume group that is not partial: its physical volumes as LVM2 volumes, then
// its logical volumes as /dev/mapper volumes. The group is online once any logical volume is
// mounted.
int BlLinuxStorageMgr::scanLogicVolumeInfo(std::vector<BlSanDiskInfo>& disk_list) {
  BlLvmManager lvm;
  lvm.ScanAllVolumeGroups();
  for (const BlVG& vg : lvm.GetVGList()) {
    if (vg.is_partial) continue;
    BlSanDiskInfo disk;
    disk.disk_name = vg.vg_name;
    disk.total_size = vg.vg_size;
    disk.serial_id = vg.vg_uuid;
    disk.drive_type = BL_ST_LOCAL;
    disk.ptt_type = PT_UNKOWN;
    disk.status = BL_DS_OFFLINE;
    disk.is_lvm = true;
    for (const BlPV& pv : vg.pvs) {
      BlSanVolumeInfo vol;
      vol.name = BaseName(pv.pv_name);
      vol.file_system_type = FS_LVM2;
      disk.vol_info.push_back(vol);
    }
    for (const BlLV& lv : vg.lvs) {
      BlSanVolumeInfo vol;
      // Device-mapper doubles each dash inside the names: group "my-vg" with volume "data" gives
      // "my--vg-data".
      vol.name = _ConvertLvName(vg.vg_name) + "-" + _ConvertLvName(lv.lv_name);
      vol.total_size = lv.lv_size;
      vol.dev_path = "/dev/mapper/" + vol.name;
      vol.disk_offset = 0;
      std::vector<std::string> dirs;
      FsOp::getMountInfo(vol.dev_path, &dirs);
      vol.mountpath = dirs.empty() ? std::string() : dirs[0];
      if (!vol.mountpath.empty()) {
        vol.accessPath.push_back(vol.mountpath);
        disk.status = BL_DS_ONLINE;
      }
      vol.is_system = vol.mountpath == "/" ? 1 : 0;
      vol.is_boot = vol.mountpath == "/boot" || vol.mountpath == "/boot/efi" ? 1 : 0;
      int type = FS_UNKOWN;
      vol.file_system_type = getDevFsType(vol.dev_path, &type) == 0 ? static_cast<BlFileSystemType>(type) : FS_UNKOWN;
      disk.vol_info.push_back(vol);
    }
    disk_list.push_back(disk);
  }
  return 0;
}

// Each '-' is written twice, e.g. "a-b" gives "a--b"; other characters are copied as they are.
std::string BlLinuxStorageMgr::_ConvertLvName(const std::string& lv_name) {
  std::string out;
  for (char c : lv_name) {
    out += c;
    if (c == '-') out += '-';
  }
  return out;
}

// For a symlink such as /dev/mapper/x pointing to "../dm-3", the first reader is given
// "/dev/dm-3"; the two fallbacks are given the original path. fs_type is written only on success.
int BlLinuxStorageMgr::getDevFsType(std::string& dev_path, int* fs_type) {
  if (fs_type == nullptr) return -1;
  struct stat st;
  if (lstat(dev_path.c_str(), &st) != 0) return -1;
  std::string lookup = dev_path;
  if (S_ISLNK(st.st_mode)) {
    char target[512] = {0};
    ssize_t n = readlink(dev_path.c_str(), target, sizeof(target) - 1);
    // At most 511 bytes are read, and the length comes from readlink, since it does not end the
    // text with a NUL.
    if (n <= 0) return -1;
    lookup = "/dev/" + BaseName(std::string(target, static_cast<size_t>(n)));
  }
  BlFileSystemType type = FS_UNKOWN;
  int rc = get_filesystem_type(lookup, type);
  if (rc != 0) rc = get_filesystem_type2(dev_path, type);
  if (rc != 0) rc = get_filesystem_type3(dev_path, type);
  if (rc != 0) {
    SCAN_TRACE("failed to get file system type,path(%s)\n", lookup.c_str());
    return rc;
  }
  *fs_type = type;
  return 0;
}

// Gives the mount type name; FS_FAT32 and FS_VFAT both give "vfat", and any other type gives an
// empty string.
std::string BlLinuxStorageMgr::getFsName(int fs_type) {
  switch (fs_type) {
    case FS_EXT2: return "ext2";
    case FS_EXT3: return "ext3";
    case FS_EXT4: return "ext4";
    case FS_FAT32: return "vfat";
    case FS_NTFS: return "ntfs";
    case FS_NFS: return "nfs";
    case FS_XFS: return "xfs";
    case FS_VFAT: return "vfat";
    default: return std::string();
  }
}

std::string BlLinuxStorageMgr::transDevNameToDevPath(const std::string& dev_name) { return "/dev/" + dev_name; }

// Drops the first five characters without checking them, e.g. "/dev/sda" gives "sda"; five
// characters or fewer, or 256 or more, give an empty string.
std::string BlLinuxStorageMgr::transDevPathToDevName(const std::string& dev_name) {
  if (dev_name.size() >= kPathLen || dev_name.size() <= 5) return std::string();
  return dev_name.substr(5);
}

// Appends to dev_path_by_id: serial S on partition 2 gives "/dev/disk/by-id/scsi-S-part2". The
// call fails unless that path exists.
int BlLinuxStorageMgr::getDevPathByIdByDevname(const std::string& dev_path, std::string& dev_path_by_id) {
  char serial[kUdevValueLen] = {0};
  if (get_propertie_by_key(dev_path, "ID_SERIAL", serial) != 0) return -1;
  dev_path_by_id += std::string("/dev/disk/by-id/scsi-") + serial;
  char part[kUdevValueLen] = {0};
  if (get_sysattr_by_key(dev_path, "partition", part) == 0) dev_path_by_id += std::string("-part") + part;
  if (!BlFile::BlFileIsExist(dev_path_by_id)) {
    SCAN_TRACE("the dev %s is not exist\n", dev_path_by_id.c_str());
    return -1;
  }
  return 0;
}

// Does nothing with disk and always returns 0.
int BlLinuxStorageMgr::getBlockInfo(BlSanDiskInfo* /*disk*/) { return 0; }

}  // namespace bl

// Storage pools: their volume groups, mounts and /etc/fstab lines, the candidate
// devices, and disks taken offline and online by serial id.
#include <errno.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <algorithm>

#include "bl_fs.h"
#include "bl_fstab.h"
#include "bl_log.h"
#include "bl_lvm_manager.h"
#include "bl_storage_pool.h"
#include "bl_storage_udevdb.h"
#include "bl_storage_unit.h"

namespace {

// Every trace carries this file, the line and the calling function's name, so the messages below
// need only the value that failed.
#define POOL_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// The /etc/fstab line of a pool: fields as the pools have always written them.
const char kFstabSourceGap[] = "            ";  // 12 blanks
const char kFstabDirGap[] = "           ";      // 11 blanks
// PoolMount compares whole fstab lines to find one it wrote before, so any change to a gap or this
// tail makes lines written earlier unrecognised, and a second line for the same mount would be
// appended.
const char kFstabTail[] = "ext4    rw,relatime,user_xattr,barrier=1,data=ordered 0       0";

// Null and names failing LVM's rules are refused with a trace, so callers just return their
// failure value without tracing again.
bool ValidGroup(const char* name) {
  if (name != nullptr && bl::BlLvmManager::IsValidLvmName(name)) return true;
  POOL_TRACE("the volume group name is refused\n");
  return false;
}

// Same pattern for device paths: null or anything IsDevicePath rejects is refused before it
// reaches an LVM call.
bool ValidDevice(const char* path) {
  if (path != nullptr && bl::storage_unit::IsDevicePath(path)) return true;
  POOL_TRACE("the device path is refused\n");
  return false;
}

// The mount directory must pass IsMountDir before it is mounted on or matched against fstab lines.
bool ValidDir(const std::string& dir) {
  if (bl::storage_unit::IsMountDir(dir)) return true;
  POOL_TRACE("the mount directory is refused\n");
  return false;
}

// The device through which a pool is mounted: its logical volume's
// device-mapper node.
std::string PoolMapperPath(const std::string& pool_name) {
  // The name comes from BlLvmManager::GetLvFullName for the group and volume "lv"; mount, the
  // mounted check and the fstab line all use this same text.
  return "/dev/mapper/" + bl::BlLvmManager::GetLvFullName(pool_name, lvname);
}

// Source and directory go through BlFstab::EscapeField before the fixed gaps and tail are joined
// on; the result is compared as a whole line in PoolMount.
std::string PoolFstabLine(const std::string& source, const std::string& mount_dir) {
  return bl::BlFstab::EscapeField(source) + kFstabSourceGap + bl::BlFstab::EscapeField(mount_dir) + kFstabDirGap +
         kFstabTail;
}

// Exact string matches only: "/boot/" or "/boot/efi/" would not count.
bool IsSystemMount(const std::string& dir) { return dir == "/" || dir == "/boot" || dir == "/boot/efi"; }

// True as soon as any access path of any volume is one of the system mount directories.
bool HoldsSystem(const std::vector<bl::BlSanVolumeInfo>& vols) {
  for (const bl::BlSanVolumeInfo& vol : vols) {
    if (std::any_of(vol.accessPath.begin(), vol.accessPath.end(), IsSystemMount)) return true;
  }
  return false;
}

}  // namespace

// Makes the group on the one device, rereads it for its size and UUID, then makes the volume "lv";
// the first failing step ends it with -1.
int CreateVG(const char* pool_name, const char* devpath, std::string& pool_id) {
  if (!ValidGroup(pool_name) || !ValidDevice(devpath)) return -1;
  bl::BlLvmManager lvm;
  bl::BlVG vg;
  if (!lvm.CreateVG(pool_name, {devpath}) || !lvm.GetVGDetail(pool_name, vg) ||
      !lvm.CreateLV(lvname, vg.vg_size, pool_name)) {
    return -1;
  }
  // pool_id is written only when all three steps succeeded; on -1 the caller's value is untouched.
  pool_id = vg.vg_uuid;
  return 0;
}

int RemoveVG(const char* vgname) {
  if (!ValidGroup(vgname)) return -1;
  bl::BlLvmManager lvm;
  // vgremove's run alone says neither that there was such a group nor that it is gone.
  return lvm.VGExist(vgname) && lvm.RemoveVG(vgname) && !lvm.VGExist(vgname) ? 0 : -1;
}

// After AddPV the device must report this very group, then the group's new size is read and the
// volume grown to it; the file system is grown separately (see AddDevToPool).
int AddDevToVG(const char* vgname, const char* devpath) {
  if (!ValidGroup(vgname) || !ValidDevice(devpath)) return -1;
  bl::BlLvmManager lvm;
  bl::BlVG vg;
  if (!lvm.AddPV(vgname, devpath) || bl::BlLvmManager::GetVGByDevice(devpath) != vgname ||
      !lvm.GetVGDetail(vgname, vg)) {
    return -1;
  }
  return ResizeLVbyCmd(vgname, vg.vg_size);
}

// The size is cut down to whole MiB: 3221749760 bytes gives "3072M", dropping the 512 KiB left
// over.
int ResizeLVbyCmd(const char* vgname, uint64_t vgsize) {
  if (!ValidGroup(vgname)) return -1;
  const std::vector<std::string> argv = {"lvresize", "-L", std::to_string(vgsize / 1048576) + "M",
                                         std::string("/dev/") + vgname + "/" + lvname};
  if (bl::storage_unit::RunTool(argv, bl::kBL_CHILD_UNBOUNDED)) return 0;
  POOL_TRACE("cmd = %s, errno = %d\n", bl::storage_unit::CommandText(argv).c_str(), errno);
  return -1;
}

namespace bl {

// CreateVG writes pool_info.pool_id directly, so it may already be set when MKFS then fails;
// pool_name is set only on full success.
bool Storagemgt::CreatePool(const std::string& pool_name, const std::string& devpath, StoragePoolGen& pool_info) {
  int rc = CreateVG(pool_name.c_str(), devpath.c_str(), pool_info.pool_id);
  if (rc != 0) {
    POOL_TRACE("rc = %d\n", rc);
    return false;
  }
  rc = MKFS(pool_name.c_str());
  if (rc != 0) {
    POOL_TRACE("rc = %d\n", rc);
    return false;
  }
  pool_info.pool_name = pool_name;
  return true;
}

bool Storagemgt::DestroyPool(const std::string& pool_name) {
  const int rc = RemoveVG(pool_name.c_str());
  if (rc != 0) POOL_TRACE("rc = %d\n", rc);
  return rc == 0;
}

// Order matters: the volume is grown first, then the forced check, then resize2fs grows ext4 to
// the new volume size; each step runs only if the one before returned 0.
bool Storagemgt::AddDevToPool(const std::string& pool_name, std::string devpath) {
  int rc = AddDevToVG(pool_name.c_str(), devpath.c_str());
  if (rc == 0) rc = FSCK(pool_name.c_str());
  if (rc == 0) rc = FSRS(pool_name.c_str());
  if (rc != 0) POOL_TRACE("rc = %d\n", rc);
  return rc == 0;
}

bool Storagemgt::PoolRemoveDevs(const std::vector<std::string>& /*devs*/) { return true; }

// When the device is already mounted on this directory the mount is skipped, but the fstab line is
// still ensured.
bool Storagemgt::PoolMount(const std::string& pool_name, const std::string& mount_dir) {
  if (!ValidGroup(pool_name.c_str()) || !ValidDir(mount_dir)) return false;
  const std::string source = PoolMapperPath(pool_name);
  // A second mount would hide the first one, and one unmount would then leave
  // the pool mounted.
  if (!checkDevIsMount(source.c_str(), mount_dir.c_str()) &&
      mount(source.c_str(), mount_dir.c_str(), "ext4", MS_MGC_VAL, nullptr) != 0) {
    POOL_TRACE("errno = %d\n", errno);
    return false;
  }
  const std::string entry = PoolFstabLine(source, mount_dir);
  // The line is appended after an empty line, and only when no identical line exists, so repeated
  // mounts write it once.
  const bool written = BlFstab::EditLines([&entry](std::vector<std::string>* lines) {
    if (std::find(lines->begin(), lines->end(), entry) == lines->end()) {
      lines->push_back(std::string());
      lines->push_back(entry);
    }
    return true;
  });
  if (!written) {
    POOL_TRACE("errno = %d\n", errno);
    return false;
  }
  return true;
}

// Unmounts first, then drops every fstab line whose mount point equals the directory, whatever its
// source; it still returns false when no line was found, even though the unmount took place.
bool Storagemgt::PoolUnMount(const std::string& mount_dir) {
  if (!ValidDir(mount_dir)) return false;
  if (FsOp::UnmountBounded(mount_dir, 0) != 0) {
    POOL_TRACE("errno = %d\n", errno);
    return false;
  }
  bool removed = false;
  const bool written = BlFstab::EditLines([&mount_dir, &removed](std::vector<std::string>* lines) {
    const size_t before = lines->size();
    lines->erase(std::remove_if(lines->begin(), lines->end(),
                                [&mount_dir](const std::string& line) {
                                  return BlFstab::MountPointOf(line) == mount_dir;
                                }),
                 lines->end());
    removed = lines->size() != before;
    return true;
  });
  if (!written) {
    POOL_TRACE("errno = %d\n", errno);
    return false;
  }
  if (!removed) {
    POOL_TRACE("mount_dir.c_str() = %s\n", mount_dir.c_str());
    return false;
  }
  return true;
}

// Only the two sizes are filled. Example: 262144 blocks of 4096 bytes give a total of 1 GiB;
// available counts f_bavail, the blocks open to unprivileged users, not f_bfree.
bool Storagemgt::GetStoragePoolInfo(const std::string& mount_dir, StoragePoolGen* ppool) {
  if (ppool == nullptr) return false;
  struct statfs fs;
  if (statfs(mount_dir.c_str(), &fs) != 0) {
    POOL_TRACE("errno = %d\n", errno);
    return false;
  }
  ppool->totalsize = static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_bsize);
  ppool->availablesize = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  return true;
}

// The list must start empty. Names starting "sr" or "dm" and paths with control characters are
// skipped; a device is listed only when every filter test returns 0 with the flag still 0.
bool Storagemgt::ScanAllAvailStorages(std::vector<StorageDevGen>& devs) {
  if (!devs.empty()) {
    POOL_TRACE("\n");
    return false;
  }
  std::vector<storage_unit::PartitionLine> lines;
  if (!storage_unit::ReadPartitions(&lines)) {
    POOL_TRACE("errno = %d\n", errno);
    return false;
  }
  for (const storage_unit::PartitionLine& line : lines) {
    if (line.name.compare(0, 2, "sr") == 0 || line.name.compare(0, 2, "dm") == 0) continue;
    const std::string path = "/dev/" + line.name;
    if (storage_unit::HasControlChar(path)) continue;
    int flag = 0;
    if (ScanAvailStorageFilter(path.c_str(), &flag) != 0 || flag == 1) continue;
    // A fresh record for every device: no probe result carries over.
    StorageDevGen dev;
    const int major = static_cast<int>(line.major);
    const int minor = static_cast<int>(line.minor);
    // Failures of the serial, type and size probes are ignored: the device is listed with those
    // fields left at their defaults.
    GetSNbyDevPath(path.c_str(), major, minor, dev.SN);
    dev.devpath = path;
    GetAvailStorageType(major, minor, &dev.devtype);
    GetAvailStorageSize(path.c_str(), &dev.devsize);
    devs.push_back(dev);
  }
  return true;
}

// A non-empty list returns 0 without scanning, so a caller passing stale entries gets success and
// the same entries.
int Storagemgt::ScanAllStroage(std::vector<BlSanDiskInfo>& disks) {
  if (!disks.empty()) {
    POOL_TRACE("\n");
    return 0;
  }
  const int rc = getAllDiskInfo(disks);
  if (rc != 0) {
    printf("failed to getDiskInfo\n");
    return rc;
  }
  return 0;
}

// Takes nothing offline in sysfs: it force-unmounts every mount of every volume of each online
// disk whose serial_id matches; a failed scan is only printed and leaves no disks, giving 0.
int Storagemgt::offlineDisk(std::string _serial_id) {
  std::vector<BlSanDiskInfo> disks;
  if (ScanAllStroage(disks) != 0) printf("can not find all disk\n");
  // An empty serial is no disk's.
  if (_serial_id.empty()) return 0;
  for (const BlSanDiskInfo& disk : disks) {
    if (disk.serial_id != _serial_id) continue;
    // getAllDiskInfo marks disks with no mounted volume offline, so such a disk returns 0 here
    // with nothing done.
    if (disk.status != BL_DS_ONLINE) return 0;
    std::vector<BlSanVolumeInfo> vols;
    int rc = scanPartitionInfo(disk.disk_name.c_str(), vols);
    if (rc != 0) return rc;
    if (HoldsSystem(vols)) {
      POOL_TRACE("the disk %s holds the root or boot file system, it is not taken offline\n", disk.disk_name.c_str());
      return -1;
    }
    printf("found disk \n");
    // The first unmount failure returns at once; mounts already undone stay undone.
    for (const BlSanVolumeInfo& vol : vols) {
      printf("11111111 \n");
      for (const std::string& path : vol.accessPath) {
        printf("2222222222 \n");
        printf("%s %s \n", vol.dev_path.c_str(), path.c_str());
        rc = umountVolumeForce(vol.dev_path.c_str(), path.c_str());
        if (rc != 0) {
          printf("failed to umountVolume%s\n", path.c_str());
          return rc;
        }
      }
    }
  }
  return 0;
}

// Returns -1 unless a disk with the serial was found and its partitions listed; each listed volume
// whose disk_offset matches a wanted volume is mounted on every access path of that wanted volume.
int Storagemgt::onlineDisk(BlSanDiskInfo& disk_info) {
  std::vector<BlSanDiskInfo> disks;
  if (ScanAllStroage(disks) != 0) printf("can not find all disk\n");
  int result = -1;
  if (disk_info.serial_id.empty()) return result;
  for (const BlSanDiskInfo& disk : disks) {
    if (disk.serial_id != disk_info.serial_id) continue;
    std::vector<BlSanVolumeInfo> listed;
    int rc = getAllPartiton(disk.disk_name.c_str(), listed);
    if (rc != 0) return rc;
    result = 0;
    for (const BlSanVolumeInfo& vol : listed) {
      for (const BlSanVolumeInfo& wanted : disk_info.vol_info) {
        if (wanted.disk_offset != vol.disk_offset) continue;
        for (const std::string& path : wanted.accessPath) {
          rc = mountVolume(vol.dev_path.c_str(), path.c_str());
          if (rc != 0) return rc;
          result = rc;
        }
      }
    }
  }
  return result;
}

}  // namespace bl

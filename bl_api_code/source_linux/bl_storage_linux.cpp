// The storage facade over the Linux disk scanner and the mount helpers.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>

#include "bl_child.h"
#include "bl_fs.h"
#include "bl_fs_bounds_linux.h"
#include "bl_function.h"
#include "bl_linux_storage_mgr.h"
#include "bl_log.h"
#include "bl_mountinfo_linux.h"
#include "bl_storage_mgr.h"
#include "bl_storage_offline_linux.h"
#include "bl_volume_holders_linux.h"

namespace bl {

namespace {

#define STORAGE_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define STORAGE_WARN(...) \
  LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define STORAGE_ERROR(...) \
  LogTrace(BL_LOG_LEVEL_ERROR, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// The fixed MBR signature reported on Linux, where disks carry none of ours.
const int kPlaceholderMbrSignature = 0x51564131;

bool IsSystemMount(const std::string& path) { return path == "/" || path == "/boot" || path == "/boot/efi"; }

bool AllValid(const std::vector<BlSanVolumeInfo>& vols) {
  for (const BlSanVolumeInfo& vol : vols) {
    for (const std::string& path : vol.accessPath) {
      if (!FsOp::IsValidAccessPath(path)) {
        STORAGE_TRACE("the access path %s is refused\n", path.c_str());
        return false;
      }
    }
  }
  return true;
}

// The device numbers under which the host shows a disk: its volumes' nodes
// and, for kernel names, the numbers sysfs gives (a node a private /dev lacks).
void AddDeviceNumbers(const BlSanDiskInfo& disk, std::vector<dev_t>* numbers) {
  auto add_node = [numbers](const std::string& path) {
    const BlMountSource source = BlMountSource::Of(path);
    if (source.dev != 0) numbers->push_back(source.dev);
    const size_t slash = path.rfind('/');
    std::ifstream sys("/sys/class/block/" + path.substr(slash == std::string::npos ? 0 : slash + 1) + "/dev");
    unsigned int major_number = 0, minor_number = 0;
    char colon = 0;
    if (sys >> major_number >> colon >> minor_number && colon == ':') {
      numbers->push_back(makedev(major_number, minor_number));
    }
  };
  if (!disk.disk_name.empty() && disk.disk_name.find('/') == std::string::npos) {
    add_node("/dev/" + disk.disk_name);
    add_node("/dev/mapper/" + disk.disk_name);
  }
  for (const BlSanVolumeInfo& vol : disk.vol_info) add_node(vol.dev_path);
}

// What is mounted at an access path, to the unmount before a start's mount.
enum PathHolder { HOLDS_NOTHING, HOLDS_OWN, HOLDS_STALE, HOLDS_OTHER };

// What a path lookup of `path` (canonical form `canon`) reaches made at it:
// `mount` is set to it (unless nothing).
PathHolder HolderAt(const std::string& canon, const std::vector<dev_t>& owners, std::vector<BlMountInfo>* mounts,
                    BlMountInfo* mount) {
  mounts->clear();
  if (!BlReadMountInfo(mounts)) return HOLDS_NOTHING;
  const BlMountInfo* at = BlReachedAt(*mounts, canon);
  if (at == nullptr) return HOLDS_NOTHING;
  *mount = *at;
  for (dev_t owner : owners) {
    if (at->source.dev == owner || at->fs_dev == owner) return HOLDS_OWN;
  }
  return BlMountIsStale(*at) ? HOLDS_STALE : HOLDS_OTHER;
}

// The first mount stacked at `canon` that is neither one of `owners` nor stale,
// from the one a path lookup reaches down to the bottom of the stack: an
// unmount from the top would otherwise take the task's own mount and then meet
// it. False (`mount` untouched) when every one may go.
bool OtherInStackAt(const std::string& canon, const std::vector<dev_t>& owners, std::vector<BlMountInfo>* mounts,
                    BlMountInfo* mount) {
  mounts->clear();
  if (!BlReadMountInfo(mounts)) return false;
  const BlMountInfo* at = BlReachedAt(*mounts, canon);
  for (size_t steps = 0; at != nullptr && at->dir == canon && steps <= mounts->size(); ++steps) {
    bool own = false;
    for (dev_t owner : owners) own = own || at->source.dev == owner || at->fs_dev == owner;
    if (!own && !BlMountIsStale(*at)) {
      *mount = *at;
      return true;
    }
    const int below = at->parent;
    if (below == at->id) break;
    at = nullptr;
    for (const BlMountInfo& m : *mounts) {
      if (m.id == below) at = &m;
    }
  }
  return false;
}

void LogOther(const BlMountInfo& m, const std::string& path) {
  STORAGE_ERROR("%s is mounted at the access path %s and is not a volume of the task: it is left mounted",
                m.source.text.c_str(), path.c_str());
}

}  // namespace

bool BLStorageMgr::HoldsSystem(const BlSanDiskInfo& disk) {
  if (disk.is_boot) return true;
  for (const BlSanVolumeInfo& vol : disk.vol_info) {
    if (vol.is_system == 1 || vol.is_boot == 1) return true;
    for (const std::string& path : vol.accessPath) {
      if (IsSystemMount(path)) return true;
    }
  }
  return false;
}

int BLStorageMonitor::notifyStorageChange(int /*type*/, void* /*msg*/) { return 0; }

BLStorageMgr::BLStorageMgr() {
  if (init() != 0) STORAGE_TRACE("BLStorageMgr create failed\n");
}

BLStorageMgr::~BLStorageMgr() { destory(); }

bool BLStorageMgr::Run() { return true; }

int BLStorageMgr::init() {
  if (_data) {
    STORAGE_TRACE("the linux storage mgr has already been init\n");
    return 0;
  }
  _data.reset(new BlLinuxStorageMgr());
  return 0;
}

void BLStorageMgr::destory() { _data.reset(); }

int BLStorageMgr::ScanAllStorage(std::vector<BlSanDiskInfo>* disk_info, bool scan_lvm,
                                 bool skip_multipath_member) {
  if (disk_info == nullptr || !_data) return -1;
  if (!disk_info->empty()) {
    STORAGE_TRACE("the disk list is not null\n");
    return -1;
  }
  int rc = _data->scanAllStorage(disk_info, skip_multipath_member);
  if (rc != 0) {
    STORAGE_TRACE("scan storage failed, ret = %X\n", rc);
    return rc;
  }
  if (scan_lvm) {
    rc = _data->scanLogicVolumeInfo(*disk_info);
    if (rc != 0) {
      STORAGE_TRACE("scan logic volume failed, ret = %X\n", rc);
      return rc;
    }
  }
  return 0;
}

int BLStorageMgr::offlineDisk(const std::string& serial_id, bool is_force) {
  return offlineDisks(std::vector<std::string>(1, serial_id), is_force);
}

int BLStorageMgr::offlineDisks(const std::vector<std::string>& serial_ids, bool is_force,
                               const TaskOffsets* task_offsets) {
  if (!_data) return -1;
  // The disks before one that is refused still go offline, as they did one by
  // one. Those after it stay, but are the caller's all the same: a volume of
  // theirs in the way of one that goes is unmounted as a volume, never taken
  // for someone else's mount.
  std::vector<BlSanDiskInfo> disks;
  std::vector<const std::vector<unsigned long long>*> named;  // the task's volumes of each disk, null: all
  size_t taken = 0;
  bool refused = false;
  for (size_t i = 0; i < serial_ids.size(); ++i) {
    const std::string& serial_id = serial_ids[i];
    BlSanDiskInfo disk;
    int rc = _data->getDiskInfoBySerialId(serial_id, &disk);
    if (rc != 0) {
      // Only a disk that is not there counts as offline; a failed scan or an
      // unreadable disk may still have mounted volumes.
      if (!refused) STORAGE_TRACE("get dev info failed, ret = %X\n", rc);
      if (rc != BL_E_NO_SUCH_DISK) refused = true;
      continue;
    }
    if (HoldsSystem(disk)) {
      if (!refused) {
        STORAGE_TRACE("the disk %s holds the root or boot file system, it is not taken offline\n",
                      disk.disk_name.c_str());
      }
      refused = true;
      continue;
    }
    if (!AllValid(disk.vol_info)) {
      refused = true;
      continue;
    }
    if (!refused) ++taken;
    disks.push_back(std::move(disk));
    named.push_back(task_offsets != nullptr && i < task_offsets->size() ? &(*task_offsets)[i] : nullptr);
  }
  std::vector<BlOfflineVolume> vols;
  for (size_t d = 0; d < disks.size(); ++d) {
    for (const BlSanVolumeInfo& vol : disks[d].vol_info) {
      BlOfflineVolume v;
      v.disk = d;
      v.dev_path = vol.dev_path;
      v.disk_path = (disks[d].is_multipath ? "/dev/mapper/" : "/dev/") + disks[d].disk_name;
      v.access_paths = vol.accessPath;
      v.take = d < taken;
      v.held_counts = named[d] == nullptr || !vol.accessPath.empty() ||
                      std::find(named[d]->begin(), named[d]->end(), vol.disk_offset) != named[d]->end();
      vols.push_back(std::move(v));
    }
  }
  // An unmount cut short earlier has taken the volume out of the mount table,
  // but its file system lives on until the disk answers again.
  auto settled = [&disks](size_t d) {
    for (const BlSanVolumeInfo& vol : disks[d].vol_info) {
      if (FsOp::IsSettling(vol.dev_path)) {
        STORAGE_TRACE("the file system of %s is still being mounted or unmounted, the disk is not offline\n",
                      vol.dev_path.c_str());
        return false;
      }
    }
    return true;
  };
  const int rc = BlUnmountVolumes(vols, taken, is_force, settled);
  return refused ? -1 : rc;
}

int BLStorageMgr::onlineDisk(BlSanDiskInfo& disk_info) {
  if (!_data) return -1;
  if (!AllValid(disk_info.vol_info)) return -1;
  for (BlSanVolumeInfo& vol : disk_info.vol_info) {
    int rc = _data->mountVolume(disk_info.serial_id, vol.disk_offset, vol.accessPath);
    if (rc != 0) {
      STORAGE_TRACE("mount fs failed, ret = %X\n", rc);
      return -1;
    }
  }
  return 0;
}

bool BLStorageMgr::VolumeHeld(const std::string& dev_path) {
  dev_t number = 0;
  return !dev_path.empty() && BlHeldUnseen(dev_path, &number);
}

int BLStorageMgr::umountVolume(std::vector<BlSanVolumeInfo>& vol_list) {
  if (!AllValid(vol_list)) return -1;
  for (BlSanVolumeInfo& vol : vol_list) {
    for (std::string& path : vol.accessPath) {
      int rc = FsOp::umountFileSystem(path, 0);
      if (rc != 0) {
        STORAGE_TRACE("unmount fs %s failed, ret = %X\n", path.c_str(), rc);
        return -1;
      }
    }
  }
  return 0;
}

int BLStorageMgr::umountTaskPaths(std::vector<BlSanVolumeInfo>& vol_list,
                                  const std::vector<std::string>& owner_serials,
                                  const std::vector<std::string>& owner_names,
                                  const std::vector<BlSanDiskInfo>* owner_disks, const PathNames* names) {
  if (!_data || !AllValid(vol_list)) return -1;
  std::vector<dev_t> owners;
  if (owner_disks != nullptr) {
    for (const BlSanDiskInfo& disk : *owner_disks) AddDeviceNumbers(disk, &owners);
  }
  for (size_t i = 0; owner_disks == nullptr && i < owner_serials.size(); ++i) {
    BlSanDiskInfo disk;
    if (_data->getDiskInfoBySerialId(owner_serials[i], &disk) == 0) AddDeviceNumbers(disk, &owners);
  }
  for (const std::string& name : owner_names) {
    std::string path;
    BlSanDiskInfo disk;
    if (!name.empty() && _data->getDiskPathByName(name, path) == 0 && _data->getDiskInfoByPath(path, &disk) == 0) {
      AddDeviceNumbers(disk, &owners);
    }
  }
  // Each path as the kernel names it: a link or "//" leads to the mount the
  // kernel made. One that cannot be looked up is not unmounted.
  std::vector<std::pair<std::string, std::string>> paths;  // as given, canonical
  for (BlSanVolumeInfo& vol : vol_list) {
    for (const std::string& path : vol.accessPath) {
      const std::string* known = nullptr;
      for (size_t i = 0; names != nullptr && i < names->size() && known == nullptr; ++i) {
        if ((*names)[i].first == path && !(*names)[i].second.empty()) known = &(*names)[i].second;
      }
      if (known != nullptr) {
        paths.emplace_back(path, *known);
        continue;
      }
      BlDirLookup found;
      const int rc = BlLookUpDir(path, BL_LOOKUP_NAME, BlChildDeadline(FsOp::ChangeLimit()), false, "unmount", &found);
      paths.emplace_back(path, rc == 0 ? found.canon : std::string());
    }
  }
  std::vector<BlMountInfo> mounts;
  BlMountInfo m;
  bool other = false;
  for (const auto& path : paths) {
    if (!path.second.empty() && OtherInStackAt(path.second, owners, &mounts, &m)) {
      LogOther(m, path.first);
      other = true;
    }
  }
  if (other) return BL_E_MP_IN_USE;
  for (const auto& path : paths) {
    if (path.second.empty()) {
      STORAGE_TRACE("unmount fs %s failed, ret = %X\n", path.first.c_str(), -1);
      return -1;
    }
    // Stacked mounts go one by one from the top, each only as long as it is
    // the task's or stale: each takes one off, so no more than the table holds.
    bool released = false;
    for (size_t steps = 0;; ++steps) {
      const PathHolder holder = HolderAt(path.second, owners, &mounts, &m);
      if (holder == HOLDS_OTHER) {
        // Mounted since the check: left as it is.
        LogOther(m, path.first);
        return BL_E_MP_IN_USE;
      }
      if (holder == HOLDS_NOTHING) {
        if (released) break;
        STORAGE_TRACE("unmount fs %s failed, ret = %X\n", path.first.c_str(), -1);
        return -1;
      }
      if (steps > mounts.size()) return -1;
      if (holder == HOLDS_STALE) {
        // Its users, if any, lose the directory: worth the administrator's eye.
        STORAGE_WARN("the mount of %s at %s is stale (its device node is gone): detached lazily",
                     m.source.text.c_str(), path.first.c_str());
      }
      const int rc = BlUnmountMount(path.second, holder == HOLDS_STALE ? MNT_DETACH : 0, m.id);
      if (rc != 0) {
        STORAGE_TRACE("unmount fs %s failed, ret = %X\n", path.first.c_str(), rc);
        return -1;
      }
      released = true;
    }
  }
  return 0;
}

int BLStorageMgr::mountVolume(std::string& access_path, std::string& disk_name, unsigned long long offset) {
  if (disk_name.empty() || access_path.empty()) {
    STORAGE_TRACE("the input args have at least one element is null , ");
    return -1;
  }
  if (!_data || !FsOp::IsValidAccessPath(access_path)) {
    STORAGE_TRACE("the access path %s is refused\n", access_path.c_str());
    return -1;
  }
  std::vector<std::string> list(1, access_path);
  int rc = _data->mountVolume(list, disk_name, offset);
  if (rc != 0) {
    STORAGE_TRACE("mount disk(%s) failed, ret = %x\n", disk_name.c_str(), rc);
    return rc;
  }
  return 0;
}

int BLStorageMgr::mountVolume(std::string& access_path, const std::string& lv_name) {
  if (!_data || !FsOp::IsValidAccessPath(access_path)) {
    STORAGE_TRACE("the access path %s is refused\n", access_path.c_str());
    return -1;
  }
  std::vector<std::string> list(1, access_path);
  int rc = _data->mountLogicVolume(list, lv_name);
  if (rc != 0) STORAGE_TRACE("mount disk(%s) failed, ret = %x\n", lv_name.c_str(), rc);
  return rc;
}

int BLStorageMgr::getDevFileSystemType(std::string dev_path, int* file_type) {
  if (!_data) return -1;
  return _data->getDevFsType(dev_path, file_type);
}

int BLStorageMgr::SetActivePartition(int /*disk_number*/, unsigned long long /*offset*/, bool /*is_boot*/) {
  return 0;
}

int BLStorageMgr::setDiskSignature(int /*disk_number*/, int /*mbr_sig*/, std::string& /*gpt_sig*/) { return 0; }

int BLStorageMgr::getDiskSignature(int /*disk_number*/, int& mbr_sig, std::string& /*gpt_sig*/) {
  mbr_sig = kPlaceholderMbrSignature;
  return 0;
}

int BLStorageMgr::onlineDisk(int /*disk_num*/) { return 0; }

int BLStorageMgr::addStorageMonitor(void* /*monitor*/, uint32_t& /*handle*/) { return 0; }

int BLStorageMgr::delStorageMonitor(uint32_t /*handle*/) { return 0; }

int BLStorageMgr::getVolumeSize(std::string /*drive_letter*/, unsigned long long& /*vol_size*/) { return 0; }

bool BLStorageMgr::monitorStorage() { return true; }

}  // namespace bl

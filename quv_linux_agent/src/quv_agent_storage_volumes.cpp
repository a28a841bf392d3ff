// The storage manager's three volume requests (check, mount and unmount a
// volume at access paths), served on the handler's second instance, which
// holds no task disks.
#include <utility>

#include "bl_fs.h"
#include "bl_storage_mgr.h"
#include "quv_agent_storage_log.h"
#include "quv_agent_storage_mgr.h"
#include "quv_agent_storage_order.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace quv {

namespace {

// Pause after each successful volume release, so every released volume adds this many milliseconds
// to a mount request.
const int kReleaseWaitMs = 2000;

// The common start of a volume request: false when it is answered already
// (unreadable or empty list), with the answer in *ret.
bool ReadVolumeRequest(void* msg, int empty_level, std::vector<QuvStorageInfo>* disks, int* ret) {
  *ret = QuvAgentStorageMgr::readStorageList(msg, disks);
  if (*ret != 0) return false;
  // An empty list leaves *ret at 0 from the read, so the request answers success without writing
  // the message back.
  if (disks->empty()) {
    STORAGE_LOG(empty_level, "Warn: the storage info is null in the task message.\n");
    return false;
  }
  return true;
}

const bl::BlSanDiskInfo* FindByName(const std::string& name, const std::vector<bl::BlSanDiskInfo>& scan) {
  for (const bl::BlSanDiskInfo& disk : scan) {
    if (disk.disk_name == name) return &disk;
  }
  return nullptr;
}

}  // namespace

// Returns 2 when a disk name is absent from the scan, -1 when a named volume is missing or one of
// its paths is not mounted there, and 0 otherwise. It stops at the first failing disk, so an
// absent later disk shows only when the earlier ones pass.
int QuvAgentStorageMgr::_CheckDiskStatus(const std::vector<QuvStorageInfo>& disks,
                                         std::vector<bl::BlSanDiskInfo>* scan) {
  uint64_t generation = 0;
  *scan = _ScanAfterWait(&generation);
  // A fresh name cache for each request, filled after the scan using the generation that scan
  // reported.
  QuvPathNames names;
  _NamePaths(disks, *scan, generation, names);
  for (const QuvStorageInfo& disk : disks) {
    bool named = false;
    for (const bl::BlSanDiskInfo& local : *scan) {
      if (local.disk_name != disk.disk_name) continue;
      named = true;
      for (const QuvVolumeInfo& vol : disk.vol_list) {
        // The codes are 2 when no scanned volume has this name, 0 when it is found with every path
        // listed, and 1 when a path is not listed. Several scanned volumes with one name are each
        // checked.
        int vol_result = 2;
        for (const bl::BlSanVolumeInfo& have : local.vol_info) {
          if (have.name != vol.vol_name) continue;
          vol_result = 0;
          for (const std::string& path : vol.access_path) {
            if (names.Listed(path, have.accessPath)) continue;
            STORAGE_LOG(kStorageError, "the acess path:%s is not in the machine", path.c_str());
            STORAGE_LOG(kStorageWarn, "the volume has at least one volume not in local machine");
            vol_result = 1;
            break;
          }
          if (vol_result != 0) break;
        }
        if (vol_result == 2) STORAGE_LOG(kStorageWarn, "the volume name:%s is not in the machine", vol.vol_name.c_str());
        if (vol_result != 0) {
          STORAGE_LOG(kStorageWarn, "the disk has at least one volume not in local machine");
          return -1;
        }
      }
    }
    if (!named) {
      STORAGE_LOG(kStorageWarn, "the disk name:%s is not in the machine", disk.disk_name.c_str());
      return 2;
    }
  }
  return 0;
}

// Marks each disk NOT_RUNNING until the first disk with any of its paths mounted on the host. That
// disk is marked NOT_AVAILABLE and the loop stops; later disks keep their status as read, and the
// whole list is still written back.
int QuvAgentStorageMgr::checkVolumeList(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = 0;
  if (!ReadVolumeRequest(msg, kStorageWarn, &disks, &ret)) return ret;
  uint64_t generation = 0;
  const std::vector<bl::BlSanDiskInfo> scan = _ScanAfterWait(&generation);
  QuvPathNames names;
  _NamePaths(disks, scan, generation, names);
  for (QuvStorageInfo& disk : disks) {
    const std::string* in_use = nullptr;
    for (const bl::BlSanDiskInfo& local : scan) {
      for (const QuvVolumeInfo& vol : disk.vol_list) {
        for (const std::string& path : vol.access_path) {
          for (const bl::BlSanVolumeInfo& have : local.vol_info) {
            // A volume of any local disk counts, not only one on the disk of the same name; only
            // the first matching path is kept for the log.
            if (in_use == nullptr && names.Listed(path, have.accessPath)) in_use = &path;
          }
        }
      }
    }
    if (in_use != nullptr) {
      STORAGE_LOG(kStorageWarn, "the acess path:%s is in the machine", in_use->c_str());
      STORAGE_LOG(kStorageError, "the volume has at least one volume is in use");
      STORAGE_LOG(kStorageError, "disk [%s] status is available ", disk.serial_id.c_str());
      disk.current_status = HA_RES_STATUS_NOT_AVAILABLE;
      ret = ZQ_ERROR_HA_TASK_CLIENT_RES_NOT_AVAILIABLE;
      break;
    }
    STORAGE_LOG(kStorageWarn, "the volume is not in use");
    disk.current_status = HA_RES_STATUS_NOT_RUNNING;
  }
  static_cast<QuvMessage*>(msg)->writeStorageInfo(disks);
  return ret;
}

// Each call scans every storage device anew and copies the first disk whose name matches exactly.
int QuvAgentStorageMgr::_ScanNamedDisk(const std::string& disk_name, bl::BlSanDiskInfo* local) {
  std::vector<bl::BlSanDiskInfo> scan;
  int rc = _ShortLived()->ScanAllStorage(&scan);
  if (rc != 0) {
    STORAGE_LOG(kStorageError, "scan local disk info by bl failed , the error code is:%d", rc);
    return ZQ_ERROR_HA_CLIENT_GET_LOCAL_STORAGE_INFO_FIALED;
  }
  const bl::BlSanDiskInfo* found = FindByName(disk_name, scan);
  if (found == nullptr) {
    STORAGE_LOG(kStorageError, "can't find the disk info in local disk list ");
    return ZQ_ERROR_HA_CLIENT_MATCH_STORAGE_INFO_FIALED;
  }
  *local = *found;
  return 0;
}

namespace {

// The releases from the inside out: one mounted inside another goes first.
std::vector<size_t> ReleaseOrder(const std::vector<QuvAgentStorageMgr::Release>& items) {
  // a goes before b when any path of a lies within any path of b. Volumes that were not found have
  // no paths and keep their place.
  return NestOrder(items.size(), [&items](size_t a, size_t b) {
    for (const std::string& inner : items[a].local.accessPath) {
      for (const std::string& outer : items[b].local.accessPath) {
        if (PathWithin(inner, outer)) return true;
      }
    }
    return false;
  });
}

}  // namespace

std::vector<int> QuvAgentStorageMgr::_ReleaseVolumes(const std::vector<QuvStorageInfo>& disks) {
  // Each disk is scanned in order and its volumes found by offset; a volume
  // that cannot be released fails its disk, whose later volumes stay. The
  // volumes go from the inside out across the disks (one mounted inside
  // another goes first), where nothing nests in the message's order.
  std::vector<int> released(disks.size(), 0);
  std::vector<Release> items;
  std::vector<bool> system(disks.size(), false);
  for (size_t d = 0; d < disks.size(); ++d) {
    bl::BlSanDiskInfo local;
    // A failed scan marks the disk failed here, so none of its volumes are listed.
    released[d] = _ScanNamedDisk(disks[d].disk_name, &local);
    if (released[d] != 0) continue;
    // On a disk that holds the system, _ReleaseOne refuses every found volume.
    system[d] = bl::BLStorageMgr::HoldsSystem(local);
    for (size_t v = 0; v < disks[d].vol_list.size(); ++v) {
      const bl::BlSanVolumeInfo* have = findVolumeByOffset(local, disks[d].vol_list[v].offset);
      items.push_back({d, v, have != nullptr, have != nullptr ? *have : bl::BlSanVolumeInfo()});
      // A volume not found by offset is its disk's last item. Releasing it fails the disk, and the
      // later volumes are never listed.
      if (have == nullptr) break;
    }
  }
  for (size_t i : ReleaseOrder(items)) {
    const Release& item = items[i];
    // Once an item fails its disk, the disk's remaining items are skipped.
    if (released[item.disk] != 0) continue;
    if (!_ReleaseOne(item, disks[item.disk], system[item.disk])) {
      STORAGE_LOG(kStorageError, "the target vol :%s is not find in the local disk",
                  disks[item.disk].vol_list[item.vol].vol_name.c_str());
      released[item.disk] = ZQ_ERROR_HA_CLIENT_MATCH_STORAGE_INFO_FIALED;
    }
  }
  return released;
}

// Refuses a volume that was not found or that sits on a system disk. Otherwise it unmounts just
// that volume's own mounts, limited to this disk's name.
bool QuvAgentStorageMgr::_ReleaseOne(const Release& item, const QuvStorageInfo& disk, bool system) {
  if (!item.found) return false;
  if (system) {
    STORAGE_LOG(kStorageError, "Error: the disk %s holds the system, its volume %s is not unmounted.\n",
                disk.disk_name.c_str(), item.local.name.c_str());
    return false;
  }
  std::vector<bl::BlSanVolumeInfo> one(1, item.local);
  // Only the volume's own mounts: a mount of someone else's over one of its
  // directories is left, and the volume is not released.
  if (_ShortLived()->umountTaskPaths(one, std::vector<std::string>(), {disk.disk_name}) != 0) {
    STORAGE_LOG(kStorageError, "umount volume %s failed ", item.local.name.c_str());
    return false;
  }
  // Waits only after a successful unmount; a refusal or failure returns at once.
  _sleep(kReleaseWaitMs);
  return true;
}

int QuvAgentStorageMgr::_MountVolumes(std::vector<QuvStorageInfo>& disks) {
  // Each disk is scanned when its first path comes; a path is mounted after
  // the paths of the request that contain it.
  const StorageForms forms = _RequestForms(disks);
  // Mounts only. Disks and volumes without paths still yield placeholder steps, which trigger the
  // disk's scan but mount nothing.
  const std::vector<StorageStep> steps = StepOrder(disks, forms, false, true);
  std::vector<size_t> left(disks.size(), 0);
  // Counts the steps of each disk and counts them down, so the success line is logged once, after
  // the disk's last step.
  for (const StorageStep& step : steps) ++left[step.disk];
  std::vector<bool> scanned(disks.size(), false);
  for (const StorageStep& step : steps) {
    QuvStorageInfo& disk = disks[step.disk];
    int rc = 0;
    if (!scanned[step.disk]) {
      scanned[step.disk] = true;
      bl::BlSanDiskInfo named;
      // The scan only confirms that a disk of that name exists; what it finds is not used.
      rc = _ScanNamedDisk(disk.disk_name, &named);
    }
    if (rc == 0 && step.path != kNoStep) {
      QuvVolumeInfo& vol = disk.vol_list[step.vol];
      // The path is mounted as the message writes it; the kernel-named forms only decide the
      // order.
      std::string& path = vol.access_path[step.path];
      // A name with "-" is a device-mapper logical volume of that name.
      rc = vol.vol_name.find('-') == std::string::npos ? _ShortLived()->mountVolume(path, disk.disk_name, vol.offset)
                                                       : _ShortLived()->mountVolume(path, vol.vol_name);
      if (rc != 0) {
        STORAGE_LOG(kStorageError, "mount volume failed , the volume name is:%s , the disk name is:%s",
                    vol.vol_name.c_str(), disk.disk_name.c_str());
        STORAGE_LOG(kStorageError, "mount volume failed");
      }
    }
    if (rc != 0) {
      STORAGE_LOG(kStorageError, "ERROR: the target volume  online failed.\n");
      // The first failure ends the request, and mounts already made stay in place.
      return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
    }
    if (--left[step.disk] == 0) STORAGE_LOG(kStorageWarn, "the target volume  online success.\n");
  }
  return 0;
}

int QuvAgentStorageMgr::mountSelectVolume(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = 0;
  if (!ReadVolumeRequest(msg, kStorageError, &disks, &ret)) return ret;
  if (!_ValidTaskValues(disks, true)) return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
  std::vector<bl::BlSanDiskInfo> scan;
  // Only an absent disk (2) stops here. A missing volume or an unmounted path (-1) goes on to
  // release and mount.
  if (_CheckDiskStatus(disks, &scan) == 2) {
    STORAGE_LOG(kStorageError, "Warn: the storage volume  is not in the local machine.\n");
    return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
  }
  // Release failures are only logged; the mount runs for every disk either way.
  for (int released : _ReleaseVolumes(disks)) {
    if (released != 0) {
      STORAGE_LOG(kStorageWarn, "ERROR: the target volume  offline failed.\n");
    } else {
      STORAGE_LOG(kStorageWarn, "the target volume  offline success.\n");
    }
  }
  return _MountVolumes(disks);
}

int QuvAgentStorageMgr::deleteSelectVolume(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = 0;
  if (!ReadVolumeRequest(msg, kStorageError, &disks, &ret)) return ret;
  if (!_ValidTaskValues(disks, false)) return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
  std::vector<bl::BlSanDiskInfo> scan;
  // Any nonzero check, whether an absent disk or a volume or path not mounted, answers success
  // without unmounting anything.
  if (_CheckDiskStatus(disks, &scan) != 0) {
    STORAGE_LOG(kStorageError, "Warn: the storage volume  is not in the local machine.\n");
    return 0;
  }
  const StorageForms forms = _RequestForms(disks);
  for (size_t d = 0; d < disks.size(); ++d) {
    for (size_t v = 0; v < disks[d].vol_list.size(); ++v) {
      for (size_t p = 0; p < disks[d].vol_list[v].access_path.size(); ++p) {
        // The first path that isSystemMountPath flags against the scan aborts the whole request
        // before any unmount.
        if (!isSystemMountPath(forms[d][v][p], scan)) continue;
        STORAGE_LOG(kStorageError, "Error: the access path %s holds a system volume, it is not unmounted.\n",
                    disks[d].vol_list[v].access_path[p].c_str());
        return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
      }
    }
  }
  // A path goes after the request's paths inside it, of whichever disk;
  // consecutive paths of one disk are one unmount, so where nothing nests
  // each disk gets one, in order. Only the named disks' mounts are taken.
  std::vector<std::string> names;
  // Every disk name in the request is passed as the filter to each unmount call.
  for (const QuvStorageInfo& disk : disks) names.push_back(disk.disk_name);
  const std::vector<StorageStep> steps = StepOrder(disks, forms, true, false);
  std::vector<size_t> left(disks.size(), 0);
  for (const StorageStep& step : steps) ++left[step.disk];
  // Example: disk 0 has one volume at /u01 and /u02, and disk 1 has one at /u01/data, with forms
  // as written. StepOrder gives d1 /u01/data, d0 /u01, d0 /u02, so the runs are [d1] and [d0 with
  // both paths in one record]: two calls.
  for (size_t i = 0; i < steps.size();) {
    const size_t d = steps[i].disk;
    const size_t end = RunEnd(steps, i);
    std::vector<bl::BlSanVolumeInfo> vols = RunVolumes(steps, i, end, disks[d]);
    // A disk without volumes has only its placeholder step, so it is logged and gets no call.
    if (disks[d].vol_list.empty()) {
      STORAGE_LOG(kStorageWarn, "the disk vol list is null");
    } else if (_Own().umountTaskPaths(vols, std::vector<std::string>(), names) != 0) {
      STORAGE_LOG(kStorageError, "ERROR: the storage disk offline failed.\n");
      return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
    }
    // A disk that nesting splits into several runs logs success only after its last run.
    left[d] -= end - i;
    if (left[d] == 0) STORAGE_LOG(kStorageWarn, "the storage disk offline success.\n");
    i = end;
  }
  return 0;
}

}  // namespace quv

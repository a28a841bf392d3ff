// The storage manager's status checks: the status request and the periodic
// check. Neither holds the metadata lock across a scan, a lookup or a wait.
#include <utility>

#include "bl_fs.h"
#include "quv_agent_storage_log.h"
#include "quv_agent_storage_mgr.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace quv {

namespace {

const int kPeriodicProbeAttempts = 3;
const int kStatusWaitMs = 2000;

// Rule A: a disk expected running.
uint32_t checkOnlineDiskIsNormal(const QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan,
                                 const QuvPathNames& names) {
  const bl::BlSanDiskInfo* local = QuvAgentStorageMgr::findDiskInLocalSanList(disk.serial_id, scan);
  if (local == nullptr) {
    STORAGE_LOG(kStorageError, "don't find disk[%s] to local san disk list", disk.serial_id.c_str());
    return HA_RES_STATUS_NOT_AVAILABLE;
  }
  if (local->status != bl::BL_DS_ONLINE) return HA_RES_STATUS_NOT_RUNNING;
  for (const QuvVolumeInfo& vol : disk.vol_list) {
    const bl::BlSanVolumeInfo* found = QuvAgentStorageMgr::findVolumeByOffset(*local, vol.offset);
    if (found == nullptr) {
      STORAGE_LOG(kStorageError, "don't find vol[%s] to local san disk list", vol.vol_name.c_str());
      return HA_RES_STATUS_NOT_AVAILABLE;
    }
    for (const std::string& path : vol.access_path) {
      if (!names.Listed(path, found->accessPath)) return HA_RES_STATUS_NOT_RUNNING;
    }
  }
  return HA_RES_STATUS_RUNNING;
}

// Rule B: a disk expected not running.
uint32_t checkOfflineDiskIsNormal(const QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan,
                                  const QuvPathNames& names) {
  const bl::BlSanDiskInfo* local = QuvAgentStorageMgr::findDiskInLocalSanList(disk.serial_id, scan);
  if (local == nullptr) {
    STORAGE_LOG(kStorageError, "don't find disk[%s] to local san disk list", disk.serial_id.c_str());
    return HA_RES_STATUS_NOT_AVAILABLE;
  }
  if (local->status == bl::BL_DS_ONLINE) return HA_RES_STATUS_RUNNING;
  if (local->status != bl::BL_DS_OFFLINE) {
    STORAGE_LOG(kStorageError, "disk [%s] status is unknown status[%d]", disk.serial_id.c_str(),
                static_cast<int>(local->status));
    return HA_RES_STATUS_NOT_AVAILABLE;
  }
  // Offline, but a task path held by some other volume keeps the disk from
  // coming up there.
  for (const QuvVolumeInfo& vol : disk.vol_list) {
    for (const std::string& path : vol.access_path) {
      for (const bl::BlSanDiskInfo& other : scan) {
        for (const bl::BlSanVolumeInfo& used : other.vol_info) {
          if (!names.Listed(path, used.accessPath)) continue;
          STORAGE_LOG(kStorageError, "find vol[%s] to local san disk list is success", vol.vol_name.c_str());
          STORAGE_LOG(kStorageError, "vol [%s] status is available ", vol.vol_name.c_str());
          return HA_RES_STATUS_NOT_AVAILABLE;
        }
      }
    }
  }
  return HA_RES_STATUS_NOT_RUNNING;
}

bool SameVolumes(const std::vector<QuvVolumeInfo>& a, const std::vector<QuvVolumeInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].vol_name != b[i].vol_name || a[i].offset != b[i].offset || a[i].access_path != b[i].access_path ||
        a[i].expected_status != b[i].expected_status) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<bl::BlSanDiskInfo> QuvAgentStorageMgr::_ScanAfterWait() {
  _sleep(kStatusWaitMs);
  std::vector<bl::BlSanDiskInfo> scan;
  if (_ShortLived()->ScanAllStorage(&scan) != 0) STORAGE_LOG(kStorageError, "scan local disk list is failed");
  return scan;
}

void QuvAgentStorageMgr::_NamePaths(const std::vector<QuvStorageInfo>& disks,
                                    const std::vector<bl::BlSanDiskInfo>& scan, QuvPathNames& names) {
  std::vector<std::string> paths, listed;
  for (const QuvStorageInfo& disk : disks) {
    for (const QuvVolumeInfo& vol : disk.vol_list) paths.insert(paths.end(), vol.access_path.begin(), vol.access_path.end());
  }
  for (const bl::BlSanDiskInfo& disk : scan) {
    for (const bl::BlSanVolumeInfo& vol : disk.vol_info) listed.insert(listed.end(), vol.accessPath.begin(), vol.accessPath.end());
  }
  std::shared_ptr<QuvStorageHost> host = _ShortLived();
  names.Name(paths, listed, [&host](const std::vector<std::string>& wanted, std::vector<bool>* looked_up) {
    return host->CanonicalPaths(wanted, looked_up);
  });
}

bool QuvAgentStorageMgr::_SetStateByRule(QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan,
                                         const QuvPathNames& names) {
  if (disk.expected_status == HA_RES_STATUS_NOT_RUNNING) {
    disk.current_status = checkOfflineDiskIsNormal(disk, scan, names);
  } else if (disk.expected_status == HA_RES_STATUS_RUNNING) {
    disk.current_status = checkOnlineDiskIsNormal(disk, scan, names);
  } else {
    return false;
  }
  if (disk.current_status != HA_RES_STATUS_NOT_RUNNING) return true;
  // Not mounted here, yet a file system of its volumes may live on (a mount
  // in another mount namespace, a lazily detached one still in use, after a
  // release that failed): the disk is not free, so it reads as a mounted one
  // does, whatever the server expects (a disk expected stopped is then
  // reported). A volume this mount table shows is judged by the rules alone
  // (a path of it unmounted by hand is still reported).
  const bl::BlSanDiskInfo* local = findDiskInLocalSanList(disk.serial_id, scan);
  if (local == nullptr) return true;
  std::vector<const bl::BlSanVolumeInfo*> vols;
  for (const QuvVolumeInfo& vol : disk.vol_list) {
    const bl::BlSanVolumeInfo* found = findVolumeByOffset(*local, vol.offset);
    if (found != nullptr) vols.push_back(found);
  }
  if (disk.vol_list.empty()) {
    for (const bl::BlSanVolumeInfo& vol : local->vol_info) vols.push_back(&vol);
  }
  std::shared_ptr<QuvStorageHost> host = _ShortLived();
  for (const bl::BlSanVolumeInfo* vol : vols) {
    if (vol->dev_path.empty() || !vol->accessPath.empty() || !host->VolumeHeld(vol->dev_path)) continue;
    STORAGE_LOG(kStorageWarn,
                "Warn: the file system of %s (disk %s) is still held though no mount here shows it, the disk reads "
                "as running",
                vol->dev_path.c_str(), disk.serial_id.c_str());
    disk.current_status = HA_RES_STATUS_RUNNING;
    break;
  }
  return true;
}

// ---- status request ----

void QuvAgentStorageMgr::requestStorageStatus(std::vector<QuvStorageInfo>& disks) {
  const std::vector<bl::BlSanDiskInfo> scan = _ScanAfterWait();
  _NamePaths(disks, scan, _path_names);
  for (QuvStorageInfo& disk : disks) {
    if (!_SetStateByRule(disk, scan, _path_names)) {
      STORAGE_LOG(kStorageError, "set stoage[%s] status to not available", disk.serial_id.c_str());
      disk.current_status = HA_RES_STATUS_NOT_AVAILABLE;
    }
  }
}

int QuvAgentStorageMgr::checkResIsNormal(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = readStorageList(msg, &disks);
  if (ret != 0) return ret;
  if (disks.empty()) {
    STORAGE_LOG(kStorageWarn, "check resource list is empty,so return now");
  } else {
    requestStorageStatus(disks);
  }
  static_cast<QuvMessage*>(msg)->writeStorageInfo(disks);
  return 0;
}

// ---- periodic check ----

void QuvAgentStorageMgr::CheckStorageStatus(std::vector<QuvStorageInfo>& copy,
                                            std::vector<QuvStorageInfo>& abnormal) {
  const std::vector<bl::BlSanDiskInfo> scan = _ScanAfterWait();
  _NamePaths(copy, scan, _path_names);
  for (QuvStorageInfo& disk : copy) _SetStateByRule(disk, scan, _path_names);  // rule C: the stored state stays
  // A stop-all, a delete or an add may have come meanwhile: only an entry
  // that is still the one judged takes the result.
  if (!TryLockMetaData()) return;
  for (const QuvStorageInfo& judged : copy) {
    for (QuvStorageInfo& stored : _task_storage_list) {
      if (stored.serial_id != judged.serial_id || stored.expected_status != judged.expected_status ||
          !SameVolumes(stored.vol_list, judged.vol_list)) {
        continue;
      }
      stored.current_status = judged.current_status;
      if (stored.current_status != stored.expected_status) {
        stored.is_send = true;
        abnormal.push_back(stored);
      }
      break;
    }
  }
  UnLockMetaData();
}

int QuvAgentStorageMgr::checkLoaclResIsNormal(void* msg) {
  std::vector<QuvStorageInfo> abnormal;
  // The pass judges a copy taken under the lock and runs without it, so its
  // scans, lookups and waits never hold up a stop-all or a task change.
  std::vector<QuvStorageInfo> copy;
  if (TryLockMetaData()) {
    copy = _task_storage_list;
    UnLockMetaData();
  }
  if (!copy.empty()) {
    if (!_FindTaskDiskInLocalSanDisk(transQuvStorageInfoToBlDiskInfo(copy), kPeriodicProbeAttempts)) {
      STORAGE_LOG(kStorageError, "task disk node is not in local disk list");
    }
    STORAGE_LOG(kStorageInfo, "INFO: check storage is abnormal,need to check\n");
    CheckStorageStatus(copy, abnormal);
    if (abnormal.empty()) {
      STORAGE_LOG(kStorageError, "INFO: check storage is normal,no need to check\n");
      setCheckFlag(false);
    }
  }
  static_cast<QuvMessage*>(msg)->writeStorageInfo(abnormal);
  return abnormal.empty() ? 0 : -1;
}

}  // namespace quv

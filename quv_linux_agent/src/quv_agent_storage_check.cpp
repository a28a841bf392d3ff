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

}  // namespace

std::vector<bl::BlSanDiskInfo> QuvAgentStorageMgr::_ScanAfterWait(uint64_t* generation) {
  _sleep(kStatusWaitMs);
  std::shared_ptr<QuvStorageHost> host = _ShortLived();
  // Before the scan: a change after it leaves the names made now stale.
  *generation = host->MountTableGeneration();
  std::vector<bl::BlSanDiskInfo> scan;
  if (host->ScanAllStorage(&scan) != 0) STORAGE_LOG(kStorageError, "scan local disk list is failed");
  return scan;
}

void QuvAgentStorageMgr::_NamePaths(const std::vector<QuvStorageInfo>& disks,
                                    const std::vector<bl::BlSanDiskInfo>& scan, uint64_t generation,
                                    QuvPathNames& names) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> listed;
  for (const QuvStorageInfo& disk : disks) {
    groups.emplace_back();
    for (const QuvVolumeInfo& vol : disk.vol_list) {
      groups.back().insert(groups.back().end(), vol.access_path.begin(), vol.access_path.end());
    }
  }
  for (const bl::BlSanDiskInfo& disk : scan) {
    for (const bl::BlSanVolumeInfo& vol : disk.vol_info) listed.insert(listed.end(), vol.accessPath.begin(), vol.accessPath.end());
  }
  std::shared_ptr<QuvStorageHost> host = _ShortLived();
  names.Name(groups, listed, generation,
             [&host](const std::vector<std::vector<std::string>>& wanted, std::vector<std::vector<bool>>* looked_up) {
               return host->CanonicalGroups(wanted, looked_up);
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
  if (disk.current_status == HA_RES_STATUS_NOT_RUNNING) _JudgeHeld(disk, scan);
  return true;
}

void QuvAgentStorageMgr::_JudgeHeld(QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan) {
  // Not mounted here, yet a file system of its volumes may live on (a mount
  // in another mount namespace, a lazily detached one still in use, after a
  // release that failed). A volume this mount table shows is judged by the
  // rules alone.
  const bl::BlSanDiskInfo* local = findDiskInLocalSanList(disk.serial_id, scan);
  if (local == nullptr) return;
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
    if (disk.expected_status == HA_RES_STATUS_NOT_RUNNING) {
      // The disk is not free: it reads as a mounted one does.
      STORAGE_LOG(kStorageWarn,
                  "Warn: the file system of %s (disk %s) is still held though no mount here shows it, the disk reads "
                  "as running",
                  vol->dev_path.c_str(), disk.serial_id.c_str());
      disk.current_status = HA_RES_STATUS_RUNNING;
    } else {
      // Whatever works at the access path now works in the folder below it.
      STORAGE_LOG(kStorageWarn,
                  "Warn: disk %s is not mounted at its access paths here; the file system of %s is held elsewhere "
                  "(unmounted lazily while in use, or mounted in another mount namespace), the disk reads as not "
                  "running",
                  disk.serial_id.c_str(), vol->dev_path.c_str());
    }
    return;
  }
}

// ---- status request ----

void QuvAgentStorageMgr::requestStorageStatus(std::vector<QuvStorageInfo>& disks) {
  uint64_t generation = 0;
  const std::vector<bl::BlSanDiskInfo> scan = _ScanAfterWait(&generation);
  _NamePaths(disks, scan, generation, _path_names);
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

std::vector<QuvStorageInfo> QuvAgentStorageMgr::CheckStorageStatus(std::vector<QuvStorageInfo>& copy) {
  if (!_FindTaskDiskInLocalSanDisk(transQuvStorageInfoToBlDiskInfo(copy), kPeriodicProbeAttempts)) {
    STORAGE_LOG(kStorageError, "task disk node is not in local disk list");
  }
  STORAGE_LOG(kStorageInfo, "INFO: check storage is abnormal,need to check\n");
  uint64_t generation = 0;
  const std::vector<bl::BlSanDiskInfo> scan = _ScanAfterWait(&generation);
  _NamePaths(copy, scan, generation, _path_names);
  std::vector<QuvStorageInfo> abnormal;
  for (QuvStorageInfo& disk : copy) {
    _SetStateByRule(disk, scan, _path_names);  // rule C: the stored state stays
    if (disk.current_status == disk.expected_status) continue;
    disk.is_send = true;
    abnormal.push_back(disk);
  }
  return abnormal;
}

int QuvAgentStorageMgr::checkLoaclResIsNormal(void* msg) {
  // The pass judges a copy taken under the lock and runs without it, so its
  // scans, lookups and waits never hold up a stop-all or a task change.
  bool checked = false;
  std::vector<QuvStorageInfo> abnormal = QuvCheckPass(
      *this, _task_storage_list,
      [this, &checked](std::vector<QuvStorageInfo>& copy) {
        checked = true;
        return CheckStorageStatus(copy);
      },
      QuvStillExpected<QuvStorageInfo>, "storage");
  if (checked && abnormal.empty()) {
    STORAGE_LOG(kStorageError, "INFO: check storage is normal,no need to check\n");
    setCheckFlag(false);
  }
  static_cast<QuvMessage*>(msg)->writeStorageInfo(abnormal);
  return abnormal.empty() ? 0 : -1;
}

}  // namespace quv

// The storage manager's status checks (the status request and the periodic
// check) and the three volume requests.
#include <algorithm>
#include <utility>

#include "bl_storage_mgr.h"
#include "quv_agent_storage_log.h"
#include "quv_agent_storage_mgr.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace quv {

namespace {

const int kPeriodicProbeAttempts = 3;
const int kStatusWaitMs = 2000;
const int kReleaseWaitMs = 2000;

bool HasPath(const bl::BlSanVolumeInfo& vol, const std::string& path) {
  return std::find(vol.accessPath.begin(), vol.accessPath.end(), path) != vol.accessPath.end();
}

// Rule A: a disk expected running.
uint32_t checkOnlineDiskIsNormal(const QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan) {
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
      if (!HasPath(*found, path)) return HA_RES_STATUS_NOT_RUNNING;
    }
  }
  return HA_RES_STATUS_RUNNING;
}

// Rule B: a disk expected not running.
uint32_t checkOfflineDiskIsNormal(const QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan) {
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
          if (!HasPath(used, path)) continue;
          STORAGE_LOG(kStorageError, "find vol[%s] to local san disk list is success", vol.vol_name.c_str());
          STORAGE_LOG(kStorageError, "vol [%s] status is available ", vol.vol_name.c_str());
          return HA_RES_STATUS_NOT_AVAILABLE;
        }
      }
    }
  }
  return HA_RES_STATUS_NOT_RUNNING;
}

// Rules A and B; false (state untouched) for any other expected value.
bool SetStateByRule(QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan) {
  if (disk.expected_status == HA_RES_STATUS_RUNNING) {
    disk.current_status = checkOnlineDiskIsNormal(disk, scan);
  } else if (disk.expected_status == HA_RES_STATUS_NOT_RUNNING) {
    disk.current_status = checkOfflineDiskIsNormal(disk, scan);
  } else {
    return false;
  }
  return true;
}

// The common start of a volume request: false when it is answered already
// (unreadable or empty list), with the answer in *ret.
bool ReadVolumeRequest(void* msg, int empty_level, std::vector<QuvStorageInfo>* disks, int* ret) {
  *ret = QuvAgentStorageMgr::readStorageList(msg, disks);
  if (*ret != 0) return false;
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

std::vector<bl::BlSanDiskInfo> QuvAgentStorageMgr::_ScanAfterWait() {
  _sleep(kStatusWaitMs);
  std::vector<bl::BlSanDiskInfo> scan;
  if (_ShortLived()->ScanAllStorage(&scan) != 0) STORAGE_LOG(kStorageError, "scan local disk list is failed");
  return scan;
}

// ---- status request ----

void QuvAgentStorageMgr::requestStorageStatus(std::vector<QuvStorageInfo>& disks) {
  const std::vector<bl::BlSanDiskInfo> scan = _ScanAfterWait();
  for (QuvStorageInfo& disk : disks) {
    if (!SetStateByRule(disk, scan)) {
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

void QuvAgentStorageMgr::CheckStorageStatus(std::vector<QuvStorageInfo>& stored,
                                            std::vector<QuvStorageInfo>& abnormal) {
  const std::vector<bl::BlSanDiskInfo> scan = _ScanAfterWait();
  for (QuvStorageInfo& disk : stored) {
    SetStateByRule(disk, scan);  // rule C: the stored state stays
    if (disk.current_status != disk.expected_status) {
      disk.is_send = true;
      abnormal.push_back(disk);
    }
  }
}

int QuvAgentStorageMgr::checkLoaclResIsNormal(void* msg) {
  std::vector<QuvStorageInfo> abnormal;
  // The probe works on a copy taken under the lock and runs without it, so its
  // scans and waits never hold up a task change.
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
    if (TryLockMetaData()) {
      CheckStorageStatus(_task_storage_list, abnormal);
      UnLockMetaData();
      if (abnormal.empty()) {
        STORAGE_LOG(kStorageError, "INFO: check storage is normal,no need to check\n");
        setCheckFlag(false);
      }
    }
  }
  static_cast<QuvMessage*>(msg)->writeStorageInfo(abnormal);
  return abnormal.empty() ? 0 : -1;
}

// ---- volume requests ----

int QuvAgentStorageMgr::_CheckDiskStatus(const std::vector<QuvStorageInfo>& disks,
                                         std::vector<bl::BlSanDiskInfo>* scan) {
  *scan = _ScanAfterWait();
  for (const QuvStorageInfo& disk : disks) {
    bool named = false;
    for (const bl::BlSanDiskInfo& local : *scan) {
      if (local.disk_name != disk.disk_name) continue;
      named = true;
      for (const QuvVolumeInfo& vol : disk.vol_list) {
        int vol_result = 2;
        for (const bl::BlSanVolumeInfo& have : local.vol_info) {
          if (have.name != vol.vol_name) continue;
          vol_result = 0;
          for (const std::string& path : vol.access_path) {
            if (HasPath(have, path)) continue;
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

int QuvAgentStorageMgr::checkVolumeList(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = 0;
  if (!ReadVolumeRequest(msg, kStorageWarn, &disks, &ret)) return ret;
  const std::vector<bl::BlSanDiskInfo> scan = _ScanAfterWait();
  for (QuvStorageInfo& disk : disks) {
    const std::string* in_use = nullptr;
    for (const bl::BlSanDiskInfo& local : scan) {
      for (const QuvVolumeInfo& vol : disk.vol_list) {
        for (const std::string& path : vol.access_path) {
          for (const bl::BlSanVolumeInfo& have : local.vol_info) {
            if (in_use == nullptr && HasPath(have, path)) in_use = &path;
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

int QuvAgentStorageMgr::_UMountLocalDiskTagergetVolume(const QuvStorageInfo& disk) {
  bl::BlSanDiskInfo local;
  int rc = _ScanNamedDisk(disk.disk_name, &local);
  if (rc != 0) return rc;
  for (const QuvVolumeInfo& vol : disk.vol_list) {
    const bl::BlSanVolumeInfo* have = findVolumeByOffset(local, vol.offset);
    bool released = have != nullptr;
    if (released && bl::BLStorageMgr::HoldsSystem(local)) {
      STORAGE_LOG(kStorageError, "Error: the disk %s holds the system, its volume %s is not unmounted.\n",
                  local.disk_name.c_str(), have->name.c_str());
      released = false;
    }
    if (released) {
      std::vector<bl::BlSanVolumeInfo> one(1, *have);
      if (_ShortLived()->umountVolume(one) != 0) {
        STORAGE_LOG(kStorageError, "umount volume %s failed ", have->name.c_str());
        released = false;
      } else {
        _sleep(kReleaseWaitMs);
      }
    }
    if (!released) {
      STORAGE_LOG(kStorageError, "the target vol :%s is not find in the local disk", vol.vol_name.c_str());
      return ZQ_ERROR_HA_CLIENT_MATCH_STORAGE_INFO_FIALED;
    }
  }
  return 0;
}

int QuvAgentStorageMgr::_MountTaskVolumeList(QuvStorageInfo& disk) {
  bl::BlSanDiskInfo named;
  int rc = _ScanNamedDisk(disk.disk_name, &named);
  if (rc != 0) return rc;
  for (QuvVolumeInfo& vol : disk.vol_list) {
    for (std::string& path : vol.access_path) {
      // A name with "-" is a device-mapper logical volume of that name.
      rc = vol.vol_name.find('-') == std::string::npos
               ? _ShortLived()->mountVolume(path, disk.disk_name, vol.offset)
               : _ShortLived()->mountVolume(path, vol.vol_name);
      if (rc != 0) {
        STORAGE_LOG(kStorageError, "mount volume failed , the volume name is:%s , the disk name is:%s",
                    vol.vol_name.c_str(), disk.disk_name.c_str());
        STORAGE_LOG(kStorageError, "mount volume failed");
        return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
      }
    }
  }
  return 0;
}

int QuvAgentStorageMgr::mountSelectVolume(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = 0;
  if (!ReadVolumeRequest(msg, kStorageError, &disks, &ret)) return ret;
  if (!_ValidTaskValues(disks, true)) return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
  std::vector<bl::BlSanDiskInfo> scan;
  if (_CheckDiskStatus(disks, &scan) == 2) {
    STORAGE_LOG(kStorageError, "Warn: the storage volume  is not in the local machine.\n");
    return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
  }
  for (const QuvStorageInfo& disk : disks) {
    if (_UMountLocalDiskTagergetVolume(disk) != 0) {
      STORAGE_LOG(kStorageWarn, "ERROR: the target volume  offline failed.\n");
    } else {
      STORAGE_LOG(kStorageWarn, "the target volume  offline success.\n");
    }
  }
  for (QuvStorageInfo& disk : disks) {
    if (_MountTaskVolumeList(disk) != 0) {
      STORAGE_LOG(kStorageError, "ERROR: the target volume  online failed.\n");
      return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
    }
    STORAGE_LOG(kStorageWarn, "the target volume  online success.\n");
  }
  return 0;
}

int QuvAgentStorageMgr::_UmountTaskVolumeList(const QuvStorageInfo& disk) {
  if (disk.vol_list.empty()) {
    STORAGE_LOG(kStorageWarn, "the disk vol list is null");
    return 0;
  }
  return _UmountTaskPaths(disk);
}

int QuvAgentStorageMgr::deleteSelectVolume(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = 0;
  if (!ReadVolumeRequest(msg, kStorageError, &disks, &ret)) return ret;
  if (!_ValidTaskValues(disks, false)) return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
  std::vector<bl::BlSanDiskInfo> scan;
  if (_CheckDiskStatus(disks, &scan) != 0) {
    STORAGE_LOG(kStorageError, "Warn: the storage volume  is not in the local machine.\n");
    return 0;
  }
  for (const QuvStorageInfo& disk : disks) {
    for (const QuvVolumeInfo& vol : disk.vol_list) {
      for (const std::string& path : vol.access_path) {
        if (!isSystemMountPath(path, scan)) continue;
        STORAGE_LOG(kStorageError, "Error: the access path %s holds a system volume, it is not unmounted.\n",
                    path.c_str());
        return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
      }
    }
  }
  for (const QuvStorageInfo& disk : disks) {
    if (_UmountTaskVolumeList(disk) != 0) {
      STORAGE_LOG(kStorageError, "ERROR: the storage disk offline failed.\n");
      return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
    }
    STORAGE_LOG(kStorageWarn, "the storage disk offline success.\n");
  }
  return 0;
}

}  // namespace quv

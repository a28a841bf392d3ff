// The storage manager's task list (add, delete, clear) and the stop-all,
// which takes every task disk offline, and the disks of tasks deleted while
// running.
#include <algorithm>
#include <mutex>
#include <utility>

#include "quv_agent_storage_log.h"
#include "quv_agent_storage_mgr.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace quv {

namespace {

// True when a volume of the scanned disk is mounted somewhere.
bool HasMountedVolume(const bl::BlSanDiskInfo& disk) {
  for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
    if (!vol.accessPath.empty()) return true;
  }
  return false;
}

// The access paths a deleted task left its disk's volumes at, as remembered.
std::vector<std::string> LeftAt(const bl::BlSanDiskInfo& remembered) {
  std::vector<std::string> paths;
  for (const bl::BlSanVolumeInfo& vol : remembered.vol_info) {
    for (const std::string& path : vol.accessPath) {
      if (!path.empty()) paths.push_back(path);
    }
  }
  return paths;
}

// True when a volume of the disk (`serial` as the host knows it) is mounted, by
// the scan, at one of `paths` (as the kernel names them).
bool MountedAtAny(const std::string& serial, const std::vector<std::string>& paths,
                  const std::vector<bl::BlSanDiskInfo>& scan) {
  for (const bl::BlSanDiskInfo& disk : scan) {
    if (disk.serial_id != serial && (disk.id_scsi_serail.empty() || disk.id_scsi_serail != serial)) continue;
    for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
      for (const std::string& mounted : vol.accessPath) {
        if (std::find(paths.begin(), paths.end(), mounted) != paths.end()) return true;
      }
    }
  }
  return false;
}

// The volumes each of `serials` has in the task list and in the disks of
// deleted tasks (as the host knows them): what a volume of theirs that the
// tasks never mounted is held by is left alone.
bl::BLStorageMgr::TaskOffsets TaskVolumesOf(const std::vector<std::string>& serials,
                                            const std::vector<QuvStorageInfo>& tasks,
                                            const std::vector<bl::BlSanDiskInfo>& deleted,
                                            const std::vector<bl::BlSanDiskInfo>& host) {
  bl::BLStorageMgr::TaskOffsets offsets(serials.size());
  for (size_t i = 0; i < serials.size(); ++i) {
    for (const QuvStorageInfo& disk : tasks) {
      if (QuvAgentStorageMgr::ResetStorageNodeSerailToSanSerail(disk.serial_id, host) != serials[i]) continue;
      for (const QuvVolumeInfo& vol : disk.vol_list) offsets[i].push_back(vol.offset);
    }
    for (const bl::BlSanDiskInfo& disk : deleted) {
      if (QuvAgentStorageMgr::ResetStorageNodeSerailToSanSerail(disk.serial_id, host) != serials[i]) continue;
      for (const bl::BlSanVolumeInfo& vol : disk.vol_info) offsets[i].push_back(vol.disk_offset);
    }
  }
  return offsets;
}

}  // namespace

int QuvAgentStorageMgr::stopAllRes() {
  QuvMetaDataLocker hold(this);
  STORAGE_LOG(kStorageInfo, "Info: start offline disk in task.storage resource size[%d]\n",
              static_cast<int>(_task_storage_list.size()));
  std::vector<bl::BlSanDiskInfo> deleted;
  {
    std::lock_guard<std::mutex> copy(_deleted_lock);
    deleted = _deleted_mounted;
  }
  bool scan_failed = false;
  const std::vector<bl::BlSanDiskInfo> host = _task_storage_list.empty() && deleted.empty()
                                                  ? std::vector<bl::BlSanDiskInfo>()
                                                  : _OwnScan("get local disk list failed\n", &scan_failed);
  std::vector<std::string> serials;
  bool without_serial = false;
  for (const QuvStorageInfo& disk : _task_storage_list) {
    // A disk without serial id cannot be found, so it cannot be confirmed
    // offline: the disks before it still go.
    if (disk.serial_id.empty()) {
      without_serial = true;
      break;
    }
    serials.push_back(ResetStorageNodeSerailToSanSerail(disk.serial_id, host));
  }
  // Then the disks of tasks deleted while running that are no task disks now.
  std::vector<std::string> released;
  std::string named;
  for (size_t i = 0; i < deleted.size() && !without_serial; ++i) {
    const std::string serial = ResetStorageNodeSerailToSanSerail(deleted[i].serial_id, host);
    if (std::find(serials.begin(), serials.end(), serial) != serials.end() ||
        std::find(released.begin(), released.end(), serial) != released.end()) {
      continue;
    }
    // Released only while a volume is still mounted where the task left it:
    // once moved away by hand, the disk is the administrator's. Without known
    // paths, or without a scan to tell, it is released as the task's.
    const std::vector<std::string> left_at = LeftAt(deleted[i]);
    if (!scan_failed && !left_at.empty() && !MountedAtAny(serial, left_at, host)) {
      std::string paths;
      for (const std::string& path : left_at) paths += (paths.empty() ? "" : ",") + path;
      STORAGE_LOG(kStorageWarn,
                  "Warn: disk[%s] of a task deleted while running is no longer mounted at the task's access "
                  "paths[%s]: it is forgotten and left as it is\n",
                  serial.c_str(), paths.c_str());
      _ForgetRemembered(deleted[i]);
      continue;
    }
    released.push_back(serial);
    named += (named.empty() ? "" : ",") + serial;
  }
  if (!released.empty()) {
    STORAGE_LOG(kStorageInfo, "Info: also offline the disks of tasks deleted while running[%s]\n", named.c_str());
    serials.insert(serials.end(), released.begin(), released.end());
  }
  const bl::BLStorageMgr::TaskOffsets offsets = TaskVolumesOf(serials, _task_storage_list, deleted, host);
  if ((!serials.empty() && _Own().offlineDisks(serials, true, &offsets) != 0) || without_serial) {
    STORAGE_LOG(kStorageError, "Error: failed to offline storage.\n");
    return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
  }
  _task_storage_list.clear();
  // What this call took offline, and only that.
  for (const bl::BlSanDiskInfo& gone : deleted) _ForgetRemembered(gone);
  STORAGE_LOG(kStorageWarn, "stop storage resource success");
  return 0;
}

// ---- task list ----

void QuvAgentStorageMgr::clearTaskList() {
  QuvMetaDataLocker hold(this);
  _task_storage_list.clear();
}

bool QuvAgentStorageMgr::isCheck() {
  QuvMetaDataLocker hold(this);
  return !_task_storage_list.empty();
}

void QuvAgentStorageMgr::setCheckFlag(bool /*flag*/) {}

int QuvAgentStorageMgr::getDiskPathBySerialId(const std::string& /*serial_id*/, std::string& /*path*/) { return 0; }

std::vector<QuvStorageInfo> QuvAgentStorageMgr::TaskList() {
  QuvMetaDataLocker hold(this);
  return _task_storage_list;
}

int QuvAgentStorageMgr::_UpdateVolumeList(const std::vector<QuvVolumeInfo>& from, std::vector<QuvVolumeInfo>& into) {
  for (const QuvVolumeInfo& vol : from) {
    bool matched = false;
    for (QuvVolumeInfo& have : into) {
      if (have.access_path == vol.access_path) {
        have.expected_status = vol.expected_status;
        matched = true;
      }
    }
    if (!matched) into.push_back(vol);
  }
  return 0;
}

int QuvAgentStorageMgr::_delStorageVolInfo(const std::vector<QuvVolumeInfo>& del_vols,
                                           std::vector<QuvVolumeInfo>& vols) {
  if (del_vols.empty()) return 0;
  if (vols.empty()) return -1;
  for (const QuvVolumeInfo& del : del_vols) {
    auto it = vols.begin();
    while (it != vols.end() && it->access_path != del.access_path) ++it;
    if (it == vols.end()) {
      STORAGE_LOG(kStorageError, "Error: can not find the storage vol in task list.\n");
      return -1;
    }
    vols.erase(it);
  }
  return 0;
}

int QuvAgentStorageMgr::_UpdateStorageInfo(QuvStorageInfo disk) {
  disk.is_send = false;
  bool merged = false;
  for (QuvStorageInfo& have : _task_storage_list) {
    STORAGE_LOG(kStorageInfo, "task disk serail[%s]", have.serial_id.c_str());
    if (have.serial_id == disk.serial_id) {
      have.expected_status = disk.expected_status;
      _UpdateVolumeList(disk.vol_list, have.vol_list);
      merged = true;
      break;
    }
  }
  if (!merged) _task_storage_list.push_back(std::move(disk));
  STORAGE_LOG(kStorageWarn, "Update:update storage disk succeed\n");
  return 0;
}

int QuvAgentStorageMgr::addTaskRes(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = readStorageList(msg, &disks);
  if (ret != 0) return ret;
  QuvMetaDataLocker hold(this);
  std::vector<std::string> added, paths;
  for (QuvStorageInfo& disk : disks) {
    STORAGE_LOG(kStorageInfo, "source add disk serial[%s]", disk.serial_id.c_str());
    added.push_back(disk.serial_id);
    for (const QuvVolumeInfo& vol : disk.vol_list) paths.insert(paths.end(), vol.access_path.begin(), vol.access_path.end());
    _UpdateStorageInfo(std::move(disk));
  }
  // A task disk again: the stop-all takes it offline as one.
  _ForgetDeleted(added, {});
  // A path whose lookup failed (a file system on its way did not answer) is
  // looked up once more.
  _path_names.Retry(paths);
  return 0;
}

int QuvAgentStorageMgr::delTaskRes(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = readStorageList(msg, &disks);
  if (ret != 0) return ret;
  bool scan_failed = false;
  const std::vector<bl::BlSanDiskInfo> host = _OwnScan("get local disk list failed\n", &scan_failed);
  // The task's access paths as the kernel names them, as named before (when
  // the task was added or checked; else as written): a stop-all compares them
  // with the mount table. Nothing is looked up here.
  auto left_at = [this](const QuvStorageInfo& task_disk, bl::BlSanDiskInfo* record) {
    for (const QuvVolumeInfo& vol : task_disk.vol_list) {
      bl::BlSanVolumeInfo at;
      at.disk_offset = vol.offset;
      for (const std::string& path : vol.access_path) at.accessPath.push_back(_path_names.Of(path));
      record->vol_info.push_back(std::move(at));
    }
  };
  QuvMetaDataLocker hold(this);
  // The erased disks that a volume of theirs keeps mounted; without a scan
  // that cannot be ruled out, so each is taken as mounted. Each is remembered
  // with the task's access paths.
  std::vector<bl::BlSanDiskInfo> mounted;
  for (const QuvStorageInfo& disk : disks) {
    for (auto it = _task_storage_list.begin(); it != _task_storage_list.end(); ++it) {
      if (!QuvAgentStorageMgr::SameDisk(it->serial_id, disk.serial_id, host)) continue;
      const std::string serial = ResetStorageNodeSerailToSanSerail(it->serial_id, host);
      if (scan_failed) {
        bl::BlSanDiskInfo unknown;
        unknown.serial_id = serial;
        left_at(*it, &unknown);
        mounted.push_back(std::move(unknown));
      }
      for (const bl::BlSanDiskInfo& local : host) {
        if (local.serial_id != serial) continue;
        if (HasMountedVolume(local)) {
          bl::BlSanDiskInfo seen;
          seen.serial_id = local.serial_id;
          seen.id_scsi_serail = local.id_scsi_serail;
          left_at(*it, &seen);
          mounted.push_back(std::move(seen));
        }
        break;
      }
      _task_storage_list.erase(it);
      break;
    }
  }
  for (const bl::BlSanDiskInfo& disk : mounted) {
    STORAGE_LOG(kStorageInfo, "Info: disk[%s] of a deleted task stays mounted, a stop-all still releases it\n",
                disk.serial_id.c_str());
  }
  std::lock_guard<std::mutex> update(_deleted_lock);
  for (bl::BlSanDiskInfo& disk : mounted) {
    bool known = false;
    for (bl::BlSanDiskInfo& have : _deleted_mounted) {
      if (have.serial_id != disk.serial_id) continue;
      // Named twice: wherever either left it counts.
      known = true;
      have.vol_info.insert(have.vol_info.end(), disk.vol_info.begin(), disk.vol_info.end());
    }
    if (!known) _deleted_mounted.push_back(std::move(disk));
  }
  return 0;
}

}  // namespace quv

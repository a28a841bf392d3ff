// The storage manager's task list (add, delete, clear) and the stop-all,
// which takes every task disk offline, and the disks of tasks deleted while
// running that it still owes (quv_agent_storage_deleted.cpp).
#include <algorithm>
#include <mutex>
#include <utility>

#include "quv_agent_storage_log.h"
#include "quv_agent_storage_mgr.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace quv {

namespace {

// The volumes each of `serials` has in the task list and in the disks of
// deleted tasks (as the host knows them): what a volume of theirs that the
// tasks never mounted is held by is left alone.
template <typename TaskEntry, typename DeletedDisk>
bl::BLStorageMgr::TaskOffsets TaskVolumesOf(const std::vector<std::string>& serials,
                                            const std::vector<TaskEntry>& tasks,
                                            const std::vector<DeletedDisk>& deleted,
                                            const std::vector<bl::BlSanDiskInfo>& host) {
  bl::BLStorageMgr::TaskOffsets offsets(serials.size());
  for (size_t i = 0; i < serials.size(); ++i) {
    for (const TaskEntry& disk : tasks) {
      if (QuvAgentStorageMgr::ResetStorageNodeSerailToSanSerail(disk.record.serial_id, host) != serials[i]) continue;
      for (const QuvVolumeInfo& vol : disk.record.vol_list) offsets[i].push_back(vol.offset);
    }
    for (const DeletedDisk& disk : deleted) {
      if (QuvAgentStorageMgr::ResetStorageNodeSerailToSanSerail(disk.serial_id, host) != serials[i]) continue;
      offsets[i].insert(offsets[i].end(), disk.offsets.begin(), disk.offsets.end());
    }
  }
  return offsets;
}

}  // namespace

int QuvAgentStorageMgr::stopAllRes() {
  QuvMetaDataLocker hold(this);
  STORAGE_LOG(kStorageInfo, "Info: start offline disk in task.storage resource size[%d]\n",
              static_cast<int>(_task_storage_list.size()));
  std::vector<Deleted> deleted;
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
  for (const Entry& disk : _task_storage_list) {
    // A disk without serial id cannot be found, so it cannot be confirmed
    // offline: the disks before it still go.
    if (disk.record.serial_id.empty()) {
      without_serial = true;
      break;
    }
    serials.push_back(ResetStorageNodeSerailToSanSerail(disk.record.serial_id, host));
  }
  // Then the disks of tasks deleted while running that are no task disks now.
  if (!without_serial) {
    const std::vector<std::string> released = _DeletedToRelease(deleted, host, scan_failed, serials);
    serials.insert(serials.end(), released.begin(), released.end());
  }
  const bl::BLStorageMgr::TaskOffsets offsets = TaskVolumesOf(serials, _task_storage_list, deleted, host);
  if ((!serials.empty() && _Own().offlineDisks(serials, true, &offsets) != 0) || without_serial) {
    STORAGE_LOG(kStorageError, "Error: failed to offline storage.\n");
    return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
  }
  _task_storage_list.clear();
  // What this call took offline, and only that.
  for (const Deleted& gone : deleted) _ForgetRemembered(gone);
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
  return QuvRecordsOf(_task_storage_list);
}

namespace {

// What the checks read of a task disk: its expected state and volumes.
bool SameTask(const QuvStorageInfo& a, const QuvStorageInfo& b) {
  if (a.expected_status != b.expected_status || a.vol_list.size() != b.vol_list.size()) return false;
  for (size_t i = 0; i < a.vol_list.size(); ++i) {
    const QuvVolumeInfo &x = a.vol_list[i], &y = b.vol_list[i];
    if (x.offset != y.offset || x.access_path != y.access_path || x.expected_status != y.expected_status ||
        x.vol_name != y.vol_name) {
      return false;
    }
  }
  return true;
}

}  // namespace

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
  for (Entry& have : _task_storage_list) {
    STORAGE_LOG(kStorageInfo, "task disk serail[%s]", have.record.serial_id.c_str());
    if (have.record.serial_id == disk.serial_id) {
      const QuvStorageInfo before = have.record;
      have.record.expected_status = disk.expected_status;
      _UpdateVolumeList(disk.vol_list, have.record.vol_list);
      QuvStampIfChanged(have, before, SameTask, _revisions);
      merged = true;
      break;
    }
  }
  if (!merged) _task_storage_list.push_back(Entry{std::move(disk), _revisions.Next()});
  STORAGE_LOG(kStorageWarn, "Update:update storage disk succeed\n");
  return 0;
}

int QuvAgentStorageMgr::addTaskRes(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = readStorageList(msg, &disks);
  if (ret != 0) return ret;
  QuvMetaDataLocker hold(this);
  std::vector<std::string> added;
  for (QuvStorageInfo& disk : disks) {
    STORAGE_LOG(kStorageInfo, "source add disk serial[%s]", disk.serial_id.c_str());
    added.push_back(disk.serial_id);
    _UpdateStorageInfo(std::move(disk));
  }
  // A task disk again: the stop-all takes it offline as one.
  _ForgetDeleted(added, {});
  return 0;
}

int QuvAgentStorageMgr::delTaskRes(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = readStorageList(msg, &disks);
  if (ret != 0) return ret;
  bool scan_failed = false;
  const std::vector<bl::BlSanDiskInfo> host = _OwnScan("get local disk list failed\n", &scan_failed);
  QuvMetaDataLocker hold(this);
  // Remembered before the lock goes, so that no stop-all comes between. Where
  // their volumes are mounted is read from the mount table: nothing is looked
  // up, so nothing can hang on a disk meanwhile.
  _RememberDeleted(_EraseDeleted(disks, host, scan_failed));
  return 0;
}

}  // namespace quv

// The disks of tasks deleted while running, which the stop-all still owes:
// remembered by a delete with the mounts of their task volumes as the mount
// table names them (mount ids and directories), released by the stop-all
// while one of those mounts remains, forgotten once none does.
#include <algorithm>
#include <mutex>
#include <utility>

#include "quv_agent_storage_log.h"
#include "quv_agent_storage_mgr.h"

namespace quv {

namespace {

// The host's disk with serial id `serial` in `scan`, or null.
const bl::BlSanDiskInfo* HostDisk(const std::string& serial, const std::vector<bl::BlSanDiskInfo>& scan) {
  for (const bl::BlSanDiskInfo& disk : scan) {
    if (disk.serial_id == serial) return &disk;
  }
  return nullptr;
}

// True when a volume of the scanned disk is mounted somewhere.
bool HasMountedVolume(const bl::BlSanDiskInfo& disk) {
  for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
    if (!vol.accessPath.empty()) return true;
  }
  return false;
}

// The directories of `mounts`, for the log.
std::string DirsOf(const std::vector<bl::BlMountEntry>& mounts) {
  std::string dirs;
  for (const bl::BlMountEntry& m : mounts) dirs += (dirs.empty() ? "" : ",") + m.dir;
  return dirs;
}

}  // namespace

std::vector<QuvAgentStorageMgr::Deleted> QuvAgentStorageMgr::_EraseDeleted(
    const std::vector<QuvStorageInfo>& disks, const std::vector<bl::BlSanDiskInfo>& scan, bool scan_failed) {
  std::vector<Deleted> deleted;
  for (const QuvStorageInfo& disk : disks) {
    auto it = _task_storage_list.begin();
    while (it != _task_storage_list.end() && !SameDisk(it->record.serial_id, disk.serial_id, scan)) ++it;
    if (it == _task_storage_list.end()) continue;
    Deleted gone;
    gone.serial_id = ResetStorageNodeSerailToSanSerail(it->record.serial_id, scan);
    for (const QuvVolumeInfo& vol : it->record.vol_list) gone.offsets.push_back(vol.offset);
    const bl::BlSanDiskInfo* local = HostDisk(gone.serial_id, scan);
    // Without a scan it cannot be ruled out that a volume is mounted: kept,
    // and released by the stop-all.
    bool mounted = scan_failed;
    if (local != nullptr && HasMountedVolume(*local)) {
      gone.scsi = local->id_scsi_serail;
      // Where its task volumes are mounted, when the task names any.
      gone.told = !it->record.vol_list.empty();
      for (const QuvVolumeInfo& vol : it->record.vol_list) {
        const bl::BlSanVolumeInfo* found = findVolumeByOffset(*local, vol.offset);
        if (found == nullptr || found->accessPath.empty()) continue;
        gone.dev_paths.push_back(found->dev_path);
        gone.told = gone.told && !found->dev_path.empty();
      }
      mounted = !gone.told || !gone.dev_paths.empty();
    }
    if (mounted) deleted.push_back(std::move(gone));
    _task_storage_list.erase(it);
  }
  return deleted;
}

void QuvAgentStorageMgr::_RememberDeleted(std::vector<Deleted> deleted) {
  std::vector<Deleted> kept;
  for (Deleted& gone : deleted) {
    if (gone.told && !_Own().MountsOf(gone.dev_paths, &gone.mounts)) gone.told = false;
    // Unmounted since the delete's scan: nothing is owed.
    if (gone.told && gone.mounts.empty()) continue;
    STORAGE_LOG(kStorageInfo, "Info: disk[%s] of a deleted task stays mounted, a stop-all still releases it\n",
                gone.serial_id.c_str());
    kept.push_back(std::move(gone));
  }
  std::lock_guard<std::mutex> update(_deleted_lock);
  for (Deleted& gone : kept) {
    auto have = std::find_if(_deleted_mounted.begin(), _deleted_mounted.end(),
                             [&gone](const Deleted& d) { return d.serial_id == gone.serial_id; });
    if (have == _deleted_mounted.end()) {
      _deleted_mounted.push_back(std::move(gone));
      continue;
    }
    // Named twice: wherever either left it counts.
    have->told = have->told && gone.told;
    have->dev_paths.insert(have->dev_paths.end(), gone.dev_paths.begin(), gone.dev_paths.end());
    have->mounts.insert(have->mounts.end(), gone.mounts.begin(), gone.mounts.end());
  }
}

bool QuvAgentStorageMgr::_StillMounted(const Deleted& remembered) {
  std::vector<bl::BlMountEntry> now;
  if (!_Own().MountsOf(remembered.dev_paths, &now)) return true;
  for (const bl::BlMountEntry& then : remembered.mounts) {
    for (const bl::BlMountEntry& m : now) {
      if (m.id == then.id && m.dir == then.dir && m.dev == then.dev) return true;
    }
  }
  return false;
}

std::vector<std::string> QuvAgentStorageMgr::_DeletedToRelease(const std::vector<Deleted>& deleted,
                                                               const std::vector<bl::BlSanDiskInfo>& scan,
                                                               bool scan_failed,
                                                               const std::vector<std::string>& taken) {
  std::vector<std::string> released;
  std::string named;
  for (const Deleted& gone : deleted) {
    const std::string serial = ResetStorageNodeSerailToSanSerail(gone.serial_id, scan);
    if (std::find(taken.begin(), taken.end(), serial) != taken.end() ||
        std::find(released.begin(), released.end(), serial) != released.end()) {
      continue;
    }
    // Released while a mount its delete saw remains: once all are gone, the
    // disk was moved away by hand and is the administrator's. Where that
    // cannot be told, it is released as the task's.
    if (!scan_failed && gone.told && !_StillMounted(gone)) {
      STORAGE_LOG(kStorageWarn,
                  "Warn: disk[%s] of a task deleted while running is no longer mounted where it was when its task "
                  "was deleted[%s]: it is forgotten and left as it is\n",
                  serial.c_str(), DirsOf(gone.mounts).c_str());
      _ForgetRemembered(gone);
      continue;
    }
    released.push_back(serial);
    named += (named.empty() ? "" : ",") + serial;
  }
  if (!released.empty()) {
    STORAGE_LOG(kStorageInfo, "Info: also offline the disks of tasks deleted while running[%s]\n", named.c_str());
  }
  return released;
}

void QuvAgentStorageMgr::_ForgetDeleted(const std::vector<std::string>& serials,
                                        const std::vector<bl::BlSanDiskInfo>& scan) {
  std::lock_guard<std::mutex> hold(_deleted_lock);
  for (const std::string& serial : serials) {
    for (auto it = _deleted_mounted.begin(); it != _deleted_mounted.end();) {
      if (NamesDisk(it->serial_id, it->scsi, serial) || SameDisk(it->serial_id, serial, scan)) {
        it = _deleted_mounted.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void QuvAgentStorageMgr::_ForgetRemembered(const Deleted& remembered) {
  std::lock_guard<std::mutex> update(_deleted_lock);
  for (auto it = _deleted_mounted.begin(); it != _deleted_mounted.end(); ++it) {
    if (it->serial_id == remembered.serial_id) {
      _deleted_mounted.erase(it);
      return;
    }
  }
}

}  // namespace quv

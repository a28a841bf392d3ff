#include "quv_agent_storage_mgr.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "bl_fs.h"
#include "bl_util.h"
#include "quv_agent_shell_linux.h"
#include "quv_agent_storage_log.h"
#include "quv_agent_storage_order.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace quv {

namespace {

const int kStartProbeAttempts = 5;
const int kProbeRetryWaitMs = 5000;
const int kMissingDiskWaitMs = 2000;

// The storage facade behind the host seam: the manager's own (borrowed) or one
// owned for a single operation.
class FacadeHost : public QuvStorageHost {
 public:
  explicit FacadeHost(bl::BLStorageMgr* facade) : _facade(facade) {}
  FacadeHost() : _owned(new bl::BLStorageMgr()), _facade(_owned.get()) {}

  int ScanAllStorage(std::vector<bl::BlSanDiskInfo>* disks) override {
    return _facade->ScanAllStorage(disks, false, true);
  }
  int offlineDisk(const std::string& serial_id, bool is_force) override {
    return _facade->offlineDisk(serial_id, is_force);
  }
  int offlineDisks(const std::vector<std::string>& serial_ids, bool is_force) override {
    return _facade->offlineDisks(serial_ids, is_force);
  }
  int onlineDisk(bl::BlSanDiskInfo& disk) override { return _facade->onlineDisk(disk); }
  int umountVolume(std::vector<bl::BlSanVolumeInfo>& vols) override { return _facade->umountVolume(vols); }
  int umountTaskPaths(std::vector<bl::BlSanVolumeInfo>& vols, const std::vector<std::string>& owner_serials,
                      const std::vector<std::string>& owner_names) override {
    return _facade->umountTaskPaths(vols, owner_serials, owner_names);
  }
  int mountVolume(std::string& access_path, std::string& disk_name, unsigned long long offset) override {
    return _facade->mountVolume(access_path, disk_name, offset);
  }
  int mountVolume(std::string& access_path, const std::string& lv_name) override {
    return _facade->mountVolume(access_path, lv_name);
  }

 private:
  std::unique_ptr<bl::BLStorageMgr> _owned;
  bl::BLStorageMgr* _facade;
};

// The serial id under which a task disk is stored or requested, translated
// against a scan, so a disk named by its SCSI serial is the same disk.
bool SameDisk(const std::string& a, const std::string& b, const std::vector<bl::BlSanDiskInfo>& scan) {
  if (a.empty() || b.empty()) return false;
  return a == b || QuvAgentStorageMgr::ResetStorageNodeSerailToSanSerail(a, scan) ==
                       QuvAgentStorageMgr::ResetStorageNodeSerailToSanSerail(b, scan);
}

// True when `name` names the remembered disk (matching rule 1, without its log).
bool NamesDisk(const bl::BlSanDiskInfo& disk, const std::string& name) {
  return !name.empty() && (disk.serial_id == name || (!disk.id_scsi_serail.empty() && disk.id_scsi_serail == name));
}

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
    if (!NamesDisk(disk, serial)) continue;
    for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
      for (const std::string& mounted : vol.accessPath) {
        if (std::find(paths.begin(), paths.end(), mounted) != paths.end()) return true;
      }
    }
  }
  return false;
}

}  // namespace

int GetDiskNumberByDiskName(const std::string& disk_name) {
  if (disk_name.empty()) {
    std::printf("the disk name is empty , please check your input disk_name\n");
    return -1;
  }
  const size_t digit = disk_name.find_first_of("0123456789");
  return bl::BlUtil::BlStringToNum<int>(digit == std::string::npos ? std::string() : disk_name.substr(digit));
}

QuvAgentStorageMgr::QuvAgentStorageMgr(std::shared_ptr<QuvStorageHost> host, Sleeper sleeper)
    : _handle(0),
      _host(std::move(host)),
      _own_facade(new FacadeHost(this)),
      _sleep(sleeper ? std::move(sleeper) : Sleeper([](int ms) { QuvScriptStop::Wait(ms); })) {}

QuvAgentStorageMgr::~QuvAgentStorageMgr() = default;

QuvStorageHost& QuvAgentStorageMgr::_Own() { return _host ? *_host : *_own_facade; }

std::shared_ptr<QuvStorageHost> QuvAgentStorageMgr::_ShortLived() {
  if (_host) return _host;
  return std::make_shared<FacadeHost>();
}

bool QuvAgentStorageMgr::init() {
  if (addStorageMonitor(&_monitor, _handle) != 0) return false;
  return monitorStorage();
}

int QuvAgentStorageMgr::scanAllRes(void* /*msg*/) { return 0; }

// ---- matching rules ----

const bl::BlSanDiskInfo* QuvAgentStorageMgr::findDiskInLocalSanList(const std::string& serial,
                                                                    const std::vector<bl::BlSanDiskInfo>& scan) {
  STORAGE_LOG(kStorageInfo, "task storage serail[%s]", serial.c_str());
  if (serial.empty()) return nullptr;
  for (const bl::BlSanDiskInfo& disk : scan) {
    STORAGE_LOG(kStorageInfo, "local  storage serail[%s]id scsi serail[%s]", disk.serial_id.c_str(),
                disk.id_scsi_serail.c_str());
    if (disk.serial_id == serial || (!disk.id_scsi_serail.empty() && disk.id_scsi_serail == serial)) return &disk;
  }
  return nullptr;
}

std::string QuvAgentStorageMgr::ResetStorageNodeSerailToSanSerail(const std::string& serial,
                                                                  const std::vector<bl::BlSanDiskInfo>& scan) {
  if (serial.empty()) return serial;
  for (const bl::BlSanDiskInfo& disk : scan) {
    STORAGE_LOG(kStorageInfo, "local disk serail[%s],id scsi serial[%s]", disk.serial_id.c_str(),
                disk.id_scsi_serail.c_str());
    if (disk.serial_id == serial) return serial;
    // A disk without serial id of its own cannot stand for the request.
    if (disk.id_scsi_serail == serial && !disk.serial_id.empty()) return disk.serial_id;
  }
  return serial;
}

const bl::BlSanVolumeInfo* QuvAgentStorageMgr::findVolumeByOffset(const bl::BlSanDiskInfo& disk, uint64_t offset) {
  for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
    if (vol.disk_offset == offset) return &vol;
  }
  return nullptr;
}

bool QuvAgentStorageMgr::isSystemMountPath(const std::string& given, const std::vector<bl::BlSanDiskInfo>& scan) {
  const std::string path = bl::FsOp::KernelName(given);
  for (const bl::BlSanDiskInfo& disk : scan) {
    if (!bl::BLStorageMgr::HoldsSystem(disk)) continue;
    for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
      for (const std::string& mounted : vol.accessPath) {
        if (mounted == path) return true;
      }
    }
  }
  return false;
}

bool QuvAgentStorageMgr::_ValidTaskValues(const std::vector<QuvStorageInfo>& disks, bool with_volume_names) {
  for (const QuvStorageInfo& disk : disks) {
    if (!_ValidTaskValues(disk, with_volume_names)) return false;
  }
  return true;
}

bool QuvAgentStorageMgr::_ValidTaskValues(const QuvStorageInfo& disk, bool with_volume_names) {
  for (const QuvVolumeInfo& vol : disk.vol_list) {
    for (const std::string& path : vol.access_path) {
      if (!bl::FsOp::IsValidAccessPath(path)) {
        STORAGE_LOG(kStorageError, "Error: the access path %s of disk %s is refused.\n", path.c_str(),
                    disk.serial_id.c_str());
        return false;
      }
    }
    if (!with_volume_names) continue;
    // A name with "-" names a device-mapper volume, pasted into a /dev/mapper path.
    bool bad_name = vol.vol_name.find('/') != std::string::npos || vol.vol_name.find("..") != std::string::npos;
    for (unsigned char c : vol.vol_name) bad_name = bad_name || c < 0x20 || c == 0x7f;
    if (bad_name) {
      STORAGE_LOG(kStorageError, "Error: the volume name %s of disk %s is refused.\n", vol.vol_name.c_str(),
                  disk.serial_id.c_str());
      return false;
    }
  }
  return true;
}

std::vector<bl::BlSanDiskInfo> QuvAgentStorageMgr::transQuvStorageInfoToBlDiskInfo(
    const std::vector<QuvStorageInfo>& disks) {
  std::vector<bl::BlSanDiskInfo> records;
  records.reserve(disks.size());
  for (const QuvStorageInfo& disk : disks) {
    bl::BlSanDiskInfo record;
    record.serial_id = disk.serial_id;
    for (const QuvVolumeInfo& vol : disk.vol_list) {
      bl::BlSanVolumeInfo v;
      v.name = vol.vol_name;
      v.disk_offset = vol.offset;
      v.accessPath = vol.access_path;
      record.vol_info.push_back(std::move(v));
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<bl::BlSanDiskInfo> QuvAgentStorageMgr::_OwnScan(const char* failure_line, bool* failed) {
  std::vector<bl::BlSanDiskInfo> scan;
  const bool bad = _Own().ScanAllStorage(&scan) != 0;
  if (bad) STORAGE_LOG(kStorageError, "%s", failure_line);
  if (failed != nullptr) *failed = bad;
  return scan;
}

void QuvAgentStorageMgr::_ForgetDeleted(const std::vector<std::string>& serials,
                                        const std::vector<bl::BlSanDiskInfo>& scan) {
  std::lock_guard<std::mutex> hold(_deleted_lock);
  for (const std::string& serial : serials) {
    for (auto it = _deleted_mounted.begin(); it != _deleted_mounted.end();) {
      if (NamesDisk(*it, serial) || SameDisk(it->serial_id, serial, scan)) {
        it = _deleted_mounted.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void QuvAgentStorageMgr::_ForgetRemembered(const bl::BlSanDiskInfo& remembered) {
  std::lock_guard<std::mutex> update(_deleted_lock);
  for (auto it = _deleted_mounted.begin(); it != _deleted_mounted.end(); ++it) {
    if (it->serial_id == remembered.serial_id) {
      _deleted_mounted.erase(it);
      return;
    }
  }
}

// ---- presence probe ----

bool QuvAgentStorageMgr::_FindTaskDiskInLocalSanDisk(const std::vector<bl::BlSanDiskInfo>& request,
                                                     int retry_max_times) {
  bool found = false;
  for (int attempt = 0; attempt < retry_max_times; ++attempt) {
    std::vector<bl::BlSanDiskInfo> scan;
    if (_ShortLived()->ScanAllStorage(&scan) != 0) {
      STORAGE_LOG(kStorageError, "get local disk list info failed");
      found = false;
      _sleep(kProbeRetryWaitMs);
      continue;
    }
    found = true;
    for (const bl::BlSanDiskInfo& disk : request) {
      if (findDiskInLocalSanList(disk.serial_id, scan) == nullptr) {
        STORAGE_LOG(kStorageError, "disk[%s][%s] is not find by scan local disk", disk.serial_id.c_str(),
                    disk.disk_name.c_str());
        found = false;
        break;
      }
    }
    if (found) return true;
    _sleep(kProbeRetryWaitMs);
  }
  return found;
}

// ---- start and stop ----

int QuvAgentStorageMgr::readStorageList(void* msg, std::vector<QuvStorageInfo>* disks) {
  int ret = static_cast<QuvMessage*>(msg)->praseStorageInfo(*disks);
  if (ret != 0) STORAGE_LOG(kStorageError, "Error: can not phrase the storage task message.\n");
  return ret;
}

int QuvAgentStorageMgr::_UmountDriveBefMount(const QuvStorageInfo& disk, std::vector<bl::BlSanVolumeInfo>& vols,
                                             const std::vector<bl::BlSanDiskInfo>& scan,
                                             const std::vector<std::string>& owners) {
  for (const QuvVolumeInfo& vol : disk.vol_list) {
    for (const std::string& path : vol.access_path) {
      if (isSystemMountPath(path, scan)) {
        STORAGE_LOG(kStorageError, "Error: the access path %s holds a system volume, it is not unmounted.\n",
                    path.c_str());
        return -1;
      }
    }
  }
  return _Own().umountTaskPaths(vols, owners, std::vector<std::string>());
}

int QuvAgentStorageMgr::StartRes(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = readStorageList(msg, &disks);
  if (ret != 0) return ret;
  if (disks.empty()) {
    STORAGE_LOG(kStorageError, "Warn: the storage info is null in the task message.\n");
    return 0;
  }
  for (const QuvStorageInfo& disk : disks) {
    if (disk.serial_id.empty()) {
      STORAGE_LOG(kStorageError, "Error: a disk without serial id can not be brought online.\n");
      return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
    }
  }
  if (!_ValidTaskValues(disks, false)) return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
  const std::vector<bl::BlSanDiskInfo> host = _OwnScan("get local disk list failed\n");
  std::vector<std::string> owners;
  for (QuvStorageInfo& disk : disks) {
    disk.serial_id = ResetStorageNodeSerailToSanSerail(disk.serial_id, host);
    owners.push_back(disk.serial_id);
  }
  // Paths as the kernel resolves them: "P/", "P//x", a link or ".." nest and
  // collide as the mounts will.
  const StorageForms forms = KernelForms(disks);
  const std::string shared = SharedPath(disks, forms);
  if (!shared.empty()) {
    // The second volume's mount would take the first one's place.
    STORAGE_LOG(kStorageError, "Error: the access path %s is given to two volumes of the task, nothing is mounted.\n",
                shared.c_str());
    return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
  }
  std::vector<bl::BlSanDiskInfo> request = transQuvStorageInfoToBlDiskInfo(disks);
  if (!_FindTaskDiskInLocalSanDisk(request, kStartProbeAttempts)) {
    STORAGE_LOG(kStorageError, "at least one disk is not found in local san disk list");
    _sleep(kMissingDiskWaitMs);
  }
  // Consecutive steps of one kind for one disk make one host call, so where
  // nothing nests each disk gets one unmount and one online call, in order.
  const std::vector<StorageStep> order = StepOrder(disks, forms, true, true);
  std::vector<size_t> mounts_left(disks.size(), 0);
  for (const StorageStep& step : order) mounts_left[step.disk] += step.mount ? 1 : 0;
  std::vector<bool> started(disks.size(), false), unmount_failed(disks.size(), false);
  for (size_t i = 0; i < order.size();) {
    const size_t d = order[i].disk;
    const bool mount = order[i].mount;
    const size_t end = RunEnd(order, i);
    if (!started[d]) {
      STORAGE_LOG(kStorageWarn, "Warn: Online disk:%s.\n", disks[d].serial_id.c_str());
      started[d] = true;
    }
    std::vector<bl::BlSanVolumeInfo> vols = RunVolumes(order, i, end, disks[d]);
    if (!mount) {
      // A disk's unmount stops at its first path that fails; the start goes on.
      // Only a mount of the task's disks is taken away: anything else at an
      // access path (another task's volume, the administrator's) stays, and
      // the disk is not brought online over it.
      if (!unmount_failed[d]) {
        const int rc = _UmountDriveBefMount(disks[d], vols, host, owners);
        if (rc == bl::BL_E_MP_IN_USE) {
          STORAGE_LOG(kStorageError,
                      "Error: an access path of disk %s holds a mount that is not the task's, it is left mounted and "
                      "the disk is not brought online.\n",
                      disks[d].serial_id.c_str());
          return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
        }
        if (rc != 0) {
          STORAGE_LOG(kStorageWarn, "UMOUNT volume failed");
          unmount_failed[d] = true;
        }
      }
    } else {
      bl::BlSanDiskInfo record;
      record.serial_id = request[d].serial_id;
      record.vol_info = std::move(vols);
      int rc = _ShortLived()->onlineDisk(record);
      if (rc != 0) {
        STORAGE_LOG(kStorageError, "Warn: Online disk is failed and the error is:%d.\n", rc);
        return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
      }
      mounts_left[d] -= end - i;
      if (mounts_left[d] == 0) STORAGE_LOG(kStorageWarn, "Warn: Online disk is success");
    }
    i = end;
  }
  return 0;
}

int QuvAgentStorageMgr::StopRes(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = readStorageList(msg, &disks);
  if (ret != 0) return ret;
  for (const QuvStorageInfo& disk : disks) {
    if (disk.serial_id.empty()) {
      STORAGE_LOG(kStorageError, "Error: a disk without serial id can not be taken offline.\n");
      return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
    }
  }
  const std::vector<bl::BlSanDiskInfo> host = _OwnScan("get local disk list failed");
  std::vector<std::string> serials;
  for (const QuvStorageInfo& disk : disks) serials.push_back(ResetStorageNodeSerailToSanSerail(disk.serial_id, host));
  // Together: a volume of one disk may be mounted inside a volume of another.
  if (_Own().offlineDisks(serials, false) != 0) {
    STORAGE_LOG(kStorageError, "ERROR: the storage disk offline failed.\n");
    return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
  }
  for (size_t i = 0; i < disks.size(); ++i) STORAGE_LOG(kStorageWarn, "the storage disk offline success.\n");
  _ForgetDeleted(serials, host);
  return 0;
}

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
  if ((!serials.empty() && _Own().offlineDisks(serials, true) != 0) || without_serial) {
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
  // The task's access paths as the kernel names them, looked up before the
  // lock (a lookup is bounded, but may take its time): a stop-all compares
  // them with the mount table. A disk added again meanwhile with other paths
  // keeps those as written.
  std::vector<QuvStorageInfo> stored;
  for (const QuvStorageInfo& have : TaskList()) {
    for (const QuvStorageInfo& disk : disks) {
      if (SameDisk(have.serial_id, disk.serial_id, host)) {
        stored.push_back(have);
        break;
      }
    }
  }
  const StorageForms forms = KernelForms(stored);
  std::vector<std::pair<std::string, std::string>> kernel_names;  // as written, as the kernel names it
  for (size_t d = 0; d < stored.size(); ++d) {
    for (size_t v = 0; v < stored[d].vol_list.size(); ++v) {
      for (size_t p = 0; p < stored[d].vol_list[v].access_path.size(); ++p) {
        kernel_names.emplace_back(stored[d].vol_list[v].access_path[p], forms[d][v][p]);
      }
    }
  }
  auto left_at = [&kernel_names](const QuvStorageInfo& task_disk, bl::BlSanDiskInfo* record) {
    for (const QuvVolumeInfo& vol : task_disk.vol_list) {
      bl::BlSanVolumeInfo at;
      at.disk_offset = vol.offset;
      for (const std::string& path : vol.access_path) {
        std::string name = path;
        for (const auto& known : kernel_names) {
          if (known.first == path) name = known.second;
        }
        at.accessPath.push_back(name);
      }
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
      if (!SameDisk(it->serial_id, disk.serial_id, host)) continue;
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

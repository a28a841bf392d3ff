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
  int offlineDisks(const std::vector<std::string>& serial_ids, bool is_force,
                   const bl::BLStorageMgr::TaskOffsets* task_offsets) override {
    return _facade->offlineDisks(serial_ids, is_force, task_offsets);
  }
  int onlineDisk(bl::BlSanDiskInfo& disk) override { return _facade->onlineDisk(disk); }
  int umountVolume(std::vector<bl::BlSanVolumeInfo>& vols) override { return _facade->umountVolume(vols); }
  int umountTaskPaths(std::vector<bl::BlSanVolumeInfo>& vols, const std::vector<std::string>& owner_serials,
                      const std::vector<std::string>& owner_names,
                      const std::vector<bl::BlSanDiskInfo>* owner_disks,
                      const bl::BLStorageMgr::PathNames* names) override {
    return _facade->umountTaskPaths(vols, owner_serials, owner_names, owner_disks, names);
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

// True when `name` names the remembered disk (matching rule 1, without its log).
bool NamesDisk(const bl::BlSanDiskInfo& disk, const std::string& name) {
  return !name.empty() && (disk.serial_id == name || (!disk.id_scsi_serail.empty() && disk.id_scsi_serail == name));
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

std::vector<std::string> QuvStorageHost::CanonicalPaths(const std::vector<std::string>& paths,
                                                       std::vector<bool>* looked_up) {
  return bl::FsOp::CanonicalPaths(paths, looked_up);
}

bool QuvStorageHost::VolumeHeld(const std::string& dev_path) { return bl::BLStorageMgr::VolumeHeld(dev_path); }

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

bool QuvAgentStorageMgr::SameDisk(const std::string& a, const std::string& b,
                                  const std::vector<bl::BlSanDiskInfo>& scan) {
  if (a.empty() || b.empty()) return false;
  return a == b || ResetStorageNodeSerailToSanSerail(a, scan) == ResetStorageNodeSerailToSanSerail(b, scan);
}

const bl::BlSanVolumeInfo* QuvAgentStorageMgr::findVolumeByOffset(const bl::BlSanDiskInfo& disk, uint64_t offset) {
  for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
    if (vol.disk_offset == offset) return &vol;
  }
  return nullptr;
}

bool QuvAgentStorageMgr::isSystemMountPath(const std::string& path, const std::vector<bl::BlSanDiskInfo>& scan) {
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

std::vector<std::vector<std::vector<std::string>>> QuvAgentStorageMgr::_RequestForms(
    const std::vector<QuvStorageInfo>& disks, bl::BLStorageMgr::PathNames* looked_up) {
  std::vector<std::string> paths;
  for (const QuvStorageInfo& disk : disks) {
    for (const QuvVolumeInfo& vol : disk.vol_list) paths.insert(paths.end(), vol.access_path.begin(), vol.access_path.end());
  }
  std::vector<bool> answered;
  const std::vector<std::string> names = paths.empty() ? paths : _ShortLived()->CanonicalPaths(paths, &answered);
  for (size_t i = 0; looked_up != nullptr && i < paths.size() && i < names.size(); ++i) {
    if (i >= answered.size() || answered[i]) looked_up->emplace_back(paths[i], names[i]);
  }
  StorageForms forms(disks.size());
  size_t next = 0;
  for (size_t d = 0; d < disks.size(); ++d) {
    for (const QuvVolumeInfo& vol : disks[d].vol_list) {
      std::vector<std::string> form;
      for (size_t p = 0; p < vol.access_path.size(); ++p, ++next) {
        form.push_back(next < names.size() ? names[next] : bl::FsOp::CanonicalText(vol.access_path[p]));
      }
      forms[d].push_back(std::move(form));
    }
  }
  return forms;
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

int QuvAgentStorageMgr::_UmountDriveBefMount(const QuvStorageInfo& disk,
                                             const std::vector<std::vector<std::string>>& forms,
                                             std::vector<bl::BlSanVolumeInfo>& vols,
                                             const std::vector<bl::BlSanDiskInfo>& scan,
                                             const std::vector<std::string>& owners,
                                             const std::vector<bl::BlSanDiskInfo>* owner_disks,
                                             const bl::BLStorageMgr::PathNames* names) {
  for (size_t v = 0; v < disk.vol_list.size(); ++v) {
    for (size_t p = 0; p < disk.vol_list[v].access_path.size(); ++p) {
      if (isSystemMountPath(forms[v][p], scan)) {
        STORAGE_LOG(kStorageError, "Error: the access path %s holds a system volume, it is not unmounted.\n",
                    disk.vol_list[v].access_path[p].c_str());
        return -1;
      }
    }
  }
  return _Own().umountTaskPaths(vols, owners, std::vector<std::string>(), owner_disks, names);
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
  // The owners' records of this scan serve every unmount of the start, so no
  // unmount scans for the request's disks again (a start stays linear in its
  // disks); when one is missing, each unmount looks for them itself.
  std::vector<bl::BlSanDiskInfo> owner_records;
  bool all_found = true;
  for (QuvStorageInfo& disk : disks) {
    disk.serial_id = ResetStorageNodeSerailToSanSerail(disk.serial_id, host);
    owners.push_back(disk.serial_id);
    const bl::BlSanDiskInfo* record = findDiskInLocalSanList(disk.serial_id, host);
    if (record != nullptr) {
      owner_records.push_back(*record);
    } else {
      all_found = false;
    }
  }
  const std::vector<bl::BlSanDiskInfo>* owner_disks = all_found ? &owner_records : nullptr;
  // Paths as the kernel resolves them: "P/", "P//x", a link or ".." nest and
  // collide as the mounts will. Each is looked up once, all together.
  bl::BLStorageMgr::PathNames named;
  const StorageForms forms = _RequestForms(disks, &named);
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
        const int rc = _UmountDriveBefMount(disks[d], forms[d], vols, host, owners, owner_disks, &named);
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
  bl::BLStorageMgr::TaskOffsets offsets;
  for (const QuvStorageInfo& disk : disks) {
    serials.push_back(ResetStorageNodeSerailToSanSerail(disk.serial_id, host));
    offsets.emplace_back();
    for (const QuvVolumeInfo& vol : disk.vol_list) offsets.back().push_back(vol.offset);
  }
  // Together: a volume of one disk may be mounted inside a volume of another.
  if (_Own().offlineDisks(serials, false, &offsets) != 0) {
    STORAGE_LOG(kStorageError, "ERROR: the storage disk offline failed.\n");
    return ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL;
  }
  for (size_t i = 0; i < disks.size(); ++i) STORAGE_LOG(kStorageWarn, "the storage disk offline success.\n");
  _ForgetDeleted(serials, host);
  return 0;
}

}  // namespace quv

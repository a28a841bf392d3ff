/*
 * The storage resource manager: it reads a task's disks from a message, brings them online by
 * clearing what sits at their access paths and then mounting their volumes, takes them offline
 * together, and matches request names against a host scan. Host work goes through QuvStorageHost:
 * an injected host when one is given, else FacadeHost, either borrowing this manager as its facade
 * (_Own) or owning a fresh facade for one operation (_ShortLived). A start runs in a fixed order:
 * _PlanStart checks values, scans once and canonicalizes every path, the presence probe retries,
 * and _RunStart executes the step order. All retry pauses go through _sleep.
 */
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

// Scans the start's presence probe may make; each failed one is followed by a pause of
// kProbeRetryWaitMs.
const int kStartProbeAttempts = 5;
const int kProbeRetryWaitMs = 5000;
// Extra pause after the probe still misses a disk; the start then goes on regardless.
const int kMissingDiskWaitMs = 2000;

// The storage facade behind the host seam: the manager's own (borrowed) or one
// owned for a single operation.
class FacadeHost : public QuvStorageHost {
 public:
  // Borrows `facade`: the caller keeps ownership and _owned stays null.
  explicit FacadeHost(bl::BLStorageMgr* facade) : _facade(facade) {}
  // _owned is declared before _facade, so it is built first and _facade can take its pointer here.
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

}  // namespace

// The text from the first digit to the end is converted, so "disk12" gives 12; a name without
// digits hands an empty string to the converter, and an empty name gives -1.
int GetDiskNumberByDiskName(const std::string& disk_name) {
  if (disk_name.empty()) {
    std::printf("the disk name is empty , please check your input disk_name\n");
    return -1;
  }
  const size_t digit = disk_name.find_first_of("0123456789");
  return bl::BlUtil::BlStringToNum<int>(digit == std::string::npos ? std::string() : disk_name.substr(digit));
}

// Lookups of the host seam: canonical path groups, the mount table generation, the mounts of
// devices and whether a volume is held.
std::vector<std::vector<std::string>> QuvStorageHost::CanonicalGroups(
    const std::vector<std::vector<std::string>>& groups, std::vector<std::vector<bool>>* looked_up) {
  return bl::FsOp::CanonicalPathGroups(groups, looked_up);
}

uint64_t QuvStorageHost::MountTableGeneration() { return bl::FsOp::MountTableGeneration(); }

bool QuvStorageHost::MountsOf(const std::vector<std::string>& dev_paths, std::vector<bl::BlMountEntry>* mounts) {
  return bl::FsOp::MountsOfDevices(dev_paths, mounts);
}

bool QuvStorageHost::VolumeHeld(const std::string& dev_path) { return bl::BLStorageMgr::VolumeHeld(dev_path); }

// With no host, operations use a facade; the default sleeper waits through QuvScriptStop::Wait, so
// every retry pause of the manager ends early once a stop is requested.
QuvAgentStorageMgr::QuvAgentStorageMgr(std::shared_ptr<QuvStorageHost> host, Sleeper sleeper)
    : _handle(0),
      _host(std::move(host)),
      _own_facade(new FacadeHost(this)),
      _sleep(sleeper ? std::move(sleeper) : Sleeper([](int ms) { QuvScriptStop::Wait(ms); })) {}

QuvAgentStorageMgr::~QuvAgentStorageMgr() = default;

// The injected host, else the facade that wraps this manager itself; used for the scans, unmounts
// and offlines of start and stop.
QuvStorageHost& QuvAgentStorageMgr::_Own() { return _host ? *_host : *_own_facade; }

// Without an injected host each call builds a new FacadeHost with its own facade, released when
// the caller's pointer goes.
std::shared_ptr<QuvStorageHost> QuvAgentStorageMgr::_ShortLived() {
  if (_host) return _host;
  return std::make_shared<FacadeHost>();
}

// Monitoring starts only after the storage monitor is registered; a failed registration returns
// false without calling monitorStorage.
bool QuvAgentStorageMgr::init() {
  if (addStorageMonitor(&_monitor, _handle) != 0) return false;
  return monitorStorage();
}

// Does nothing and reports success.
int QuvAgentStorageMgr::scanAllRes(void* /*msg*/) { return 0; }

// ---- matching rules ----

bool QuvAgentStorageMgr::NamesDisk(const std::string& serial_id, const std::string& scsi, const std::string& name) {
  // An empty name matches nothing, and an empty SCSI serial never matches, so a disk without one
  // is found by its serial id alone.
  return !name.empty() && (serial_id == name || (!scsi.empty() && scsi == name));
}

// Returns the first scanned disk named by `serial` (serial id or SCSI serial); the pointer points
// into `scan` and is valid only while it lives. Each scanned disk is logged at info level.
const bl::BlSanDiskInfo* QuvAgentStorageMgr::findDiskInLocalSanList(const std::string& serial,
                                                                    const std::vector<bl::BlSanDiskInfo>& scan) {
  STORAGE_LOG(kStorageInfo, "task storage serail[%s]", serial.c_str());
  if (serial.empty()) return nullptr;
  for (const bl::BlSanDiskInfo& disk : scan) {
    STORAGE_LOG(kStorageInfo, "local  storage serail[%s]id scsi serail[%s]", disk.serial_id.c_str(),
                disk.id_scsi_serail.c_str());
    if (NamesDisk(disk.serial_id, disk.id_scsi_serail, serial)) return &disk;
  }
  return nullptr;
}

// Maps a SCSI serial to the host's serial id: a request "ABC" against a disk with serial id "S1"
// and SCSI serial "ABC" gives "S1". The first disk that matches, in scan order, decides; with no
// match the input comes back unchanged.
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

// Empty names never match; otherwise both sides are mapped first, so "S1" and "ABC" from the
// example above name the same disk.
bool QuvAgentStorageMgr::SameDisk(const std::string& a, const std::string& b,
                                  const std::vector<bl::BlSanDiskInfo>& scan) {
  if (a.empty() || b.empty()) return false;
  return a == b || ResetStorageNodeSerailToSanSerail(a, scan) == ResetStorageNodeSerailToSanSerail(b, scan);
}

// Volumes are matched by exact disk offset; null when none has it.
const bl::BlSanVolumeInfo* QuvAgentStorageMgr::findVolumeByOffset(const bl::BlSanDiskInfo& disk, uint64_t offset) {
  for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
    if (vol.disk_offset == offset) return &vol;
  }
  return nullptr;
}

// True when `path` is listed among the access paths of a volume on a disk the facade reports as
// holding the system.
bool QuvAgentStorageMgr::isSystemMountPath(const std::string& path, const std::vector<bl::BlSanDiskInfo>& scan) {
  for (const bl::BlSanDiskInfo& disk : scan) {
    if (!bl::BLStorageMgr::HoldsSystem(disk)) continue;
    for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
      if (QuvNameListed(path, vol.accessPath)) return true;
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

// Every access path must pass IsValidAccessPath; volume names are checked only when asked.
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
    // Any control character (below 0x20, or DEL) refuses the name, as do "/" and "..".
    for (unsigned char c : vol.vol_name) bad_name = bad_name || c < 0x20 || c == 0x7f;
    if (bad_name) {
      STORAGE_LOG(kStorageError, "Error: the volume name %s of disk %s is refused.\n", vol.vol_name.c_str(),
                  disk.serial_id.c_str());
      return false;
    }
  }
  return true;
}

// Bare records carrying only the serial id and each volume's name, offset and access paths; every
// other field keeps its default.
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

// All access paths of the request, in disk, volume and path order, are canonicalized in one lookup
// and then split back into forms indexed [disk][volume][path].
std::vector<std::vector<std::vector<std::string>>> QuvAgentStorageMgr::_RequestForms(
    const std::vector<QuvStorageInfo>& disks, bl::BLStorageMgr::PathNames* looked_up) {
  std::vector<std::string> paths;
  for (const QuvStorageInfo& disk : disks) {
    for (const QuvVolumeInfo& vol : disk.vol_list) paths.insert(paths.end(), vol.access_path.begin(), vol.access_path.end());
  }
  // One group: a start or a volume request waits for all its paths anyway.
  std::vector<std::vector<bool>> answered_groups(1);
  const std::vector<std::string> names =
      paths.empty() ? paths : _ShortLived()->CanonicalGroups({paths}, &answered_groups).at(0);
  const std::vector<bool>& answered = answered_groups.at(0);
  // Only pairs the lookup reports as answered are recorded; a shorter answer vector counts the
  // remaining paths as answered.
  for (size_t i = 0; looked_up != nullptr && i < paths.size() && i < names.size(); ++i) {
    if (i >= answered.size() || answered[i]) looked_up->emplace_back(paths[i], names[i]);
  }
  // `next` runs across all disks: paths [[a,b],[c]] and [[d]] take names 0 to 3, giving forms[0] =
  // {{n0,n1},{n2}} and forms[1] = {{n3}}. Past the end of the names, a path's own canonical text
  // is used.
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

// On a failed scan the line is logged once and whatever `scan` holds is still returned; `failed`
// is optional.
std::vector<bl::BlSanDiskInfo> QuvAgentStorageMgr::_OwnScan(const char* failure_line, bool* failed) {
  std::vector<bl::BlSanDiskInfo> scan;
  const bool bad = _Own().ScanAllStorage(&scan) != 0;
  if (bad) STORAGE_LOG(kStorageError, "%s", failure_line);
  if (failed != nullptr) *failed = bad;
  return scan;
}

// ---- presence probe ----

bool QuvAgentStorageMgr::_FindTaskDiskInLocalSanDisk(const std::vector<bl::BlSanDiskInfo>& request,
                                                     int retry_max_times) {
  // Makes up to `retry_max_times` scans through a short-lived host; an attempt succeeds only when
  // every requested serial is found. Each failed attempt pauses, the last one included, so five
  // misses cost five pauses. Zero attempts return false, and only the last attempt decides the
  // result.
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
  // `disks` is filled by the message's parser; a nonzero code is passed up unchanged.
  int ret = static_cast<QuvMessage*>(msg)->praseStorageInfo(*disks);
  if (ret != 0) STORAGE_LOG(kStorageError, "Error: can not phrase the storage task message.\n");
  return ret;
}

// `forms` is indexed [volume][path], parallel to disk.vol_list. A system mount at any of the
// disk's paths refuses with -1 before anything is unmounted; otherwise only mounts of the owner
// disks are taken away.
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

// Filled once by _PlanStart and read by _RunStart. owner_disks points into this same plan's
// owner_records, so the plan is used where it was filled.
struct QuvAgentStorageMgr::StartPlan {
  std::vector<bl::BlSanDiskInfo> host;  // the start's scan
  std::vector<std::string> owners;      // the request's disks, as the host knows them
  // The owners' records of that scan serve every unmount of the start, so no
  // unmount scans for the request's disks again (a start stays linear in its
  // disks); null when one is missing: each unmount then looks for them itself.
  std::vector<bl::BlSanDiskInfo> owner_records;
  const std::vector<bl::BlSanDiskInfo>* owner_disks = nullptr;
  bl::BLStorageMgr::PathNames named;  // the paths its lookup named
  StorageForms forms;
};

// The order matters: empty serials and invalid paths refuse before the host is touched; each
// disk's serial_id is then rewritten in place to the host's serial id, so later steps and the
// probe use host names. A failed scan is only logged, and planning goes on with what it returned.
bool QuvAgentStorageMgr::_PlanStart(std::vector<QuvStorageInfo>& disks, StartPlan* plan) {
  for (const QuvStorageInfo& disk : disks) {
    if (disk.serial_id.empty()) {
      STORAGE_LOG(kStorageError, "Error: a disk without serial id can not be brought online.\n");
      return false;
    }
  }
  if (!_ValidTaskValues(disks, false)) return false;
  plan->host = _OwnScan("get local disk list failed\n");
  bool all_found = true;
  for (QuvStorageInfo& disk : disks) {
    disk.serial_id = ResetStorageNodeSerailToSanSerail(disk.serial_id, plan->host);
    plan->owners.push_back(disk.serial_id);
    const bl::BlSanDiskInfo* record = findDiskInLocalSanList(disk.serial_id, plan->host);
    if (record != nullptr) plan->owner_records.push_back(*record);
    all_found = all_found && record != nullptr;
  }
  plan->owner_disks = all_found ? &plan->owner_records : nullptr;
  // Paths as the kernel resolves them: "P/", "P//x", a link or ".." nest and
  // collide as the mounts will. Each is looked up once, all together.
  plan->forms = _RequestForms(disks, &plan->named);
  const std::string shared = SharedPath(disks, plan->forms);
  if (!shared.empty()) {
    // The second volume's mount would take the first one's place.
    STORAGE_LOG(kStorageError, "Error: the access path %s is given to two volumes of the task, nothing is mounted.\n",
                shared.c_str());
    return false;
  }
  return true;
}

// Only BL_E_MP_IN_USE yields a nonzero result, which aborts the whole start; any other unmount
// failure sets `failed` and the start continues.
int QuvAgentStorageMgr::_StartUnmount(const std::vector<QuvStorageInfo>& disks, size_t d, const StartPlan& plan,
                                      std::vector<bl::BlSanVolumeInfo>& vols, bool* failed) {
  // Only a mount of the task's disks is taken away: anything else at an
  // access path (another task's volume, the administrator's) stays, and the
  // disk is not brought online over it.
  const int rc = _UmountDriveBefMount(disks[d], plan.forms[d], vols, plan.host, plan.owners, plan.owner_disks,
                                      &plan.named);
  if (rc == bl::BL_E_MP_IN_USE) {
    STORAGE_LOG(kStorageError,
                "Error: an access path of disk %s holds a mount that is not the task's, it is left mounted and "
                "the disk is not brought online.\n",
                disks[d].serial_id.c_str());
    return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
  }
  if (rc != 0) {
    // A disk's unmount stops at its first path that fails; the start goes on.
    STORAGE_LOG(kStorageWarn, "UMOUNT volume failed");
    *failed = true;
  }
  return 0;
}

// `mounts_left` counts each disk's mount steps so that success is logged once all of them have
// run. After a disk's unmount fails, its later unmount runs are skipped, but its mounts still run.
// A failed online returns at once, leaving earlier steps in place.
int QuvAgentStorageMgr::_RunStart(const std::vector<QuvStorageInfo>& disks, const StartPlan& plan) {
  // Consecutive steps of one kind for one disk make one host call, so where
  // nothing nests each disk gets one unmount and one online call, in order.
  const std::vector<StorageStep> order = StepOrder(disks, plan.forms, true, true);
  std::vector<size_t> mounts_left(disks.size(), 0);
  for (const StorageStep& step : order) mounts_left[step.disk] += step.mount ? 1 : 0;
  std::vector<bool> started(disks.size(), false), unmount_failed(disks.size(), false);
  for (size_t i = 0, end = 0; i < order.size(); i = end) {
    const size_t d = order[i].disk;
    end = RunEnd(order, i);
    if (!started[d]) STORAGE_LOG(kStorageWarn, "Warn: Online disk:%s.\n", disks[d].serial_id.c_str());
    started[d] = true;
    std::vector<bl::BlSanVolumeInfo> vols = RunVolumes(order, i, end, disks[d]);
    if (!order[i].mount) {
      bool failed = false;
      if (!unmount_failed[d] && _StartUnmount(disks, d, plan, vols, &failed) != 0) {
        return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
      }
      unmount_failed[d] = unmount_failed[d] || failed;
      continue;
    }
    bl::BlSanDiskInfo record;
    record.serial_id = disks[d].serial_id;
    record.vol_info = std::move(vols);
    const int rc = _ShortLived()->onlineDisk(record);
    if (rc != 0) {
      STORAGE_LOG(kStorageError, "Warn: Online disk is failed and the error is:%d.\n", rc);
      return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
    }
    // A disk with three mount steps run as calls of 2 and 1 logs success after its second call.
    mounts_left[d] -= end - i;
    if (mounts_left[d] == 0) STORAGE_LOG(kStorageWarn, "Warn: Online disk is success");
  }
  return 0;
}

// An empty list succeeds without touching the host; a refused plan fails before any unmount. Disks
// still missing after the probe only cost a pause, and the start proceeds.
int QuvAgentStorageMgr::StartRes(void* msg) {
  std::vector<QuvStorageInfo> disks;
  int ret = readStorageList(msg, &disks);
  if (ret != 0) return ret;
  if (disks.empty()) {
    STORAGE_LOG(kStorageError, "Warn: the storage info is null in the task message.\n");
    return 0;
  }
  StartPlan plan;
  if (!_PlanStart(disks, &plan)) return ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL;
  if (!_FindTaskDiskInLocalSanDisk(transQuvStorageInfoToBlDiskInfo(disks), kStartProbeAttempts)) {
    STORAGE_LOG(kStorageError, "at least one disk is not found in local san disk list");
    _sleep(kMissingDiskWaitMs);
  }
  return _RunStart(disks, plan);
}

// A single empty serial refuses the whole request. Serials are mapped to the host's names, and
// offsets are kept per disk in the same order for the one non-forced offline call.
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
  // One success line per disk of the request.
  for (size_t i = 0; i < disks.size(); ++i) STORAGE_LOG(kStorageWarn, "the storage disk offline success.\n");
  // Reached only after a successful offline, so a failed stop keeps the remembered disks of
  // deleted tasks.
  _ForgetDeleted(serials, host);
  return 0;
}

}  // namespace quv

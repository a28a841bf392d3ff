// Storage manager: the SAN disks of HA tasks with their volumes. It keeps the
// task disks the server added, brings the disks of a start request online (every
// volume mounted at its access paths), takes the disks of a stop request offline,
// works out disk states for the status request and the periodic check, and
// serves the three volume requests (check, mount, unmount) on the handler's
// second instance, which holds no task disks.
//
// Owns: the task list (_task_storage_list, guarded by the base's metadata lock),
// the disks of tasks deleted while running (below), the storage-change listener
// and, as a bl::BLStorageMgr, its own storage facade.
// A delete unmounts nothing (a server deletes a running task and adds it again
// to change it), so a deleted task disk that had a task volume mounted is
// remembered (_deleted_mounted) with the mounts of its task volumes as the
// mount table names them (mount ids and directories: nothing is looked up),
// and the stop-all still takes it offline while one of those mounts remains
// (always, when the delete could not tell), until a stop takes it offline, a
// stop-all succeeds, or it is added again. A stop-all that finds none of them
// left forgets it and leaves it alone: it was moved away by hand.
// clearTaskList does not forget it: a reconnection would otherwise let it
// escape the next stop-all while its volumes stay mounted. An agent restart
// does.
// Short-lived facades serve the scans of the presence probe and the status
// checks and the online step; the facade serialises its libudev context itself.
// Access paths may nest, across disks and within one: a start mounts a path
// after every path of the request that contains it (and unmounts it before
// them), a stop or stop-all takes the disks offline together; where nothing
// nests, disks, volumes and paths go in the message's order.
// Threads: task-pool workers (requests, several at once), the framework client
// thread (clearTaskList), the monitor (checkLoaclResIsNormal) and the
// quorum-disk command thread (stopAllRes). addTaskRes, delTaskRes, clearTaskList
// and stopAllRes wait for the lock; the periodic check only tries it, copies the
// list, probes and judges the copy without it, and writes back as every
// manager does (quv_agent_task_entry.h). Access paths are named as
// QuvPathNames says, outside every lock.
// Start, stop, status and the volume requests take no lock. The remembered
// disks have a mutex of their own, taken after the metadata lock where both
// are held, and only to copy or update the list, never over a host operation.
// Failure: 6044 (a disk or volume cannot be brought online), 6045 (cannot be
// taken offline), 6085 (check volume: a task path is in use), or the message
// reader's code. A disk with an empty serial id matches no host disk; access
// paths and volume names are checked before anything is done. Work done before a
// failure is not undone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bl_fs.h"
#include "bl_storage.h"
#include "bl_storage_mgr.h"
#include "quv_agent_res_manager.h"
#include "quv_agent_storage_monitor.h"
#include "quv_agent_storage_paths.h"
#include "quv_agent_task_entry.h"
#include "quv_common_define.h"

namespace quv {

// The number in a device name from its first decimal digit on ("sdb2" gives 2,
// "nvme0n1" 0); a name without digits gives 0. An empty name is reported on
// standard output and gives -1. Not the mount utilities' QuvUtil function of
// the same name, which logs and gives -1 for a name without digits.
int GetDiskNumberByDiskName(const std::string& disk_name);

// The host operations of the storage facade that the manager uses, as one seam.
// The production form forwards to a bl::BLStorageMgr; tests put a scripted host
// in its place.
class QuvStorageHost {
 public:
  virtual ~QuvStorageHost() = default;
  virtual int ScanAllStorage(std::vector<bl::BlSanDiskInfo>* disks) = 0;
  virtual int offlineDisk(const std::string& serial_id, bool is_force) = 0;
  // Every disk at once, so that a volume mounted inside another one goes
  // first whatever the order (bl::BLStorageMgr::offlineDisks); with
  // `task_offsets`, what holds a volume the task never mounted is left alone.
  // This default takes them one by one, in order, up to the first failure.
  virtual int offlineDisks(const std::vector<std::string>& serial_ids, bool is_force,
                           const bl::BLStorageMgr::TaskOffsets* task_offsets = nullptr) {
    (void)task_offsets;
    for (const std::string& serial_id : serial_ids) {
      if (offlineDisk(serial_id, is_force) != 0) return -1;
    }
    return 0;
  }
  virtual int onlineDisk(bl::BlSanDiskInfo& disk) = 0;
  virtual int umountVolume(std::vector<bl::BlSanVolumeInfo>& vols) = 0;
  // umountVolume that takes from an access path only a mount of the disks
  // named (by serial id or by name) or a stale one, and leaves anything else,
  // answering bl::BL_E_MP_IN_USE (bl::BLStorageMgr::umountTaskPaths); with
  // `owner_disks`, the owners' records of the caller's scan, so no disk is
  // scanned for again. This default is umountVolume.
  virtual int umountTaskPaths(std::vector<bl::BlSanVolumeInfo>& vols, const std::vector<std::string>& owner_serials,
                              const std::vector<std::string>& owner_names,
                              const std::vector<bl::BlSanDiskInfo>* owner_disks = nullptr,
                              const bl::BLStorageMgr::PathNames* names = nullptr) {
    (void)owner_serials;
    (void)owner_names;
    (void)owner_disks;
    (void)names;
    return umountVolume(vols);
  }
  virtual int mountVolume(std::string& access_path, std::string& disk_name, unsigned long long offset) = 0;
  virtual int mountVolume(std::string& access_path, const std::string& lv_name) = 0;
  // Groups of access paths (a task's to a group) as the kernel names a mount
  // made there, each group within a bound of its own
  // (bl::FsOp::CanonicalPathGroups); `looked_up` gets false where a lookup
  // failed.
  virtual std::vector<std::vector<std::string>> CanonicalGroups(const std::vector<std::vector<std::string>>& groups,
                                                                std::vector<std::vector<bool>>* looked_up);
  // A count that grows when the mount table may have changed
  // (bl::FsOp::MountTableGeneration).
  virtual uint64_t MountTableGeneration();
  // The mounts of the volumes at `dev_paths`, by id and directory as the
  // mount table names them (bl::FsOp::MountsOfDevices); false when that
  // cannot be told.
  virtual bool MountsOf(const std::vector<std::string>& dev_paths, std::vector<bl::BlMountEntry>* mounts);
  // True when a file system still holds the volume's device though no mount
  // here shows it (bl::BLStorageMgr::VolumeHeld): an exclusive open, no
  // process, nothing read from the device.
  virtual bool VolumeHeld(const std::string& dev_path);
};

class QuvAgentStorageMgr : public QuvAgentResMgr, public bl::BLStorageMgr {
 public:
  // Blocks the calling thread for the given milliseconds.
  using Sleeper = std::function<void(int)>;

  // host: null for the real facades (the manager's own and short-lived ones);
  // otherwise it serves every host operation. sleeper: the probe's and the
  // checks' waits; the default sleeps until the agent's stop request, so a
  // stopping agent never waits out a probe.
  explicit QuvAgentStorageMgr(std::shared_ptr<QuvStorageHost> host = nullptr, Sleeper sleeper = Sleeper());
  ~QuvAgentStorageMgr() override;

  int scanAllRes(void* msg) override;
  int StartRes(void* msg) override;
  int StopRes(void* msg) override;
  void clearTaskList() override;
  int addTaskRes(void* msg) override;
  int delTaskRes(void* msg) override;
  int checkResIsNormal(void* msg) override;
  int checkLoaclResIsNormal(void* msg) override;
  int stopAllRes() override;
  bool init() override;

  // Volume requests (control codes 13, 12 and 11).
  int checkVolumeList(void* msg);
  int mountSelectVolume(void* msg);
  int deleteSelectVolume(void* msg);

  // True when the task list is not empty.
  bool isCheck();
  // The periodic check reports a normal pass here with false; the manager
  // keeps no flag, so it does nothing.
  void setCheckFlag(bool flag);
  // No operation of the agent asks for a disk's path: sets nothing, returns 0.
  int getDiskPathBySerialId(const std::string& serial_id, std::string& path);
  // Erases from `vols`, for each volume of `del_vols` in order, the first one
  // with the same access-path list. 0 when `del_vols` is empty or every one was
  // found; -1 when `vols` is empty or at the first that is not there (logged),
  // the ones before it staying erased.
  static int _delStorageVolInfo(const std::vector<QuvVolumeInfo>& del_vols, std::vector<QuvVolumeInfo>& vols);
  // A copy of the task list, for inspection.
  std::vector<QuvStorageInfo> TaskList();
  const QuvAgentStorageMonitor& Monitor() const { return _monitor; }

  // One volume of a mount request's release: the host's volume at the task
  // volume's offset, unmounted from wherever it is mounted.
  struct Release {
    size_t disk;
    size_t vol;
    bool found;  // the host's disk has a volume at that offset
    bl::BlSanVolumeInfo local;
  };

  // Request records of the facade: serial id and volumes (name, offset, paths).
  static std::vector<bl::BlSanDiskInfo> transQuvStorageInfoToBlDiskInfo(const std::vector<QuvStorageInfo>& disks);

  // The request's "storage" list; the reader's code (logged) when unreadable.
  static int readStorageList(void* msg, std::vector<QuvStorageInfo>* disks);

  // Matching rules. An empty serial id matches no disk.
  // True when `name` names the disk with serial id `serial_id` and SCSI
  // serial `scsi`: one of them, the SCSI serial only when not empty.
  static bool NamesDisk(const std::string& serial_id, const std::string& scsi, const std::string& name);
  // The first scanned disk that `serial` names (NamesDisk), logged as rule 1 says.
  static const bl::BlSanDiskInfo* findDiskInLocalSanList(const std::string& serial,
                                                         const std::vector<bl::BlSanDiskInfo>& scan);
  // The serial id under which the host knows the disk named `serial` (by its own
  // serial id or by its SCSI serial); `serial` itself when no disk has it.
  static std::string ResetStorageNodeSerailToSanSerail(const std::string& serial,
                                                       const std::vector<bl::BlSanDiskInfo>& scan);
  // True when serial ids `a` and `b` (neither empty) name one disk, directly
  // or translated against `scan` (a disk named by its SCSI serial).
  static bool SameDisk(const std::string& a, const std::string& b, const std::vector<bl::BlSanDiskInfo>& scan);
  // The first volume of the disk that starts at `offset`, or null.
  static const bl::BlSanVolumeInfo* findVolumeByOffset(const bl::BlSanDiskInfo& disk, uint64_t offset);
  // True when `path` is a mount directory of a volume of a disk that holds the
  // root or boot file system: such a path is never unmounted.
  // `path` is its name (QuvNameIsMountDir): the caller names it first.
  static bool isSystemMountPath(const std::string& path, const std::vector<bl::BlSanDiskInfo>& scan);

 private:
  // The manager's own facade, or the injected host.
  QuvStorageHost& _Own();
  // A facade for one operation, or the injected host.
  std::shared_ptr<QuvStorageHost> _ShortLived();

  // Access paths (absolute, never "/") and, on request, volume names (no "/",
  // "..", or control characters) of a request disk or list; false, logged, at
  // the first bad one.
  static bool _ValidTaskValues(const QuvStorageInfo& disk, bool with_volume_names);
  static bool _ValidTaskValues(const std::vector<QuvStorageInfo>& disks, bool with_volume_names);
  // A scan with the own facade; a failure is logged with `failure_line` and
  // whatever the scan returned is used.
  std::vector<bl::BlSanDiskInfo> _OwnScan(const char* failure_line, bool* failed = nullptr);

  // A disk of a task deleted while a task volume of it was mounted.
  struct Deleted {
    std::string serial_id;  // as the host knows it (as named, when the delete could not scan)
    std::string scsi;       // its SCSI serial, as the delete's scan gave it
    bool told = false;      // the delete could tell where its task volumes were mounted
    std::vector<std::string> dev_paths;    // the task volumes' nodes
    std::vector<uint64_t> offsets;         // the task volumes' offsets
    std::vector<bl::BlMountEntry> mounts;  // their mounts then, as the mount table named them
  };
  // The deleted disks a delete erases from the task list (the lock held):
  // those a task volume of keeps mounted, by the delete's `scan` (all, when
  // it failed), their mounts still to be read.
  std::vector<Deleted> _EraseDeleted(const std::vector<QuvStorageInfo>& disks,
                                     const std::vector<bl::BlSanDiskInfo>& scan, bool scan_failed);
  // Reads the mounts of each deleted disk's task volumes from the mount table
  // (nothing that can hang on a disk) and remembers it; the lock held.
  void _RememberDeleted(std::vector<Deleted> deleted);
  // Forgets the remembered deleted disks that one of `serials` names (rule 1,
  // or the same disk by translation against `scan`).
  void _ForgetDeleted(const std::vector<std::string>& serials, const std::vector<bl::BlSanDiskInfo>& scan);
  // Forgets the remembered disk with the serial id of `remembered`.
  void _ForgetRemembered(const Deleted& remembered);
  // True while one of the mounts a delete saw of the disk remains, or when
  // that cannot be told.
  bool _StillMounted(const Deleted& remembered);
  // The serial ids the stop-all releases of the remembered deleted disks, as
  // the host knows them, beyond `taken` (the task disks'): each while one of
  // the mounts its delete saw remains, or when that cannot be told; the others
  // are forgotten, logged.
  std::vector<std::string> _DeletedToRelease(const std::vector<Deleted>& deleted,
                                             const std::vector<bl::BlSanDiskInfo>& scan, bool scan_failed,
                                             const std::vector<std::string>& taken);
  // True when every request disk is on the host; up to `retry_max_times` scans.
  bool _FindTaskDiskInLocalSanDisk(const std::vector<bl::BlSanDiskInfo>& request, int retry_max_times);

  // What a start found before it touches the host: its scan, the request's
  // disks as the host knows them, their paths as the kernel names them.
  struct StartPlan;
  // The plan of a start of `disks` (their serial ids translated); false,
  // logged, when it must not go on.
  bool _PlanStart(std::vector<QuvStorageInfo>& disks, StartPlan* plan);
  // The start's unmounts and mounts in their order; 0 or 6044.
  int _RunStart(const std::vector<QuvStorageInfo>& disks, const StartPlan& plan);
  // The unmount before the mounts of one run of disk `d`'s paths: 0, or 6044
  // when something not the task's is there (the start ends); a failure of
  // another kind is logged and sets `failed` (the disk's later unmounts are
  // left, the start goes on).
  int _StartUnmount(const std::vector<QuvStorageInfo>& disks, size_t d, const StartPlan& plan,
                    std::vector<bl::BlSanVolumeInfo>& vols, bool* failed);
  // The unmount before the mount of access paths of a disk (`vols`, each with
  // paths of one task volume), refused (-1, logged) when any path of the disk
  // is where a system volume is mounted. Only mounts of the `owners` disks
  // (the request's) are taken: bl::BL_E_MP_IN_USE when another is there.
  // `forms`: the disk's paths by volume as the kernel names them;
  // `owner_disks`: the owners' records in `scan` (null when one is missing).
  int _UmountDriveBefMount(const QuvStorageInfo& disk, const std::vector<std::vector<std::string>>& forms,
                           std::vector<bl::BlSanVolumeInfo>& vols, const std::vector<bl::BlSanDiskInfo>& scan,
                           const std::vector<std::string>& owners,
                           const std::vector<bl::BlSanDiskInfo>* owner_disks,
                           const bl::BLStorageMgr::PathNames* names = nullptr);
  int _UpdateStorageInfo(QuvStorageInfo disk);
  static int _UpdateVolumeList(const std::vector<QuvVolumeInfo>& from, std::vector<QuvVolumeInfo>& into);

  // Status checks: wait, scan with a short-lived facade, name the paths, set
  // the states. Neither holds the metadata lock.
  void requestStorageStatus(std::vector<QuvStorageInfo>& disks);
  // The periodic check of a copy of the task list: its findings.
  std::vector<QuvStorageInfo> CheckStorageStatus(std::vector<QuvStorageInfo>& copy);
  // Rules A and B; false (state untouched) for any other expected value.
  bool _SetStateByRule(QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan, const QuvPathNames& names);
  // A disk that reads not running while the file system of one of its
  // volumes is still held, though no mount here shows it: one expected
  // stopped reads running (it is not free); one expected running stays not
  // running. Both are logged.
  void _JudgeHeld(QuvStorageInfo& disk, const std::vector<bl::BlSanDiskInfo>& scan);
  // Names, in one host call (a disk's paths to a group), the access paths of
  // `disks` that need a name (QuvPathNames); `generation`: the mount table's
  // before `scan`.
  void _NamePaths(const std::vector<QuvStorageInfo>& disks, const std::vector<bl::BlSanDiskInfo>& scan,
                  uint64_t generation, QuvPathNames& names);
  // By disk, volume and path: each access path of the request as the kernel
  // names it, all looked up in one host call; `looked_up` gets each path that
  // its lookup named (a path as given, its name).
  std::vector<std::vector<std::vector<std::string>>> _RequestForms(const std::vector<QuvStorageInfo>& disks,
                                                                   bl::BLStorageMgr::PathNames* looked_up = nullptr);
  // One scan after the status wait (a failure is logged and its output used);
  // `generation` gets the mount table's, taken before the scan.
  std::vector<bl::BlSanDiskInfo> _ScanAfterWait(uint64_t* generation);

  // Volume-request steps.
  // 0 all present and mounted, 2 a disk name missing, -1 a volume or path
  // missing; `scan` receives the scan it judged by.
  int _CheckDiskStatus(const std::vector<QuvStorageInfo>& disks, std::vector<bl::BlSanDiskInfo>* scan);
  // A fresh scan's disk named `disk_name`: 0, 6058 (scan failed) or 6059 (no
  // such disk), logged.
  int _ScanNamedDisk(const std::string& disk_name, bl::BlSanDiskInfo* local);
  // The release step of a mount request, per disk: 0 or its failure code.
  std::vector<int> _ReleaseVolumes(const std::vector<QuvStorageInfo>& disks);
  // Releases one volume (unmounted from wherever it is mounted, only its own
  // mounts taken); false, logged, when it cannot be.
  bool _ReleaseOne(const Release& item, const QuvStorageInfo& disk, bool system);
  // The mount step of a mount request: 0 or 6044.
  int _MountVolumes(std::vector<QuvStorageInfo>& disks);

  using Entry = QuvTaskEntry<QuvStorageInfo>;
  std::vector<Entry> _task_storage_list;
  QuvRevisions _revisions;
  // The names of the task disks' access paths (and of the status requests').
  QuvPathNames _path_names;
  // The deleted disks the stop-all still owes, in the order of their deletes.
  std::vector<Deleted> _deleted_mounted;
  std::mutex _deleted_lock;
  QuvAgentStorageMonitor _monitor;
  uint32_t _handle;
  std::shared_ptr<QuvStorageHost> _host;
  std::unique_ptr<QuvStorageHost> _own_facade;
  Sleeper _sleep;
};

}  // namespace quv

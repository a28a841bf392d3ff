// The storage facade: the one class through which the agent works on the
// host's disks and volumes. It scans every disk with its volumes, takes disks
// offline (unmounts each mounted volume, a volume mounted inside another one
// first, with force killing the processes that use exactly that mount), brings
// a disk online (mounts its volumes at the access paths of a disk record),
// mounts one volume and unmounts a list.
//
// bl::BLStorageMgr owns its Linux disk scanner (and through it a libudev
// context); instances are independent and keep no disk list between calls.
// Task-pool workers, the monitor and the quorum-disk threads call it; it takes
// no lock of its own and does not serialise mounts of one directory. The thread
// base is never started. Access paths are checked before anything is done (see
// bl::FsOp::IsValidAccessPath); a disk that holds "/" or /boot is never taken
// offline. Failures are returned as int codes with a debug trace line; partial
// work is not undone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bl_storage.h"
#include "bl_thread.h"

namespace bl {

class BlLinuxStorageMgr;

// Listener for storage changes; Linux never sends one.
class BLStorageMonitor {
 public:
  virtual int notifyStorageChange(int type, void* msg);
};

class BLStorageMgr : public BlThread {
 public:
  BLStorageMgr();
  ~BLStorageMgr() override;

  bool Run() override;

  int init();
  void destory();

  // Fills an empty list; -1 (list untouched) when it holds anything. With
  // scan_lvm, every LVM volume group follows the disks as a pseudo-disk.
  int ScanAllStorage(std::vector<BlSanDiskInfo>* disk_info, bool scan_lvm, bool skip_multipath_member);
  // 0 when no disk carries the serial id (an empty one matches none) or every
  // access path of the disk was unmounted; -1 when the scan fails, the disk
  // cannot be read, holds "/" or /boot, or an unmount fails.
  int offlineDisk(const std::string& serial_id, bool is_force);
  // offlineDisk of several disks at once, so that a volume mounted inside
  // another one, of this disk or of another, is unmounted before it; where
  // nothing nests, disk by disk in the order given. A mount in the way that is
  // none of the disks' (made inside a volume, or covering one) fails the
  // offline before anything is unmounted, unless is_force: then one made
  // inside a volume is unmounted with its users ended, one covering a volume
  // detached with its users left alone, each logged.
  // A disk that cannot be read or is refused (it holds "/" or /boot, or a bad
  // access path) fails the offline once the disks before it are offline, as
  // when they went one by one; the disks after it are not touched.
  // With `task_offsets` (one list per serial id: the starts, in 512-byte
  // sectors, of the volumes the caller's task names on that disk), a volume
  // the task does not name and that no mount showed when the offline began is
  // one the task never mounted: whatever still holds its device is left alone
  // and does not fail the offline. Without, every volume counts.
  using TaskOffsets = std::vector<std::vector<unsigned long long>>;
  int offlineDisks(const std::vector<std::string>& serial_ids, bool is_force,
                   const TaskOffsets* task_offsets = nullptr);
  // Mounts every volume of the record at its access paths.
  int onlineDisk(BlSanDiskInfo& disk_info);
  int umountVolume(std::vector<BlSanVolumeInfo>& vol_list);
  // umountVolume of a task's access paths: a path gives up only a mount of
  // one of the disks with these serial ids or names (through any of
  // their device nodes, a bind mount of a folder of theirs too) or a stale one
  // (its device node gone: detached lazily), however many are stacked there.
  // Anything else mounted at a path of the list (another task's volume, a
  // mount of the administrator's), on top or under a mount of the task's, is
  // left as it is and logged with the path: BL_E_MP_IN_USE, before anything
  // is unmounted when it is there from the start. A stale mount is detached
  // with a warning. A path where none of these is mounted fails as in
  // umountVolume (-1), and the later paths are left. With `owner_disks` (the
  // owners as a scan gave them, a start's), their device numbers come from
  // those records and owner_serials is not scanned for again. With `names`
  // (a path as given, its canonical form as the caller looked it up), a path
  // found there is not looked up again.
  using PathNames = std::vector<std::pair<std::string, std::string>>;
  int umountTaskPaths(std::vector<BlSanVolumeInfo>& vol_list, const std::vector<std::string>& owner_serials,
                      const std::vector<std::string>& owner_names = std::vector<std::string>(),
                      const std::vector<BlSanDiskInfo>* owner_disks = nullptr, const PathNames* names = nullptr);
  // The volume at `offset` (512-byte sectors) of the disk named disk_name.
  int mountVolume(std::string& access_path, std::string& disk_name, unsigned long long offset);
  // The logical volume "/dev/mapper/<lv_name>".
  int mountVolume(std::string& access_path, const std::string& lv_name);
  int getDevFileSystemType(std::string dev_path, int* file_type);

  // True when the disk holds the root or boot file system: its own boot flag, a
  // volume's system or boot flag, or a volume mounted at "/", "/boot" or
  // "/boot/efi". Such a disk is never taken offline nor written raw.
  static bool HoldsSystem(const BlSanDiskInfo& disk);
  // True when a file system still holds the volume's block device at
  // `dev_path` though no mount here shows it (lazily detached while in use,
  // or mounted in another mount namespace): an exclusive open of the node, no
  // process, nothing read from the device, so it cannot hang on a disk.
  static bool VolumeHeld(const std::string& dev_path);

  // Placeholders of operations that only other platforms have.
  int SetActivePartition(int disk_number, unsigned long long offset, bool is_boot);
  int setDiskSignature(int disk_number, int mbr_sig, std::string& gpt_sig);
  int getDiskSignature(int disk_number, int& mbr_sig, std::string& gpt_sig);
  int onlineDisk(int disk_num);
  int addStorageMonitor(void* monitor, uint32_t& handle);
  int delStorageMonitor(uint32_t handle);
  int getVolumeSize(std::string drive_letter, unsigned long long& vol_size);
  bool monitorStorage();

 private:
  std::unique_ptr<BlLinuxStorageMgr> _data;  // null before init and after destory
};

}  // namespace bl

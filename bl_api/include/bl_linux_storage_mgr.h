// The Linux disk scan: which block devices are disks, their identity, size,
// bus and kind, their volumes with start, size, file system and mount
// directories, finding a disk again by serial id or name, and mounting a volume.
//
// bl::BlLinuxStorageMgr reads /sys/block, /proc/partitions, the udev database
// and /etc/mtab afresh on every call and keeps no state between calls; its
// owner, the storage facade (bl_storage_mgr.h), is its only user. Threads as for
// bl::udev_proc. A disk whose identity cannot be read is left out of a scan,
// as is a multipath disk whose device-mapper name (from the udev database) is
// empty or holds "/", ".." or a control character; the scan fails only when
// /sys/block cannot be read. A disk is online while one of its volumes is
// mounted (or its cut-short unmount settles), else offline, except that an
// unmounted disk with a volume that does not answer (a probe of it ran out and
// no look since has read it, bl_device_probe.h) is BL_DS_ERROR: not free to be
// taken, whatever the udev database says of it. Failures are returned with a
// debug trace line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bl_storage.h"
#include "bl_udev.h"

namespace bl {

// Result of the lookups by serial id or name when the walk found no such disk
// (a failed walk gives -1).
const int BL_E_NO_SUCH_DISK = 1;

class BlLinuxStorageMgr : public udev_proc {
 public:
  BlLinuxStorageMgr() = default;
  // As udev_proc's: the property lookups' root folder, the tools' runner and
  // the table of devices that do not answer.
  BlLinuxStorageMgr(const std::string& root, BlArgvRunner runner, BlDeviceProbes& probes)
      : udev_proc(root, std::move(runner), probes) {}
  ~BlLinuxStorageMgr() override = default;

  // Kernel names of the host's disks: sd*, vd*, xvd*, and dm-* multipath disks
  // (DM_UUID with "mpath", no DM_PART); multipath path devices left out on request.
  int getAllDiskBySysBlock(std::vector<std::string>* disk_list, bool skip_multipath_member);
  // The /proc/partitions names of one disk (given by name, not path): its own
  // line and the partitions the kernel lists under it; for a multipath disk its
  // device-mapper node.
  int get_partition_list(const char* dev_path, std::vector<std::string>* ptt_list);
  int getDiskBasicInfo(const std::string& dev_path, BlSanDiskInfo* disk);
  // One volume per partition, the disk itself included; extended MBR partitions
  // are left out.
  int getPartitonInfo(const std::string& dev_path, std::vector<BlSanVolumeInfo>* vol_list);
  int getDiskInfoByPath(const std::string& dev_path, BlSanDiskInfo* disk);
  int scanAllStorage(std::vector<BlSanDiskInfo>* disk_list, bool skip_multipath_member);

  // 0 and the disk's /dev path, BL_E_NO_SUCH_DISK, or -1 when the walk failed.
  // An empty serial id matches no disk.
  int getDiskPathByName(const std::string& disk_name, std::string& dev_path);
  int getDiskPathBySerialId(const std::string& serial_id, std::string& dev_path);
  // As getDiskPathBySerialId, then the disk read in full (-1 when that fails).
  int getDiskInfoBySerialId(const std::string& serial_id, BlSanDiskInfo* disk);

  // Mounts the volume that starts at `offset` (512-byte sectors) of the disk
  // found by serial id, or by name, at every directory of the list.
  int mountVolume(const std::string& serial_id, unsigned long long offset,
                  std::vector<std::string>& access_path);
  int mountVolume(std::vector<std::string>& access_path, const std::string& disk_name,
                  unsigned long long offset);
  int mountVolume(std::vector<std::string>& access_path, const std::string& lv_name);
  // 0 (nothing mounted) when no volume starts at `offset`.
  int _mountVolume(BlSanDiskInfo& disk_info, unsigned long long offset, std::vector<std::string>& access_path);
  // Mounts "/dev/mapper/<logic_volume>"; a name with "/" or ".." is refused.
  int mountLogicVolume(std::vector<std::string>& access_path, const std::string& logic_volume);

  // Appends one pseudo-disk per LVM volume group (not partial): its physical
  // volumes, then its logical volumes with their mount directories. Always 0.
  int scanLogicVolumeInfo(std::vector<BlSanDiskInfo>& disk_list);
  // A volume group or logical volume name in device-mapper form: every "-" doubled.
  std::string _ConvertLvName(const std::string& lv_name);

  int getDevFsType(std::string& dev_path, int* fs_type);
  // Mount type name of a file-system type; empty for types that are not mounted.
  std::string getFsName(int fs_type);
  std::string transDevNameToDevPath(const std::string& dev_name);
  // The path without "/dev/"; empty for a path of 256 characters or more.
  std::string transDevPathToDevName(const std::string& dev_name);
  int getDevPathByIdByDevname(const std::string& dev_path, std::string& dev_path_by_id);
  int getBlockInfo(BlSanDiskInfo* disk);
};

}  // namespace bl

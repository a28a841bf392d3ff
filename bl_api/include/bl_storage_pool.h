// Storage pools. A pool is an LVM volume group holding one logical volume named
// `lvname` ("lv") with an ext4 file system, mounted at a directory and recorded in
// /etc/fstab so that it is mounted again at boot. Here are the checks that decide
// which block devices may become pool devices, the probes of a candidate device,
// the file-system and volume-group commands, the pool class bl::Storagemgt, and
// the command drivers that run it from a program's argument vector.
//
// Nothing here keeps state: every call works on the host as it finds it (LVM
// tools, ext4 tools, /proc, the udev data files, /etc/fstab), so any thread may
// call it, but two calls on one pool or on /etc/fstab are not coordinated. Tools
// run as argument vectors; group and pool names must follow LVM's rules, device
// paths and mount directories must be absolute and free of control characters,
// and a refused value is the call's failure with nothing done. Results are
// 0 / -1 (int) or true / false; failures are traced (TraceLog), the drivers and
// the disk-level operations also print on standard output. Partial work of a
// failed pool operation is not undone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bl_storage.h"

// The one logical volume of every pool: the volume of pool V is /dev/V/lv.
extern const char lvname[10];

// File-system commands on the pool's logical volume; 0, or -1 when the command
// fails or the name is refused.
int MKFS(const char* vgname);  // mkfs.ext4
int FSCK(const char* vgname);  // fsck -f -y; the command line is traced in every case
// Grows the file system to the logical volume's size when the group holds
// exactly one logical volume (0 and nothing done for none or several); -1 when
// "lvs" fails, its line is unusable, or resize2fs fails.
int FSRS(const char* vgname);

// Probes of a candidate device. The udev data file is /run/udev/data/b<major>:<minor>.
// SN receives the device's ID_SERIAL, for a partition followed by "+" and its
// start sector; SN is left alone when the file has no serial. -1 when the udev
// data file cannot be opened.
int GetSNbyDevPath(const char* devpath, int major, int minor, std::string& SN);
// Size in bytes (BLKGETSIZE64, else BLKGETSIZE sectors, else 0); -1 when the
// device cannot be opened.
int GetAvailStorageSize(const char* devpath, uint64_t* pdevsize);
// Fibre Channel ("-fc-" in a by-path name of the udev data file): flag set to 1.
int IsFCSAN(int major, int minor, int* pflag);
// BL_ST_FC_SAN, BL_ST_IP_SAN ("-iscsi-"), whichever comes first, else BL_ST_LOCAL.
int GetAvailStorageType(int major, int minor, bl::BLStorageType* pdevtype);

// The availability tests: each sets *pflag to 1 when the device is not usable
// and never clears it. 0, or -1 when the test could not be made.
int IsBusy(const char* devpath, int* pflag);          // no exclusive open
int IsParted(const char* devpath, int* pflag);        // first MBR entry has a size
int IsMounted(const char* devpath, int* pflag);       // in /proc/mounts under this exact path
int IsSizeTooSmall(const char* devpath, int* pflag);  // below 4096 sectors of 512 bytes
int IsAddedToVG(const char* devpath, int* pflag);     // a physical volume of a group
// The five tests in that order, stopping at the first failure or flag.
int ScanAvailStorageFilter(const char* devpath, int* pflag);

// Volume-group steps of the pools; 0 or -1.
// A group of the one device with the logical volume over all of it; pool_id
// receives the group's UUID.
int CreateVG(const char* pool_name, const char* devpath, std::string& pool_id);
int RemoveVG(const char* vgname);
// Adds the device to the group and grows the logical volume to the group's size.
int AddDevToVG(const char* vgname, const char* devpath);
// lvresize of the pool's logical volume to vgsize bytes (whole MiB, rounded down).
int ResizeLVbyCmd(const char* vgname, uint64_t vgsize);

namespace bl {

// A block device that may become a pool device.
struct StorageDevGen {
  std::string SN;        // serial, "+start" appended for a partition; empty when udev has none
  std::string devpath;   // "/dev/" + the /proc/partitions name
  BLStorageType devtype = BL_ST_UNKOWN;
  uint64_t devsize = 0;  // bytes
};

// One pool.
struct StoragePoolGen {
  std::string pool_name;   // the volume group's name
  std::string pool_id;     // the volume group's UUID
  uint64_t totalsize = 0;  // bytes
  uint64_t availablesize = 0;
};

class Storagemgt {
 public:
  // Group, logical volume and file system; pool_info gets pool_id and pool_name.
  bool CreatePool(const std::string& pool_name, const std::string& devpath, StoragePoolGen& pool_info);
  // Removes the group; the pool's mount and /etc/fstab line stay.
  bool DestroyPool(const std::string& pool_name);
  // Adds the device, checks the file system and grows it.
  bool AddDevToPool(const std::string& pool_name, std::string devpath);
  // Does nothing; true.
  bool PoolRemoveDevs(const std::vector<std::string>& devs);
  // Mounts /dev/mapper/<group>-lv (device-mapper name, "-" doubled) at mount_dir
  // as ext4 and appends its /etc/fstab line. A pool already mounted there from
  // that device is not mounted again, and an identical line is not added twice.
  bool PoolMount(const std::string& pool_name, const std::string& mount_dir);
  // Unmounts mount_dir and removes every /etc/fstab line whose mount point is
  // exactly mount_dir; false (the unmount stands) when there was none.
  bool PoolUnMount(const std::string& mount_dir);
  // Sizes of the file system mounted at mount_dir (statfs); the names are not touched.
  bool GetStoragePoolInfo(const std::string& mount_dir, StoragePoolGen* ppool);
  // Every /proc/partitions device that passes the availability filter; the list
  // must be empty.
  bool ScanAllAvailStorages(std::vector<StorageDevGen>& devs);
  // The disk list of the udev-database scan (bl_storage_udevdb.h) into an empty
  // list; 0 (list untouched when it was not empty) or the scan's failure.
  int ScanAllStroage(std::vector<BlSanDiskInfo>& disks);
  // Forced unmount of every mounted volume of the online disks with this serial
  // (an empty serial matches none); a disk holding "/" or /boot is refused (-1).
  int offlineDisk(std::string _serial_id);
  // Mounts the volumes of the disks with the record's serial whose offsets match
  // the record's volumes, at their access paths; -1 when no disk matches.
  int onlineDisk(BlSanDiskInfo& disk_info);
};

}  // namespace bl

// Command drivers: a disk listing and a disk's volumes online or offline, each
// printed on standard output. testSuit takes a program's arguments (index 1 is
// the sub-command "scan", "online" or "offline") and waits for Enter on standard
// input before it runs; the others take the arguments after the sub-command.
int testSuit(int argc, char** argv);
void testScanAllStorage();
int testScanDisk(int argc, char** argv);
// Serial id, volume offset (decimal) and mount path, in an even count of
// arguments of at least four (the fourth and later ones are not looked at);
// any other count is refused with -1.
int testOnlineDisk(int argc, char** argv);
// Serial id.
int testOfflineDisk(int argc, char** argv);

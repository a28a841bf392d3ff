// The older disk scan of the storage pools: the host's SCSI-named disks ("sd"
// links of /sys/block) with size, device state, WWN and storage type, each disk's
// volumes from /proc/partitions with file-system type, size and offset from the
// older udev database (/dev/.udev/db/block:<name>), the mount directories of a
// device in /proc/mounts (device paths compared exactly), and mounting and
// unmounting a volume. The agent's own scan is bl::BLStorageMgr's; this one
// serves bl::Storagemgt (bl_storage_pool.h).
//
// Free functions without state: every call reads the host afresh, any thread may
// call them, and nothing coordinates two calls on one device or directory. Names
// are kernel names (no "/", no control characters), paths absolute; "mount",
// "umount" and the kill of a mount's users run as argument vectors. Results are
// 0 / -1 unless stated; most failures print a line on standard output, some go to
// the trace log. Serials and WWNs are the database text after the key, line feed
// included, as the disk list holds and compares them.
#pragma once

#include <string>
#include <vector>

#include "bl_storage.h"

// The folder of the older udev database: one file "block:<name>" per device.
// The readers of those files take another folder as their last argument (fuzz
// targets point it at a fixture).
extern const char* const kOldUdevDbDir;

// One record (only disk_name set) per "sd" link of /sys/block, appended.
int getAllDiskBySysBlock(std::vector<bl::BlSanDiskInfo>& disks);
// File-system type, size and offset of one /proc/partitions name.
int getPartitionInfo(const char* name, bl::BlSanVolumeInfo& vol, const std::string& db_dir = kOldUdevDbDir);
// The disk's volumes (its own line and its partitions) into an empty list:
// scanPartitionInfo keeps the mounted ones with their mount directories as access
// paths, getAllPartiton keeps all without. 0 (also when the list was not empty,
// which is left alone, or /proc/partitions cannot be read).
int scanPartitionInfo(const char* disk, std::vector<bl::BlSanVolumeInfo>& vols);
int getAllPartiton(const char* disk, std::vector<bl::BlSanVolumeInfo>& vols);
// Size, state, WWN (as serial_id) and storage type; the first failing step's result.
int getDiskBaseInfo(const char* disk, bl::BlSanDiskInfo& info);
// getDiskBaseInfo, then the mounted volumes into vol_info.
int getDiskInfo(const char* disk, bl::BlSanDiskInfo& info);
// Every "sd" disk whose information could be read, appended; a disk without a
// mounted volume is BL_DS_OFFLINE. -1 when /sys/block cannot be read.
int getAllDiskInfo(std::vector<bl::BlSanDiskInfo>& disks);

// /sys/block/<disk>/device/state: "running" is online, "offline" offline.
int getDiskStateByDeviceState(const char* disk, bl::BLDevStatus& state);
// Writes "running" (flag 1) or "offline" into the state file; -1 when it is
// missing or the write fails.
int onlineDiskByDeviceState(const char* disk, int flag);
int getDiskDriveType(const char* disk, bl::BLStorageType& type, const std::string& db_dir = kOldUdevDbDir);
int getDiskWWNByUdev(const char* disk, std::string& wwn, const std::string& db_dir = kOldUdevDbDir);
int getDiskSerialIdByUdev(const char* disk, std::string& serial, const std::string& db_dir = kOldUdevDbDir);
// Name of the first wwn-, scsi- or ata- link of /dev/disk/by-id that leads to the
// disk (or, for a partition, to its disk).
int getDiskSerialIdByDev(const char* disk, std::string& serial);
// Kernel name behind the by-id link "wwn-<id>".
int getDevNameByDevId(const char* wwn_id, std::string& name);
// Reads a link's text into buf (at most len - 1 bytes, no terminator added):
// 0 when read, -1 when not.
int getLinkName(const char* link, char* buf, int len);
// Leading "ext4", "ext3", "ext2" or "fat32"; FS_UNKOWN otherwise.
bl::BlFileSystemType getFileSystemType(const char* text);
// Exactly "mbr" or "gpt"; PT_UNKOWN otherwise.
bl::BlPartitionType getPartitionType(const char* text);
// 0 when the file can be opened for reading.
int checkFileIsExist(const char* path);

// Appends every directory at which the device (this exact path) is mounted.
int getMountInfo(const char* dev, std::vector<std::string>& dirs);
// Mounted at all (path null), or at that directory.
bool checkDevIsMount(const char* dev, const char* path);
// Mounts dev at path (created when missing); 0 when the mount table then shows it.
// Refused (-1) while bl::FsOp::IsSettling(dev, path).
int mountVolume(const char* dev, const char* path);
// Unmounts path; 0 when the mount table then no longer shows dev there.
int umountVolume(const char* dev, const char* path);
// The same after killing the processes that use exactly that mount.
int umountVolumeForce(const char* dev, const char* path);

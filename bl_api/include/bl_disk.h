// Disk inventory of the host: the disks and their partitions as the listing tool
// "/usr/bin/bl_lsblk" reports them, each disk completed with its bus kind and
// serial from "udevadm", mounted partitions measured with statfs; queries on it
// by serial and by partition name, and a block device's size.
//
// bl::BlDisk has static operations only and keeps nothing: every query lists the
// host anew. Any thread may call them. The tools run as argument vectors. No
// operation reports an error: a tool that cannot run or prints nothing gives no
// disks, an unknown kind, an empty serial or a size of 0. Serials are the udev
// text with its line feed, as the inventory holds and compares them; an empty
// serial matches no disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace bl {

enum DiskType {
  DT_UNKOWN = 0,
  DT_IDE = 1,
  DT_SCSI = 2,
  DT_SATA = 3,
};

enum FileSystemType {
  FST_UNKNOWN = 0,
  FST_EXT2 = 1,
  FST_EXT3 = 2,
  FST_EXT4 = 3,
  FST_FAT32 = 4,
  FST_NTFS = 5,
};

// One partition.
struct VolumeInfo {
  int fs_type = FST_UNKNOWN;     // FST_EXT2..FST_EXT4 from the listing, else FST_UNKNOWN
  std::string volume_name;       // kernel name, such as sda1
  uint64_t total_size = 0;       // bytes: statfs when mounted, else the listing's size
  uint64_t free_size = 0;        // bytes: statfs free blocks when mounted, else total_size
  uint64_t disk_start_offset = 0;  // 512-byte sectors, from sysfs
  bool is_system = false;        // not filled by the inventory
  bool is_boot = false;          // not filled by the inventory
  int number = 0;                // not filled by the inventory
};

// One disk.
struct DiskInfo {
  int disk_type = DT_UNKOWN;
  int partition_type = 0;        // listed disks: 1, or 2 when a partition's type text holds "0x8" (MBR)
  std::string name;              // kernel name, such as sda
  std::string disk_serial;       // udev ID_SERIAL with its line feed; empty when unknown
  uint64_t total_size = 0;       // bytes
  uint64_t free_size = 0;        // total_size less what mounted partitions use
  std::vector<VolumeInfo> volumes_info;  // in listing order
};

class BlDisk {
 public:
  // Appends every device of type "disk" of "bl_lsblk -JOb".
  static void GetAllDisksInfo(std::vector<DiskInfo>& disks);
  // Appends the children of type "part" of one disk; part_type becomes 2 when one
  // of them is an MBR partition, total_used_space the space used on the mounted ones.
  static void GetAllPartionsOfDisk(const Json::Value& partions, const std::string& disk_name,
                                   std::vector<VolumeInfo>& volumes_info, int* part_type,
                                   uint64_t* total_used_space);
  // DT_SCSI, DT_SATA or DT_IDE from the device's udev properties, else DT_UNKOWN.
  static void GetDiskType(const std::string& path, int* type);
  // When "bl_lsblk -p" lists the device path: true, and disk_id receives the
  // device's ID_SERIAL followed by a line feed (empty when udev has none).
  static bool GetHardDiskIDByName(std::string path, std::string& disk_id);

  // The first disk with this serial: its figures and volumes (appended).
  static bool DiskGetInfo(const std::string& disk_serial, DiskInfo& disk_info);
  static bool DiskGetVolumesInfo(const std::string& disk_serial, std::vector<VolumeInfo>& volumes_info);
  // The first partition of that kernel name: fs_type, sizes, name and offset are copied.
  static bool VolumeGetInfo(const std::string& volume_name, VolumeInfo& volume_info);
  // The serial of the partition's disk; empty when no listed partition has the name.
  static std::string VolumeGetDiskSerial(const std::string& volume_name);

  // Size in bytes of the block device at the path (BLKGETSIZE64); 0 when it
  // cannot be opened or asked.
  static uint64_t VolumeGetTotalSize(const std::string& volume_name);
};

}  // namespace bl

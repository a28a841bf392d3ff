/*
 * Builds an inventory of the machine's whole disks and their partitions from the block-device
 * listing, udevadm output, sysfs and statfs, and answers lookups by disk serial or volume name
 * from it. GetAllDisksInfo walks each "disk" entry, sets its bus type and serial from udev, and
 * passes its "part" children to GetAllPartionsOfDisk, which sizes them and returns the used bytes
 * that give the disk its free size. No state is kept between calls: each lookup rebuilds the whole
 * inventory and runs the external tools again. VolumeGetTotalSize alone asks the device itself,
 * through an ioctl.
 */
#include "bl_disk.h"

#include <fcntl.h>
#include <json/json.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bl_function.h"
#include "bl_log.h"
#include "bl_storage_unit.h"
#include "bl_udev.h"
#include "bl_util.h"

namespace bl {

namespace {

// Passes the call site (file, line, function) to TraceLog ahead of the format and its arguments.
#define DISK_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// Matched anywhere in a line, since udevadm puts a prefix such as "E: " before each property.
const char kSerialKey[] = "ID_SERIAL=";

// A member of a listing object as text: strings as they are, numbers and
// booleans as their decimal text, anything else (absent, null) empty.
std::string Text(const Json::Value& object, const char* key) {
  if (!object.isObject()) return std::string();
  const Json::Value& value = object[key];
  // Numbers come back as their decimal text, so a size the listing gives as a number and one it
  // gives as a string both reach Number the same way.
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return std::string();
}

uint64_t Number(const std::string& text) { return BlUtil::BlStringToNum<uint64_t>(text); }

// What udev knows of the device, as "udevadm info --query=all" prints it.
std::string UdevQuery(const std::string& path) {
  BlExecResult result;
  BlFunction::ExeArgv({"udevadm", "info", "--query=all", "--name=" + path}, &result, false, kBL_TOOL_LIMIT_QUERY_MS);
  return result.output;
}

// Only the ext family is told apart; any other filesystem, or none, is FST_UNKNOWN.
int FsType(const std::string& fstype) {
  if (fstype == "ext2") return FST_EXT2;
  if (fstype == "ext3") return FST_EXT3;
  if (fstype == "ext4") return FST_EXT4;
  return FST_UNKNOWN;
}

// Start of the partition on its disk, in 512-byte sectors; 0 when sysfs does not say.
uint64_t StartSector(const std::string& disk_name, const std::string& part_name) {
  // Only names that storage_unit::IsKernelName accepts are joined into the sysfs path.
  if (!storage_unit::IsKernelName(disk_name) || !storage_unit::IsKernelName(part_name)) return 0;
  std::ifstream in("/sys/block/" + disk_name + "/" + part_name + "/start");
  std::ostringstream text;
  text << in.rdbuf();
  return Number(text.str());
}

// True when a line of the plain listing names exactly this device (its name
// column may carry the tree's drawing in front of the path).
bool ListedByPath(const std::string& listing, const std::string& path) {
  std::istringstream words(listing);
  // Each whitespace-separated word is cut at its first slash, so "└─/dev/sda1" is compared as
  // "/dev/sda1", and the rest must equal the path exactly: "/dev/sda1" does not match "/dev/sda".
  for (std::string word; words >> word;) {
    const size_t slash = word.find('/');
    if (slash != std::string::npos && word.compare(slash, std::string::npos, path) == 0) return true;
  }
  return false;
}

// The first disk of the inventory with this serial; false for an empty one.
bool FindBySerial(const std::string& serial, DiskInfo* found) {
  if (serial.empty()) return false;
  std::vector<DiskInfo> disks;
  // The whole inventory is built for every lookup, and the first disk in listing order wins when
  // serials repeat.
  BlDisk::GetAllDisksInfo(disks);
  for (DiskInfo& disk : disks) {
    if (disk.disk_serial != serial) continue;
    *found = std::move(disk);
    return true;
  }
  return false;
}

}  // namespace

void BlDisk::GetAllDisksInfo(std::vector<DiskInfo>& disks) {
  Json::Value devices;
  if (!storage_unit::ListBlockDevices(&devices)) return;
  for (const Json::Value& device : devices) {
    if (Text(device, "type") != "disk") continue;
    DiskInfo disk;
    disk.name = Text(device, "name");
    // Names carrying control characters are skipped rather than turned into device paths.
    if (disk.name.empty() || storage_unit::HasControlChar(disk.name)) continue;
    const std::string path = "/dev/" + disk.name;
    GetDiskType(path, &disk.disk_type);
    GetHardDiskIDByName(path, disk.disk_serial);
    // Stays 1 unless GetAllPartionsOfDisk sees a partition whose parttype text contains "0x8".
    disk.partition_type = 1;
    disk.total_size = Number(Text(device, "size"));
    uint64_t used = 0;
    // A device that is not an object gets a null value, which GetAllPartionsOfDisk treats as
    // having no partitions.
    GetAllPartionsOfDisk(device.isObject() ? device["children"] : Json::Value(), disk.name, disk.volumes_info,
                         &disk.partition_type, &used);
    // Clamped so the unsigned subtraction cannot wrap: a total of 100 with 120 used gives 0, not a
    // huge number.
    disk.free_size = disk.total_size > used ? disk.total_size - used : 0;
    disks.push_back(disk);
  }
}

void BlDisk::GetAllPartionsOfDisk(const Json::Value& partions, const std::string& disk_name,
                                  std::vector<VolumeInfo>& volumes_info, int* part_type,
                                  uint64_t* total_used_space) {
  uint64_t used = 0;
  if (partions.isArray()) {
    for (const Json::Value& child : partions) {
      // Logical volumes and mapper devices on the disk are not its partitions.
      if (Text(child, "type") != "part") continue;
      VolumeInfo vol;
      vol.volume_name = Text(child, "name");
      vol.fs_type = FsType(Text(child, "fstype"));
      if (part_type != nullptr && Text(child, "parttype").find("0x8") != std::string::npos) *part_type = 2;
      const std::string mountpoint = Text(child, "mountpoint");
      struct statfs fs;
      // The swap marker is not a directory, so statfs is never asked about it.
      if (!mountpoint.empty() && mountpoint.find("[SWAP]") == std::string::npos &&
          statfs(mountpoint.c_str(), &fs) == 0) {
        // Example: f_blocks 1000, f_bfree 250, f_bsize 4096 give a total of 4,096,000 bytes,
        // 1,024,000 free and 3,072,000 added to used.
        vol.total_size = static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_bsize);
        vol.free_size = static_cast<uint64_t>(fs.f_bfree) * static_cast<uint64_t>(fs.f_bsize);
        // Only mounted partitions add to used, so space on unmounted ones counts toward the disk's
        // free size.
        used += vol.total_size - vol.free_size;
      } else {
        // Unmounted (or no longer there): the whole partition counts as free.
        vol.total_size = Number(Text(child, "size"));
        vol.free_size = vol.total_size;
      }
      vol.disk_start_offset = StartSector(disk_name, vol.volume_name);
      volumes_info.push_back(vol);
    }
  }
  if (total_used_space != nullptr) *total_used_space = used;
}

void BlDisk::GetDiskType(const std::string& path, int* type) {
  if (type == nullptr) return;
  *type = DT_UNKOWN;
  if (!storage_unit::IsDevicePath(path)) return;
  const std::string udev = UdevQuery(path);
  // Checked in this order, so a device reporting both ID_SCSI=1 and ID_ATA=1 is SCSI.
  if (udev.find("ID_SCSI=1") != std::string::npos) {
    *type = DT_SCSI;
  } else if (udev.find("ID_ATA_SATA=1") != std::string::npos) {
    *type = DT_SATA;
  } else if (udev.find("ID_ATA=1") != std::string::npos) {
    *type = DT_IDE;
  }
}

bool BlDisk::GetHardDiskIDByName(std::string path, std::string& disk_id) {
  if (!storage_unit::IsDevicePath(path)) return false;
  BlExecResult listing;
  BlFunction::ExeArgv({kBlLsblkPath, "-p"}, &listing, false, kBL_TOOL_LIMIT_QUERY_MS);
  // A path the lsblk listing does not show is refused before udev is asked, and disk_id is then
  // left as it was.
  if (!ListedByPath(listing.output, path)) return false;
  // Every ID_SERIAL line gives its whole value (an "=" in it included) and a line feed.
  std::string serial;
  std::istringstream lines(UdevQuery(path));
  for (std::string line; std::getline(lines, line);) {
    const size_t key = line.find(kSerialKey);
    // sizeof counts the terminating NUL, hence the -1: "E: ID_SERIAL=ABC_1" yields "ABC_1\n". With
    // no such line the serial is empty and the call still returns true.
    if (key != std::string::npos) serial += line.substr(key + sizeof(kSerialKey) - 1) + "\n";
  }
  disk_id = serial;
  return true;
}

bool BlDisk::DiskGetInfo(const std::string& disk_serial, DiskInfo& disk_info) {
  DiskInfo disk;
  if (!FindBySerial(disk_serial, &disk)) return false;
  disk_info.disk_serial = disk.disk_serial;
  disk_info.name = disk.name;
  disk_info.free_size = disk.free_size;
  disk_info.total_size = disk.total_size;
  disk_info.disk_type = disk.disk_type;
  disk_info.partition_type = disk.partition_type;
  // Appends to whatever the caller's vector already holds; it is not cleared first.
  disk_info.volumes_info.insert(disk_info.volumes_info.end(), disk.volumes_info.begin(), disk.volumes_info.end());
  return true;
}

bool BlDisk::DiskGetVolumesInfo(const std::string& disk_serial, std::vector<VolumeInfo>& volumes_info) {
  DiskInfo disk;
  if (!FindBySerial(disk_serial, &disk)) return false;
  volumes_info.insert(volumes_info.end(), disk.volumes_info.begin(), disk.volumes_info.end());
  return true;
}

bool BlDisk::VolumeGetInfo(const std::string& volume_name, VolumeInfo& volume_info) {
  if (volume_name.empty()) return false;
  std::vector<DiskInfo> disks;
  GetAllDisksInfo(disks);
  for (const DiskInfo& disk : disks) {
    for (const VolumeInfo& vol : disk.volumes_info) {
      // Matches the kernel name from the listing (such as "sda1"), not a /dev path.
      if (vol.volume_name != volume_name) continue;
      volume_info.fs_type = vol.fs_type;
      volume_info.free_size = vol.free_size;
      volume_info.total_size = vol.total_size;
      volume_info.volume_name = vol.volume_name;
      volume_info.disk_start_offset = vol.disk_start_offset;
      return true;
    }
  }
  return false;
}

std::string BlDisk::VolumeGetDiskSerial(const std::string& volume_name) {
  std::vector<DiskInfo> disks;
  GetAllDisksInfo(disks);
  DISK_TRACE("Disk count: %d", static_cast<int>(disks.size()));
  for (const DiskInfo& disk : disks) {
    DISK_TRACE("Volume count: %d", static_cast<int>(disk.volumes_info.size()));
    for (const VolumeInfo& vol : disk.volumes_info) {
      // An empty name never matches, so it falls through to the failure trace and an empty result.
      if (!volume_name.empty() && vol.volume_name == volume_name) {
        DISK_TRACE("VolumeGetDiskSerial success");
        // The serial is returned as built, each value ending in a line feed.
        return disk.disk_serial;
      }
      DISK_TRACE("VolumeGetDiskSerial: %s", vol.volume_name.c_str());
    }
  }
  DISK_TRACE("VolumeGetDiskSerial failed");
  return std::string();
}

uint64_t BlDisk::VolumeGetTotalSize(const std::string& volume_name) {
  storage_unit::Fd fd(open(volume_name.c_str(), O_RDONLY | O_CLOEXEC));
  uint64_t size = 0;
  // Gives the size in bytes; 0 when the open or the ioctl fails, which cannot be told from a
  // device of size 0.
  if (fd.get() < 0 || ioctl(fd.get(), BLKGETSIZE64, &size) != 0) return 0;
  return size;
}

}  // namespace bl

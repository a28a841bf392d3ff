// Facts about one block device: udev properties read from the udev database
// files, sysfs attributes through libudev, and file-system type and size from
// "blkid" and "/usr/bin/bl_lsblk" when udev has no answer.
//
// bl::udev_proc owns one libudev context (created by the constructor, released
// by the destructor); every lookup reads its files afresh, nothing is cached.
// The context is used under the object's mutex, so one object may serve several
// threads. Tools run as argument vectors, one argument per path. Failures are
// returned (-1, false or null) with a debug trace line; nothing throws. Values
// longer than the caller's buffer are cut, never overrun it. The constructor's
// root folder is put in front of the files the property lookups read (/dev,
// the two udev databases, /proc/partitions), and its runner runs "blkid" and
// the listing tool (bl_argv_runner.h); sysfs is always the host's. Those tools
// read the device, so they run through the constructor's table of devices that
// do not answer (bl_device_probe.h): a device whose probe ran out is not probed
// again for a while, and the tool readers then fail at once; past that while
// the table reads the device's first sector itself, through the same runner.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bl_argv_runner.h"
#include "bl_device_probe.h"
#include "bl_mutex.h"
#include "bl_storage.h"

struct udev;
struct udev_device;

namespace bl {

// Size of the buffers into which properties and attributes are copied.
const size_t kUdevValueLen = 256;
const size_t kUdevBusLen = 128;

// The block-device listing tool the readers run.
extern const char* const kBlLsblkPath;

// The file-system type of a udev or blkid name ("ext4" and the like);
// FS_UNKOWN for a name it does not know. Exact, case-sensitive.
BlFileSystemType fstype_str_to_number(const std::string& name);

// True when db_file names the device dev_name as a whole: equal to it, or
// ending with ":" or "/" followed by it ("block:ram0", never "block:zram0").
// An empty dev_name matches nothing.
bool match_db_file(const std::string& db_file, const std::string& dev_name);

class udev_proc {
 public:
  // `root`: prefix of the files the property lookups read, empty for the
  // host's own (fuzz targets point it at a fixture folder).
  explicit udev_proc(const std::string& root = std::string(), BlArgvRunner runner = BlExeArgvRunner(),
                     BlDeviceProbes& probes = BlDeviceProbes::Host());
  virtual ~udev_proc();
  udev_proc(const udev_proc&) = delete;
  udev_proc& operator=(const udev_proc&) = delete;

  bool is_init() const { return _udev != nullptr; }

  // Properties from the udev database. dev_name is a path under /dev or a bare
  // kernel name; a symbolic link is followed one level ("/dev/mapper/x" reads
  // the properties of its dm-N node). 0, or -1 when the property is missing.
  int get_propertie_by_key(const std::string& dev_name, const char* key, char* out_data,
                           size_t out_len = kUdevValueLen);
  int getDevInfoFromUdevDB(const char* dev, const char* key, char* out_data,
                           size_t out_len = kUdevValueLen);
  // Appends the database file of the device: a file of /dev/.udev/db when that
  // directory exists, else /run/udev/data/b<major>:<minor>.
  int get_device_db_path(const char* dev, std::string& db_path);
  int get_device_db_path_in_rhel6(const char* dev, std::string& db_path);
  int get_device_db_path_in_rhel7(const char* dev, std::string& db_path);
  // Numbers of the /proc/partitions line whose name is exactly dev.
  int get_dev_partition_info(const char* dev, int* major, int* minor);
  // One "E:KEY=VALUE" line; the value ends at the first CR or LF.
  int getKeyAndValueFromDB(const char* line, std::string& key, std::string& value);
  int _get_propertie_by_key(udev_device* device, const char* key, char* out_data,
                            size_t out_len = kUdevValueLen);

  // Sysfs attributes (through libudev) of a device given as a /dev or /sys path.
  int get_sysattr_by_key(const std::string& dev_name, const char* key, char* out_data,
                         size_t out_len = kUdevValueLen);
  // The caller owns the device (udev_device_unref); null when there is none.
  udev_device* _find_device(const char* id, const char* prefix);
  // Copies the attribute and releases the device in every case.
  int _get_sysattr_by_key(udev_device* device, const char* key, char* out_data,
                          size_t out_len = kUdevValueLen);

  // Typed readers.
  int get_bus_type(const std::string& dev_path, BLStorageBusType& bus_type);
  // ID_SERIAL for ATA disks, ID_SERIAL_SHORT for every other bus.
  int get_serial_id(const std::string& dev_path, std::string& data);
  int get_id_scsi_serail(const std::string& dev_path, std::string& data);
  int get_storage_type(const std::string& dev_path, BLStorageType& data);
  int get_filesystem_type(const std::string& dev_path, BlFileSystemType& fs_type);
  // From "blkid -o export <dev_path>": its "TYPE=" line.
  int get_filesystem_type2(const std::string& dev_path, BlFileSystemType& fs_type);
  // From "/usr/bin/bl_lsblk -J -oNAME,FSTYPE <dev_path>".
  int get_filesystem_type3(const std::string& dev_path, BlFileSystemType& fs_type);
  // ID_PART_ENTRY_TYPE (or UDISKS_PARTITION_TYPE) as a hexadecimal number.
  int get_ptt_type(const std::string& dev_path, int& type);
  int get_partition_type(const std::string& dev_path, BlPartitionType& data);
  int get_ptt_number(const std::string& dev_path, int* ptt_number);
  // Start in 512-byte sectors: the sysfs attribute "start" of the device, or
  // /sys/block/<disk>/<vol>/start (0 for the disk itself).
  int get_ptt_offset(const std::string& dev_path, unsigned long long& offset);
  int get_ptt_offset2(const std::string& disk_name, const std::string& vol_name,
                      unsigned long long& offset);
  // Size in bytes: the device must open (read-only; one known not to answer is
  // not opened and fails), then its sysfs "size"; or
  // /sys/block/<disk>[/<vol>]/size; or "/usr/bin/bl_lsblk -Jb -oSIZE <dev>".
  int get_size(const std::string& dev_path, unsigned long long& data);
  int get_size2(const std::string& disk_name, const std::string& vol_name, unsigned long long& size);
  int get_size3(const std::string& dev_path, unsigned long long& size);
  int get_status(const std::string& dev_name, int& data);

  // Device-mapper facts.
  int dm_get_name(const std::string& dev_path, std::string& dm_name);
  int dm_get_part_num(const std::string& dev_path, int& dm_part);
  int dm_get_uuid(const std::string& dev_path, std::string& dm_uuid);
  int dm_get_serial(const std::string& dev_path, std::string& dm_serial);
  // False while the device is known not to answer (a probe of it ran out):
  // within the retry interval at once, past it after the table's bounded look
  // at its first sector (bl_device_probe.h), which runs through this object's
  // runner. True at once for a device never found not answering.
  bool device_answers(const std::string& dev_path);

  // True when udev marks the device as one path of a multipath disk.
  bool dm_check_multipath_member(const std::string& dev_path);
  // The first entry of /sys/block/<dev_name>/slaves that is an sd, vd, xvd or
  // dm- device, as a bare kernel name.
  bool dm_get_parent_device(const std::string& dev_name, std::string& parent_dev);

 protected:
  // One line of /proc/partitions.
  struct PartitionEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string name;
  };
  // The lines of /proc/partitions that name a device, in order; false when
  // the file cannot be read.
  bool read_partitions(std::vector<PartitionEntry>& entries);

 private:
  // Property as text; false when missing.
  bool Property(const std::string& dev, const char* key, std::string& value, size_t len = kUdevValueLen);

  // The host file at `path` as this object reads it.
  std::string HostPath(const std::string& path) const { return _root + path; }

  udev* _udev;
  std::string _root;
  BlArgvRunner _run;
  BlDeviceProbes* _probes;
  BlMutex _udev_lock;  // libudev objects are not safe for concurrent use
};

}  // namespace bl

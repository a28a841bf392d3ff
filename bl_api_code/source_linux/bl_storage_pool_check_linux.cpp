// Pool device checks, device probes and the pools' file-system commands.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_lvm_manager.h"
#include "bl_storage_pool.h"
#include "bl_storage_unit.h"

using bl::storage_unit::CommandText;
using bl::storage_unit::Fd;
using bl::storage_unit::FilePtr;

const char lvname[10] = "lv";

namespace {

#define POOL_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// The smallest pool device, in 512-byte sectors (2 MiB).
const uint64_t _pv_min_size = 4096;
// Byte of sector 0 where the first MBR entry's sector count (size4) lies.
const size_t kFirstEntrySize4 = 446 + 12;

const char kSerialKey[] = "E:ID_SERIAL=";

std::string UdevDataFile(int major, int minor) {
  return "/run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor);
}

// The device opened for reading; a failure is traced for the calling test.
int OpenForTest(const char* devpath, const char* function) {
  const int fd = devpath != nullptr && bl::storage_unit::IsDevicePath(devpath) ? open(devpath, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) TraceLog(__FILE__, __LINE__, function, "devpath = %s, errno = %d\n", devpath ? devpath : "", errno);
  return fd;
}

// /dev/<group>/lv, or empty when the group name breaks LVM's rules.
std::string PoolVolumePath(const char* vgname) {
  if (vgname == nullptr || !bl::BlLvmManager::IsValidLvmName(vgname)) {
    POOL_TRACE("the volume group name is refused\n");
    return std::string();
  }
  return std::string("/dev/") + vgname + "/" + lvname;
}

// Start sector of a partition, 0 for a whole disk. The drive's geometry tells
// it; devices whose driver has none (loop devices, for one) have the start of
// their partitions in sysfs.
unsigned long PartitionStart(const char* devpath) {
  Fd fd(open(devpath, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  struct hd_geometry geo = {};
  if (ioctl(fd.get(), HDIO_GETGEO, &geo) == 0) return geo.start;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                   std::to_string(minor(st.st_rdev)) + "/start");
  unsigned long start = 0;
  return (in >> start) ? start : 0;
}

// Runs a file-system command on the pool's volume; 0 when it exits with 0. No
// request runs the pools, and a file system's check or resize can take very long
// on a large device: only the stop request ends it.
int RunVolumeCommand(const std::vector<std::string>& argv, const char* function) {
  if (bl::storage_unit::RunTool(argv, bl::kBL_CHILD_UNBOUNDED)) return 0;
  TraceLog(__FILE__, __LINE__, function, "cmd = %s, errno = %d\n", CommandText(argv).c_str(), errno);
  return -1;
}

}  // namespace

int MKFS(const char* vgname) {
  const std::string volume = PoolVolumePath(vgname);
  if (volume.empty()) return -1;
  return RunVolumeCommand({"mkfs.ext4", volume}, __FUNCTION__);
}

int FSCK(const char* vgname) {
  const std::string volume = PoolVolumePath(vgname);
  if (volume.empty()) return -1;
  const std::vector<std::string> argv = {"fsck", "-f", "-y", volume};
  POOL_TRACE("fsck cmd: %s", CommandText(argv).c_str());
  return RunVolumeCommand(argv, __FUNCTION__);
}

int FSRS(const char* vgname) {
  if (PoolVolumePath(vgname).empty()) return -1;
  bl::BlExecResult listing;
  if (!bl::BlFunction::ExeArgv({"lvs", "--noheadings", "--nosuffix", "--units=b", "-o", "lv_path,lv_size", vgname},
                               &listing, false, bl::kBL_CHILD_UNBOUNDED)) {
    POOL_TRACE("lvs of %s failed, exit code %d\n", vgname, listing.exit_code);
    return -1;
  }
  // No logical volume, or several: not a pool's group, left alone.
  if (listing.lines.size() != 1) return 0;
  std::istringstream line(listing.lines[0]);
  std::string path;
  long long size = 0;
  line >> path >> size;
  if (path.empty() || size < 1 || !bl::storage_unit::IsDevicePath(path)) return -1;
  char mib[32];
  snprintf(mib, sizeof(mib), "%lldM", size / 1048576);
  return bl::storage_unit::RunTool({"resize2fs", path, mib}, bl::kBL_CHILD_UNBOUNDED) ? 0 : -1;
}

int GetSNbyDevPath(const char* devpath, int major, int minor, std::string& SN) {
  const unsigned long start = devpath != nullptr ? PartitionStart(devpath) : 0;
  FilePtr f(fopen(UdevDataFile(major, minor).c_str(), "re"));
  if (!f) {
    POOL_TRACE("errno = %d\n", errno);
    return -1;
  }
  std::string line;
  while (bl::BlFile::BlReadLine(f.get(), line)) {
    if (line.compare(0, sizeof(kSerialKey) - 1, kSerialKey) != 0) continue;
    // Everything after the key is the serial, "=" included; only the line end goes.
    std::string serial = line.substr(sizeof(kSerialKey) - 1);
    if (!serial.empty() && serial.back() == '\n') serial.pop_back();
    if (start != 0) serial += "+" + std::to_string(start);
    SN = serial;
    break;
  }
  return 0;
}

int GetAvailStorageSize(const char* devpath, uint64_t* pdevsize) {
  if (devpath == nullptr || pdevsize == nullptr) return -1;
  Fd fd(open(devpath, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    POOL_TRACE("devpath = %s, errno = %d\n", devpath, errno);
    return -1;
  }
  uint64_t bytes = 0;
  unsigned long sectors = 0;
  if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
    bytes = ioctl(fd.get(), BLKGETSIZE, &sectors) == 0 ? static_cast<uint64_t>(sectors) * 512 : 0;
  }
  *pdevsize = bytes;
  return 0;
}

int IsFCSAN(int major, int minor, int* pflag) {
  if (pflag == nullptr) return -1;
  bl::BLStorageType type = bl::BL_ST_UNKOWN;
  if (!bl::storage_unit::StorageTypeOfUdevFile(UdevDataFile(major, minor), true, &type)) {
    POOL_TRACE("errno = %d\n", errno);
    return -1;
  }
  if (type == bl::BL_ST_FC_SAN) *pflag = 1;
  return 0;
}

int GetAvailStorageType(int major, int minor, bl::BLStorageType* pdevtype) {
  if (pdevtype == nullptr) return -1;
  if (!bl::storage_unit::StorageTypeOfUdevFile(UdevDataFile(major, minor), false, pdevtype)) {
    POOL_TRACE("errno = %d\n", errno);
    return -1;
  }
  return 0;
}

int IsBusy(const char* devpath, int* pflag) {
  if (pflag == nullptr) return -1;
  // On Linux an exclusive open of a block device fails while it is mounted or
  // held by another exclusive user; any other failure makes it unusable as well.
  Fd fd(devpath != nullptr ? open(devpath, O_RDWR | O_EXCL | O_CLOEXEC, 0777) : -1);
  if (fd.get() < 0) *pflag = 1;
  return 0;
}

int IsParted(const char* devpath, int* pflag) {
  if (pflag == nullptr) return -1;
  Fd fd(OpenForTest(devpath, __FUNCTION__));
  if (fd.get() < 0) return -1;
  unsigned char sector[512] = {0};
  // A short or failed read leaves zeros: no partition.
  if (pread(fd.get(), sector, sizeof(sector), 0) < 0) POOL_TRACE("devpath = %s, errno = %d\n", devpath, errno);
  for (size_t i = kFirstEntrySize4; i < kFirstEntrySize4 + 4; ++i) {
    if (sector[i] != 0) {
      *pflag = 1;
      break;
    }
  }
  return 0;
}

int IsMounted(const char* devpath, int* pflag) {
  if (devpath == nullptr || pflag == nullptr) return -1;
  std::vector<bl::storage_unit::MountEntry> mounts;
  if (!bl::storage_unit::ReadMounts(&mounts)) {
    POOL_TRACE("errno = %d\n", errno);
    return -1;
  }
  for (const bl::storage_unit::MountEntry& m : mounts) {
    if (m.device == devpath) {
      *pflag = 1;
      break;
    }
  }
  return 0;
}

int IsSizeTooSmall(const char* devpath, int* pflag) {
  if (pflag == nullptr) return -1;
  Fd fd(OpenForTest(devpath, __FUNCTION__));
  if (fd.get() < 0) return -1;
  uint64_t bytes = 0;
  if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
    POOL_TRACE("errno = %d\n", errno);
    return -1;
  }
  if (bytes / 512 < _pv_min_size) *pflag = 1;
  return 0;
}

int IsAddedToVG(const char* devpath, int* pflag) {
  if (pflag == nullptr) return -1;
  if (devpath != nullptr && !bl::BlLvmManager::GetVGByDevice(devpath).empty()) *pflag = 1;
  return 0;
}

int ScanAvailStorageFilter(const char* devpath, int* pflag) {
  if (pflag == nullptr) return -1;
  for (int (*test)(const char*, int*) : {IsBusy, IsParted, IsMounted, IsSizeTooSmall, IsAddedToVG}) {
    const int rc = test(devpath, pflag);
    if (rc != 0 || *pflag == 1) return rc;
  }
  return 0;
}

// Byte-level access to one block device (a disk, a partition or a logical volume)
// through its device path.
//
// bl::BlVolume is the interface; bl::BlVolumeLinux owns at most one descriptor of
// the device (close-on-exec; -1 when closed), released by Close, UnLock and the
// destructor. Lock takes the device for exclusive use after unmounting it: the
// users of each mount are killed first ("fuser -k -m -M": exactly that mount, never
// the file system below it), a device that holds "/" is never unmounted, and the
// unmounting gives up after a bounded number of tries; both fail the Lock. Reads and writes stay within the size found by Open and below
// 2^31 bytes; a request outside that is refused without touching the device.
//
// An object is used by one thread at a time and has no lock. Failures are false
// results (or empty texts) with a debug line in the trace log; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bl_argv_runner.h"

namespace bl {

class BlVolume {
 public:
  explicit BlVolume(const std::string& /*vol_name*/) {}
  virtual ~BlVolume() = default;

  virtual bool Open(bool is_readonly) = 0;
  virtual bool Close() = 0;
  // `ret_len` (may be null) receives the bytes moved; fewer than asked when the
  // device ends early.
  virtual bool Read(void* read_buf, int64_t offset, int64_t read_len, int64_t* ret_len) = 0;
  virtual bool Write(const void* write_buf, int64_t write_offset, int64_t write_len, int64_t* ret_len) = 0;
  virtual bool Lock() = 0;
  virtual bool UnLock() = 0;
  virtual int64_t GetSize() = 0;
};

class BlVolumeLinux : public BlVolume {
 public:
  // `runner` runs the block-device listing tool of GetMountPoint2.
  explicit BlVolumeLinux(const std::string& vol_name, BlArgvRunner runner = BlExeArgvRunner());
  ~BlVolumeLinux() override;
  BlVolumeLinux(const BlVolumeLinux&) = delete;
  BlVolumeLinux& operator=(const BlVolumeLinux&) = delete;

  bool Open(bool is_readonly) override;
  bool Close() override;
  bool Read(void* read_buf, int64_t offset, int64_t read_len, int64_t* ret_len) override;
  bool Write(const void* write_buf, int64_t write_offset, int64_t write_len, int64_t* ret_len) override;
  bool Lock() override;
  bool UnLock() override;
  int64_t GetSize() override { return _total_size; }

  // The device's first mount point in the mount table ("/etc/mtab"), or empty.
  std::string GetMountPoint();
  // Its mount point as the block-device listing tool reports it ("[SWAP]" for an
  // active swap area), or empty.
  std::string GetMountPoint2();
  // Unmounts the device from every mount point, killing the users of each mount.
  void Umount();

  // The device path for a kernel name ("sdb1" → "/dev/sdb1") or a device-mapper
  // name ("vg0-data" → "/dev/mapper/vg0-data"); a path under /dev is kept.
  static std::string GetVolumePathByName(const std::string& volume_name);

 private:
  // Umount's loop; false when a mount would not go within the bound, or when the
  // device holds the root file system.
  bool _UmountAll();
  // Every mount point of the device, in mount-table order.
  std::vector<std::string> _MountPoints();
  bool _Transfer(bool is_write, void* buf, int64_t offset, int64_t len, int64_t* ret_len);

  int _fd;
  int64_t _total_size;
  std::string _volume_name;
  BlArgvRunner _run;
};

}  // namespace bl

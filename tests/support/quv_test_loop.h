// Loop devices for root-only tests: a sparse backing file under /tmp attached
// to a loop device found through /dev/loop-control, detached on destruction
// (also when the test failed). The file's name is removed as soon as it is
// made (the loop device and this object hold its descriptor), so a test killed
// part-way leaves no image behind. Devices are shared by every
// process on the machine, so the number is taken dynamically and a lost race
// for it is retried. Inside a private /dev a new device's missing node is made,
// and inside a fixture /sys/block its missing entry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quvtest {

// Lists loop device `number` in a fixture /sys/block that lacks it (the kernel
// made the device after the fixture's copy of the machine's links), as the
// kernel would have, so that lsblk lists it. Nothing outside a fixture.
void ListLoopInSysBlock(unsigned number);

class LoopDevice {
 public:
  // Attaches a new backing file of `bytes` bytes; ok() tells whether it worked.
  explicit LoopDevice(uint64_t bytes);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return _fd >= 0; }
  const std::string& path() const { return _path; }  // "/dev/loopN"
  dev_t devno() const { return _devno; }
  // Makes an ext4 file system on the device; true when mkfs.ext4 exits with 0.
  bool MakeExt4();
  // Grows or shrinks the backing file and tells the kernel the new size, as a
  // logical volume grows under its file system.
  bool Resize(uint64_t bytes);

 private:
  int _backing = -1;  // the unnamed backing file, for Resize
  std::string _path;
  int _fd = -1;
  dev_t _devno = 0;
};

// The part of a backing file a loop device shows (a partition of a disk
// image) and its logical sector size; by default the whole file in 512-byte
// sectors.
struct LoopRange {
  uint64_t offset = 0;      // bytes
  uint64_t size = 0;        // bytes; 0: to the end of the file
  unsigned block_size = 0;  // 0: 512
};

// Attaches the existing `file` to a free loop device (a lost race for the
// number is tried again) with `flags` (LO_FLAGS_AUTOCLEAR, LO_FLAGS_PARTSCAN),
// making its node where a private /dev lacks it. The device's path, "" on
// failure; `fd` then holds it open (the caller closes it). Every loop device
// a test binds is bound here: a tool such as losetup fails inside a private
// /dev on a device the kernel made after the copy.
std::string AttachLoopFile(const std::string& file, uint32_t flags, int* fd, const LoopRange& range = LoopRange());

// A 4 MiB ext4 image made at `file`, attached to a loop device and mounted at
// `dir` (made when missing); the device's path, "" on failure. With
// `autoclear` the kernel frees the device at its unmount (as "mount -o loop"
// sets it up); without, it stays bound until someone clears it.
std::string MountImage(const std::string& file, const std::string& dir, bool autoclear);

// True while the loop device at `loop` is bound to the file that `file`
// describes (another test may take a device as soon as it is free).
bool LoopBoundTo(const std::string& loop, const struct stat& file);

}  // namespace quvtest

// The host's bound loop devices and what backs each, known by device numbers
// alone: the kernel's own record of a loop device's backing file
// (LOOP_GET_STATUS64: the file system and inode of a file, the device of a
// block node). The backing path that /sys shows is the one seen from the
// mount namespace that bound the device; it is kept for log lines and never
// looked up.
//
// Reading that record makes the kernel ask the backing file's file system for
// the file's attributes, and clearing a device waits for its I/O in flight:
// both wait for as long as that file system does not answer (a FUSE or NFS
// server gone), and so does opening the device through a node that lies on
// one. So they run in worker processes that hand on (bl_hand_on_linux.h), for
// all the devices of the call within one bound: a device that holds its
// worker up, wherever, leaves the devices after it to others, so that no
// number of such devices hides the others. What did not come in time is
// unknown; a device whose worker is still stuck is not asked again, by any
// thread, until that worker has ended, so a file system that does not answer
// costs one stuck process, not one per call.
// A device for which /dev has no node (a private /dev) is opened through a
// node the worker makes in a tmpfs of its own mount namespace.
//
// BlLoopDevices belongs to the one thread that made it; it keeps the records
// it read for as long as each device stays bound to the same file. Free
// functions: any thread. Nothing throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

struct BlLoopDevice {
  dev_t number = 0;
  uint64_t seq = 0;    // the kernel's disk sequence number, new at each binding (0: not given)
  std::string name;    // "/dev/loop7", the kernel's name: for log lines
  std::string shown;   // the backing file as /sys shows it: for log lines only
  bool known = false;   // its record came (else it did not come within the bound, or was not read)
  bool before = false;  // bound before the floor (SetFloor): its record is read only when asked for
  dev_t file_fs = 0;   // the file system its backing file lies on
  ino_t inode = 0;     // the backing file's inode there
  dev_t node = 0;      // the block device whose node the backing file is; 0 for a regular file
};

class BlLoopDevices {
 public:
  explicit BlLoopDevices(int limit_ms);
  BlLoopDevices(const BlLoopDevices&) = delete;
  BlLoopDevices& operator=(const BlLoopDevices&) = delete;

  // From the next Refresh on, a device whose binding's disk sequence number
  // is below `seq` (0: none is) is listed without its record, which is read
  // only when asked for (Read).
  void SetFloor(uint64_t seq) { _floor = seq; }
  uint64_t Floor() const { return _floor; }
  // Lists the bound loop devices again (from /sys), in the order they were
  // bound; the records of those bound since the last call, or bound anew, or
  // unknown, are read within the bound, but for those below the floor.
  void Refresh();
  // Reads, within the bound, the records of those of `numbers` listed without
  // one for being below the floor.
  void Read(const std::vector<dev_t>& numbers);
  // The devices listed without their record for being below the floor.
  std::vector<dev_t> Before() const;
  const std::vector<BlLoopDevice>& Bound() const { return _bound; }
  // The bound loop device numbered `number`, null when there is none.
  const BlLoopDevice* Find(dev_t number) const;

 private:
  void ReadRecords(const std::vector<size_t>& which);

  int _limit_ms;
  uint64_t _floor = 0;
  std::vector<BlLoopDevice> _bound;
};

// The disk of the partition numbered `number`, else `number` itself (/sys
// tells, by numbers): a partition of a loop device is backed through it.
dev_t BlWholeDisk(dev_t number);

// True while the loop device numbered `number` is bound to a file (/sys tells).
bool BlLoopBound(dev_t number);

// The disk sequence number of the block device `number` (its disk's, for a
// partition), which the kernel takes from one counter that only grows; 0 when
// there is none (before 5.15), or when it may change while the device stays
// the same: a disk that reports media changes, and a loop device bound
// read-only (whose backing file can be changed while it is bound). Else it is
// new only with the device: at its making or, for a loop device, at each
// binding.
uint64_t BlDiskSequence(dev_t number);

// The loop device numbered `number` lets go of its backing file (LOOP_CLR_FD,
// within `limit_ms`). True when it is free now, also when it was or is no
// loop device; false while another user still has it open or mounted (the
// kernel then frees it at their last close).
bool BlFreeLoop(dev_t number, int limit_ms);

}  // namespace bl

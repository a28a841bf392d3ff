// Disk fixtures for root-only tests: inside the calling process's private mount
// namespace, the machine's view of its disks (/sys/block, /dev, /proc/partitions
// and the udev database) is replaced by fixture copies, to which a test adds
// disks under the names the disk scan accepts ("sdq", "dm-90"), backed by real
// loop devices over sparse images or by fixture entries alone (partitions of a
// loop device, multipath and device-mapper nodes, which this kernel cannot make,
// are loop devices over a range of the image or entries only).
//
// Nothing here reaches the machine's own /dev, /sys, /proc or /run: every change
// is a mount or a file inside the namespace. Loop devices are allocated through
// /dev/loop-control, set to clear themselves when their last user is gone, and
// detached by RemoveAll (and so by the destructor), which first thaws a frozen
// disk and detaches what is still mounted from them. Failures are reported as false with the reason on
// standard error. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quv_test_freeze.h"

namespace quvtest {

// The first holds (before any thread starts): a private mount namespace with
// tmpfs over /run, then EnterDiskFixtures and the build's bl_lsblk at
// /usr/bin/bl_lsblk. EnterDiskFixtures needs a private mount namespace whose /run
// is a private tmpfs (the end-to-end machine has one): it puts a tmpfs over
// /sys/block holding links to the machine's own entries, a tmpfs over /dev
// holding copies of its nodes and links (its mounted folders bound), a file over
// /proc/partitions holding the machine's lines, and the udev database folder
// /run/udev/data with an entry for each mounted disk of the machine that gives
// its file-system type (as udev would).
bool EnterDiskNamespace();
bool EnterDiskFixtures();

// Puts a copy of the file `src` at `dest` (mode 0755) through an overlay of
// dest's folder in this namespace, so a system folder such as /usr/bin gains
// the file without any change on the machine.
bool OverlayFile(const std::string& src, const std::string& dest);

// Makes (replaces) a block node with the numbers.
bool MakeNode(const std::string& path, unsigned major, unsigned minor);

// Sets "KEY=VALUE" properties in the udev database entry of a device that
// /proc/partitions lists (its other properties stay): the machine's own disk's
// serial, say.
bool SetUdevProperties(const std::string& name, const std::vector<std::string>& props);

// Gives the machine's own disk this serial id (a SCSI one) in the fixture's
// udev database, so that no test's serial can name it by accident. True also
// when no root disk is found.
bool GiveRootDiskItsOwnSerial(const std::string& serial);

// One partition of a fixture disk, "<disk><number>".
struct FixturePart {
  int number = 1;
  uint64_t start = 2048;  // 512-byte sectors
  uint64_t sectors = 0;
  int mbr_type = 0x83;  // ID_PART_ENTRY_TYPE, 0 for none
  std::string mkfs;     // "ext4", "ext3" or empty
  bool loop = true;     // a loop device over the partition's range of the disk's image
  std::vector<std::string> udev;  // further properties
};

struct FixtureDisk {
  std::string name;  // the kernel name the scan sees
  uint64_t sectors = 32768;
  bool loop = true;  // a loop device over a sparse image; false: entries and a node that cannot be opened
  std::string mkfs;  // file system on the whole disk
  std::vector<FixturePart> parts;
  std::vector<std::string> udev;    // "KEY=VALUE" properties of the disk
  std::vector<std::string> slaves;  // names listed under /sys/block/<name>/slaves
  unsigned block_size = 0;          // logical sector size of the loop devices; 0: 512
  // The image is served through a FreezableImage (quv_test_freeze.h), so that
  // DiskFixtures::Freeze makes the disk and its partitions stop answering.
  bool freezable = false;
};

// A SCSI disk of the given serial (ID_BUS, ID_SERIAL_SHORT, ID_SCSI_SERIAL and a
// local ID_PATH), backed by a loop device of `sectors`, with a file system on the
// whole disk when mkfs names one.
FixtureDisk ScsiDisk(const std::string& name, const std::string& serial, const std::string& mkfs = "",
                         uint64_t sectors = 32768);

class DiskFixtures {
 public:
  DiskFixtures() = default;
  ~DiskFixtures();
  DiskFixtures(const DiskFixtures&) = delete;
  DiskFixtures& operator=(const DiskFixtures&) = delete;

  bool Add(const FixtureDisk& layout);
  // The loop device behind a fixture disk or partition ("/dev/loop9"), empty when none.
  std::string LoopOf(const std::string& name) const;
  // The sparse image behind a fixture disk (its loop device's backing file),
  // empty when none.
  std::string ImageOf(const std::string& name) const;
  // A freezable fixture disk (with its partitions) stops answering: every I/O
  // that reaches its image blocks in the kernel until Thaw. False for a disk
  // that was not added as freezable.
  bool Freeze(const std::string& disk);
  bool Thaw(const std::string& disk);
  void ThawAll();
  // Detaches what is mounted from the fixtures, detaches their loop devices and
  // removes their entries.
  void RemoveAll();

 private:
  struct Node {
    std::string name;
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t sectors = 0;
    int loop_fd = -1;
    std::string loop_dev;
    std::string image;
  };
  bool AddNode(Node node, const std::string& image, uint64_t offset, const std::vector<std::string>& udev,
               unsigned block_size);
  std::vector<Node> _nodes;
  std::vector<std::string> _images;
  std::vector<std::pair<std::string, std::unique_ptr<FreezableImage>>> _freezable;
  std::vector<std::string> _sys_dirs;
};

// Thaws every frozen disk of `disks` when it goes out of scope. Declared after
// whatever may block on those disks (a thread object, the agent's run), it
// thaws them first on every way out of a test, a failed assertion included.
class ThawOnExit {
 public:
  explicit ThawOnExit(DiskFixtures& disks) : _disks(disks) {}
  ~ThawOnExit() { _disks.ThawAll(); }
  ThawOnExit(const ThawOnExit&) = delete;
  ThawOnExit& operator=(const ThawOnExit&) = delete;

 private:
  DiskFixtures& _disks;
};

// True when `dir` is the mount directory of an entry of this namespace's mount table.
bool IsMountPoint(const std::string& dir);

// Runs body in a forked child chrooted into a fresh tmpfs root that binds every
// top-level folder of this root and adds an empty /boot, so the child can mount
// at "/boot" as the mount table names it. Returns the child's exit code (-1 when
// it did not exit normally or the root could not be built).
int RunInPrivateRoot(const std::function<int()>& body);

// gtest main of a disk test program: lists tests without root, else enters the
// disk namespace (EnterDiskNamespace) and runs every test.
int DiskTestMain(int argc, char** argv);

}  // namespace quvtest

// A disk image whose I/O can be frozen, for tests of a disk that stops answering
// (a SAN disk whose last path is lost while multipath queues I/O).
//
// The image is served through the test peer quvfreezefs (a FUSE file system)
// as path(); a loop device attached to path() then behaves as such a disk: while
// frozen, every read, write and flush that reaches the image blocks its caller in
// the kernel (state D, deaf to SIGKILL) until Thaw. Writes held in the page cache
// above the loop device reach the image only at writeback, so a dirty file system
// on a frozen disk blocks its sync and its unmount.
//
// Owns the quvfreezefs process and its mount. The destructor thaws first, then
// unmounts (lazily: a loop device may still hold the file until it detaches) and
// ends the process, so nothing stays blocked; should the test process die, the
// peer dies with it and the kernel fails every held request. A test must thaw (or
// destroy this object) before it waits for a process that may be blocked on the
// disk. One thread at a time.
#pragma once

#include <sys/types.h>

#include <string>

namespace quvtest {

class FreezableImage {
 public:
  // Serves `image` (an existing file) through a mount at the folder `dir`,
  // which is made when missing. ok() tells whether it is served. The peer's
  // flag and log files are named from `files` (by default `dir` itself, beside
  // which they lie): elsewhere when `dir` lies on a file system whose users a
  // test expects to be ended while the peer goes on.
  FreezableImage(const std::string& image, const std::string& dir, const std::string& files = "");
  ~FreezableImage();
  FreezableImage(const FreezableImage&) = delete;
  FreezableImage& operator=(const FreezableImage&) = delete;

  bool ok() const { return _pid > 0; }
  // The file to attach a loop device to.
  const std::string& path() const { return _path; }
  // From now on, every request that reaches the image is held; with
  // `attributes`, also every attribute request (a stat) in the mount, once
  // the kernel's cached attributes (1 s) run out.
  bool Freeze(bool attributes = false);
  // Lets every held request finish.
  bool Thaw();
  bool frozen() const;
  // The requests the peer has held since the last Freeze: each one's caller
  // is held past SIGKILL (a request the peer has not taken yet is not).
  int Held() const;

 private:
  void Stop();
  std::string _dir;
  std::string _path;
  std::string _flag;
  std::string _held;
  std::string _attrs;
  std::string _log;
  pid_t _pid = -1;
};

// Makes whoever opens the loop device `loop` ("/dev/loopN") through this mount
// namespace's /dev wait on `file`, the file of a FreezableImage frozen with
// its attributes: the device's nodes here (/dev/loopN, /dev/block/M:m) become
// links to that file, so an open follows them into the frozen file system and
// waits there. The device itself stays as it is, and answers anywhere else:
// no other test meets it. Only in a private /dev (a tmpfs; refused on the
// machine's devtmpfs). The device is also taken out of a fixture /sys/block,
// so that no scan of the test's disks opens it. The destructor puts the nodes
// back (thaw first: it does not wait for an open held there). One thread.
class StuckLoopNodes {
 public:
  StuckLoopNodes(const std::string& loop, const std::string& file);
  ~StuckLoopNodes();
  StuckLoopNodes(const StuckLoopNodes&) = delete;
  StuckLoopNodes& operator=(const StuckLoopNodes&) = delete;

  bool ok() const { return _ok; }

 private:
  std::string _loop;
  std::string _by_number;    // "/dev/block/M:m"
  std::string _link_before;  // what _by_number linked to, empty when it was none
  bool _node_before = false;  // _by_number was a node
  bool _listed = false;       // taken out of /sys/block
  unsigned _minor = 0;
  bool _ok = false;
};

}  // namespace quvtest

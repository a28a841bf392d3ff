/*
 * Runs the quvfreezefs peer to serve a disk image through a mount, and steers it only through
 * files next to that mount. While the ".frozen" flag exists, requests are held. ".attrs" also
 * holds attribute requests, and the size of ".held" is read as the count of held requests.
 * FreezableImage starts the peer and waits until it serves; Freeze and Thaw create and remove the
 * flags; Stop thaws before it unmounts and ends the peer. StuckLoopNodes turns a loop device's
 * nodes into links into a frozen file and hides the device from the fixture /sys/block, and its
 * destructor puts the nodes back.
 */
#include "quv_test_freeze.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "quv_test_disks.h"
#include "quv_test_loop.h"

namespace quvtest {

namespace {

const char kPeer[] = QUV_BINARY_DIR "/tools/quvfreezefs";

// Always returns false, so callers can write `return Fail(...)`. Callers set errno themselves
// before calling it when the failure is not from a system call.
bool Fail(const std::string& what) {
  std::fprintf(stderr, "freezable image: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

const unsigned kLoopMajor = 7;

// The file system type of the mount at `dir` that this namespace shows last
// (the one on top); empty when none.
std::string TypeAt(const std::string& dir) {
  // A mountinfo line holds the id, parent, major:minor, root and mount point, then optional fields
  // ending in " - ", then the type. For example, "36 25 0:32 / /dev rw - tmpfs tmpfs rw" gives
  // "tmpfs". The scan does not stop at the first match, so the last matching line wins.
  std::ifstream table("/proc/self/mountinfo");
  std::string type;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, at;
    const size_t dash = line.find(" - ");
    if (!(fields >> id >> parent >> numbers >> root >> at) || at != dir || dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    rest >> type;
  }
  return type;
}

}  // namespace

// For example, dir "/run/img" with `files` empty gives the image path /run/img/disk, the flag
// /run/img.frozen, /run/img.frozen.held, /run/img.frozen.attrs and the log /run/img.log.
FreezableImage::FreezableImage(const std::string& image, const std::string& dir, const std::string& files)
    : _dir(dir),
      _path(dir + "/disk"),
      _flag((files.empty() ? dir : files) + ".frozen"),
      _held(_flag + ".held"),
      _attrs(_flag + ".attrs"),
      _log((files.empty() ? dir : files) + ".log") {
  // Removes flags left by an earlier run, so the peer does not start out frozen.
  unlink(_flag.c_str());
  unlink(_held.c_str());
  unlink(_attrs.c_str());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    Fail("mkdir " + dir);
    return;
  }
  const std::string& log = _log;
  pid_t pid = fork();
  if (pid < 0) {
    Fail("fork");
    return;
  }
  if (pid == 0) {
    // O_CLOEXEC closes these descriptors at exec. Only their dup2 copies on 0, 1 and 2 reach the
    // peer, because dup2 clears the flag on the new descriptor.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    // Its own group: a test that ends the process groups of its children must
    // not end the disk under them.
    setpgid(0, 0);
    execl(kPeer, kPeer, dir.c_str(), image.c_str(), _flag.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  _pid = pid;
  // Served once the file answers through the mount. The bound is only for a
  // peer that never serves: a busy machine can take many seconds to start it.
  struct stat st;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    // Serving is only counted once both hold: the image path answers stat and the folder is a
    // mount point.
    if (stat(_path.c_str(), &st) == 0 && IsMountPoint(dir)) return;
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      // The peer has already been reaped here, so _pid becomes -1. That makes ok() false and lets
      // Stop skip the kill.
      _pid = -1;
      errno = ECHILD;
      Fail("quvfreezefs ended at start (see " + log + ")");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  errno = ETIMEDOUT;
  Fail("quvfreezefs did not serve " + _path);
  // Kills the peer and sets _pid to -1, so ok() reports failure.
  Stop();
}

FreezableImage::~FreezableImage() { Stop(); }

bool FreezableImage::Freeze(bool attributes) {
  // The held file is removed first, so Held() counts only from this freeze.
  if (unlink(_held.c_str()) != 0 && errno != ENOENT) return Fail("remove " + _held);
  for (const std::string& file : {_flag, attributes ? _attrs : std::string()}) {
    if (file.empty()) continue;
    // Without O_TRUNC, a flag that already exists is kept as it is, so freezing twice succeeds.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("create " + file);
    close(fd);
  }
  return true;
}

bool FreezableImage::Thaw() {
  // The flag first: a held request then finishes whatever the other says.
  const bool thawed = unlink(_flag.c_str()) == 0 || errno == ENOENT || Fail("remove " + _flag);
  // Both files are always attempted even when the first removal fails. ENOENT counts as success,
  // so thawing an image that is not frozen returns true.
  return (unlink(_attrs.c_str()) == 0 || errno == ENOENT || Fail("remove " + _attrs)) && thawed;
}

bool FreezableImage::frozen() const {
  struct stat st;
  return stat(_flag.c_str(), &st) == 0;
}

int FreezableImage::Held() const {
  struct stat st;
  // Returns 0 when the peer has written no held file.
  return stat(_held.c_str(), &st) == 0 ? static_cast<int>(st.st_size) : 0;
}

void FreezableImage::Stop() {
  // Thawing first means no request stays blocked through the unmount and kill. When no peer is
  // running, this is the only step.
  Thaw();
  if (_pid <= 0) return;
  // Lazily: a loop device that is still detaching keeps the file open, and the
  // peer must go on answering it until it lets go.
  umount2(_dir.c_str(), MNT_DETACH);
  kill(_pid, SIGTERM);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Loops while waitpid returns 0, meaning the child is alive. After 5 s it sends SIGKILL and
  // waits without a bound.
  while (waitpid(_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(_pid, SIGKILL);
      waitpid(_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _pid = -1;
  rmdir(_dir.c_str());
  unlink(_log.c_str());
  unlink(_held.c_str());
}

StuckLoopNodes::StuckLoopNodes(const std::string& loop, const std::string& file) : _loop(loop) {
  // Refused unless /dev is a tmpfs, so the real devtmpfs nodes are never replaced.
  if (TypeAt("/dev") != "tmpfs") {
    errno = EPERM;
    Fail("no private /dev for the stuck nodes of " + loop);
    return;
  }
  unsigned number = 0;
  // For example, "/dev/loop3" gives minor 3 and the by-number path /dev/block/7:3.
  if (std::sscanf(loop.c_str(), "/dev/loop%u", &number) != 1) {
    errno = EINVAL;
    Fail("not a loop device: " + loop);
    return;
  }
  _minor = number;
  _by_number = "/dev/block/" + std::to_string(kLoopMajor) + ":" + std::to_string(number);
  struct stat st;
  if (lstat(_by_number.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char target[256];
      // readlink does not add a terminating NUL, so exactly n bytes are taken.
      const ssize_t n = readlink(_by_number.c_str(), target, sizeof(target) - 1);
      if (n > 0) _link_before.assign(target, static_cast<size_t>(n));
    }
    _node_before = S_ISBLK(st.st_mode);
  }
  mkdir("/dev/block", 0755);
  for (const std::string& node : {_loop, _by_number}) {
    unlink(node.c_str());
    // An earlier node or link is removed first, because symlink fails on an existing name. Any
    // failure here leaves ok() false.
    if (symlink(file.c_str(), node.c_str()) != 0) {
      Fail("link " + node + " to " + file);
      return;
    }
  }
  const std::string entry = "/sys/block/loop" + std::to_string(number);
  // True only when the entry existed and was removed, so the destructor lists back only what was
  // taken out.
  _listed = lstat(entry.c_str(), &st) == 0 && unlink(entry.c_str()) == 0;
  _ok = true;
}

StuckLoopNodes::~StuckLoopNodes() {
  // An empty _by_number means the constructor stopped before changing anything.
  if (_by_number.empty()) return;
  // /dev/loopN is always made again as a block node. /dev/block/M:m goes back to its earlier link,
  // its earlier node, or nothing.
  MakeNode(_loop, kLoopMajor, _minor);
  unlink(_by_number.c_str());
  if (!_link_before.empty()) {
    if (symlink(_link_before.c_str(), _by_number.c_str()) != 0) Fail("link " + _by_number);
  } else if (_node_before) {
    MakeNode(_by_number, kLoopMajor, _minor);
  }
  if (_listed) ListLoopInSysBlock(_minor);
}

}  // namespace quvtest

#include "quv_test_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quvtest {

namespace {

const unsigned kLoopMajor = 7;

}  // namespace

// A fixture /sys/block (a copy of the machine's links, made when a test entered
// its disk namespace) lacks a device the kernel made later, and lsblk then lists
// nothing for it. Whether a test gets a new device depends on how many others
// run beside it, so the entry is added as the kernel would have.
void ListLoopInSysBlock(unsigned number) {
  struct stat st;
  const std::string name = "loop" + std::to_string(number);
  const std::string entry = "/sys/block/" + name;
  if (lstat(entry.c_str(), &st) == 0 || errno != ENOENT) return;
  const std::string dev = "/sys/dev/block/" + std::to_string(kLoopMajor) + ":" + std::to_string(number);
  char* real = realpath(dev.c_str(), nullptr);
  if (real == nullptr) return;
  const std::string target = real;
  free(real);
  const std::string sys = "/sys/";
  if (target.compare(0, sys.size(), sys) != 0) return;
  if (symlink(("../" + target.substr(sys.size())).c_str(), entry.c_str()) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "quvtest: cannot list %s in /sys/block: %s\n", name.c_str(), std::strerror(errno));
  }
}

namespace {

// Binds `range` of `backing` to a free loop device with `flags`; a lost race
// for the number is tried again, a node missing in a private /dev is made, and
// the device is listed in a fixture /sys/block. The device's path, "" on
// failure; `fd` then holds it open.
std::string AttachLoopFd(int backing, uint32_t flags, const LoopRange& range, int* fd, dev_t* devno) {
  *fd = -1;
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  std::string found;
  for (int attempt = 0; attempt < 50 && control >= 0 && found.empty(); ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const std::string path = "/dev/loop" + std::to_string(number);
    int dev = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A private /dev (a copy of the machine's) lacks the nodes of devices
    // made after it was copied.
    if (dev < 0 && errno == ENOENT && mknod(path.c_str(), S_IFBLK | 0660, makedev(kLoopMajor, number)) == 0) {
      dev = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (dev < 0) continue;
    struct loop_config config;
    std::memset(&config, 0, sizeof(config));
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_offset = range.offset;
    config.info.lo_sizelimit = range.size;
    config.info.lo_flags = flags;
    config.block_size = range.block_size;
    if (ioctl(dev, LOOP_CONFIGURE, &config) == 0) {
      found = path;
      *fd = dev;
      if (devno != nullptr) *devno = makedev(kLoopMajor, number);
      ListLoopInSysBlock(static_cast<unsigned>(number));
    } else {
      close(dev);
    }
  }
  if (control >= 0) close(control);
  return found;
}

}  // namespace

LoopDevice::LoopDevice(uint64_t bytes) {
  char tmpl[] = "/tmp/quvtest_loop_XXXXXX";
  _backing = mkostemp(tmpl, O_CLOEXEC);
  if (_backing < 0) return;
  unlink(tmpl);
  if (ftruncate(_backing, static_cast<off_t>(bytes)) != 0) return;
  // Detached by the kernel at the last close, should this process die first.
  _path = AttachLoopFd(_backing, LO_FLAGS_AUTOCLEAR, LoopRange(), &_fd, &_devno);
}

LoopDevice::~LoopDevice() {
  if (_fd >= 0) {
    ioctl(_fd, LOOP_CLR_FD, 0);
    close(_fd);
  }
  if (_backing >= 0) close(_backing);
}

std::string AttachLoopFile(const std::string& file, uint32_t flags, int* fd, const LoopRange& range) {
  *fd = -1;
  const int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) return "";
  std::string found = AttachLoopFd(backing, flags, range, fd, nullptr);
  close(backing);
  return found;
}

std::string MountImage(const std::string& file, const std::string& dir, bool autoclear) {
  const std::string make = "truncate -s 4M '" + file + "' && mkfs.ext4 -q -F '" + file + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return "";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "";
  int fd = -1;
  const std::string loop = AttachLoopFile(file, autoclear ? LO_FLAGS_AUTOCLEAR : 0, &fd);
  if (loop.empty()) return "";
  const int rc = mount(loop.c_str(), dir.c_str(), "ext4", 0, nullptr);
  if (rc != 0) ioctl(fd, LOOP_CLR_FD, 0);
  close(fd);
  return rc == 0 ? loop : "";
}

bool LoopBoundTo(const std::string& loop, const struct stat& file) {
  const int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct loop_info64 info;
  const bool bound = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_device == file.st_dev &&
                     info.lo_inode == file.st_ino;
  close(fd);
  return bound;
}

bool LoopDevice::MakeExt4() {
  if (!ok()) return false;
  std::string cmd = "mkfs.ext4 -q -F " + _path + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool LoopDevice::Resize(uint64_t bytes) {
  return ok() && ftruncate(_backing, static_cast<off_t>(bytes)) == 0 && ioctl(_fd, LOOP_SET_CAPACITY, 0) == 0;
}

}  // namespace quvtest

#include "quv_test_pinned.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quvtest {

PinnedPages::PinnedPages(const std::string& device) {
  _fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t bytes = 0;
  if (_fd < 0 || ioctl(_fd, BLKGETSIZE64, &bytes) != 0 || bytes == 0) {
    std::fprintf(stderr, "pinned pages: %s: %s\n", device.c_str(), std::strerror(errno));
    return;
  }
  _size = static_cast<size_t>(bytes);
  _map = mmap(nullptr, _size, PROT_READ, MAP_SHARED, _fd, 0);
  if (_map == MAP_FAILED) {
    _map = nullptr;
    std::fprintf(stderr, "pinned pages: mmap %s: %s\n", device.c_str(), std::strerror(errno));
    return;
  }
  // The system call itself: a sanitizer's mlock does nothing.
  _locked = syscall(SYS_mlock, _map, _size) == 0;
  if (!_locked) std::fprintf(stderr, "pinned pages: mlock %s: %s\n", device.c_str(), std::strerror(errno));
}

PinnedPages::~PinnedPages() {
  if (_map != nullptr) {
    if (_locked) syscall(SYS_munlock, _map, _size);
    munmap(_map, _size);
  }
  if (_fd >= 0) close(_fd);
}

}  // namespace quvtest

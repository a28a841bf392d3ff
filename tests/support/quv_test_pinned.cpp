/*
 * Maps a block device read-only and locks its pages in memory except for one page-aligned hole.
 * The constructor opens and sizes the device, rounds the skipped range out to whole pages, and
 * pins the part before and the part after the hole into the two Range slots through Pin. ok() is
 * true only when both pins succeed. The destructor unlocks and unmaps whichever slots hold a
 * mapping, then closes the descriptor.
 */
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

PinnedPages::PinnedPages(const std::string& device, uint64_t skip_begin, uint64_t skip_bytes) : _device(device) {
  _fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t bytes = 0;
  if (_fd < 0 || ioctl(_fd, BLKGETSIZE64, &bytes) != 0 || bytes == 0) {
    std::fprintf(stderr, "pinned pages: %s: %s\n", device.c_str(), std::strerror(errno));
    return;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t hole_begin = bytes;
  uint64_t hole_end = bytes;
  if (skip_bytes > 0) {
    hole_begin = skip_begin / page * page;
    // With 4096-byte pages, skip_begin 5000 and skip_bytes 100 give the hole [4096, 8192); without
    // a skip the hole is [bytes, bytes), so the second Pin is empty and returns true.
    hole_end = (skip_begin + skip_bytes + page - 1) / page * page;
    if (hole_end > bytes) hole_end = bytes;
  }
  _locked = Pin(&_ranges[0], 0, hole_begin) && Pin(&_ranges[1], hole_end, bytes);
}

bool PinnedPages::Pin(Range* range, uint64_t begin, uint64_t end) {
  if (begin >= end) return true;
  range->size = static_cast<size_t>(end - begin);
  void* map = mmap(nullptr, range->size, PROT_READ, MAP_SHARED, _fd, static_cast<off_t>(begin));
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "pinned pages: mmap %s: %s\n", _device.c_str(), std::strerror(errno));
    return false;
  }
  range->map = map;
  // The system call itself: a sanitizer's mlock does nothing.
  if (syscall(SYS_mlock, range->map, range->size) == 0) return true;
  std::fprintf(stderr, "pinned pages: mlock %s: %s\n", _device.c_str(), std::strerror(errno));
  munmap(range->map, range->size);
  range->map = nullptr;
  return false;
}

PinnedPages::~PinnedPages() {
  for (Range& range : _ranges) {
    if (range.map == nullptr) continue;
    syscall(SYS_munlock, range.map, range.size);
    munmap(range.map, range.size);
  }
  if (_fd >= 0) close(_fd);
}

}  // namespace quvtest

// Descriptors and streams of the Linux host code, closed when their scope ends.
// Each object belongs to the one thread that made it; closing never fails loudly.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

namespace bl {

// Owns one descriptor (-1: none).
class BlScopedFd {
 public:
  explicit BlScopedFd(int fd = -1) : _fd(fd) {}
  ~BlScopedFd() { Close(); }
  BlScopedFd(const BlScopedFd&) = delete;
  BlScopedFd& operator=(const BlScopedFd&) = delete;
  int get() const { return _fd; }
  int release() {
    int fd = _fd;
    _fd = -1;
    return fd;
  }
  void Reset(int fd) {
    Close();
    _fd = fd;
  }
  void Close() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
  }

 private:
  int _fd;
};

struct BlFileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using BlFilePtr = std::unique_ptr<FILE, BlFileCloser>;

struct BlDirCloser {
  void operator()(DIR* d) const {
    if (d) closedir(d);
  }
};
using BlDirPtr = std::unique_ptr<DIR, BlDirCloser>;

}  // namespace bl

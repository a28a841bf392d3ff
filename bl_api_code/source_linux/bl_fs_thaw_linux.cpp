#include "bl_fs_thaw_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bl_child.h"
#include "bl_file.h"
#include "bl_fs_bounds_linux.h"
#include "bl_scoped_linux.h"

namespace bl {

namespace {

// Freezes undone at most: a freeze made from user space does not nest, so
// more than one comes only from a freezer that freezes again at once.
const int kMaxThaws = 8;

// In the worker (forked from a process with threads): async-signal-safe only.
// Writes the number of freezes undone as one byte; the exit code is 0 or the
// error number.
int ThawIn(const char* dir, dev_t fs, int out) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != fs) {
    close(fd);
    return ESTALE;
  }
  uint8_t thawed = 0;
  int err = 0;
  while (thawed < kMaxThaws) {
    if (ioctl(fd, FITHAW, 0) == 0) {
      ++thawed;
      continue;
    }
    if (errno != EINVAL) err = errno;
    break;
  }
  close(fd);
  if (!BlFile::BlFileWriteAll(out, reinterpret_cast<const char*>(&thawed), 1)) return EIO;
  return thawed > 0 ? 0 : err;
}

}  // namespace

int BlThawFileSystem(const std::string& canon, dev_t fs, int limit_ms) {
  if (canon.empty() || canon[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  if (BlChildStop::IsRequested()) {
    errno = ECANCELED;
    return -1;
  }
  const char* dir = canon.c_str();
  pid_t leader = -1;
  BlScopedFd out;
  const int started = BlStartWorker("fsthaw", [dir, fs](int fd) { return ThawIn(dir, fs, fd); }, &leader, &out);
  if (started != 0) {
    errno = started;
    return -1;
  }
  int status = -1;
  const BlChildEnd how = BlWaitChildBounded(leader, BlChildDeadline(limit_ms), 0, &status);
  if (how == BL_CHILD_STOPPED || how == BL_CHILD_TIMED_OUT) {
    errno = how == BL_CHILD_STOPPED ? ECANCELED : ETIMEDOUT;
    return -1;
  }
  uint8_t thawed = 0;
  const bool told = read(out.get(), &thawed, 1) == 1;
  const int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
  if (told && thawed > 0) return thawed;
  if (code != 0) {
    errno = code;
    return -1;
  }
  if (!told) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace bl

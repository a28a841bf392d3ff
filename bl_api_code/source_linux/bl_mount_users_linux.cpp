#include "bl_mount_users_linux.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bl_scoped_linux.h"

namespace bl {

namespace {

// A pidfd of `pid`; -1 when the process is gone, -2 when this kernel has no
// pidfds (then the pid alone can be signalled).
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0 || errno != ENOSYS) return fd >= 0 ? fd : -1;
#else
  (void)pid;
#endif
  return -2;
}

bool SignalPidfd(int pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
#endif
  return pidfd == -2 && pid > 0 && kill(pid, SIGKILL) == 0;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool BlProcessUses(const std::string& proc_dir, dev_t fs) {
  struct stat st;
  for (const char* link : {"/cwd", "/root", "/exe"}) {
    if (stat((proc_dir + link).c_str(), &st) == 0 && st.st_dev == fs) return true;
  }
  const std::string fd_dir = proc_dir + "/fd";
  if (DIR* fds = opendir(fd_dir.c_str())) {
    const int own = dirfd(fds);
    const bool self = proc_dir == "/proc/self";
    bool uses = false;
    while (struct dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      if (self && atoi(entry->d_name) == own) continue;
      if (fstatat(own, entry->d_name, &st, 0) == 0 && st.st_dev == fs) {
        uses = true;
        break;
      }
    }
    closedir(fds);
    if (uses) return true;
  }
  // "address perms offset major:minor inode path", numbers in hexadecimal.
  std::ifstream maps(proc_dir + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, numbers;
    unsigned int major_number = 0, minor_number = 0;
    if (fields >> range >> perms >> offset >> numbers &&
        sscanf(numbers.c_str(), "%x:%x", &major_number, &minor_number) == 2 &&
        (major_number != 0 || minor_number != 0) && makedev(major_number, minor_number) == fs) {
      return true;
    }
  }
  return false;
}

int BlEndFileSystemUsers(dev_t fs, int wait_ms) {
  const pid_t self = getpid();
  std::vector<int> ended;  // pidfds of those signalled
  int signalled = 0;
  if (DIR* proc = opendir("/proc")) {
    while (struct dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
      // Opened first: the pid it holds cannot be given to another process.
      const int opened = OpenPidfd(static_cast<pid_t>(pid));
      if (opened == -1) continue;  // ended meanwhile
      BlScopedFd pidfd(opened >= 0 ? opened : -1);
      if (!BlProcessUses(std::string("/proc/") + entry->d_name, fs)) continue;
      if (!SignalPidfd(opened >= 0 ? pidfd.get() : opened, static_cast<pid_t>(pid))) continue;
      ++signalled;
      if (pidfd.get() >= 0) ended.push_back(pidfd.release());
    }
    closedir(proc);
  }
  // A pidfd reads ready once its process has ended (released what it used).
  const long long deadline = NowMs() + wait_ms;
  for (const int fd : ended) {
    for (;;) {
      const long long left = deadline - NowMs();
      if (left <= 0) break;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) >= 0 || errno != EINTR) break;
    }
    close(fd);
  }
  return signalled;
}

}  // namespace bl

#include "bl_mount_users_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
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

// The mount ID in the fdinfo file open at `fd` (its "mnt_id:" line), -1 when
// it has none. Only the first lines are read: the rest (an epoll's or an
// inotify's watches) can be long.
int MountIdFrom(int fd) {
  char text[512];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = strstr(text, "\nmnt_id:");
  if (at == nullptr) return -1;
  char* end = nullptr;
  const long id = strtol(at + 8, &end, 10);
  return end != at + 8 && id >= 0 ? static_cast<int>(id) : -1;
}

int MountIdAt(int dir, const char* name) {
  BlScopedFd info(openat(dir, name, O_RDONLY | O_CLOEXEC));
  return info.get() >= 0 ? MountIdFrom(info.get()) : -1;
}

// The mount ID of this process's descriptor `fd`.
int OwnMountId(int fd) {
  if (fd < 0) return -1;
  const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
  BlScopedFd file(open(info.c_str(), O_RDONLY | O_CLOEXEC));
  return file.get() >= 0 ? MountIdFrom(file.get()) : -1;
}

// The users of one file system, judged process by process in one walk.
class UsersOf {
 public:
  explicit UsersOf(dev_t fs) : _fs(fs) {
    // The kernel's own mounts of pipes, sockets and anonymous inodes, as this
    // process's own ones show them: their descriptors lie on no disk.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      BlScopedFd read_end(ends[0]), write_end(ends[1]);
      _internal.insert(OwnMountId(read_end.get()));
    }
    BlScopedFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    _internal.insert(OwnMountId(sock.get()));
    BlScopedFd event(eventfd(0, EFD_CLOEXEC));
    _internal.insert(OwnMountId(event.get()));
    _internal.erase(-1);
  }

  bool Uses(const std::string& proc_dir) { return LinksUse(proc_dir) || FdsUse(proc_dir) || MapsUse(proc_dir); }

 private:
  // The working directory, root and program, each opened as a path only (the
  // link is followed to the mount and dentry the kernel holds; no file system
  // is asked), and the mount ID of that descriptor read from this process's
  // own fdinfo.
  bool LinksUse(const std::string& proc_dir) {
    for (const char* link : {"/cwd", "/root", "/exe"}) {
      const std::string path = proc_dir + link;
      BlScopedFd at(open(path.c_str(), O_PATH | O_CLOEXEC));
      if (at.get() < 0) continue;  // a kernel thread's program, a process gone
      if (Reaches(proc_dir, OwnMountId(at.get()), path)) return true;
    }
    return false;
  }

  bool FdsUse(const std::string& proc_dir) {
    BlDirPtr infos(opendir((proc_dir + "/fdinfo").c_str()));
    if (!infos) return false;
    const int dir = dirfd(infos.get());
    while (struct dirent* entry = readdir(infos.get())) {
      if (entry->d_name[0] == '.') continue;
      const int id = MountIdAt(dir, entry->d_name);
      if (id < 0) continue;  // closed meanwhile
      if (Reaches(proc_dir, id, proc_dir + "/fd/" + entry->d_name)) return true;
    }
    return false;
  }

  // "address perms offset major:minor inode path", numbers in hexadecimal.
  bool MapsUse(const std::string& proc_dir) const {
    BlFilePtr maps(fopen((proc_dir + "/maps").c_str(), "re"));
    if (!maps) return false;
    char* line = nullptr;
    size_t size = 0;
    bool uses = false;
    while (!uses && getline(&line, &size, maps.get()) > 0) {
      unsigned int major_number = 0, minor_number = 0;
      uses = sscanf(line, "%*s %*s %*s %x:%x", &major_number, &minor_number) == 2 &&
             (major_number != 0 || minor_number != 0) && makedev(major_number, minor_number) == _fs;
    }
    free(line);
    return uses;
  }

  // True when the mount `id`, reached by the process at `proc_dir` through the
  // /proc link `path`, shows the file system.
  bool Reaches(const std::string& proc_dir, int id, const std::string& path) {
    if (id >= 0) {
      if (_internal.count(id) != 0) return false;
      auto known = _fs_of.find(id);
      if (known == _fs_of.end() && ReadTableOf(proc_dir)) known = _fs_of.find(id);
      if (known != _fs_of.end()) return known->second == _fs;
    }
    // A mount no table lists: detached lazily, or one of the kernel's own. Its
    // file's device number, from the cached attributes only: a server that is
    // gone is not asked.
    struct statx stx;
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0) return false;
    return makedev(stx.stx_dev_major, stx.stx_dev_minor) == _fs;
  }

  // Reads the mount table of the mount namespace of the process at `proc_dir`
  // unless this walk read it already. True when it was read now.
  bool ReadTableOf(const std::string& proc_dir) {
    struct stat ns;
    if (stat((proc_dir + "/ns/mnt").c_str(), &ns) != 0) return false;
    if (!_namespaces.insert(std::make_pair(ns.st_dev, ns.st_ino)).second) return false;
    BlFilePtr table(fopen((proc_dir + "/mountinfo").c_str(), "re"));
    if (!table) return false;
    char* line = nullptr;
    size_t size = 0;
    // "id parent major:minor root dir ...".
    while (getline(&line, &size, table.get()) > 0) {
      int id = -1, parent = -1;
      unsigned int major_number = 0, minor_number = 0;
      if (sscanf(line, "%d %d %u:%u", &id, &parent, &major_number, &minor_number) == 4) {
        _fs_of[id] = makedev(major_number, minor_number);
      }
    }
    free(line);
    return true;
  }

  dev_t _fs;
  std::unordered_map<int, dev_t> _fs_of;          // mount ID -> file system, of every table read
  std::set<std::pair<dev_t, ino_t>> _namespaces;  // the mount namespaces whose table was read
  std::set<int> _internal;                        // mount IDs of pipes, sockets, anonymous inodes
};

}  // namespace

bool BlProcessUses(const std::string& proc_dir, dev_t fs) { return UsersOf(fs).Uses(proc_dir); }

int BlEndProcessesWhere(const std::function<bool(const std::string&)>& uses, int wait_ms, int* left) {
  const pid_t self = getpid();
  std::vector<int> ended;  // pidfds of those signalled
  int signalled = 0;
  if (BlDirPtr proc{opendir("/proc")}) {
    while (struct dirent* entry = readdir(proc.get())) {
      char* end = nullptr;
      const long pid = strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
      // Opened first: the pid it holds cannot be given to another process.
      const int opened = OpenPidfd(static_cast<pid_t>(pid));
      if (opened == -1) continue;  // ended meanwhile
      BlScopedFd pidfd(opened >= 0 ? opened : -1);
      if (!uses(std::string("/proc/") + entry->d_name)) continue;
      if (!SignalPidfd(opened >= 0 ? pidfd.get() : opened, static_cast<pid_t>(pid))) continue;
      ++signalled;
      if (pidfd.get() >= 0) ended.push_back(pidfd.release());
    }
  }
  // A pidfd reads ready once its process has ended (released what it used).
  const long long deadline = NowMs() + wait_ms;
  int running = 0;
  for (const int fd : ended) {
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
      const long long ms = std::max(0LL, deadline - NowMs());
      if (poll(&p, 1, static_cast<int>(ms)) >= 0 || errno != EINTR) break;
    }
    if ((p.revents & POLLIN) == 0) ++running;
    close(fd);
  }
  // Without pidfds nothing tells: each counts as ended.
  if (left != nullptr) *left = running;
  return signalled;
}

int BlEndFileSystemUsers(dev_t fs, int wait_ms, int* left) {
  UsersOf users(fs);
  return BlEndProcessesWhere([&users](const std::string& proc_dir) { return users.Uses(proc_dir); }, wait_ms, left);
}

}  // namespace bl

#include "bl_mount_users_linux.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <linux/kcmp.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bl_built_on_linux.h"
#include "bl_fdinfo_linux.h"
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

int MountIdAt(int dir, const char* name) { return static_cast<int>(BlFdinfoMountIdAt(dir, name)); }

bool Opens(const std::string& path) {
  BlScopedFd at(open(path.c_str(), O_PATH | O_CLOEXEC));
  return at.get() >= 0;
}

// The pid of the process at `proc_dir` ("/proc/123", "/proc/self"), 0 when it
// does not say.
pid_t PidOf(const std::string& proc_dir) {
  const size_t slash = proc_dir.rfind('/');
  const char* name = proc_dir.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  if (strcmp(name, "self") == 0) return getpid();
  char* end = nullptr;
  const long pid = strtol(name, &end, 10);
  return end != name && *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// True when /proc numbers processes as kcmp does: as this process's PID
// namespace does.
bool ProcIsOwn() {
  char text[24];
  const ssize_t n = readlink("/proc/self", text, sizeof(text) - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  return std::to_string(getpid()) == text;
}

// The most of a process's memory maps read at once.
const size_t kMapsPiece = 64 * 1024;

// The device of the maps line [line, line_end) ("address perms offset
// major:minor inode path", hexadecimal): false for none (0:0, anonymous).
bool MappedDevice(const char* line, const char* line_end, dev_t* dev) {
  const char* at = line;
  for (int spaces = 0; spaces < 3; ++at) {
    if (at == line_end) return false;
    if (*at == ' ') ++spaces;
  }
  unsigned int numbers[2] = {0, 0};
  for (int i = 0; i < 2; ++i, ++at) {
    const char* digits = at;
    for (; at < line_end && isxdigit(static_cast<unsigned char>(*at)); ++at) {
      numbers[i] = numbers[i] * 16 + static_cast<unsigned int>(*at <= '9' ? *at - '0' : (*at | 0x20) - 'a' + 10);
    }
    if (at == digits || at == line_end || *at != (i == 0 ? ':' : ' ')) return false;
  }
  if (numbers[0] == 0 && numbers[1] == 0) return false;
  *dev = makedev(numbers[0], numbers[1]);
  return true;
}

// The users of some file systems, judged process by process in one walk;
// with `note_unanswering` also whether a process reaches a file system that
// may not answer (BlTypeAnswersLocally), or one no mount table lists.
class UsersOf {
 public:
  struct Verdict {
    bool user = false;         // it uses one of the file systems
    bool unanswering = false;  // it reaches one that may not answer
  };

  explicit UsersOf(std::vector<dev_t> fs, bool note_unanswering = false)
      : _fs(std::move(fs)),
        _note_unanswering(note_unanswering),
        _own_infos(open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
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
    // Shared memory (memfd, System V) lies on the kernel's own tmpfs, which
    // no table lists and which answers by itself.
    BlScopedFd shared(static_cast<int>(syscall(SYS_memfd_create, "quv-users", MFD_CLOEXEC)));
    struct stat st;
    if (shared.get() >= 0 && fstat(shared.get(), &st) == 0) _local.insert(st.st_dev);
  }

  bool Uses(const std::string& proc_dir) { return Judge(proc_dir).user; }

  Verdict Judge(const std::string& proc_dir) {
    _verdict = Verdict();
    Scan(proc_dir);
    return _verdict;
  }

 private:
  // Looks at the process's references until its verdict cannot change.
  void Scan(const std::string& proc_dir) {
    bool leader_here = false;
    if (LinksUse(proc_dir, true, &leader_here) || FdsUse(proc_dir)) return;
    // An ended leader has let go of the memory its threads still map.
    bool maps_read = leader_here;
    if (leader_here && MapsUse(proc_dir)) return;
    _parts.Threads(proc_dir, leader_here ? 0 : 1, &_threads);
    for (const BlProcPart& t : _threads) {
      bool here = false;
      if (t.fs && LinksUse(t.dir, !leader_here, &here)) return;
      if (t.files && FdsUse(t.dir)) return;
      if (!maps_read && here) {
        maps_read = true;
        if (MapsUse(t.dir)) return;
      }
    }
  }

  // Notes a reference to the file system `fs`; true once the verdict is whole.
  bool Note(dev_t fs, bool may_not_answer) {
    if (!_verdict.user && std::find(_fs.begin(), _fs.end(), fs) != _fs.end()) _verdict.user = true;
    if (_note_unanswering && may_not_answer) _verdict.unanswering = true;
    return _verdict.user && (_verdict.unanswering || !_note_unanswering);
  }

  // True when the file system numbered `fs` answers by itself, as far as the
  // tables read tell: one they do not list answers only when it lies on a
  // block device none of them shows as served.
  bool Local(dev_t fs) const {
    if (_local.count(fs) != 0) return true;
    return major(fs) != 0 && _unanswering.count(fs) == 0;
  }

  // The working directory, root and (`program`) the program, each opened as a
  // path only (the link is followed to the mount and dentry the kernel holds;
  // no file system is asked), and the mount ID of that descriptor read from
  // this process's own fdinfo. `here`: the working directory could be opened
  // (the process or thread has not ended).
  bool LinksUse(const std::string& dir, bool program, bool* here) {
    static const char* const kLinks[] = {"/cwd", "/root", "/exe"};
    for (size_t i = 0; i < (program ? 3 : 2); ++i) {
      const std::string path = dir + kLinks[i];
      BlScopedFd at(open(path.c_str(), O_PATH | O_CLOEXEC));
      if (at.get() < 0) continue;  // a kernel thread's program, a process gone
      if (i == 0) *here = true;
      if (Reaches(dir, OwnMountId(at.get()), path)) return true;
    }
    return false;
  }

  bool FdsUse(const std::string& dir) {
    BlDirPtr infos(opendir((dir + "/fdinfo").c_str()));
    if (!infos) return false;
    const int at = dirfd(infos.get());
    while (struct dirent* entry = readdir(infos.get())) {
      if (entry->d_name[0] == '.') continue;
      const int id = MountIdAt(at, entry->d_name);
      if (id < 0) continue;  // closed meanwhile
      if (Reaches(dir, id, dir + "/fd/" + entry->d_name)) return true;
    }
    return false;
  }

  // "address perms offset major:minor inode path", numbers in hexadecimal.
  // Read in large pieces: each read makes the kernel find its place among the
  // mappings again, and a threaded process has two for each thread's stack.
  bool MapsUse(const std::string& dir) {
    BlScopedFd maps(open((dir + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
    if (maps.get() < 0) return false;
    // Whether a mapped file system answers is told by this namespace's table.
    if (_note_unanswering) ReadTableOf(dir);
    if (_text.size() < kMapsPiece) _text.resize(kMapsPiece);
    size_t kept = 0;  // the start of a line the last piece cut
    for (;;) {
      if (kept == _text.size()) _text.resize(2 * _text.size());
      const ssize_t got = read(maps.get(), &_text[kept], _text.size() - kept);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      const char* line = _text.data();
      const char* end = line + kept + got;
      for (const char* nl; (nl = static_cast<const char*>(memchr(line, '\n', end - line))) != nullptr; line = nl + 1) {
        dev_t dev = 0;
        if (MappedDevice(line, nl, &dev) && Note(dev, !Local(dev))) return true;
      }
      kept = static_cast<size_t>(end - line);
      memmove(&_text[0], line, kept);
    }
  }

  // Notes the mount `id`, reached through the /proc link `path` of the
  // process or thread at `dir`; true once the verdict is whole.
  bool Reaches(const std::string& dir, int id, const std::string& path) {
    if (id >= 0) {
      if (_internal.count(id) != 0) return false;
      auto known = _mounts.find(id);
      if (known == _mounts.end() && ReadTableOf(dir)) known = _mounts.find(id);
      if (known != _mounts.end()) return Note(known->second.fs, !known->second.local);
    }
    // A mount no table lists: detached lazily, or one of the kernel's own. Its
    // file's device number, from the cached attributes only: a server that is
    // gone is not asked.
    struct statx stx;
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0) return false;
    const dev_t fs = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    return Note(fs, !Local(fs));
  }

  // Reads the mount table of the mount namespace of the process or thread at
  // `dir` (a thread may have one of its own) unless this walk read it
  // already. True when it was read now.
  bool ReadTableOf(const std::string& dir) {
    struct stat ns;
    if (stat((dir + "/ns/mnt").c_str(), &ns) != 0) return false;
    if (!_namespaces.insert(std::make_pair(ns.st_dev, ns.st_ino)).second) return false;
    BlFilePtr table(fopen((dir + "/mountinfo").c_str(), "re"));
    if (!table) return false;
    char* line = nullptr;
    size_t size = 0;
    // "id parent major:minor root dir options [tags] - type source ...".
    while (getline(&line, &size, table.get()) > 0) {
      int id = -1, parent = -1;
      unsigned int major_number = 0, minor_number = 0;
      if (sscanf(line, "%d %d %u:%u", &id, &parent, &major_number, &minor_number) != 4) continue;
      Mount& m = _mounts[id];
      m.fs = makedev(major_number, minor_number);
      const char* dash = strstr(line, " - ");
      char type[64] = {0};
      m.local = dash != nullptr && sscanf(dash + 3, "%63s", type) == 1 && BlTypeAnswersLocally(type, m.fs);
      (m.local ? _local : _unanswering).insert(m.fs);
    }
    free(line);
    return true;
  }

  // The mount ID of this process's descriptor `fd`.
  int OwnMountId(int fd) const {
    return static_cast<int>(BlOwnMountId(fd, _own_infos.get() >= 0 ? _own_infos.get() : AT_FDCWD));
  }

  struct Mount {
    dev_t fs = 0;
    bool local = false;  // its file system answers by itself
  };

  const std::vector<dev_t> _fs;
  const bool _note_unanswering;
  Verdict _verdict;
  BlScopedFd _own_infos;                          // this process's fdinfo folder
  std::unordered_map<int, Mount> _mounts;         // mount ID -> file system, of every table read
  std::set<dev_t> _local, _unanswering;           // file systems of the tables read, by kind
  std::set<std::pair<dev_t, ino_t>> _namespaces;  // the mount namespaces whose table was read
  std::set<int> _internal;                        // mount IDs of pipes, sockets, anonymous inodes
  BlProcParts _parts;
  std::vector<BlProcPart> _threads;  // of the process being judged
  std::vector<char> _text;           // a piece of memory maps
};

// The most of an io_uring's fdinfo read: its pending requests come before its
// registered files, and a list longer than this is taken as not given.
const size_t kRingInfoMax = 16 << 20;

// What the fdinfo file `name` under the folder open at `dir`, an io_uring's,
// tells of its registered files; NONE when it cannot be read (closed
// meanwhile).
BlRingFiles RingFilesAt(int dir, const char* name) {
  BlScopedFd info(openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (info.get() < 0) return BL_RING_FILES_NONE;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(info.get(), chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return text.empty() ? BL_RING_FILES_NONE : BL_RING_FILES_UNTOLD;
    if (got == 0) return BlFdinfoRingFiles(text.data(), text.size(), true);
    text.append(chunk, static_cast<size_t>(got));
    const BlRingFiles told = BlFdinfoRingFiles(text.data(), text.size(), false);
    if (told != BL_RING_FILES_MORE) return told;
    if (text.size() > kRingInfoMax) return BL_RING_FILES_UNTOLD;
  }
}

// True when the descriptor table at `dir` holds an io_uring with registered
// files, or whose list is not given. An io_uring is known by the name the
// kernel gives its anonymous inode.
bool TableHoldsRingFiles(const std::string& dir) {
  static const char kRing[] = "anon_inode:[io_uring]";
  BlDirPtr fds(opendir((dir + "/fd").c_str()));
  if (!fds) return false;
  BlScopedFd infos(open((dir + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (infos.get() < 0) return false;
  while (struct dirent* entry = readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    char link[sizeof(kRing) + 1];
    const ssize_t n = readlinkat(dirfd(fds.get()), entry->d_name, link, sizeof(link));
    if (n != static_cast<ssize_t>(sizeof(kRing) - 1) || memcmp(link, kRing, sizeof(kRing) - 1) != 0) continue;
    const BlRingFiles told = RingFilesAt(infos.get(), entry->d_name);
    if (told == BL_RING_FILES_SOME || told == BL_RING_FILES_UNTOLD) return true;
  }
  return false;
}

// The command of the process at `proc_dir`, "" when it cannot be read.
std::string CommandOf(const std::string& proc_dir) {
  char text[64];
  BlScopedFd comm(open((proc_dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  const ssize_t n = comm.get() >= 0 ? read(comm.get(), text, sizeof(text) - 1) : -1;
  if (n <= 0) return std::string();
  return std::string(text, static_cast<size_t>(text[n - 1] == '\n' ? n - 1 : n));
}

// True when a descriptor table of the process at `proc_dir` (its leader's, a
// thread's own) holds an io_uring with registered files, or untold ones.
bool RingHolder(BlProcParts* parts, const std::string& proc_dir) {
  if (TableHoldsRingFiles(proc_dir)) return true;
  std::vector<BlProcPart> threads;
  parts->Threads(proc_dir, &threads);
  for (const BlProcPart& t : threads) {
    if (t.files && TableHoldsRingFiles(t.dir)) return true;
  }
  return false;
}

}  // namespace

BlProcParts::BlProcParts() : _kcmp(ProcIsOwn()) {}

bool BlProcParts::Own(pid_t pid, pid_t tid, int type) {
  if (!_kcmp) return true;
  const long order = syscall(SYS_kcmp, pid, tid, type, 0, 0);
  if (order >= 0) return order != 0;
  if (errno == ESRCH) return false;  // a thread that has ended holds nothing
  // No kcmp in this kernel (asked no more this walk), or not allowed: it
  // cannot tell.
  if (errno == ENOSYS) _kcmp = false;
  return true;
}

void BlProcParts::Threads(const std::string& proc_dir, std::vector<BlProcPart>* parts) {
  Threads(proc_dir, -1, parts);
}

void BlProcParts::Threads(const std::string& proc_dir, int leader_gone, std::vector<BlProcPart>* parts) {
  parts->clear();
  const pid_t pid = PidOf(proc_dir);
  const std::string tasks = proc_dir + "/task";
  // Most processes have one thread: the link count of their task folder is 2
  // and one for each thread.
  struct stat st;
  if (stat(tasks.c_str(), &st) == 0 && st.st_nlink == 3) return;
  BlDirPtr listing(opendir(tasks.c_str()));
  if (!listing) return;
  while (struct dirent* entry = readdir(listing.get())) {
    char* end = nullptr;
    const long tid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid <= 0 || tid == pid) continue;
    // An ended leader has let go of its working directory and table: its
    // threads share nothing with it any more.
    if (leader_gone < 0) leader_gone = pid == 0 || !Opens(proc_dir + "/cwd") ? 1 : 0;
    BlProcPart part;
    part.fs = leader_gone == 1 || Own(pid, static_cast<pid_t>(tid), KCMP_FS);
    part.files = leader_gone == 1 || Own(pid, static_cast<pid_t>(tid), KCMP_FILES);
    if (!part.fs && !part.files) continue;
    part.dir = tasks + "/" + entry->d_name;
    parts->push_back(std::move(part));
  }
}

bool BlProcessUses(const std::string& proc_dir, dev_t fs) { return UsersOf({fs}).Uses(proc_dir); }

int BlEndProcessesWhere(const std::function<bool(const std::string&)>& uses, int wait_ms,
                        std::vector<BlEndedProcess>* ended, int* left) {
  const pid_t self = getpid();
  std::vector<int> signalled_fds;  // pidfds of those signalled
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
      const std::string proc_dir = std::string("/proc/") + entry->d_name;
      if (!uses(proc_dir)) continue;
      const std::string command = ended != nullptr ? CommandOf(proc_dir) : std::string();
      if (!SignalPidfd(opened >= 0 ? pidfd.get() : opened, static_cast<pid_t>(pid))) continue;
      ++signalled;
      if (ended != nullptr) ended->push_back(BlEndedProcess{static_cast<pid_t>(pid), command});
      if (pidfd.get() >= 0) signalled_fds.push_back(pidfd.release());
    }
  }
  // A pidfd reads ready once its process has ended (released what it used).
  const long long deadline = NowMs() + wait_ms;
  int running = 0;
  for (const int fd : signalled_fds) {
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

int BlEndFileSystemUsers(dev_t fs, int wait_ms, int* left) { return BlEndUsersNoting({fs}, wait_ms, left, nullptr); }

int BlEndUsersNoting(const std::vector<dev_t>& fs, int wait_ms, int* left, std::vector<pid_t>* unanswering) {
  UsersOf users(fs, unanswering != nullptr);
  return BlEndProcessesWhere(
      [&](const std::string& proc_dir) {
        const UsersOf::Verdict v = users.Judge(proc_dir);
        if (v.unanswering) unanswering->push_back(PidOf(proc_dir));
        return v.user;
      },
      wait_ms, nullptr, left);
}

bool BlHoldsRingFiles(const std::string& proc_dir) {
  BlProcParts parts;
  return RingHolder(&parts, proc_dir);
}

int BlEndRingHolders(int wait_ms, std::vector<BlEndedProcess>* ended) {
  BlProcParts parts;
  return BlEndProcessesWhere([&parts](const std::string& proc_dir) { return RingHolder(&parts, proc_dir); },
                             wait_ms, ended);
}

}  // namespace bl

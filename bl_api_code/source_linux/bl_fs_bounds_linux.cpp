// Mounts and unmounts on disks that may stop answering: unmounts in a process of
// their own within a time limit, and the mounts and unmounts a limit or a stop
// cut short, followed until they have settled in the kernel.
//
// A disk whose last path is gone (multipath queueing) holds its I/O for ever: an
// unmount that must write back dirty data, or a mount reading its superblock,
// then blocks in the kernel, deaf to every signal. The caller is never that
// process: it waits within a limit and answers failure. What was cut short may
// still finish later (the kernel completes the I/O once the path is back), so
// it is remembered here until it has: IsSettling tells the callers, and a mount
// that took effect after all is unmounted again. That mount is found in
// /proc/self/mountinfo by its source's device number, its root ("/", as a mount
// of a device makes it; a bind mount of a part of that file system is not it)
// and a mount id that was not at its directory before it ran, and is unmounted
// only while it is the top mount there: a mount made over it or under it is
// never taken in its place.
//
// A directory is looked up (its links resolved) before any of this, and that
// lookup too may block on a disk on its way: it is read from the mount table
// where that tells, and otherwise made in a bounded process of its own; one cut
// short fails the operation, which then never starts.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bl_child.h"
#include "bl_child_limits.h"
#include "bl_fdinfo_linux.h"
#include "bl_file.h"
#include "bl_fs.h"
#include "bl_fs_bounds_linux.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_mountinfo_linux.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"

namespace bl {

namespace {

#define FS_WARN(...) LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define FS_ERROR(...) LogTrace(BL_LOG_LEVEL_ERROR, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// How often the watcher looks at the cut-short mounts.
const int kWatchPeriodMs = 1000;
// The descriptor a worker process keeps of its pipe.
const int kGoneFd = 3;
// The most a directory's lookup reports: its canonical form and two flags.
const size_t kLookupReportMax = PATH_MAX + 2 + sizeof(long long);

std::atomic<int> g_change_limit_ms{kBL_TOOL_LIMIT_CHANGE_MS};
std::atomic<bool> g_lookup_in_caller{false};

// True when the read end of a pipe has reached end of file within `wait_ms`
// (0: now): every holder of its write end has ended. Nothing is ever written.
bool PipeEnded(int fd, int wait_ms) {
  BlChildDeadline deadline(wait_ms);
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, wait_ms > 0 ? deadline.PollTimeout() : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      char byte;
      ssize_t n = read(fd, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
      continue;
    }
    if (ready < 0 || wait_ms <= 0 || deadline.Passed()) return false;
  }
}

// True once the child `pid` (not reaped by us) has ended, or cannot be waited
// for any more (reaped elsewhere).
bool ChildEnded(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

// statx of `path` itself for its mount id, without making a network file
// system ask its server. glibc's stand-in for statx on kernels before 4.11
// refuses AT_STATX_DONT_SYNC (EINVAL): asked again without it. Async-signal-safe.
int StatxOwnMount(const char* path, struct statx* st) {
  const int flags = AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW;
  if (statx(AT_FDCWD, path, flags | AT_STATX_DONT_SYNC, STATX_MNT_ID, st) == 0) return 0;
  if (errno != EINVAL) return -1;
  return statx(AT_FDCWD, path, flags, STATX_MNT_ID, st);
}

// The mount id of `path` from its descriptor's fdinfo (since 3.15); -1 when
// not told, with errno the open's when `path` could not be opened (else 0).
// Async-signal-safe.
long long FdinfoMountId(const char* path) {
  const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const long long id = BlOwnMountId(fd);
  close(fd);
  errno = 0;
  return id;
}

// The id of the mount the directory `path` is on, as /proc/self/mountinfo
// numbers it; -1 when the kernel does not tell. statx gives it since 5.8, the
// descriptor's fdinfo since 3.15. Async-signal-safe: it runs in a child forked
// from a threaded process.
long long MountIdOf(const char* path) {
  struct statx st;
  if (StatxOwnMount(path, &st) == 0 && (st.stx_mask & STATX_MNT_ID) != 0) {
    return static_cast<long long>(st.stx_mnt_id);
  }
  return FdinfoMountId(path);
}

// The mount a path lookup of `path` reaches (MountIdOf), kBlReachNothing when
// the path leads to nothing, whichever of statx (or its stand-in) and the
// open tells. Async-signal-safe.
long long ReachedMount(const char* path) {
  struct statx st;
  if (StatxOwnMount(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kBlReachNothing;
  } else if ((st.stx_mask & STATX_MNT_ID) != 0) {
    return static_cast<long long>(st.stx_mnt_id);
  }
  // Before 5.8, or without statx: the descriptor's fdinfo.
  const long long id = FdinfoMountId(path);
  if (id >= 0) return id;
  return errno == ENOENT || errno == ENOTDIR ? kBlReachNothing : kBlReachUnknown;
}

// Starts `work` in a process of its own (named `name`) under a leader that only
// waits for it and passes its result on as its exit code (an error number, 0
// for success). Each leads a process group of its own; the leader is never
// blocked in the kernel, so a limit or a stop ends it (and its group) at once,
// and a worker stuck on a disk that stopped answering is left to finish on its
// own. The worker has the write end of a pipe as `kGoneFd` (the only writer),
// passed to `work`; `out` gets the read end: what the worker writes, then end
// of file once it has ended, whoever reaps it. `work` runs in a child forked
// from a process with threads: only async-signal-safe calls.
int StartWorker(const char* name, const std::function<int(int)>& work, pid_t* leader, BlScopedFd* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  BlScopedFd read_end(fds[0]);
  BlScopedFd write_end(fds[1]);
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A worker whose reader has gone gets EPIPE, not a signal.
    signal(SIGPIPE, SIG_IGN);
    // The pipe's write end and nothing else beyond 0-2: another worker's pipe
    // held here would keep that one from ever reading its end.
    if (write_end.get() != kGoneFd && dup2(write_end.get(), kGoneFd) < 0) _exit(EIO);
    close_range(kGoneFd + 1, ~0U, 0);
    pid_t worker = _Fork();
    if (worker < 0) _exit(EAGAIN);
    if (worker == 0) {
      // A group of its own: the leader's group is empty once the leader is
      // gone, so ending it never waits on a worker that no signal can end.
      setpgid(0, 0);
      prctl(PR_SET_NAME, name, 0, 0, 0);
      _exit(work(kGoneFd));
    }
    close(kGoneFd);
    int status = 0;
    while (waitpid(worker, &status, 0) < 0) {
      if (errno != EINTR) _exit(ECHILD);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : EINTR);
  }
  // Either side may set the group first; the other's call is then harmless.
  setpgid(pid, pid);
  *leader = pid;
  out->Reset(read_end.release());
  return 0;
}

// Starts umount2(dir, flags) as a worker. With `expect_id` 0 or more, the
// unmount is made only while the top mount at dir is that one (else ESTALE).
// `gone` gets end of file once the unmount's process has ended.
int StartUnmount(const std::string& dir, int flags, int expect_id, pid_t* leader, BlScopedFd* gone) {
  const char* path = dir.c_str();
  return StartWorker(
      "umount2",
      [path, flags, expect_id](int) {
        // umount2 takes the top mount at the path: one made over the expected
        // mount since it was looked up is never taken in its place.
        // Where the kernel tells neither way (before 3.15), the table read just
        // before is all there is to go by.
        if (expect_id >= 0) {
          const long long id = MountIdOf(path);
          if (id >= 0 && id != expect_id) return ESTALE;
        }
        return umount2(path, flags) == 0 ? 0 : errno;
      },
      leader, gone);
}

// Reads what a worker writes (at most `max` bytes kept) until it has ended,
// within `deadline` and, unless `through_stop`, the stop request.
BlChildEnd ReadToEnd(int fd, const BlChildDeadline& deadline, bool through_stop, size_t max, std::string* text) {
  const int stop_fd = through_stop ? -1 : BlChildStop::Fd();
  BlChildBackoff backoff;
  for (;;) {
    if (!through_stop && BlChildStop::IsRequested()) return BL_CHILD_STOPPED;
    if (deadline.Passed()) return BL_CHILD_TIMED_OUT;
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int timeout = deadline.PollTimeout();
    if (!through_stop && stop_fd < 0) {
      const int step = backoff.Next();
      if (timeout < 0 || step < timeout) timeout = step;
    }
    const int ready = poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
    if (ready <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      text->append(buf, std::min(static_cast<size_t>(n), max - std::min(max, text->size())));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return BL_CHILD_EXITED;
    }
  }
}

// Makes the directory `path` with its missing parents (mode 0750, as
// BlDirectory::BlDirCreate); `buf` has room for PATH_MAX. Async-signal-safe.
void MakeDirs(const char* path, char* buf) {
  const size_t len = strlen(path);
  if (len >= PATH_MAX) return;
  memcpy(buf, path, len + 1);
  for (size_t i = 1; i <= len; ++i) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    const char c = buf[i];
    buf[i] = '\0';
    if (mkdir(buf, 0750) != 0 && errno != EEXIST) return;
    buf[i] = c;
  }
}

// True when `path` has a ".." part. Async-signal-safe.
bool HasParentPart(const char* path) {
  for (const char* at = path; *at != '\0'; ++at) {
    if (at[0] == '.' && at[1] == '.' && (at == path || at[-1] == '/') && (at[2] == '/' || at[2] == '\0')) return true;
  }
  return false;
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Waits for the leader within `limit_ms` whatever the stop request (the undo of
// a cut-short mount runs during the agent's stop too).
BlChildEnd WaitThroughStop(pid_t leader, int gone_fd, int limit_ms, int* status) {
  if (PipeEnded(gone_fd, limit_ms)) {
    *status = BlWaitChild(leader);
    return BL_CHILD_EXITED;
  }
  *status = BlEndChildGroup(leader, 0);
  return BL_CHILD_TIMED_OUT;
}

// What a directory's lookup found, as BlDirLookup without its own texts.
struct WalkFound {
  const char* canon = nullptr;  // in the walk's room
  bool existed = false;
  bool is_dir = false;
  long long reached = kBlReachUnknown;
};

// The lookup itself, which blocks for as long as a disk on its way does not
// answer. Async-signal-safe: it runs in a worker forked from a process with
// threads.
int WalkDir(const char* path, BlLookUp how, const std::vector<BlMountInfo>& table, BlWalkRoom* walk,
            WalkFound* found) {
  found->canon = BlCanonicalWalk(path, table, walk);
  if (found->canon == nullptr) return ENAMETOOLONG;
  found->existed = how != BL_LOOKUP_NAME && IsDirectory(found->canon);
  // A ".." is left in the canonical form only after a part that is missing or
  // no directory, where the kernel's own lookup fails: the name names nothing,
  // and making its parts would make the missing one and lead elsewhere.
  if (!found->existed && how == BL_LOOKUP_MAKE_DIR && !HasParentPart(found->canon)) {
    MakeDirs(found->canon, walk->next);
  }
  found->is_dir = found->existed || (how == BL_LOOKUP_MAKE_DIR && IsDirectory(found->canon));
  found->reached = ReachedMount(found->canon);
  return 0;
}

// What a lookup's worker writes: two flags, the mount reached, then the
// canonical form.
const size_t kReportHead = 2 + sizeof(long long);

// BlLookUpDir in the caller's own thread (FsOp::SetLookupInCaller): nothing
// to bound and no process to start; the table, which only spares the mount
// directories a look, is not read, and a stop changes nothing.
int LookUpInCaller(const std::string& dir, BlLookUp how, const char* what, BlDirLookup* found) {
  std::unique_ptr<BlWalkRoom> room(new BlWalkRoom);
  WalkFound walked;
  const int rc = WalkDir(dir.c_str(), how, std::vector<BlMountInfo>(), room.get(), &walked);
  if (rc != 0) {
    FS_WARN("the %s of %s is not made: its directory cannot be looked up: %s", what, dir.c_str(), strerror(rc));
    return rc;
  }
  found->canon = walked.canon;
  found->existed = walked.existed;
  found->is_dir = walked.is_dir;
  found->reached = walked.reached;
  return 0;
}

// What a lookup's worker wrote, once it has ended: 0 and `found` filled, or
// the error number (logged).
int TakeReport(pid_t leader, const std::string& report, const std::string& dir, const char* what,
               BlDirLookup* found) {
  // The worker has ended, so its leader is about to.
  const int status = BlWaitChild(leader);
  int rc = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
  if (rc == 0 && report.size() <= kReportHead) rc = EIO;
  if (rc != 0) {
    FS_WARN("the %s of %s is not made: its directory cannot be looked up: %s", what, dir.c_str(), strerror(rc));
    return rc;
  }
  found->existed = report[0] == '1';
  found->is_dir = report[1] == '1';
  memcpy(&found->reached, report.data() + 2, sizeof(found->reached));
  found->canon = report.substr(kReportHead);
  return 0;
}

// Starts the walk of `path` in a worker, which writes two flags, the mount
// reached, then the canonical form.
int StartLookUp(const char* path, BlLookUp how, const std::vector<BlMountInfo>& table, BlWalkRoom* walk,
                pid_t* leader, BlScopedFd* out) {
  return StartWorker(
      "dirlookup",
      [path, how, walk, &table](int fd) {
        WalkFound walked;
        const int walk_rc = WalkDir(path, how, table, walk, &walked);
        if (walk_rc != 0) return walk_rc;
        char head[kReportHead] = {walked.existed ? '1' : '0', walked.is_dir ? '1' : '0'};
        memcpy(head + 2, &walked.reached, sizeof(walked.reached));
        const bool sent = BlFile::BlFileWriteAll(fd, head, sizeof(head)) &&
                          BlFile::BlFileWriteAll(fd, walked.canon, strlen(walked.canon));
        return sent ? 0 : EIO;
      },
      leader, out);
}

// BlLookUpDir.
int LookUp(const std::string& dir, BlLookUp how, const BlChildDeadline& deadline, bool through_stop, const char* what,
           BlDirLookup* found) {
  if (dir.empty() || dir[0] != '/') {
    FS_WARN("the %s of %s is not made: not an absolute path", what, dir.c_str());
    return EINVAL;
  }
  if (g_lookup_in_caller.load()) return LookUpInCaller(dir, how, what, found);
  std::vector<BlMountInfo> mounts;
  BlReadMountInfo(&mounts);
  if (how == BL_LOOKUP_NAME && BlCanonicalFromTable(dir, mounts, &found->canon)) {
    found->reached = kBlReachUnknown;
    return 0;
  }
  if (!through_stop && BlChildStop::IsRequested()) {
    FS_WARN("the %s of %s is not made: stopping", what, dir.c_str());
    return ECANCELED;
  }
  // Everything the worker uses is made before it is forked.
  std::unique_ptr<BlWalkRoom> room(new BlWalkRoom);
  pid_t leader = -1;
  BlScopedFd out;
  const int rc = StartLookUp(dir.c_str(), how, mounts, room.get(), &leader, &out);
  if (rc != 0) {
    FS_WARN("the %s of %s is not made: its directory's lookup could not start: %s", what, dir.c_str(), strerror(rc));
    return rc;
  }
  std::string report;
  const BlChildEnd how_ended = ReadToEnd(out.get(), deadline, through_stop, kLookupReportMax, &report);
  if (how_ended == BL_CHILD_EXITED) return TakeReport(leader, report, dir, what, found);
  BlEndChildGroup(leader, 0);
  const bool stopped = how_ended == BL_CHILD_STOPPED;
  FS_WARN("the %s of %s is not made: looking its directory up was ended by %s; a file system on its way does not "
          "answer, and the lookup is left to finish",
          what, dir.c_str(), stopped ? "the stop" : "its time limit");
  return stopped ? ECANCELED : ETIMEDOUT;
}

// A mount or unmount cut short, until it has settled.
struct Pending {
  uint64_t seq = 0;
  bool mount = false;       // a mount run, else an unmount
  std::string dev;          // the source as the caller named it (an unmount: as the table did)
  std::string dir;          // the directory as the caller named it
  BlMountSource source;     // the source, compared by device number
  std::string canon;        // the directory in canonical form
  int gone_fd = -1;         // unmount: the read end of its pipe (StartUnmount)
  // A mount only:
  pid_t pid = -1;           // its tool, a child of ours left unreaped
  bool tool_ended = false;  // its tool has gone: listed only while its mount cannot be undone
  bool busy = false;        // being settled outside the list's lock
  bool tried = false;       // an unmount of its late mount was tried
  std::vector<int> before;  // the mounts of its source at its directory before it ran
  std::string reported;     // the state last logged, so that each retry logs only a change
};

bool Settle(Pending& p);

// Every pending mount and unmount of the process, and the watcher thread that
// follows the cut-short mounts. Never destroyed: the watcher may still run while
// the process exits.
class Pendings {
 public:
  static Pendings& Get() {
    static Pendings* const pendings = new Pendings;
    return *pendings;
  }

  void AddUnmount(int gone_fd, const BlMountSource& source, const std::string& canon, const std::string& dir) {
    Pending p;
    p.gone_fd = gone_fd;
    p.dev = source.text;
    p.dir = dir;
    p.source = source;
    p.canon = canon;
    std::lock_guard<std::mutex> guard(_mutex);
    p.seq = ++_seq;
    _list.push_back(p);
  }

  // Lists a cut-short mount and settles it at once when its tool has gone;
  // otherwise, and while its mount cannot be undone, the watcher does.
  void Follow(Pending p) {
    {
      std::lock_guard<std::mutex> guard(_mutex);
      p.seq = ++_seq;
      p.busy = p.tool_ended;
      _list.push_back(p);
      if (!p.tool_ended) {
        EnsureWatcher();
        return;
      }
    }
    const bool done = Settle(p);
    std::lock_guard<std::mutex> guard(_mutex);
    Settled(p, done);
  }

  // `dir` is looked up (bounded) only when something is listed; one that
  // cannot be looked up in time cannot be told apart from a listed one.
  bool Matches(const std::string& dev, const std::string& dir, bool dir_is_canon) {
    {
      std::lock_guard<std::mutex> guard(_mutex);
      PruneUnmounts();
      if (_list.empty()) return false;
      EnsureWatcher();
    }
    // Outside the lock: the device node, the mount table and the directory are read.
    const BlMountSource source = BlMountSource::Of(dev);
    std::string canon = dir_is_canon ? dir : std::string();
    if (!dir.empty() && !dir_is_canon) {
      BlDirLookup found;
      if (LookUp(dir, BL_LOOKUP_NAME, BlChildDeadline(FsOp::ChangeLimit()), false, "mount", &found) != 0) return true;
      canon = found.canon;
    }
    std::lock_guard<std::mutex> guard(_mutex);
    for (const Pending& p : _list) {
      if ((!canon.empty() && p.canon == canon) || p.source.Same(source)) return true;
    }
    return false;
  }

 private:
  Pendings() = default;

  // Drops the unmounts whose process has ended. Under _mutex.
  void PruneUnmounts() {
    for (auto it = _list.begin(); it != _list.end();) {
      if (!it->mount && PipeEnded(it->gone_fd, 0)) {
        close(it->gone_fd);
        it = _list.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Starts the watcher while a mount is listed and none runs: also one that a
  // stop ended (after BlChildStop::Reset) or that could not start. Under _mutex.
  void EnsureWatcher() {
    if (_watching || BlChildStop::IsRequested()) return;
    bool listed = false;
    for (const Pending& p : _list) listed = listed || p.mount;
    if (!listed) return;
    try {
      std::thread(&Pendings::Watch, this).detach();
      _watching = true;
      _start_failed = false;
    } catch (const std::system_error& e) {
      // The mounts stay listed, so nothing is mounted over them meanwhile.
      if (!_start_failed) FS_WARN("no watcher for the cut-short mounts: %s; tried again at the next check", e.what());
      _start_failed = true;
    }
  }

  // Takes the outcome of a settle made outside the lock. Under _mutex.
  void Settled(const Pending& settled, bool done) {
    for (auto it = _list.begin(); it != _list.end(); ++it) {
      if (it->seq != settled.seq) continue;
      if (done) {
        _list.erase(it);
      } else {
        *it = settled;
        it->busy = false;
        EnsureWatcher();
      }
      return;
    }
  }

  // Until no mount is listed: settles each one whose tool has ended (it stays
  // listed meanwhile, so no new mount there starts before it is undone), and
  // tries again those whose mount could not be undone. Ends at a stop request,
  // as the agent is going; whatever is left is logged.
  void Watch() {
    for (;;) {
      poll(nullptr, 0, kWatchPeriodMs);
      const bool stopping = BlChildStop::IsRequested();
      std::vector<Pending> due;
      {
        std::lock_guard<std::mutex> guard(_mutex);
        for (Pending& p : _list) {
          if (!p.mount || p.busy || (!p.tool_ended && !ChildEnded(p.pid))) continue;
          p.tool_ended = true;
          p.busy = true;
          due.push_back(p);
        }
      }
      for (Pending& p : due) {
        const bool done = Settle(p);
        std::lock_guard<std::mutex> guard(_mutex);
        Settled(p, done);
      }
      std::lock_guard<std::mutex> guard(_mutex);
      bool left = false;
      for (const Pending& p : _list) {
        if (!p.mount) continue;
        left = true;
        if (!stopping || p.busy) continue;
        if (p.tool_ended) {
          FS_ERROR("the cut-short mount of %s at %s took effect and is still mounted: left in place by the stop",
                   p.dev.c_str(), p.dir.c_str());
        } else {
          FS_WARN("the cut-short mount of %s at %s is still in the kernel (process %d): it may take effect "
                  "after the stop",
                  p.dev.c_str(), p.dir.c_str(), static_cast<int>(p.pid));
        }
      }
      if (!left || stopping) {
        _watching = false;
        return;
      }
    }
  }

  std::mutex _mutex;
  std::vector<Pending> _list;
  uint64_t _seq = 0;
  bool _watching = false;
  bool _start_failed = false;
};

// Unmounts `dir`; `through_stop` for the undo of a cut-short mount, which also
// runs while the agent stops, and then only while `expect_id` is the top mount
// at dir (else ESTALE). `left` (may be null) tells that the unmount's process
// was left stuck in the kernel, listed until it ends.
int Unmount(const std::string& dir, int flags, int limit_ms, bool through_stop, int expect_id, bool* left) {
  if (left != nullptr) *left = false;
  if (dir.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (!through_stop && BlChildStop::IsRequested()) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s not started: stopping", dir.c_str());
    errno = ECANCELED;
    return -1;
  }
  // The lookup and the unmount share the limit.
  const BlChildDeadline deadline(limit_ms);
  BlDirLookup found;
  int rc = LookUp(dir, BL_LOOKUP_NAME, deadline, through_stop, "unmount", &found);
  if (rc != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s failed, err:%s", dir.c_str(), strerror(rc));
    errno = rc;
    return -1;
  }
  const std::string& canon = found.canon;
  // What is unmounted, taken before: the kernel may take the mount out of its
  // table long before a stuck unmount has written back its data.
  std::vector<BlMountInfo> mounts;
  BlReadMountInfo(&mounts);
  const BlMountInfo* top = BlReachedAt(mounts, canon);
  const BlMountSource source = top != nullptr ? top->source : BlMountSource();
  pid_t leader = -1;
  BlScopedFd gone;
  // By its canonical form: the kernel then walks no link that was looked up.
  rc = StartUnmount(canon, flags, expect_id, &leader, &gone);
  if (rc != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s failed to start, err:%s", dir.c_str(), strerror(rc));
    errno = rc;
    return -1;
  }
  int status = -1;
  BlChildEnd how = through_stop ? WaitThroughStop(leader, gone.get(), deadline.PollTimeout(), &status)
                                : BlWaitChildBounded(leader, deadline, 0, &status);
  if (how == BL_CHILD_EXITED || how == BL_CHILD_LOST) {
    int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
    if (code == 0) return 0;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s failed, err:%s", dir.c_str(), strerror(code));
    errno = code;
    return -1;
  }
  const bool stopped = how == BL_CHILD_STOPPED;
  if (PipeEnded(gone.get(), kBL_KILLED_UNMOUNT_GONE_MS)) {
    FS_WARN("umount %s ended by %s", dir.c_str(), stopped ? "the stop" : "its time limit");
  } else {
    FS_WARN("umount %s ended by %s; it is stuck in the kernel (its disk does not answer) and left to finish: "
            "%s is neither mounted nor gone until it has",
            dir.c_str(), stopped ? "the stop" : "its time limit",
            source.text.empty() ? dir.c_str() : source.text.c_str());
    Pendings::Get().AddUnmount(gone.release(), source, canon, dir);
    if (left != nullptr) *left = true;
  }
  errno = stopped ? ECANCELED : ETIMEDOUT;
  return -1;
}

// Logs a state of a settle once: true when `key` differs from the last one.
bool FirstReport(Pending& p, const std::string& key) {
  if (p.reported == key) return false;
  p.reported = key;
  return true;
}

// A cut-short mount whose tool has gone: true once nothing it made is mounted.
// Its mount is the one from its source at its directory that was not there
// before it ran and, for a device, shows the whole of its file system (root
// "/"): a bind mount of a part of it is someone else's. (A network file system
// may show a part of a shared one as its root; its source's text tells.) It is
// unmounted only while it is the top mount there: one made over it is never
// taken in its place. False while it stays (covered, in use): tried again at
// the watcher's next look.
bool Settle(Pending& p) {
  std::vector<BlMountInfo> mounts;
  if (!BlReadMountInfo(&mounts)) {
    if (FirstReport(p, "no table")) {
      FS_ERROR("the cut-short mount of %s at %s cannot be checked: %s unreadable", p.dev.c_str(), p.dir.c_str(),
               "/proc/self/mountinfo");
    }
    return false;
  }
  const BlMountInfo* late = nullptr;
  for (const BlMountInfo& m : mounts) {
    if (m.dir == p.canon && m.source.Same(p.source) && (p.source.dev == 0 || m.root == "/") &&
        std::find(p.before.begin(), p.before.end(), m.id) == p.before.end()) {
      late = &m;
      break;
    }
  }
  if (late == nullptr) {
    if (p.tried) {
      FS_WARN("the cut-short mount of %s at %s had taken effect: unmounted", p.dev.c_str(), p.dir.c_str());
    } else {
      FS_WARN("the cut-short mount of %s at %s left nothing mounted", p.dev.c_str(), p.dir.c_str());
    }
    return true;
  }
  const BlMountInfo& top = BlTopMountOver(mounts, *late);
  if (&top != late) {
    if (FirstReport(p, "under " + std::to_string(top.id))) {
      FS_ERROR("the cut-short mount of %s at %s took effect (mount %d) and is covered by a mount of %s made over "
               "it (mount %d): neither is unmounted; %s stays in use and %s refused until the late mount can be "
               "undone",
               p.dev.c_str(), p.dir.c_str(), late->id, top.source.text.c_str(), top.id, p.dev.c_str(),
               p.canon.c_str());
    }
    return false;
  }
  const int limit_ms = BlChildStop::IsRequested() ? kBL_UNDO_UNMOUNT_STOP_MS : kBL_UNDO_UNMOUNT_MS;
  bool left = false;
  p.tried = true;
  if (Unmount(p.canon, 0, limit_ms, true, late->id, &left) == 0) {
    FS_WARN("the cut-short mount of %s at %s had taken effect: unmounted", p.dev.c_str(), p.dir.c_str());
    return true;
  }
  const int err = errno;
  if (left) {
    // Listed as an unmount now, which keeps the device and the directory.
    FS_WARN("the cut-short mount of %s at %s had taken effect and could not be unmounted in time: %s",
            p.dev.c_str(), p.dir.c_str(), strerror(err));
    return true;
  }
  if (FirstReport(p, std::string("failed ") + strerror(err))) {
    FS_ERROR("the cut-short mount of %s at %s had taken effect and could not be unmounted: %s; tried again",
             p.dev.c_str(), p.dir.c_str(), strerror(err));
  }
  return false;
}

// A mount of dev at dir (canonical form `canon`) about to run, with what is
// there before it.
Pending MountRecord(const std::string& dev, const std::string& dir, const std::string& canon) {
  Pending p;
  p.mount = true;
  p.dev = dev;
  p.dir = dir;
  p.source = BlMountSource::Of(dev);
  p.canon = canon;
  std::vector<BlMountInfo> mounts;
  BlReadMountInfo(&mounts);
  for (const BlMountInfo& m : mounts) {
    if (m.dir == p.canon && m.source.Same(p.source)) p.before.push_back(m.id);
  }
  return p;
}

}  // namespace

void FsOp::SetChangeLimit(int limit_ms) {
  g_change_limit_ms.store(limit_ms > 0 ? limit_ms : kBL_TOOL_LIMIT_CHANGE_MS);
}

int FsOp::ChangeLimit() { return g_change_limit_ms.load(); }

void FsOp::SetLookupInCaller(bool in_caller) { g_lookup_in_caller.store(in_caller); }

int FsOp::UnmountBounded(const std::string& dir, int flags) {
  return Unmount(dir, flags, ChangeLimit(), false, -1, nullptr);
}

int BlLookUpDir(const std::string& dir, BlLookUp how, const BlChildDeadline& deadline, bool through_stop,
                const char* what, BlDirLookup* found) {
  return LookUp(dir, how, deadline, through_stop, what, found);
}

int BlStartWorker(const char* name, const std::function<int(int)>& work, pid_t* leader, BlScopedFd* out) {
  return StartWorker(name, work, leader, out);
}

bool BlPipeEnded(int fd) { return PipeEnded(fd, 0); }

bool BlLookupInCaller() { return g_lookup_in_caller.load(); }

int BlUnmountMount(const std::string& canon, int flags, int expect_id) {
  if (!FsOp::IsValidAccessPath(canon)) {
    errno = EINVAL;
    return -1;
  }
  return Unmount(canon, flags, FsOp::ChangeLimit(), false, expect_id, nullptr);
}

bool BlIsSettlingAt(const std::string& dev, const std::string& canon) {
  return Pendings::Get().Matches(dev, canon, true);
}

bool FsOp::RunMount(const std::vector<std::string>& argv, const std::string& dev, const std::string& dir,
                    BlExecResult* run) {
  BlDirLookup found;
  const int rc = LookUp(dir, BL_LOOKUP_NAME, BlChildDeadline(ChangeLimit()), false, "mount", &found);
  if (rc != 0) {
    // Nothing ran: as a run that its limit or the stop ended before it started.
    *run = BlExecResult();
    run->timed_out = rc == ETIMEDOUT;
    run->stopped = rc == ECANCELED;
    return false;
  }
  return BlRunMountAt(argv, dev, dir, found.canon, run);
}

bool BlRunMountAt(const std::vector<std::string>& argv, const std::string& dev, const std::string& dir,
                  const std::string& canon, BlExecResult* run) {
  Pending p = MountRecord(dev, dir, canon);
  const bool ran = BlFunction::ExeArgv(argv, run, true, FsOp::ChangeLimit());
  if (!run->started || !(run->timed_out || run->stopped)) return ran;
  const bool unreaped = run->pid > 0 && run->exit_code == -1 && run->term_signal == 0;
  p.pid = unreaped ? run->pid : -1;
  p.tool_ended = !unreaped || ChildEnded(run->pid);
  if (!p.tool_ended && BlChildStop::IsRequested()) {
    FS_WARN("the mount of %s at %s, ended by the stop, is stuck in the kernel (process %d): it may take effect "
            "after the stop",
            dev.c_str(), dir.c_str(), static_cast<int>(run->pid));
  } else if (!p.tool_ended) {
    FS_WARN("the mount of %s at %s, ended by its time limit, is stuck in the kernel (process %d): undone if it "
            "takes effect",
            dev.c_str(), dir.c_str(), static_cast<int>(run->pid));
  }
  Pendings::Get().Follow(p);
  return ran;
}

int FsOp::DirectoryBounded(const std::string& dir, bool make, std::string* canon) {
  BlDirLookup found;
  const int rc = LookUp(dir, make ? BL_LOOKUP_MAKE_DIR : BL_LOOKUP_DIR, BlChildDeadline(ChangeLimit()), false,
                        make ? "directory creation" : "directory check", &found);
  if (canon != nullptr) canon->clear();
  // A name too long for the kernel's own lookup names no directory.
  if (rc == ENAMETOOLONG) return 0;
  if (rc != 0) return -1;
  if (canon != nullptr) *canon = found.canon;
  return found.is_dir ? 1 : 0;
}

bool FsOp::IsSettling(const std::string& dev, const std::string& dir) {
  return Pendings::Get().Matches(dev, dir, false);
}

}  // namespace bl

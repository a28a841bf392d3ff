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
// that took effect after all is unmounted again.
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bl_child.h"
#include "bl_fs.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"

namespace bl {

namespace {

#define FS_WARN(...) LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// An unmount killed at its limit whose process is not gone this soon is taken
// as stuck in the kernel.
const int kKilledUnmountGoneMs = 200;
// The unmount that undoes a mount which took effect after it was cut short: a
// file system mounted a moment ago has nothing to write back, so this is ample,
// and short enough to fit into the agent's stop.
const int kUndoUnmountMs = 5000;
// How often the watcher looks at mounts stuck in the kernel.
const int kWatchPeriodMs = 1000;
// The descriptor an unmount's process keeps of its pipe.
const int kGoneFd = 3;

std::atomic<int> g_change_limit_ms{kBL_TOOL_LIMIT_CHANGE_MS};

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

// The source of the top mount at `dir` in the mount table, empty when none.
std::string SourceAt(const std::string& dir) {
  std::string source;
  FILE* table = setmntent(FsOp::kMountTable, "re");
  if (table == nullptr) return source;
  std::vector<char> buf(16384);
  struct mntent entry;
  while (getmntent_r(table, &entry, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    if (dir == entry.mnt_dir) source = entry.mnt_fsname;
  }
  endmntent(table);
  return source;
}

bool SameDevice(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return a == b || FsOp::checkIsDevLinkFile(a, b.c_str()) == 0;
}

// Starts umount2(dir, flags) in a process of its own under a leader that only
// waits for it and passes its result on as its exit code (0 or the error
// number). Each leads a process group of its own; the leader is never blocked in
// the kernel, so a limit or a stop ends it (and its group) at once, and an
// unmount stuck on a disk that stopped answering is left to finish on its own. `gone` gets the read end
// of a pipe whose only writer is the unmount's process: end of file once that
// process has ended, whoever reaps it.
int StartUnmount(const std::string& dir, int flags, pid_t* leader, BlScopedFd* gone) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  BlScopedFd read_end(fds[0]);
  BlScopedFd write_end(fds[1]);
  const char* path = dir.c_str();
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // The caller has other threads: only async-signal-safe calls until _exit.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The pipe's write end and nothing else beyond 0-2: another unmount's pipe
    // held here would keep that one from ever reading its end.
    if (write_end.get() != kGoneFd && dup2(write_end.get(), kGoneFd) < 0) _exit(EIO);
    close_range(kGoneFd + 1, ~0U, 0);
    pid_t worker = _Fork();
    if (worker < 0) _exit(EAGAIN);
    if (worker == 0) {
      // A group of its own: the leader's group is empty once the leader is
      // gone, so ending it never waits on an unmount that no signal can end.
      setpgid(0, 0);
      prctl(PR_SET_NAME, "umount2", 0, 0, 0);
      _exit(umount2(path, flags) == 0 ? 0 : errno);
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
  gone->Reset(read_end.release());
  return 0;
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

// A mount or unmount cut short, until it has settled.
struct Pending {
  bool mount = false;     // a mount run, else an unmount
  bool settling = false;  // mount: its tool has ended and the watcher settles it
  pid_t pid = -1;         // mount: its tool, a child of ours left unreaped
  int gone_fd = -1;       // unmount: the read end of its pipe (StartUnmount)
  std::string dev;
  std::string dir;
};

void Settle(const std::string& dev, const std::string& dir);

// Every pending mount and unmount of the process, and the watcher thread that
// follows the mounts stuck in the kernel. Never destroyed: the watcher may still
// run while the process exits.
class Pendings {
 public:
  static Pendings& Get() {
    static Pendings* const pendings = new Pendings;
    return *pendings;
  }

  void AddUnmount(int gone_fd, const std::string& dev, const std::string& dir) {
    Pending p;
    p.gone_fd = gone_fd;
    p.dev = dev;
    p.dir = dir;
    std::lock_guard<std::mutex> guard(_mutex);
    _list.push_back(p);
  }

  void AddMount(pid_t pid, const std::string& dev, const std::string& dir) {
    Pending p;
    p.mount = true;
    p.pid = pid;
    p.dev = dev;
    p.dir = dir;
    std::lock_guard<std::mutex> guard(_mutex);
    _list.push_back(p);
    if (_watching) return;
    try {
      std::thread(&Pendings::Watch, this).detach();
      _watching = true;
    } catch (const std::system_error& e) {
      // Left listed: the device stays settling, so nothing is mounted over it.
      FS_WARN("no watcher for the cut-short mount of %s at %s: %s", dev.c_str(), dir.c_str(), e.what());
    }
  }

  bool Matches(const std::string& dev, const std::string& dir) {
    std::lock_guard<std::mutex> guard(_mutex);
    PruneUnmounts();
    for (const Pending& p : _list) {
      if ((!dir.empty() && p.dir == dir) || SameDevice(dev, p.dev)) return true;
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

  // Until no mount is pending: settles each one whose tool has ended (it stays
  // listed meanwhile, so no new mount there starts before it is undone). Ends
  // at a stop request, as the agent is going; whatever is left is logged.
  void Watch() {
    for (;;) {
      poll(nullptr, 0, kWatchPeriodMs);
      std::vector<Pending> ended;
      {
        std::lock_guard<std::mutex> guard(_mutex);
        const bool stopping = BlChildStop::IsRequested();
        bool left = false;
        for (Pending& p : _list) {
          if (!p.mount || p.settling) continue;
          if (ChildEnded(p.pid)) {
            p.settling = true;
            ended.push_back(p);
            continue;
          }
          if (stopping) {
            FS_WARN("the cut-short mount of %s at %s is still in the kernel (process %d): it may take effect "
                    "after the stop",
                    p.dev.c_str(), p.dir.c_str(), static_cast<int>(p.pid));
          }
          left = true;
        }
        if (ended.empty() && (!left || stopping)) {
          _watching = false;
          return;
        }
      }
      for (const Pending& p : ended) {
        Settle(p.dev, p.dir);
        std::lock_guard<std::mutex> guard(_mutex);
        for (auto it = _list.begin(); it != _list.end(); ++it) {
          if (it->mount && it->settling && it->pid == p.pid) {
            _list.erase(it);
            break;
          }
        }
      }
    }
  }

  std::mutex _mutex;
  std::vector<Pending> _list;
  bool _watching = false;
};

// Unmounts `dir`; `through_stop` for the undo of a cut-short mount, which also
// runs while the agent stops.
int Unmount(const std::string& dir, int flags, int limit_ms, bool through_stop) {
  if (dir.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (!through_stop && BlChildStop::IsRequested()) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s not started: stopping", dir.c_str());
    errno = ECANCELED;
    return -1;
  }
  const std::string source = SourceAt(dir);
  pid_t leader = -1;
  BlScopedFd gone;
  int rc = StartUnmount(dir, flags, &leader, &gone);
  if (rc != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s failed to start, err:%s", dir.c_str(), strerror(rc));
    errno = rc;
    return -1;
  }
  int status = -1;
  BlChildEnd how = through_stop ? WaitThroughStop(leader, gone.get(), limit_ms, &status)
                                : BlWaitChildBounded(leader, BlChildDeadline(limit_ms), 0, &status);
  if (how == BL_CHILD_EXITED || how == BL_CHILD_LOST) {
    int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
    if (code == 0) return 0;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s failed, err:%s", dir.c_str(), strerror(code));
    errno = code;
    return -1;
  }
  const bool stopped = how == BL_CHILD_STOPPED;
  if (PipeEnded(gone.get(), kKilledUnmountGoneMs)) {
    FS_WARN("umount %s ended by %s", dir.c_str(), stopped ? "the stop" : "its time limit");
  } else {
    FS_WARN("umount %s ended by %s; it is stuck in the kernel (its disk does not answer) and left to finish: "
            "%s is neither mounted nor gone until it has",
            dir.c_str(), stopped ? "the stop" : "its time limit", source.empty() ? dir.c_str() : source.c_str());
    Pendings::Get().AddUnmount(gone.release(), source, dir);
  }
  errno = stopped ? ECANCELED : ETIMEDOUT;
  return -1;
}

// A cut-short mount of dev at dir whose tool has gone: undone when it took
// effect after all.
void Settle(const std::string& dev, const std::string& dir) {
  if (FsOp::isMounted(dev, dir) != BL_E_MP_CORRECT) {
    FS_WARN("the cut-short mount of %s at %s left nothing mounted", dev.c_str(), dir.c_str());
    return;
  }
  if (Unmount(dir, 0, kUndoUnmountMs, true) == 0) {
    FS_WARN("the cut-short mount of %s at %s had taken effect: unmounted", dev.c_str(), dir.c_str());
  } else {
    FS_WARN("the cut-short mount of %s at %s had taken effect and could not be unmounted: %s", dev.c_str(),
            dir.c_str(), strerror(errno));
  }
}

}  // namespace

void FsOp::SetChangeLimit(int limit_ms) {
  g_change_limit_ms.store(limit_ms > 0 ? limit_ms : kBL_TOOL_LIMIT_CHANGE_MS);
}

int FsOp::ChangeLimit() { return g_change_limit_ms.load(); }

int FsOp::UnmountBounded(const std::string& dir, int flags) { return Unmount(dir, flags, ChangeLimit(), false); }

void FsOp::UndoCutShortMount(const BlExecResult& run, const std::string& dev, const std::string& dir) {
  if (!run.started) return;
  const bool unreaped = run.pid > 0 && run.exit_code == -1 && run.term_signal == 0;
  if (!unreaped || ChildEnded(run.pid)) {
    Settle(dev, dir);
    return;
  }
  if (BlChildStop::IsRequested()) {
    FS_WARN("the mount of %s at %s, ended by the stop, is stuck in the kernel (process %d): it may take effect "
            "after the stop",
            dev.c_str(), dir.c_str(), static_cast<int>(run.pid));
    return;
  }
  FS_WARN("the mount of %s at %s, ended by its time limit, is stuck in the kernel (process %d): undone if it "
          "takes effect",
          dev.c_str(), dir.c_str(), static_cast<int>(run.pid));
  Pendings::Get().AddMount(run.pid, dev, dir);
}

bool FsOp::IsSettling(const std::string& dev, const std::string& dir) { return Pendings::Get().Matches(dev, dir); }

}  // namespace bl

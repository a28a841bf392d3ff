#include "bl_child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "bl_child_limits.h"
#include "bl_log.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"

namespace bl {

namespace {

// Without a stop descriptor or a pidfd, waits look again this often at first,
// and at most this far apart.
const int kFallbackPollMs = 20;
const int kFallbackPollMaxMs = 250;
// The first look after a child has closed its output: it is most likely exiting
// and becomes waitable a moment later.
const int kEndingPollMs = 1;
// While a group outlives its leader, it is looked at this often.
const int kGroupPollMs = 50;
// The most children kept unreaped at once: one per periodic scan of a dead disk
// for many hours.
const size_t kMaxKept = 4096;

// The stop request of the whole process. Never destroyed: teardown at process
// exit still requests the stop after other statics are gone.
struct StopState {
  std::atomic<bool> requested{false};
  int fd = -1;  // an eventfd holding a count while the stop is requested
};

StopState& State() {
  static StopState* const state = [] {
    StopState* s = new StopState;
    s->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s;
  }();
  return *state;
}

std::atomic<bool> g_use_pidfd{true};

// Children left unreaped after SIGKILL. Each is still this process's child, so
// its pid cannot go to another process until it is reaped here. Never destroyed,
// like the stop state.
struct Kept {
  std::mutex lock;
  std::deque<pid_t> pids;
};

Kept& KeptChildren() {
  static Kept* const kept = new Kept;
  return *kept;
}

void Keep(pid_t pid) {
  Kept& kept = KeptChildren();
  std::lock_guard<std::mutex> guard(kept.lock);
  if (kept.pids.size() >= kMaxKept) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "too many children stuck in the kernel: process %d is let go",
             static_cast<int>(kept.pids.front()));
    kept.pids.pop_front();
  }
  kept.pids.push_back(pid);
}

// Reaps every kept child that has ended since; each only by its own pid.
void ReapKept() {
  Kept& kept = KeptChildren();
  std::lock_guard<std::mutex> guard(kept.lock);
  for (auto it = kept.pids.begin(); it != kept.pids.end();) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(*it, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      ++it;
      continue;
    }
    if (r == *it) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "process %d stuck in the kernel has ended and is reaped",
               static_cast<int>(r));
    }
    // Reaped now, or no longer ours to wait for.
    it = kept.pids.erase(it);
  }
}

int MinTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// True once the child has ended. It stays unreaped, so its pid (the id of its
// group) cannot go to another process while the group is being signalled.
// `lost` is set when the child cannot be waited for at all.
bool HasEnded(pid_t pid, bool* lost) {
  siginfo_t info;
  info.si_pid = 0;
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    *lost = true;
    return true;
  }
}

// A descriptor that polls readable once the child has ended; -1 when the kernel
// gives none (the wait then polls).
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (!g_use_pidfd.load()) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits for the end of `pid` until `deadline`; with `watch_stop` also until a
// stop request. True when it ended (or cannot be waited for). Without a pidfd
// it looks again `first_poll_ms` after its first look, then less often.
bool WaitEnd(pid_t pid, const BlChildDeadline& deadline, bool watch_stop, bool* lost,
             int first_poll_ms = kFallbackPollMs) {
  BlChildExit child(pid);
  const int stop_fd = watch_stop ? BlChildStop::Fd() : -1;
  BlChildBackoff backoff(first_poll_ms);
  for (;;) {
    if (child.Ended()) {
      *lost = child.Lost();
      return true;
    }
    if (watch_stop && BlChildStop::IsRequested()) return false;
    if (deadline.Passed()) return false;
    struct pollfd fds[2];
    nfds_t n = 0;
    if (child.Fd() >= 0) fds[n++] = {child.Fd(), POLLIN, 0};
    if (stop_fd >= 0) fds[n++] = {stop_fd, POLLIN, 0};
    int timeout = deadline.PollTimeout();
    if (child.Fd() < 0 || (watch_stop && stop_fd < 0)) timeout = MinTimeout(timeout, backoff.Next());
    poll(fds, n, timeout);
  }
}

// True while a process other than `pgid` itself is alive in the group `pgid`.
// Only /proc tells this while the leader is kept unreaped (a zombie still counts
// for kill(-pgid, 0)); the leader is kept so that the group id cannot go to
// another group while it is signalled. Without /proc: false.
bool GroupHasOthers(pid_t pgid) {
  BlDirPtr dir(opendir("/proc"));
  if (!dir) return false;
  while (struct dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0' || pid == pgid) continue;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    BlScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char text[512];
    const ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid pgrp ..."; the name may hold anything, even ")".
    const char* after = std::strrchr(text, ')');
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (after == nullptr || std::sscanf(after + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

int BlChildBackoff::Next() {
  _ms = _ms == 0 ? (_first > 0 ? _first : kFallbackPollMs) : std::min(_ms * 2, kFallbackPollMaxMs);
  return _ms;
}

BlChildExit::BlChildExit(pid_t pid) : _pid(pid), _fd(OpenPidFd(pid)) {}

BlChildExit::~BlChildExit() {
  if (_fd >= 0) close(_fd);
}

bool BlChildExit::Ended() { return HasEnded(_pid, &_lost); }

void BlChildStop::Request() {
  StopState& state = State();
  state.requested.store(true);
  if (state.fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(state.fd, &one, sizeof(one));
    (void)n;  // a full counter is still readable
  }
}

void BlChildStop::Reset() {
  StopState& state = State();
  state.requested.store(false);
  if (state.fd >= 0) {
    uint64_t count = 0;
    ssize_t n = read(state.fd, &count, sizeof(count));
    (void)n;  // nothing to drain when no stop was requested
  }
}

bool BlChildStop::IsRequested() { return State().requested.load(); }

int BlChildStop::Fd() { return State().fd; }

bool BlChildStop::Wait(int milliseconds) {
  BlChildDeadline deadline(milliseconds < 1 ? 1 : milliseconds);
  const int fd = Fd();
  BlChildBackoff backoff;
  for (;;) {
    if (IsRequested()) return true;
    if (deadline.Passed()) return false;
    if (fd >= 0) {
      struct pollfd pfd = {fd, POLLIN, 0};
      poll(&pfd, 1, deadline.PollTimeout());
    } else {
      poll(nullptr, 0, MinTimeout(deadline.PollTimeout(), backoff.Next()));
    }
  }
}

BlChildDeadline::BlChildDeadline(int limit_ms)
    : _none(limit_ms < 1),
      _at(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms < 1 ? 0 : limit_ms)) {}

bool BlChildDeadline::Passed() const { return !_none && std::chrono::steady_clock::now() >= _at; }

int BlChildDeadline::PollTimeout() const {
  if (_none) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_at - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // Rounded up, so a poll never wakes a moment before the deadline and spins.
  return static_cast<int>(left) + 1;
}

BlChildEnd BlWaitChildBounded(pid_t pid, const BlChildDeadline& deadline, int limit_grace_ms, int* status,
                              bool output_closed) {
  int local = -1;
  int& st = status != nullptr ? *status : local;
  st = -1;
  ReapKept();
  bool lost = false;
  if (WaitEnd(pid, deadline, true, &lost, output_closed ? kEndingPollMs : kFallbackPollMs)) {
    if (lost) return BL_CHILD_LOST;
    st = BlWaitChild(pid);
    return BL_CHILD_EXITED;
  }
  if (BlChildStop::IsRequested()) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "stop requested: ending process group %d", static_cast<int>(pid));
    st = BlEndChildGroup(pid, kBL_CHILD_STOP_GRACE_MS);
    return BL_CHILD_STOPPED;
  }
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "process group %d ran past its time limit and is ended",
           static_cast<int>(pid));
  st = BlEndChildGroup(pid, limit_grace_ms);
  return BL_CHILD_TIMED_OUT;
}

int BlEndChildGroup(pid_t pid, int grace_ms) {
  if (pid <= 0) return -1;
  ReapKept();
  const pid_t pgid = getpgid(pid);
  if (pgid < 0) return -1;  // not (or no longer) a child to wait for
  // A child started in its caller's group is ended alone; its group is the caller's.
  const bool leads_group = pgid == pid;
  const pid_t target = leads_group ? -pid : pid;
  bool lost = false;
  if (grace_ms > 0) {
    kill(target, SIGTERM);
    const BlChildDeadline grace(grace_ms);
    const bool leader_ended = WaitEnd(pid, grace, false, &lost);
    if (lost) return -1;
    // The rest of the group may still be cleaning up after a leader that ended
    // at once (a shell does); it keeps what is left of the grace.
    if (leader_ended && leads_group) {
      while (!grace.Passed() && GroupHasOthers(pid)) poll(nullptr, 0, MinTimeout(grace.PollTimeout(), kGroupPollMs));
    }
  }
  // Whatever is left of the group, the leader included when it outlived the grace.
  kill(target, SIGKILL);
  if (!WaitEnd(pid, BlChildDeadline(kBL_CHILD_KILLED_REAP_MS), false, &lost)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "process %d did not end on SIGKILL (stuck in the kernel); it is kept to be reaped later",
             static_cast<int>(pid));
    Keep(pid);
    return -1;
  }
  return lost ? -1 : BlWaitChild(pid);
}

int BlKeptChildCount() {
  ReapKept();
  Kept& kept = KeptChildren();
  std::lock_guard<std::mutex> guard(kept.lock);
  return static_cast<int>(kept.pids.size());
}

bool BlChildIsKept(pid_t pid) {
  if (pid <= 0) return false;
  ReapKept();
  Kept& kept = KeptChildren();
  std::lock_guard<std::mutex> guard(kept.lock);
  return std::find(kept.pids.begin(), kept.pids.end(), pid) != kept.pids.end();
}

bool BlRestoreChildSignal() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGCHLD, &action, nullptr) == 0;
}

void BlChildUsePidFd(bool use) { g_use_pidfd.store(use); }

}  // namespace bl

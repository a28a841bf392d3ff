#include "bl_child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "bl_child_limits.h"
#include "bl_log.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"

namespace bl {

namespace {

// Without a stop descriptor or a pidfd, waits look again this often.
const int kFallbackPollMs = 20;
// How long a leader may take to die after SIGKILL before it is left unreaped.
const int kKilledReapMs = 3000;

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
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits for the end of `pid` until `deadline`; with `watch_stop` also until a
// stop request. True when it ended (or cannot be waited for).
bool WaitEnd(pid_t pid, const BlChildDeadline& deadline, bool watch_stop, bool* lost) {
  BlScopedFd pidfd(OpenPidFd(pid));
  const int stop_fd = watch_stop ? BlChildStop::Fd() : -1;
  for (;;) {
    if (HasEnded(pid, lost)) return true;
    if (watch_stop && BlChildStop::IsRequested()) return false;
    if (deadline.Passed()) return false;
    struct pollfd fds[2];
    nfds_t n = 0;
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (stop_fd >= 0) fds[n++] = {stop_fd, POLLIN, 0};
    int timeout = deadline.PollTimeout();
    if (pidfd.get() < 0 || (watch_stop && stop_fd < 0)) timeout = MinTimeout(timeout, kFallbackPollMs);
    poll(fds, n, timeout);
  }
}

}  // namespace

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
  for (;;) {
    if (IsRequested()) return true;
    if (deadline.Passed()) return false;
    if (fd >= 0) {
      struct pollfd pfd = {fd, POLLIN, 0};
      poll(&pfd, 1, deadline.PollTimeout());
    } else {
      poll(nullptr, 0, MinTimeout(deadline.PollTimeout(), kFallbackPollMs));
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

BlChildEnd BlWaitChildBounded(pid_t pid, const BlChildDeadline& deadline, int limit_grace_ms, int* status) {
  int local = -1;
  int& st = status != nullptr ? *status : local;
  st = -1;
  bool lost = false;
  if (WaitEnd(pid, deadline, true, &lost)) {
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
  bool lost = false;
  if (grace_ms > 0) {
    kill(-pid, SIGTERM);
    WaitEnd(pid, BlChildDeadline(grace_ms), false, &lost);
    if (lost) return -1;
  }
  // Also whatever the leader left behind in its group, when it ended on SIGTERM.
  kill(-pid, SIGKILL);
  if (!WaitEnd(pid, BlChildDeadline(kKilledReapMs), false, &lost)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "process %d did not end on SIGKILL; it is left unreaped",
             static_cast<int>(pid));
    return -1;
  }
  return lost ? -1 : BlWaitChild(pid);
}

}  // namespace bl

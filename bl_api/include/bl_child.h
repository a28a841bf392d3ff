// Waiting for child programs within bounds: the process-wide stop request, and
// the end of a child's whole process group.
//
// Every child the program waits for leads a process group of its own (bl_spawn.h),
// so ending the group also ends whatever the child started. BlChildStop is the
// stop request of the whole process: once it is made, every bounded wait ends at
// once (the group gets SIGTERM, SIGKILL after a grace, the leader is reaped) and
// the runners start no new child until Reset. Everything here may be called from
// any thread; the stop state lives until the process exits. Nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace bl {

class BlChildStop {
 public:
  // Ends every bounded wait now and keeps new children from starting.
  static void Request();
  // Lets children run again (a new start of the service, or a test).
  static void Reset();
  static bool IsRequested();
  // Pauses up to `milliseconds`; true as soon as a stop is requested.
  static bool Wait(int milliseconds);
  // A descriptor that polls readable while a stop is requested; -1 when none
  // could be made (waits then look at the request every few milliseconds).
  static int Fd();
};

// A point on the monotonic clock; with a limit below 1 it never comes.
class BlChildDeadline {
 public:
  explicit BlChildDeadline(int limit_ms);
  bool Passed() const;
  // Milliseconds left for poll: -1 without a deadline, else 0 or more.
  int PollTimeout() const;

 private:
  bool _none;
  std::chrono::steady_clock::time_point _at;
};

// How a bounded wait ended.
enum BlChildEnd {
  BL_CHILD_EXITED = 0,     // the leader ended on its own; the status is its own
  BL_CHILD_STOPPED = 1,    // the stop request ended the group
  BL_CHILD_TIMED_OUT = 2,  // the deadline ended the group
  BL_CHILD_LOST = 3,       // the leader cannot be waited for (reaped elsewhere)
};

// Waits until the leader `pid` has ended and reaps it. A stop request ends its
// group first with kBL_CHILD_STOP_GRACE_MS between SIGTERM and SIGKILL, the
// deadline with `limit_grace_ms` (below 1: SIGKILL at once). `status` (may be
// null) gets the wait status when the leader was reaped, else -1.
BlChildEnd BlWaitChildBounded(pid_t pid, const BlChildDeadline& deadline, int limit_grace_ms, int* status);

// Ends the group led by `pid` (a child not yet reaped): SIGTERM and up to
// `grace_ms` for the leader to end when `grace_ms` is above 0, then SIGKILL for
// the whole group; the leader is reaped. A leader that even SIGKILL does not end
// within a few seconds (stuck in the kernel) is left unreaped and logged. The
// wait status, or -1 when the leader was not reaped.
int BlEndChildGroup(pid_t pid, int grace_ms);

}  // namespace bl

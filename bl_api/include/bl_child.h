// Waiting for child programs within bounds: the process-wide stop request, and
// the end of a child's whole process group.
//
// Every child the program waits for leads a process group of its own (bl_spawn.h),
// so ending the group also ends whatever the child started. BlChildStop is the
// stop request of the whole process: once it is made, every bounded wait ends at
// once (the group gets SIGTERM, SIGKILL after a grace, the leader is reaped) and
// the runners start no new child until Reset. A child that even SIGKILL does not
// end (stuck in the kernel on a disk that stopped answering) is kept and reaped by
// a later wait once the kernel lets it go; nothing wakes up for it in between.
// Everything here may be called from any thread; the stop state and the kept
// children live until the process exits. Nothing throws.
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

// Interval of a wait that must look again by itself because no descriptor tells
// it what it waits for: 20 ms at first (or `first_ms` when above 0), doubling
// up to 250 ms, so a long wait wakes only a few times a second. One per wait;
// not shared between threads.
class BlChildBackoff {
 public:
  explicit BlChildBackoff(int first_ms = 0) : _first(first_ms) {}
  int Next();

 private:
  int _first;
  int _ms = 0;
};

// Tells when a child (not yet reaped) has ended, without reaping it. Where the
// kernel gives a pidfd (5.3 and later), Fd() polls readable once it has ended;
// else Fd() is -1 and the caller polls Ended() at a BlChildBackoff interval.
// Owns the pidfd; one thread at a time.
class BlChildExit {
 public:
  explicit BlChildExit(pid_t pid);
  ~BlChildExit();
  BlChildExit(const BlChildExit&) = delete;
  BlChildExit& operator=(const BlChildExit&) = delete;
  int Fd() const { return _fd; }
  // True once the child has ended, or when it cannot be waited for (Lost()).
  bool Ended();
  bool Lost() const { return _lost; }

 private:
  pid_t _pid;
  int _fd;
  bool _lost = false;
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
// null) gets the wait status when the leader was reaped, else -1. With
// `output_closed` (the leader has just closed its output, so it is most likely
// exiting) a wait without a pidfd looks again within a millisecond rather than
// after the first 20 ms step.
BlChildEnd BlWaitChildBounded(pid_t pid, const BlChildDeadline& deadline, int limit_grace_ms, int* status,
                              bool output_closed = false);

// Ends the group led by `pid` (a child not yet reaped): SIGTERM and up to
// `grace_ms` for the whole group to end when `grace_ms` is above 0 (members that
// outlive the leader keep what is left of the grace), then SIGKILL for whatever
// remains; the leader is reaped. A child that leads no group of its own (it was
// started in the caller's group) is ended alone. A leader that even SIGKILL does
// not end within kBL_CHILD_KILLED_REAP_MS (stuck in the kernel) is logged and
// kept: a later wait of any thread reaps it once it has ended. The wait status,
// or -1 when the leader was not reaped.
int BlEndChildGroup(pid_t pid, int grace_ms);

// Children the waits above had to leave unreaped and still keep (at most a few
// thousand; beyond that the oldest is let go and logged). Every bounded wait
// first reaps those that have ended since.
int BlKeptChildCount();
// True while `pid` is one of them: left unreaped after SIGKILL and not ended
// since (those that have ended are reaped first).
bool BlChildIsKept(pid_t pid);

// Children can only be waited for while SIGCHLD has its default disposition: a
// program started with it ignored (which survives exec) would have every child
// reaped by the kernel, and every run would fail. Each program calls this first
// at start-up, before it starts any child or thread. False when it failed.
bool BlRestoreChildSignal();

// For tests: waits behave as on a kernel without pidfd_open (before 5.3), where
// they poll at a BlChildBackoff interval.
void BlChildUsePidFd(bool use);

}  // namespace bl

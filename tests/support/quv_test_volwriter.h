// The test peer quvvolwriter (tools/volwriter): a process that appends lines
// to a file on a volume in a way a walk of each process's own /proc folder
// does not see (a thread's own working directory or descriptor table, an
// io_uring's registered file), each line the CLOCK_MONOTONIC time of its
// writing in milliseconds. Any thread; no state.
#pragma once

#include <sys/types.h>

#include <string>

namespace quvtest {

// True when this kernel sets up an io_uring for this process.
bool RingsAvailable();

// Starts "quvvolwriter `mode` `dir`" (no descriptor past the standard ones).
// Its pid once it is at work (its first line in `dir`/log, which may hold a
// writer's before it; for "ring-empty", its io_uring set up), else -1 (a
// writer that started is ended and reaped).
pid_t StartVolWriter(const std::string& mode, const std::string& dir);

// True once the writer `pid` (a child of this process) has ended, all its
// threads (reaped here), within a few seconds. Its main thread alone may have
// ended long before ("leader-gone").
bool WriterEndedSoon(pid_t pid);

// Now on CLOCK_MONOTONIC, in milliseconds, as the writer writes it.
long long MonotonicMs();

// How many lines of a writer's log text were written after `since_ms`.
int LinesAfter(const std::string& log, long long since_ms);

}  // namespace quvtest

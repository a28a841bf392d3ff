// The processes that use a file system (their working directory or root, the
// program they run, an open descriptor or a mapped file lies on it), found in
// /proc, and their end. A forced unmount ends them again before each try, so a
// user that keeps starting new ones cannot hold the mount through its retries.
//
// A user is found by the mount each of its references reaches, as the kernel
// keeps it: the mount ID of every open descriptor (its fdinfo) and of the
// working directory, root and program (each opened as a path only, which asks
// no file system anything), mapped to a file system through the mount table of
// the process's own mount namespace (each table read once per walk). So every
// user of an overlay is found, whichever layer its file lies on (its files
// carry the layer's device number, not the overlay's). Memory maps count by the
// device numbers /proc gives. A reference to a mount that no table lists (one
// detached lazily) is judged by a stat that takes the cached attributes and
// asks no server; pipes, sockets and anonymous inodes are passed over. Nothing
// here waits on a file system that stopped answering.
//
// Free functions, no state; any thread. Each process is signalled through a
// pidfd opened before its use is checked, so a pid that a new process took
// meanwhile is never hit (where pidfds are missing, by pid).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace bl {

// True when the process whose /proc folder is `proc_dir` ("/proc/self",
// "/proc/123") uses the file system numbered `fs` (as /proc/self/mountinfo
// numbers it; for an overlay, the overlay's own number).
bool BlProcessUses(const std::string& proc_dir, dev_t fs);

// Sends SIGKILL to every process but this one that uses the file system `fs`
// and waits up to `wait_ms` for them to end. The number signalled; `left`
// (may be null) gets how many of them had not ended when the wait ended (held
// in the kernel: by a freeze, or by a file system that does not answer).
int BlEndFileSystemUsers(dev_t fs, int wait_ms, int* left = nullptr);

// Sends SIGKILL to every process but this one for which `uses` (given its
// /proc folder, "/proc/123") is true, and waits up to `wait_ms` for them to
// end. The number signalled; `left` as above.
int BlEndProcessesWhere(const std::function<bool(const std::string&)>& uses, int wait_ms, int* left = nullptr);

}  // namespace bl

// The processes that use a file system (their working directory or root, the
// program they run, an open descriptor or a mapped file lies on it), found in
// /proc, and their end. A forced unmount ends them again before each try, so a
// user that keeps starting new ones cannot hold the mount through its retries.
//
// Free functions, no state; any thread. Only /proc is read: a process's links
// are followed to their inodes, never to the data of a disk. Each process is
// signalled through a pidfd opened before its use is checked, so a pid that a
// new process took meanwhile is never hit (where pidfds are missing, by pid).
#pragma once

#include <sys/types.h>

#include <string>

namespace bl {

// True when the process whose /proc folder is `proc_dir` ("/proc/self",
// "/proc/123") uses the file system numbered `fs`.
bool BlProcessUses(const std::string& proc_dir, dev_t fs);

// Sends SIGKILL to every process but this one that uses the file system `fs`
// and waits up to `wait_ms` for them to end. The number signalled.
int BlEndFileSystemUsers(dev_t fs, int wait_ms);

}  // namespace bl

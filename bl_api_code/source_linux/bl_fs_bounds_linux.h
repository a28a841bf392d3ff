// What the mount helpers (bl_fs_linux.cpp) and the name lookups
// (bl_fs_names_linux.cpp) use of the bounded mounts and unmounts beyond
// bl::FsOp's own operations: the bounded lookup of a directory, the worker
// process it runs in, and the forms of the operations that take a directory
// already looked up.
// Any thread; the same bounds and logs as bl::FsOp's operations.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_scoped_linux.h"

namespace bl {

struct BlExecResult;

// How far a directory's lookup goes.
enum BlLookUp {
  BL_LOOKUP_NAME = 0,      // its canonical form only
  BL_LOOKUP_DIR = 1,       // also whether it is a directory (following links)
  BL_LOOKUP_MAKE_DIR = 2,  // and, when it is missing, it is made with its parents (mode 0750)
};

// What BlDirLookup::reached holds besides a mount id.
const long long kBlReachUnknown = -1;  // the kernel does not tell, or the table answered
const long long kBlReachNothing = -2;  // the path leads to nothing: no mount is reached there

struct BlDirLookup {
  std::string canon;    // as the kernel names mount directories (BlCanonicalWalk)
  bool existed = false;  // a directory before the lookup (BL_LOOKUP_DIR and on)
  bool is_dir = false;   // a directory after it
  // The mount a path lookup of canon reaches, by its id in
  // /proc/self/mountinfo: the one whose files the path shows. A mount at canon
  // that a mount made over a directory above it covers is not reached.
  long long reached = kBlReachUnknown;
};

// Looks `dir` up: from the mount table alone when that tells (a name, at a
// mount directory; `reached` then stays unknown), else in a process of its
// own, so that a link on its way that lies on a disk that stopped answering
// never holds the caller. Waits until `deadline` and, unless `through_stop`,
// the stop request. 0, or the error number: EINVAL for a name that is not
// absolute (the working directory is no place of the agent's), ETIMEDOUT past
// the deadline, ECANCELED on a stop (both logged with `what`, the operation
// that is then not made: its lookup is left stuck in the kernel, where it
// changes nothing but a directory it was making), or the lookup's own failure.
int BlLookUpDir(const std::string& dir, BlLookUp how, const BlChildDeadline& deadline, bool through_stop,
                const char* what, BlDirLookup* found);

// Starts `work` in a worker process of its own under a leader that only waits
// for it, each leading a process group of its own (the leader is never blocked
// in the kernel, so ending its group never waits on a worker stuck on a disk).
// `work` gets the write end of a pipe (its only writer) and runs in a child
// forked from a process with threads: only async-signal-safe calls. `out`
// gets the read end: what the worker writes, then end of file once it has
// ended, whoever reaps it. 0, or the error number when it could not start.
int BlStartWorker(const char* name, const std::function<int(int)>& work, pid_t* leader, BlScopedFd* out);

// True when the read end of a worker's pipe is at end of file now (what
// arrived is read and dropped): the worker has ended.
bool BlPipeEnded(int fd);

// FsOp::SetLookupInCaller's setting.
bool BlLookupInCaller();

// The argument vector of FsOp::killMountUsers(mount_point, ..., fs_dev), for
// a caller that runs it beside its own work. Without `own_namespace`, fuser
// alone (`fs_dev` unused), for a caller that starts it in a private copy of
// the mount namespace itself, only while the mount point shows its file
// system there (BlSpawnWithPrivateMounts with `on_fs`): no shell test, no
// second process.
std::vector<std::string> BlKillMountUsersArgv(const std::string& mount_point, const std::string& fs_dev,
                                              bool own_namespace = true);

// umount2(canon, flags) as FsOp::UnmountBounded does, made only while mount
// `expect_id` is the top mount at `canon` (else -1 with ESTALE). Never "/".
int BlUnmountMount(const std::string& canon, int flags, int expect_id);

// FsOp::IsSettling and FsOp::RunMount for a directory whose canonical form is
// known: nothing is looked up.
bool BlIsSettlingAt(const std::string& dev, const std::string& canon);
bool BlRunMountAt(const std::vector<std::string>& argv, const std::string& dev, const std::string& dir,
                  const std::string& canon, BlExecResult* run);

}  // namespace bl

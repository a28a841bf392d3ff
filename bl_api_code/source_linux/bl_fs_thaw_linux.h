// Thawing a file system that a freeze holds (FIFREEZE: a backup tool taking a
// snapshot, a virtual machine's guest agent). Its writers wait in the kernel,
// deaf to every signal, until it is thawed: nothing can end them before, and a
// frozen file system that is detached can no longer be thawed by any path.
//
// The thaw runs in a worker process of its own within a bound, as an unmount
// does (bl_fs_bounds_linux.h): the directory it opens may lie below a file
// system that stopped answering. Free function, no state; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace bl {

// Thaws the file system numbered `fs` through its mount directory `canon`
// (FITHAW until the kernel answers that it is not frozen), within `limit_ms`
// and the stop request. The number of freezes undone (0: it was not frozen),
// or -1 with errno: ESTALE when the directory no longer shows that file
// system, ETIMEDOUT or ECANCELED, else the error of the open or of FITHAW. A
// freeze that only the kernel may undo (a device being suspended) answers as
// one that is not there.
int BlThawFileSystem(const std::string& canon, dev_t fs, int limit_ms);

}  // namespace bl

// What the host layer reads of a descriptor's fdinfo file (/proc/PID/fdinfo/FD):
// the mount the descriptor lies on (its "mnt_id:" line), and what an io_uring
// tells of its registered files (its "UserFiles:" line and the list after it).
// Each is told by one rule here, for every reader.
//
// The kernel writes an fdinfo's own lines first ("pos:", "flags:", "mnt_id:",
// "ino:"), then those of the kind of file: an epoll's or an inotify's watches,
// an io_uring's rings, its pending requests and then its registered files. A
// reader of the mount reads only the head (kBlFdinfoHead); a reader of the
// registered files reads on until the list has told.
//
// Free functions, no state, no allocation: async-signal-safe (one reader runs
// in a worker forked from a process with threads). Texts are the caller's
// buffers; nothing throws.
#pragma once

#include <fcntl.h>
#include <stddef.h>

namespace bl {

// The most of an fdinfo a reader of its mount reads: its own lines come first.
const size_t kBlFdinfoHead = 512;

// The mount ID on the "mnt_id:" line of the fdinfo text `text` (`len` bytes),
// -1 when it has none; a line the text cuts off counts as none.
long long BlFdinfoMountId(const char* text, size_t len);

// The mount ID in the fdinfo file `name` under the directory open at `dir`
// (AT_FDCWD: `name` is a path), from one read of its head; -1 when it has none
// or cannot be read (the descriptor closed meanwhile).
long long BlFdinfoMountIdAt(int dir, const char* name);

// The mount ID of this process's own descriptor `fd` (its fdinfo in
// /proc/self), as BlFdinfoMountIdAt. `infos`: that folder open, for a caller
// that asks often; AT_FDCWD to look it up.
long long BlOwnMountId(int fd, int infos = AT_FDCWD);

// What an io_uring's fdinfo tells of the files registered with it.
enum BlRingFiles {
  BL_RING_FILES_NONE,    // no file registered: no table, or only empty slots
  BL_RING_FILES_SOME,    // a file in at least one slot
  BL_RING_FILES_UNTOLD,  // the list is not there (the kernel leaves it out while the ring's lock is busy)
  BL_RING_FILES_MORE,    // the text ends before it tells: read on
};

// What the io_uring fdinfo text `text` (`len` bytes, from its start) tells of
// its registered files; `complete` when the text is the whole file. A slot is
// empty only where the kernel says so ("<none>"; newer kernels list filled
// slots alone). A table whose slots are counted and none listed is untold.
BlRingFiles BlFdinfoRingFiles(const char* text, size_t len, bool complete);

}  // namespace bl

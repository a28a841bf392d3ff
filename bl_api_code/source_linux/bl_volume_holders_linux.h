// What still holds a volume's block device once no mount of this mount
// namespace shows it: a file system detached lazily while in use, or one
// mounted in another mount namespace. The stop road asks before it calls a
// disk offline; the status checks ask so that such a disk never reads free.
//
// Free functions; any thread. Only /sys, /proc and an exclusive open of the
// device node are used: nothing is read from the device itself. The one state
// is process-wide: the testers of one device count each other (under a lock
// never held across the open), so that two testers here never take each
// other for the holder.
#pragma once

#include <sys/types.h>

#include <string>

namespace bl {

// True when a file system still holds the block device at `dev_path` though
// the table shows no mount of it. It is the kernel's exclusive open that
// tells; a claim by something that stacks on the device (device-mapper, md)
// or a swap area on it does not count, nor a claim on one of its partitions
// (the kernel refuses a whole disk's exclusive open for that): a disk with
// partitions is held only through them. False when nothing holds it or it
// cannot be told (no block node there), with `number` then untouched.
bool BlHeldUnseen(const std::string& dev_path, dev_t* number);

// A process whose mount namespace, not this process's, has a mount of the
// file system `number`: its pid and command. False when none is found. Reads
// /proc alone (each namespace's table once), so it never waits on a disk.
bool BlNamespaceHolder(dev_t number, pid_t* pid, std::string* command);

}  // namespace bl

// What the host has built on a task's volumes, judged by what the kernel
// gives: device numbers, mount ids, a loop device's record of its backing
// file (bl_loop_devices_linux.h). A mount in the way of a volume's is proven
// independent of the volumes only when its file system is a kind that keeps
// nothing on a disk (tmpfs, proc, ...) or lies on a block device whose chain
// of loop devices and stacked devices reaches none of them. Anything else (an
// overlay, whose layers the kernel names only as its mounter wrote them, FUSE,
// a network file system, a loop device that did not answer) counts as built
// on them: a forced stop ends its users and unmounts it, never lazily.
//
// Also what holds a volume from outside its mounts (a loop device backed by a
// file on it, a swap file on it), the loop devices over a task disk's own
// nodes, the processes that hold a block device open, and what the agent's
// own mount table shows that may keep a volume's file system alive.
//
// Free functions, no state; any thread. Only the mount table, /proc and /sys
// (numbers only) are read, and the records of loop devices the list holds
// none of for being below its floor (BlLoopDevices::Read, bounded); nothing on
// a volume is looked up, so a disk that stopped answering blocks none of these.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "bl_loop_devices_linux.h"
#include "bl_mountinfo_linux.h"

namespace bl {

// The devices of one disk as /sys relates them to its node and its volumes'
// (0: not known): those, the disk of a partition, every partition of a disk,
// and what a disk stacks on (the paths of a multipath disk). A loop device or
// a stacked device over any of them reaches the disk.
std::vector<dev_t> BlDiskDevices(dev_t disk, const std::vector<dev_t>& volumes);

// The lowest disk sequence number (BlDiskSequence) of `devices` and of every
// device stacked on them, through any chain; 0 when one of them has none, or
// there are none. A loop device whose binding's number is below it is bound
// to none of their nodes, nor to anything that lies on them or ever will:
// - the kernel takes the numbers from one counter that only grows: such a
//   loop device was bound, its backing file opened, before each of them came
//   to be; a node opened before a device was made reaches the device that had
//   its numbers then, which is gone, and a file then lay on a file system
//   that was mounted before them;
// - its backing file stays: a loop device is bound anew only once free, which
//   it is not while anything is bound over it (a clear then waits for the last
//   close), and its file is changed only while bound read-only, with a new
//   number; a loop device cannot be bound over one that is not bound;
// - what comes to lie on them later, under something older (a device-mapper
//   table loaded anew, an array the disk is added to), is stacked on them,
//   and its own number counts here.
// A loop device bound over one that is over them is newer than that one, and
// counts by itself.
uint64_t BlFirstSequence(const std::vector<dev_t>& devices);

// True when the file system of the mount `m` is proven independent of the
// file systems `volumes`, whose disks' devices are `disks` (BlDiskDevices).
// A loop device on the way listed without its record is read first.
bool BlIndependent(BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, const BlMountInfo& m,
                   const std::vector<dev_t>& volumes, const std::vector<dev_t>& disks);

// True when the block device `node` is proven to reach one of `disks`: it is
// one, or a loop device or a stacked device over one, through any chain of
// them. What cannot be told (a loop device whose record did not come or was
// not read, a file system this table does not show) does not reach.
bool BlNodeReaches(const BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, dev_t node,
                   const std::vector<dev_t>& disks);

// True for a file system whose files a server gives, with no block device of
// its own: FUSE (a process) or a network file system (a remote host). Once no
// process uses a volume any more, nothing reaches the volume through such a
// file system: its server, were it one of the volume's users, is gone. A FUSE
// file system on a device (fuseblk) is judged by its device.
bool BlServedFileSystem(const BlMountInfo& m);

// True when a stat of the mount's files is answered by the host itself: a
// file system on a block device, or one the kernel keeps in memory. A FUSE or
// network file system, an overlay (whose layers may be either) or autofs
// (whose lookups wait for its daemon) may wait on a server that stopped
// answering.
bool BlAnswersLocally(const BlMountInfo& m);
// The same for a file system of the type `type` (as a mount table names it)
// numbered `fs`.
bool BlTypeAnswersLocally(const std::string& type, dev_t fs);

// The loop devices backed by a file on the file system `fs` and the swap files
// on it, each as a line that names it ("loop device /dev/loop7 backed by
// /srv/vol/image"); empty when none. The loop devices listed without their
// record are read first, unless `fs` lies on a device newer than the list's
// floor (none of them can be backed by a file on it).
std::vector<std::string> BlHoldersOf(BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, dev_t fs);

// What this mount table shows that may keep a file system alive unseen, each
// as a line that names it: an overlay (its layers cannot be proven to lie
// elsewhere), and a mount namespace that a bind of its nsfs file keeps and no
// process shows. Empty when none.
std::vector<std::string> BlUnseenHolders(const std::vector<BlMountInfo>& mounts);

// Sends SIGKILL to every process but this one that holds the block device
// `device` open through a node on a devtmpfs or tmpfs of this table (only
// such descriptors are looked at: nothing is asked of any other file system),
// in its own descriptor table or a thread's own, and waits up to `wait_ms`
// for them to end. The number signalled.
int BlEndDeviceOpeners(const std::vector<BlMountInfo>& mounts, dev_t device, int wait_ms);

}  // namespace bl

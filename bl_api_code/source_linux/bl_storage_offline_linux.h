// Taking volumes off the host (the storage facade's offline): every mount of
// the volumes goes, in an order the mount tree allows. A mount is unmounted
// only once nothing is mounted on it and nothing covers its directory, so a
// volume mounted inside another one goes before it, whatever the order of its
// disk and volume; where nothing is in the way, mounts go in the order given
// (disk, volume, the scan's access paths).
//
// A mount in the way that is not one of the volumes' is the host's, not the
// task's: without force nothing is unmounted at all (logged). With force, one
// proven independent of the volumes (bl_built_on_linux.h: a tmpfs, a bind of
// another disk's file system) is detached lazily, whether made inside a
// volume or covering a volume's directory, and nobody is ended for it: its
// users work on their own file system, not on the volume's, and a kill by
// file system ("fuser -m") would hit every user of that file system anywhere
// on the host. Any other (an image on the volume, however deep, an overlay,
// FUSE) is not detached: detached, it would go on holding the volume, its
// users writing to the disk. Its users are ended, it is unmounted and its
// loop device freed, as a volume's own mount. Each is logged.
//
// A loop device bound to a disk's own node (or one of its partitions', or to
// another such loop device) reaches the disk as the node does: without force
// nothing is unmounted; with force its mounts go as the volumes' do, the
// processes holding it open are ended and it is freed. The disk is never
// offline while one is bound. One whose record cannot be read (it does not
// come in time, its worker cannot start) counts as possibly so bound: without
// force nothing is unmounted; with force the volumes go as usual, but the
// disks are not offline. One bound before every device of the disks came to
// be is over none of them, and is not read.
// A volume's own users are ended only while its directory shows that very
// file system, and never when this process is one of them; a busy unmount is
// tried again for a bounded time, its users ended again before each try. When
// they still come back (a loop that keeps starting them), the volume's mount
// is detached so that none reaches it any more, and then counts as held
// unseen (below) until its users are gone. A try that finds no user to end and
// is still refused as busy (or a file system still held) ends the possible
// users too (a process holding an io_uring with registered files, which the
// kernel names only as text), each logged once: never before.
//
// A volume is offline only once nothing holds its file system: no mount of
// the table, nor one detached lazily while in use or made in another mount
// namespace (the device's exclusive open tells), nor a loop device or swap
// file on it that no mount of it shows (then nothing is unmounted nor ended).
// With force, the users of a file system held unseen are ended (those of the
// file system, never a process that merely has the device node open); without,
// or when they do not let go, the offline fails, and the log names what holds
// it where that can be told (the process whose mount namespace mounts it, the
// loop device or swap file), else what this mount table shows that may (an
// overlay, a mount namespace kept by a bind of its nsfs file). A volume the
// task never mounted is left alone.
//
// Ending users waits on no file system that is not being released: the users
// are found by the mounts the kernel says they reach (bl_mount_users_linux.h);
// "lsof" and "fuser -k" still run before a mount's unmount, within a short
// bound, and nothing relies on them.
//
// Any thread; no state. Unmounts are bounded as bl::FsOp's are. Failures are
// returned as -1 with a log line; what was unmounted before stays unmounted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bl {

struct BlOfflineVolume {
  size_t disk = 0;                        // its disk's place among the disks taken off
  std::string dev_path;                   // its device node
  std::string disk_path;                  // its disk's device node
  std::vector<std::string> access_paths;  // where the scan found it mounted, in order
  // False for a volume of a disk that is the caller's but not taken offline
  // (listed after a disk that is refused): it is unmounted only when it is in
  // the way of one that is, and never taken for someone else's mount.
  bool take = true;
  // False for a volume that the caller's task does not name and that had no
  // mount when the offline began: the task never mounted it, so whatever
  // holds its device (a tool that has the node open, as mkfs or fsck do) is
  // not the task's, and neither fails the offline nor is ended.
  bool held_counts = true;
};

// Unmounts every mount of the `take` volumes of `vols` (each known by its
// device's number, wherever it is mounted). `disk_done(d)` is called once for
// each disk d below `disk_count`, in order, as soon as nothing of d and of the
// disks before it is mounted any more; its false ends the run with -1, and so
// does a file system of d still held then. 0 when every mount is gone and
// nothing holds the volumes' file systems.
int BlUnmountVolumes(const std::vector<BlOfflineVolume>& vols, size_t disk_count, bool force,
                     const std::function<bool(size_t)>& disk_done);

}  // namespace bl

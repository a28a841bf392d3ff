// What the host has built on a volume's file system: a loop device whose
// backing file lies on it, an overlay with a layer on it, a swap file on it.
// Such a thing holds the volume as a user does, but is no process: a forced
// stop has to take a mount built so inside the volume away first (its users
// ended, unmounted, its loop device freed), and must name one that holds the
// volume from outside, which it leaves as it is.
//
// Free functions, no state; any thread. Loop devices are judged by the
// kernel's record of their backing file (bl_loop_devices_linux.h), read in a
// bounded process; besides, only the mount table and /proc are read: nothing
// on the volume is looked up, so a disk that stopped answering blocks none of
// these.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "bl_loop_devices_linux.h"
#include "bl_mountinfo_linux.h"

namespace bl {

// True when the file system of the mount `m` depends on one of the file
// systems numbered `fs`: it lies on a loop device backed by a file on one of
// them (or one whose record did not come), or it is an overlay with a layer
// there (a layer given by an absolute path; a relative one cannot be told
// from the table).
bool BlBuiltOn(const BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, const BlMountInfo& m,
               const std::vector<dev_t>& fs);

// The loop devices backed by a file on the file system `fs` and the swap files
// on it, each as a line that names it ("loop device /dev/loop7 backed by
// /srv/vol/image"); empty when none.
std::vector<std::string> BlHoldersOf(const BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, dev_t fs);

}  // namespace bl

// Every time limit on a child program the agent waits for, in one place.
//
// A run that reaches its limit has its process group ended (SIGTERM, then SIGKILL
// after kBL_CHILD_STOP_GRACE_MS) and counts as a failed run. The limits are set
// far above what a healthy run takes, so only a hung tool or script reaches them.
// The agent's stop request ends every wait at once, whatever its limit.
#pragma once

namespace bl {

// No limit of its own: only the stop request ends the wait. For the library
// functions no request runs (storage pools: mkfs, fsck, resize2fs, lvresize
// and the lvs before it; the LVM manager), whose healthy runs can take very
// long on a large device.
const int kBL_CHILD_UNBOUNDED = 0;

// Listings and probes: blkid, bl_lsblk, udevadm, ip, ethtool, ping, ps, uname,
// the operating-system detection, "iscsiadm -m node" and "-m session"; and the
// library's short local tools (openssl, mkdir, mv, ifconfig). The default of
// every runner, and the only limit of the shell runners' vector forms.
const int kBL_TOOL_LIMIT_QUERY_MS = 30 * 1000;

// bl_lsblk's own children together (lsblk, then blkid for each device lsblk
// gives no type): one deadline for all of them, short enough that ending the
// last one (SIGTERM, the grace, SIGKILL, its reaping) still fits in the
// listing's own limit, so one slow disk cannot fail the whole listing.
const int kBL_LSBLK_INNER_LIMIT_MS = 20 * 1000;

// A device whose probe ran out of its limit does not answer (bl_device_probe.h):
// it is left alone this long, answering "not answering" at once, and then
// looked at again (probed, or its first sector read) for at most
// kBL_PROBE_QUICK_LOOK_MS; a probe or look still stuck in the kernel keeps it
// alone until that one has ended.
const int kBL_PROBE_RETRY_MS = 30 * 1000;
const int kBL_PROBE_QUICK_LOOK_MS = 3 * 1000;

// The records of the host's loop devices, read together in one process, and
// the clear of one: each asks the file system of the backing file, and a loop
// device over a file system that does not answer must not hold up a release.
const int kBL_LOOP_LIMIT_MS = 2 * 1000;

// A group of directory lookups (one task's access paths) that has not
// answered within this long is left to its own limit (kBL_TOOL_LIMIT_QUERY_MS)
// and the groups after it go on in processes of their own, so that a file
// system that stopped answering under one task's paths holds up no other
// task's names.
const int kBL_LOOKUP_STALL_MS = 1000;

// Changes on the host that can wait on a device or a remote server: mount (and
// the older scan's mount and umount), the kill of a mount's users (fuser,
// lsof), a service restart.
const int kBL_TOOL_LIMIT_CHANGE_MS = 2 * 60 * 1000;

// The forced offline's "lsof" and "fuser -k" of a mount: the offline ends the
// mount's users itself and relies on neither, and both stat every process's
// files, so a file system elsewhere that stopped answering holds each of them
// no longer than this.
const int kBL_TOOL_LIMIT_KILL_USERS_MS = 500;

// iSCSI login, logout, discovery, node deletion and rescans: the initiator
// itself retries a dead portal for minutes before it gives up.
const int kBL_TOOL_LIMIT_ISCSI_MS = 5 * 60 * 1000;

// A service script's "start" or "stop" (90000 polls of 100 ms).
const int kBL_SCRIPT_LIMIT_MS = 9000 * 1000;

// A service script's "monitor", wherever it runs (the handshake's scan, the
// periodic check, a status request), and the other scripts of the handshake
// (getOracleBase.sh): long enough for a slow but healthy script, short enough
// for a handshake. Past it the sub-service counts as not available.
const int kBL_SCRIPT_MONITOR_LIMIT_MS = 20 * 1000;

// From SIGTERM to SIGKILL when a stop request or a limit ends a child's group;
// members that outlive the leader keep what is left of it.
const int kBL_CHILD_STOP_GRACE_MS = 3000;

// After SIGKILL, how long a leader may take to die before it is taken as stuck
// in the kernel (on a disk that stopped answering) and kept to be reaped later.
const int kBL_CHILD_KILLED_REAP_MS = 1000;

// The unmount that undoes a mount which took effect after its run was cut
// short: a file system mounted a moment ago has next to nothing to write back.
// During the stop it gets less, so that a task that was mounting when the stop
// came ends within the task pool's join (bl_task_manager.h).
const int kBL_UNDO_UNMOUNT_MS = 5000;
const int kBL_UNDO_UNMOUNT_STOP_MS = 1500;

// An unmount's process ended at its limit that is not gone this soon is taken
// as stuck in the kernel, and left to finish.
const int kBL_KILLED_UNMOUNT_GONE_MS = 200;

// Once a tool has exited, how long its output is still read while something it
// left running (a daemon) holds the pipe; the run is then judged by its exit
// status, and what it left running is left alone.
const int kBL_CHILD_AFTER_EXIT_READ_MS = 1000;

static_assert(kBL_LSBLK_INNER_LIMIT_MS + 2 * kBL_CHILD_STOP_GRACE_MS < kBL_TOOL_LIMIT_QUERY_MS,
              "bl_lsblk must end its children within its own listing limit");

}  // namespace bl

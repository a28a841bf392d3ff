// Mounts over the host's mount table: is a device mounted at a directory (the
// mount a path lookup reaches there, /proc/self/mountinfo), mount a device with
// "mount", unmount a directory, list every directory at which a device is
// mounted (/etc/mtab).
//
// bl::FsOp holds only static operations and keeps no state; each call reads
// the table afresh (fields octal-unescaped, so "\040" is a blank). Any thread may
// call them; nothing here serialises two operations on one directory. Devices
// are compared by name and through one level of symbolic link, so a
// "/dev/mapper/" or by-id link and its node are one device. Commands run as
// argument vectors. Failures are returned with a debug trace line. The checks
// remove no mount but a stale one (its device node gone) that a path lookup of
// the directory asked about reaches, with the mounts made inside it.
//
// A mount or an unmount may block in the kernel for ever on a disk that stopped
// answering, and so may the lookup of a directory through a link on such a disk.
// All are bounded (ChangeLimit and the stop request; a lookup the mount table
// cannot answer and an unmount each run in a process of its own) and answer
// failure, logged, when cut short; a lookup cut short leaves its operation
// unmade. What was cut short may still finish in the kernel later: the process
// keeps a list of such mounts and unmounts (under a lock of its own) until they
// have settled, and a mount that took effect after all is unmounted again, by a
// watcher thread when its process was stuck in the kernel. A watcher that a stop
// request ended, or that could not start, is started again by the next
// IsSettling while a mount is listed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bl_child_limits.h"

namespace bl {

struct BlExecResult;

// One mount of this mount namespace: its id and directory as the mount table
// names them (the kernel's identity of the mount while it stays), and the
// number of the block device it comes from.
struct BlMountEntry {
  int id = -1;
  std::string dir;
  dev_t dev = 0;
};

// Results of the mount checks besides 0 ("not mounted" or success) and -1.
enum FS_MGR_ERROR_CODE {
  BL_E_FILE_NO_EXIST = 1,  // the mount directory does not exist
  BL_E_MP_CORRECT = 2,     // the directory is mounted from the given device
  BL_E_MP_IN_USE = 3,      // the directory is mounted from another device
};

class FsOp {
 public:
  // An access path or mount directory the agent may act on: absolute, no NUL,
  // CR or LF, at most 255 characters, and never "/" itself.
  static bool IsValidAccessPath(const std::string& path);

  // -1 empty or not a valid access path, 1 not an existing directory, else 0.
  static int verify_mountpoint(std::string& mount_point);
  static int verify_device(std::string& device);
  // 0 for "ext2", "ext3", "ext4", "xfs", "nfs", "ntfs" and "vfat", else -1.
  static int verify_fstype(std::string& fs_type);
  static int verify_all(std::string& dev, std::string& mount_point, std::string& file_type);

  // What the mount a path lookup of the directory reaches shows: 0 nothing
  // mounted there (also when a mount there is covered by one made over a
  // directory above it), 2 this device's volume, 3 another device or only a
  // folder of this device's file system (a bind mount); -1 on error, for a
  // directory that is not absolute, or when it could not be looked up within
  // ChangeLimit(). When the mount reached is stale (its source a device node
  // under /dev/ that no longer exists) it is detached lazily (that mount alone,
  // by its id; a lazy detach takes the mounts made inside it along) and the one
  // below it judged in its place; a mount the path does not reach is never
  // touched.
  static int isMounted(const std::string& device, const std::string& mount_point);
  // Mounts (nosuid) unless already mounted there (as isMounted judges it);
  // creates a missing directory where the path reaches. "mount" is given that
  // directory with the path's links resolved, so it mounts where the check
  // looks. 0 only when the path then shows the device's volume. Refused (-1)
  // while IsSettling(dev, mount_point), when the directory could not be looked
  // up within ChangeLimit(), and when a mount is reached below the directory:
  // the new mount would hide it, and what its users write would land on this
  // volume.
  static int mountFileSystem(std::string& dev, std::string& mount_point, std::string& file_type);
  // Kills (SIGKILL) every process that uses the file system mounted at the
  // directory, and nobody when it is not a mount point: "fuser -k -m -M", also
  // for directories whose names hold a blank. With `fs_dev` ("major:minor",
  // as /proc/self/mountinfo numbers a file system), nobody either unless the
  // directory shows that file system. True when the kill ran (started, its
  // output read to the end), whatever it found; `run` receives the run. Ended
  // (with nobody killed) past `limit_ms`.
  static bool killMountUsers(const std::string& mount_point, BlExecResult* run = nullptr,
                             const std::string& fs_dev = std::string(), int limit_ms = kBL_TOOL_LIMIT_CHANGE_MS);
  // UnmountBounded of a valid access path; 0 or -1 (errno kept).
  static int umountFileSystem(std::string& mount_point, int flags);
  // umount2(dir, flags) (MNT_DETACH is 2) in a process of its own, waited for
  // within ChangeLimit() and the stop request (while a stop is requested
  // nothing starts); the lookup of dir comes first, within the same limit. 0, or
  // -1 with errno: the unmount's own, ETIMEDOUT past the limit, ECANCELED on a
  // stop. An unmount cut short while stuck in the kernel is left to finish on
  // its own; until it has, IsSettling names its source. One whose lookup was cut
  // short never starts.
  static int UnmountBounded(const std::string& dir, int flags);
  // The time limit of the mounts and unmounts here: kBL_TOOL_LIMIT_CHANGE_MS
  // unless a unit test shortened it; a value below 1 restores it.
  static void SetChangeLimit(int limit_ms);
  static int ChangeLimit();
  // With `in_caller`, directories are looked up in the caller's own thread,
  // without a bound: only for a program whose paths lie on no disk or server
  // that can stop answering (a fuzz target, which checks thousands of tables a
  // second). Off by default: each lookup runs in a bounded process of its own.
  static void SetLookupInCaller(bool in_caller);
  // Runs a mount command of `dev` at `dir` (`argv`: "mount" and its arguments)
  // as ExeArgv does within ChangeLimit() and the stop request, and returns its
  // result. A run that its limit or the stop cut short may still take effect
  // in the kernel: the mount it made (of the whole of dev, at dir, not there
  // before the run; a bind mount of a part of dev's file system is never taken
  // for it) is unmounted, logged, once the run's process has gone, by a watcher
  // thread while that process is stuck in the kernel; and only while it is the
  // top mount at dir (a mount over it is never taken in its place: logged as an
  // error and tried again). Until then IsSettling(dev, dir) holds.
  // When dir cannot be looked up within the limit (or the stop), nothing runs:
  // false, with `run` not started and timed out (or stopped).
  static bool RunMount(const std::vector<std::string>& argv, const std::string& dev, const std::string& dir,
                       BlExecResult* run);
  // True while a mount of `dev` (or one at `dir`), or an unmount of its file
  // system, that was cut short may still change it in the kernel: the file
  // system is then neither surely mounted nor surely gone. Devices compare by
  // device number, directories in canonical form (links resolved, no trailing
  // "/"). While anything is listed, a dir that cannot be looked up within
  // ChangeLimit() counts as settling (it cannot be told apart).
  static bool IsSettling(const std::string& dev, const std::string& dir = std::string());
  // Whether `dir` is a directory, looked up in a process of its own within
  // ChangeLimit() and the stop request (a link on its way, or what is mounted
  // there, may lie on a disk or server that does not answer); with `make`, a
  // missing one is first made with its parents (mode 0750), unless the name
  // names nothing (a ".." after a part that is missing: nothing is made).
  // 1: a directory, 0: none (also a name too long for the kernel to look up),
  // -1: the lookup failed or was cut short (logged). `canon` (may be null)
  // gets the name as the kernel would name a mount made there (links
  // resolved, no "//", "." or trailing "/"), empty when the lookup failed.
  static int DirectoryBounded(const std::string& dir, bool make, std::string* canon = nullptr);
  // `dir` as the kernel names a mount made there, so that paths compare as the
  // kernel resolves them: no "//", "." or trailing "/", ".." and the links of
  // the parts that exist resolved (from the mount table where it tells, else
  // looked up in a process of its own within `limit_ms` and the stop request).
  // When it cannot be looked up, CanonicalText(dir).
  static std::string CanonicalPath(const std::string& dir, int limit_ms = kBL_TOOL_LIMIT_QUERY_MS);
  // CanonicalPath of several directories: those the mount table names need no
  // process, all the others are looked up in one process within `limit_ms`.
  // One name per dir, in order; `looked_up` (may be null) gets false for each
  // that could not be looked up, whose name is then its CanonicalText.
  static std::vector<std::string> CanonicalPaths(const std::vector<std::string>& dirs,
                                                 std::vector<bool>* looked_up = nullptr,
                                                 int limit_ms = kBL_TOOL_LIMIT_QUERY_MS);
  // CanonicalPaths of several groups of directories (a task's access paths to
  // a group), each group within `limit_ms` of its own: all in one process while
  // each answers; a group that has not answered within kBL_LOOKUP_STALL_MS is
  // left to its bound, and the groups after it go on in processes of their own.
  // A lookup cut short is left to finish in the kernel; until it has, the paths
  // it was walking fail at once (nothing more waits on that file system).
  static std::vector<std::vector<std::string>> CanonicalPathGroups(
      const std::vector<std::vector<std::string>>& groups, std::vector<std::vector<bool>>* looked_up = nullptr,
      int limit_ms = kBL_TOOL_LIMIT_QUERY_MS);
  // A count that grows whenever this mount namespace's mount table may have
  // changed since the last call (the kernel marks an open table POLLPRI then):
  // a name made from the table, or looked up, holds while it stays the same.
  // Nothing is read or looked up. Where the kernel cannot tell (the table
  // cannot be opened or polled), it grows on every call.
  static uint64_t MountTableGeneration();
  // The mounts of the block devices at `dev_paths` (nodes under /dev/), as the
  // mount table (/proc/self/mountinfo) lists them, by device number (a bind of
  // a folder of theirs too), in table order. Nothing is looked up. False when
  // a node is not a block device or the table cannot be read.
  static bool MountsOfDevices(const std::vector<std::string>& dev_paths, std::vector<BlMountEntry>* mounts);
  // The text of an absolute `dir` without "//", "." and a trailing "/" (and,
  // with `fold_parents`, each ".." folded into the part before it, as if no
  // part were a link); nothing is looked up. Any other text is returned as is.
  static std::string CanonicalText(const std::string& dir, bool fold_parents = false);
  // The mount table the operations read.
  static const char* const kMountTable;
  // Appends every directory at which the device is mounted, in table order;
  // `table` is another file of the mount table's form (fuzz targets).
  static int getMountInfo(const std::string& dev_path, std::vector<std::string>* mount_point,
                          const std::string& table = kMountTable);
  // dev_path becomes the base name of link_path's target (or of link_path).
  static int fs_getDevByLinkDevPath(std::string& link_path, std::string& dev_path);
  // 0 when both exist and resolve (one level) to the same base name, else -1.
  // Only a `fs_name` under /dev/ is looked up (elsewhere a path may lie on a
  // disk that does not answer, and a scan would wait on it): -1 for any other.
  static int checkIsDevLinkFile(const std::string& dev_path, const char* fs_name);
};

// Reads the target of a link into linkName (at most len - 1 bytes, no
// terminator added); -1 when read, 0 when reading failed.
int fs_getLinkName(const char* linkPath, char* linkName, int len);

// Console drivers; argv holds the arguments without a program name.
int testMount(int argc, char** argv);
int testUmount(int argc, char** argv);

}  // namespace bl

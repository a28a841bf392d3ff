// The mounts of this process as /proc/self/mountinfo lists them (mount ids, the
// mount each one stands on, device numbers, the part of the file system each
// one shows), and the form in which the kernel names a mount directory: what the
// bounded mounts and unmounts need to tell one mount at a directory from
// another. Plain values, read afresh by each call; any thread.
//
// Only BlCanonicalWalk looks anything up on a file system, and so may block on
// a disk that stopped answering: it runs in a bounded child (BlLookUpDir,
// bl_fs_bounds_linux.h), never in a caller's thread. Everything else reads the
// table and the device nodes under /dev/ alone.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bl {

// Where a mount comes from: the device number of a block device (of the file
// system on it), else 0 and only the source's text ("tmpfs", "host:/export").
struct BlMountSource {
  dev_t dev = 0;
  std::string text;

  // A path under /dev/ that names a block device gets its number ("/dev/sdb1"
  // and "/dev/disk/by-id/..." of one partition are then the same).
  static BlMountSource Of(const std::string& name);
  // By device number where both have one, else by text.
  bool Same(const BlMountSource& other) const;
};

struct BlMountInfo {
  int id = -1;
  int parent = -1;  // the mount this one stands on
  BlMountSource source;
  dev_t fs_dev = 0;  // the number its files carry (st_dev), whatever the source
  std::string root;  // the directory of the file system it shows: "/" for a mount of the whole
  std::string dir;   // octal escapes undone, as root
  std::string type;  // the file system's type as the table names it ("ext4", "fuse.sshfs")
};

// True when the mount's source is a device node under /dev/ that no longer
// exists (a disk that was removed): a stale mount. tmpfs, NFS and other
// sources are not paths and are never stale.
bool BlMountIsStale(const BlMountInfo& mount);

// Every mount in table order (a mount comes after the one it stands on); false
// when the table cannot be read.
bool BlReadMountInfo(std::vector<BlMountInfo>* mounts);

// The mount standing on top of `below` at its directory (`below` itself when
// none does): the one a path lookup of the directory reaches.
const BlMountInfo& BlTopMountOver(const std::vector<BlMountInfo>& mounts, const BlMountInfo& below);

// The top mount at `dir` (canonical form), null when nothing is mounted there.
const BlMountInfo* BlTopMountAt(const std::vector<BlMountInfo>& mounts, const std::string& dir);

// The mount a path lookup of `dir` reaches, by the table alone: from the root
// mount, at each part of `dir`, on to the top of the mounts made there on the
// mount reached so far. A mount at a directory that a mount made over a
// directory above it covers is therefore not reached. `dir` is in canonical
// form (`len` characters at `dir`, no trailing "/"). Null when the table has no
// root mount. Compares only, so it is async-signal-safe.
const BlMountInfo* BlReachedByTable(const std::vector<BlMountInfo>& mounts, const char* dir, size_t len);
inline const BlMountInfo* BlReachedByTable(const std::vector<BlMountInfo>& mounts, const std::string& dir) {
  return BlReachedByTable(mounts, dir.data(), dir.size());
}

// The mount made at `dir` (canonical form) that a path lookup of `dir`
// reaches, by the table alone (BlReachedByTable); null when the path reaches
// none made there: nothing is mounted at `dir`, or what is mounted there is
// covered. Where the table lists no root mount (in a chroot), the top mount
// at `dir`.
const BlMountInfo* BlReachedAt(const std::vector<BlMountInfo>& mounts, const std::string& dir);

// A mount that has to go before `target` can be unmounted through its
// directory: the last one made on it (inside it, or over it at its directory),
// else the mount reached at the directory above it that covers it. Null when
// nothing is in the way. Going on from what it answers until it answers null
// leads to the deepest mount in the way.
const BlMountInfo* BlMountInTheWay(const std::vector<BlMountInfo>& mounts, const BlMountInfo& target);

// The mounts, in table order, that a path lookup reaches strictly below `dir`
// (canonical form): those a mount made at `dir` would hide.
std::vector<const BlMountInfo*> BlReachedBelow(const std::vector<BlMountInfo>& mounts, const std::string& dir);

// The canonical form of `dir` (see BlCanonicalWalk) from the table alone: true
// when `dir` without "//", "." and a trailing "/" is "/" or a mount directory
// of the table that a path lookup reaches (BlReachedByTable: the kernel names
// those with their links resolved). False when only a lookup can tell: a "..",
// a directory at which nothing is mounted, one whose mount a mount over a
// directory above it covers (what the covering one holds there may be a link),
// or a name the kernel refuses as too long.
bool BlCanonicalFromTable(const std::string& dir, const std::vector<BlMountInfo>& mounts, std::string* canon);

// Room for BlCanonicalWalk, made before the child that walks is forked.
struct BlWalkRoom {
  char rest[2 * PATH_MAX];
  char next[2 * PATH_MAX];
  char target[PATH_MAX];
  char done[PATH_MAX];
};

// `dir` as the kernel names mount directories: absolute, without "//", "." or a
// trailing "/", its links resolved. A part at which the path reaches a mount
// made there (BlReachedByTable on the part resolved so far) is never a link
// and is not looked up; one the table lists but whose mount is covered is
// looked up in the file system that covers it. From a part that does not
// exist on, the rest is kept as written, and so is a ".." after a part that is
// no directory (where the kernel's own lookup fails, the name names nothing).
// The result lies in `room`; null when `dir` is PATH_MAX bytes or longer (the
// kernel refuses such a name before it looks at it), or the result is.
// Async-signal-safe, for a child forked from a process with threads; every
// other part is looked up (readlink), which blocks for as long as a disk on the
// way does not answer.
const char* BlCanonicalWalk(const char* dir, const std::vector<BlMountInfo>& mounts, BlWalkRoom* room);

}  // namespace bl

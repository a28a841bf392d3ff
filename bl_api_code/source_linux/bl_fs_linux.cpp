// Mount checks by the mount a path lookup reaches (/proc/self/mountinfo), mount,
// unmount, and the directories of a device over /etc/mtab.
#include "bl_fs.h"

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "bl_child.h"
#include "bl_file.h"
#include "bl_fs_bounds_linux.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_mountinfo_linux.h"

namespace bl {

namespace {

#define FS_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define FS_ERROR(...) LogTrace(BL_LOG_LEVEL_ERROR, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// Mount directories and link targets are held in buffers of this size.
const size_t kPathLen = 256;
const size_t kLinkLen = 1024;

struct MntCloser {
  void operator()(FILE* f) const {
    if (f) endmntent(f);
  }
};
using MntPtr = std::unique_ptr<FILE, MntCloser>;

// One entry of the mount table; getmntent_r has already turned the octal
// escapes of the kernel ("\040" and the like) back into their characters.
class MountTable {
 public:
  explicit MountTable(const std::string& path = FsOp::kMountTable) : _file(setmntent(path.c_str(), "re")) {}
  // False, with the trace line, when the table cannot be read.
  bool ok() const {
    if (!_file) FS_TRACE("setmntent failed: %s\n", strerror(errno));
    return static_cast<bool>(_file);
  }
  bool Next(std::string& device, std::string& dir) {
    struct mntent entry;
    if (getmntent_r(_file.get(), &entry, _buf.data(), static_cast<int>(_buf.size())) == nullptr) return false;
    device = entry.mnt_fsname;
    dir = entry.mnt_dir;
    return true;
  }

 private:
  MntPtr _file;
  // A line longer than this is cut: the kernel writes a directory's blanks as
  // four characters each, so a long directory takes far more than its length;
  // the other readers of the table use the same size.
  std::vector<char> _buf = std::vector<char>(16384);
};

std::string BaseName(const std::string& path) { return BlDirectory::BlGetCurrentPath(path); }

// Kills the users of the file system mounted at $1, and nothing at all when $1
// is not a mount point (so the file system above it is never hit): the rule of
// "fuser -k -m -M", whose own check misses directories whose names the mount
// table escapes (a blank, say). "mountpoint" goes by the table's text, which
// also lists a mount that one made over a directory above it covers: the path
// must also show a file system other than its parent's, or the covering one's
// users would be hit. It runs in a private copy of the mount namespace, where
// nobody can unmount $1 between the check and the kill.
const char kKillMountUsers[] =
    "mountpoint -q \"$1\" && [ \"$(stat -c %d -- \"$1\")\" != \"$(stat -c %d -- \"$1/..\")\" ] && "
    "exec fuser -k -m \"$1\"";
// As kKillMountUsers, and only while $1 shows the file system numbered $2
// ("major:minor"): a mount made over it since it was chosen is not its users'.
const char kKillMountUsersOf[] = "[ \"$(stat -c %Hd:%Ld -- \"$1\")\" = \"$2\" ] && exec fuser -k -m \"$1\"";

// The path itself, or its target when it is a symbolic link; false when the
// link cannot be read.
bool ResolveOneLevel(const std::string& path, bool is_link, std::string& resolved) {
  if (!is_link) {
    resolved = path;
    return true;
  }
  char target[kLinkLen] = {0};
  if (fs_getLinkName(path.c_str(), target, sizeof(target)) == 0) return false;
  resolved = target;
  return true;
}

// The resolved name of a mount's source or of a device (FsOp::fs_getDevByLinkDevPath);
// a path outside /dev/ is not looked up (it may lie on a disk that does not
// answer): its base name.
int ResolvedName(const std::string& path, std::string& name) {
  if (path.compare(0, 5, "/dev/") != 0) {
    if (path.size() >= kPathLen) return -1;
    name = BaseName(path);
    return 0;
  }
  std::string copy = path;
  return FsOp::fs_getDevByLinkDevPath(copy, name);
}

// The mount at `canon` that a path lookup reaches (`reached`, BlDirLookup),
// null when the path shows no mount there: nothing is mounted at canon, or what
// is mounted there is covered by a mount made over a directory above it (the
// path then shows that mount's files), or the mount reached has gone since.
// Where the kernel did not tell, the table's answer (BlReachedAt).
const BlMountInfo* ReachedAt(const std::vector<BlMountInfo>& mounts, const std::string& canon, long long reached) {
  if (reached == kBlReachUnknown) return BlReachedAt(mounts, canon);
  for (const BlMountInfo& m : mounts) {
    // Anything mounted over it since the lookup is what the path shows now.
    if (m.id == reached) return m.dir == canon ? &BlTopMountOver(mounts, m) : nullptr;
  }
  return nullptr;
}

// FsOp::isMounted for a directory in canonical form, whose lookup reached the
// mount `reached`. What that mount shows decides: the answer says what the path
// shows. A stale mount reached there is detached (only it, by its mount id, with
// the mounts made inside it) and the one below it judged in its place; no
// other mount is ever removed.
int IsMountedAt(const std::string& device, const std::string& canon, long long reached) {
  std::vector<BlMountInfo> mounts;
  if (!BlReadMountInfo(&mounts)) {
    FS_TRACE("cannot read /proc/self/mountinfo: %s\n", strerror(errno));
    return -1;
  }
  const BlMountInfo* judged = ReachedAt(mounts, canon, reached);
  for (size_t detached = 0; judged != nullptr; ++detached) {
    const std::string& entry_dev = judged->source.text;
    bool same = entry_dev == device;
    if (!same) {
      std::string entry_name, device_name;
      int rc = ResolvedName(entry_dev, entry_name);
      if (rc == 0) rc = ResolvedName(device, device_name);
      if (rc != 0) return rc;
      printf("%s %s %s %s\n", entry_dev.c_str(), entry_name.c_str(), device.c_str(), device_name.c_str());
      same = entry_name == device_name;
    }
    if (same) {
      // A bind mount of a folder of the device's file system shows that folder,
      // not the volume: someone else's mount, never taken for the volume's.
      if (judged->source.dev != 0 && judged->root != "/") {
        FS_TRACE("%s shows only %s of %s's file system\n", canon.c_str(), judged->root.c_str(), entry_dev.c_str());
        return BL_E_MP_IN_USE;
      }
      return BL_E_MP_CORRECT;
    }
    if (!BlMountIsStale(*judged)) return BL_E_MP_IN_USE;
    // Each detach takes one mount off the directory: more than the table holds
    // means the kernel does not do as asked.
    if (detached >= mounts.size()) return -1;
    if (BlUnmountMount(canon, MNT_DETACH, judged->id) != 0) {
      FS_TRACE("failed to umount the dir(%s)\n", canon.c_str());
      return -1;
    }
    // The path now reaches the mount the stale one stood on, when that one is
    // at this directory too; otherwise a directory, and nothing is mounted.
    const int below = judged->parent;
    mounts.clear();
    if (!BlReadMountInfo(&mounts)) {
      FS_TRACE("cannot read /proc/self/mountinfo: %s\n", strerror(errno));
      return -1;
    }
    judged = nullptr;
    for (const BlMountInfo& m : mounts) {
      if (m.id == below && m.dir == canon) judged = &BlTopMountOver(mounts, m);
    }
  }
  return 0;
}

// True, logged, when a mount is reached below `canon`: a mount of dev there
// would hide it, and its users would go on writing on dev's volume.
bool HidesAMount(const std::string& dev, const std::string& mount_point, const std::string& canon) {
  std::vector<BlMountInfo> mounts;
  if (!BlReadMountInfo(&mounts)) {
    FS_TRACE("cannot read /proc/self/mountinfo: %s\n", strerror(errno));
    return true;
  }
  const std::vector<const BlMountInfo*> below = BlReachedBelow(mounts, canon);
  if (below.empty()) return false;
  FS_ERROR("%s is not mounted at %s: %s is mounted at %s below it, and would be hidden", dev.c_str(),
           mount_point.c_str(), below[0]->source.text.c_str(), below[0]->dir.c_str());
  return true;
}

// The checks of verify_mountpoint that need no lookup.
int CheckMountPointText(const std::string& mount_point) {
  if (mount_point.empty()) {
    FS_TRACE("the mount point is null\n");
    return -1;
  }
  if (!FsOp::IsValidAccessPath(mount_point)) {
    FS_TRACE("the mount point %s is not a valid access path\n", mount_point.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

const char* const FsOp::kMountTable = "/etc/mtab";

std::vector<std::string> BlKillMountUsersArgv(const std::string& mount_point, const std::string& fs_dev,
                                              bool own_namespace) {
  // The shell only finds fuser on the PATH, as the other forms' does.
  if (!own_namespace) return {"/bin/sh", "-c", "exec fuser -k -m \"$1\"", "sh", mount_point};
  std::vector<std::string> argv = {"/bin/sh", "-c", fs_dev.empty() ? kKillMountUsers : kKillMountUsersOf, "sh",
                                   mount_point};
  if (own_namespace) argv.insert(argv.begin(), {"unshare", "-m", "--propagation", "private"});
  if (!fs_dev.empty()) argv.push_back(fs_dev);
  return argv;
}

bool FsOp::killMountUsers(const std::string& mount_point, BlExecResult* run, const std::string& fs_dev,
                          int limit_ms) {
  BlExecResult own;
  BlExecResult* result = run != nullptr ? run : &own;
  BlFunction::ExeArgv(BlKillMountUsersArgv(mount_point, fs_dev), result, true, limit_ms);
  return result->started && result->complete;
}

bool FsOp::IsValidAccessPath(const std::string& path) {
  return !path.empty() && path[0] == '/' && path != "/" && path.size() < kPathLen &&
         path.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
}

int FsOp::verify_mountpoint(std::string& mount_point) {
  if (CheckMountPointText(mount_point) != 0) return -1;
  if (!BlDirectory::BlDirIsExist(mount_point)) {
    FS_TRACE("the file path %s is not exist\n", mount_point.c_str());
    return BL_E_FILE_NO_EXIST;
  }
  return 0;
}

int FsOp::verify_device(std::string& device) {
  if (device.empty()) {
    FS_TRACE("the device is null.\n");
    return -1;
  }
  return 0;
}

int FsOp::verify_fstype(std::string& fs_type) {
  static const char* const kTypes[] = {"ext2", "ext3", "ext4", "xfs", "nfs", "ntfs", "vfat"};
  for (const char* t : kTypes) {
    if (fs_type == t) return 0;
  }
  FS_TRACE("can not support the file system %s\n", fs_type.c_str());
  return -1;
}

int FsOp::verify_all(std::string& dev, std::string& mount_point, std::string& file_type) {
  int rc = verify_device(dev);
  if (rc == 0) rc = verify_fstype(file_type);
  if (rc == 0) rc = verify_mountpoint(mount_point);
  return rc;
}

int FsOp::isMounted(const std::string& device, const std::string& mount_point) {
  if (mount_point.empty()) {
    FS_TRACE("empty mount point\n");
    return -1;
  }
  std::string dir = mount_point;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.size() >= kPathLen) return -1;
  // The table names the directory the kernel mounted at: an access path given
  // through a link or with "//" is found there too, so a mount that took
  // effect is never taken for a failed one. The lookup also tells which mount
  // the path reaches, which the table alone cannot.
  BlDirLookup found;
  if (BlLookUpDir(dir, BL_LOOKUP_DIR, BlChildDeadline(ChangeLimit()), false, "mount check", &found) != 0) return -1;
  return IsMountedAt(device, found.canon, found.reached);
}

int FsOp::mountFileSystem(std::string& dev, std::string& mount_point, std::string& file_type) {
  int rc = verify_device(dev);
  if (rc == 0) rc = verify_fstype(file_type);
  if (rc == 0) rc = CheckMountPointText(mount_point);
  if (rc != 0) return rc;
  // The directory is looked up, and made when missing, within the limit: a
  // link on its way may lie on a disk that stopped answering.
  BlDirLookup found;
  if (BlLookUpDir(mount_point, BL_LOOKUP_MAKE_DIR, BlChildDeadline(ChangeLimit()), false, "mount", &found) != 0) {
    FS_TRACE("mount dev %s point %s failed.\n", dev.c_str(), mount_point.c_str());
    return -1;
  }
  if (!found.existed) FS_TRACE("the file path %s is not exist\n", mount_point.c_str());
  const std::string& canon = found.canon;
  // Not even "already mounted": a mount there that took effect after it was cut
  // short is about to be undone.
  if (BlIsSettlingAt(dev, canon)) {
    FS_TRACE("a cut-short mount or unmount of %s is still in the kernel, %s is not mounted\n", dev.c_str(),
             mount_point.c_str());
    return -1;
  }
  rc = IsMountedAt(dev, canon, found.reached);
  if (rc == BL_E_MP_CORRECT) {
    FS_TRACE("already been mount correct\n");
    return 0;
  }
  if (rc != 0) {
    FS_TRACE("the mount point has been used for other fs\n");
    return -1;
  }
  if (HidesAMount(dev, mount_point, canon)) return -1;
  BlExecResult run;
  // At the directory looked up, whose links are resolved: the kernel then
  // follows none that changed since, so the mount lands where it is checked.
  BlRunMountAt({"mount", "-t", file_type, "-o", "nosuid", dev, canon}, dev, mount_point, canon, &run);
  if (run.timed_out || run.stopped) {
    FS_TRACE("mount dev %s point %s failed.\n", dev.c_str(), mount_point.c_str());
    return -1;
  }
  // Judged by what the path reaches now: a mount the tool made elsewhere, or
  // under one that covers it, leaves the path showing another file system.
  // Should that lookup not answer (a stop), the table tells of the mount just
  // made: a mount that took effect is never answered as a failure.
  BlDirLookup now;
  const long long reached = BlLookUpDir(canon, BL_LOOKUP_DIR, BlChildDeadline(ChangeLimit()), false,
                                        "mount check", &now) == 0
                                ? now.reached
                                : kBlReachUnknown;
  if (IsMountedAt(dev, canon, reached) == BL_E_MP_CORRECT) {
    FS_TRACE("mount dev %s point %s success\n", dev.c_str(), mount_point.c_str());
    return 0;
  }
  FS_TRACE("mount dev %s point %s failed.\n", dev.c_str(), mount_point.c_str());
  return -1;
}

std::string FsOp::CanonicalPath(const std::string& dir, int limit_ms) {
  if (dir.empty() || dir[0] != '/') return dir;
  BlDirLookup found;
  if (BlLookUpDir(dir, BL_LOOKUP_NAME, BlChildDeadline(limit_ms), false, "path check", &found) == 0) {
    return found.canon;
  }
  return CanonicalText(dir);
}

std::string FsOp::CanonicalText(const std::string& dir, bool fold_parents) {
  if (dir.empty() || dir[0] != '/') return dir;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < dir.size()) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (fold_parents && part == "..") {
      // As the kernel at "/": ".." of the root is the root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string form;
  for (const std::string& part : parts) form += "/" + part;
  return form.empty() ? "/" : form;
}

int FsOp::umountFileSystem(std::string& mount_point, int flags) {
  if (!IsValidAccessPath(mount_point)) {
    FS_TRACE("umount %s refused: not a valid access path\n", mount_point.c_str());
    errno = EINVAL;
    return -1;
  }
  // umount2 alone: a second "umount" of the same directory would take away
  // whatever was mounted below it.
  return UnmountBounded(mount_point, flags);
}

int FsOp::getMountInfo(const std::string& dev_path, std::vector<std::string>* mount_point,
                       const std::string& table_path) {
  if (mount_point == nullptr) return -1;
  MountTable table(table_path);
  if (!table.ok()) return -1;
  std::string entry_dev, entry_dir;
  while (table.Next(entry_dev, entry_dir)) {
    if (entry_dev == dev_path || checkIsDevLinkFile(dev_path, entry_dev.c_str()) == 0) {
      mount_point->push_back(entry_dir);
    }
  }
  return 0;
}

int FsOp::fs_getDevByLinkDevPath(std::string& link_path, std::string& dev_path) {
  if (link_path.size() >= kPathLen) return -1;
  if (!BlFile::BlFileIsExist(link_path)) {
    dev_path = BaseName(link_path);
    return 0;
  }
  struct stat st;
  if (lstat(link_path.c_str(), &st) != 0) return -1;
  std::string resolved;
  if (!ResolveOneLevel(link_path, S_ISLNK(st.st_mode), resolved) || resolved.size() >= kPathLen) return -1;
  dev_path = BaseName(resolved);
  return 0;
}

int FsOp::checkIsDevLinkFile(const std::string& dev_path, const char* fs_name) {
  // Sources such as "tmpfs" or "host:/export" are not paths; one outside /dev/
  // is not looked up (it may lie on a disk that does not answer).
  if (fs_name == nullptr || strncmp(fs_name, "/dev/", 5) != 0 || !BlFile::BlFileIsExist(fs_name)) return -1;
  struct stat fs_st, dev_st;
  if (lstat(fs_name, &fs_st) != 0 || lstat(dev_path.c_str(), &dev_st) != 0) return -1;
  std::string fs_resolved, dev_resolved;
  if (!ResolveOneLevel(fs_name, S_ISLNK(fs_st.st_mode), fs_resolved) ||
      !ResolveOneLevel(dev_path, S_ISLNK(dev_st.st_mode), dev_resolved)) {
    return -1;
  }
  return BaseName(fs_resolved) == BaseName(dev_resolved) ? 0 : -1;
}

int fs_getLinkName(const char* linkPath, char* linkName, int len) {
  if (linkPath == nullptr || linkName == nullptr || len <= 1) return 0;
  ssize_t n = readlink(linkPath, linkName, static_cast<size_t>(len - 1));
  return n < 0 ? 0 : -1;
}

int testMount(int argc, char** argv) {
  if (argc < 3 || argv == nullptr) {
    printf("invalid input\n");
    return -1;
  }
  std::string dev = argv[0], dir = argv[1], type = argv[2];
  if (FsOp::mountFileSystem(dev, dir, type) != 0) {
    printf("failed to mount\n");
    return -1;
  }
  return 0;
}

int testUmount(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) {
    printf("invalid input\n");
    return -1;
  }
  std::string dir = argv[0];
  if (FsOp::umountFileSystem(dir, 0) != 0) {
    printf("failed to umount\n");
    return -1;
  }
  return 0;
}

}  // namespace bl

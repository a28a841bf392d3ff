// Mounts over the host's mount table /etc/mtab: is a device mounted at a
// directory, mount a device with "mount", unmount a directory, list every
// directory at which a device is mounted.
//
// bl::FsOp holds only static operations and keeps no state; each call reads
// /etc/mtab afresh (fields octal-unescaped, so "\040" is a blank). Any thread may
// call them; nothing here serialises two operations on one directory. Devices
// are compared by name and through one level of symbolic link, so a
// "/dev/mapper/" or by-id link and its node are one device. Commands run as
// argument vectors. Failures are returned with a debug trace line.
#pragma once

#include <string>
#include <vector>

namespace bl {

struct BlExecResult;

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

  // 0 not mounted, 2 mounted from this device, 3 mounted from another device,
  // -1 on error. A directory held by a device node under /dev/ that no longer
  // exists is detached lazily on the way.
  static int isMounted(const std::string& device, const std::string& mount_point);
  // Mounts (nosuid) unless already mounted there; creates a missing directory.
  static int mountFileSystem(std::string& dev, std::string& mount_point, std::string& file_type);
  // Kills (SIGKILL) every process that uses the file system mounted at the
  // directory, and nobody when it is not a mount point: "fuser -k -m -M", also
  // for directories whose names hold a blank. True when the kill ran (started,
  // its output read to the end), whatever it found; `run` receives the run.
  static bool killMountUsers(const std::string& mount_point, BlExecResult* run = nullptr);
  // umount2 with the flags (MNT_DETACH is 2); 0 or -1 (errno kept).
  static int umountFileSystem(std::string& mount_point, int flags);
  // The mount table the operations read.
  static const char* const kMountTable;
  // Appends every directory at which the device is mounted, in table order;
  // `table` is another file of the mount table's form (fuzz targets).
  static int getMountInfo(const std::string& dev_path, std::vector<std::string>* mount_point,
                          const std::string& table = kMountTable);
  // dev_path becomes the base name of link_path's target (or of link_path).
  static int fs_getDevByLinkDevPath(std::string& link_path, std::string& dev_path);
  // 0 when both exist and resolve (one level) to the same base name, else -1.
  static int checkIsDevLinkFile(const std::string& dev_path, const char* fs_name);
};

// Reads the target of a link into linkName (at most len - 1 bytes, no
// terminator added); -1 when read, 0 when reading failed.
int fs_getLinkName(const char* linkPath, char* linkName, int len);

// Console drivers; argv holds the arguments without a program name.
int testMount(int argc, char** argv);
int testUmount(int argc, char** argv);

}  // namespace bl

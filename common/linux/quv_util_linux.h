// Local and network mount utilities: mounting and unmounting one directory,
// whether a directory is mounted from a given source, one /etc/fstab line per
// mount, and every mount point of a network share described by a task record.
//
// Free functions without state or locks; any thread may call them, and
// concurrent calls on one mount point are not coordinated. "mount" and "fuser"
// run as argument vectors (no shell) within their time limits; an unmount runs
// in a process of its own (bl::FsOp::UnmountBounded), and a mount cut short is
// undone should it take effect later. /etc/fstab is edited in memory under its
// lock and replaced through a temporary file (bl::BlFstab::EditLines), matching
// lines by their exact mount-point field. Every outcome is a result code, most
// with one line in the agent's Storage log; nothing throws.
#pragma once

#include <string>

#include "quv_common_define.h"

// Result of QuvLocalUseMount::IsMounted.
enum QUV_NET_DRIVE_CHECK_STAUTS {
  QUV_NET_DRIVE_CHECK_S_OK = 0,                 // mounted from the expected source
  QUV_NET_DRIVE_CHECK_FAILED = 1,               // not mounted, or not examinable
  QUV_NET_DRIVE_CHECK_PARAM_FAILED = 2,         // "/proc/mounts" does not exist
  QUV_NET_DRIVE_CHECK_LOCAL_PATH_NOT_EXIST = 3, // the mount point is not a directory
  QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX = 4,  // mounted from another source
};

// Result of mounting and unmounting.
enum QUV_NET_MOUNT_STAUTS {
  BL_NET_MOUNT_UNKOWN = 0,
  BL_NET_MOUNT_OK = 1,                // mounted as wanted, or nothing to mount
  BL_NET_MOUNT_FAILED = 2,
  BL_NET_MOUNT_LOCAL_PATH_WRONG = 3,
  BL_NET_MOUNT_REMOTE_PATH_WRONG = 4, // already mounted from another source
  BL_NET_UNMOUNTED_OK = 5,            // unmounted, or nothing to unmount
  BL_NET_UNMOUNTED_FAILED = 6,
};

// How a mount source is compared with the mount table: a local device by its
// device name (through links and device numbers), anything else as text.
enum QUV_NET_STORAGE_MOUNT_PATH_TPYE {
  QUV_NET_STORAGE_MOUNT_PATH_LOCAL = 0,
  QUV_NET_STORAGE_MOUNT_PATH_REMOTE = 1,
};

// "ext2", "ext3", "ext4", "vfat", "ntfs-3g", "nfs", "cifs" for the codes 1 to
// 7 of bl::BlFileSystemType; empty for any other code.
std::string ConvertFsTypeToString(int fs_type);
// The share's mount source: the shared file's ServerIP, ":", share_nfs_path.
std::string GetRemotPathForClientFsInfo(QuvTaskNetFsClientInfo* net_storage_info);
// 1-based number of the first /etc/fstab line whose mount-point field is
// exactly mount_point; -2 when none is (or there is no fstab), -1 when the
// file cannot be read.
int GetValueFileIndex(const std::string& mount_point);
// 0 and the name of the /proc/partitions line with these numbers; -1 when
// none has them or the file cannot be read.
int GetDevNameByMajor(std::string& dev_name, unsigned int major_in, unsigned int minor_in);
// The device name behind a path: 0 for a link's target name or a device
// node's /proc/partitions name, 1 when only the path's last component could be
// taken, -1 when the path does not exist or cannot be examined.
int GetDevPathByLinkDevPath(const std::string& mount_path, std::string& dev_link_path);
// Kills the processes that use exactly the file system mounted at mount_point
// (fuser -k -m -M semantics, through bl::FsOp::killMountUsers, so also for a
// directory whose name holds a blank). True when the kill could not be run (a
// failure to callers), false when it ran, whatever it found.
bool KillAllProcessUsingMountPoint(const std::string& mount_point);

namespace QuvLocalUseMount {
// Appends "source<TAB>point<TAB>type<TAB>rw,user,auto,noatime,exec<TAB>0<TAB>0"
// to /etc/fstab (blanks, tabs and backslashes octal-escaped); 0, or -1 for an
// empty argument, a mount point MountPoint refuses, a line break in an
// argument or a failed write.
int WriteMountInfoToFile(std::string mount_point, std::string mount_path, std::string fs_type);
// Removes the first /etc/fstab line of the mount point; 0 also when there is
// none, -1 for an empty argument or a failed read or write.
int DeleteMountFileInfo(std::string mount_point, std::string mount_path, std::string fs_type);
// A QUV_NET_DRIVE_CHECK_STAUTS value; the first mount-table entry of the
// directory decides. A mount point that is not absolute is refused (1), as is
// one whose bounded lookup fails or is cut short. mount_fs_type is not used.
// `mount_table` is the file read ("/proc/mounts"; fuzz targets pass a file of
// its form).
int IsMounted(std::string mount_point, std::string mount_path, std::string mount_fs_type,
              int mount_path_type, const std::string& mount_table = "/proc/mounts");
// Mounts mount_path at mount_point with "mount -t" (the directory is created
// when missing) and checks the result in the mount table: 1, 2 or 4. Refused
// (2) before anything is made for a mount point that is not absolute, not
// written as the mount table writes it (a ".", ".." or empty part) or leads
// through a link (the table would name the mount after its target), while
// bl::FsOp::IsSettling(mount_path, mount_point), and when the mount point
// could not be looked up.
int MountPoint(std::string mount_point, std::string mount_path, std::string mount_fs_type,
               int mount_path_type);
// Forced unmount of mount_point when it is mounted from mount_path; when
// that fails, its users are killed and the unmount tried again: 5 or 6. A
// mount point refused as by MountPoint, and a check of the mount point that
// could not look (cut short), are a failure, 6.
int UnMountNPoint(std::string mount_point, std::string mount_path, std::string mount_fs_type,
                  int mount_path_type);
}  // namespace QuvLocalUseMount

namespace QUvNetStorageUtil {
// 1 when every mount point is mounted from the share, 2 otherwise (cur_status
// then tells why).
int HaNetStroageIsMounted(QuvTaskNetFsClientInfo* net_storage_info);
// Mounts the share at every mount point: 1 when all are mounted, else 2.
int HaNetStroageMountPoint(QuvTaskNetFsClientInfo* net_storage_info);
// Unmounts every mount point, stopping at the first failure: 5 or 6.
int HaNetStroageUnMountNPoint(QuvTaskNetFsClientInfo* net_storage_info);
}  // namespace QUvNetStorageUtil

namespace QuvUtil {
// The last component of a path, as POSIX basename gives it.
std::string getDirBaseName(const std::string& dir_name);
// The number that starts at the name's first decimal digit (sdb2 gives 2);
// -1 for an empty name or one without a digit.
int GetDiskNumberByDiskName(const std::string& disk_name);
}  // namespace QuvUtil

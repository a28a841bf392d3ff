/*
 * Mounts, checks and unmounts file systems at given directories, edits the file-system table
 * through BlFstab, and resolves device names from links and device numbers. The share functions at
 * the end check a QuvTaskNetFsClientInfo record with ShareRecordCheck, then run IsMounted,
 * MountPoint or UnMountNPoint once per mount point. Each of those validates the directory text and
 * reads the mount table through CheckMountPoint. CheckMountPoint finds the table's line for the
 * directory; for local sources whose text differs, it compares device names through
 * GetDevPathByLinkDevPath and GetDevNameByMajor. Lookups that could hang on a dead disk or server
 * go through the bounded FsOp calls.
 */
#include "quv_util_linux.h"

#include <errno.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "bl_file.h"
#include "bl_fs.h"
#include "bl_fstab.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_util.h"
#include "quv_log_service.h"
#include "zq_agent_config.h"
#include "zq_common_error.h"

#define UTIL_LOG(level, ...)                                                                   \
  CommonLog((level), quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(0, 0), __FILE__, __LINE__, \
            __FUNCTION__, __VA_ARGS__)

namespace {

const char kPartitions[] = "/proc/partitions";
// Written into the options column of each line that WriteMountInfoToFile adds; dump and pass
// follow as 0 and 0.
const char kFstabOptions[] = "rw,user,auto,noatime,exec";
// A killed user of a mount lets go of it only when it has exited.
const int kUnmountRetryMs = 3000;
// With a 3000 ms limit and 100 ms steps, the retry loop makes up to 31 unmount attempts with 30
// sleeps between them.
const int kUnmountRetryStepMs = 100;

std::string ErrText(int err) { return std::strerror(err); }

// A directory written with a trailing "/" is the mount table's directory without it.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Never empties the path: "/mnt/a//" becomes "/mnt/a", while "/" and "///" both end as "/".
  return path;
}

bool HasControlBreak(const std::string& text) {
  // A newline would split a table line in two. A NUL would end the C string that system calls see,
  // so the text checked would differ from the text used.
  return text.find('\n') != std::string::npos || text.find('\0') != std::string::npos;
}

// Whether a directory is written as the mount table writes it: no ".", ".."
// or empty part (a trailing "/" aside). The checks look a mount up by that
// text, so a mount made through another form would be made and never found.
// And ".." after a folder that is missing names nothing (the kernel's lookup
// fails), while making the folders on its way would make the missing one.
bool IsInTableForm(const std::string& path) {
  const std::string dir = WithoutTrailingSlash(path);
  // Starts after the leading '/', which IsUsableMountPoint checks first. For "/mnt/./a" the parts
  // are mnt, . and a, and the dot fails; "/mnt//a" fails on its empty part.
  for (size_t at = 1; at <= dir.size();) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Mount points that these functions act on: absolute, one line, never "/",
// in the mount table's form.
bool IsUsableMountPoint(const std::string& point) {
  // The checks run in order, so IsInTableForm only sees paths that start with '/' and are not the
  // root.
  return !point.empty() && point[0] == '/' && WithoutTrailingSlash(point) != "/" &&
         !HasControlBreak(point) && IsInTableForm(point);
}

// A source or type name handed to mount must not read as one of its options.
bool IsUsableMountArgument(const std::string& text) {
  // An empty text passes, so the empty type that ConvertFsTypeToString gives for an unknown kind
  // reaches mount.
  return !HasControlBreak(text) && (text.empty() || text[0] != '-');
}

std::string JoinCommand(const std::vector<std::string>& argv) {
  std::string text;
  // A plain space join without quoting, used only to show commands in log lines.
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Index of the first line of the mount point, -1 when there is none.
int FindFstabLine(const std::vector<std::string>& lines, const std::string& mount_point) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Compares the whole mount-point field with the text as given; when a directory has several
    // lines, only the first counts.
    if (bl::BlFstab::MountPointOf(lines[i]) == mount_point) return static_cast<int>(i);
  }
  return -1;
}

// The entry checks of the share operations: a null record fails, a record
// without mount points has nothing to do, and the named share text must be
// set. -1 to go on, else the operation's result.
int ShareRecordCheck(const QuvTaskNetFsClientInfo* info,
                     std::string QuvTaskNetFsClientInfo::*share, int failed, int nothing_to_do) {
  if (info == nullptr) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the net storage info pointer is null");
    return failed;
  }
  if (info->mount_point_list.empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the net storage info mount_point_list is null");
    return nothing_to_do;
  }
  // The member pointer picks which share text must be set: the mount check uses share_nfs_path,
  // while mounting and unmounting use share_samba_path.
  if ((info->*share).empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the net storage info mount point list or share path is null");
    return failed;
  }
  return -1;
}

// Bounded: a forced unmount still blocks in the kernel on a disk that does not answer.
int UnmountForced(const std::string& mount_point) {
  // errno is read right after the call, before another call can change it; 0 means unmounted.
  return bl::FsOp::UnmountBounded(mount_point, MNT_FORCE) == 0 ? 0 : errno;
}

}  // namespace

std::string ConvertFsTypeToString(int fs_type) {
  switch (fs_type) {
    case bl::FS_EXT2:
      return "ext2";
    case bl::FS_EXT3:
      return "ext3";
    case bl::FS_EXT4:
      return "ext4";
    case bl::FS_FAT32:
      return "vfat";
    case bl::FS_NTFS:
      return "ntfs-3g";
    case bl::FS_NFS:
      return "nfs";
    case bl::FS_CIFS:
      return "cifs";
    default:
      // An unknown kind gives an empty name, which callers pass on as the -t argument.
      return std::string();
  }
}

std::string GetRemotPathForClientFsInfo(QuvTaskNetFsClientInfo* net_storage_info) {
  if (net_storage_info == nullptr) return std::string();
  ZqSysConfig shared;
  // The source is always the server address, a colon and the NFS share path, whatever the share's
  // type; an NFS path /export becomes <server>:/export.
  const std::string path = shared.GetServerIP() + ":" + net_storage_info->share_nfs_path;
  // Printed to standard output with no newline and flushed at once.
  std::printf("the remote mount path is:%s", path.c_str());
  std::fflush(stdout);
  return path;
}

int GetValueFileIndex(const std::string& mount_point) {
  std::vector<std::string> lines;
  if (!bl::BlFstab::ReadLines(&lines)) return -1;
  const int index = FindFstabLine(lines, mount_point);
  // Returns -1 when the table cannot be read and -2 when no line has the mount point. Otherwise it
  // returns the 1-based line number, so index 0 gives 1.
  return index < 0 ? -2 : index + 1;
}

int GetDevNameByMajor(std::string& dev_name, unsigned int major_in, unsigned int minor_in) {
  std::ifstream in(kPartitions);
  if (!in.is_open()) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "errno = %d\n", errno);
    return -1;
  }
  for (std::string line; std::getline(in, line);) {
    unsigned int major_no = 0;
    unsigned int minor_no = 0;
    std::vector<char> name(line.size() + 1, '\0');
    // Lines hold major, minor, block count and name; the header and blank lines do not yield three
    // fields and are skipped. name has room for the whole line, so the scan cannot overrun it. For
    // example, "8 16 104857600 sdb" looked up as 8, 16 gives sdb.
    if (std::sscanf(line.c_str(), " %u %u %*u %[^\n]", &major_no, &minor_no, name.data()) != 3) {
      continue;
    }
    if (major_no == major_in && minor_no == minor_in) {
      dev_name = name.data();
      return 0;
    }
  }
  return -1;
}

int GetDevPathByLinkDevPath(const std::string& mount_path, std::string& dev_link_path) {
  // Returns 0 with a resolved device name, 1 with only the path's base name, and -1 when the path
  // is missing or its device number is not listed.
  if (access(mount_path.c_str(), F_OK) != 0) {
    std::printf("sbsbs\n");
    return -1;
  }
  struct stat st;
  // lstat does not follow a link, so a link is seen as a link and read below, one level deep.
  if (lstat(mount_path.c_str(), &st) != 0) {
    std::printf("bsbsbsbs\n");
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[1024];
    std::memset(target, 0, sizeof(target));
    if (readlink(mount_path.c_str(), target, sizeof(target) - 1) < 0) {
      UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount_path is:%s\n and read link failed",
               mount_path.c_str());
      dev_link_path = QuvUtil::getDirBaseName(mount_path);
      return 1;
    }
    // Only the base name of the target is kept: a link to ../../sdb gives sdb, whatever directory
    // it is relative to.
    dev_link_path = QuvUtil::getDirBaseName(target);
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the mount_path is:%s\n base name is:%s\n", target,
             dev_link_path.c_str());
    return 0;
  }
  // A device node has a nonzero st_rdev. Its major and minor numbers name it in /proc/partitions,
  // so every node with the same numbers gives the same name.
  if (st.st_rdev != 0) {
    std::string name;
    if (GetDevNameByMajor(name, major(st.st_rdev), minor(st.st_rdev)) != 0) return -1;
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the mount path is: %s , find real dev name:%s",
             mount_path.c_str(), name.c_str());
    dev_link_path = name;
    return 0;
  }
  // Anything else that exists, such as a regular file or a directory, is named by its last path
  // part and reported with 1.
  dev_link_path = QuvUtil::getDirBaseName(mount_path);
  UTIL_LOG(bl::BL_LOG_LEVEL_WARN,
           "the mount path is not a link path , so get the last file name of the mount "
           "path:%s\n base name is:%s\n",
           mount_path.c_str(), dev_link_path.c_str());
  return 1;
}

bool KillAllProcessUsingMountPoint(const std::string& mount_point) {
  // The storage layer's kill: fuser's own mount-point test (-M) takes a
  // directory whose name the mount table escapes for no mount point.
  bl::BlExecResult result;
  // Returns false when the kill succeeded, and true when it failed or the mount point text was
  // refused. A refused point is never killed, and the logged fuser line only describes the
  // command.
  if (IsUsableMountPoint(mount_point) && bl::FsOp::killMountUsers(mount_point, &result)) return false;
  UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "kill process use :%s failed,and the cmd is:%s\n", mount_point.c_str(),
           JoinCommand({"fuser", "-k", "-m", mount_point}).c_str());
  UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the error message is:%s", result.output.c_str());
  return true;
}

namespace QuvLocalUseMount {

int WriteMountInfoToFile(std::string mount_point, std::string mount_path, std::string fs_type) {
  if (mount_point.empty() || mount_path.empty() || fs_type.empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the input args has at least one is empty\n");
    return -1;
  }
  if (!IsUsableMountPoint(mount_point) || HasControlBreak(mount_path) || HasControlBreak(fs_type)) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "refused to record the mount point:%s in %s\n",
             mount_point.c_str(), bl::BlFstab::kFstabPath);
    return -1;
  }
  // Fields are escaped for the table and separated by tabs. The line is appended even when the
  // mount point already has one, and lookups then see the first.
  const std::string line = bl::BlFstab::EscapeField(mount_path) + "\t" + bl::BlFstab::EscapeField(mount_point) +
                           "\t" + bl::BlFstab::EscapeField(fs_type) + "\t" + kFstabOptions + "\t0\t0";
  if (!bl::BlFstab::EditLines([&line](std::vector<std::string>* lines) {
        lines->push_back(line);
        return true;
      })) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "write %s failed: %s\n", bl::BlFstab::kFstabPath, ErrText(errno).c_str());
    return -1;
  }
  UTIL_LOG(bl::BL_LOG_LEVEL_INFO, "the line added to %s is:%s\n", bl::BlFstab::kFstabPath, line.c_str());
  return 0;
}

int DeleteMountFileInfo(std::string mount_point, std::string mount_path, std::string fs_type) {
  if (mount_point.empty() || mount_path.empty() || fs_type.empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the input args has at least one is empty");
    return -1;
  }
  int index = -1;
  std::string removed;
  // Only the mount point picks the line, so only the first matching line is removed. mount_path
  // and fs_type are just required to be non-empty.
  if (!bl::BlFstab::EditLines([&](std::vector<std::string>* lines) {
        index = FindFstabLine(*lines, mount_point);
        if (index >= 0) {
          removed = (*lines)[static_cast<size_t>(index)];
          lines->erase(lines->begin() + index);
        }
        return true;
      })) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "write %s failed: %s\n", bl::BlFstab::kFstabPath, ErrText(errno).c_str());
    return -1;
  }
  // A missing line is not an error, since the table already lacks it.
  if (index < 0) {
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the mount point is not in the file");
    return 0;
  }
  UTIL_LOG(bl::BL_LOG_LEVEL_INFO, "the line %d removed from %s is:%s\n", index + 1, bl::BlFstab::kFstabPath,
           removed.c_str());
  return 0;
}

namespace {

// IsMounted; `looked_up` tells whether the mount point was looked up at all: a
// check refused or cut short (its time limit, the stop) says nothing of what is
// mounted there, though its answer reads "not mounted".
int CheckMountPoint(const std::string& mount_point, const std::string& mount_path, const std::string& /*mount_fs_type*/,
                    int mount_path_type, const std::string& mount_table, bool* looked_up) {
  *looked_up = false;
  // The kernel would take a relative name from the working directory, which is
  // no place of these utilities': refused, as mounting and unmounting refuse it.
  if (mount_point.empty() || mount_point[0] != '/') {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point %s is not an absolute path\n", mount_point.c_str());
    return QUV_NET_DRIVE_CHECK_FAILED;
  }
  // Looked up within a bound: what is mounted there may be a server or a disk
  // that does not answer.
  const int dir_state = bl::FsOp::DirectoryBounded(mount_point, false);
  // Negative when the lookup failed or ran out of time, 0 when nothing is there, and positive when
  // the directory exists; looked_up stays false only in the first case.
  if (dir_state < 0) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point %s cannot be looked up\n", mount_point.c_str());
    return QUV_NET_DRIVE_CHECK_FAILED;
  }
  *looked_up = true;
  if (dir_state == 0) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point is not exist on the system\n");
    return QUV_NET_DRIVE_CHECK_LOCAL_PATH_NOT_EXIST;
  }
  // A missing table file gives PARAM_FAILED, with looked_up already true.
  if (!bl::BlFile::BlFileIsExist(mount_table)) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount record file is not exist on the system\n");
    return QUV_NET_DRIVE_CHECK_PARAM_FAILED;
  }
  // The "e" in the mode opens the table close-on-exec.
  FILE* table = setmntent(mount_table.c_str(), "re");
  if (table == nullptr) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "setmntent failed: %s\n", ErrText(errno).c_str());
    return QUV_NET_DRIVE_CHECK_FAILED;
  }
  const std::string wanted_dir = WithoutTrailingSlash(mount_point);
  std::string mounted_source;
  bool found = false;
  struct mntent entry;
  // Holds the strings of one entry; getmntent_r splits each line into this buffer.
  std::vector<char> buf(16384);
  // getmntent_r undoes the table's octal escapes, so fields compare as paths.
  while (getmntent_r(table, &entry, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    // Stops at the first line for the directory, so when mounts are stacked there, the first one
    // listed is compared.
    if (wanted_dir != entry.mnt_dir) continue;
    mounted_source = entry.mnt_fsname;
    found = true;
    break;
  }
  endmntent(table);
  if (!found) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point :%s dosen't find in the mount list file\n",
             mount_point.c_str());
    return QUV_NET_DRIVE_CHECK_FAILED;
  }
  if (mounted_source == mount_path) {
    UTIL_LOG(bl::BL_LOG_LEVEL_INFO, "find the mount point :%s and mount the path:%s\n",
             mount_point.c_str(), mounted_source.c_str());
    return QUV_NET_DRIVE_CHECK_S_OK;
  }
  UTIL_LOG(bl::BL_LOG_LEVEL_INFO, "find the mount point :%s but   find  mount the path is:%s\n",
           mount_point.c_str(), mounted_source.c_str());
  // Remote sources must match as text; only local ones go on to a device comparison.
  if (mount_path_type != QUV_NET_STORAGE_MOUNT_PATH_LOCAL) {
    return QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX;
  }
  std::string names[2];
  // Both sources are reduced to names, so a link to ../../sdb1 and /dev/sdb1 both give sdb1 and
  // count as the same. A -1 for either fails the check; a 1 means last path parts are compared.
  const std::string* sources[2] = {&mounted_source, &mount_path};
  for (int i = 0; i < 2; ++i) {
    const int ret = GetDevPathByLinkDevPath(*sources[i], names[i]);
    if (ret == -1) return QUV_NET_DRIVE_CHECK_FAILED;
    if (ret == 1) {
      UTIL_LOG(bl::BL_LOG_LEVEL_INFO,
               "the path to GetDevPathByLinkDevPath is not get success , so get the base name of "
               "the dir name last dir");
    }
  }
  return names[0] == names[1] ? QUV_NET_DRIVE_CHECK_S_OK : QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX;
}

}  // namespace

int IsMounted(std::string mount_point, std::string mount_path, std::string mount_fs_type,
              int mount_path_type, const std::string& mount_table) {
  bool looked_up = false;
  // The looked_up flag is dropped here, so a refused or cut-short check answers
  // QUV_NET_DRIVE_CHECK_FAILED, like a point with nothing mounted.
  return CheckMountPoint(mount_point, mount_path, mount_fs_type, mount_path_type, mount_table, &looked_up);
}

int MountPoint(std::string mount_point, std::string mount_path, std::string mount_fs_type,
               int mount_path_type) {
  if (mount_point.empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the mount point path is null\n");
    // An empty mount point means nothing to mount and counts as success.
    return BL_NET_MOUNT_OK;
  }
  if (mount_path.empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount mount path is null\n");
    return BL_NET_MOUNT_FAILED;
  }
  if (!IsUsableMountPoint(mount_point) || !IsUsableMountArgument(mount_path) ||
      !IsUsableMountArgument(mount_fs_type)) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "refused to mount [%s] at [%s] as [%s]\n",
             mount_path.c_str(), mount_point.c_str(), mount_fs_type.c_str());
    return BL_NET_MOUNT_FAILED;
  }
  // Not even "already mounted": a mount there that took effect after it was cut
  // short is about to be undone, and would take a new one with it.
  if (bl::FsOp::IsSettling(mount_path, mount_point)) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "a cut-short mount or unmount of %s is still in the kernel, %s is not mounted\n",
             mount_path.c_str(), mount_point.c_str());
    return BL_NET_MOUNT_FAILED;
  }
  bool looked_up = false;
  // Reads /proc/mounts, the kernel's list, so mounts made outside the file-system table count too.
  const int state =
      CheckMountPoint(mount_point, mount_path, mount_fs_type, mount_path_type, "/proc/mounts", &looked_up);
  if (!looked_up) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point:%s cannot be checked, %s is not mounted\n", mount_point.c_str(),
             mount_path.c_str());
    return BL_NET_MOUNT_FAILED;
  }
  // Already mounted from the same source, so nothing is run.
  if (state == QUV_NET_DRIVE_CHECK_S_OK) {
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the mount point:%s is exist\n", mount_point.c_str());
    return BL_NET_MOUNT_OK;
  }
  if (state == QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point:%s already exit but the mount path is not right\n",
             mount_point.c_str());
    return BL_NET_MOUNT_REMOTE_PATH_WRONG;
  }
  // The checks find a mount by the name the table gives it: one made through
  // a link would be named after where the link leads, never found by this
  // name, and answered as failed while it stays mounted.
  std::string canon;
  // canon receives the directory as reached through links. "/mnt/a/" with no links gives "/mnt/a",
  // which matches once the trailing slash is dropped.
  if (bl::FsOp::DirectoryBounded(mount_point, false, &canon) < 0) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point:%s cannot be checked, %s is not mounted\n", mount_point.c_str(),
             mount_path.c_str());
    return BL_NET_MOUNT_FAILED;
  }
  if (canon != WithoutTrailingSlash(mount_point)) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point:%s leads through a link to %s, %s is not mounted\n",
             mount_point.c_str(), canon.c_str(), mount_path.c_str());
    return BL_NET_MOUNT_FAILED;
  }
  // The directory is created only when the check found it missing; the true argument asks the
  // bounded lookup to make it, and only 1 counts as made.
  if (state == QUV_NET_DRIVE_CHECK_LOCAL_PATH_NOT_EXIST && bl::FsOp::DirectoryBounded(mount_point, true) != 1) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point:%s create failed\n", mount_point.c_str());
    return BL_NET_MOUNT_FAILED;
  }
  // Passed as separate arguments, so a path with spaces stays one argument; JoinCommand only
  // builds the logged text.
  const std::vector<std::string> argv = {"mount", "-t", mount_fs_type, mount_path, mount_point};
  const std::string cmd = JoinCommand(argv);
  bl::BlExecResult run;
  if (!bl::FsOp::RunMount(argv, mount_path, mount_point, &run)) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "mount volume:%s failed,and the cmd is:%s\n\n",
             mount_point.c_str(), cmd.c_str());
    return BL_NET_MOUNT_FAILED;
  }
  // Success is judged by the table afterwards, not only by the command. The check uses the local
  // rule, so for a device source another name of the same device also counts.
  if (IsMounted(mount_point, mount_path, mount_fs_type, QUV_NET_STORAGE_MOUNT_PATH_LOCAL) !=
      QUV_NET_DRIVE_CHECK_S_OK) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the cmd: %s exclute failed\n", cmd.c_str());
    return BL_NET_MOUNT_FAILED;
  }
  UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "mount %s to %s success\n", mount_path.c_str(),
           mount_point.c_str());
  return BL_NET_MOUNT_OK;
}

int UnMountNPoint(std::string mount_point, std::string mount_path, std::string mount_fs_type,
                  int mount_path_type) {
  if (mount_point.empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the mount point is null\n");
    // An empty mount point means nothing to unmount and counts as success.
    return BL_NET_UNMOUNTED_OK;
  }
  if (mount_path.empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount mount path is null\n");
    return BL_NET_UNMOUNTED_FAILED;
  }
  if (!IsUsableMountPoint(mount_point)) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "refused to unmount [%s]\n", mount_point.c_str());
    return BL_NET_UNMOUNTED_FAILED;
  }
  bool looked_up = false;
  const int state =
      CheckMountPoint(mount_point, mount_path, mount_fs_type, mount_path_type, "/proc/mounts", &looked_up);
  // "Not mounted" only when the check could look: a check cut short is no
  // sign that the share is gone.
  if (!looked_up) {
    UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point:%s cannot be checked, it is not unmounted\n",
             mount_point.c_str());
    return BL_NET_UNMOUNTED_FAILED;
  }
  // Here CHECK_FAILED means the table was read but lacks the directory, or could not be opened;
  // both count as already unmounted.
  if (state == QUV_NET_DRIVE_CHECK_FAILED) {
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the mount point:%s is not exist\n", mount_point.c_str());
    return BL_NET_UNMOUNTED_OK;
  }
  // A mount of a different source is left in place and reported as success for this source.
  if (state == QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX) {
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the mount point:%s is exist but the mount path is not %s\n",
             mount_point.c_str(), mount_path.c_str());
    return BL_NET_UNMOUNTED_OK;
  }
  // Every other state, the matching mount among them, goes on to a forced unmount.
  int err = UnmountForced(mount_point);
  if (err != 0) {
    UTIL_LOG(bl::BL_LOG_LEVEL_INFO, "umount failed: %s , try to kill all using process\n",
             ErrText(err).c_str());
    // When the kill fails or is refused, the mount is left in place and failure is returned
    // without retrying.
    if (KillAllProcessUsingMountPoint(mount_point)) return BL_NET_UNMOUNTED_FAILED;
    // The killed processes release the mount as they exit; wait for that, bounded.
    for (int waited = 0;; waited += kUnmountRetryStepMs) {
      err = UnmountForced(mount_point);
      // Only EBUSY is retried while the killed users exit; success or any other error ends the
      // loop at once. At waited 3000 the last attempt runs without a further sleep.
      if (err != EBUSY || waited >= kUnmountRetryMs) break;
      bl::BlFunction::BlMSleep(kUnmountRetryStepMs);
    }
    if (err != 0) {
      UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "umount failed: %s\n", ErrText(err).c_str());
      return BL_NET_UNMOUNTED_FAILED;
    }
  }
  UTIL_LOG(bl::BL_LOG_LEVEL_INFO, "umount %s on %s success\n", mount_path.c_str(),
           mount_point.c_str());
  return BL_NET_UNMOUNTED_OK;
}

}  // namespace QuvLocalUseMount

namespace QUvNetStorageUtil {

int HaNetStroageIsMounted(QuvTaskNetFsClientInfo* net_storage_info) {
  const int early =
      ShareRecordCheck(net_storage_info, &QuvTaskNetFsClientInfo::share_nfs_path, 2, 1);
  if (early != -1) return early;
  // Stops at the first point not mounted as wanted. cur_status is set only then, and left as it
  // was when every point checks out.
  for (const std::string& point : net_storage_info->mount_point_list) {
    const std::string source = GetRemotPathForClientFsInfo(net_storage_info);
    const std::string type = ConvertFsTypeToString(net_storage_info->net_fs_type);
    switch (QuvLocalUseMount::IsMounted(point, source, type, QUV_NET_STORAGE_MOUNT_PATH_REMOTE)) {
      case QUV_NET_DRIVE_CHECK_S_OK:
        continue;
      case QUV_NET_DRIVE_CHECK_FAILED:
        UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point %s is not online", point.c_str());
        net_storage_info->cur_status = HA_RES_STATUS_NOT_RUNNING;
        return 2;
      case QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX:
        UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point %s is  found but the share path is not right",
                 point.c_str());
        net_storage_info->cur_status = HA_RES_STATUS_NOT_AVAILABLE;
        return 2;
      // Covers a missing directory and a missing table file.
      default:
        UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "the mount point %s is not found in the list file",
                 point.c_str());
        net_storage_info->cur_status = HA_RES_STATUS_NOT_RUNNING;
        return 2;
    }
  }
  return 1;
}

int HaNetStroageMountPoint(QuvTaskNetFsClientInfo* net_storage_info) {
  // The share's CIFS text must be set, though the mount source is formed from the NFS path.
  const int early =
      ShareRecordCheck(net_storage_info, &QuvTaskNetFsClientInfo::share_samba_path,
                       BL_NET_MOUNT_FAILED, BL_NET_MOUNT_OK);
  if (early != -1) return early;
  // Every point is tried even after a failure, so cur_status ends as the last point's status, not
  // the worst.
  bool failed = false;
  for (const std::string& point : net_storage_info->mount_point_list) {
    // Recomputed for each point though it depends only on the record, so the source is printed
    // once per point.
    const std::string source = GetRemotPathForClientFsInfo(net_storage_info);
    const std::string type = ConvertFsTypeToString(net_storage_info->net_fs_type);
    const int ret =
        QuvLocalUseMount::MountPoint(point, source, type, QUV_NET_STORAGE_MOUNT_PATH_REMOTE);
    if (ret == BL_NET_MOUNT_OK) {
      UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "mount point %s success , and the mount path is:%s",
               point.c_str(), net_storage_info->share_nfs_path.c_str());
      net_storage_info->cur_status = HA_RES_STATUS_RUNNING;
      continue;
    }
    UTIL_LOG(bl::BL_LOG_LEVEL_INFO, "mount point %s failed , and the mount path is:%s",
             point.c_str(), net_storage_info->share_nfs_path.c_str());
    net_storage_info->cur_status = ret == BL_NET_MOUNT_REMOTE_PATH_WRONG
                                       ? HA_RES_STATUS_NOT_AVAILABLE
                                       : HA_RES_STATUS_NOT_RUNNING;
    failed = true;
  }
  return failed ? BL_NET_MOUNT_FAILED : BL_NET_MOUNT_OK;
}

int HaNetStroageUnMountNPoint(QuvTaskNetFsClientInfo* net_storage_info) {
  const int early =
      ShareRecordCheck(net_storage_info, &QuvTaskNetFsClientInfo::share_samba_path,
                       BL_NET_UNMOUNTED_FAILED, BL_NET_UNMOUNTED_OK);
  if (early != -1) return early;
  // Stops at the first point that fails to unmount; earlier points stay unmounted and later ones
  // are not tried.
  for (const std::string& point : net_storage_info->mount_point_list) {
    const std::string source = GetRemotPathForClientFsInfo(net_storage_info);
    const std::string type = ConvertFsTypeToString(net_storage_info->net_fs_type);
    if (QuvLocalUseMount::UnMountNPoint(point, source, type, QUV_NET_STORAGE_MOUNT_PATH_REMOTE) !=
        BL_NET_UNMOUNTED_OK) {
      UTIL_LOG(bl::BL_LOG_LEVEL_ERROR, "umount point %s failed", point.c_str());
      return BL_NET_UNMOUNTED_FAILED;
    }
  }
  return BL_NET_UNMOUNTED_OK;
}

}  // namespace QUvNetStorageUtil

namespace QuvUtil {

// Follows basename rules: "" gives "." and "///" gives "/". For "/a/b/", last is 3 and the slash
// before it is at 2, so one character from 3 gives b.
std::string getDirBaseName(const std::string& dir_name) {
  if (dir_name.empty()) return ".";
  const size_t last = dir_name.find_last_not_of('/');
  if (last == std::string::npos) return "/";
  const size_t slash = dir_name.rfind('/', last);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return dir_name.substr(start, last - start + 1);
}

int GetDiskNumberByDiskName(const std::string& disk_name) {
  if (disk_name.empty()) {
    UTIL_LOG(bl::BL_LOG_LEVEL_WARN, "the disk name is empty , please check your input disk_name\n");
    return -1;
  }
  // The number runs from the first digit to the end: sda3 gives 3 and sdb12 gives 12. A name with
  // no digit gives -1.
  const size_t digit = disk_name.find_first_of("0123456789");
  if (digit == std::string::npos) return -1;
  return bl::BlUtil::BlStringToNum<int>(disk_name.substr(digit));
}

}  // namespace QuvUtil

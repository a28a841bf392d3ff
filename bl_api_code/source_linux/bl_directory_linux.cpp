/*
 * Path helpers and directory operations: splitting paths that may use "/" or a backslash, creating
 * directory chains (with the mkdir tool as a last try) and private directories, listing and
 * walking trees, summing sizes, deleting trees and checking mount points against /proc/mounts. The
 * file list follows links and records each directory it enters by device and inode, so a loop of
 * links ends. The size and delete walks use lstat and never enter a link. Failures return false, 0
 * or an empty string.
 */
#include <dirent.h>
#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <mntent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_log.h"

namespace bl {
namespace BlDirectory {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Position of the last "/", or of the last backslash when there is no "/".
size_t LastSeparator(const std::string& path) {
  // Example: for "a/b\\c" the slash at 1 wins, so BlGetCurrentPath gives "b\\c" and
  // BlGetParentPath gives "a".
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) pos = path.rfind('\\');
  return pos;
}

bool MakeOneDir(const std::string& path) {
  // Mode 0750, further narrowed by the process umask.
  if (mkdir(path.c_str(), 0750) == 0) return true;
  // Another process may have created it in between.
  return errno == EEXIST && BlDirIsExist(path);
}

// A directory is known by device and inode, whatever path led to it.
typedef std::set<std::pair<dev_t, ino_t>> VisitedDirs;

bool CollectFiles(const std::string& dir_path, std::vector<std::string>& file_list,
                  VisitedDirs* visited) {
  const std::string p = BlAppendBackSlash(dir_path);
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  if (!BlDirGetSubDirsAndFiles(p, dirs, files)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlDirGetSubDirsAndFiles failed: dir_path =%s",
             p.c_str());
    return false;
  }
  // Each file goes in with its full path.
  for (const std::string& name : files) file_list.push_back(p + name);
  for (const std::string& name : dirs) {
    const std::string sub = p + name;
    struct stat st;
    // A link back to a directory already walked would never end.
    if (stat(sub.c_str(), &st) == 0 && !visited->insert({st.st_dev, st.st_ino}).second) continue;
    // A failing subdirectory is logged and skipped; only the top directory's listing decides the
    // result.
    if (!CollectFiles(sub, file_list, visited)) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlDirGetAllFiles failed: dir_path = %s",
               sub.c_str());
    }
  }
  return true;
}

}  // namespace

std::string BlAppendBackSlash(const std::string& path) {
  if (path.empty()) return path;
  if (IsSeparator(path.back())) return path;
  return path + "/";
}

std::string BlRemoveBackSlash(const std::string& path) {
  if (path.empty()) return path;
  // Only one trailing separator goes: "a//" becomes "a/", and "/" becomes "".
  if (IsSeparator(path.back())) return path.substr(0, path.size() - 1);
  return path;
}

std::string BlGetParentPath(const std::string& path) {
  const std::string p = BlRemoveBackSlash(path);
  size_t pos = LastSeparator(p);
  // No separator means no parent. "/a" also gives "", as the separator sits at 0.
  if (pos == std::string::npos) return std::string();
  return p.substr(0, pos);
}

std::string BlGetCurrentPath(const std::string& path) {
  const std::string p = BlRemoveBackSlash(path);
  size_t pos = LastSeparator(p);
  if (pos == std::string::npos) return p;
  return p.substr(pos + 1);
}

bool BlDirIsExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BlDirCreate(const std::string& create_path) {
  if (create_path.empty()) return false;
  std::string copy = create_path;
  // The trailing "/" lets the loop reach the last component too.
  if (!IsSeparator(copy.back())) copy += "/";
  // Starting at 1 skips the leading "/", so root is never made; "/a/b" creates "/a", then "/a/b".
  for (size_t i = 1; i < copy.size(); ++i) {
    if (copy[i] != '/') continue;
    const std::string prefix = copy.substr(0, i);
    if (BlDirIsExist(prefix)) continue;
    if (!MakeOneDir(prefix)) {
      // One more try by the system tool; the path goes in as one argument.
      BlFunction::ExeArgv({"mkdir", "-p", "--", copy}, nullptr, true, kBL_TOOL_LIMIT_QUERY_MS);
      break;
    }
  }
  // True only when the whole path ends up a directory, whichever route made it.
  return BlDirIsExist(copy);
}

std::string BlDirCreatePrivate(const std::string& parent, const std::string& prefix) {
  std::string tmpl = BlAppendBackSlash(parent) + prefix + "XXXXXX";
  // mkdtemp replaces the six X's in place and creates the directory with mode 0700, so tmpl then
  // holds the made path.
  if (mkdtemp(&tmpl[0]) == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlDirCreatePrivate: mkdtemp[%s] failed, err:%d", tmpl.c_str(),
             errno);
    return std::string();
  }
  return tmpl;
}

std::string BlDirGetCurrent() {
  char buf[1024];
  std::memset(buf, 0, sizeof(buf));
  // readlink does not terminate the text: the zeroed buffer and the byte held back do. The result
  // is the directory of this executable, not the working directory.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return std::string(dirname(buf));
}

bool BlDirGetSubDirsAndFiles(const std::string& dir_path, std::vector<std::string>& dir_names,
                             std::vector<std::string>& file_names) {
  const std::string p = BlAppendBackSlash(dir_path);
  DIR* dir = opendir(p.c_str());
  if (dir == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open director[%s] failed, err:%d.", p.c_str(),
             errno);
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    const std::string full = p + name;
    // stat follows links, so a link to a directory counts as one; d_type still marks a directory
    // whose stat failed.
    bool is_dir = (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || entry->d_type == DT_DIR;
    if (is_dir) {
      dir_names.push_back(name);
    } else {
      file_names.push_back(name);
    }
  }
  closedir(dir);
  return true;
}

bool BlGetFileNameList(const std::string& dir_path, std::vector<std::string>& file_list) {
  VisitedDirs visited;
  struct stat st;
  // The start directory is recorded first, so a link back to it is not walked.
  if (stat(dir_path.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  return CollectFiles(dir_path, file_list, &visited);
}

bool BlDirGetStorageInfo(const std::string& path, uint64_t* total, uint64_t* free) {
  struct statfs sf;
  if (statfs(path.c_str(), &sf) != 0) {
    std::fprintf(stderr, "statfs %s failed: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (total != nullptr) *total = static_cast<uint64_t>(sf.f_blocks) * sf.f_bsize;
  // f_bfree includes blocks reserved for root, so it can exceed what an unprivileged writer may
  // use.
  if (free != nullptr) *free = static_cast<uint64_t>(sf.f_bfree) * sf.f_bsize;
  return true;
}

// Every path is accepted.
bool BlDirPathIsValid(const std::string& /*path*/) { return true; }

uint64_t DirGetSize(const std::string& path, bool recursive, bool allocated) {
  struct stat st;
  // lstat does not follow a link, so a link counts 0 and is never entered.
  if (lstat(path.c_str(), &st) != 0) return 0;
  auto size_of = [allocated](const struct stat& s) {
    // st_blocks counts 512-byte units whatever the block size: a sparse 1 GiB file with 4 KiB
    // written gives 4096 here and 1 GiB by st_size.
    return allocated ? static_cast<uint64_t>(s.st_blocks) * 512 : static_cast<uint64_t>(s.st_size);
  };
  if (S_ISREG(st.st_mode)) return size_of(st);
  if (!S_ISDIR(st.st_mode)) return 0;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  const std::string p = BlAppendBackSlash(path);
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string full = p + entry->d_name;
    struct stat es;
    if (lstat(full.c_str(), &es) != 0) continue;
    if (S_ISREG(es.st_mode)) {
      total += size_of(es);
    } else if (S_ISDIR(es.st_mode) && recursive) {
      total += DirGetSize(full, true, allocated);
    }
  }
  closedir(dir);
  return total;
}

uint64_t BlDirGetSize(const std::string& path, bool recursive) {
  return DirGetSize(path, recursive, false);
}

uint64_t BlDirGetStorageSize(const std::string& path) { return DirGetSize(path, true, true); }

bool BlDirDelete(const std::string& path) {
  struct stat st;
  // A path that is already missing counts as deleted.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> files;
    // Entries are listed without following links, so a link is removed, not walked.
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
      while (struct dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        files.push_back(BlAppendBackSlash(path) + entry->d_name);
      }
      closedir(dir);
    }
    // Children go first; their results are not used, the final check decides.
    for (const std::string& entry : files) BlDirDelete(entry);
  }
  // Success when the removal reports it or the path is gone afterwards.
  return BlFile::BlFileDelete(path) || !BlFile::BlFileIsExist(path);
}

bool BlDirMove(const std::string& old_path, const std::string& new_path) {
  // "--" ends option parsing, so a path starting with "-" is taken as a path.
  return BlFunction::ExeArgv({"/bin/mv", "-f", "--", old_path, new_path}, nullptr, true, kBL_TOOL_LIMIT_QUERY_MS);
}

bool BlDirIsMounted(const std::string& path) {
  // Resolved without a shell, as "readlink -e" would.
  char resolved[PATH_MAX];
  // realpath resolves links and fails on a missing path, which then counts as not mounted.
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  std::string target = resolved;
  // Root keeps its single "/" so it can match the mount table's "/".
  if (target.size() > 1) target = BlRemoveBackSlash(target);
  FILE* mounts = setmntent("/proc/mounts", "re");
  if (mounts == nullptr) return false;
  bool found = false;
  struct mntent entry;
  char buf[4096];
  while (getmntent_r(mounts, &entry, buf, sizeof(buf)) != nullptr) {
    if (target == entry.mnt_dir) {
      found = true;
      break;
    }
  }
  endmntent(mounts);
  // The mount point must also still exist.
  return found && BlFile::BlFileIsExist(target);
}

}  // namespace BlDirectory
}  // namespace bl

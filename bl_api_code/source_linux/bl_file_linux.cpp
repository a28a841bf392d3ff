#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bl_file.h"
#include "bl_log.h"

namespace bl {
namespace BlFile {

bool BlReadLine(FILE* file, std::string& line) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, file);
  if (n >= 0) line.assign(buf, static_cast<size_t>(n));
  free(buf);
  return n >= 0;
}

bool BlFileReadAll(const std::string& path, std::string* content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  content->swap(text);
  return true;
}

bool BlFileIsExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool BlFileUnlink(const std::string& path) { return unlink(path.c_str()) == 0; }

bool BlFileDelete(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return true;
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "remove file %s failed with error %d", path.c_str(),
           errno);
  return false;
}

int64_t BlFileGetSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int BlGetFileType(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::printf("failed to stat %s,err(%s)", path.c_str(), std::strerror(errno));
    return BL_FILE_TYPE_UNKOWN;
  }
  if (S_ISDIR(st.st_mode)) return BL_FILE_TYPE_DIRENT;
  if (S_ISREG(st.st_mode)) return BL_FILE_TYPE_FILE;
  if (S_ISLNK(st.st_mode)) return BL_FILE_TYPE_LINK;
  if (S_ISBLK(st.st_mode)) return BL_FILE_TYPE_BLOCK;
  if (S_ISCHR(st.st_mode)) return BL_FILE_TYPE_CHAR;
  if (S_ISSOCK(st.st_mode)) return BL_FILE_TYPE_SOCK;
  return BL_FILE_TYPE_UNKOWN;
}

bool BlFileCreate(const std::string& path) {
  // Created with its final mode, so the file is never readable more widely.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0640) == 0;
  close(fd);
  return ok;
}

bool BlFileWriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool BlFileReplace(const std::string& path, const std::string& content, mode_t new_file_mode) {
  BlReplaceOptions options;
  options.mode = new_file_mode;
  return BlFileReplace(path, content, options);
}

bool BlFileReplace(const std::string& path, const std::string& content, const BlReplaceOptions& options,
                   BlReplaceStep* failed_step) {
  BlReplaceStep step = BL_REPLACE_CREATE;
  if (failed_step != nullptr) *failed_step = step;
  std::string target = path;
  struct stat old_st;
  bool existed = false;
  if (options.follow_link) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
      target = resolved;
    } else if (errno != ENOENT) {
      return false;
    }
    existed = stat(target.c_str(), &old_st) == 0;
  } else {
    // A link (or anything but a regular file) at the path is replaced, never followed.
    existed = lstat(target.c_str(), &old_st) == 0 && !S_ISLNK(old_st.st_mode);
  }
  if (existed && !S_ISREG(old_st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  const bool keep = existed && options.keep_mode;
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string tmp = (slash == std::string::npos ? std::string("./") : dir) + ".quv-replace-XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  step = BL_REPLACE_MODE;
  bool ok = fchmod(fd, keep ? (old_st.st_mode & 07777) : options.mode) == 0;
  if (ok && keep) ok = fchown(fd, old_st.st_uid, old_st.st_gid) == 0;
  if (ok) {
    step = BL_REPLACE_WRITE;
    ok = BlFileWriteAll(fd, content) && fsync(fd) == 0;
  }
  int err = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) {
    step = BL_REPLACE_RENAME;
    if (rename(tmp.c_str(), target.c_str()) != 0) {
      ok = false;
      err = errno;
    }
  }
  if (!ok) {
    unlink(tmp.c_str());
    if (failed_step != nullptr) *failed_step = step;
    errno = err;
    return false;
  }
  if (failed_step != nullptr) *failed_step = BL_REPLACE_DONE;
  return true;
}

}  // namespace BlFile
}  // namespace bl

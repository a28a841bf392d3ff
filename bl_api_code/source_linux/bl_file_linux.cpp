#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace BlFile
}  // namespace bl

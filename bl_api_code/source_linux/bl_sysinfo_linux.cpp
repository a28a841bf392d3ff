#include "bl_sysinfo.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace bl {

std::string BlSysInfo::GetProgramName() {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
  char target[256];
  std::memset(target, 0, sizeof(target));
  ssize_t n = readlink(link, target, sizeof(target));
  if (n < 0 || n >= static_cast<ssize_t>(sizeof(target))) {
    std::printf("Current System Not Surport Proc.\n");
    return std::string();
  }
  const char* slash = std::strrchr(target, '/');
  const char* name = slash ? slash + 1 : target;
  if (name[0] == '\0') {
    std::printf("Get task fail.\n");
    return std::string();
  }
  return std::string(name);
}

}  // namespace bl

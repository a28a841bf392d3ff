#include "bl_volume_holders_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bl_fstab.h"
#include "bl_scoped_linux.h"

namespace bl {

namespace {

std::string FsNumber(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// True when the block device `number` is claimed for something that stacks
// on it rather than by a file system: a device-mapper or md device (its
// holders) or a swap area.
bool StackedOrSwap(dev_t number) {
  const std::string holders = "/sys/dev/block/" + FsNumber(number) + "/holders";
  if (DIR* dir = opendir(holders.c_str())) {
    bool held = false;
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') held = true;
    }
    closedir(dir);
    if (held) return true;
  }
  std::ifstream swaps("/proc/swaps");
  std::string line;
  std::getline(swaps, line);  // the heading
  while (std::getline(swaps, line)) {
    std::istringstream fields(line);
    std::string name;
    struct stat st;
    if (fields >> name && stat(BlFstab::UnescapeField(name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        st.st_rdev == number) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool BlHeldUnseen(const std::string& dev_path, dev_t* number) {
  struct stat st;
  if (stat(dev_path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  *number = st.st_rdev;
  BlScopedFd fd(open(dev_path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() >= 0 || errno != EBUSY) return false;
  return !StackedOrSwap(st.st_rdev);
}

}  // namespace bl

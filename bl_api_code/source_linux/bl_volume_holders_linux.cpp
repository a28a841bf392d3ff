#include "bl_volume_holders_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <set>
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

// True when the block device `number` is a disk with partitions.
bool HasPartitions(dev_t number) {
  const std::string sys = "/sys/dev/block/" + FsNumber(number);
  DIR* dir = opendir(sys.c_str());
  if (dir == nullptr) return false;
  bool parts = false;
  while (struct dirent* entry = readdir(dir)) {
    struct stat st;
    if (entry->d_name[0] != '.' && stat((sys + "/" + entry->d_name + "/partition").c_str(), &st) == 0) parts = true;
  }
  closedir(dir);
  return parts;
}

std::string LinkText(const std::string& path) {
  char text[256];
  const ssize_t n = readlink(path.c_str(), text, sizeof(text) - 1);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool BlNamespaceHolder(dev_t number, pid_t* pid, std::string* command) {
  const std::string own = LinkText("/proc/self/ns/mnt");
  const std::string wanted = FsNumber(number);
  std::set<std::string> seen = {own};
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long id = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || id <= 0) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    const std::string ns = LinkText(dir + "/ns/mnt");
    if (ns.empty() || !seen.insert(ns).second) continue;
    // "id parent major:minor root dir ...".
    std::ifstream table(dir + "/mountinfo");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string mount_id, parent, numbers;
      if (fields >> mount_id >> parent >> numbers && numbers == wanted) {
        found = true;
        break;
      }
    }
    if (!found) continue;
    std::ifstream comm(dir + "/comm");
    std::getline(comm, *command);
    *pid = static_cast<pid_t>(id);
    break;
  }
  closedir(proc);
  return found;
}

bool BlHeldUnseen(const std::string& dev_path, dev_t* number) {
  struct stat st;
  if (stat(dev_path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  *number = st.st_rdev;
  if (HasPartitions(st.st_rdev)) return false;
  BlScopedFd fd(open(dev_path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() >= 0 || errno != EBUSY) return false;
  return !StackedOrSwap(st.st_rdev);
}

}  // namespace bl

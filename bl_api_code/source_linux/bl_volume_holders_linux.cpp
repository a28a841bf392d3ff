#include "bl_volume_holders_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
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

// Two exclusive opens of one device at once each see the other as a holder.
// The testers of this process (the status checks, a stop's release test) tell
// each other when they test a device, under a lock held only to count, never
// across the open: a "busy" during which another tester of the device was at
// it may be that one's open, and is tried again after a pause. A tester never
// waits for another (whose open may hang in the kernel, on a disk in error
// recovery); when the answer stays mixed up with others' tries, busy counts
// as held, never as free.
class ExclusiveTests {
 public:
  static ExclusiveTests& Of() {
    static ExclusiveTests* tests = new ExclusiveTests();  // never destroyed: any thread, until exit
    return *tests;
  }
  // A test of `dev` begins; the count of tests of it ended so far.
  unsigned long Begin(dev_t dev, bool* others) {
    std::lock_guard<std::mutex> lock(_mutex);
    Device& d = _devices[dev];
    *others = d.testing++ > 0;
    return d.ended;
  }
  // It ends; true when another test of `dev` ran meanwhile (`ended` as Begin
  // gave it).
  bool End(dev_t dev, unsigned long ended) {
    std::lock_guard<std::mutex> lock(_mutex);
    Device& d = _devices[dev];
    const bool others = --d.testing > 0 || d.ended != ended;
    ++d.ended;
    if (d.testing == 0 && _devices.size() > kForgetAbove) _devices.erase(dev);
    return others;
  }

 private:
  struct Device {
    int testing = 0;          // tests under way
    unsigned long ended = 0;  // tests ended
  };
  static const size_t kForgetAbove = 64;  // the map stays small however many devices come and go
  std::mutex _mutex;
  std::map<dev_t, Device> _devices;
};

// True when the exclusive open of the node `dev_path` (the device `dev`)
// fails because something other than a tester of this process holds it.
bool ExclusiveOpenBusy(const std::string& dev_path, dev_t dev) {
  const int kTries = 100;
  const int kPauseUs = 500;
  ExclusiveTests& tests = ExclusiveTests::Of();
  for (int attempt = 1;; ++attempt) {
    bool others = false;
    const unsigned long ended = tests.Begin(dev, &others);
    int err = 0;
    {
      BlScopedFd fd(open(dev_path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0) err = errno;
    }
    others = tests.End(dev, ended) || others;
    if (err != EBUSY) return false;
    if (!others || attempt == kTries) return true;
    usleep(kPauseUs);
  }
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
  if (!ExclusiveOpenBusy(dev_path, st.st_rdev)) return false;
  return !StackedOrSwap(st.st_rdev);
}

}  // namespace bl

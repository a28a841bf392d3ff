#include "bl_built_on_linux.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bl_fstab.h"
#include "bl_scoped_linux.h"

namespace bl {

namespace {

std::string Numbers(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The /sys folder of a loop device (a partition of one: its disk's), empty
// when `number` is no loop device.
std::string LoopSysDir(dev_t number) {
  const std::string dir = "/sys/dev/block/" + Numbers(number);
  struct stat st;
  if (stat((dir + "/loop").c_str(), &st) == 0) return dir;
  if (stat((dir + "/../loop").c_str(), &st) == 0) return dir + "/..";
  return std::string();
}

// The node of the block device `number` under /dev, opened; -1 when none.
int OpenNode(dev_t number, int flags) {
  char target[512];
  const std::string link = "/sys/dev/block/" + Numbers(number);
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  std::vector<std::string> names = {"/dev/block/" + Numbers(number)};
  if (n > 0) {
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    names.push_back(std::string("/dev/") + (slash != nullptr ? slash + 1 : target));
  }
  for (const std::string& name : names) {
    const int fd = open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == number) return fd;
    if (fd >= 0) close(fd);
  }
  return -1;
}

// The file system a path (absolute, as the kernel writes it) lies on, by the
// table alone; 0 when it cannot be told.
dev_t FileSystemOf(const std::vector<BlMountInfo>& mounts, std::string path) {
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  if (path.empty() || path[0] != '/') return 0;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const BlMountInfo* at = BlReachedByTable(mounts, path);
  return at != nullptr ? at->fs_dev : 0;
}

// The file system the backing file of the loop device `number` lies on
// (the device's own record of it, else its path by the table), and that path;
// false when `number` is no bound loop device.
bool LoopBacking(const std::vector<BlMountInfo>& mounts, dev_t number, dev_t* fs, std::string* path) {
  const std::string sys = LoopSysDir(number);
  if (sys.empty()) return false;
  *path = FirstLine(sys + "/loop/backing_file");
  if (path->empty()) return false;
  BlScopedFd fd(OpenNode(number, O_RDONLY));
  struct loop_info64 info;
  if (fd.get() >= 0 && ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0) {
    *fs = static_cast<dev_t>(info.lo_device);
    return true;
  }
  *fs = FileSystemOf(mounts, *path);
  return true;
}

bool OneOf(dev_t number, const std::vector<dev_t>& fs) {
  for (dev_t f : fs) {
    if (number != 0 && number == f) return true;
  }
  return false;
}

// The file system type and the super block's options of the mount `id`.
bool TypeAndOptions(int id, std::string* type, std::string* options) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string head = std::to_string(id) + " ";
  for (std::string line; std::getline(table, line);) {
    if (line.compare(0, head.size(), head) != 0) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) return false;
    std::istringstream rest(line.substr(dash + 3));
    std::string source;
    return static_cast<bool>(rest >> *type >> source >> *options);
  }
  return false;
}

// The layer paths an overlay's options name: "lowerdir=/a:/b,upperdir=/c,...".
// A separator written with a backslash before it is part of a name.
std::vector<std::string> Layers(const std::string& options) {
  std::vector<std::string> options_list(1);
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == '\\' && i + 1 < options.size()) {
      options_list.back() += options.substr(i, 2);
      ++i;
    } else if (options[i] == ',') {
      options_list.emplace_back();
    } else {
      options_list.back() += options[i];
    }
  }
  std::vector<std::string> layers;
  for (const std::string& option : options_list) {
    const size_t eq = option.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = option.substr(0, eq);
    if (key != "lowerdir" && key != "lowerdir+" && key != "upperdir" && key != "workdir" && key != "datadir+") {
      continue;
    }
    std::string layer;
    const std::string value = option.substr(eq + 1);
    for (size_t i = 0; i <= value.size(); ++i) {
      if (i == value.size() || (value[i] == ':' && key == "lowerdir")) {
        if (!layer.empty()) layers.push_back(BlFstab::UnescapeField(layer));
        layer.clear();
      } else if (value[i] == '\\' && i + 1 < value.size() && !isdigit(static_cast<unsigned char>(value[i + 1]))) {
        layer += value[++i];
      } else {
        layer += value[i];
      }
    }
  }
  return layers;
}

}  // namespace

bool BlBuiltOn(const std::vector<BlMountInfo>& mounts, const BlMountInfo& m, const std::vector<dev_t>& fs) {
  dev_t backing = 0;
  std::string path;
  if (LoopBacking(mounts, m.fs_dev, &backing, &path) && OneOf(backing, fs)) return true;
  std::string type, options;
  if (!TypeAndOptions(m.id, &type, &options) || type != "overlay") return false;
  for (const std::string& layer : Layers(options)) {
    if (OneOf(FileSystemOf(mounts, layer), fs)) return true;
  }
  return false;
}

std::vector<std::string> BlHoldersOf(const std::vector<BlMountInfo>& mounts, dev_t fs) {
  std::vector<std::string> holders;
  // Every block device by number: a private /sys/block may lack new ones.
  if (DIR* block = opendir("/sys/dev/block")) {
    while (struct dirent* entry = readdir(block)) {
      unsigned int major_number = 0, minor_number = 0;
      if (sscanf(entry->d_name, "%u:%u", &major_number, &minor_number) != 2) continue;
      const std::string dir = std::string("/sys/dev/block/") + entry->d_name;
      struct stat st;
      if (stat((dir + "/loop").c_str(), &st) != 0) continue;  // no loop device, or a partition of one
      dev_t backing = 0;
      std::string path;
      if (LoopBacking(mounts, makedev(major_number, minor_number), &backing, &path) && backing == fs) {
        char target[512];
        const ssize_t n = readlink(dir.c_str(), target, sizeof(target) - 1);
        target[n > 0 ? n : 0] = '\0';
        const char* name = strrchr(target, '/');
        holders.push_back(std::string("loop device /dev/") + (name != nullptr ? name + 1 : entry->d_name) +
                          " backed by " + path);
      }
    }
    closedir(block);
  }
  std::ifstream swaps("/proc/swaps");
  std::string line;
  std::getline(swaps, line);  // the heading
  while (std::getline(swaps, line)) {
    std::istringstream fields(line);
    std::string name, type;
    if (fields >> name >> type && type == "file") {
      const std::string path = BlFstab::UnescapeField(name);
      if (FileSystemOf(mounts, path) == fs) holders.push_back("swap file " + path);
    }
  }
  return holders;
}

bool BlFreeLoop(dev_t number) {
  const std::string sys = LoopSysDir(number);
  if (sys.empty() || FirstLine(sys + "/loop/backing_file").empty()) return true;
  BlScopedFd fd(OpenNode(number, O_RDONLY));
  if (fd.get() < 0) return false;
  // Busy while another user still has it open; an automatic clear under way
  // answers as a device already free.
  if (ioctl(fd.get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO) return false;
  fd.Close();
  return FirstLine(sys + "/loop/backing_file").empty();
}

}  // namespace bl

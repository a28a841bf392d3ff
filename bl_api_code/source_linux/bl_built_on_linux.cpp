#include "bl_built_on_linux.h"

#include <ctype.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bl_fstab.h"

namespace bl {

namespace {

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

bool BlBuiltOn(const BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, const BlMountInfo& m,
               const std::vector<dev_t>& fs) {
  // A loop device whose record did not come cannot be told apart from one
  // backed by a file on the volume.
  const BlLoopDevice* loop = loops.Find(BlWholeDisk(m.fs_dev));
  if (loop != nullptr && (!loop->known || OneOf(loop->file_fs, fs))) return true;
  std::string type, options;
  if (!TypeAndOptions(m.id, &type, &options) || type != "overlay") return false;
  for (const std::string& layer : Layers(options)) {
    if (OneOf(FileSystemOf(mounts, layer), fs)) return true;
  }
  return false;
}

std::vector<std::string> BlHoldersOf(const BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, dev_t fs) {
  std::vector<std::string> holders;
  for (const BlLoopDevice& loop : loops.Bound()) {
    if (loop.known && loop.file_fs == fs) holders.push_back("loop device " + loop.name + " backed by " + loop.shown);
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

}  // namespace bl

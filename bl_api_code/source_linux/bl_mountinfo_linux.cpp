#include "bl_mountinfo_linux.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>

#include "bl_fstab.h"

namespace bl {

namespace {

const char kMountInfo[] = "/proc/self/mountinfo";
// As the kernel's own path lookup: more links than this on one path is a loop.
const int kMaxLinks = 40;

// The parts of a path, without empty ones and ".".
std::deque<std::string> PartsOf(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

bool IsMountDir(const std::vector<BlMountInfo>& mounts, const std::string& dir) {
  for (const BlMountInfo& m : mounts) {
    if (m.dir == dir) return true;
  }
  return false;
}

// One line of the table: "ID PARENT MAJOR:MINOR ROOT DIR OPTIONS [TAGS...] - TYPE SOURCE ...".
bool ParseLine(const std::string& line, BlMountInfo* mount) {
  std::istringstream fields(line);
  std::string numbers, root, dir, word;
  if (!(fields >> mount->id >> mount->parent >> numbers >> root >> dir)) return false;
  while (fields >> word && word != "-") {
  }
  std::string type, source;
  if (word != "-" || !(fields >> type >> source)) return false;
  unsigned int major_number = 0, minor_number = 0;
  if (sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) return false;
  mount->root = BlFstab::UnescapeField(root);
  mount->dir = BlFstab::UnescapeField(dir);
  mount->source.text = BlFstab::UnescapeField(source);
  // Major 0 is a number of its own (tmpfs, NFS, FUSE): a FUSE file system on a
  // disk (ntfs-3g) is known by the device its source names.
  mount->source.dev =
      major_number != 0 ? makedev(major_number, minor_number) : BlMountSource::Of(mount->source.text).dev;
  return true;
}

}  // namespace

BlMountSource BlMountSource::Of(const std::string& name) {
  BlMountSource source;
  source.text = name;
  struct stat st;
  if (name.compare(0, 5, "/dev/") == 0 && stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) source.dev = st.st_rdev;
  return source;
}

bool BlMountSource::Same(const BlMountSource& other) const {
  if (dev != 0 && other.dev != 0) return dev == other.dev;
  return !text.empty() && text == other.text;
}

bool BlReadMountInfo(std::vector<BlMountInfo>* mounts) {
  std::ifstream table(kMountInfo);
  if (!table) return false;
  for (std::string line; std::getline(table, line);) {
    BlMountInfo mount;
    if (ParseLine(line, &mount)) mounts->push_back(mount);
  }
  return true;
}

const BlMountInfo& BlTopMountOver(const std::vector<BlMountInfo>& mounts, const BlMountInfo& below) {
  const BlMountInfo* top = &below;
  // Each step goes to a mount made later, so the walk ends.
  for (size_t steps = 0; steps < mounts.size(); ++steps) {
    const BlMountInfo* over = nullptr;
    for (const BlMountInfo& m : mounts) {
      if (m.parent == top->id && m.id != top->id && m.dir == top->dir) over = &m;
    }
    if (over == nullptr) break;
    top = over;
  }
  return *top;
}

const BlMountInfo* BlTopMountAt(const std::vector<BlMountInfo>& mounts, const std::string& dir) {
  // The lowest mount at dir is the one that stands on a mount elsewhere.
  const BlMountInfo* top = nullptr;
  for (const BlMountInfo& m : mounts) {
    if (m.dir != dir) continue;
    bool on_one_here = false;
    for (const BlMountInfo& below : mounts) {
      if (below.id == m.parent && below.id != m.id && below.dir == dir) on_one_here = true;
    }
    if (!on_one_here) top = &BlTopMountOver(mounts, m);
  }
  return top;
}

std::string BlCanonicalDir(const std::string& dir, const std::vector<BlMountInfo>& mounts) {
  std::deque<std::string> rest = PartsOf(dir);
  std::string done;  // empty for "/"
  bool look_up = true;
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.front();
    rest.pop_front();
    if (part == "..") {
      done.erase(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    const std::string path = done + "/" + part;
    if (look_up && !IsMountDir(mounts, path)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
      if (n > 0 && ++links <= kMaxLinks) {
        const std::string to(target, static_cast<size_t>(n));
        std::deque<std::string> more = PartsOf(to);
        rest.insert(rest.begin(), more.begin(), more.end());
        if (to[0] == '/') done.clear();
        continue;
      }
      // Not there (or a loop): nothing further down can be looked up either.
      if (n != -1 || errno != EINVAL) look_up = false;
    }
    done = path;
  }
  return done.empty() ? "/" : done;
}

}  // namespace bl

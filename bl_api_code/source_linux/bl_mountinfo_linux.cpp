#include "bl_mountinfo_linux.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
  mount->fs_dev = makedev(major_number, minor_number);
  mount->root = BlFstab::UnescapeField(root);
  mount->dir = BlFstab::UnescapeField(dir);
  mount->source.text = BlFstab::UnescapeField(source);
  mount->type = type;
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

bool BlMountIsStale(const BlMountInfo& mount) {
  struct stat st;
  return mount.source.text.compare(0, 5, "/dev/") == 0 && stat(mount.source.text.c_str(), &st) != 0;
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

namespace {

bool DirIs(const BlMountInfo& m, const char* dir, size_t len) {
  return m.dir.size() == len && memcmp(m.dir.data(), dir, len) == 0;
}

// The lowest mount at "/": it stands on no mount at "/" (the namespace's root
// stands on a mount the table does not list).
const BlMountInfo* RootMount(const std::vector<BlMountInfo>& mounts) {
  for (const BlMountInfo& m : mounts) {
    if (!DirIs(m, "/", 1)) continue;
    bool on_one_here = false;
    for (const BlMountInfo& below : mounts) {
      if (below.id == m.parent && below.id != m.id && DirIs(below, "/", 1)) on_one_here = true;
    }
    if (!on_one_here) return &m;
  }
  return nullptr;
}

// The mount at the `len` characters of `dir` made on `on` (not over it at its
// own directory), or null.
const BlMountInfo* MadeOnAt(const std::vector<BlMountInfo>& mounts, const BlMountInfo& on, const char* dir,
                            size_t len) {
  for (const BlMountInfo& m : mounts) {
    if (m.parent == on.id && m.id != on.id && DirIs(m, dir, len)) return &m;
  }
  return nullptr;
}

// True when `anc` is `m` or a mount `m` stands on, directly or through others.
bool StandsOn(const std::vector<BlMountInfo>& mounts, const BlMountInfo& m, const BlMountInfo& anc) {
  const BlMountInfo* at = &m;
  for (size_t steps = 0; at != nullptr && steps <= mounts.size(); ++steps) {
    if (at->id == anc.id) return true;
    const BlMountInfo* up = nullptr;
    for (const BlMountInfo& p : mounts) {
      if (p.id == at->parent && p.id != at->id) up = &p;
    }
    at = up;
  }
  return false;
}

}  // namespace

const BlMountInfo* BlReachedByTable(const std::vector<BlMountInfo>& mounts, const char* dir, size_t len) {
  const BlMountInfo* root = RootMount(mounts);
  if (root == nullptr) return nullptr;
  const BlMountInfo* at = &BlTopMountOver(mounts, *root);
  for (size_t end = 1; end <= len; ++end) {
    if (end < len && dir[end] != '/') continue;
    const BlMountInfo* made = MadeOnAt(mounts, *at, dir, end);
    if (made != nullptr) at = &BlTopMountOver(mounts, *made);
  }
  return at;
}

const BlMountInfo* BlReachedAt(const std::vector<BlMountInfo>& mounts, const std::string& dir) {
  const BlMountInfo* reached = BlReachedByTable(mounts, dir);
  if (reached == nullptr) return BlTopMountAt(mounts, dir);
  return reached->dir == dir ? reached : nullptr;
}

namespace {

// True when a path lookup of the `len` characters at `dir` (canonical form)
// reaches a mount made at `dir`: the kernel names it as it stands, no link. A
// mount listed there that a mount over a directory above it covers is not
// reached, and the path shows what the covering one holds there. Compares
// only, so it is async-signal-safe.
bool ReachesMountAt(const std::vector<BlMountInfo>& mounts, const char* dir, size_t len) {
  bool listed = false;
  for (const BlMountInfo& m : mounts) listed = listed || DirIs(m, dir, len);
  if (!listed) return false;
  const BlMountInfo* reached = BlReachedByTable(mounts, dir, len);
  return reached != nullptr && DirIs(*reached, dir, len);
}

}  // namespace

const BlMountInfo* BlMountInTheWay(const std::vector<BlMountInfo>& mounts, const BlMountInfo& target) {
  const BlMountInfo* last_child = nullptr;
  for (const BlMountInfo& m : mounts) {
    if (m.parent == target.id && m.id != target.id) last_child = &m;
  }
  if (last_child != nullptr) return last_child;
  // Walked as BlReachedByTable does: the first mount stepped onto that the
  // target does not stand on covers it.
  const BlMountInfo* root = RootMount(mounts);
  if (root == nullptr) return nullptr;
  const BlMountInfo* at = &BlTopMountOver(mounts, *root);
  if (!StandsOn(mounts, target, *at)) return at;
  const std::string& dir = target.dir;
  for (size_t end = 1; end <= dir.size(); ++end) {
    if (end < dir.size() && dir[end] != '/') continue;
    const BlMountInfo* made = MadeOnAt(mounts, *at, dir.data(), end);
    if (made == nullptr) continue;
    at = &BlTopMountOver(mounts, *made);
    if (at->id == target.id) return nullptr;
    if (!StandsOn(mounts, target, *at)) return at;
  }
  return nullptr;
}

std::vector<const BlMountInfo*> BlReachedBelow(const std::vector<BlMountInfo>& mounts, const std::string& dir) {
  std::vector<const BlMountInfo*> below;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  for (const BlMountInfo& m : mounts) {
    if (m.dir.size() <= prefix.size() || m.dir.compare(0, prefix.size(), prefix) != 0) continue;
    if (BlReachedByTable(mounts, m.dir) == &m) below.push_back(&m);
  }
  return below;
}

bool BlCanonicalFromTable(const std::string& dir, const std::vector<BlMountInfo>& mounts, std::string* canon) {
  if (dir.empty() || dir[0] != '/' || dir.size() >= PATH_MAX) return false;
  std::string form;
  for (const std::string& part : PartsOf(dir)) {
    if (part == "..") return false;
    form += "/" + part;
  }
  if (form.empty()) form = "/";
  if (form != "/" && !ReachesMountAt(mounts, form.data(), form.size())) return false;
  *canon = form;
  return true;
}

namespace {

// ".." after `done`: back one part, as the kernel's lookup goes back only
// from a directory. After a part that is missing or no directory the lookup
// fails: false, and the name keeps ".." as written and names nothing.
bool StepBack(const std::vector<BlMountInfo>& mounts, char* done, size_t* done_len, bool* look_up) {
  if (*look_up && *done_len > 0 && !ReachesMountAt(mounts, done, *done_len)) {
    struct stat st;
    if (stat(done, &st) != 0 || !S_ISDIR(st.st_mode)) *look_up = false;
  }
  if (!*look_up) return false;
  while (*done_len > 0 && done[*done_len - 1] != '/') --*done_len;
  if (*done_len > 0) --*done_len;
  done[*done_len] = '\0';
  return true;
}

enum Followed { NO_LINK, FOLLOWED, TOO_LONG };

// `room->done`, when a symbolic link, is followed: the walk
// goes on through its target, then what was left of `room->rest` after `*at`.
// A part that is not there (or a loop of links) leaves nothing further down
// to look up.
Followed FollowLink(BlWalkRoom* room, size_t* at, size_t* done_len, int* links, bool* look_up) {
  const ssize_t n = readlink(room->done, room->target, sizeof(room->target) - 1);
  if (n > 0 && ++*links <= kMaxLinks) {
    const size_t target_len = static_cast<size_t>(n);
    const size_t left = strlen(room->rest + *at);
    if (target_len + 1 + left >= sizeof(room->next)) return TOO_LONG;
    memcpy(room->next, room->target, target_len);
    room->next[target_len] = '/';
    memcpy(room->next + target_len + 1, room->rest + *at, left + 1);
    memcpy(room->rest, room->next, target_len + 1 + left + 1);
    *at = 0;
    if (room->target[0] == '/') *done_len = 0;
    room->done[*done_len] = '\0';
    return FOLLOWED;
  }
  if (n != -1 || errno != EINVAL) *look_up = false;
  return NO_LINK;
}

}  // namespace

const char* BlCanonicalWalk(const char* dir, const std::vector<BlMountInfo>& mounts, BlWalkRoom* room) {
  char* const rest = room->rest;
  char* const done = room->done;
  const size_t length = strlen(dir);
  // As the kernel, which takes no name of PATH_MAX bytes or more (its NUL
  // counted), however short it would be once cleaned.
  if (length >= PATH_MAX) return nullptr;
  memcpy(rest, dir, length + 1);
  size_t at = 0;        // where the parts still to walk start in rest
  size_t done_len = 0;  // done holds "" for "/"
  bool look_up = true;
  int links = 0;
  for (;;) {
    while (rest[at] == '/') ++at;
    if (rest[at] == '\0') break;
    size_t end = at;
    while (rest[end] != '\0' && rest[end] != '/') ++end;
    const char* part = rest + at;
    const size_t part_len = end - at;
    at = end;
    if (part_len == 1 && part[0] == '.') continue;
    if (part_len == 2 && part[0] == '.' && part[1] == '.' && StepBack(mounts, done, &done_len, &look_up)) continue;
    const size_t path_len = done_len + 1 + part_len;
    if (path_len >= sizeof(room->done)) return nullptr;
    done[done_len] = '/';
    memcpy(done + done_len + 1, part, part_len);
    done[path_len] = '\0';
    if (look_up && !ReachesMountAt(mounts, done, path_len)) {
      const Followed followed = FollowLink(room, &at, &done_len, &links, &look_up);
      if (followed == TOO_LONG) return nullptr;
      if (followed == FOLLOWED) continue;
    }
    done_len = path_len;
  }
  if (done_len == 0) {
    done[0] = '/';
    done[1] = '\0';
  }
  return done;
}

}  // namespace bl

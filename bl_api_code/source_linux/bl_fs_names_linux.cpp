// Directories named as the kernel names a mount made there, several groups at
// a time (one task's access paths to a group), each group within a bound of
// its own; and what the mount table itself tells without any lookup: whether
// it may have changed since a name was made from it, and which mounts (by id)
// a block device has.
//
// A lookup may block in the kernel for as long as a file system on its way
// does not answer. The walks run in worker processes that hand on
// (bl_hand_on_linux.h), one for all groups while each answers; a group that
// has not answered within kBL_LOOKUP_STALL_MS is left to its worker and its
// own bound, and the groups after it go on in workers of their own. A worker
// cut short by its bound is left to finish in the kernel and followed here:
// until it has ended, the paths it was walking are not looked up again (they
// fail at once), so a file system that stopped answering holds one lookup of
// them, not one per call.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_child_limits.h"
#include "bl_fs.h"
#include "bl_fs_bounds_linux.h"
#include "bl_hand_on_linux.h"
#include "bl_log.h"
#include "bl_mountinfo_linux.h"
#include "bl_scoped_linux.h"

namespace bl {

namespace {

#define NAMES_WARN(...) \
  LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// Lookups cut short by their bound whose worker has not ended yet, by path.
BlStuckWorkers& StuckLookups() {
  static BlStuckWorkers* const stuck = new BlStuckWorkers;
  return *stuck;
}

// The paths one call walks, group by group, with room for the walks; made
// before any worker is forked, and only read by them.
struct Walks {
  std::vector<size_t> group;           // by walked group: its index among the caller's groups
  std::vector<std::vector<size_t>> at; // by walked group: the indices of its walked paths
  std::vector<size_t> first;           // by walked group: its first path in `paths`
  std::vector<const char*> paths;      // every walked path, group after group
  std::vector<BlMountInfo> table;
  std::unique_ptr<BlWalkRoom> room{new BlWalkRoom};
};

// The walked groups as the units of a hand-on run: a worker walks its groups'
// paths and answers each with its name (empty when its walk failed).
class GroupLookup : public BlHandOnWork {
 public:
  GroupLookup(const Walks& walks, const char* what, std::vector<std::vector<std::string>>* canons)
      : _w(walks), _what(what), _canons(canons) {}

  int Work(int fd, BlHandOnUnits* units) const override {
    for (size_t t = 0; units->Next(&t);) {
      for (size_t k = _w.first[t]; k < _w.first[t] + _w.at[t].size(); ++k) {
        const char* canon = BlCanonicalWalk(_w.paths[k], _w.table, _w.room.get());
        if (canon == nullptr) canon = "";
        if (!BlHandOnAnswer(fd, canon, strlen(canon))) return EIO;
      }
    }
    return 0;
  }

  void Take(size_t t, size_t k, const char* data, size_t size) override {
    (*_canons)[_w.group[t]][_w.at[t][k]].assign(data, std::min<size_t>(size, PATH_MAX));
  }

  // The group ran past its bound: the worker is left to finish and followed.
  void GiveUp(size_t t, size_t k, std::unique_ptr<BlScopedFd> out) override {
    std::vector<std::string> left;
    for (size_t j = k; j < _w.at[t].size(); ++j) left.push_back(_w.paths[_w.first[t] + j]);
    NAMES_WARN("the %s of %zu paths (the first %s) is not made: looking them up was ended by its time limit; a file "
               "system on their way does not answer, and the lookup is left to finish",
               _what, left.size(), left.empty() ? "" : left[0].c_str());
    StuckLookups().Add(std::move(left), std::move(out));
  }

  void NotStarted(size_t count, int err) override {
    NAMES_WARN("the %s of %zu groups of paths is not made: their lookup could not start: %s", _what, count,
               strerror(err));
  }

 private:
  const Walks& _w;
  const char* const _what;
  std::vector<std::vector<std::string>>* const _canons;
};

// The paths of `groups` the mount table cannot name, group by group, into
// `walks` (with the table); the others get their names in `canons`.
void PlanWalks(const std::vector<std::vector<std::string>>& groups, Walks* walks,
               std::vector<std::vector<std::string>>* canons) {
  canons->clear();
  BlReadMountInfo(&walks->table);
  for (size_t g = 0; g < groups.size(); ++g) {
    canons->emplace_back(groups[g].size());
    std::vector<size_t> at;
    for (size_t i = 0; i < groups[g].size(); ++i) {
      const std::string& dir = groups[g][i];
      if (dir.empty() || dir[0] != '/') continue;
      if (!BlCanonicalFromTable(dir, walks->table, &(*canons)[g][i])) at.push_back(i);
    }
    if (at.empty()) continue;
    walks->group.push_back(g);
    walks->at.push_back(std::move(at));
  }
}

// Leaves out of `walks` the paths an earlier lookup cut short still walks
// (they fail at once, logged), and lays out the rest for the workers.
void DropHeld(const std::vector<std::vector<std::string>>& groups, const char* what, Walks* walks) {
  Walks kept;
  for (size_t t = 0; t < walks->group.size(); ++t) {
    const size_t g = walks->group[t];
    std::vector<std::string> mine;
    for (size_t i : walks->at[t]) mine.push_back(groups[g][i]);
    const std::vector<bool> held = StuckLookups().Held(mine);
    std::vector<size_t> free;
    for (size_t k = 0; k < held.size(); ++k) {
      if (!held[k]) {
        free.push_back(walks->at[t][k]);
        continue;
      }
      NAMES_WARN("the %s of %s is not made: an earlier lookup of it is still held by a file system that does not "
                 "answer",
                 what, mine[k].c_str());
    }
    if (free.empty()) continue;
    kept.group.push_back(g);
    kept.first.push_back(kept.paths.size());
    for (size_t i : free) kept.paths.push_back(groups[g][i].c_str());
    kept.at.push_back(std::move(free));
  }
  walks->group.swap(kept.group);
  walks->at.swap(kept.at);
  walks->first.swap(kept.first);
  walks->paths.swap(kept.paths);
}

// The names of every group's paths (empty where one could not be looked up):
// from the mount table where it tells, else walked as above.
int LookUpNameGroups(const std::vector<std::vector<std::string>>& groups, int limit_ms, const char* what,
                     std::vector<std::vector<std::string>>* canons) {
  Walks walks;
  PlanWalks(groups, &walks, canons);
  if (walks.group.empty()) return 0;
  if (BlLookupInCaller()) {
    for (size_t t = 0; t < walks.group.size(); ++t) {
      for (size_t i : walks.at[t]) {
        const char* canon = BlCanonicalWalk(groups[walks.group[t]][i].c_str(), walks.table, walks.room.get());
        if (canon != nullptr) (*canons)[walks.group[t]][i] = canon;
      }
    }
    return 0;
  }
  if (BlChildStop::IsRequested()) {
    NAMES_WARN("the %s of %zu groups of paths is not made: stopping", what, walks.group.size());
    return ECANCELED;
  }
  DropHeld(groups, what, &walks);
  if (walks.group.empty()) return ETIMEDOUT;
  std::vector<size_t> answers;
  for (const std::vector<size_t>& at : walks.at) answers.push_back(at.size());
  BlHandOnBounds bounds;
  bounds.stall_ms = kBL_LOOKUP_STALL_MS;
  bounds.unit_limit_ms = limit_ms;
  GroupLookup lookup(walks, what, canons);
  const int rc = BlHandOnRun("dirnames", answers, bounds, &lookup);
  if (rc == ECANCELED) NAMES_WARN("the %s of %zu groups of paths is not made: stopping", what, walks.group.size());
  return rc;
}

}  // namespace

std::vector<std::vector<std::string>> FsOp::CanonicalPathGroups(const std::vector<std::vector<std::string>>& groups,
                                                                std::vector<std::vector<bool>>* looked_up,
                                                                int limit_ms) {
  std::vector<std::vector<std::string>> names;
  LookUpNameGroups(groups, limit_ms, "path check", &names);
  if (looked_up != nullptr) looked_up->clear();
  for (size_t g = 0; g < groups.size(); ++g) {
    if (looked_up != nullptr) looked_up->emplace_back(groups[g].size(), true);
    for (size_t i = 0; i < groups[g].size(); ++i) {
      if (!names[g][i].empty()) continue;
      names[g][i] = CanonicalText(groups[g][i]);
      if (looked_up != nullptr && !groups[g][i].empty() && groups[g][i][0] == '/') (*looked_up)[g][i] = false;
    }
  }
  return names;
}

std::vector<std::string> FsOp::CanonicalPaths(const std::vector<std::string>& dirs, std::vector<bool>* looked_up,
                                              int limit_ms) {
  std::vector<std::vector<bool>> answered;
  std::vector<std::vector<std::string>> names = CanonicalPathGroups({dirs}, &answered, limit_ms);
  if (looked_up != nullptr) *looked_up = answered[0];
  return names[0];
}

uint64_t FsOp::MountTableGeneration() {
  static std::mutex lock;
  static int table = -2;  // not opened yet
  static uint64_t generation = 0;
  std::lock_guard<std::mutex> hold(lock);
  // The kernel marks an open mount table POLLPRI once the namespace's mounts
  // have changed since it last told this descriptor.
  if (table == -2) table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  struct pollfd pfd = {table, POLLPRI, 0};
  if (table < 0 || poll(&pfd, 1, 0) < 0 || (pfd.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0) ++generation;
  return generation;
}

bool FsOp::MountsOfDevices(const std::vector<std::string>& dev_paths, std::vector<BlMountEntry>* mounts) {
  mounts->clear();
  std::vector<dev_t> devs;
  for (const std::string& dev_path : dev_paths) {
    const BlMountSource node = BlMountSource::Of(dev_path);
    if (node.dev == 0) return false;
    devs.push_back(node.dev);
  }
  std::vector<BlMountInfo> table;
  if (!BlReadMountInfo(&table)) return false;
  for (const BlMountInfo& m : table) {
    for (dev_t dev : devs) {
      if (m.source.dev != dev && m.fs_dev != dev) continue;
      BlMountEntry entry;
      entry.id = m.id;
      entry.dev = dev;
      entry.dir = m.dir;
      mounts->push_back(std::move(entry));
      break;
    }
  }
  return true;
}

}  // namespace bl

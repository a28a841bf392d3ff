// Directories named as the kernel names a mount made there, several groups at
// a time (one task's access paths to a group), each group within a bound of
// its own; and what the mount table itself tells without any lookup: whether
// it may have changed since a name was made from it, and which mounts (by id)
// a block device has.
//
// A lookup may block in the kernel for as long as a file system on its way
// does not answer. The walks run in a worker process (bl_fs_bounds_linux.h),
// one for all groups while each answers; a group that has not answered within
// kBL_LOOKUP_STALL_MS is left to its worker and its own bound, and the groups
// after it go on in a worker of their own. A worker cut short by its bound is
// left to finish in the kernel and followed here: until it has ended, the
// paths it was walking are not looked up again (they fail at once), so a file
// system that stopped answering holds one lookup of them, not one per call.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_child_limits.h"
#include "bl_file.h"
#include "bl_fs.h"
#include "bl_fs_bounds_linux.h"
#include "bl_log.h"
#include "bl_mountinfo_linux.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"

namespace bl {

namespace {

#define NAMES_WARN(...) \
  LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

using Clock = std::chrono::steady_clock;

// The most cut-short lookups followed at once; beyond, the oldest is let go.
const size_t kMaxStuck = 256;

// Lookups cut short by their bound whose worker has not ended yet.
class StuckLookups {
 public:
  static StuckLookups& Get() {
    static StuckLookups* const stuck = new StuckLookups;
    return *stuck;
  }

  // For each path, whether an earlier lookup of it is still stuck. Those
  // whose worker has ended since are forgotten first.
  std::vector<bool> Held(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> hold(_lock);
    for (auto it = _list.begin(); it != _list.end();) {
      if (BlPipeEnded(it->out->get())) {
        it = _list.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<bool> held(paths.size(), false);
    for (size_t i = 0; i < paths.size(); ++i) {
      for (const Stuck& s : _list) {
        held[i] = held[i] || std::find(s.paths.begin(), s.paths.end(), paths[i]) != s.paths.end();
      }
    }
    return held;
  }

  // `out`: the read end of the worker's pipe, at end of file once it has ended.
  void Add(std::vector<std::string> paths, std::unique_ptr<BlScopedFd> out) {
    std::lock_guard<std::mutex> hold(_lock);
    if (_list.size() >= kMaxStuck) _list.pop_front();
    _list.push_back(Stuck{std::move(paths), std::move(out)});
  }

 private:
  struct Stuck {
    std::vector<std::string> paths;
    std::unique_ptr<BlScopedFd> out;
  };
  std::mutex _lock;
  std::list<Stuck> _list;
};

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

// One worker of a call: it walks the groups from the one it began with on,
// and writes each name (empty when its walk failed) with a NUL. Only the
// groups before `end` are its own; the others went on in another worker.
struct Walker {
  pid_t leader = -1;
  std::unique_ptr<BlScopedFd> out{new BlScopedFd};
  size_t group = 0;     // the walked group it is at
  size_t end = 0;       // after its last own group
  size_t answered = 0;  // of that group's paths
  std::string partial;
  Clock::time_point since;  // when it reached that group
};

class GroupLookup {
 public:
  GroupLookup(const Walks& walks, int limit_ms, const char* what, std::vector<std::vector<std::string>>* canons)
      : _w(walks), _limit(std::chrono::milliseconds(limit_ms)), _what(what), _canons(canons) {}

  // 0, or ETIMEDOUT (a group cut short by its bound), ECANCELED (the stop
  // request), or the error that kept a worker from starting.
  int Run() {
    Start(0);
    while (!_walkers.empty()) {
      if (BlChildStop::IsRequested()) {
        for (Walker& w : _walkers) BlEndChildGroup(w.leader, 0);
        NAMES_WARN("the %s of %zu groups of paths is not made: stopping", _what, _w.group.size());
        return ECANCELED;
      }
      Wait();
      const Clock::time_point now = Clock::now();
      for (auto it = _walkers.begin(); it != _walkers.end();) {
        it = Judge(*it, now) ? std::next(it) : _walkers.erase(it);
      }
    }
    return _rc;
  }

 private:
  size_t Groups() const { return _w.group.size(); }
  // The next group of a worker that still owns every group after its own.
  bool MaySplit(const Walker& w) const { return w.end == Groups() && w.group + 1 < Groups(); }

  void Start(size_t group) {
    if (group >= Groups()) return;
    Walker w;
    const Walks* walks = &_w;
    const size_t from = _w.first[group];
    const int rc = BlStartWorker(
        "dirnames",
        [walks, from](int fd) {
          for (size_t k = from; k < walks->paths.size(); ++k) {
            const char* canon = BlCanonicalWalk(walks->paths[k], walks->table, walks->room.get());
            if (canon == nullptr) canon = "";
            // Its NUL too: it ends the name.
            if (!BlFile::BlFileWriteAll(fd, canon, strlen(canon) + 1)) return EIO;
          }
          return 0;
        },
        &w.leader, w.out.get());
    if (rc != 0) {
      NAMES_WARN("the %s of %zu groups of paths is not made: their lookup could not start: %s", _what,
                 Groups() - group, strerror(rc));
      _rc = rc;
      return;
    }
    w.group = group;
    w.end = Groups();
    w.since = Clock::now();
    _walkers.push_back(std::move(w));
  }

  // Until a worker has written, its group's bound, or the time to split it.
  void Wait() {
    Clock::time_point next = Clock::time_point::max();
    std::vector<struct pollfd> fds;
    for (const Walker& w : _walkers) {
      if (w.group < w.end) next = std::min(next, w.since + _limit);
      if (MaySplit(w)) next = std::min(next, w.since + std::chrono::milliseconds(kBL_LOOKUP_STALL_MS));
      fds.push_back({w.out->get(), POLLIN, 0});
    }
    const int stop_fd = BlChildStop::Fd();
    if (stop_fd >= 0) fds.push_back({stop_fd, POLLIN, 0});
    long long ms = -1;
    if (next != Clock::time_point::max()) {
      ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1);
    }
    if (stop_fd < 0) ms = ms < 0 ? _backoff.Next() : std::min<long long>(ms, _backoff.Next());
    if (poll(fds.data(), fds.size(), static_cast<int>(ms)) <= 0) return;
    size_t i = 0;
    for (Walker& w : _walkers) {
      if ((fds[i++].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(w);
    }
  }

  void Read(Walker& w) {
    char buf[4096];
    const ssize_t n = read(w.out->get(), buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      w.out->Close();
      return;
    }
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] != '\0') {
        if (w.partial.size() < PATH_MAX) w.partial += buf[k];
        continue;
      }
      if (w.group < w.end) {
        (*_canons)[_w.group[w.group]][_w.at[w.group][w.answered]] = w.partial;
        if (++w.answered == _w.at[w.group].size()) {
          ++w.group;
          w.answered = 0;
          w.since = Clock::now();
        }
      }
      w.partial.clear();
    }
  }

  // False once the worker is done with: ended, cut short, or its own groups
  // answered.
  bool Judge(Walker& w, Clock::time_point now) {
    if (w.out->get() < 0) {
      BlWaitChild(w.leader);
      return false;
    }
    if (w.group >= w.end) {
      // Its own groups answered: the last worker exits by itself (its end of
      // file reaps it); one whose later groups went on elsewhere is ended.
      if (w.end == Groups()) return true;
      BlEndChildGroup(w.leader, 0);
      return false;
    }
    if (now >= w.since + _limit) {
      CutShort(w);
      return false;
    }
    if (MaySplit(w) && now >= w.since + std::chrono::milliseconds(kBL_LOOKUP_STALL_MS)) {
      w.end = w.group + 1;
      Start(w.group + 1);
    }
    return true;
  }

  // The worker's group ran past its bound: the worker is left to finish and
  // followed, and the groups after it go on in a worker of their own.
  void CutShort(Walker& w) {
    std::vector<std::string> left;
    for (size_t k = w.answered; k < _w.at[w.group].size(); ++k) left.push_back(_w.paths[_w.first[w.group] + k]);
    BlEndChildGroup(w.leader, 0);
    NAMES_WARN("the %s of %zu paths (the first %s) is not made: looking them up was ended by its time limit; a file "
               "system on their way does not answer, and the lookup is left to finish",
               _what, left.size(), left.empty() ? "" : left[0].c_str());
    StuckLookups::Get().Add(std::move(left), std::move(w.out));
    _rc = ETIMEDOUT;
    if (w.end == Groups()) Start(w.group + 1);
  }

  const Walks& _w;
  const std::chrono::milliseconds _limit;
  const char* const _what;
  std::vector<std::vector<std::string>>* const _canons;
  std::list<Walker> _walkers;
  BlChildBackoff _backoff;
  int _rc = 0;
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
    const std::vector<bool> held = StuckLookups::Get().Held(mine);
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
  return GroupLookup(walks, limit_ms, what, canons).Run();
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

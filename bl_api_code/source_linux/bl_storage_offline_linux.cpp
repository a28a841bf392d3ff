#include "bl_storage_offline_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bl_built_on_linux.h"
#include "bl_child.h"
#include "bl_child_limits.h"
#include "bl_fs.h"
#include "bl_fs_bounds_linux.h"
#include "bl_fs_thaw_linux.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_loop_devices_linux.h"
#include "bl_mount_users_linux.h"
#include "bl_mountinfo_linux.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"
#include "bl_volume_holders_linux.h"

namespace bl {

namespace {

#define OFFLINE_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define OFFLINE_INFO(...) \
  LogTrace(BL_LOG_LEVEL_INFO, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define OFFLINE_WARN(...) \
  LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define OFFLINE_ERROR(...) \
  LogTrace(BL_LOG_LEVEL_ERROR, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// After the users of a mount were killed, their exit may lag a little behind
// the signal, and a user may have started new ones: a busy unmount is tried
// again, its users ended again before each try, for up to this long.
const int kForcedUnmountMs = 3000;
const int kForcedUnmountPauseMs = 100;
// What may hold a volume unseen is named up to this many times in one line.
const size_t kNamedAtMost = 8;
// How long the users a forced offline ends may take to go before it judges
// what is in the way: one that is still there is held in the kernel (by a
// freeze, or by a file system that does not answer).
const int kUsersEndMs = 1000;
// A thaw's bound: it opens the mount's directory, which may lie below a file
// system that stopped answering.
const int kThawMs = 2000;

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Ends the users of the file system `fs` and waits for them; a pause when
// there were none to wait for (what still holds it may be letting go). True
// when there were users to end.
bool EndUsersAgain(dev_t fs) {
  if (BlEndFileSystemUsers(fs, kForcedUnmountPauseMs) > 0) return true;
  BlFunction::BlMSleep(kForcedUnmountPauseMs);
  return false;
}

// The forced offline's "lsof" and "fuser -k" of each mount. Nothing reads
// their output and the release relies on neither (the offline ends the users
// itself): they run beside it, each for up to kBL_TOOL_LIMIT_KILL_USERS_MS
// from its own start, and what still runs past that is ended with its group.
// fuser works in a private copy of the mount namespace, which keeps every file
// system mounted at its start alive for as long as it runs: such a tool is
// done with before a disk's release is judged, and every one when the
// offline ends.
class BackgroundTools {
 public:
  BackgroundTools() = default;
  BackgroundTools(const BackgroundTools&) = delete;
  BackgroundTools& operator=(const BackgroundTools&) = delete;
  ~BackgroundTools() { End(true); }

  // Starts `argv` (`what` names it in the log); with `on_fs_path` in a
  // private copy of the mount namespace, made before this returns, and only
  // while that path shows the file system `on_fs` there: what the caller
  // unmounts next is still there for the tool, and it keeps what it holds
  // alive. Its time counts from then.
  void Start(const std::vector<std::string>& argv, const std::string& what, const std::string& on_fs_path = "",
             dev_t on_fs = 0) {
    Trim();
    if (BlChildStop::IsRequested()) return;
    BlScopedFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    Tool t;
    t.holds = !on_fs_path.empty();
    t.what = what;
    const int rc = t.holds ? BlSpawnWithPrivateMounts(argv, null.get(), null.get(), &t.pid, on_fs_path, on_fs)
                           : BlSpawn(argv, true, null.get(), null.get(), &t.pid, BL_SPAWN_OWN_GROUP);
    t.started = NowMs();
    if (rc == 0) _tools.push_back(t);
  }

  // Waits for those that keep mounts alive (`all`: every one) until each has
  // had its time, and ends those still running then.
  void End(bool all) {
    std::vector<Tool> others;
    for (const Tool& t : _tools) {
      if (!all && !t.holds) {
        others.push_back(t);
        continue;
      }
      const long long left = t.started + kBL_TOOL_LIMIT_KILL_USERS_MS - NowMs();
      Ended(t, BlWaitChildBounded(t.pid, BlChildDeadline(static_cast<int>(std::max(1LL, left))), 0, nullptr));
    }
    _tools.swap(others);
  }

 private:
  struct Tool {
    pid_t pid = -1;
    bool holds = false;
    long long started = 0;
    std::string what;
  };

  // On a busy host a tool may not even have begun its work in its time.
  static void Ended(const Tool& t, BlChildEnd end) {
    if (end == BL_CHILD_TIMED_OUT) {
      OFFLINE_INFO("%s ran past its %d ms and was ended", t.what.c_str(), kBL_TOOL_LIMIT_KILL_USERS_MS);
    }
  }

  // Reaps those that have ended and ends those past their time.
  void Trim() {
    std::vector<Tool> running;
    const long long now = NowMs();
    for (const Tool& t : _tools) {
      if (now >= t.started + kBL_TOOL_LIMIT_KILL_USERS_MS) {
        Ended(t, BlWaitChildBounded(t.pid, BlChildDeadline(1), 0, nullptr));
      } else if (waitpid(t.pid, nullptr, WNOHANG) == 0) {
        running.push_back(t);
      }
    }
    _tools.swap(running);
  }

  std::vector<Tool> _tools;
};

// What a mount in the way of the volumes' is to them.
enum Kind {
  OWNED,   // a mount of one of the volumes (or of a loop device over a disk's node)
  INSIDE,  // made inside one of theirs (on it, or on a mount inside it), proven independent of them
  COVER,   // covers the directory of one of theirs from above, proven independent of them
  BUILT,   // inside or over one of theirs, and not proven independent of them
};

struct Next {
  const BlMountInfo* mount = nullptr;
  Kind kind = OWNED;
  bool over = false;    // covers a directory of theirs rather than lies inside one
  bool served = false;  // a FUSE or network file system: independent once the volumes have no user
};

// A loop device bound to a node of a disk taken offline: it reaches the disk
// as the disk's own node does, so it goes as a volume does.
struct LoopOver {
  dev_t number = 0;
  uint64_t seq = 0;  // of its binding: the number may be bound anew to something else
  dev_t node = 0;    // the device it is bound to
  size_t disk = 0;
  std::string name;   // for log lines
  std::string bound;  // the node it is bound to as /sys shows it, for log lines
};

std::string FsNumber(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

class Offline {
 public:
  Offline(const std::vector<BlOfflineVolume>& vols, size_t disk_count, bool force,
          const std::function<bool(size_t)>& disk_done)
      : _vols(vols), _disk_count(disk_count), _force(force), _disk_done(disk_done), _loops(kBL_LOOP_LIMIT_MS) {
    std::vector<std::vector<dev_t>> volumes;
    std::vector<dev_t> disk_nodes;
    for (const BlOfflineVolume& v : vols) {
      _sources.push_back(BlMountSource::Of(v.dev_path));
      if (_sources.back().dev != 0) _numbers.push_back(_sources.back().dev);
      if (v.disk >= volumes.size()) {
        volumes.resize(v.disk + 1);
        disk_nodes.resize(v.disk + 1, 0);
      }
      volumes[v.disk].push_back(_sources.back().dev);
      if (disk_nodes[v.disk] == 0) disk_nodes[v.disk] = BlMountSource::Of(v.disk_path).dev;
    }
    for (size_t d = 0; d < volumes.size(); ++d) {
      _disk_devices.push_back(BlDiskDevices(disk_nodes[d], volumes[d]));
      _disks.insert(_disks.end(), _disk_devices.back().begin(), _disk_devices.back().end());
    }
    // A loop device bound before every device of the disks taken offline is
    // over none of them (BlFirstSequence): it is not read.
    uint64_t floor = 0;
    for (size_t d = 0; d < Judged(); ++d) {
      const uint64_t first = BlFirstSequence(_disk_devices[d]);
      if (d == 0 || first < floor) floor = first;
    }
    _loops.SetFloor(floor);
  }

  int Run() {
    std::vector<BlMountInfo> mounts;
    if (!Read(&mounts)) return -1;
    FindLoopsOver(mounts, true);
    if (!_force && !Plain(mounts)) return -1;
    if (_force) {
      Fence(mounts);
    } else {
      // Unmounted while frozen, a file system stays frozen and held with no
      // path left to thaw it by.
      for (const BlMountInfo* m : VolumeMounts(mounts)) Thaw(*m);
    }
    const size_t bound = Bound(mounts);
    size_t done = 0;
    bool rechecked = false;
    for (size_t step = 0;; ++step) {
      if (step > 0 && !Read(&mounts)) return -1;
      while (done < _disk_count && !HoldsDisk(mounts, done)) {
        // A loop device bound over the disk since the start: its mounts first.
        if (FindLoopsOver(mounts, false) && HoldsDisk(mounts, done)) break;
        // A disk whose cut-short unmount is still in the kernel is refused by
        // `disk_done` first: its file system is held for that, not by users.
        // fuser's copy of the mount table would keep a file system alive.
        _tools.End(false);
        if (!FreeLoopsOver(mounts, done) || !_disk_done(done) || !Released(done)) return -1;
        ++done;
      }
      const BlMountInfo* own = FirstOwned(mounts);
      if (own == nullptr) {
        // The loop devices were listed once, at the start (a walk of every
        // block device of the host per disk would cost a stop more than its
        // unmounts): one bound over a disk since is found now, and the disks
        // are released again with it, so none is free while one is bound.
        if (!rechecked) {
          rechecked = true;
          if (FindLoopsOver(mounts, true)) {
            done = 0;
            continue;
          }
        }
        return RefuseUntold("so the disk is not offline");
      }
      if (step >= bound) {
        OFFLINE_ERROR("%s is still mounted at %s after %zu unmounts: the mounts keep changing, not taken offline",
                      own->source.text.c_str(), own->dir.c_str(), step);
        return -1;
      }
      const Next next = NextFor(mounts, *own);
      if (next.kind != OWNED && !_force) return Refuse(*next.mount, *own);
      if (Unmount(mounts, next, *own) != 0) return -1;
    }
  }

 private:
  // Before anything that can fail: every process that uses a volume's file
  // system here is ended, and a frozen one is thawed first where its users
  // are held by the freeze (they cannot end before). What is in the way is
  // judged, unmounted or detached only after that, so nothing that goes wrong
  // there leaves a user of the volumes working.
  void Fence(const std::vector<BlMountInfo>& mounts) {
    const std::vector<const BlMountInfo*> first = VolumeMounts(mounts);
    std::vector<dev_t> fs;
    int left = 0;
    for (const BlMountInfo* m : first) {
      if (Spared(m->fs_dev, m->dir)) {
        ++left;
      } else {
        fs.push_back(m->fs_dev);
      }
    }
    // One walk: it also notes who a tool that looks at every process must
    // leave alone. A frozen file system is thawed after it (its writers would
    // go on meanwhile), also one without users: unmounted frozen, it would
    // stay frozen and held with no path left to thaw it by.
    int held = 0;
    BlEndUsersNoting(fs, kUsersEndMs, &held, &_unanswering);
    bool thawed = false;
    for (const BlMountInfo* m : first) thawed = Thaw(*m) || thawed;
    if (thawed && held > 0) BlEndUsersNoting(fs, kUsersEndMs, &held, nullptr);
    _users_gone = left + held == 0;
  }

  // One mount of each file system of the volumes taken, one a path reaches
  // where there is one (a thaw opens its directory).
  std::vector<const BlMountInfo*> VolumeMounts(const std::vector<BlMountInfo>& mounts) const {
    std::vector<const BlMountInfo*> first;
    for (const BlMountInfo& m : mounts) {
      const int owner = VolumeOf(m);
      if (owner < 0 || !Takes(static_cast<size_t>(owner))) continue;
      const bool reached = BlReachedAt(mounts, m.dir) == &m;
      auto same = std::find_if(first.begin(), first.end(), [&](const BlMountInfo* f) { return f->fs_dev == m.fs_dev; });
      if (same == first.end()) {
        first.push_back(&m);
      } else if (reached && BlReachedAt(mounts, (*same)->dir) != *same) {
        *same = &m;
      }
    }
    return first;
  }

  // Thaws the file system of the mount `m` when a freeze holds it; true when
  // it was frozen and is thawed now (logged).
  static bool Thaw(const BlMountInfo& m) {
    const int thawed = BlThawFileSystem(m.dir, m.fs_dev, kThawMs);
    if (thawed > 0) {
      OFFLINE_WARN("the file system of %s at %s was frozen: it is thawed, so that its users can be ended and it "
                   "can be unmounted",
                   m.source.text.c_str(), m.dir.c_str());
      return true;
    }
    if (thawed < 0) {
      OFFLINE_TRACE("thaw of %s (%s) not made: %s\n", m.dir.c_str(), m.source.text.c_str(), strerror(errno));
    }
    return false;
  }

  // Without force, a mount in the way that is not the volumes', or a loop
  // device over a disk, ends the offline before anything is unmounted:
  // worked out on a copy of the table. False, logged, when it does.
  bool Plain(const std::vector<BlMountInfo>& mounts) {
    if (!_over.empty() || !_untold.empty()) {
      if (!_over.empty()) RefuseLoops(_over);
      RefuseUntold("it is left bound, and nothing is unmounted");
      return false;
    }
    std::vector<BlMountInfo> plan = mounts;
    for (size_t step = 0; step <= Bound(plan); ++step) {
      const BlMountInfo* own = FirstOwned(plan);
      if (own == nullptr) break;
      const Next next = NextFor(plan, *own);
      if (next.kind != OWNED) return Refuse(*next.mount, *own) == 0;
      plan.erase(plan.begin() + (next.mount - plan.data()));
    }
    return true;
  }

  static size_t Bound(const std::vector<BlMountInfo>& mounts) { return 2 * mounts.size() + 8; }

  static bool Read(std::vector<BlMountInfo>* mounts) {
    mounts->clear();
    if (BlReadMountInfo(mounts)) return true;
    OFFLINE_TRACE("cannot read /proc/self/mountinfo: %s\n", strerror(errno));
    return false;
  }

  // The volume whose mount `m` is, or -1; past the volumes, the loop
  // device over a disk whose mount it is (or a partition of one's).
  int VolumeOf(const BlMountInfo& m) const {
    for (size_t i = 0; i < _sources.size(); ++i) {
      if (m.source.Same(_sources[i])) return static_cast<int>(i);
    }
    if (_over.empty() || major(m.fs_dev) == 0) return -1;
    const dev_t whole = BlWholeDisk(m.fs_dev);
    for (size_t k = 0; k < _over.size(); ++k) {
      if (_over[k].number == whole) return static_cast<int>(_vols.size() + k);
    }
    return -1;
  }

  size_t DiskOf(size_t owner) const {
    return owner < _vols.size() ? _vols[owner].disk : _over[owner - _vols.size()].disk;
  }
  bool Takes(size_t owner) const { return owner >= _vols.size() || _vols[owner].take; }
  const std::vector<std::string>& PathsOf(size_t owner) const {
    static const std::vector<std::string> kNone;
    return owner < _vols.size() ? _vols[owner].access_paths : kNone;
  }

  bool HoldsDisk(const std::vector<BlMountInfo>& mounts, size_t disk) const {
    for (const BlMountInfo& m : mounts) {
      const int owner = VolumeOf(m);
      if (owner >= 0 && DiskOf(static_cast<size_t>(owner)) == disk) return true;
    }
    return false;
  }

  // The volumes' mount that goes first where nothing is in the way: by volume,
  // then by its directory's place among the volume's access paths (a directory
  // the scan did not list after them), the one made last first.
  const BlMountInfo* FirstOwned(const std::vector<BlMountInfo>& mounts) const {
    const BlMountInfo* first = nullptr;
    size_t first_vol = 0, first_path = 0;
    for (const BlMountInfo& m : mounts) {
      const int vol = VolumeOf(m);
      if (vol < 0 || !Takes(static_cast<size_t>(vol))) continue;
      const std::vector<std::string>& paths = PathsOf(static_cast<size_t>(vol));
      const size_t path = static_cast<size_t>(std::find(paths.begin(), paths.end(), m.dir) - paths.begin());
      const size_t v = static_cast<size_t>(vol);
      if (first == nullptr || v < first_vol || (v == first_vol && path <= first_path)) {
        first = &m;
        first_vol = v;
        first_path = path;
      }
    }
    return first;
  }

  // True when `m` is made on a directory inside one of the volumes' file
  // systems, or inside a mount that is: not over a volume's (or such a
  // mount's) own directory, which covers it.
  bool Inside(const std::vector<BlMountInfo>& mounts, const BlMountInfo& m) const {
    const BlMountInfo* at = &m;
    for (size_t steps = 0; steps <= mounts.size(); ++steps) {
      const BlMountInfo* on = nullptr;
      for (const BlMountInfo& p : mounts) {
        if (p.id == at->parent && p.id != at->id) on = &p;
      }
      if (on == nullptr || on->dir == at->dir) return false;
      if (VolumeOf(*on) >= 0) return true;
      at = on;
    }
    return false;
  }

  // The deepest mount in the way of `own`, or `own` itself.
  Next NextFor(const std::vector<BlMountInfo>& mounts, const BlMountInfo& own) {
    const BlMountInfo* at = &own;
    for (size_t steps = 0; steps <= mounts.size(); ++steps) {
      const BlMountInfo* way = BlMountInTheWay(mounts, *at);
      if (way == nullptr) break;
      at = way;
    }
    Next next;
    next.mount = at;
    if (VolumeOf(*at) >= 0) return next;
    next.over = !Inside(mounts, *at);
    // A loop device mounted in the way since the last list is read first,
    // rather than taken as unknown.
    const dev_t whole = major(at->fs_dev) != 0 ? BlWholeDisk(at->fs_dev) : 0;
    if (whole != 0 && _loops.Find(whole) == nullptr && BlLoopBound(whole)) _loops_stale = true;
    // Its server, were it a user of the volumes, is gone: whether it answers
    // or not, its users work on what the server gives, not on the volumes.
    next.served = _users_gone && BlServedFileSystem(*at);
    if (!next.served && !BlIndependent(Loops(), mounts, *at, _numbers, _disks)) {
      next.kind = BUILT;
    } else {
      next.kind = next.over ? COVER : INSIDE;
    }
    return next;
  }

  int Refuse(const BlMountInfo& way, const BlMountInfo& own) const {
    OFFLINE_ERROR("%s mounted at %s is in the way of %s at %s and is not a volume of the task: nothing is unmounted",
                  way.source.text.c_str(), way.dir.c_str(), own.source.text.c_str(), own.dir.c_str());
    return -1;
  }

  static void LogNotOwned(const Next& next, const BlMountInfo& own) {
    const BlMountInfo& m = *next.mount;
    if (next.served) {
      OFFLINE_WARN("%s mounted at %s %s the volume %s at %s: its files come from its server, and no process uses the "
                   "volume any more, so it cannot reach the volume: it is detached, its users are left alone",
                   m.source.text.c_str(), m.dir.c_str(), next.over ? "covers" : "is inside", own.source.text.c_str(),
                   own.dir.c_str());
    } else if (next.kind == INSIDE) {
      OFFLINE_WARN("%s mounted at %s is inside the volume %s at %s and not the task's: it is detached, its users "
                   "are left alone",
                   m.source.text.c_str(), m.dir.c_str(), own.source.text.c_str(), own.dir.c_str());
    } else if (next.kind == COVER) {
      OFFLINE_WARN("%s mounted at %s covers the volume %s at %s and is not the task's: it is detached, its users "
                   "are left alone",
                   m.source.text.c_str(), m.dir.c_str(), own.source.text.c_str(), own.dir.c_str());
    } else if (next.kind == BUILT) {
      OFFLINE_WARN("%s mounted at %s %s the volume %s at %s and cannot be proven independent of it: its users are "
                   "ended and it is unmounted",
                   m.source.text.c_str(), m.dir.c_str(), next.over ? "covers" : "is inside", own.source.text.c_str(),
                   own.dir.c_str());
    }
  }

  // "lsof DIR", told to leave alone (+e) every mount of the table that may
  // not answer (bl_built_on_linux.h) and every process that reaches one.
  std::vector<std::string> LsofArgv(const std::vector<BlMountInfo>& mounts, const std::string& dir) const {
    std::vector<std::string> argv = {"lsof"};
    std::set<std::string> exempt;
    for (const BlMountInfo& m : mounts) {
      if (!BlAnswersLocally(m) && exempt.insert(m.dir).second) {
        argv.push_back("+e");
        argv.push_back(m.dir);
      }
    }
    // Those that reach such a file system where no path of this table tells
    // (another mount namespace's, one detached lazily, a thread's own) are
    // not looked at.
    std::string skip;
    for (const pid_t pid : _unanswering) skip += (skip.empty() ? "^" : ",^") + std::to_string(pid);
    if (!skip.empty()) {
      argv.push_back("-p");
      argv.push_back(skip);
    }
    argv.push_back("--");
    argv.push_back(dir);
    return argv;
  }

  int Unmount(const std::vector<BlMountInfo>& mounts, const Next& next, const BlMountInfo& own) {
    const BlMountInfo& m = *next.mount;
    LogNotOwned(next, own);
    const bool takes = next.kind == OWNED || next.kind == BUILT;
    if (takes && HeldFromOutside(mounts, m)) return -1;
    const unsigned listed = _listings;
    // Only the users of the volume's file systems are ended. Someone else's
    // mount, inside a volume or over one, proven independent of them, is
    // detached: its users work on their own file system, which stays whole,
    // and no longer hold the volume's. One that may lie on a volume would
    // hold it after a detach, with its users writing to the disk: it goes as
    // the volume does.
    const bool foreign = next.kind == INSIDE || next.kind == COVER;
    const bool kill = _force && !foreign && !Spared(m.fs_dev, m.dir);
    // The tools stat what they look at: only a mount whose file system
    // answers by itself is given to them (psmisc's fuser asks no file system
    // for what it has not cached; lsof is told what to leave alone).
    if (kill && BlAnswersLocally(m)) {
      _tools.Start(LsofArgv(mounts, m.dir), "lsof " + m.dir);
      _tools.Start(BlKillMountUsersArgv(m.dir, "", false), "fuser -k -m " + m.dir, m.dir, m.fs_dev);
    }
    int rc = BlUnmountMount(m.dir, foreign ? MNT_DETACH : 0, m.id);
    if (rc != 0 && errno == EBUSY && takes && _listings == listed) {
      // What holds it may be a loop device bound since the list was made.
      _loops_stale = true;
      if (HeldFromOutside(mounts, m)) return -1;
      errno = EBUSY;
    }
    if (kill && rc != 0 && errno == EBUSY) rc = UnmountEndingUsers(next);
    if (rc == 0 && !foreign) {
      // Every mount of the disks goes, also one the task never named (a second
      // mount or a bind mount of a volume): each is named.
      OFFLINE_INFO("%s unmounted from %s", m.source.text.c_str(), m.dir.c_str());
    }
    if (rc == 0 && next.kind == BUILT) FreeLoop(m);
    if (rc != 0) {
      const int err = errno;
      OFFLINE_TRACE("unmount fs %s failed, ret = %X\n", m.dir.c_str(), rc);
      OFFLINE_ERROR("unmount of %s (%s) failed: %s", m.dir.c_str(), m.source.text.c_str(), strerror(err));
    }
    return rc;
  }

  // The forced unmount of a busy mount of the volumes (or built on them): its
  // users are ended again before each try, within kForcedUnmountMs.
  int UnmountEndingUsers(const Next& next) {
    const BlMountInfo& m = *next.mount;
    for (bool thawed = false;; thawed = true) {
      const long long deadline = NowMs() + kForcedUnmountMs;
      bool users_came_back = false;
      int rc = -1;
      while (NowMs() < deadline) {
        users_came_back = EndUsersAgain(m.fs_dev);
        rc = BlUnmountMount(m.dir, 0, m.id);
        if (rc == 0 || errno != EBUSY) return rc;
        if (!users_came_back) EndPossibleUsers(m.dir);
      }
      if (!users_came_back || next.kind != OWNED) return rc;
      // Users that outlive a second after their kill are held in the kernel,
      // not coming back: by a freeze (one made since the offline began is
      // thawed once) or by a file system that does not answer. Detached, a
      // frozen file system could never be thawed again: it stays.
      int held = 0;
      BlEndFileSystemUsers(m.fs_dev, kUsersEndMs, &held);
      if (held > 0) {
        if (!thawed && Thaw(m)) continue;
        OFFLINE_ERROR("%s at %s has users that do not end (held in the kernel): it is not detached",
                      m.source.text.c_str(), m.dir.c_str());
        errno = EBUSY;
        return -1;
      }
      // New users keep reaching the volume through its directory faster than
      // an unmount follows their end. Detached, it is reached no more; the
      // users it still has are ended by its device before the disk counts as
      // offline, and the offline fails while they hold it.
      OFFLINE_WARN("%s at %s gets new users as fast as they are ended: it is detached, and the users of its file "
                   "system are ended",
                   m.source.text.c_str(), m.dir.c_str());
      return BlUnmountMount(m.dir, MNT_DETACH, m.id);
    }
  }

  // Busy with no proven user left to end: the processes that may reach
  // `what` unseen (an io_uring's registered files) are ended, each named
  // once. errno is kept.
  void EndPossibleUsers(const std::string& what) {
    const int err = errno;
    std::vector<BlEndedProcess> ended;
    BlEndRingHolders(kForcedUnmountPauseMs, &ended);
    for (const BlEndedProcess& p : ended) {
      if (!_possible_named.insert(p.pid).second) continue;
      OFFLINE_WARN("%s stays busy with no user left: process %d (%s) holds an io_uring with registered files, "
                   "which may lie on it, and is ended",
                   what.c_str(), static_cast<int>(p.pid), p.command.c_str());
    }
    errno = err;
  }

  // A loop device the unmount of a mount built on a volume left bound (one
  // set up without clearing itself) lets go of its file on the volume, once
  // nothing else mounts it (nor a partition of it).
  void FreeLoop(const BlMountInfo& gone) {
    _loops_stale = true;
    std::vector<BlMountInfo> mounts;
    if (!Read(&mounts)) return;
    const dev_t loop = BlWholeDisk(gone.fs_dev);
    for (const BlMountInfo& m : mounts) {
      if (m.fs_dev == gone.fs_dev || (major(m.fs_dev) != 0 && BlWholeDisk(m.fs_dev) == loop)) return;
    }
    if (!BlFreeLoop(loop, kBL_LOOP_LIMIT_MS)) {
      OFFLINE_WARN("the loop device %s under %s is still bound after its unmount", gone.source.text.c_str(),
                   gone.dir.c_str());
    }
  }

  // True while the loop device of `o` is bound as it was when registered.
  bool StillOver(const LoopOver& o) {
    const BlLoopDevice* now = Loops(true).Find(o.number);
    return now != nullptr && now->known && now->seq == o.seq && now->node == o.node;
  }

  // Disks whose devices are known, of those taken offline.
  size_t Judged() const { return std::min(_disk_count, _disk_devices.size()); }

  // Registers the loop devices bound to a device of a disk taken offline
  // (BlDiskDevices), through any chain of them, and forgets those bound so no
  // more; true when there are new ones. One whose record cannot be read (it
  // did not come in time, its worker could not start, or it answered an
  // error) cannot be told: it counts as possibly over the disks (`_untold`),
  // logged once, but for one bound before all of them, which is not read.
  // `fresh`: the host's loop devices listed anew rather than as last listed.
  bool FindLoopsOver(const std::vector<BlMountInfo>& mounts, bool fresh) {
    const BlLoopDevices& loops = Loops(fresh);
    _untold.clear();
    std::vector<LoopOver> still;
    for (const LoopOver& o : _over) {
      const BlLoopDevice* now = loops.Find(o.number);
      if (now != nullptr && now->known && now->seq == o.seq && now->node == o.node) still.push_back(o);
    }
    _over.swap(still);
    bool found = false;
    for (const BlLoopDevice& loop : loops.Bound()) {
      bool registered = false;
      for (const LoopOver& o : _over) registered = registered || o.number == loop.number;
      if (registered) continue;
      if (!loop.known) {
        if (loop.before || Judged() == 0) continue;
        LoopOver untold;
        untold.number = loop.number;
        untold.seq = loop.seq;
        untold.name = loop.name;
        untold.bound = loop.shown;
        _untold.push_back(untold);
        if (_unread.insert(loop.number).second) {
          OFFLINE_WARN("what backs the loop device %s (%s) cannot be read: it counts as possibly bound to a disk "
                       "taken offline",
                       loop.name.c_str(), loop.shown.c_str());
        }
        continue;
      }
      for (size_t d = 0; d < _disk_count && d < _disk_devices.size() && loop.node != 0; ++d) {
        if (!BlNodeReaches(loops, mounts, loop.node, _disk_devices[d])) continue;
        LoopOver over;
        over.number = loop.number;
        over.seq = loop.seq;
        over.node = loop.node;
        over.disk = d;
        over.name = loop.name;
        over.bound = loop.shown;
        _over.push_back(over);
        found = true;
        break;
      }
    }
    return found;
  }

  // -1, each loop device that cannot be told logged with `outcome`; 0 when
  // there is none.
  int RefuseUntold(const char* outcome) const {
    for (const LoopOver& o : _untold) {
      OFFLINE_ERROR("it cannot be told whether the loop device %s (%s) is bound to a disk taken offline: its record "
                    "cannot be read; %s",
                    o.name.c_str(), o.bound.c_str(), outcome);
    }
    return _untold.empty() ? 0 : -1;
  }

  static int RefuseLoops(const std::vector<LoopOver>& over) {
    for (const LoopOver& o : over) {
      OFFLINE_ERROR("the loop device %s is bound to %s and reaches a disk taken offline: it is left bound, and "
                    "nothing is unmounted",
                    o.name.c_str(), o.bound.c_str());
    }
    return -1;
  }

  // Frees the loop devices over disk `disk`, once nothing mounts them: their
  // openers are ended first. True when none is bound any more; without force
  // one still bound fails the disk.
  bool FreeLoopsOver(const std::vector<BlMountInfo>& mounts, size_t disk) {
    std::vector<LoopOver> bound;
    for (const LoopOver& o : _over) {
      if (o.disk == disk && StillOver(o)) bound.push_back(o);
    }
    if (bound.empty()) return true;
    if (!_force) {
      RefuseLoops(bound);
      return false;
    }
    // One stacked on another holds it open: each round frees those on top.
    // Cleared while another process has it open (a probe of every block
    // device, say), a device is freed only at that one's last close: rounds
    // go on, its new openers ended, for as long as a busy unmount is tried.
    const long long deadline = NowMs() + kForcedUnmountMs;
    BlChildBackoff backoff;  // between rounds that freed nothing: no spin over /proc
    while (!bound.empty()) {
      std::vector<LoopOver> left;
      for (const LoopOver& o : bound) {
        BlEndDeviceOpeners(mounts, o.number, kForcedUnmountMs);
        // Freed meanwhile (set to free itself at its last close), it may be
        // someone else's by now.
        if (!StillOver(o) || BlFreeLoop(o.number, kBL_LOOP_LIMIT_MS)) {
          OFFLINE_INFO("the loop device %s bound to %s is freed", o.name.c_str(), o.bound.c_str());
        } else {
          left.push_back(o);
        }
      }
      const bool none_freed = left.size() == bound.size();
      bound.swap(left);
      if (none_freed && (NowMs() >= deadline || BlChildStop::Wait(backoff.Next()))) break;
    }
    for (const LoopOver& o : bound) {
      OFFLINE_ERROR("the loop device %s bound to %s is still bound after its users were ended: the disk is not "
                    "offline",
                    o.name.c_str(), o.bound.c_str());
    }
    return bound.empty();
  }

  // True, logged with each, when something the host built on the volume's
  // file system outside its mounts holds it (a loop device backed by a file
  // on it, a swap file on it): no kill can let it go, so nobody is ended.
  bool HeldFromOutside(const std::vector<BlMountInfo>& mounts, const BlMountInfo& m) {
    const std::vector<std::string> holders = BlHoldersOf(Loops(), mounts, m.fs_dev);
    for (const std::string& holder : holders) {
      OFFLINE_ERROR("%s at %s is held by the %s: it is not unmounted", m.source.text.c_str(), m.dir.c_str(),
                    holder.c_str());
    }
    return !holders.empty();
  }

  // True, logged, when the agent itself works on the file system `fs`: a kill
  // of its users would end the agent. Its unmount then fails as busy.
  static bool Spared(dev_t fs, const std::string& where) {
    if (!BlProcessUses("/proc/self", fs)) return false;
    OFFLINE_ERROR("the agent itself uses the file system %s (%s): its users are not ended", FsNumber(fs).c_str(),
                  where.c_str());
    return true;
  }

  // True when nothing holds the file systems of disk `disk`'s volumes any more
  // (none is mounted here). One that a mount detached while in use or made in
  // another mount namespace keeps alive, the disk stays in use and writable:
  // with force its users are ended by its device (users of that very file
  // system, wherever they reach it); without, or when it is still held, false.
  bool Released(size_t disk) {
    for (const BlOfflineVolume& v : _vols) {
      if (v.disk != disk || !v.take || !v.held_counts) continue;
      dev_t number = 0;
      if (!BlHeldUnseen(v.dev_path, &number)) continue;
      if (_force && !Spared(number, v.dev_path)) {
        OFFLINE_WARN("the file system of %s is still in use though no mount here shows it: its users are ended",
                     v.dev_path.c_str());
        const long long deadline = NowMs() + kForcedUnmountMs;
        while (BlHeldUnseen(v.dev_path, &number) && NowMs() < deadline) {
          if (!EndUsersAgain(number) && BlHeldUnseen(v.dev_path, &number)) EndPossibleUsers(v.dev_path);
        }
        if (!BlHeldUnseen(v.dev_path, &number)) continue;
      }
      LogHolder(v.dev_path, number);
      return false;
    }
    return true;
  }

  // Names what keeps the file system `number` of `dev_path` alive, where it
  // can be told: a process of another mount namespace that mounts it, or
  // what the host built on it.
  void LogHolder(const std::string& dev_path, dev_t number) {
    pid_t pid = 0;
    std::string command;
    if (BlNamespaceHolder(number, &pid, &command)) {
      OFFLINE_ERROR("the file system of %s is still in use though no mount here shows it: it is mounted in the "
                    "mount namespace of process %d (%s); the disk is not offline",
                    dev_path.c_str(), static_cast<int>(pid), command.c_str());
      return;
    }
    std::vector<BlMountInfo> mounts;
    std::string built;
    if (Read(&mounts)) {
      for (const std::string& holder : BlHoldersOf(Loops(true), mounts, number)) {
        built += (built.empty() ? "" : ", ") + holder;
      }
    }
    if (!built.empty()) {
      OFFLINE_ERROR("the file system of %s is still in use though no mount here shows it: it is held by the %s; "
                    "the disk is not offline",
                    dev_path.c_str(), built.c_str());
      return;
    }
    const std::vector<std::string> unseen = BlUnseenHolders(mounts);
    std::string maybe;
    for (size_t i = 0; i < unseen.size() && i < kNamedAtMost; ++i) maybe += (maybe.empty() ? "" : "; ") + unseen[i];
    if (unseen.size() > kNamedAtMost) maybe += "; and " + std::to_string(unseen.size() - kNamedAtMost) + " more";
    if (!maybe.empty()) {
      OFFLINE_ERROR("the file system of %s is still in use though no mount here shows it: it may be held by %s; "
                    "the disk is not offline",
                    dev_path.c_str(), maybe.c_str());
      return;
    }
    OFFLINE_ERROR("the file system of %s is still in use though no mount here shows it (unmounted lazily while "
                  "in use, or mounted in a mount namespace no process shows): the disk is not offline",
                  dev_path.c_str());
  }

  // The host's loop devices: those bound since the last look are read (in one
  // bounded process), those still bound as before are not. Listing them walks
  // every block device of the host, so a mount's unmount uses the last list
  // (`fresh` false): one bound since makes that unmount fail as busy, which
  // makes the list stale. Whether a disk is free is always judged afresh.
  BlLoopDevices& Loops(bool fresh = false) {
    if (fresh || _loops_stale) {
      _loops.Refresh();
      ++_listings;
    }
    _loops_stale = false;
    return _loops;
  }

  const std::vector<BlOfflineVolume>& _vols;
  std::vector<BlMountSource> _sources;
  std::vector<dev_t> _numbers;                    // the volumes' device numbers
  std::vector<std::vector<dev_t>> _disk_devices;  // each disk's devices (BlDiskDevices)
  std::vector<dev_t> _disks;                      // all of those
  std::vector<LoopOver> _over;                    // loop devices over a disk taken offline
  std::vector<LoopOver> _untold;                  // loop devices that cannot be told, as last listed
  std::set<dev_t> _unread;                        // loop devices whose record could not be read, logged
  std::set<pid_t> _possible_named;                // possible users ended, logged
  size_t _disk_count;
  bool _force;
  const std::function<bool(size_t)>& _disk_done;
  BlLoopDevices _loops;
  bool _loops_stale = true;
  unsigned _listings = 0;    // lists made so far
  bool _users_gone = false;  // forced: no user of the volumes' file systems was left after their end
  std::vector<pid_t> _unanswering;  // forced: processes that reach a file system that may not answer
  BackgroundTools _tools;    // its tools are ended when the offline ends
};

}  // namespace

int BlUnmountVolumes(const std::vector<BlOfflineVolume>& vols, size_t disk_count, bool force,
                     const std::function<bool(size_t)>& disk_done) {
  return Offline(vols, disk_count, force, disk_done).Run();
}

}  // namespace bl

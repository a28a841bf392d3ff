// The storage manager's periodic check pass, a start and a stop over 20 disks
// of 5 access paths each, and a stop-all of 10 such disks beside 5,000 other
// mounts (benchmark, not a test), in time and in processes started.
// Run as root. The program enters a private mount namespace with the tests'
// disk fixtures (quv_test_disks.h) and adds 20 SCSI disks over loop devices,
// each with one 10 MiB ext4 partition at sector 2048 whose udev entries hold
// the file-system types (as on a host whose udev has probed its disks). Every
// measurement runs in a process of its own that is the first process of a new
// PID namespace (with /proc mounted for it): the namespace's last pid
// (/proc/sys/kernel/ns_last_pid) before and after the operation gives the
// number of processes it started, its own and its tools' children included,
// whatever else runs on the machine. A thread would be counted too; none is
// started on these roads. The manager's fixed waits (the check's status wait,
// the probe's retries) are skipped through its sleeper and reported as the
// milliseconds asked for, so the time is the manager's own work. The CPU time
// (user and system) of the measuring process and of the children it reaped is
// reported beside the wall-clock time, so that time spent waiting (a child's
// time limit, a bounded wait) shows as the difference.
//   check-standby  checkLoaclResIsNormal with the 20 disks in the task list
//                  expected not running (2), nothing mounted
//   check-standby-later  the same, a pass after an untimed first one (a
//                  standby host's every later pass)
//   check-running  the same with the disks expected running (1), every
//                  volume mounted at its 5 paths (a start before, not timed)
//   start          StartRes of the 20 disks, 5 paths each, from nothing
//                  mounted (100 mounts; a stop after, not timed)
//   stop           StopRes of the 20 disks, every volume mounted at its 5
//                  paths (a start before, not timed)
//   stop-all       stopAllRes with the first 10 disks as tasks expected
//                  running, each volume mounted at its 5 paths, while 5,000
//                  other mounts (small tmpfs mounts under a private folder)
//                  are in the measurement's mount table; those are made
//                  before the start and removed after, neither timed
// The program uses only the manager's and the fixtures' interfaces that have
// not changed since the storage manager's rewrite, so the same source builds
// against an older tree for a side-by-side run (scripts/bench-storage).
// Usage: bench_storage_check [--rounds N] [--cases NAME,...] (default 3 rounds
// of every case; the stop-all alone takes minutes). Output: one line per
// measurement, "result <case> <round> <ms> <processes> <waits_ms> <ok>
// <cpu_ms>", then the medians as a table.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bl_storage_mgr.h"
#include "quv_agent_storage_mgr.h"
#include "quv_message.h"
#include "quv_test_disks.h"

namespace {

const int kDisks = 20;
const int kPaths = 5;
const int kStopAllDisks = 10;
const int kOtherMounts = 5000;
const char kRoot[] = "/run/bench-check";
// The other mounts' folder: a tmpfs of the measurement's own namespace.
const char kOthers[] = "/run/bench-check-others";

enum Case { kCheckStandby, kCheckRunning, kStart, kCheckStandbyLater, kStop, kStopAll };
const char* const kCaseNames[] = {"check-standby", "check-running", "start", "check-standby-later", "stop",
                                  "stop-all"};
const Case kCases[] = {kCheckStandby, kCheckStandbyLater, kCheckRunning, kStart, kStop, kStopAll};
const int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

struct Result {
  double ms = -1;
  long processes = -1;
  long waits_ms = 0;
  int ok = 0;  // the operation answered as expected and the mounts are as expected
  double cpu_ms = -1;  // user and system time of the measuring process and its children
};

std::string DiskName(int i) { return std::string("sdc") + static_cast<char>('a' + i); }
std::string Serial(int i) { return "BENCH-CHECK-" + std::to_string(i); }
std::string Path(int disk, int path) {
  return std::string(kRoot) + "/t" + std::to_string(disk) + "/p" + std::to_string(path);
}

// A storage request of the first `count` disks with the given expected state.
std::string Request(int code, int expected, int count = kDisks) {
  std::string disks;
  for (int d = 0; d < count; ++d) {
    std::string paths;
    for (int p = 0; p < kPaths; ++p) {
      if (p > 0) paths += ",";
      paths += "{\"access_path\":\"" + Path(d, p) + "\"}";
    }
    if (d > 0) disks += ",";
    disks += "{\"serial_id\":\"" + Serial(d) + "\",\"disk_name\":\"" + DiskName(d) +
             "\",\"expected_status\":" + std::to_string(expected) + ",\"current_status\":0,\"vol_list\":[" +
             "{\"vol_name\":\"" + DiskName(d) + "1\",\"offset\":\"2048\",\"expected_status\":" +
             std::to_string(expected) + ",\"current_status\":0,\"access_path_list\":[" + paths + "]}]}";
  }
  return "{\"control_type\":4,\"control_code\":" + std::to_string(code) + ",\"storage\":[" + disks + "]}";
}

// Mounts of this namespace under `root` (the task paths by default).
int MountsUnder(const char* root = kRoot) {
  std::ifstream table("/proc/self/mounts");
  std::string source, dir, rest;
  int n = 0;
  const std::string prefix = std::string(root) + "/";
  while (table >> source >> dir && std::getline(table, rest)) {
    if (dir.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// kOtherMounts small tmpfs mounts, each on a folder of its own in a tmpfs at
// kOthers; all of this namespace only, so they go when it ends.
bool MakeOtherMounts() {
  if (mkdir(kOthers, 0755) != 0 && errno != EEXIST) return false;
  if (mount("bench-others", kOthers, "tmpfs", 0, "size=16m,nr_inodes=20000") != 0) return false;
  for (int i = 0; i < kOtherMounts; ++i) {
    const std::string dir = std::string(kOthers) + "/m" + std::to_string(i);
    if (mkdir(dir.c_str(), 0755) != 0 || mount("bench-other", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      std::perror("bench_storage_check: other mounts");
      return false;
    }
  }
  return true;
}

// User and system time, milliseconds, of this process and of every child it
// has reaped (their reaped children included).
double CpuMs() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage use;
    if (getrusage(who, &use) != 0) return -1;
    for (const struct timeval& t : {use.ru_utime, use.ru_stime}) ms += t.tv_sec * 1000.0 + t.tv_usec / 1000.0;
  }
  return ms;
}

long LastPid() {
  std::ifstream in("/proc/sys/kernel/ns_last_pid");
  long pid = -1;
  in >> pid;
  return pid;
}

// The process that measures: the first of a new PID namespace, in a mount
// namespace of its own whose /proc is that PID namespace's (the child runner
// reads /proc/<pid> of its children), the fixture /proc/partitions bound again.
Result Measure(Case which) {
  Result r;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("bench_storage_check: private mount namespace");
    return r;
  }
  // Opened in this namespace: a bind takes its source from the caller's own.
  const int partitions = open("/proc/partitions", O_PATH | O_CLOEXEC);
  if (partitions < 0 || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::perror("bench_storage_check: private /proc");
    return r;
  }
  const std::string bound = "/proc/self/fd/" + std::to_string(partitions);
  if (mount(bound.c_str(), "/proc/partitions", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("bench_storage_check: bind /proc/partitions");
    return r;
  }
  close(partitions);
  // The manager's and the host layer's trace lines.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 2);
    close(null);
  }

  long waited = 0;
  quv::QuvAgentStorageMgr mgr(nullptr, [&waited](int ms) { waited += ms; });
  const int disks = which == kStopAll ? kStopAllDisks : kDisks;
  bool ready = which != kStopAll || (MakeOtherMounts() && MountsUnder(kOthers) == kOtherMounts);
  if (which == kCheckRunning || which == kStop || which == kStopAll) {
    QuvMessage start;
    start.pushMessage(Request(9, 1, disks));
    ready = ready && mgr.StartRes(&start) == 0 && MountsUnder() == disks * kPaths;
  }
  if (which != kStart && which != kStop) {
    QuvMessage add;
    add.pushMessage(Request(5, which == kCheckRunning || which == kStopAll ? 1 : 2, disks));
    ready = ready && mgr.addTaskRes(&add) == 0;
  }
  if (which == kCheckStandbyLater) {
    QuvMessage first;
    ready = ready && mgr.checkLoaclResIsNormal(&first) == 0;
  }
  if (!ready) return r;

  QuvMessage msg;
  if (which == kStart) msg.pushMessage(Request(9, 1));
  if (which == kStop) msg.pushMessage(Request(8, 2));
  waited = 0;
  const long pid0 = LastPid();
  const double cpu0 = CpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  int rc = -1;
  switch (which) {
    case kStart: rc = mgr.StartRes(&msg); break;
    case kStop: rc = mgr.StopRes(&msg); break;
    case kStopAll: rc = mgr.stopAllRes(); break;
    default: rc = mgr.checkLoaclResIsNormal(&msg); break;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = CpuMs();
  const long pid1 = LastPid();
  r.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  r.processes = pid0 > 0 && pid1 >= pid0 ? pid1 - pid0 : -1;
  r.waits_ms = waited;
  r.cpu_ms = cpu0 >= 0 && cpu1 >= cpu0 ? cpu1 - cpu0 : -1;
  const bool mounted_after = which == kCheckRunning || which == kStart;
  r.ok = rc == 0 && MountsUnder() == (mounted_after ? kDisks * kPaths : 0) ? 1 : 0;
  if (which == kStopAll) {
    // Nobody else's mount was touched; then they go (not timed).
    if (MountsUnder(kOthers) != kOtherMounts) r.ok = 0;
    if (umount2(kOthers, MNT_DETACH) != 0) r.ok = 0;
  }

  if (mounted_after) {
    QuvMessage stop;
    stop.pushMessage(Request(8, 2));
    if (mgr.StopRes(&stop) != 0 || MountsUnder() != 0) r.ok = 0;
  }
  return r;
}

// Measure(which) in a new PID namespace; its result comes back through a pipe.
Result MeasureApart(Case which) {
  Result r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  const pid_t relay = fork();
  if (relay == 0) {
    close(fds[0]);
    // The namespace's first process is the relay's child; the relay passes on
    // its exit.
    if (unshare(CLONE_NEWPID) != 0) _exit(1);
    const pid_t first = fork();
    if (first == 0) {
      Result got = Measure(which);
      _exit(write(fds[1], &got, sizeof(got)) == static_cast<ssize_t>(sizeof(got)) ? 0 : 1);
    }
    int status = 0;
    if (first < 0 || waitpid(first, &status, 0) != first) _exit(1);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(fds[1]);
  if (relay > 0) {
    Result got;
    if (read(fds[0], &got, sizeof(got)) == static_cast<ssize_t>(sizeof(got))) r = got;
    int status = 0;
    waitpid(relay, &status, 0);
  }
  close(fds[0]);
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The cases a "--cases" list names ("stop,stop-all"), in the program's order;
// false at a name that is none.
bool ChosenCases(const std::string& list, std::vector<Case>* chosen) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  chosen->clear();
  for (Case c : kCases) {
    if (std::find(names.begin(), names.end(), kCaseNames[c]) != names.end()) chosen->push_back(c);
  }
  for (const std::string& name : names) {
    if (std::find(std::begin(kCaseNames), std::end(kCaseNames), name) == std::end(kCaseNames)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--cases") == 0 && i + 1 < argc && ChosenCases(argv[i + 1], &cases)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: bench_storage_check [--rounds N] [--cases NAME,...]\n");
      return 2;
    }
  }
  if (!quvtest::EnterDiskNamespace()) {
    std::fprintf(stderr, "bench_storage_check: run as root (cannot enter the disk namespace)\n");
    return 1;
  }
  int result = 1;
  {
    quvtest::DiskFixtures disks;
    bool added = true;
    for (int d = 0; d < kDisks && added; ++d) {
      quvtest::FixtureDisk disk = quvtest::ScsiDisk(DiskName(d), Serial(d), "", 65536);
      disk.udev.push_back("ID_FS_TYPE=");
      disk.parts = {{1, 2048, 20480, 0x83, "ext4", true, {"ID_FS_TYPE=ext4"}}};
      added = disks.Add(disk);
    }
    // The access paths' folders exist, as on a host where the tasks have run.
    mkdir(kRoot, 0755);
    for (int d = 0; d < kDisks; ++d) {
      mkdir((std::string(kRoot) + "/t" + std::to_string(d)).c_str(), 0755);
      for (int p = 0; p < kPaths; ++p) mkdir(Path(d, p).c_str(), 0755);
    }
    if (added) {
      // Warm the caches the first measurement would otherwise fill.
      bl::BLStorageMgr scan;
      std::vector<bl::BlSanDiskInfo> seen;
      scan.ScanAllStorage(&seen, false, true);
      std::fflush(stdout);
      std::vector<std::vector<Result>> all(kCaseCount);
      bool ok = true;
      for (int r = 0; r < rounds; ++r) {
        for (Case c : cases) {
          const Result got = MeasureApart(c);
          std::printf("result %s %d %.2f %ld %ld %d %.1f\n", kCaseNames[c], r, got.ms, got.processes, got.waits_ms,
                      got.ok, got.cpu_ms);
          std::fflush(stdout);
          ok = ok && got.ok == 1;
          all[c].push_back(got);
        }
      }
      std::printf("\n%d disks x %d access paths (stop-all: %d, beside %d other mounts), %d rounds (medians)\n\n",
                  kDisks, kPaths, kStopAllDisks, kOtherMounts, rounds);
      std::printf("| case | ms | CPU ms | processes | fixed waits skipped, ms |\n|---|---|---|---|---|\n");
      for (Case c : cases) {
        std::vector<double> ms, cpu, procs, waits;
        for (const Result& got : all[c]) {
          cpu.push_back(got.cpu_ms);
          ms.push_back(got.ms);
          procs.push_back(static_cast<double>(got.processes));
          waits.push_back(static_cast<double>(got.waits_ms));
        }
        std::printf("| %s | %.1f | %.1f | %.0f | %.0f |\n", kCaseNames[c], Median(ms), Median(cpu), Median(procs),
                    Median(waits));
      }
      result = ok ? 0 : 1;
      if (!ok) std::printf("\nsome measurement failed (ok 0 above)\n");
    }
  }
  return result;
}

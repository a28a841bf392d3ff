// Mounts and unmounts on a disk that stops answering (a SAN disk whose last path
// is lost): fixture disks whose I/O the tests freeze (quv_test_freeze.h), so the
// kernel holds the mount or unmount as it would on a lost path. An unmount or a
// mount past its (shortened) limit, or ended by a stop, answers failure at once;
// what it left in the kernel is followed until it settles, and a mount that took
// effect after all is undone. Root, in a private mount namespace.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bl_child.h"
#include "bl_fs.h"
#include "bl_storage_mgr.h"
#include "bl_storage_udevdb.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"
#include "quv_test_load.h"
#include "quv_test_pinned.h"
#include "quv_util_linux.h"

namespace {

using bl::FsOp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class Pred>
bool WaitFor(Pred pred, milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// The unmount processes still in the kernel (not zombies).
std::vector<quvtest::ProcessInfo> LiveUnmounts() {
  std::vector<quvtest::ProcessInfo> live;
  for (const quvtest::ProcessInfo& p : quvtest::ProcessesNamed("umount2")) {
    if (p.state != 'Z') live.push_back(p);
  }
  return live;
}

// Sets the mounts' and unmounts' limit for one test.
class ChangeLimit {
 public:
  explicit ChangeLimit(int ms) { FsOp::SetChangeLimit(ms); }
  ~ChangeLimit() { FsOp::SetChangeLimit(0); }
};

// Thaws every frozen disk when it goes: declared after whatever may block on a
// frozen disk, so that it is released first also when an assertion fails.
class ThawOnExit {
 public:
  explicit ThawOnExit(quvtest::DiskFixtures& disks) : _disks(disks) {}
  ~ThawOnExit() { _disks.ThawAll(); }

 private:
  quvtest::DiskFixtures& _disks;
};

// Ends a stop request that a test made, also when an assertion fails.
class ResetStopOnExit {
 public:
  ~ResetStopOnExit() { bl::BlChildStop::Reset(); }
};

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  return text;
}

class FrozenDisk : public ::testing::Test {
 protected:
  // A freezable disk with an ext4 file system mounted at _dir and a file
  // written there that is still only in the page cache.
  void MountWithUnwrittenData(const std::string& serial) {
    quvtest::FixtureDisk disk = quvtest::ScsiDisk("sdq", serial, "", 65536);
    disk.parts = {{1, 2048, 20480, 0x83, "ext4", true, {}}};
    disk.freezable = true;
    ASSERT_TRUE(_disks.Add(disk));
    ASSERT_EQ(0, FsOp::mountFileSystem(_dev, _dir, _ext4));
    quvtest::WriteFile(_dir + "/data", _data);
  }

  quvtest::TempDir _tmp;
  quvtest::DiskFixtures _disks;
  std::string _dev = "/dev/sdq1", _dir = _tmp / "m", _ext4 = "ext4";
  const std::string _data = Pattern(1 << 20);
};

// Past its limit the unmount answers failure (ETIMEDOUT) and leaves its stuck
// process behind; the file system counts as settling until the thaw lets that
// process finish the unmount, with the data written.
TEST_F(FrozenDisk, AnUnmountPastItsLimitAnswersFailureAndSettlesAfterTheThaw) {
  MountWithUnwrittenData("Q-FRZ-UMOUNT");
  // The limit is 1.5 s on a quiet machine; the unmount's own process must have
  // reached the kernel by then, which takes longer on a busy one.
  const int limit_ms = quvtest::AllowedMs(1500);
  ChangeLimit limit(limit_ms);
  ThawOnExit thaw(_disks);
  ASSERT_TRUE(_disks.Freeze("sdq"));
  const auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(-1, FsOp::umountFileSystem(_dir, 0));
  const int err = errno;
  const double took = SecondsSince(start);
  EXPECT_EQ(ETIMEDOUT, err);
  EXPECT_GE(took, limit_ms / 1000.0 - 0.1);
  EXPECT_LT(took, limit_ms / 1000.0 + quvtest::AllowedSeconds(1.5));
  // The kernel may already have taken the mount out of the table: the file
  // system lives on with its data unwritten, so it is still settling.
  EXPECT_TRUE(FsOp::IsSettling(_dev));
  EXPECT_TRUE(FsOp::IsSettling("/dev/sdz9", _dir));
  EXPECT_FALSE(FsOp::IsSettling("/dev/sdz9", _tmp / "other"));
  // No mount form (the older scan's and the share mount's included) even tries
  // there meanwhile: a mount run would hang on the disk until its limit.
  const auto refused = Clock::now();
  EXPECT_EQ(-1, FsOp::mountFileSystem(_dev, _dir, _ext4));
  EXPECT_EQ(-1, mountVolume(_dev.c_str(), _dir.c_str()));
  EXPECT_EQ(BL_NET_MOUNT_FAILED,
            QuvLocalUseMount::MountPoint(_dir, _dev, _ext4, QUV_NET_STORAGE_MOUNT_PATH_LOCAL));
  EXPECT_LT(SecondsSince(refused), quvtest::AllowedSeconds(1.0));
  std::vector<quvtest::ProcessInfo> stuck = LiveUnmounts();
  ASSERT_EQ(1u, stuck.size());
  EXPECT_EQ('D', stuck[0].state);
  EXPECT_NE(getpid(), stuck[0].ppid) << "the unmount's process is no child of the caller";

  ASSERT_TRUE(_disks.Thaw("sdq"));
  EXPECT_TRUE(quvtest::ProcessEndedSoon(stuck[0].pid));
  EXPECT_TRUE(WaitFor([&] { return !FsOp::IsSettling(_dev); }, milliseconds(30000)));
  EXPECT_EQ(0, quvtest::MountCount(_dir));
  EXPECT_TRUE(LiveUnmounts().empty());
  // Nothing was lost: the unmount wrote the data back once the disk answered.
  ASSERT_EQ(0, FsOp::mountFileSystem(_dev, _dir, _ext4));
  EXPECT_TRUE(quvtest::ReadFile(_dir + "/data") == _data);
  EXPECT_EQ(0, FsOp::umountFileSystem(_dir, 0));
}

// The stop request ends a hung unmount at once, whatever its limit, and while
// the stop lasts no unmount starts.
TEST_F(FrozenDisk, TheStopRequestEndsAHungUnmountAtOnce) {
  MountWithUnwrittenData("Q-FRZ-STOP");
  ThawOnExit thaw(_disks);
  ResetStopOnExit reset;
  ASSERT_TRUE(_disks.Freeze("sdq"));
  std::thread stopper([] {
    std::this_thread::sleep_for(milliseconds(300));
    bl::BlChildStop::Request();
  });
  const auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(-1, FsOp::umountFileSystem(_dir, 0));
  const int err = errno;
  const double took = SecondsSince(start);
  stopper.join();
  EXPECT_EQ(ECANCELED, err);
  EXPECT_LT(took, quvtest::AllowedSeconds(1.5)) << "the limit is 2 min";
  EXPECT_EQ(1u, LiveUnmounts().size());

  std::string other = _tmp / "other";
  errno = 0;
  EXPECT_EQ(-1, FsOp::umountFileSystem(other, 0));
  EXPECT_EQ(ECANCELED, errno);
  EXPECT_EQ(1u, LiveUnmounts().size()) << "nothing started while stopping";
  bl::BlChildStop::Reset();

  ASSERT_TRUE(_disks.Thaw("sdq"));
  EXPECT_TRUE(WaitFor([&] { return LiveUnmounts().empty() && !FsOp::IsSettling(_dev); }, milliseconds(5000)));
}

// Status of the disk with this serial in a fresh scan; -1 when not found.
int ScannedStatus(bl::BLStorageMgr& facade, const std::string& serial) {
  std::vector<bl::BlSanDiskInfo> scan;
  if (facade.ScanAllStorage(&scan, false, true) != 0) return -1;
  for (const bl::BlSanDiskInfo& disk : scan) {
    if (disk.serial_id == serial) return disk.status;
  }
  return -1;
}

// The storage facade takes a frozen disk offline: failure within the limit,
// and again while its file system settles, when a scan still has the disk in
// use (the mount table alone would call it offline); once the disk answers,
// success.
TEST_F(FrozenDisk, TheFacadeAnswersFailureUntilTheUnmountHasSettled) {
  MountWithUnwrittenData("Q-FRZ-OFFLINE");
  bl::BLStorageMgr facade;
  // The disk's pages stay in memory, so the probes of the scans (blkid) never
  // wait on the frozen disk themselves: their own limits are another matter.
  quvtest::PinnedPages pinned_disk("/dev/sdq"), pinned_volume(_dev);
  ASSERT_TRUE(pinned_disk.ok() && pinned_volume.ok());
  ChangeLimit limit(quvtest::AllowedMs(1500));
  ThawOnExit thaw(_disks);
  ASSERT_TRUE(_disks.Freeze("sdq"));
  const auto start = Clock::now();
  EXPECT_EQ(-1, facade.offlineDisk("Q-FRZ-OFFLINE", false));
  EXPECT_LT(SecondsSince(start), quvtest::AllowedSeconds(10.0));
  EXPECT_EQ(-1, facade.offlineDisk("Q-FRZ-OFFLINE", false));
  EXPECT_EQ(1u, LiveUnmounts().size()) << "the second call started no unmount";
  EXPECT_EQ(bl::BL_DS_ONLINE, ScannedStatus(facade, "Q-FRZ-OFFLINE"));

  ASSERT_TRUE(_disks.Thaw("sdq"));
  EXPECT_TRUE(WaitFor([&] { return !FsOp::IsSettling(_dev); }, milliseconds(30000)));
  EXPECT_EQ(bl::BL_DS_OFFLINE, ScannedStatus(facade, "Q-FRZ-OFFLINE"));
  EXPECT_EQ(0, facade.offlineDisk("Q-FRZ-OFFLINE", false));
  EXPECT_EQ(0, quvtest::MountCount(_dir));
}

// An unmount, a mount and a directory check asked through links that lie on a
// file system whose disk stopped answering: looking the directory up is cut
// short by the limit as the operation itself would be, the failure is answered
// and logged, and nothing changes behind the caller's back once the disk
// answers again. A scan of the mount table does not look up a source that is a
// path on that file system.
TEST_F(FrozenDisk, ALookupThroughAFrozenDiskFailsWithinTheLimitAndChangesNothing) {
  quvtest::FixtureDisk held_disk = quvtest::ScsiDisk("sdq", "Q-FRZ-LOOKUP", "ext4");
  held_disk.freezable = true;
  ASSERT_TRUE(_disks.Add(held_disk));
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdr", "R-LOOKUP", "ext4")));
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sds", "S-LOOKUP", "ext4")));
  const std::string held = _tmp / "held", target = _tmp / "target", free_dir = _tmp / "free";
  for (const std::string& dir : {held, target, free_dir}) ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, mount("/dev/sdr", target.c_str(), "ext4", 0, nullptr));
  ASSERT_EQ(0, mount("/dev/sdq", held.c_str(), "ext4", 0, nullptr));
  const std::string to_target = held + "/to-target", to_free = held + "/to-free";
  ASSERT_EQ(0, symlink(target.c_str(), to_target.c_str()));
  ASSERT_EQ(0, symlink(free_dir.c_str(), to_free.c_str()));
  // Mounted afresh with nothing of the disk in memory (a mount reads no
  // directory), so that looking up a name in it reads the disk.
  ASSERT_EQ(0, umount2(held.c_str(), 0));
  ASSERT_EQ(0, std::system("blockdev --flushbufs /dev/sdq"));
  ASSERT_EQ(0, mount("/dev/sdq", held.c_str(), "ext4", MS_RDONLY, nullptr));
  const int limit_ms = quvtest::AllowedMs(1500);
  ChangeLimit limit(limit_ms);
  ThawOnExit thaw(_disks);
  // Lets a caller stuck on the disk go at last, so that a failing run ends:
  // well after the three limits below have run out.
  std::atomic<bool> returned{false};
  std::thread rescue([&] {
    if (!WaitFor([&] { return returned.load(); }, milliseconds(3 * limit_ms + quvtest::AllowedMs(30000)))) {
      _disks.Thaw("sdq");
    }
  });
  quvtest::LetGoOnExit let_go(&returned, &rescue);
  quvtest::CaptureFd err(2);
  ASSERT_TRUE(_disks.Freeze("sdq"));

  auto start = Clock::now();
  std::string via_link = to_target;
  errno = 0;
  EXPECT_EQ(-1, FsOp::umountFileSystem(via_link, 0));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_LT(SecondsSince(start), limit_ms / 1000.0 + quvtest::AllowedSeconds(8.5)) << "the limit is 1.5 s";
  start = Clock::now();
  std::string dev = "/dev/sds", at = to_free;
  EXPECT_EQ(-1, FsOp::mountFileSystem(dev, at, _ext4));
  EXPECT_LT(SecondsSince(start), limit_ms / 1000.0 + quvtest::AllowedSeconds(8.5)) << "the limit is 1.5 s";
  start = Clock::now();
  EXPECT_EQ(-1, FsOp::DirectoryBounded(to_free, false));
  EXPECT_LT(SecondsSince(start), limit_ms / 1000.0 + quvtest::AllowedSeconds(8.5)) << "the limit is 1.5 s";
  // A mount source that is a path on the frozen disk: a scan never looks it up.
  const std::string table = _tmp / "mtab";
  quvtest::WriteFile(table, held + "/dev-link " + free_dir + " ext4 rw 0 0\n");
  start = Clock::now();
  std::vector<std::string> dirs;
  EXPECT_EQ(0, FsOp::getMountInfo("/dev/sds", &dirs, table));
  EXPECT_TRUE(dirs.empty());
  EXPECT_LT(SecondsSince(start), quvtest::AllowedSeconds(10.0)) << "the scan waited on the disk";
  returned = true;
  rescue.join();
  int stuck = 0;
  for (const quvtest::ProcessInfo& p : quvtest::ProcessesNamed("dirlookup")) stuck += p.state == 'D';
  EXPECT_EQ(3, stuck) << "the three lookups, held on the disk";
  const std::string log = err.Peek();
  for (const std::string& op :
       {"the unmount of " + to_target, "the mount of " + to_free, "the directory check of " + to_free}) {
    EXPECT_NE(std::string::npos, log.find(op + " is not made: looking its directory up was ended by its time limit"))
        << log;
  }

  ASSERT_TRUE(_disks.Thaw("sdq"));
  EXPECT_TRUE(WaitFor(
      [] {
        for (const quvtest::ProcessInfo& p : quvtest::ProcessesNamed("dirlookup")) {
          if (p.state != 'Z') return false;
        }
        return true;
      },
      milliseconds(10000)));
  EXPECT_EQ(1, quvtest::MountCount(target)) << "not unmounted once the lookup could go on";
  EXPECT_EQ(0, quvtest::MountCount(free_dir)) << "not mounted once the lookup could go on";
  err.Stop();
}

// Access paths named in groups (one task's paths to a group), the first
// group's under a disk that stopped answering: the other group is named as
// it should be (its lookup goes on in a process of its own, not after the
// first group's limit), the first fails within its own limit. Its lookup is
// left stuck in the kernel, and until it has ended the same paths fail at
// once, with no further process stuck on the disk; after the thaw they are
// named again.
TEST_F(FrozenDisk, AGroupWhoseLookupHangsSpoilsNoOtherGroupsNames) {
  quvtest::FixtureDisk held_disk = quvtest::ScsiDisk("sdq", "Q-FRZ-GROUPS", "ext4");
  held_disk.freezable = true;
  ASSERT_TRUE(_disks.Add(held_disk));
  const std::string held = _tmp / "held", target = _tmp / "target", link = _tmp / "link";
  for (const std::string& dir : {held, target}) ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  ASSERT_EQ(0, mount("/dev/sdq", held.c_str(), "ext4", 0, nullptr));
  ASSERT_EQ(0, mkdir((held + "/d").c_str(), 0755));
  ASSERT_EQ(0, umount2(held.c_str(), 0));
  // Mounted afresh with nothing of the disk in memory, so that a lookup of a
  // name in it reads the disk.
  ASSERT_EQ(0, std::system("blockdev --flushbufs /dev/sdq"));
  ASSERT_EQ(0, mount("/dev/sdq", held.c_str(), "ext4", MS_RDONLY, nullptr));
  const std::vector<std::string> frozen = {held + "/d/a", held + "/d/b"};
  const std::vector<std::string> free = {link + "/x"};
  const int limit_ms = quvtest::AllowedMs(3000);
  ThawOnExit thaw(_disks);
  std::atomic<bool> returned{false};
  std::thread rescue([&] {
    if (!WaitFor([&] { return returned.load(); }, milliseconds(3 * limit_ms + quvtest::AllowedMs(30000)))) {
      _disks.Thaw("sdq");
    }
  });
  quvtest::LetGoOnExit let_go(&returned, &rescue);
  quvtest::CaptureFd err(2);
  ASSERT_TRUE(_disks.Freeze("sdq"));
  auto stuck = [] {
    int n = 0;
    for (const quvtest::ProcessInfo& p : quvtest::ProcessesNamed("dirnames")) n += p.state == 'D';
    return n;
  };

  auto start = Clock::now();
  std::vector<std::vector<bool>> answered;
  std::vector<std::vector<std::string>> names = FsOp::CanonicalPathGroups({frozen, free}, &answered, limit_ms);
  EXPECT_LT(SecondsSince(start), limit_ms / 1000.0 + quvtest::AllowedSeconds(8.5)) << "the limit is 3 s";
  EXPECT_EQ(names[1], std::vector<std::string>{target + "/x"});
  EXPECT_EQ(answered, (std::vector<std::vector<bool>>{{false, false}, {true}}));
  EXPECT_EQ(names[0], frozen) << "their text";
  EXPECT_EQ(1, stuck());

  // Again: the paths its stuck lookup holds fail at once, nothing more waits
  // on the disk; the other group is named.
  start = Clock::now();
  names = FsOp::CanonicalPathGroups({free, frozen}, &answered, limit_ms);
  EXPECT_LT(SecondsSince(start), quvtest::AllowedSeconds(2.0)) << "waited on the disk again";
  EXPECT_EQ(answered, (std::vector<std::vector<bool>>{{true}, {false, false}}));
  EXPECT_EQ(1, stuck());
  const std::string log = err.Peek();
  EXPECT_NE(std::string::npos, log.find("the path check of 2 paths (the first " + frozen[0] +
                                        ") is not made: looking them up was ended by its time limit"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("the path check of " + frozen[1] + " is not made: an earlier lookup of it is still held"))
      << log;
  returned = true;
  rescue.join();

  ASSERT_TRUE(_disks.Thaw("sdq"));
  // Out of the disk wait is not yet ended: the lookup holds its paths until
  // it has exited.
  auto ended = [] {
    for (const quvtest::ProcessInfo& p : quvtest::ProcessesNamed("dirnames")) {
      if (p.state != 'Z') return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(ended, milliseconds(10000)));
  names = FsOp::CanonicalPathGroups({frozen}, &answered, limit_ms);
  EXPECT_EQ(answered, (std::vector<std::vector<bool>>{{true, true}}));
  EXPECT_EQ(names[0], (std::vector<std::string>{held + "/d/a", held + "/d/b"}));
  err.Stop();
}

class CutShortMount : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every "mount" the helpers run is noted, then done by the real tool.
    _shim.Script("mount", "echo \"$*\" >> " + _tmp / "mount-calls" + "\nexec /usr/bin/mount \"$@\"");
  }
  int MountCalls() { return static_cast<int>(quvtest::Lines(quvtest::ReadFile(_tmp / "mount-calls")).size()); }

  quvtest::TempDir _tmp;
  quvtest::DiskFixtures _disks;
  quvtest::PathShim _shim;
  std::string _dir = _tmp / "m";
};

// A mount that its limit ends after it took effect (a STAND-IN mount over the
// real one: it mounts, then hangs ignoring SIGTERM) is unmounted before the
// failure is answered; one that hangs before mounting leaves nothing to undo.
TEST_F(CutShortMount, AMountThatTookEffectIsUndoneBeforeTheFailure) {
  const struct {
    bool mounts_first;
    const char* log;
  } rows[] = {
      {true, "had taken effect: unmounted"},
      {false, "left nothing mounted"},
  };
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "Q-CUT", "ext4")));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.log);
    const std::string pids = _tmp / (std::string("hung-") + (r.mounts_first ? "1" : "0"));
    _shim.Script("mount", std::string(r.mounts_first ? "/usr/bin/mount \"$@\" || exit\n" : "") +
                              "trap '' TERM\necho $$ >> " + pids + "\nsleep 100000 &\necho $! >> " + pids +
                              "\nwhile :; do sleep 1; done\n");
    // The limit cuts the stand-in short; the directory's lookup before it must
    // not run out on a busy machine.
    const int limit_ms = quvtest::AllowedMs(1000);
    ChangeLimit limit(limit_ms);
    std::string dev = "/dev/sdq", ext4 = "ext4";
    quvtest::CaptureFd err(2);
    const auto start = Clock::now();
    const int rc = FsOp::mountFileSystem(dev, _dir, ext4);
    const double took = SecondsSince(start);
    const std::string log = err.Stop();
    EXPECT_EQ(-1, rc);
    EXPECT_LT(took, limit_ms / 1000.0 + quvtest::AllowedSeconds(7.0));
    EXPECT_EQ(0, quvtest::MountCount(_dir)) << log;
    EXPECT_NE(std::string::npos, log.find(r.log)) << log;
    EXPECT_FALSE(FsOp::IsSettling(dev, _dir));
    for (pid_t pid : quvtest::ReadPids(pids)) EXPECT_TRUE(quvtest::ProcessEndedSoon(pid));
  }
}

// A real mount of a frozen disk, held in the kernel past its limit and its
// SIGKILL: once the disk answers, the kernel may fail it or complete it (then
// the watcher unmounts it). Either way nothing is left mounted, and meanwhile
// its device counts as settling and is not mounted again.
TEST_F(CutShortMount, ARealMountHeldInTheKernelLeavesNothingMountedEitherWay) {
  quvtest::FixtureDisk disk = quvtest::ScsiDisk("sdq", "Q-REAL", "ext4");
  disk.freezable = true;
  ASSERT_TRUE(_disks.Add(disk));
  // Nothing of the disk stays in memory, so the mount's first read waits on it.
  ASSERT_EQ(0, std::system("blockdev --flushbufs /dev/sdq"));
  std::string dev = "/dev/sdq", ext4 = "ext4";
  ChangeLimit limit(quvtest::AllowedMs(1000));
  ThawOnExit thaw(_disks);
  ASSERT_TRUE(_disks.Freeze("sdq"));
  quvtest::CaptureFd err(2);
  EXPECT_EQ(-1, FsOp::mountFileSystem(dev, _dir, ext4));
  std::vector<quvtest::ProcessInfo> tools = quvtest::ProcessesNamed("mount");
  ASSERT_EQ(1u, tools.size()) << "the mount tool, left unreaped in the kernel";
  EXPECT_EQ(getpid(), tools[0].ppid);
  EXPECT_EQ('D', tools[0].state);
  EXPECT_TRUE(FsOp::IsSettling(dev, _dir));
  EXPECT_EQ(-1, FsOp::mountFileSystem(dev, _dir, ext4)) << "refused while the first one settles";
  EXPECT_EQ(1, MountCalls());

  ASSERT_TRUE(_disks.Thaw("sdq"));
  EXPECT_TRUE(WaitFor([&] { return !FsOp::IsSettling(dev, _dir); }, milliseconds(15000)));
  const std::string log = err.Stop();
  EXPECT_NE(std::string::npos, log.find("ended by its time limit, is stuck in the kernel")) << log;
  EXPECT_TRUE(log.find("left nothing mounted") != std::string::npos ||
              log.find("had taken effect: unmounted") != std::string::npos)
      << log;
  EXPECT_EQ(0, quvtest::MountCount(_dir));
  waitpid(tools[0].pid, nullptr, 0);  // unless someone reaped it already
}

// A STAND-IN "mount" for a mount that takes effect after its run was cut short:
// its leader (pid appended to `leaders`) blocks in a read of the frozen gate
// disk sdr (state D, deaf to SIGKILL), while a process outside its group waits
// on the frozen task disk sdq, then runs the real mount with the same arguments
// and writes its exit status to `done`.
std::string LateMountStandIn(const std::string& leaders, const std::string& done) {
  return "echo $$ >> " + leaders + "\nsetsid -f sh -c 'dd if=/dev/sdq of=/dev/null bs=4096 count=1 " +
         "iflag=direct; /usr/bin/mount \"$@\"; echo $? > " + done + "' sh \"$@\" </dev/null >/dev/null 2>&1\n" +
         "exec dd if=/dev/sdr of=/dev/null bs=4096 count=1 iflag=direct 2>/dev/null\n";
}

// A mount that takes effect after its run was cut short, on any kernel: the
// STAND-IN mount's leader blocks in a read of a second frozen disk (the gate:
// state D, deaf to SIGKILL), while a process outside its group waits on the
// task disk and makes the real mount once that disk is thawed. The agent's path
// is the real one: the limit, the grace, the kept child, the watcher and the
// undo. The undo takes that mount and nothing else, however the directory was
// written and whatever else is mounted there; a watcher ended by a stop starts
// again at the next check.
TEST_F(CutShortMount, ALateMountIsUndoneAndNothingElse) {
  enum Other { kNone, kUnder, kOver };
  const struct {
    const char* name;
    std::string at;  // where the mount is asked for
    Other other;     // a mount the test makes at the directory
    bool stop;       // a stop request (then Reset) while the mount is held
  } rows[] = {
      {"a link to the directory, with a trailing slash", _tmp / "ln/", kNone, false},
      {"a mount under it, made while it was held", _dir, kUnder, false},
      {"a mount over it, made before the watcher looked", _dir, kOver, false},
      {"a watcher that a stop ended", _dir, kNone, true},
  };
  quvtest::FixtureDisk task = quvtest::ScsiDisk("sdq", "Q-LATE", "ext4");
  task.freezable = true;
  quvtest::FixtureDisk gate = quvtest::ScsiDisk("sdr", "Q-GATE");
  gate.freezable = true;
  ASSERT_TRUE(_disks.Add(task) && _disks.Add(gate));
  ASSERT_EQ(0, mkdir(_dir.c_str(), 0755));
  ASSERT_EQ(0, symlink(_dir.c_str(), (_tmp / "ln").c_str()));
  std::string dev = "/dev/sdq", ext4 = "ext4", other_dir = _tmp / "other", other_dev = "/dev/sdz9";
  // A second node of the task disk, as /dev/disk/by-id gives one.
  std::string alias = "/dev/quvt-late-alias";
  struct stat dev_st;
  ASSERT_EQ(0, stat(dev.c_str(), &dev_st));
  ASSERT_TRUE(quvtest::MakeNode(alias, major(dev_st.st_rdev), minor(dev_st.st_rdev)));
  // Ample for the stand-in to reach its gate on a busy machine: nothing here
  // measures time.
  ChangeLimit limit(5000);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string leaders = _tmp / "leaders", done = _tmp / "done";
    unlink(done.c_str());
    // After a failed check: once the thaw has let the late mount through,
    // nothing the row mounted stays on the directory (the folder goes with the
    // test).
    struct DetachOnExit {
      std::string dir, done;
      ~DetachOnExit() {
        WaitFor([&] { return !quvtest::ReadFile(done).empty(); }, milliseconds(20000));
        for (int i = 0; i < 8 && umount2(dir.c_str(), MNT_DETACH) == 0; ++i) {
        }
      }
    } detach{_dir, done};
    _shim.Script("mount", LateMountStandIn(leaders, done));
    ThawOnExit thaw(_disks);
    ResetStopOnExit reset;
    ASSERT_TRUE(_disks.Freeze("sdq") && _disks.Freeze("sdr"));
    quvtest::CaptureFd err(2);
    std::string at = r.at;
    EXPECT_EQ(-1, FsOp::mountFileSystem(dev, at, ext4));
    const pid_t leader = quvtest::ReadPids(leaders).back();
    ASSERT_EQ('D', quvtest::ProcessState(leader)) << "the stand-in's leader, held on the gate";
    // Refused meanwhile: its device elsewhere, and its directory as the kernel
    // names it from another device; neither runs a mount.
    const size_t runs = quvtest::ReadPids(leaders).size();
    EXPECT_EQ(-1, FsOp::mountFileSystem(dev, other_dir, ext4));
    EXPECT_EQ(-1, FsOp::mountFileSystem(alias, other_dir, ext4)) << "the device under another name";
    EXPECT_EQ(-1, FsOp::mountFileSystem(other_dev, _dir, ext4));
    EXPECT_EQ(runs, quvtest::ReadPids(leaders).size());
    if (r.other == kUnder) {
      ASSERT_EQ(0, mount("under", _dir.c_str(), "tmpfs", 0, nullptr));
    }
    if (r.stop) {
      bl::BlChildStop::Request();
      EXPECT_TRUE(WaitFor([&] { return err.Peek().find("may take effect after the stop") != std::string::npos; },
                          milliseconds(10000)));
      bl::BlChildStop::Reset();
    }

    ASSERT_TRUE(_disks.Thaw("sdq"));
    ASSERT_TRUE(WaitFor([&] { return !quvtest::ReadFile(done).empty(); }, milliseconds(20000)));
    ASSERT_EQ("0\n", quvtest::ReadFile(done)) << "the late mount";
    EXPECT_EQ(r.other == kUnder ? 2 : 1, quvtest::MountCount(_dir));
    EXPECT_TRUE(FsOp::IsSettling(dev));
    if (r.other == kOver) {
      ASSERT_EQ(0, mount("over", _dir.c_str(), "tmpfs", 0, nullptr));
    }
    ASSERT_TRUE(_disks.Thaw("sdr"));
    if (r.other == kOver) {
      // Both stay, and so do the refusals, until the mount over it is gone.
      EXPECT_TRUE(WaitFor([&] { return err.Peek().find("is covered by") != std::string::npos; },
                          milliseconds(10000)));
      EXPECT_EQ(2, quvtest::MountCount(_dir));
      EXPECT_TRUE(FsOp::IsSettling(dev));
      EXPECT_TRUE(FsOp::IsSettling(other_dev, _dir));
      EXPECT_EQ(0, umount2(_dir.c_str(), 0)) << "the test's own mount over it";
    }
    EXPECT_TRUE(WaitFor([&] { return !FsOp::IsSettling(dev, _dir); }, milliseconds(15000)));
    const std::string log = err.Stop();
    EXPECT_NE(std::string::npos, log.find("had taken effect: unmounted")) << log;
    EXPECT_EQ(std::string::npos, log.find("left nothing mounted")) << log;
    EXPECT_EQ(r.other == kUnder ? 1 : 0, quvtest::MountCount(_dir)) << "only the late mount is gone";
    if (r.other == kUnder) {
      EXPECT_EQ(0, umount2(_dir.c_str(), 0)) << "the test's own mount under it";
    }
    waitpid(leader, nullptr, 0);  // unless someone reaped it already
  }
}

// While a cut-short mount is held, someone binds a part of the same file
// system (mounted elsewhere) at the directory. That bind mount is no mount of
// the whole device, so it is not the late mount: it stays, and nothing is said
// to have taken effect. (The late mount itself cannot land on it: the kernel
// refuses a file system over itself; should a kernel let it, it alone is
// undone.)
TEST_F(CutShortMount, ABindMountOfAPartOfTheSameFileSystemIsLeftAlone) {
  quvtest::FixtureDisk task = quvtest::ScsiDisk("sdq", "Q-BIND", "ext4");
  task.freezable = true;
  quvtest::FixtureDisk gate = quvtest::ScsiDisk("sdr", "Q-BIND-GATE");
  gate.freezable = true;
  ASSERT_TRUE(_disks.Add(task) && _disks.Add(gate));
  const std::string elsewhere = _tmp / "elsewhere", part = elsewhere + "/part";
  const std::string leaders = _tmp / "leaders", done = _tmp / "done";
  ASSERT_EQ(0, mkdir(_dir.c_str(), 0755));
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
  ASSERT_EQ(0, mount("/dev/sdq", elsewhere.c_str(), "ext4", 0, nullptr));
  struct DetachOnExit {
    std::string dir, elsewhere, done;
    ~DetachOnExit() {
      WaitFor([&] { return !quvtest::ReadFile(done).empty(); }, milliseconds(20000));
      for (int i = 0; i < 8 && umount2(dir.c_str(), MNT_DETACH) == 0; ++i) {
      }
      umount2(elsewhere.c_str(), MNT_DETACH);
    }
  } detach{_dir, elsewhere, done};
  ASSERT_EQ(0, mkdir(part.c_str(), 0755));
  quvtest::WriteFile(part + "/marker", "part");
  {
    // Written out, so the frozen disk holds no journal commit of it.
    const int fd = open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, syncfs(fd));
    close(fd);
  }
  _shim.Script("mount", LateMountStandIn(leaders, done));
  ChangeLimit limit(5000);
  ThawOnExit thaw(_disks);
  ASSERT_TRUE(_disks.Freeze("sdq") && _disks.Freeze("sdr"));
  quvtest::CaptureFd err(2);
  std::string dev = "/dev/sdq", ext4 = "ext4";
  EXPECT_EQ(-1, FsOp::mountFileSystem(dev, _dir, ext4));
  const pid_t leader = quvtest::ReadPids(leaders).back();
  ASSERT_EQ('D', quvtest::ProcessState(leader)) << "the stand-in's leader, held on the gate";
  ASSERT_EQ(0, mount(part.c_str(), _dir.c_str(), nullptr, MS_BIND, nullptr));

  ASSERT_TRUE(_disks.Thaw("sdq"));
  ASSERT_TRUE(WaitFor([&] { return !quvtest::ReadFile(done).empty(); }, milliseconds(20000)));
  const bool landed = quvtest::ReadFile(done) == "0\n";
  ASSERT_TRUE(_disks.Thaw("sdr"));
  EXPECT_TRUE(WaitFor([&] { return !FsOp::IsSettling(dev, _dir); }, milliseconds(15000)));
  const std::string log = err.Stop();
  EXPECT_EQ(1, quvtest::MountCount(_dir)) << log;
  EXPECT_EQ("part", quvtest::ReadFile(_dir + "/marker")) << "the bind mount is what the directory shows";
  if (landed) {
    EXPECT_NE(std::string::npos, log.find("had taken effect: unmounted")) << log;
  } else {
    EXPECT_NE(std::string::npos, log.find("left nothing mounted")) << log;
    EXPECT_EQ(std::string::npos, log.find("had taken effect")) << log;
  }
  waitpid(leader, nullptr, 0);  // unless someone reaped it already
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

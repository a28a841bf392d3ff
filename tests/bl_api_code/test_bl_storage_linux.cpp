// The storage facade on fixture disks (loop devices with ext4 and ext3 file
// systems) inside a private mount namespace; the machine's own disk is only
// scanned and refused.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "bl_fs.h"
#include "bl_storage_mgr.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"
#include "quv_test_root_disk.h"

using quvtest::DirectoryHolder;
using quvtest::FixtureDisk;
using quvtest::IsMountPoint;

namespace {

const char kOwnSerial[] = "QUV-OWN-FIXTURE";

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quvtest::GiveRootDiskItsOwnSerial(kOwnSerial));
    FixtureDisk layout = quvtest::ScsiDisk("sdq", "Q-FACADE", "", 65536);
    // An empty type for the whole disk spares the blkid and bl_lsblk runs that
    // every lookup would otherwise make for it (those have tests of their own).
    layout.udev.push_back("ID_FS_TYPE=");
    layout.parts = {{1, 2048, 20480, 0x83, "ext4", true, {"ID_FS_TYPE=ext4"}},
                    {5, 24576, 20480, 0x83, "ext3", true, {"ID_FS_TYPE=ext3"}}};
    ASSERT_TRUE(_disks.Add(layout));
    // The tools the facade runs are noted with the number of mounts at that
    // moment, then run for real.
    const std::string log = _tmp / "calls";
    for (const char* tool : {"lsof", "fuser", "mount"}) {
      _shim.Script(tool, std::string("echo \"") + tool + " $* [$(wc -l < /proc/self/mounts)]\" >> '" + log +
                             "'\nexec /usr/bin/" + tool + " \"$@\"");
    }
  }
  std::string Calls() { return quvtest::ReadFile(_tmp / "calls"); }
  // The forced offline ran the tool on `dir`: its call is noted, or the
  // offline's `log` says it was ended at its time limit (on a busy host it
  // may not get as far as the call in that time).
  bool Ran(const std::string& tool, const std::string& dir, const std::string& log) {
    const std::string call = tool == "lsof" ? " -- " + dir + " [" : "fuser -k -m " + dir + " [";
    return Calls().find(call) != std::string::npos ||
           log.find((tool == "lsof" ? "lsof " : "fuser -k -m ") + dir + " ran past its ") != std::string::npos;
  }
  int Mounts() {
    std::istringstream lines(quvtest::ReadFile("/proc/self/mounts"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) ++n;
    return n;
  }
  bl::BlSanVolumeInfo Volume(unsigned long long offset, std::vector<std::string> paths) {
    bl::BlSanVolumeInfo v;
    v.disk_offset = offset;
    v.accessPath = std::move(paths);
    return v;
  }

  bl::BLStorageMgr _mgr;
  quvtest::TempDir _tmp;
  quvtest::DiskFixtures _disks;  // detaches its mounts before _tmp goes
  quvtest::PathShim _shim;
};

TEST_F(FacadeTest, TheMachinesOwnDiskIsListedAndNeverTakenOffline) {
  std::vector<bl::BlSanDiskInfo> disks(1);
  EXPECT_EQ(_mgr.ScanAllStorage(&disks, false, true), -1);
  EXPECT_EQ(disks.size(), 1u);
  quvtest::RootDisk root;
  std::string why_not;
  if (!quvtest::FindScannedRootDisk(&root, &why_not)) GTEST_SKIP() << why_not;
  disks.clear();
  ASSERT_EQ(_mgr.ScanAllStorage(&disks, false, true), 0);
  const bl::BlSanDiskInfo* own = nullptr;
  for (const bl::BlSanDiskInfo& d : disks) {
    if (d.disk_name == root.disk) own = &d;
  }
  ASSERT_NE(own, nullptr) << root.disk;
  EXPECT_EQ(own->serial_id, kOwnSerial);
  EXPECT_EQ(_mgr.offlineDisk(kOwnSerial, true), -1);
  EXPECT_EQ(_mgr.offlineDisk(kOwnSerial, false), -1);
  EXPECT_TRUE(IsMountPoint("/"));
  EXPECT_EQ(Calls(), "");  // nothing was run against it
  // Taken offline with a task disk listed before it: that one still goes.
  const std::string task = _tmp / "task";
  ASSERT_EQ(mkdir(task.c_str(), 0755), 0);
  ASSERT_EQ(mount("/dev/sdq1", task.c_str(), "ext4", 0, nullptr), 0);
  EXPECT_EQ(_mgr.offlineDisks({"Q-FACADE", kOwnSerial}, false), -1);
  EXPECT_FALSE(IsMountPoint(task));
  EXPECT_TRUE(IsMountPoint("/"));
  // A disk listed after the refused one is the caller's all the same: its
  // volume inside an earlier one goes with it, as a volume (with force, its
  // users ended as a volume's are), and is never left in use.
  FixtureDisk later = quvtest::ScsiDisk("sdr", "R-FACADE", "ext4");
  later.udev.push_back("ID_FS_TYPE=ext4");
  ASSERT_TRUE(_disks.Add(later));
  const std::string inner = task + "/m";
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    ASSERT_EQ(mount("/dev/sdq1", task.c_str(), "ext4", 0, nullptr), 0);
    mkdir(inner.c_str(), 0755);
    ASSERT_EQ(mount("/dev/sdr", inner.c_str(), "ext4", 0, nullptr), 0);
    std::unique_ptr<DirectoryHolder> user;
    if (force) user = std::make_unique<DirectoryHolder>(inner);
    EXPECT_EQ(_mgr.offlineDisks({"Q-FACADE", kOwnSerial, "R-FACADE"}, force), -1);
    EXPECT_EQ(quvtest::MountCount(inner) + quvtest::MountCount(task), 0);
    if (user) {
      EXPECT_TRUE(user->WasKilled());
    }
    EXPECT_TRUE(IsMountPoint("/"));
    const int free_fd = open("/dev/sdr", O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(free_fd, 0) << "nothing holds the later disk's file system";
    if (free_fd >= 0) close(free_fd);
    while (umount2(inner.c_str(), MNT_DETACH) == 0 || umount2(task.c_str(), MNT_DETACH) == 0) {
    }
  }
}

TEST_F(FacadeTest, ADiskThatIsNotThereIsOfflineAScanThatFailsIsNot) {
  EXPECT_EQ(_mgr.offlineDisk("NO-SUCH-SERIAL", true), 0);
  EXPECT_EQ(_mgr.offlineDisk("", true), 0);
  EXPECT_EQ(Calls(), "");
  // A disk whose size cannot be read is not known to be unmounted.
  FixtureDisk unreadable;
  unreadable.name = "sdv";
  unreadable.loop = false;
  unreadable.udev = {"ID_SERIAL_SHORT=V-UNREADABLE"};
  ASSERT_TRUE(_disks.Add(unreadable));
  ASSERT_EQ(unlink("/sys/block/sdv/size"), 0);
  EXPECT_EQ(_mgr.offlineDisk("V-UNREADABLE", false), -1);
  int rc = quvtest::RunInPrivateMountNamespace([]() {
    if (mount("tmpfs", "/sys", "tmpfs", 0, nullptr) != 0) return 99;
    bl::BLStorageMgr mgr;
    std::vector<bl::BlSanDiskInfo> disks;
    return mgr.offlineDisk("Q-FACADE", false) == -1 && mgr.ScanAllStorage(&disks, false, true) == -1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(FacadeTest, OnlineThenOfflineMountsAndUnmountsEveryAccessPath) {
  bl::BlSanDiskInfo record;
  record.serial_id = "Q-FACADE";
  record.vol_info = {Volume(2048, {_tmp / "a1", _tmp / "a2"}), Volume(24576, {_tmp / "b"})};
  ASSERT_EQ(_mgr.onlineDisk(record), 0);
  for (const char* dir : {"a1", "a2", "b"}) EXPECT_TRUE(IsMountPoint(_tmp / dir)) << dir;
  std::vector<bl::BlSanDiskInfo> disks;
  ASSERT_EQ(_mgr.ScanAllStorage(&disks, false, true), 0);
  bool seen = false;
  for (const bl::BlSanDiskInfo& d : disks) {
    if (d.serial_id != "Q-FACADE") continue;
    seen = true;
    EXPECT_EQ(d.status, bl::BL_DS_ONLINE);
    ASSERT_EQ(d.vol_info.size(), 3u);
    EXPECT_EQ(d.vol_info[2].file_system_type, bl::FS_EXT3);
    EXPECT_EQ(d.vol_info[2].accessPath, std::vector<std::string>{_tmp / "b"});
  }
  EXPECT_TRUE(seen);
  ASSERT_EQ(_mgr.offlineDisk("Q-FACADE", false), 0);
  for (const char* dir : {"a1", "a2", "b"}) EXPECT_FALSE(IsMountPoint(_tmp / dir)) << dir;
  EXPECT_EQ(Calls().find("lsof"), std::string::npos);  // no force, nothing killed
  // Offline again: nothing mounted, nothing to do.
  EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", true), 0);
  EXPECT_EQ(Calls().find("fuser"), std::string::npos);
  EXPECT_EQ(_mgr.onlineDisk(record), 0);
  EXPECT_EQ(_mgr.umountVolume(record.vol_info), 0);
  for (const char* dir : {"a1", "a2", "b"}) EXPECT_FALSE(IsMountPoint(_tmp / dir)) << dir;
  EXPECT_EQ(_mgr.umountVolume(record.vol_info), -1);
}

// A volume frozen with nobody working on it (a backup tool's snapshot freeze)
// is thawed before its unmount, plain or forced: unmounted frozen, the kernel
// would keep it frozen and its device held, with no path left to thaw it by.
TEST_F(FacadeTest, AFrozenVolumeWithoutUsersIsThawedAndItsDeviceFreed) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "plain");
    const std::string dir = _tmp / (force ? "frozen-forced" : "frozen-plain");
    bl::BlSanDiskInfo record;
    record.serial_id = "Q-FACADE";
    record.vol_info = {Volume(2048, {dir})};
    ASSERT_EQ(_mgr.onlineDisk(record), 0);
    ASSERT_EQ(std::system(("fsfreeze -f '" + dir + "'").c_str()), 0);
    quvtest::CaptureFd err(2);
    EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", force), 0);
    const std::string log = err.Stop();
    EXPECT_FALSE(IsMountPoint(dir));
    EXPECT_NE(log.find("was frozen: it is thawed"), std::string::npos) << log;
    const int fd = open("/dev/sdq1", O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "the device is still held: " << strerror(errno);
    if (fd >= 0) {
      close(fd);
    } else {
      // Left frozen by a failure: mounted again, the same file system can be thawed.
      std::system(("mount /dev/sdq1 '" + dir + "' && fsfreeze -u '" + dir + "'; umount '" + dir + "'").c_str());
    }
    if (IsMountPoint(dir)) {
      std::system(("fsfreeze -u '" + dir + "'; umount '" + dir + "'").c_str());
    }
  }
}

TEST_F(FacadeTest, ForcedOfflineKillsTheUsersOfExactlyThatMount) {
  const std::string first = _tmp / "vol one", second = _tmp / "vol2";
  bl::BlSanDiskInfo record;
  record.serial_id = "Q-FACADE";
  record.vol_info = {Volume(2048, {first}), Volume(24576, {second})};
  ASSERT_EQ(_mgr.onlineDisk(record), 0);
  quvtest::DirectoryHolder holder(first);
  quvtest::DirectoryHolder bystander(_tmp.path());  // the file system above the mounts
  std::remove((_tmp / "calls").c_str());
  quvtest::CaptureFd err(2);
  EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", true), 0);
  const std::string log = err.Stop();
  EXPECT_TRUE(holder.WasKilled());
  EXPECT_TRUE(bystander.Alive());
  EXPECT_FALSE(IsMountPoint(first));
  EXPECT_FALSE(IsMountPoint(second));
  // Per path: lsof and fuser, then the unmount, before the next path. Both
  // run beside the offline (nothing waits for them, and they may run after
  // the unmount); lsof is told to leave alone what may not answer (+e).
  std::string fusers, lsofs;
  for (const std::string& line : quvtest::Lines(Calls())) {
    (line.compare(0, 5, "lsof ") == 0 ? lsofs : fusers) += line.substr(0, line.rfind(" [")) + "\n";
  }
  for (const std::string& path : {first, second}) {
    EXPECT_TRUE(Ran("fuser", path, log)) << Calls() << log;
    EXPECT_TRUE(Ran("lsof", path, log)) << Calls() << log;
  }
  EXPECT_LE(std::count(fusers.begin(), fusers.end(), '\n'), 2) << Calls();
  EXPECT_LE(std::count(lsofs.begin(), lsofs.end(), '\n'), 2) << Calls();
}

// Volumes mounted one inside another, by partitions of one disk or across two
// disks, in every order of disks and volumes, and as the older start left them
// (the outer volume mounted over the inner one's directory): each offline
// unmounts the inner one first and leaves nothing mounted.
TEST_F(FacadeTest, NestedVolumesGoInnermostFirstWhateverTheirOrder) {
  FixtureDisk second = quvtest::ScsiDisk("sdr", "R-FACADE", "ext4");
  second.udev.push_back("ID_FS_TYPE=ext4");
  ASSERT_TRUE(_disks.Add(second));
  const struct {
    const char* name;
    const char* outer;  // mounted at P
    const char* inner;  // mounted at P/m
    bool inner_first;   // mounted before the outer one: covered by it
    std::vector<std::string> serials;
    bool force;
  } rows[] = {
      {"partition 1 at P, partition 5 inside", "/dev/sdq1", "/dev/sdq5", false, {"Q-FACADE"}, false},
      {"partition 5 at P, partition 1 inside", "/dev/sdq5", "/dev/sdq1", false, {"Q-FACADE"}, false},
      {"partition 1 covered by partition 5", "/dev/sdq5", "/dev/sdq1", true, {"Q-FACADE"}, false},
      {"the inner disk listed first", "/dev/sdq1", "/dev/sdr", false, {"R-FACADE", "Q-FACADE"}, false},
      {"the outer disk listed first", "/dev/sdq1", "/dev/sdr", false, {"Q-FACADE", "R-FACADE"}, false},
      {"the outer disk listed first, forced", "/dev/sdq1", "/dev/sdr", false, {"Q-FACADE", "R-FACADE"}, true},
      {"the inner disk covered, forced", "/dev/sdr", "/dev/sdq1", true, {"Q-FACADE", "R-FACADE"}, true},
  };
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string top = _tmp / ("n" + std::to_string(++row_no)), dir = top + "/m";
    struct DetachOnExit {
      std::string top, dir;
      ~DetachOnExit() {
        for (int round = 0; round < 3; ++round) {
          while (umount2(dir.c_str(), MNT_DETACH) == 0) {
          }
          while (umount2(top.c_str(), MNT_DETACH) == 0) {
          }
        }
      }
    } detach{top, dir};
    auto mount_at = [](const char* dev, const std::string& at) {
      mkdir(at.c_str(), 0755);
      const bool ext3 = std::string(dev) == "/dev/sdq5";
      return mount(dev, at.c_str(), ext3 ? "ext3" : "ext4", 0, nullptr) == 0;
    };
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    if (r.inner_first) {
      ASSERT_TRUE(mount_at(r.inner, dir));
    }
    ASSERT_TRUE(mount_at(r.outer, top));
    if (!r.inner_first) {
      ASSERT_TRUE(mount_at(r.inner, dir));
    }
    std::unique_ptr<DirectoryHolder> users[2];
    if (r.force) {
      users[0] = std::make_unique<DirectoryHolder>(top);
      if (!r.inner_first) users[1] = std::make_unique<DirectoryHolder>(dir);
    }
    std::remove((_tmp / "calls").c_str());

    quvtest::CaptureFd err(2);
    EXPECT_EQ(_mgr.offlineDisks(r.serials, r.force), 0);
    const std::string log = err.Stop();
    EXPECT_EQ(quvtest::MountCount(top), 0);
    EXPECT_EQ(quvtest::MountCount(dir), 0);
    // Inside first where it can be reached; under a cover, once the cover is gone.
    const size_t inner = log.find("unmounted from " + dir + "\n"), outer = log.find("unmounted from " + top + "\n");
    ASSERT_NE(inner, std::string::npos) << log;
    EXPECT_EQ(inner < outer, !r.inner_first) << log;
    if (r.force) {
      EXPECT_TRUE(users[0]->WasKilled());
      if (users[1]) {
        EXPECT_TRUE(users[1]->WasKilled());
      }
      EXPECT_TRUE(Ran("fuser", dir, log)) << Calls() << log;
    } else {
      EXPECT_EQ(Calls(), "");
    }
  }
}

// A mount of the host's own made inside a task volume is in the way of its
// unmount: a stop leaves everything as it is, a forced one detaches it and
// ends only the volume's own users. Its users work on their own file system
// and live, and so does everybody else on that file system: a bind mount of a
// folder of the root file system, whose users by file system are nearly every
// process of the machine. Run in a PID namespace of its own, so a kill by file
// system ends nothing outside it.
TEST_F(FacadeTest, AMountInsideAVolumeThatIsNotTheTasksIsDetachedByForceAndNobodyOfItsFileSystemIsEnded) {
  const struct {
    const char* name;
    bool bind_root_fs;  // else a tmpfs of its own
  } rows[] = {{"a tmpfs inside the volume", false}, {"a folder of the root file system bound inside", true}};
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string vol = _tmp / ("vol" + std::to_string(++row_no)), inner = vol + "/tmp";
    const std::string source = _tmp / ("shared" + std::to_string(row_no)), elsewhere = _tmp / "elsewhere";
    ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    mkdir(elsewhere.c_str(), 0755);
    std::remove((_tmp / "calls").c_str());
    const int rc = quvtest::RunInPrivatePidNamespace([&]() {
      if (mount("/dev/sdq1", vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
      if (mkdir(inner.c_str(), 0755) != 0 && errno != EEXIST) return 99;
      const int made = r.bind_root_fs ? mount(source.c_str(), inner.c_str(), nullptr, MS_BIND, nullptr)
                                      : mount("tmpfs", inner.c_str(), "tmpfs", 0, nullptr);
      if (made != 0) return 98;
      // On the root file system, as the test program and the tools are.
      DirectoryHolder in_inner(inner), in_vol(vol), bystander(elsewhere);

      EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", false), -1);
      EXPECT_TRUE(IsMountPoint(vol));
      EXPECT_TRUE(IsMountPoint(inner));
      EXPECT_EQ(Calls(), "");

      quvtest::CaptureFd err(2);
      EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", true), 0);
      const std::string log = err.Stop();
      EXPECT_FALSE(IsMountPoint(inner));
      EXPECT_FALSE(IsMountPoint(vol));
      EXPECT_TRUE(in_vol.WasKilled());
      EXPECT_TRUE(in_inner.LivesOn()) << "it works on its own file system";
      EXPECT_TRUE(bystander.LivesOn());
      // Only the volume's users are looked for and ended.
      EXPECT_EQ(Calls().find(inner), std::string::npos) << Calls();
      EXPECT_LE(quvtest::Lines(Calls()).size(), 2u) << Calls();
      EXPECT_TRUE(Ran("fuser", vol, log)) << Calls() << log;
      EXPECT_TRUE(Ran("lsof", vol, log)) << Calls() << log;
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// The volume's file system is still in use while no mount shows it: someone
// unmounted it lazily while a process worked in it. The disk is still in use
// and writable, so a stop fails; a forced one ends that process (a user of the
// volume's own file system) and then succeeds.
TEST_F(FacadeTest, AVolumeDetachedWhileInUseIsNotOfflineUntilItsUsersAreGone) {
  const std::string vol = _tmp / "detached";
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  ASSERT_EQ(mount("/dev/sdq1", vol.c_str(), "ext4", 0, nullptr), 0);
  DirectoryHolder user(vol);
  ASSERT_EQ(umount2(vol.c_str(), MNT_DETACH), 0);
  ASSERT_FALSE(IsMountPoint(vol));

  EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", false), -1);
  EXPECT_TRUE(user.Alive());
  EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", true), 0);
  EXPECT_TRUE(user.WasKilled());
  EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", false), 0);
}

// The agent never ends itself: when it works on a volume's file system (a
// file open there), its users are not ended and the volume stays, answered
// as a failure. The caller runs in a process of its own, which the wrong kill
// would end.
TEST_F(FacadeTest, AForcedOfflineNeverEndsTheCallerItself) {
  const std::string vol = _tmp / "own";
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  const int rc = quvtest::RunInPrivatePidNamespace([&]() {
    if (mount("/dev/sdq1", vol.c_str(), "ext4", 0, nullptr) != 0) return 99;
    const int fd = open((vol + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return 98;
    bl::BLStorageMgr mgr;
    const int offline = mgr.offlineDisk("Q-FACADE", true);
    const bool still = IsMountPoint(vol);
    close(fd);
    umount2(vol.c_str(), 0);
    return offline == -1 && still ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "128 + 9 is the caller killed";
}

// A mount of the host's own over a task volume's directory (over the volume
// itself, or over the directory above it): the directory shows another file
// system, whose users are never the volume's. A stop leaves everything; a
// forced one detaches the cover, leaving its users alone, then ends the
// volume's own users and unmounts it.
TEST_F(FacadeTest, ACoverThatIsNotTheTasksIsDetachedByForceAndItsUsersLiveOn) {
  struct stat part;
  ASSERT_EQ(stat("/dev/sdq1", &part), 0);
  const std::string number = std::to_string(major(part.st_rdev)) + ":" + std::to_string(minor(part.st_rdev));
  for (bool over_the_volume : {true, false}) {
    SCOPED_TRACE(over_the_volume ? "a tmpfs over the volume" : "a tmpfs over the directory above");
    const std::string top = _tmp / (over_the_volume ? "c1" : "c2"), dir = top + "/m";
    struct DetachOnExit {
      std::string top, dir;
      ~DetachOnExit() {
        while (umount2(dir.c_str(), MNT_DETACH) == 0 || umount2(top.c_str(), MNT_DETACH) == 0) {
        }
      }
    } detach{top, dir};
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mount("/dev/sdq1", dir.c_str(), "ext4", 0, nullptr), 0);
    DirectoryHolder volume_user(dir);
    const std::string cover = over_the_volume ? dir : top;
    ASSERT_EQ(mount("tmpfs", cover.c_str(), "tmpfs", 0, nullptr), 0);
    if (!over_the_volume) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    DirectoryHolder cover_user(dir);
    // The path shows the cover: a kill of the volume's users there hits nobody,
    // and a kill of the users of the mount there neither when that mount is
    // covered (the table still lists it).
    EXPECT_TRUE(bl::FsOp::killMountUsers(dir, nullptr, number));
    if (!over_the_volume) {
      EXPECT_TRUE(bl::FsOp::killMountUsers(dir));
    }
    EXPECT_TRUE(volume_user.Alive());
    EXPECT_TRUE(cover_user.Alive());

    EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", false), -1);
    EXPECT_EQ(quvtest::MountCount(dir) + quvtest::MountCount(top), 2);

    EXPECT_EQ(_mgr.offlineDisk("Q-FACADE", true), 0);
    EXPECT_EQ(quvtest::MountCount(dir) + quvtest::MountCount(top), 0);
    EXPECT_TRUE(volume_user.WasKilled());
    EXPECT_FALSE(cover_user.WasKilled());
  }
}

// The unmount before a start's mount takes from an access path only a mount
// of the task's disks (through whatever node, whichever partition) or a stale
// one; anything else there, on top of the task's mount or under it, stays,
// answered BL_E_MP_IN_USE before anything is unmounted.
TEST_F(FacadeTest, TheUnmountBeforeAMountTakesOnlyTheTasksOwnMounts) {
  FixtureDisk other = quvtest::ScsiDisk("sdr", "R-FACADE", "ext4");
  other.udev.push_back("ID_FS_TYPE=ext4");
  ASSERT_TRUE(_disks.Add(other));
  // Links and nodes of this test in the namespace's own /dev, gone on every way out.
  struct UnlinkOnExit {
    ~UnlinkOnExit() {
      unlink("/dev/quv-alias-q1");
      unlink("/dev/quv-vanishing");
    }
  } unlink_on_exit;
  unlink("/dev/quv-alias-q1");
  ASSERT_EQ(symlink("sdq1", "/dev/quv-alias-q1"), 0);
  struct Layer {
    const char* source;  // "tmpfs", a device, or "stale:" and a device mounted through a node then removed
    const char* type;
  };
  const struct {
    const char* name;
    std::vector<Layer> layers;  // bottom first
    std::string written;        // how the path is written: "" as it is, else its suffix
    bool by_name;               // the owner named by disk name, not serial id
    bool busy;                  // someone works in the top mount
    int result;
    int left;  // mounts left at the path
  } rows[] = {
      {"nothing mounted", {}, "", false, false, -1, 0},
      {"the task's volume", {{"/dev/sdq1", "ext4"}}, "", false, false, 0, 0},
      {"the task's volume, owner by name", {{"/dev/sdq1", "ext4"}}, "", true, false, 0, 0},
      {"another partition of the task's disk", {{"/dev/sdq5", "ext3"}}, "", false, false, 0, 0},
      {"the task's volume through another node", {{"/dev/quv-alias-q1", "ext4"}}, "", false, false, 0, 0},
      {"the task's volume, the path written with \"/\"", {{"/dev/sdq1", "ext4"}}, "/", false, false, 0, 0},
      {"a stale mount", {{"stale:/dev/sdr", "ext4"}}, "", false, false, 0, 0},
      {"a tmpfs", {{"tmpfs", "tmpfs"}}, "", false, false, bl::BL_E_MP_IN_USE, 1},
      {"another disk", {{"/dev/sdr", "ext4"}}, "", false, false, bl::BL_E_MP_IN_USE, 1},
      {"a tmpfs over the task's volume", {{"/dev/sdq1", "ext4"}, {"tmpfs", "tmpfs"}}, "", false, false,
       bl::BL_E_MP_IN_USE, 2},
      // Every mount stacked at the path is judged before any goes.
      {"the task's volume over a tmpfs", {{"tmpfs", "tmpfs"}, {"/dev/sdq1", "ext4"}}, "", false, false,
       bl::BL_E_MP_IN_USE, 2},
      {"the task's volume over a tmpfs, in use", {{"tmpfs", "tmpfs"}, {"/dev/sdq1", "ext4"}}, "", false, true,
       bl::BL_E_MP_IN_USE, 2},
      {"the task's volume over another partition of it", {{"/dev/sdq5", "ext3"}, {"/dev/sdq1", "ext4"}}, "", false,
       false, 0, 0},
      {"the task's volume over a stale mount", {{"stale:/dev/sdr", "ext4"}, {"/dev/sdq1", "ext4"}}, "", false, false,
       0, 0},
  };
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string dir = _tmp / ("u" + std::to_string(++row_no));
    struct DetachOnExit {
      std::string dir;
      ~DetachOnExit() {
        while (umount2(dir.c_str(), MNT_DETACH) == 0) {
        }
      }
    } detach{dir};
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const Layer& layer : r.layers) {
      std::string source = layer.source;
      if (source.rfind("stale:", 0) == 0) {
        struct stat st;
        ASSERT_EQ(stat(source.substr(6).c_str(), &st), 0);
        source = "/dev/quv-vanishing";
        ASSERT_EQ(mknod(source.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
        ASSERT_EQ(mount(source.c_str(), dir.c_str(), layer.type, 0, nullptr), 0);
        ASSERT_EQ(unlink(source.c_str()), 0);
        continue;
      }
      ASSERT_EQ(mount(source.c_str(), dir.c_str(), layer.type, 0, nullptr), 0) << source;
    }
    std::unique_ptr<DirectoryHolder> user;
    if (r.busy) user = std::make_unique<DirectoryHolder>(dir);
    struct stat top;
    ASSERT_EQ(stat(dir.c_str(), &top), 0);
    std::vector<bl::BlSanVolumeInfo> vols = {Volume(2048, {dir + r.written})};
    const int rc = r.by_name ? _mgr.umountTaskPaths(vols, {}, {"sdq"}) : _mgr.umountTaskPaths(vols, {"Q-FACADE"});
    EXPECT_EQ(rc, r.result);
    EXPECT_EQ(quvtest::MountCount(dir), r.left);
    struct stat now;
    if (r.left != 0 && stat(dir.c_str(), &now) == 0) {
      EXPECT_EQ(now.st_dev, top.st_dev) << "the path still shows the mount on top";
    }
    if (user) {
      EXPECT_TRUE(user->Alive());
    }
  }
  // Something else at one path of the list: nothing at all is unmounted.
  const std::string mine = _tmp / "mine", theirs = _tmp / "theirs";
  struct DetachBoth {
    std::string a, b;
    ~DetachBoth() {
      umount2(a.c_str(), MNT_DETACH);
      umount2(b.c_str(), MNT_DETACH);
    }
  } detach{mine, theirs};
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(mount("/dev/sdq1", mine.c_str(), "ext4", 0, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", theirs.c_str(), "tmpfs", 0, nullptr), 0);
  std::vector<bl::BlSanVolumeInfo> vols = {Volume(2048, {mine}), Volume(24576, {theirs})};
  EXPECT_EQ(_mgr.umountTaskPaths(vols, {"Q-FACADE"}), bl::BL_E_MP_IN_USE);
  EXPECT_TRUE(IsMountPoint(mine));
  EXPECT_TRUE(IsMountPoint(theirs));
}

TEST_F(FacadeTest, TheBootDiskIsNeverTakenOffline) {
  int rc = quvtest::RunInPrivateRoot([]() {
    if (mount("/dev/sdq1", "/boot", "ext4", 0, nullptr) != 0) return 99;
    bl::BLStorageMgr mgr;
    std::vector<bl::BlSanDiskInfo> disks;
    if (mgr.ScanAllStorage(&disks, false, true) != 0) return 98;
    int result = 0;
    for (const bl::BlSanDiskInfo& d : disks) {
      if (d.serial_id != "Q-FACADE") continue;
      if (!d.is_boot) result |= 1;
      if (d.vol_info.size() < 2 || d.vol_info[1].is_boot != 1 || d.vol_info[1].mountpath != "/boot") result |= 2;
    }
    if (mgr.offlineDisk("Q-FACADE", true) != -1) result |= 4;
    struct stat root, boot;
    if (stat("/", &root) != 0 || stat("/boot", &boot) != 0 || root.st_dev == boot.st_dev) result |= 8;
    umount2("/boot", 0);
    return result;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(FacadeTest, OnlineStopsAtTheFirstVolumeThatCannotBeMounted) {
  const std::string busy = _tmp / "busy";
  ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", busy.c_str(), "tmpfs", 0, nullptr), 0);
  bl::BlSanDiskInfo record;
  record.serial_id = "Q-FACADE";
  record.vol_info = {Volume(2048, {_tmp / "ok"}), Volume(24576, {busy})};
  EXPECT_EQ(_mgr.onlineDisk(record), -1);
  EXPECT_TRUE(IsMountPoint(_tmp / "ok"));
  EXPECT_EQ(umount2((_tmp / "ok").c_str(), 0), 0);
  EXPECT_EQ(umount2(busy.c_str(), 0), 0);  // the tmpfs, still there
  EXPECT_FALSE(IsMountPoint(busy));

  // A bad access path anywhere in the record: nothing is mounted.
  for (const std::string& bad : {std::string("/"), std::string("relative"), _tmp / "x\ny"}) {
    record.vol_info = {Volume(2048, {_tmp / "first"}), Volume(24576, {bad})};
    EXPECT_EQ(_mgr.onlineDisk(record), -1);
    EXPECT_FALSE(IsMountPoint(_tmp / "first"));
    EXPECT_EQ(_mgr.umountVolume(record.vol_info), -1);
  }
  record.vol_info.clear();
  EXPECT_EQ(_mgr.onlineDisk(record), 0);
  record.serial_id.clear();
  record.vol_info = {Volume(2048, {_tmp / "first"})};
  EXPECT_EQ(_mgr.onlineDisk(record), -1);  // an empty serial names no disk
  EXPECT_EQ(Calls().find("mount -t ext4 -o nosuid /dev/sdq1 " + _tmp / "first"), std::string::npos);
}

TEST_F(FacadeTest, MountVolumeByDiskNameAndOffset) {
  std::string dir = _tmp / "byname", disk = "sdq", empty, root = "/", none = "sdz";
  EXPECT_EQ(_mgr.mountVolume(empty, disk, 2048), -1);
  EXPECT_EQ(_mgr.mountVolume(dir, empty, 2048), -1);
  EXPECT_EQ(_mgr.mountVolume(root, disk, 2048), -1);
  EXPECT_NE(_mgr.mountVolume(dir, none, 2048), 0);
  EXPECT_EQ(_mgr.mountVolume(dir, std::string("../sdq")), -1);
  EXPECT_EQ(Calls(), "");
  ASSERT_EQ(_mgr.mountVolume(dir, disk, 24576), 0);
  EXPECT_TRUE(IsMountPoint(dir));
  int type = 0;
  EXPECT_EQ(_mgr.getDevFileSystemType("/dev/sdq5", &type), 0);
  EXPECT_EQ(type, bl::FS_EXT3);
  std::vector<bl::BlSanVolumeInfo> list{Volume(24576, {dir})};
  EXPECT_EQ(_mgr.umountVolume(list), 0);
  EXPECT_FALSE(IsMountPoint(dir));
}

TEST(FacadePlaceholders, AnswerAsOnEveryPlatform) {
  bl::BLStorageMgr mgr;
  EXPECT_EQ(mgr.init(), 0);
  EXPECT_TRUE(mgr.Run());
  int sig1 = 0, sig2 = 1;
  std::string gpt = "kept";
  EXPECT_EQ(mgr.getDiskSignature(0, sig1, gpt), 0);
  EXPECT_EQ(mgr.getDiskSignature(3, sig2, gpt), 0);
  EXPECT_EQ(sig1, sig2);
  EXPECT_EQ(gpt, "kept");
  uint32_t handle = 7;
  EXPECT_EQ(mgr.addStorageMonitor(nullptr, handle), 0);
  EXPECT_EQ(handle, 7u);
  unsigned long long size = 5;
  EXPECT_EQ(mgr.getVolumeSize("C:", size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_TRUE(mgr.monitorStorage());
  EXPECT_EQ(mgr.SetActivePartition(1, 0, true), 0);
  EXPECT_EQ(mgr.onlineDisk(1), 0);
  bl::BLStorageMonitor monitor;
  EXPECT_EQ(monitor.notifyStorageChange(1, nullptr), 0);
  mgr.destory();
  std::vector<bl::BlSanDiskInfo> disks;
  EXPECT_EQ(mgr.ScanAllStorage(&disks, false, true), -1);
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

// What the host built on a volume's file system, and users that keep coming
// back, against the storage facade's forced offline: loop devices backed by a
// file on the volume, overlays with their layers on it, swap on another
// partition of the disk, on fixture disks (loop devices) inside a private
// mount namespace; users of an overlay that hold only descriptors, a file
// system elsewhere that stops answering, and loop devices whose record cannot
// be read; users that no process's own /proc folder shows (a thread's own
// working directory or descriptor table, a thread working on after its main
// thread ended, a file registered with an io_uring) found by the walk of /proc
// and ended by the offline; the held test with status checks beside it. Kills
// happen inside a private PID namespace, so a wrong one cannot reach the test
// program.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
// QUV_TEST_TIMEOUT(1800)
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_mount_users_linux.h"
#include "bl_storage_mgr.h"
#include "bl_storage_offline_linux.h"
#include "bl_test_support.h"
#include "bl_volume_holders_linux.h"
#include "quv_test_disks.h"
#include "quv_test_freeze.h"
#include "quv_test_hold.h"
#include "quv_test_load.h"
#include "quv_test_loop.h"
#include "quv_test_volwriter.h"

using quvtest::DirectoryHolder;
using quvtest::StartShell;
using quvtest::FixtureDisk;
using quvtest::IsMountPoint;

namespace {

const char kOwnSerial[] = "QUV-OWN-FIXTURE";



class HoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quvtest::GiveRootDiskItsOwnSerial(kOwnSerial));
    FixtureDisk layout = quvtest::ScsiDisk("sdq", "Q-HOLDERS", "", 65536);
    layout.udev.push_back("ID_FS_TYPE=");
    layout.parts = {{1, 2048, 40960, 0x83, "ext4", true, {"ID_FS_TYPE=ext4"}}};
    ASSERT_TRUE(_disks.Add(layout));
    _vol = _tmp / "vol";
    ASSERT_EQ(mkdir(_vol.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((_tmp / "elsewhere").c_str(), 0755), 0);
  }

  bl::BLStorageMgr _mgr;
  quvtest::TempDir _tmp;
  quvtest::DiskFixtures _disks;  // detaches its mounts before _tmp goes
  std::string _vol;
};

// An image file on the volume mounted inside it, with a user: detached, it
// would hold the volume for as long as its user lives. A forced stop ends that
// user, unmounts the image, frees its loop device (also one not set up to free
// itself), then takes the volume, and succeeds.
TEST_F(HoldersTest, ALoopImageInsideTheVolumeGoesWithItsUserAndItsDevice) {
  const struct {
    const char* name;
    bool autoclear;
  } rows[] = {{"as mount -o loop sets it up", true}, {"a device that does not free itself", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int rc = quvtest::RunInPrivatePidNamespace([&]() {
      if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
      const std::string inner = _vol + "/mnt";
      const std::string loop = quvtest::MountImage(_vol + "/image", inner, r.autoclear);
      if (loop.empty()) return 98;
      struct stat image;
      if (stat((_vol + "/image").c_str(), &image) != 0 || !quvtest::LoopBoundTo(loop, image)) return 99;
      DirectoryHolder user(inner), bystander(_tmp / "elsewhere");

      EXPECT_EQ(_mgr.offlineDisk("Q-HOLDERS", false), -1);
      EXPECT_TRUE(IsMountPoint(inner));
      EXPECT_TRUE(user.Alive());

      EXPECT_EQ(_mgr.offlineDisk("Q-HOLDERS", true), 0);
      EXPECT_TRUE(user.WasKilled());
      EXPECT_FALSE(IsMountPoint(inner));
      EXPECT_FALSE(IsMountPoint(_vol));
      EXPECT_FALSE(quvtest::LoopBoundTo(loop, image)) << loop;
      EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1"));
      EXPECT_TRUE(bystander.LivesOn());
      umount2(inner.c_str(), MNT_DETACH);
      umount2(_vol.c_str(), MNT_DETACH);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// An overlay whose layers all lie on the volume, with a writer working in it:
// a forced stop ends the writer, unmounts the overlay and the volume, and the
// disk is free (nothing can write to it any more).
TEST_F(HoldersTest, AnOverlayWithItsLayersOnTheVolumeGoesWithItsWriter) {
  const int rc = quvtest::RunInPrivatePidNamespace([&]() {
    if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
    const std::string merged = _vol + "/merged";
    for (const char* dir : {"/lower", "/upper", "/work", "/merged"}) {
      if (mkdir((_vol + dir).c_str(), 0755) != 0) return 98;
    }
    const std::string options = "lowerdir=" + _vol + "/lower,upperdir=" + _vol + "/upper,workdir=" + _vol + "/work";
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) return 99;
    const pid_t writer = StartShell("cd '" + merged + "' && while :; do echo line >> log; sleep 0.2; done");
    if (writer <= 0) return 96;
    EXPECT_TRUE(quvtest::WaitUntil([&]() { return access((merged + "/log").c_str(), F_OK) == 0; }, 10000));

    EXPECT_EQ(_mgr.offlineDisk("Q-HOLDERS", true), 0);
    EXPECT_TRUE(quvtest::ProcessEndedSoon(writer));
    EXPECT_FALSE(IsMountPoint(merged));
    EXPECT_FALSE(IsMountPoint(_vol));
    EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1"));
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    umount2(merged.c_str(), MNT_DETACH);
    umount2(_vol.c_str(), MNT_DETACH);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
}

// What holds the volume from outside its mounts (an image on it mounted
// elsewhere, a swap file on it) is left as it is: the forced stop fails and
// its log names the holder. The volume's own users are ended all the same,
// before anything that can fail; the users of the image's mount elsewhere are
// not the volume's.
TEST_F(HoldersTest, WhatHoldsTheVolumeFromOutsideIsNamedAndOnlyTheVolumesUsersAreEnded) {
  const struct {
    const char* name;
    bool swap;  // else a loop image mounted outside the volume
    const char* logged;
  } rows[] = {{"an image on the volume mounted elsewhere", false, "loop device /dev/loop"},
              {"a swap file on the volume", true, "swap file " /* + the path */}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string outside = _tmp / "outside";
    const int rc = quvtest::RunInPrivatePidNamespace([&]() {
      if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
      const std::string file = _vol + (r.swap ? "/swapfile" : "/image");
      std::string loop;
      if (r.swap) {
        const std::string make = "dd if=/dev/zero of='" + file + "' bs=1M count=2 status=none && chmod 600 '" +
                                 file + "' && mkswap '" + file + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0 || swapon(file.c_str(), 0) != 0) return 98;
      } else {
        loop = quvtest::MountImage(file, outside, true);
        if (loop.empty()) return 98;
      }
      {
        DirectoryHolder in_vol(_vol), in_outside(r.swap ? _tmp / "elsewhere" : outside);
        quvtest::CaptureFd err(2);
        const int offline = _mgr.offlineDisk("Q-HOLDERS", true);
        const std::string log = err.Stop();
        EXPECT_EQ(offline, -1);
        EXPECT_TRUE(IsMountPoint(_vol));
        EXPECT_NE(log.find(r.logged + (r.swap ? file : std::string())), std::string::npos) << log;
        EXPECT_TRUE(in_vol.WasKilled()) << "the volume's own user";
        EXPECT_TRUE(in_outside.LivesOn());
      }
      if (r.swap) {
        EXPECT_EQ(swapoff(file.c_str()), 0);
      } else {
        EXPECT_EQ(umount2(outside.c_str(), 0), 0);
      }
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (r.swap) swapoff((_vol + "/swapfile").c_str());  // whatever happened inside
    umount2(outside.c_str(), MNT_DETACH);
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// The device number of the loop device at `loop` ("/dev/loopN"), as the
// kernel gives it; 0 when it does not.
dev_t LoopNumber(const std::string& loop) {
  unsigned major_number = 0, minor_number = 0;
  const std::string numbers = quvtest::ReadFile("/sys/class/block/" + loop.substr(5) + "/dev");
  if (sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) return 0;
  return makedev(major_number, minor_number);
}

// True while the loop device at `loop` is bound to a file.
bool Bound(const std::string& loop) {
  return !quvtest::ReadFile("/sys/class/block/" + loop.substr(5) + "/loop/backing_file").empty();
}

// Takes the nodes of the loop device at `loop` out of this /dev, as a private
// /dev copied before the device was made lacks them.
void ForgetNode(const std::string& loop) {
  const dev_t number = LoopNumber(loop);
  unlink(loop.c_str());
  unlink(("/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number))).c_str());
}

// A loop device of another mount namespace whose backing file has the same
// path there as an image on the volume would have here: the kernel's record
// tells the two apart, its path does not. Neither does a node in /dev: where
// this /dev has none for a device, it is judged all the same.
TEST_F(HoldersTest, ALoopDeviceIsJudgedByItsBackingFileNotByThePathShownForIt) {
  const struct {
    const char* name;
    bool other_namespace;
  } rows[] = {{"an image at that path in another mount namespace", true},
              {"an image on the volume, bound here", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int rc = quvtest::RunInPrivatePidNamespace([&]() {
      int report[2], hold[2];
      if (pipe(report) != 0 || pipe(hold) != 0) return 96;
      const std::string image = _vol + "/image";
      const pid_t other = r.other_namespace ? fork() : 0;
      if (other == 0 && r.other_namespace) {
        close(report[0]);
        close(hold[1]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", _vol.c_str(), "tmpfs", 0, "size=8m") != 0 ||
            std::system(("truncate -s 4M '" + image + "'").c_str()) != 0) {
          _exit(1);
        }
        int fd = -1;
        const std::string loop = quvtest::AttachLoopFile(image, LO_FLAGS_AUTOCLEAR, &fd);
        if (write(report[1], loop.c_str(), loop.size()) < 0) _exit(1);
        close(report[1]);
        char c;
        while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
      close(report[1]);
      close(hold[0]);
      std::string loop;
      int own_fd = -1;
      if (r.other_namespace) {
        // Its namespace is copied from this one before the volume is
        // mounted here, or it would hold the volume itself.
        char name[64] = {0};
        if (read(report[0], name, sizeof(name) - 1) <= 0) return 98;
        loop = name;
      }
      if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
      if (!r.other_namespace) {
        if (std::system(("truncate -s 4M '" + image + "'").c_str()) != 0) return 98;
        loop = quvtest::AttachLoopFile(image, 0, &own_fd);
      }
      if (loop.empty()) return 99;
      ForgetNode(loop);
      const bool bound_before = Bound(loop);
      {
        DirectoryHolder in_vol(_vol);
        quvtest::CaptureFd err(2);
        const int offline = _mgr.offlineDisk("Q-HOLDERS", true);
        const std::string log = err.Stop();
        EXPECT_TRUE(bound_before);
        if (r.other_namespace) {
          EXPECT_EQ(offline, 0) << log;
          EXPECT_FALSE(IsMountPoint(_vol));
          EXPECT_TRUE(in_vol.WasKilled());
          EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other namespace's process lives";
          EXPECT_TRUE(Bound(loop)) << "its loop device is left alone";
        } else {
          EXPECT_EQ(offline, -1);
          EXPECT_TRUE(IsMountPoint(_vol));
          EXPECT_NE(log.find("loop device " + loop + " backed by"), std::string::npos) << log;
          EXPECT_TRUE(in_vol.WasKilled()) << "the volume's own user";
        }
      }
      close(hold[1]);
      if (own_fd >= 0) {
        ioctl(own_fd, LOOP_CLR_FD, 0);
        close(own_fd);
      }
      if (other > 0) waitpid(other, nullptr, 0);
      umount2(_vol.c_str(), MNT_DETACH);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// The loop devices whose record a worker of this process is asking for and
// has not ended: one stuck on a device keeps asking.
int LoopWorkers() {
  int n = 0;
  for (const quvtest::ProcessInfo& p : quvtest::ProcessesNamed("loopstatus")) n += p.state != 'Z';
  return n;
}

// Loop devices opened through nodes that lead into a FUSE file system that
// stopped answering, frozen with its attributes: each one waits there.
// In this test's own /dev only: anywhere else, they answer.
struct StuckLoops {
  explicit StuckLoops(const std::string& dir) : image(dir + ".img") {
    quvtest::WriteFile(image, std::string(4096, 'x'));
    served.reset(new quvtest::FreezableImage(image, dir));
  }
  // A new loop device over a file of its own, whose nodes here lead into it.
  std::string Add() {
    loops.emplace_back(new quvtest::LoopDevice(1 << 20));
    if (!served->ok() || !loops.back()->ok()) return "";
    nodes.emplace_back(new quvtest::StuckLoopNodes(loops.back()->path(), served->path()));
    return nodes.back()->ok() ? loops.back()->path() : "";
  }
  // Frozen, and its cached attributes run out (a second, the FUSE default):
  // from then on an open through those nodes waits.
  bool Freeze() {
    if (!served->Freeze(true)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return true;
  }
  // Thawed, once whatever waited there has ended.
  bool Thaw() {
    served->Thaw();
    return quvtest::WaitUntil([]() { return LoopWorkers() == 0; }, 10000);
  }
  ~StuckLoops() {
    served->Thaw();
    nodes.clear();
    loops.clear();
  }

  std::string image;
  std::unique_ptr<quvtest::FreezableImage> served;
  std::vector<std::unique_ptr<quvtest::LoopDevice>> loops;
  std::vector<std::unique_ptr<quvtest::StuckLoopNodes>> nodes;
};

// Loop devices bound after the disk whose record cannot be read: opening each
// one waits on a file system that stopped answering. Each counts as possibly
// bound to the disk. The devices behind them are read all the same: one bound
// to the disk's node is named by a plain stop, which unmounts nothing, and
// freed by a forced one, which takes the volume and ends its user but answers
// -1 naming the one it cannot tell; an image on the volume bound here is
// named, and only the volume's own user is ended, however many cannot be read. A stuck one is not
// asked again while its worker waits, and no stop waits past its bound.
TEST_F(HoldersTest, LoopDevicesThatCannotBeReadKeepTheDiskAndHideNoOthers) {
  const struct {
    const char* name;
    int stuck;
    bool over_node;  // a loop device bound to the disk's node after them, else an image on the volume
  } rows[] = {{"one of them and a loop device over the disk's node", 1, true},
              {"a dozen of them and an image on the volume", 12, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int rc = quvtest::RunInPrivatePidNamespace([&]() {
      std::vector<std::string> stuck;
      StuckLoops frozen(_tmp / "stuck");
      for (int i = 0; i < r.stuck; ++i) stuck.push_back(frozen.Add());
      if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
      const std::string backing = r.over_node ? "/dev/sdq" : _vol + "/image";
      if (!r.over_node && std::system(("truncate -s 4M '" + backing + "'").c_str()) != 0) return 98;
      // Left bound and unopened, as losetup leaves it.
      int other_fd = -1;
      const std::string other = quvtest::AttachLoopFile(backing, 0, &other_fd);
      if (other_fd >= 0) close(other_fd);
      struct stat backing_st;
      if (other.empty() || stat(backing.c_str(), &backing_st) != 0) return 98;
      for (const std::string& loop : stuck) {
        if (loop.empty()) return 99;
      }
      if (!frozen.Freeze()) return 96;
      const double allowed = quvtest::AllowedSeconds(8.0);
      auto offline = [&](bool force, std::string* log) {
        quvtest::CaptureFd err(2);
        const auto start = std::chrono::steady_clock::now();
        const int result = _mgr.offlineDisk("Q-HOLDERS", force);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), allowed);
        *log = err.Stop();
        return result;
      };
      std::string log;
      if (r.over_node) {
        EXPECT_EQ(offline(false, &log), -1);
        EXPECT_TRUE(IsMountPoint(_vol));
        EXPECT_NE(log.find("the loop device " + other + " is bound to /dev/sdq"), std::string::npos) << log;
        EXPECT_NE(log.find("whether the loop device " + stuck[0] + " ("), std::string::npos) << log;
        EXPECT_EQ(LoopWorkers(), r.stuck) << "one worker stuck on each";
      }
      {
        DirectoryHolder in_vol(_vol);
        EXPECT_EQ(offline(true, &log), -1);
        for (const std::string& loop : stuck) {
          EXPECT_NE(log.find("the loop device " + loop + " ("), std::string::npos) << log;
        }
        if (r.over_node) {
          // The disk is released but for the one it cannot tell.
          EXPECT_NE(log.find("whether the loop device " + stuck[0] + " ("), std::string::npos) << log;
          EXPECT_FALSE(IsMountPoint(_vol)) << log;
          EXPECT_TRUE(in_vol.WasKilled());
          EXPECT_NE(log.find("the loop device " + other + " bound to /dev/sdq is freed"), std::string::npos) << log;
          EXPECT_FALSE(quvtest::LoopBoundTo(other, backing_st));
        } else {
          EXPECT_TRUE(IsMountPoint(_vol));
          EXPECT_NE(log.find("loop device " + other + " backed by"), std::string::npos) << log;
          EXPECT_TRUE(in_vol.WasKilled()) << "the volume's own user";
        }
      }
      EXPECT_EQ(LoopWorkers(), r.stuck) << "a stuck one is not asked again";
      EXPECT_TRUE(frozen.Thaw()) << "a worker still waits after the thaw";
      for (const std::string& loop : stuck) EXPECT_TRUE(Bound(loop)) << loop << " is left alone";
      // Once free, another test may take the number at once.
      const int bound_fd = quvtest::LoopBoundTo(other, backing_st) ? open(other.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      if (bound_fd >= 0) {
        ioctl(bound_fd, LOOP_CLR_FD, 0);
        close(bound_fd);
      }
      umount2(_vol.c_str(), MNT_DETACH);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// A loop device bound before the disk came to be (its binding's sequence
// number is below the disk's) can be bound to nothing on it: it is not read
// at all, so one whose record would not come (opening it waits on a file
// system that stopped answering) fails no stop, plain or forced, and no worker
// waits on it.
TEST(LoopsBoundBeforeTheDisk, AreNotRead) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "plain");
    const int rc = quvtest::RunInPrivatePidNamespace([&]() {
      quvtest::TempDir tmp;
      StuckLoops frozen(tmp / "stuck");
      const std::string older = frozen.Add();
      quvtest::LoopDevice disk(16 << 20);
      const std::string dir = tmp / "vol";
      if (older.empty() || !disk.MakeExt4() || mkdir(dir.c_str(), 0755) != 0 ||
          mount(disk.path().c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) {
        return 97;
      }
      if (!frozen.Freeze()) return 96;
      std::vector<bl::BlOfflineVolume> vols(1);
      vols[0].dev_path = vols[0].disk_path = disk.path();
      vols[0].access_paths = {dir};
      quvtest::CaptureFd err(2);
      const int result = bl::BlUnmountVolumes(vols, 1, force, [](size_t) { return true; });
      const std::string log = err.Stop();
      EXPECT_EQ(result, 0) << log;
      EXPECT_FALSE(IsMountPoint(dir));
      EXPECT_EQ(LoopWorkers(), 0) << "its record was asked for";
      EXPECT_EQ(log.find(older), std::string::npos) << log;
      EXPECT_TRUE(frozen.Thaw());
      umount2(dir.c_str(), MNT_DETACH);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// Loop devices bound while a stop of two disks is under way, after the first
// disk is released: over an image on the second disk's volume (it holds that
// volume from outside), and over the second disk's own node (it reaches the
// disk). Neither escapes for being newer than what the stop listed at its
// start: the first is named and the stop fails; the second fails a plain stop
// and is freed by a forced one.
TEST(LoopsBoundDuringAStop, AreJudgedAsThoseBoundBefore) {
  const struct {
    const char* name;
    bool over_node;  // else over an image on the volume
    bool force;
    int result;
    const char* logged;
  } rows[] = {
      {"over an image on the volume, forced", false, true, -1, " backed by "},
      {"over the disk's node, plain", true, false, -1, "reaches a disk taken offline"},
      {"over the disk's node, forced", true, true, 0, " is freed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int rc = quvtest::RunInPrivatePidNamespace([&]() {
      quvtest::TempDir tmp;
      quvtest::LoopDevice a(16 << 20), b(16 << 20);
      if (!a.MakeExt4() || !b.MakeExt4()) return 97;
      const std::string dir_a = tmp / "a", dir_b = tmp / "b";
      if (mkdir(dir_a.c_str(), 0755) != 0 || mkdir(dir_b.c_str(), 0755) != 0 ||
          mount(a.path().c_str(), dir_a.c_str(), "ext4", 0, nullptr) != 0 ||
          mount(b.path().c_str(), dir_b.c_str(), "ext4", 0, nullptr) != 0 ||
          std::system(("truncate -s 4M '" + dir_b + "/image'").c_str()) != 0) {
        return 98;
      }
      std::vector<bl::BlOfflineVolume> vols(2);
      vols[0].dev_path = vols[0].disk_path = a.path();
      vols[0].access_paths = {dir_a};
      vols[1].disk = 1;
      vols[1].dev_path = vols[1].disk_path = b.path();
      vols[1].access_paths = {dir_b};
      const std::string backing = r.over_node ? b.path() : dir_b + "/image";
      struct stat backing_st;
      if (stat(backing.c_str(), &backing_st) != 0) return 98;
      std::string bound;
      const auto disk_done = [&](size_t disk) {
        if (disk == 0 && bound.empty()) {
          // Left bound and unopened, as losetup leaves it.
          int fd = -1;
          bound = quvtest::AttachLoopFile(backing, 0, &fd);
          if (fd >= 0) close(fd);
        }
        return true;
      };
      quvtest::CaptureFd err(2);
      const int result = bl::BlUnmountVolumes(vols, 2, r.force, disk_done);
      const std::string log = err.Stop();
      EXPECT_FALSE(bound.empty());
      EXPECT_EQ(result, r.result) << log;
      EXPECT_FALSE(IsMountPoint(dir_a));
      EXPECT_EQ(IsMountPoint(dir_b), !r.over_node) << log;
      EXPECT_NE(log.find("loop device " + bound), std::string::npos) << log;
      EXPECT_NE(log.find(r.logged), std::string::npos) << log;
      // Once free, another test may take the number at once.
      const bool still = quvtest::LoopBoundTo(bound, backing_st);
      EXPECT_EQ(still, r.result != 0) << log;
      const int bound_fd = still ? open(bound.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      if (bound_fd >= 0) {
        ioctl(bound_fd, LOOP_CLR_FD, 0);
        close(bound_fd);
      }
      umount2(dir_b.c_str(), MNT_DETACH);
      umount2(dir_a.c_str(), MNT_DETACH);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// A user that comes back as soon as it is ended: a loop that keeps starting a
// process working in the volume. Each try of the forced unmount ends the
// volume's users again, so the stop gets through.
TEST_F(HoldersTest, AUserThatKeepsComingBackDoesNotHoldTheVolume) {
  const int rc = quvtest::RunInPrivatePidNamespace([&]() {
    if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
    const pid_t spawner =
        StartShell("while :; do sh -c 'cd \"$1\" && exec sleep 100' sh '" + _vol + "'; done");
    if (spawner <= 0) return 96;
    EXPECT_TRUE(quvtest::WaitUntil(
        [&]() {
          std::vector<quvtest::ProcessInfo> sleepers = quvtest::ProcessesNamed("sleep");
          return !sleepers.empty();
        },
        10000));

    EXPECT_EQ(_mgr.offlineDisk("Q-HOLDERS", true), 0);
    EXPECT_FALSE(IsMountPoint(_vol));
    kill(spawner, SIGKILL);
    waitpid(spawner, nullptr, 0);
    umount2(_vol.c_str(), MNT_DETACH);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
}

// An overlay inside the volume, its lower layer on a tmpfs of the host, its
// upper and work folders on the volume. Its users work from "/" and hold only
// descriptors: one reads a file of the lower layer, one appends to a file of
// the upper. Their files carry their layer's device number, not the
// overlay's, yet both are the overlay's users: the forced stop ends them,
// unmounts the overlay and the volume, and the disk is free.
TEST_F(HoldersTest, AnOverlaysUsersThatHoldOnlyDescriptorsGoWithIt) {
  const int rc = quvtest::RunInPrivatePidNamespace([&]() {
    if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
    const std::string lower = _tmp / "lower", merged = _vol + "/merged";
    if (mkdir(lower.c_str(), 0755) != 0 || mount("tmpfs", lower.c_str(), "tmpfs", 0, "size=1m") != 0) return 98;
    for (const char* dir : {"/upper", "/work", "/merged"}) {
      if (mkdir((_vol + dir).c_str(), 0755) != 0) return 98;
    }
    quvtest::WriteFile(lower + "/a", "from the host\n");
    const std::string options = "lowerdir=" + lower + ",upperdir=" + _vol + "/upper,workdir=" + _vol + "/work";
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) return 99;
    const pid_t reader = StartShell("cd / && exec 3<'" + merged + "/a' && exec sleep 1000");
    const pid_t writer =
        StartShell("cd / && exec 4>>'" + merged + "/log' && while :; do echo line >&4; sleep 0.2; done");
    if (reader <= 0 || writer <= 0) return 96;
    EXPECT_TRUE(quvtest::WaitUntil(
        [&]() {
          return access((_vol + "/upper/log").c_str(), F_OK) == 0 &&
                 access(("/proc/" + std::to_string(reader) + "/fd/3").c_str(), F_OK) == 0;
        },
        10000));

    EXPECT_EQ(_mgr.offlineDisk("Q-HOLDERS", true), 0);
    EXPECT_TRUE(quvtest::ProcessEndedSoon(reader));
    EXPECT_TRUE(quvtest::ProcessEndedSoon(writer));
    EXPECT_FALSE(IsMountPoint(merged));
    EXPECT_FALSE(IsMountPoint(_vol));
    EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1")) << "nothing writes to the disk any more";
    for (const pid_t pid : {reader, writer}) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    umount2(merged.c_str(), MNT_DETACH);
    umount2(_vol.c_str(), MNT_DETACH);
    umount2(lower.c_str(), MNT_DETACH);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
}

// A file system elsewhere on the host stops answering, even a stat (a FUSE
// file system here, an NFS share whose server is gone in the field): one
// process works in it, one holds a file of it open. A forced stop of the
// volume, mounted with a user or unmounted lazily by hand before with its
// user still in it, is not held up by them: it ends the volume's user within
// a few seconds, answers 0, and leaves the other file system's processes
// alone.
TEST_F(HoldersTest, AFileSystemElsewhereThatStopsAnsweringHoldsUpNoForcedOffline) {
  const struct {
    const char* name;
    bool detached;  // the volume unmounted lazily by hand before the stop
  } rows[] = {{"the volume mounted", false}, {"the volume unmounted lazily by hand", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int rc = quvtest::RunInPrivatePidNamespace([&]() {
      const std::string image = _tmp / "fuse.img";
      quvtest::WriteFile(image, std::string(4096, 'x'));
      quvtest::FreezableImage elsewhere(image, _tmp / "fuse");
      if (!elsewhere.ok()) return 95;
      const std::string fuse = _tmp / "fuse";
      const pid_t worker = StartShell("cd '" + fuse + "' && while :; do [ -e disk ]; sleep 0.05; done");
      const pid_t holder = StartShell("cd / && exec 3<'" + fuse + "/disk' && exec sleep 1000");
      if (worker <= 0 || holder <= 0) return 96;
      if (!quvtest::WaitUntil([&]() { return access(("/proc/" + std::to_string(holder) + "/fd/3").c_str(), F_OK) == 0; },
                              10000)) {
        return 94;
      }
      if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
      int result = -2;
      {
        DirectoryHolder user(_vol);
        if (r.detached && umount2(_vol.c_str(), MNT_DETACH) != 0) return 98;
        EXPECT_TRUE(elsewhere.Freeze(true));
        // The worker's stat is held: the file system answers no attribute request.
        EXPECT_TRUE(quvtest::WaitUntil([&]() { return elsewhere.Held() > 0; }, 10000));
        {
          quvtest::RunBeside stop([&]() { return _mgr.offlineDisk("Q-HOLDERS", true); });
          struct ThawFirst {
            quvtest::FreezableImage& image;
            ~ThawFirst() { image.Thaw(); }
          } thaw{elsewhere};
          EXPECT_TRUE(stop.EndsWithin(quvtest::AllowedMs(10000))) << "held up by the frozen file system";
          EXPECT_TRUE(elsewhere.frozen());
          elsewhere.Thaw();
          result = stop.Result();
        }
        EXPECT_TRUE(user.WasKilled());
      }
      EXPECT_EQ(result, 0);
      EXPECT_FALSE(IsMountPoint(_vol));
      EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1"));
      EXPECT_NE(quvtest::ProcessState(worker), 'Z') << "the other file system's worker is left alone";
      EXPECT_NE(quvtest::ProcessState(holder), 'Z') << "and so is its holder";
      for (const pid_t pid : {worker, holder}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      umount2(_vol.c_str(), MNT_DETACH);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// Users that no process's own /proc folder shows, each in a private PID
// namespace with the volume mounted.
class WalkUsersTest : public HoldersTest {
 protected:
  // Runs `body` there; `fs` is the volume's file system's number. The
  // namespace's result: 0 when nothing failed.
  int WithVolume(const std::function<void(dev_t fs)>& body) {
    return quvtest::RunInPrivatePidNamespace([&]() {
      if (mount("/dev/sdq1", _vol.c_str(), "ext4", 0, nullptr) != 0) return 97;
      struct stat st;
      if (stat(_vol.c_str(), &st) != 0) return 98;
      body(st.st_dev);
      umount2(_vol.c_str(), MNT_DETACH);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
  }
};

void EndAndReap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool Alive(pid_t pid) {
  const char state = quvtest::ProcessState(pid);
  return state != 0 && state != 'Z';
}

std::string ProcOf(pid_t pid) { return "/proc/" + std::to_string(pid); }

// A writer whose only use of the volume is a thread's own working directory,
// a thread's own descriptor table, or a thread working in it after the main
// thread (whose /proc links the walk reads first) ended. The walk finds it,
// ends it and only it, and the volume then unmounts.
TEST_F(WalkUsersTest, AThreadsOwnPartsMakeItsProcessAUser) {
  for (const char* mode : {"thread-cwd", "thread-fd", "leader-gone"}) {
    SCOPED_TRACE(mode);
    const int rc = WithVolume([&](dev_t fs) {
      DirectoryHolder bystander(_tmp / "elsewhere");
      const pid_t writer = quvtest::StartVolWriter(mode, _vol);
      ASSERT_GT(writer, 0);
      EXPECT_TRUE(bl::BlProcessUses(ProcOf(writer), fs));
      EXPECT_EQ(bl::BlEndFileSystemUsers(fs, 2000), 1);
      EXPECT_TRUE(quvtest::WriterEndedSoon(writer));
      EXPECT_TRUE(bystander.LivesOn());
      EndAndReap(writer);
      EXPECT_EQ(umount2(_vol.c_str(), 0), 0) << strerror(errno);
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// A writer whose only hold on the volume is a file registered with an
// io_uring, its descriptor closed, beside a process holding an io_uring with
// no file registered. The kernel names a registered file only as text, so the
// writer is no proven user: the walk for users leaves it (and the volume stays
// busy); the call for possible users ends it, names it, and leaves the other
// ring's holder alone. The volume then unmounts.
TEST_F(WalkUsersTest, ARingsRegisteredFileMakesAPossibleUserOnly) {
  if (!quvtest::RingsAvailable()) GTEST_SKIP() << "this kernel gives no io_uring";
  const int rc = WithVolume([&](dev_t fs) {
    const pid_t idle = quvtest::StartVolWriter("ring-empty", _vol);
    const pid_t writer = quvtest::StartVolWriter("ring", _vol);
    ASSERT_GT(idle, 0);
    ASSERT_GT(writer, 0);
    EXPECT_FALSE(bl::BlProcessUses(ProcOf(writer), fs));
    EXPECT_EQ(bl::BlEndFileSystemUsers(fs, 500), 0);
    EXPECT_TRUE(Alive(writer));
    EXPECT_NE(umount2(_vol.c_str(), 0), 0) << "the ring holds the volume";
    EXPECT_TRUE(bl::BlHoldsRingFiles(ProcOf(writer)));
    EXPECT_FALSE(bl::BlHoldsRingFiles(ProcOf(idle)));

    std::vector<bl::BlEndedProcess> ended;
    EXPECT_EQ(bl::BlEndRingHolders(2000, &ended), 1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].pid, writer);
    EXPECT_EQ(ended[0].command, "quvvolwriter");
    EXPECT_TRUE(quvtest::WriterEndedSoon(writer));
    EXPECT_TRUE(Alive(idle)) << "a ring with no file registered holds nothing";
    EndAndReap(writer);
    // The kernel lets go of a ring's files after its holder has ended.
    EXPECT_TRUE(quvtest::WaitUntil([&]() { return umount2(_vol.c_str(), 0) == 0; }, 5000));
    EndAndReap(idle);
  });
  EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
}

// The forced offline of the disk with each such writer on its volume: it
// ends the writer, unmounts the volume and the disk is free. A ring's holder
// goes only once no other user is left and the volume is still busy: named in
// the log; a process with a ring holding nothing, and one working elsewhere,
// live on.
TEST_F(WalkUsersTest, AForcedOfflineEndsEachOfThem) {
  const bool rings = quvtest::RingsAvailable();
  for (const char* mode : {"thread-cwd", "thread-fd", "leader-gone", "ring"}) {
    if (std::string(mode) == "ring" && !rings) continue;
    SCOPED_TRACE(mode);
    const int rc = WithVolume([&](dev_t) {
      DirectoryHolder bystander(_tmp / "elsewhere");
      const pid_t idle = rings ? quvtest::StartVolWriter("ring-empty", _tmp / "elsewhere") : 0;
      const pid_t writer = quvtest::StartVolWriter(mode, _vol);
      ASSERT_GT(writer, 0);
      ASSERT_GE(idle, 0);
      quvtest::CaptureFd err(2);
      EXPECT_EQ(_mgr.offlineDisk("Q-HOLDERS", true), 0);
      const std::string log = err.Stop();
      EXPECT_TRUE(quvtest::WriterEndedSoon(writer)) << log;
      EXPECT_FALSE(IsMountPoint(_vol));
      EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1")) << log;
      const std::string named = "process " + std::to_string(writer) + " (quvvolwriter) holds an io_uring";
      EXPECT_EQ(log.find(named) != std::string::npos, std::string(mode) == "ring") << log;
      EXPECT_TRUE(bystander.LivesOn());
      if (idle > 0) {
        EXPECT_TRUE(Alive(idle));
      }
      EndAndReap(writer);
      EndAndReap(idle);
    });
    EXPECT_EQ(rc, 0) << "128 + 9 is the test's own process killed";
  }
}

// Adds partition `number` over [start, start + sectors) of the disk open at
// `fd` as the kernel would from a table (kernels differ in the tables they
// read, BLKPG works on all).
bool AddPartition(int fd, int number, long long start, long long sectors) {
  struct blkpg_partition part;
  std::memset(&part, 0, sizeof(part));
  part.start = start * 512;
  part.length = sectors * 512;
  part.pno = number;
  struct blkpg_ioctl_arg arg;
  std::memset(&arg, 0, sizeof(arg));
  arg.op = BLKPG_ADD_PARTITION;
  arg.datalen = sizeof(part);
  arg.data = &part;
  return ioctl(fd, BLKPG, &arg) == 0;
}

// A partitioned disk with swap in use on its second partition: the disk's own
// node cannot be opened exclusively then, but that claim is the partition's,
// not a file system's holding the disk. A volume on the disk is judged held
// only by what holds that volume.
TEST(HeldUnseen, ASwapPartitionDoesNotMakeItsDiskHeld) {
  quvtest::TempDir tmp;
  const std::string image = tmp / "disk";
  ASSERT_EQ(std::system(("truncate -s 8M '" + image + "'").c_str()), 0);
  int fd = -1;
  const std::string disk = quvtest::AttachLoopFile(image, LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN, &fd);
  ASSERT_FALSE(disk.empty());
  struct DetachOnExit {
    int fd;
    ~DetachOnExit() {
      ioctl(fd, LOOP_CLR_FD, 0);
      close(fd);
    }
  } detach{fd};
  ASSERT_TRUE(AddPartition(fd, 1, 2048, 4096));
  ASSERT_TRUE(AddPartition(fd, 2, 6144, 8192));
  // The partitions' nodes, where this private /dev lacks them or has them
  // with other numbers: copied from the partitions of a device of that name
  // that another program had then (their numbers are handed out anew).
  const std::string name = disk.substr(5);
  std::string swap_part;
  for (const char* p : {"p1", "p2"}) {
    const std::string numbers = quvtest::ReadFile("/sys/class/block/" + name + p + "/dev");
    unsigned major_number = 0, minor_number = 0;
    ASSERT_EQ(sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number), 2) << name << p;
    const std::string node = disk + p;
    struct stat st;
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != makedev(major_number, minor_number)) {
      ASSERT_TRUE(quvtest::MakeNode(node, major_number, minor_number));
    }
    swap_part = node;
  }
  ASSERT_EQ(std::system(("mkswap '" + swap_part + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(swapon(swap_part.c_str(), 0), 0);
  dev_t number = 0;
  const bool disk_held = bl::BlHeldUnseen(disk, &number);
  const bool part_held = bl::BlHeldUnseen(swap_part, &number);
  const bool free_held = bl::BlHeldUnseen(disk + "p1", &number);
  EXPECT_EQ(swapoff(swap_part.c_str()), 0);
  EXPECT_FALSE(disk_held);
  EXPECT_FALSE(part_held) << "swap is no file system";
  EXPECT_FALSE(free_held);
}

// The status checks test a volume that no mount shows for a holder with the
// same exclusive open as a stop's release test does once the volume is
// unmounted. Run beside each other, neither may take the other's open for a
// holder: two testers of a free device never answer "held", and 2,000 stops
// of the volume (every 20th mounted first; each ends with the release test)
// with checks running beside them all succeed.
TEST(HeldUnseen, NoCheckBesideAStopTakesItForAHolder) {
  quvtest::TempDir tmp;
  const std::string image = tmp / "vol", dir = tmp / "mnt";
  ASSERT_EQ(std::system(("truncate -s 4M '" + image + "' && mkfs.ext2 -q -F '" + image + "'").c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  int fd = -1;
  const std::string dev = quvtest::AttachLoopFile(image, LO_FLAGS_AUTOCLEAR, &fd);
  ASSERT_FALSE(dev.empty());
  struct DetachOnExit {
    int fd;
    std::string dir;
    ~DetachOnExit() {
      umount2(dir.c_str(), MNT_DETACH);
      ioctl(fd, LOOP_CLR_FD, 0);
      close(fd);
    }
  } detach{fd, dir};

  std::atomic<bool> done(false);
  std::atomic<int> checker_held(0);
  auto checker = [&]() {
    while (!done) {
      if (bl::BLStorageMgr::VolumeHeld(dev)) ++checker_held;
    }
  };
  {
    std::thread a(checker), b(checker);
    quvtest::LetGoOnExit join_b(&done, &b), join_a(&done, &a);
    for (int i = 0; i < 20000 && checker_held == 0; ++i) {
      dev_t number = 0;
      if (bl::BlHeldUnseen(dev, &number)) ++checker_held;
    }
  }
  EXPECT_EQ(checker_held, 0) << "free, yet answered held";

  done = false;
  int refused = 0;
  {
    std::thread check(checker);
    quvtest::LetGoOnExit join(&done, &check);
    bl::BlOfflineVolume vol;
    vol.dev_path = dev;
    vol.access_paths = {dir};
    const std::vector<bl::BlOfflineVolume> vols = {vol};
    for (int i = 0; i < 2000; ++i) {
      if (i % 20 == 0) {
        // A check's open of the free device refuses the mount for that moment.
        int tries = 0;
        while (mount(dev.c_str(), dir.c_str(), "ext2", 0, nullptr) != 0 && errno == EBUSY && ++tries < 10000) {
          usleep(100);
        }
        ASSERT_TRUE(quvtest::IsMountPoint(dir)) << "mount " << i;
      }
      if (bl::BlUnmountVolumes(vols, 1, false, [](size_t) { return true; }) != 0) ++refused;
      ASSERT_FALSE(quvtest::IsMountPoint(dir)) << "stop " << i;
    }
  }
  EXPECT_EQ(refused, 0) << "stops refused because of a check beside them";
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

// The raw block volume on the test's own loop devices: transfers at offsets and
// their bounds, the exclusive lock, and the unmounting before a lock (in private
// mount namespaces, so nothing of it is seen outside the test).
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bl_test_support.h"
#include "bl_volume.h"
#include "quv_test_loop.h"

namespace {

using bl::BlVolumeLinux;
using quvtest::LoopDevice;

const uint64_t kDiskSize = 16ull << 20;

// Inside a forked child: a failed step prints what failed and gives its number.
#define CHILD_CHECK(step, cond)                                              \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "step %d failed: %s\n", step, #cond);             \
      return step;                                                           \
    }                                                                        \
  } while (0)

bool IsMounted(const std::string& dir) {
  std::string table = quvtest::ReadFile("/proc/self/mounts");
  std::string escaped;
  for (char c : dir) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  return table.find(" " + escaped + " ") != std::string::npos;
}

TEST(BlVolumeLinux, DevicePathOfAName) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"sdb1", "/dev/sdb1"},
      {"dm-3", "/dev/dm-3"},
      {"vg0-data", "/dev/mapper/vg0-data"},
      {"data--1-lv--01", "/dev/mapper/data--1-lv--01"},
      {"/dev/sdb", "/dev/sdb"},
      {"/dev/mapper/vg0-data", "/dev/mapper/vg0-data"},
      {"mapper/vg0-data", "/dev/mapper/vg0-data"},
  };
  for (const Case& c : cases) EXPECT_EQ(BlVolumeLinux::GetVolumePathByName(c.name), c.path) << c.name;
}

// The listing tool is a stand-in runner here: the real one prints neither a
// listing nested beyond the JSON reader's limit nor most of these shapes.
TEST(BlVolumeLinux, MountPointIsTheOneListedDevicesText) {
  struct Case {
    const char* what;
    std::string listing;
    int exit_code;
    const char* mount_point;
  } cases[] = {
      {"mounted", R"({"blockdevices": [{"name": "vg0-data", "mountpoint": "/srv/data"}]})", 0, "/srv/data"},
      {"swap", R"({"blockdevices": [{"name": "vg0-swap", "mountpoint": "[SWAP]"}]})", 0, "[SWAP]"},
      {"not mounted", R"({"blockdevices": [{"name": "vg0-data", "mountpoint": null}]})", 0, ""},
      {"two devices", R"({"blockdevices": [{"mountpoint": "/a"}, {"mountpoint": "/b"}]})", 0, ""},
      {"tool failed", R"({"blockdevices": [{"mountpoint": "/a"}]})", 32, ""},
      {"not JSON", "bl_lsblk: /dev/mapper/vg0-data: not a block device", 0, ""},
      {"nested beyond the reader's limit",
       "{\"blockdevices\": " + std::string(1100, '[') + std::string(1100, ']') + "}", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ran;
    BlVolumeLinux volume("vg0-data", [&](const std::vector<std::string>& argv, bl::BlExecResult* r, bool, int) {
      ran = argv;
      r->started = true;
      r->complete = true;
      r->exit_code = c.exit_code;
      r->output = c.listing;
      return c.exit_code == 0;
    });
    EXPECT_EQ(volume.GetMountPoint2(), c.mount_point) << c.what;
    EXPECT_EQ(ran, (std::vector<std::string>{"/usr/bin/bl_lsblk", "-J", "/dev/mapper/vg0-data"})) << c.what;
  }
}

TEST(BlVolumeLinux, ReadsAndWritesAtOffsetsWithinTheDevice) {
  LoopDevice disk(kDiskSize);
  ASSERT_TRUE(disk.ok());
  BlVolumeLinux volume(disk.path());
  EXPECT_EQ(volume.GetSize(), 0);
  ASSERT_TRUE(volume.Open(false));
  EXPECT_EQ(volume.GetSize(), static_cast<int64_t>(kDiskSize));

  std::vector<char> pattern(3 * 4096 + 17);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 1);
  const int64_t offset = 1 << 20;
  int64_t moved = -1;
  ASSERT_TRUE(volume.Write(pattern.data(), offset, static_cast<int64_t>(pattern.size()), &moved));
  EXPECT_EQ(moved, static_cast<int64_t>(pattern.size()));
  // The last byte of the device, with no count asked for.
  ASSERT_TRUE(volume.Write("Z", static_cast<int64_t>(kDiskSize) - 1, 1, nullptr));

  // A second object reads it back through its own descriptor.
  BlVolumeLinux reader(disk.path());
  ASSERT_TRUE(reader.Open(true));
  std::vector<char> back(pattern.size());
  ASSERT_TRUE(reader.Read(back.data(), offset, static_cast<int64_t>(back.size()), &moved));
  EXPECT_EQ(moved, static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, pattern);
  char last = 0;
  ASSERT_TRUE(reader.Read(&last, static_cast<int64_t>(kDiskSize) - 1, 1, nullptr));
  EXPECT_EQ(last, 'Z');
  // Read-only: writing fails.
  EXPECT_FALSE(reader.Write("x", 0, 1, nullptr));

  // Outside the bounds: refused without I/O.
  char buf[16];
  const int64_t size = static_cast<int64_t>(kDiskSize);
  struct Refused {
    const char* what;
    int64_t offset;
    int64_t len;
  } refused[] = {
      {"past the end", size - 8, 16},
      {"starts at the end", size, 1},
      {"negative offset", -1, 1},
      {"negative length", 0, -1},
      {"2^31 bytes", 0, int64_t(1) << 31},
      {"offset near the limit", INT64_MAX, 1},
  };
  for (const Refused& r : refused) {
    moved = -7;
    EXPECT_FALSE(volume.Read(buf, r.offset, r.len, &moved)) << r.what;
    EXPECT_FALSE(volume.Write(buf, r.offset, r.len, &moved)) << r.what;
    EXPECT_EQ(moved, -7) << r.what;
  }
  ASSERT_TRUE(reader.Read(&last, size - 1, 1, nullptr));
  EXPECT_EQ(last, 'Z');

  EXPECT_TRUE(volume.Close());
  EXPECT_TRUE(volume.Close());
  EXPECT_FALSE(volume.Read(buf, 0, 1, nullptr));  // closed
  EXPECT_TRUE(volume.UnLock());
}

TEST(BlVolumeLinux, OpenOfAMissingPathFails) {
  quvtest::TempDir dir;
  BlVolumeLinux volume(dir / "no-such-device");
  EXPECT_FALSE(volume.Open(true));
  char c;
  EXPECT_FALSE(volume.Read(&c, 0, 1, nullptr));
  EXPECT_EQ(volume.GetMountPoint(), "");
}

TEST(BlVolumeLinux, LockIsExclusiveAgainstAnotherHolder) {
  LoopDevice disk(kDiskSize);
  ASSERT_TRUE(disk.ok());
  BlVolumeLinux first(disk.path());
  BlVolumeLinux second(disk.path());
  ASSERT_TRUE(first.Lock());
  EXPECT_FALSE(second.Lock());
  // A plain open is still possible beside the lock.
  ASSERT_TRUE(second.Open(true));
  ASSERT_TRUE(first.UnLock());
  EXPECT_TRUE(second.Lock());
  EXPECT_TRUE(second.UnLock());
  EXPECT_TRUE(second.UnLock());
}

// An ext4 file system on a loop device, and a directory for its mount points.
class BlVolumeMountedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_disk.ok());
    ASSERT_TRUE(_disk.MakeExt4());
  }
  std::string MakeDir(const std::string& name) {
    std::string path = _dir / name;
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    return path;
  }

  LoopDevice _disk{kDiskSize};
  quvtest::TempDir _dir;
};

// Lock, with the seconds it took.
bool TimedLock(BlVolumeLinux& volume, double* seconds) {
  auto start = std::chrono::steady_clock::now();
  bool locked = volume.Lock();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return locked;
}

// The device mounted at two places, the first with a blank in its name and a
// process working in it: Lock kills that process (and no user of the file system
// below the mounts), unmounts both places and takes the device.
TEST_F(BlVolumeMountedTest, LockUnmountsABusyMountFromEveryPlace) {
  const std::string first = MakeDir("mount point");
  const std::string second = MakeDir("second");
  const std::string device = _disk.path();
  const std::string below = _dir.path();
  int rc = quvtest::RunInPrivateMountNamespace([&]() -> int {
    CHILD_CHECK(1, mount(device.c_str(), first.c_str(), "ext4", 0, nullptr) == 0);
    CHILD_CHECK(2, mount(device.c_str(), second.c_str(), "ext4", 0, nullptr) == 0);
    quvtest::DirectoryHolder user(first);
    quvtest::DirectoryHolder bystander(below);
    BlVolumeLinux volume(device);
    CHILD_CHECK(3, volume.GetMountPoint() == first);
    CHILD_CHECK(4, volume.Lock());
    CHILD_CHECK(5, user.WasKilled());
    CHILD_CHECK(6, bystander.Alive());
    CHILD_CHECK(7, !IsMounted(first) && !IsMounted(second));
    CHILD_CHECK(8, volume.GetMountPoint().empty());
    // The device is held: it cannot be mounted while locked.
    CHILD_CHECK(9, mount(device.c_str(), first.c_str(), "ext4", 0, nullptr) != 0);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A mount that cannot go (another mount sits inside it): the unmounting gives up
// within its bound and the lock fails.
TEST_F(BlVolumeMountedTest, LockGivesUpOnAMountThatCannotGo) {
  const std::string mnt = MakeDir("mnt");
  const std::string device = _disk.path();
  int rc = quvtest::RunInPrivateMountNamespace([&]() -> int {
    CHILD_CHECK(1, mount(device.c_str(), mnt.c_str(), "ext4", 0, nullptr) == 0);
    const std::string inner = mnt + "/inner";
    CHILD_CHECK(2, mkdir(inner.c_str(), 0755) == 0);
    CHILD_CHECK(3, mount("tmpfs", inner.c_str(), "tmpfs", 0, nullptr) == 0);
    BlVolumeLinux volume(device);
    double seconds = 0;
    CHILD_CHECK(4, !TimedLock(volume, &seconds));
    CHILD_CHECK(5, seconds < 20.0);
    CHILD_CHECK(6, IsMounted(mnt));
    umount2(inner.c_str(), MNT_DETACH);
    umount2(mnt.c_str(), MNT_DETACH);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Stand-ins: a fixture mount table (under a private tmpfs /etc) that lists the
// device at "/" after another place, since no test may mount anything there, and
// "unshare", "mountpoint" and "fuser" that only record that they ran. Nothing is
// killed or unmounted, and the lock fails.
TEST(BlVolumeLinux, ADeviceThatHoldsTheRootIsNeverUnmounted) {
  quvtest::TempDir dir;
  const std::string log = dir / "ran.log";
  int rc = quvtest::RunInPrivateMountNamespace([&]() -> int {
    quvtest::PathShim shim;
    for (const char* tool : {"unshare", "mountpoint", "fuser"}) {
      shim.Script(tool, std::string("echo ") + tool + " >> '" + log + "'");
    }
    CHILD_CHECK(1, mount("tmpfs", "/etc", "tmpfs", 0, nullptr) == 0);
    quvtest::WriteFile("/etc/mtab",
                       "/dev/quvt-root /srv/data ext4 rw 0 0\n"
                       "/dev/quvt-root / ext4 rw 0 0\n");
    BlVolumeLinux volume("/dev/quvt-root");
    CHILD_CHECK(2, volume.GetMountPoint() == "/srv/data");
    CHILD_CHECK(3, !volume.Lock());
    volume.Umount();
    CHILD_CHECK(4, quvtest::ReadFile(log).empty());
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace

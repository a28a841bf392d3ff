// Mount helpers on real loop devices with ext4 file systems, inside a private
// mount namespace with fixture disks.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mntent.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_fs.h"
#include "bl_fs_bounds_linux.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"

using bl::FsOp;

namespace {

// Directories at which the mount table says `dir` is mounted, with their sources.
std::vector<std::string> SourcesAt(const std::string& dir) {
  std::vector<std::string> sources;
  FILE* table = setmntent("/proc/self/mounts", "re");
  while (struct mntent* m = getmntent(table)) {
    if (dir == m->mnt_dir) sources.push_back(m->mnt_fsname);
  }
  endmntent(table);
  return sources;
}

// Runs `check` as on a kernel without statx (before 4.11), in a child process
// whose statx system call a seccomp filter answers with ENOSYS: glibc then
// answers through its own stand-in, as there, and the lookup's workers inherit
// the filter. What `check` answers (0 to 99), -100 when statx could not be
// taken away, -101 when the child did not end by itself.
int WithoutStatx(const std::function<int()>& check) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -101;
  if (pid == 0) {
    // No check of the architecture: the child makes native calls only.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof(code) / sizeof(code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      _exit(100);
    }
    struct statx st;
    if (statx(AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) == 0) _exit(100);
    _exit(check());
  }
  // Bounded: a child stuck for a minute is killed and counts as not ended.
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 20) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if ((got < 0 && errno != EINTR) || waited_ms >= 60 * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -101;
    }
    usleep(20 * 1000);
  }
  if (!WIFEXITED(status)) return -101;
  return WEXITSTATUS(status) == 100 ? -100 : WEXITSTATUS(status);
}

class FsOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "Q1", "ext4")));
    ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdr", "R1", "ext4")));
    // Every "mount" the helpers run is noted, then done by the real tool.
    _shim.Script("mount", "echo \"$*\" >> " + _tmp / "mount-calls" + "\nexec /usr/bin/mount \"$@\"");
  }
  std::string MountCalls() { return quvtest::ReadFile(_tmp / "mount-calls"); }

  quvtest::TempDir _tmp;
  quvtest::DiskFixtures _disks;  // detaches its mounts before _tmp goes
  quvtest::PathShim _shim;
  std::string _dev_q = "/dev/sdq", _dev_r = "/dev/sdr", _ext4 = "ext4";
};

TEST_F(FsOpTest, MountsAndUnmountsForReal) {
  std::string dir = _tmp / "data/deep";  // missing: created first
  ASSERT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), 0);
  EXPECT_EQ(SourcesAt(dir), std::vector<std::string>{"/dev/sdq"});
  EXPECT_EQ(MountCalls(), "-t ext4 -o nosuid /dev/sdq " + dir + "\n");
  EXPECT_EQ(FsOp::isMounted(_dev_q, dir + "/"), bl::BL_E_MP_CORRECT);
  EXPECT_EQ(FsOp::isMounted(_dev_r, dir), bl::BL_E_MP_IN_USE);
  EXPECT_EQ(FsOp::isMounted(_dev_q, _tmp.path()), 0);
  // Already mounted there: success without running mount again.
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), 0);
  // Held by another device that still exists: refused, nothing run.
  EXPECT_EQ(FsOp::mountFileSystem(_dev_r, dir, _ext4), -1);
  EXPECT_EQ(MountCalls(), "-t ext4 -o nosuid /dev/sdq " + dir + "\n");

  std::vector<std::string> dirs{"kept"};
  std::string second = _tmp / "second";
  ASSERT_EQ(FsOp::mountFileSystem(_dev_q, second, _ext4), 0);
  EXPECT_EQ(FsOp::getMountInfo(_dev_q, &dirs), 0);
  EXPECT_EQ(dirs, (std::vector<std::string>{"kept", dir, second}));

  EXPECT_EQ(FsOp::umountFileSystem(dir, 0), 0);
  EXPECT_EQ(FsOp::umountFileSystem(second, 0), 0);
  EXPECT_TRUE(SourcesAt(dir).empty());
  EXPECT_EQ(FsOp::umountFileSystem(dir, 0), -1);  // not mounted
  dirs.clear();
  EXPECT_EQ(FsOp::getMountInfo(_dev_q, &dirs), 0);
  EXPECT_TRUE(dirs.empty());
}

// The mounts of a block device as the mount table names them: its own mounts
// and binds of its folders, each by id and directory, nothing of another
// device; a node that is no block device cannot be told.
TEST_F(FsOpTest, TheMountsOfADeviceAreItsMountIdsAndDirectories) {
  const std::string a = _tmp / "a", b = _tmp / "b", c = _tmp / "c", t = _tmp / "t";
  for (const std::string& d : {a, b, c, t}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(mount(_dev_q.c_str(), a.c_str(), "ext4", 0, nullptr), 0);
  ASSERT_EQ(mkdir((a + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mount((a + "/sub").c_str(), b.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(_dev_r.c_str(), c.c_str(), "ext4", 0, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", t.c_str(), "tmpfs", 0, nullptr), 0);
  // The ids as /proc/self/mountinfo gives them: "id parent major:minor root dir ...".
  std::vector<std::pair<int, std::string>> table;
  for (const std::string& line : quvtest::Lines(quvtest::ReadFile("/proc/self/mountinfo"))) {
    int id = 0, parent = 0;
    char root[PATH_MAX], dir[PATH_MAX], numbers[64];
    if (sscanf(line.c_str(), "%d %d %63s %4095s %4095s", &id, &parent, numbers, root, dir) == 5) {
      table.emplace_back(id, dir);
    }
  }
  auto id_at = [&table](const std::string& dir) {
    int id = -1;
    for (const auto& row : table) id = row.second == dir ? row.first : id;
    return id;
  };
  std::vector<bl::BlMountEntry> mounts;
  ASSERT_TRUE(FsOp::MountsOfDevices({_dev_q}, &mounts));
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].dir, a);
  EXPECT_EQ(mounts[0].id, id_at(a));
  EXPECT_EQ(mounts[1].dir, b);
  EXPECT_EQ(mounts[1].id, id_at(b));
  struct stat node;
  ASSERT_EQ(stat(_dev_q.c_str(), &node), 0);
  EXPECT_EQ(mounts[0].dev, node.st_rdev);
  ASSERT_TRUE(FsOp::MountsOfDevices({_dev_q, _dev_r}, &mounts));
  EXPECT_EQ(mounts.size(), 3u);
  EXPECT_FALSE(FsOp::MountsOfDevices({"/dev/null"}, &mounts));
  EXPECT_FALSE(FsOp::MountsOfDevices({_tmp / "no-node"}, &mounts));
  for (const std::string& d : {t, c, b, a}) EXPECT_EQ(umount2(d.c_str(), 0), 0) << d;
  ASSERT_TRUE(FsOp::MountsOfDevices({_dev_q}, &mounts));
  EXPECT_TRUE(mounts.empty());
}

// The mount table's generation stays while nothing is mounted or unmounted in
// this namespace, and grows with each mount and unmount, also one made by
// another process of the namespace.
TEST_F(FsOpTest, TheMountTableTellsWhenANameMayHaveGoneStale) {
  const std::string m = _tmp / "m";
  ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
  const uint64_t quiet = FsOp::MountTableGeneration();
  EXPECT_EQ(FsOp::MountTableGeneration(), quiet);
  ASSERT_EQ(mount("tmpfs", m.c_str(), "tmpfs", 0, nullptr), 0);
  const uint64_t mounted = FsOp::MountTableGeneration();
  EXPECT_GT(mounted, quiet);
  EXPECT_EQ(FsOp::MountTableGeneration(), mounted);
  ASSERT_EQ(std::system(("umount " + m).c_str()), 0);
  EXPECT_GT(FsOp::MountTableGeneration(), mounted);
}

TEST_F(FsOpTest, AnAccessPathThroughALinkIsTheDirectoryItNames) {
  std::string real = _tmp / "real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  std::string link = _tmp / "link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Mounted at the directory the link names, as the kernel would: the mount
  // took effect and is reported so, under each spelling of the path.
  ASSERT_EQ(FsOp::mountFileSystem(_dev_q, link, _ext4), 0);
  EXPECT_EQ(SourcesAt(real), std::vector<std::string>{"/dev/sdq"});
  for (std::string dir : {link, link + "/", _tmp / "/link", real}) {
    EXPECT_EQ(FsOp::isMounted(_dev_q, dir), bl::BL_E_MP_CORRECT) << dir;
    EXPECT_EQ(FsOp::isMounted(_dev_r, dir), bl::BL_E_MP_IN_USE) << dir;
  }
  EXPECT_EQ(FsOp::mountFileSystem(_dev_r, link, _ext4), -1);
  EXPECT_EQ(MountCalls(), "-t ext4 -o nosuid /dev/sdq " + real + "\n");
  EXPECT_EQ(FsOp::umountFileSystem(real, 0), 0);
  EXPECT_TRUE(SourcesAt(real).empty());
}

TEST_F(FsOpTest, RefusedArgumentsRunNothing) {
  std::string dir = _tmp / "m";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string btrfs = "btrfs", empty, root = "/", relative = "rel/dir", nl = _tmp / "a\nb";
  std::string nul = _tmp / "a";
  nul += std::string(1, '\0') + "b";
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, dir, btrfs), -1);
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, dir, empty), -1);
  EXPECT_EQ(FsOp::mountFileSystem(empty, dir, _ext4), -1);
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, empty, _ext4), -1);
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, root, _ext4), -1);
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, relative, _ext4), -1);
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, nl, _ext4), -1);
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, nul, _ext4), -1);
  EXPECT_EQ(FsOp::umountFileSystem(root, MNT_DETACH), -1);
  EXPECT_EQ(MountCalls(), "");
  EXPECT_FALSE(quvtest::ReadFile("/proc/self/mounts").find(" / ") == std::string::npos);
  EXPECT_EQ(access(relative.c_str(), F_OK), -1);
  EXPECT_EQ(access((_tmp / "a").c_str(), F_OK), -1);
  // "/" itself is looked up as it is, not as an empty directory.
  EXPECT_EQ(FsOp::isMounted("/dev/sdq", "/"), bl::BL_E_MP_IN_USE);
  // A relative name is refused by the check as by the mount, whatever the
  // working directory holds.
  EXPECT_EQ(FsOp::isMounted("/dev/sdq", relative), -1);
  EXPECT_EQ(FsOp::isMounted("/dev/sdq", "tmp"), -1);
}

TEST_F(FsOpTest, ShellTextInAPathIsOnlyAName) {
  std::string dir = _tmp / "x;touch " + _tmp / "pwned1;$(touch " + _tmp / "pwned2)";
  ASSERT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), 0);
  EXPECT_EQ(SourcesAt(dir), std::vector<std::string>{"/dev/sdq"});
  EXPECT_EQ(access((_tmp / "pwned1").c_str(), F_OK), -1);
  EXPECT_EQ(access((_tmp / "pwned2").c_str(), F_OK), -1);
  EXPECT_EQ(FsOp::umountFileSystem(dir, 0), 0);
}

TEST_F(FsOpTest, BlanksInTheMountTableAreUnescaped) {
  std::string dir = _tmp / "with space\tand tab";
  ASSERT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), 0);
  EXPECT_NE(quvtest::ReadFile("/proc/self/mounts").find("with\\040space\\011and"), std::string::npos);
  std::vector<std::string> dirs;
  EXPECT_EQ(FsOp::getMountInfo(_dev_q, &dirs), 0);
  EXPECT_EQ(dirs, std::vector<std::string>{dir});
  EXPECT_EQ(FsOp::isMounted(_dev_q, dir), bl::BL_E_MP_CORRECT);
  EXPECT_EQ(FsOp::umountFileSystem(dir, 0), 0);
}

// The kernel writes each blank of a mount directory as "\040": a directory of
// a few thousand blanks makes a table line far longer than its path.
TEST_F(FsOpTest, ALongTableLineKeepsItsWholeDirectory) {
  std::string dir = _tmp / "long";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (int i = 0; i < 12; ++i) {
    dir += "/" + std::string(250, ' ');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(mount(_dev_q.c_str(), dir.c_str(), "ext4", 0, nullptr), 0);
  std::vector<std::string> dirs;
  EXPECT_EQ(FsOp::getMountInfo(_dev_q, &dirs), 0);
  EXPECT_EQ(dirs, std::vector<std::string>{dir});
  EXPECT_EQ(umount2(dir.c_str(), 0), 0);
}

TEST_F(FsOpTest, LinksCountAsTheNodeTheyName) {
  quvtest::FixtureDisk layout = quvtest::ScsiDisk("dm-90", "D90", "ext4");
  layout.udev.push_back("DM_NAME=vg-lv");
  ASSERT_TRUE(_disks.Add(layout));
  std::string dir = _tmp / "lv";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The table names the link, as after "mount /dev/mapper/vg-lv".
  ASSERT_EQ(mount("/dev/mapper/vg-lv", dir.c_str(), "ext4", 0, nullptr), 0);
  EXPECT_EQ(FsOp::isMounted("/dev/dm-90", dir), bl::BL_E_MP_CORRECT);
  std::vector<std::string> dirs;
  EXPECT_EQ(FsOp::getMountInfo("/dev/dm-90", &dirs), 0);
  EXPECT_EQ(dirs, std::vector<std::string>{dir});
  std::string link = "/dev/mapper/vg-lv", name;
  EXPECT_EQ(FsOp::fs_getDevByLinkDevPath(link, name), 0);
  EXPECT_EQ(name, "dm-90");
  std::string gone = "/dev/gone/sdz9";
  EXPECT_EQ(FsOp::fs_getDevByLinkDevPath(gone, name), 0);
  EXPECT_EQ(name, "sdz9");
  EXPECT_EQ(FsOp::checkIsDevLinkFile("/dev/dm-90", "/dev/mapper/vg-lv"), 0);
  EXPECT_EQ(FsOp::checkIsDevLinkFile("/dev/sdq", "/dev/mapper/vg-lv"), -1);
  EXPECT_EQ(FsOp::checkIsDevLinkFile("/dev/dm-90", "tmpfs"), -1);
  EXPECT_EQ(umount2(dir.c_str(), 0), 0);
}

TEST_F(FsOpTest, OnlyAVanishedDeviceNodeFreesItsDirectory) {
  // A tmpfs at the directory is never taken away.
  std::string dir = _tmp / "held";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_EQ(FsOp::isMounted(_dev_q, dir), bl::BL_E_MP_IN_USE);
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), -1);
  EXPECT_EQ(SourcesAt(dir), std::vector<std::string>{"tmpfs"});
  ASSERT_EQ(umount2(dir.c_str(), 0), 0);

  // A disk whose node has gone: its mount is detached lazily and the directory is free.
  struct stat st;
  ASSERT_EQ(stat("/dev/sdr", &st), 0);
  ASSERT_EQ(mknod("/dev/sdz-vanishing", S_IFBLK | 0600, st.st_rdev), 0);
  ASSERT_EQ(mount("/dev/sdz-vanishing", dir.c_str(), "ext4", 0, nullptr), 0);
  ASSERT_EQ(unlink("/dev/sdz-vanishing"), 0);
  EXPECT_EQ(FsOp::isMounted(_dev_q, dir), 0);
  EXPECT_TRUE(SourcesAt(dir).empty());
  EXPECT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), 0);
  EXPECT_EQ(SourcesAt(dir), std::vector<std::string>{"/dev/sdq"});
  EXPECT_EQ(FsOp::umountFileSystem(dir, 0), 0);
}

// Mounts stacked at one directory, bottom first: the device asked about
// (sdq), a third device (sdr), a stale mount (of sds through a node that has
// gone since) and a bind mount of a folder of sdq's file system. The top mount
// is what the directory shows, so it alone decides the answer (a folder of the
// device is not its volume); a stale mount is detached only when it is that top
// mount, and no other mount is ever removed.
TEST_F(FsOpTest, TheTopMountDecidesAndOnlyAStaleTopIsDetached) {
  enum Layer { kAsked, kThird, kStale, kFolder };
  const std::string stale = "/dev/sdz-vanishing";
  const struct {
    const char* name;
    std::vector<Layer> layers;
    int rc;                            // of mountFileSystem(sdq, dir)
    std::vector<std::string> sources;  // at the directory afterwards, bottom first
    bool runs_mount;
  } rows[] = {
      {"the device over a stale mount", {kStale, kAsked}, 0, {stale, "/dev/sdq"}, false},
      {"a third device over a stale mount", {kStale, kThird}, -1, {stale, "/dev/sdr"}, false},
      {"a stale mount over the device", {kAsked, kStale}, 0, {"/dev/sdq"}, false},
      {"a stale mount over a third device", {kThird, kStale}, -1, {"/dev/sdr"}, false},
      {"a stale mount alone", {kStale}, 0, {"/dev/sdq"}, true},
      {"a folder of the device bound there", {kFolder}, -1, {"/dev/sdq"}, false},
      {"the device under a folder of its own", {kAsked, kFolder}, -1, {"/dev/sdq", "/dev/sdq"}, false},
  };
  // A folder of sdq's file system, for the bind mounts.
  const std::string whole = _tmp / "whole", folder = whole + "/folder";
  ASSERT_EQ(mkdir(whole.c_str(), 0755), 0);
  ASSERT_EQ(mount("/dev/sdq", whole.c_str(), "ext4", 0, nullptr), 0);
  struct UnmountOnExit {
    std::string dir;
    ~UnmountOnExit() { umount2(dir.c_str(), MNT_DETACH); }
  } whole_mount{whole};
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sds", "S1", "ext4")));
  struct stat sds;
  ASSERT_EQ(stat("/dev/sds", &sds), 0);
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = _tmp / ("stack" + std::to_string(++row_no));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    struct DetachOnExit {
      std::string dir;
      ~DetachOnExit() {
        while (umount2(dir.c_str(), MNT_DETACH) == 0) {
        }
      }
    } detach{dir};
    for (Layer layer : r.layers) {
      if (layer == kFolder) {
        ASSERT_EQ(mount(folder.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
      } else if (layer == kStale) {
        ASSERT_EQ(mknod(stale.c_str(), S_IFBLK | 0600, sds.st_rdev), 0);
        ASSERT_EQ(mount(stale.c_str(), dir.c_str(), "ext4", 0, nullptr), 0);
        ASSERT_EQ(unlink(stale.c_str()), 0);
      } else {
        ASSERT_EQ(mount(layer == kAsked ? "/dev/sdq" : "/dev/sdr", dir.c_str(), "ext4", 0, nullptr), 0);
      }
    }
    const std::string calls_before = MountCalls();
    EXPECT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), r.rc);
    EXPECT_EQ(SourcesAt(dir), r.sources);
    EXPECT_EQ(MountCalls() != calls_before, r.runs_mount);
    // The check alone says the same of what is there now.
    EXPECT_EQ(FsOp::isMounted(_dev_q, dir), r.rc == 0 ? bl::BL_E_MP_CORRECT : bl::BL_E_MP_IN_USE);
    EXPECT_EQ(SourcesAt(dir), r.sources);
  }
}

// sdq is mounted at P/m, then a mount made at P covers it: the path P/m now
// shows P's file system, so sdq is not mounted there as far as anyone using
// the path can tell. It is mounted again where the path reaches, and what is
// written through P/m lands on sdq. Where P's new file system holds a link m,
// that is where the link leads, as the kernel would resolve it: never the
// covered directory the table still lists.
TEST_F(FsOpTest, ACoveredMountIsNotMountedAndIsMountedAgainWhereThePathReaches) {
  enum Cover { kTmpfs, kTmpfsWithTheFolder, kSecondDevice, kTmpfsWithALink, kTmpfsWithALinkToNothing };
  const struct {
    const char* name;
    Cover cover;
  } rows[] = {
      {"a tmpfs at P", kTmpfs},
      {"a tmpfs at P that has a folder m", kTmpfsWithTheFolder},
      {"the second device mounted at P", kSecondDevice},
      {"a tmpfs at P in which m is a link to a folder X", kTmpfsWithALink},
      {"a tmpfs at P in which m is a link to a missing X", kTmpfsWithALinkToNothing},
  };
  struct stat sdq;
  ASSERT_EQ(stat(_dev_q.c_str(), &sdq), 0);
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string n = std::to_string(++row_no);
    std::string top = _tmp / ("p" + n), dir = top + "/m";
    const bool link = r.cover == kTmpfsWithALink || r.cover == kTmpfsWithALinkToNothing;
    // Where the path P/m leads once P is covered.
    std::string where = link ? _tmp / ("x" + n) : dir;
    struct DetachOnExit {
      std::string top, dir, where;
      ~DetachOnExit() {
        for (int round = 0; round < 3; ++round) {
          for (const std::string* d : {&where, &dir, &top}) {
            while (umount2(d->c_str(), MNT_DETACH) == 0) {
            }
          }
        }
      }
    } detach{top, dir, where};
    ASSERT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), 0);
    if (r.cover == kSecondDevice) {
      // Never by the helpers: they do not hide a volume mounted below.
      const std::string calls = MountCalls();
      EXPECT_EQ(FsOp::mountFileSystem(_dev_r, top, _ext4), -1);
      EXPECT_EQ(MountCalls(), calls);
      EXPECT_TRUE(SourcesAt(top).empty());
      ASSERT_EQ(mount(_dev_r.c_str(), top.c_str(), "ext4", 0, nullptr), 0);
    } else {
      ASSERT_EQ(mount("tmpfs", top.c_str(), "tmpfs", 0, nullptr), 0);
      if (r.cover == kTmpfsWithTheFolder) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      }
      if (link) {
        ASSERT_EQ(symlink(where.c_str(), dir.c_str()), 0);
      }
      if (r.cover == kTmpfsWithALink) {
        ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
      }
    }
    // The table still lists sdq at P/m, under the new mount.
    EXPECT_EQ(SourcesAt(dir), std::vector<std::string>{"/dev/sdq"});
    EXPECT_EQ(FsOp::isMounted(_dev_q, dir), 0);

    const std::string calls_before = MountCalls();
    ASSERT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), 0);
    EXPECT_EQ(MountCalls(), calls_before + "-t ext4 -o nosuid /dev/sdq " + where + "\n");
    ASSERT_FALSE(SourcesAt(where).empty());
    EXPECT_EQ(SourcesAt(where).back(), "/dev/sdq");
    if (link) {
      EXPECT_EQ(SourcesAt(dir), std::vector<std::string>{"/dev/sdq"}) << "the covered mount alone";
    }
    EXPECT_EQ(FsOp::isMounted(_dev_q, dir), bl::BL_E_MP_CORRECT);
    EXPECT_EQ(FsOp::isMounted(_dev_q, where), bl::BL_E_MP_CORRECT);
    // Mounted already, as the check finds: nothing runs again.
    EXPECT_EQ(FsOp::mountFileSystem(_dev_q, dir, _ext4), 0);
    EXPECT_EQ(MountCalls(), calls_before + "-t ext4 -o nosuid /dev/sdq " + where + "\n");
    const std::string file = dir + "/written";
    quvtest::WriteFile(file, "data\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_dev, sdq.st_rdev);
    unlink(file.c_str());
  }
}

// Without statx (kernels before 4.11) the checks answer as with it: the
// lookup learns from the open of the path itself which mount it reaches and
// whether it leads to nothing, never from the table's text alone. Above all a
// covered volume whose directory the covering file system lacks is not
// mounted there.
TEST_F(FsOpTest, WithoutStatxTheChecksAnswerAsWithIt) {
  enum Setting { kCoveredNoFolder, kCoveredWithFolder, kCoveredWithALink, kMounted, kOtherDevice, kNothing };
  const struct {
    const char* name;
    Setting setting;
    int rc;  // isMounted(sdq, P/m)
  } rows[] = {
      {"sdq at P/m, covered by a tmpfs at P without m", kCoveredNoFolder, 0},
      {"sdq at P/m, covered by a tmpfs at P with a folder m", kCoveredWithFolder, 0},
      {"sdq at P/m, covered by a tmpfs at P in which m is a link to a folder", kCoveredWithALink, 0},
      {"sdq at P/m", kMounted, bl::BL_E_MP_CORRECT},
      {"sdr at P/m", kOtherDevice, bl::BL_E_MP_IN_USE},
      {"nothing at a missing P/m", kNothing, 0},
  };
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string n = std::to_string(++row_no);
    const std::string top = _tmp / ("s" + n), dir = top + "/m", folder = _tmp / ("f" + n);
    struct DetachOnExit {
      std::string top, dir;
      ~DetachOnExit() {
        for (int round = 0; round < 2; ++round) {
          for (const std::string* d : {&top, &dir}) {
            while (umount2(d->c_str(), MNT_DETACH) == 0) {
            }
          }
        }
      }
    } detach{top, dir};
    if (r.setting != kNothing) {
      ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mount(r.setting == kOtherDevice ? "/dev/sdr" : "/dev/sdq", dir.c_str(), "ext4", 0, nullptr), 0);
    }
    if (r.setting == kCoveredNoFolder || r.setting == kCoveredWithFolder || r.setting == kCoveredWithALink) {
      ASSERT_EQ(mount("tmpfs", top.c_str(), "tmpfs", 0, nullptr), 0);
      if (r.setting == kCoveredWithFolder) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      }
      if (r.setting == kCoveredWithALink) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(symlink(folder.c_str(), dir.c_str()), 0);
      }
    }
    // The lookup itself finds the same mount (or that the path leads to
    // nothing) as with statx, and the check answers the same.
    bl::BlDirLookup with;
    ASSERT_EQ(bl::BlLookUpDir(dir, bl::BL_LOOKUP_DIR, bl::BlChildDeadline(FsOp::ChangeLimit()), false, "test", &with),
              0);
    EXPECT_EQ(WithoutStatx([&] {
                bl::BlDirLookup without;
                const int rc = bl::BlLookUpDir(dir, bl::BL_LOOKUP_DIR, bl::BlChildDeadline(FsOp::ChangeLimit()),
                                               false, "test", &without);
                return rc == 0 && without.canon == with.canon && without.reached == with.reached ? 1 : 0;
              }),
              1)
        << "reached " << with.reached << " (-100: statx could not be taken away)";
    EXPECT_EQ(FsOp::isMounted(_dev_q, dir), r.rc) << "with statx";
    EXPECT_EQ(WithoutStatx([&] { return FsOp::isMounted(_dev_q, dir) + 1; }) - 1, r.rc) << "without statx";
  }
}

// A directory check answers what the kernel's own lookup of the name finds,
// whether it is looked up in a bounded process or in the caller's thread:
// ".." leads back only from a directory, links are followed, a mount directory
// that a mount over a directory above it covers is only what the covering file
// system holds there (nothing, a file, a link), and a name too long to look up
// names nothing, however short it would be once cleaned.
TEST(FsOpLookup, ADirectoryIsWhatTheKernelsLookupFinds) {
  quvtest::TempDir tmp;
  const std::string dir = tmp / "dir", file = tmp / "file", link = tmp / "link", dangling = tmp / "dangling";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  quvtest::WriteFile(file, "x");
  ASSERT_EQ(symlink((dir + "/sub").c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((tmp / "none").c_str(), dangling.c_str()), 0);
  std::vector<std::string> names = {
      dir,          dir + "/sub/..",     dir + "/sub/../",   tmp / "missing/..", tmp / "missing/../dir",
      file,         file + "/..",        file + "/",         link,               link + "/..",
      link + "/../sub", dangling + "/..", "/" + std::string(5000, 'a') + "/..", "/",  "/..",
      std::string(PATH_MAX - 4, '/') + "tmp", std::string(PATH_MAX - 3, '/') + "tmp",
  };
  std::string back_and_forth;
  for (int i = 0; i < 800; ++i) back_and_forth += "/tmp/..";
  names.push_back(back_and_forth + "/tmp");

  // P/m holds a mount, then a tmpfs at P covers it, in which m is missing, a
  // file, a link to dir or a link to nothing.
  const std::string covers[] = {"missing", "file", "link", "dangling"};
  struct DetachOnExit {
    std::vector<std::string> dirs;
    ~DetachOnExit() {
      for (int round = 0; round < 2; ++round) {
        for (const std::string& d : dirs) {
          while (umount2(d.c_str(), MNT_DETACH) == 0) {
          }
        }
      }
    }
  } detach;
  for (const std::string& cover : covers) {
    const std::string top = tmp / ("covered-" + cover), m = top + "/m";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    detach.dirs.push_back(top);
    detach.dirs.push_back(m);
    ASSERT_EQ(mount("tmpfs", m.c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(mkdir((m + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", top.c_str(), "tmpfs", 0, nullptr), 0);
    if (cover == "file") quvtest::WriteFile(m, "x");
    if (cover == "link") {
      ASSERT_EQ(symlink((dir + "/sub").c_str(), m.c_str()), 0);
    }
    if (cover == "dangling") {
      ASSERT_EQ(symlink((tmp / "none").c_str(), m.c_str()), 0);
    }
    for (const char* rest : {"", "/", "/..", "/../sub", "/sub"}) names.push_back(m + rest);
  }

  struct BoundedAgainOnExit {
    ~BoundedAgainOnExit() { FsOp::SetLookupInCaller(false); }
  } bounded_again;
  for (bool in_caller : {false, true}) {
    FsOp::SetLookupInCaller(in_caller);
    for (const std::string& name : names) {
      struct stat st;
      const int kernel = stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
      EXPECT_EQ(FsOp::DirectoryBounded(name, false), kernel)
          << name.substr(0, 80) << " (" << name.size() << " characters)" << (in_caller ? " in the caller" : "");
    }
    EXPECT_EQ(FsOp::DirectoryBounded("tmp", false), -1);
  }

  // Made with its parents, unless the kernel's lookup of the name fails: a
  // ".." after a missing part names nothing, and nothing is made for it.
  const struct {
    std::string name;
    int made;
    std::vector<std::string> there;  // directories that exist afterwards
    std::vector<std::string> not_there;
  } makes[] = {
      {tmp / "new/deep", 1, {tmp / "new/deep"}, {}},
      {tmp / "gone/../elsewhere", 0, {}, {tmp / "gone", tmp / "elsewhere"}},
      {tmp / "gone/deeper/../../elsewhere", 0, {}, {tmp / "gone", tmp / "elsewhere"}},
      {dir + "/sub/../made", 1, {dir + "/made"}, {}},
  };
  auto is_dir = [](const std::string& d) {
    struct stat st;
    return stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const auto& mk : makes) {
    EXPECT_EQ(FsOp::DirectoryBounded(mk.name, true), mk.made) << mk.name;
    for (const std::string& d : mk.there) EXPECT_TRUE(is_dir(d)) << mk.name << ": " << d;
    for (const std::string& d : mk.not_there) EXPECT_FALSE(is_dir(d)) << mk.name << ": " << d;
  }
}

// A path as the kernel names the mount made there, so that access paths
// written another way compare equal: what realpath() finds where the path
// exists, the text without "//", "." and a trailing "/" where it does not.
TEST(FsOpLookup, ACanonicalPathIsThePathAsTheKernelResolvesIt) {
  quvtest::TempDir tmp;
  const std::string dir = tmp / "dir", link = tmp / "link";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
  const struct {
    std::string written;
    std::string named;
  } rows[] = {
      {dir + "/", dir},
      {dir + "//sub", dir + "/sub"},
      {dir + "/./sub/", dir + "/sub"},
      {dir + "/sub/..", dir},
      {link, dir},
      {link + "/sub", dir + "/sub"},
      {link + "/missing/deeper/", dir + "/missing/deeper"},
      {tmp / "missing//x/./", tmp / "missing/x"},
      {"/", "/"},
      {"relative/x", "relative/x"},
  };
  std::vector<std::string> written;
  for (const auto& r : rows) {
    EXPECT_EQ(FsOp::CanonicalPath(r.written), r.named) << r.written;
    written.push_back(r.written);
  }
  // All at once: the same names, each looked up (a relative one is no path
  // to look up, and keeps its text).
  std::vector<bool> looked_up;
  const std::vector<std::string> named = FsOp::CanonicalPaths(written, &looked_up);
  ASSERT_EQ(written.size(), named.size());
  ASSERT_EQ(written.size(), looked_up.size());
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(rows[i].named, named[i]) << written[i];
    EXPECT_TRUE(looked_up[i]) << written[i];
  }
  EXPECT_TRUE(FsOp::CanonicalPaths({}).empty());
  // In groups: the same names, group by group.
  const std::vector<std::vector<std::string>> groups = {{written[0], written[4]}, {}, {written[5], written[7]}};
  std::vector<std::vector<bool>> answered;
  const std::vector<std::vector<std::string>> by_group = FsOp::CanonicalPathGroups(groups, &answered);
  EXPECT_EQ(by_group, (std::vector<std::vector<std::string>>{{rows[0].named, rows[4].named}, {},
                                                             {rows[5].named, rows[7].named}}));
  EXPECT_EQ(answered, (std::vector<std::vector<bool>>{{true, true}, {}, {true, true}}));
}

// The text form compares paths without a lookup: "//", "." and a trailing
// "/" go, ".." stays unless folded, nothing but an absolute path changes.
TEST(FsOpLookup, TheTextFormLooksNothingUp) {
  const struct {
    std::string written;
    std::string text;
    std::string folded;
  } rows[] = {
      {"/a//b/./c/", "/a/b/c", "/a/b/c"},
      {"/a/b/..", "/a/b/..", "/a"},
      {"/a/b/../../c/./", "/a/b/../../c", "/c"},
      {"/..", "/..", "/"},
      {"//", "/", "/"},
      {"relative/./x/", "relative/./x/", "relative/./x/"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.text, FsOp::CanonicalText(r.written)) << r.written;
    EXPECT_EQ(r.folded, FsOp::CanonicalText(r.written, true)) << r.written;
  }
}

// "P/sub/.." mounts at P (sub existed before the mount); once mounted, sub is
// a missing part of the mounted file system, so the lookup keeps the "..":
// the folded text is what the mount table lists.
TEST(FsOpLookup, AParentPartAfterAMountFoldsToTheMountDirectory) {
  quvtest::TempDir tmp;
  const std::string p = tmp / "p";
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((p + "/sub").c_str(), 0755), 0);
  const std::string written = p + "/sub/..";
  EXPECT_EQ(p, FsOp::CanonicalPath(written));
  ASSERT_EQ(mount("tmpfs", p.c_str(), "tmpfs", 0, nullptr), 0);
  const std::string named = FsOp::CanonicalPath(written);
  std::vector<std::string> listed;
  const bool read = FsOp::getMountInfo("tmpfs", &listed) == 0;
  EXPECT_EQ(umount2(p.c_str(), MNT_DETACH), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(written, named);
  EXPECT_EQ(p, FsOp::CanonicalText(named, true));
  EXPECT_NE(std::find(listed.begin(), listed.end(), p), listed.end());
}

TEST(FsOpDrivers, ConsoleDriversCheckTheirArguments) {
  quvtest::CaptureFd out(1);
  char a[] = "/dev/none", b[] = "/tmp";
  char* args[] = {a, b};
  EXPECT_EQ(bl::testMount(2, args), -1);
  EXPECT_EQ(bl::testUmount(0, args), -1);
  char m[] = "/run/quv-not-mounted";
  char* one[] = {m};
  EXPECT_EQ(bl::testUmount(1, one), -1);
  EXPECT_EQ(out.Stop(), "invalid input\ninvalid input\nfailed to umount\n");
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

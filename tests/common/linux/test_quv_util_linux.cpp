// Local and network mount utilities on real kernel objects. The program moves
// into a private mount namespace before any thread starts; /etc becomes an
// overlay whose upper layer is a tmpfs (for /etc/fstab and the shared
// client-agent file), and every mount point lies in a tmpfs, so nothing it
// mounts or writes reaches the machine. Local disks are loop devices with
// ext4. No NFS or CIFS server runs here: a "mount" stand-in on PATH mounts a
// tmpfs carrying the share text as its source for those two types and hands
// every other mount to the real tool.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mntent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_storage.h"
#include "bl_test_support.h"
#include "quv_test_loop.h"
#include "quv_util_linux.h"

namespace {

const char kFstab[] = "/etc/fstab";
std::string g_etc_layer;  // holds the overlay's upper layer
bool g_ready = false;

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The source mounted at a directory (first entry), empty when it is not mounted.
std::string MountedSource(const std::string& dir) {
  std::string source;
  FILE* table = setmntent("/proc/mounts", "re");
  if (table == nullptr) return source;
  while (struct mntent* e = getmntent(table)) {
    if (dir == e->mnt_dir) {
      source = e->mnt_fsname;
      break;
    }
  }
  endmntent(table);
  return source;
}

int MountCount(const std::string& dir) {
  int n = 0;
  FILE* table = setmntent("/proc/mounts", "re");
  while (struct mntent* e = getmntent(table)) n += dir == e->mnt_dir;
  endmntent(table);
  return n;
}

void UnmountAll(const std::string& dir) {
  while (MountCount(dir) > 0 && umount2(dir.c_str(), MNT_DETACH) == 0) {
  }
}

bool MountTmpfs(const std::string& source, const std::string& dir) {
  return mount(source.c_str(), dir.c_str(), "tmpfs", 0, nullptr) == 0;
}

// A child with its working directory in `dir` and the file "held" there open,
// once both are in place; -1 when it could not get there.
pid_t HoldFileIn(const std::string& dir) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || open("held", O_RDONLY | O_CREAT | O_CLOEXEC, 0600) < 0) _exit(1);
    const char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  const bool held = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!held && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return held ? pid : -1;
}

// How the child ended: its wait status once it has ended (waiting up to 5 s),
// -1 while it still runs.
int EndOf(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10 * 1000);
  }
  return -1;
}

// Ends a child that is still running.
void Reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Every case works below a tmpfs of its own, unmounted with all it holds.
class MountUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_ready) GTEST_SKIP() << "needs root and a private mount namespace";
    ASSERT_TRUE(MountTmpfs("quvtest-base", _base.path()));
  }
  void TearDown() override {
    // Deepest first: everything mounted below the base, then the base.
    for (int round = 0; round < 8; ++round) {
      std::vector<std::string> below;
      FILE* table = setmntent("/proc/mounts", "re");
      while (struct mntent* e = getmntent(table)) {
        if (std::string(e->mnt_dir).rfind(_base.path() + "/", 0) == 0) below.push_back(e->mnt_dir);
      }
      endmntent(table);
      for (auto it = below.rbegin(); it != below.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }
    UnmountAll(_base.path());
  }
  std::string Dir(const std::string& name) {
    const std::string path = _base / name;
    std::filesystem::create_directories(path);
    return path;
  }
  // Every name below the base, relative to it, sorted.
  std::vector<std::string> Tree() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(_base.path())) {
      names.push_back(std::filesystem::relative(e.path(), _base.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  quvtest::TempDir _base;
};

TEST(MountUtilNames, TypeNamesBaseNamesAndDiskNumbers) {
  const std::pair<int, const char*> types[] = {
      {-1, ""},     {0, ""},        {1, "ext2"}, {2, "ext3"}, {3, "ext4"},
      {4, "vfat"},  {5, "ntfs-3g"}, {6, "nfs"},  {7, "cifs"}, {8, ""}, {bl::FS_XFS, ""},
  };
  for (const auto& t : types) EXPECT_EQ(ConvertFsTypeToString(t.first), t.second) << t.first;

  const std::pair<const char*, const char*> names[] = {
      {"/mnt/data", "data"}, {"/mnt/data/", "data"}, {"/mnt//data//", "data"},
      {"data", "data"},      {"/", "/"},             {"///", "/"},
      {"", "."},             {"/dev/disk/by-id/x", "x"},
  };
  for (const auto& n : names) EXPECT_EQ(QuvUtil::getDirBaseName(n.first), n.second) << n.first;
  EXPECT_EQ(QuvUtil::getDirBaseName(std::string(3000, 'a') + "/tail"), "tail");

  const std::pair<const char*, int> disks[] = {
      {"sdb2", 2}, {"nvme0n1", 0}, {"sdc12", 12}, {"loop7", 7}, {"sda", -1}, {"", -1},
  };
  for (const auto& d : disks) EXPECT_EQ(QuvUtil::GetDiskNumberByDiskName(d.first), d.second) << d.first;
}

// The mount table writes a blank, a tab or a backslash of a directory's name
// as an octal escape; the forced unmount must still find the directory's users
// (and only them) and kill them, so that the unmount succeeds.
TEST_F(MountUtilTest, ForcedUnmountOfAPointWhoseNameTheMountTableEscapes) {
  for (const char* name : {"with blank", "with\ttab", "back\\slash"}) {
    SCOPED_TRACE(name);
    const std::string point = Dir(name);
    ASSERT_TRUE(MountTmpfs("quvescaped", point));
    pid_t inside = HoldFileIn(point);
    pid_t above = HoldFileIn(_base.path());
    EXPECT_GT(inside, 0);
    EXPECT_GT(above, 0);
    EXPECT_EQ(umount2(point.c_str(), 0), -1);  // busy

    EXPECT_EQ(QuvLocalUseMount::UnMountNPoint(point, "quvescaped", "tmpfs", 1), BL_NET_UNMOUNTED_OK);
    EXPECT_EQ(MountCount(point), 0);
    const int status = inside > 0 ? EndOf(inside) : -1;
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (status == -1) Reap(inside);
    EXPECT_EQ(waitpid(above, nullptr, WNOHANG), 0) << "a user of the file system above was killed";
    Reap(above);
  }
}

TEST_F(MountUtilTest, IsMountedTable) {
  const std::string a = Dir("a");
  const std::string blank = Dir("with blank");
  const std::string idle = Dir("idle");
  quvtest::WriteFile(_base / "file", "x");
  ASSERT_TRUE(MountTmpfs("quvsrcA", a));
  ASSERT_TRUE(MountTmpfs("quv src", blank));

  struct Case {
    std::string point;
    std::string source;
    int kind;
    int expected;
  } cases[] = {
      {_base / "missing", "quvsrcA", 1, QUV_NET_DRIVE_CHECK_LOCAL_PATH_NOT_EXIST},
      {_base / "file", "quvsrcA", 1, QUV_NET_DRIVE_CHECK_LOCAL_PATH_NOT_EXIST},
      {a, "quvsrcA", 1, QUV_NET_DRIVE_CHECK_S_OK},
      {a, "quvsrcA", 0, QUV_NET_DRIVE_CHECK_S_OK},
      {a + "/", "quvsrcA", 1, QUV_NET_DRIVE_CHECK_S_OK},  // the table holds it without "/"
      {a, "quvsrcB", 1, QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX},
      // Compared as devices, a source that is no path cannot be examined.
      {a, "quvsrcB", 0, QUV_NET_DRIVE_CHECK_FAILED},
      {idle, "quvsrcA", 1, QUV_NET_DRIVE_CHECK_FAILED},
      // The table's "\040" is a blank again.
      {blank, "quv src", 1, QUV_NET_DRIVE_CHECK_S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuvLocalUseMount::IsMounted(c.point, c.source, "tmpfs", c.kind), c.expected)
        << c.point << " from " << c.source << " kind " << c.kind;
  }

  // A relative name is refused, whatever the working directory or "/" holds:
  // "a" is mounted in the working directory, "usr" exists under "/".
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(_base.path());
  for (const char* relative : {"a", "usr", "./a"}) {
    EXPECT_EQ(QuvLocalUseMount::IsMounted(relative, "quvsrcA", "tmpfs", 1), QUV_NET_DRIVE_CHECK_FAILED) << relative;
  }
  std::filesystem::current_path(cwd);

  // A second mount on the same directory: the first entry decides.
  ASSERT_TRUE(MountTmpfs("quvsrcC", a));
  EXPECT_EQ(QuvLocalUseMount::IsMounted(a, "quvsrcA", "", 1), QUV_NET_DRIVE_CHECK_S_OK);
  EXPECT_EQ(QuvLocalUseMount::IsMounted(a, "quvsrcC", "", 1),
            QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX);
}

// The mount table names a directory in one form only, and a mount point
// written in another is refused by mount and unmount alike before anything is
// made. Through ".." after a missing folder the name names nothing (the
// kernel's lookup fails), yet making its folders would make the missing one
// and the one beside it, and mount there; in the other forms the mount would
// be made and its name then never found in the table.
TEST_F(MountUtilTest, AMountPointNotInTheTablesFormIsRefused) {
  Dir("a");
  const char* const names[] = {"missing/../m", "a/../m", "missing/./m", "a//m", "./m"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(QuvLocalUseMount::MountPoint(_base / name, "quvsrc", "tmpfs", 1), BL_NET_MOUNT_FAILED);
    EXPECT_EQ(Tree(), std::vector<std::string>({"a"}));
  }
  EXPECT_EQ(MountCount(_base / "m"), 0);
  EXPECT_EQ(MountCount(_base / "a/m"), 0);
  EXPECT_EQ(MountCount(_base / "missing/m"), 0);
  // The name names nothing, though "m" is mounted.
  const std::string m = Dir("m");
  const std::string am = Dir("a/m");
  ASSERT_TRUE(MountTmpfs("quvsrc", m));
  ASSERT_TRUE(MountTmpfs("quvsrc", am));
  EXPECT_EQ(QuvLocalUseMount::IsMounted(_base / "missing/../m", "quvsrc", "tmpfs", 1),
            QUV_NET_DRIVE_CHECK_LOCAL_PATH_NOT_EXIST);

  // What these names reach, mounted by its own name, stays mounted.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(QuvLocalUseMount::UnMountNPoint(_base / name, "quvsrc", "tmpfs", 1), BL_NET_UNMOUNTED_FAILED);
  }
  EXPECT_EQ(MountCount(m), 1);
  EXPECT_EQ(MountCount(am), 1);
  EXPECT_EQ(Tree(), std::vector<std::string>({"a", "a/m", "m"}));
}

// A mount point reached through a link: the mount would be named after the
// link's target, never found by the name asked for, and answered as failed
// while mounted. Refused before anything is made or mounted.
TEST_F(MountUtilTest, AMountPointThroughALinkIsRefused) {
  const std::string real = Dir("real");
  ASSERT_EQ(symlink(real.c_str(), (_base / "link").c_str()), 0);
  for (const char* name : {"link", "link/", "link/new"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(QuvLocalUseMount::MountPoint(_base / name, "quvsrc", "tmpfs", 1), BL_NET_MOUNT_FAILED);
    EXPECT_EQ(MountCount(real), 0);
    EXPECT_TRUE(std::filesystem::is_empty(real)) << "nothing made through the link";
  }
  // By its own name it mounts.
  EXPECT_EQ(QuvLocalUseMount::MountPoint(real, "quvsrc", "tmpfs", 1), BL_NET_MOUNT_OK);
  EXPECT_EQ(MountCount(real), 1);
}

TEST_F(MountUtilTest, LocalDiskUnderAnotherName) {
  quvtest::LoopDevice disk(16 << 20);
  ASSERT_TRUE(disk.ok());
  ASSERT_TRUE(disk.MakeExt4());
  const std::string point = Dir("disk");
  ASSERT_EQ(0, mount(disk.path().c_str(), point.c_str(), "ext4", 0, nullptr));
  const std::string link = _base / "by-id-link";
  ASSERT_EQ(0, symlink(disk.path().c_str(), link.c_str()));

  EXPECT_EQ(QuvLocalUseMount::IsMounted(point, disk.path(), "", 0), QUV_NET_DRIVE_CHECK_S_OK);
  // The same device through a link: found as a device, not as text.
  EXPECT_EQ(QuvLocalUseMount::IsMounted(point, link, "", 0), QUV_NET_DRIVE_CHECK_S_OK);
  EXPECT_EQ(QuvLocalUseMount::IsMounted(point, link, "", 1),
            QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX);
  // Another device node.
  quvtest::LoopDevice other(1 << 20);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(QuvLocalUseMount::IsMounted(point, other.path(), "", 0),
            QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX);

  std::string name;
  EXPECT_EQ(GetDevPathByLinkDevPath(link, name), 0);
  EXPECT_EQ(name, QuvUtil::getDirBaseName(disk.path()));
  EXPECT_EQ(GetDevPathByLinkDevPath(disk.path(), name), 0);
  EXPECT_EQ(name, QuvUtil::getDirBaseName(disk.path()));
  EXPECT_EQ(GetDevPathByLinkDevPath(point, name), 1);  // neither link nor device
  EXPECT_EQ(name, "disk");
  EXPECT_EQ(GetDevPathByLinkDevPath(_base / "nothing", name), -1);
  EXPECT_EQ(GetDevNameByMajor(name, 4095, 1048575), -1);
}

TEST_F(MountUtilTest, MountAndForcedUnmountOfALocalDisk) {
  quvtest::LoopDevice disk(16 << 20);
  ASSERT_TRUE(disk.ok());
  ASSERT_TRUE(disk.MakeExt4());
  const std::string point = _base / "new/deep";  // does not exist yet
  const std::string dev = disk.path();

  EXPECT_EQ(QuvLocalUseMount::MountPoint("", dev, "ext4", 0), BL_NET_MOUNT_OK);
  EXPECT_EQ(QuvLocalUseMount::MountPoint(point, "", "ext4", 0), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(QuvLocalUseMount::UnMountNPoint("", dev, "ext4", 0), BL_NET_UNMOUNTED_OK);
  EXPECT_EQ(QuvLocalUseMount::UnMountNPoint(point, "", "ext4", 0), BL_NET_UNMOUNTED_FAILED);
  // Refused before anything runs: "/", relative points, a source read as an option.
  EXPECT_EQ(QuvLocalUseMount::MountPoint("/", dev, "ext4", 0), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(QuvLocalUseMount::MountPoint("new/deep", dev, "ext4", 0), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(QuvLocalUseMount::MountPoint(point, "-oremount", "ext4", 0), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(QuvLocalUseMount::MountPoint(point + "\nx", dev, "ext4", 0), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(QuvLocalUseMount::UnMountNPoint("//", dev, "ext4", 0), BL_NET_UNMOUNTED_FAILED);
  EXPECT_FALSE(std::filesystem::exists(point));

  // A missing directory is created and mounted; a second call finds it.
  ASSERT_EQ(QuvLocalUseMount::MountPoint(point, dev, "ext4", 0), BL_NET_MOUNT_OK);
  EXPECT_EQ(MountedSource(point), dev);
  EXPECT_EQ(QuvLocalUseMount::MountPoint(point, dev, "ext4", 0), BL_NET_MOUNT_OK);
  EXPECT_EQ(MountCount(point), 1);
  // Held from another source: nothing mounted, nothing unmounted.
  EXPECT_EQ(QuvLocalUseMount::MountPoint(point, "quvother", "tmpfs", 1),
            BL_NET_MOUNT_REMOTE_PATH_WRONG);
  EXPECT_EQ(QuvLocalUseMount::UnMountNPoint(point, "quvother", "tmpfs", 1), BL_NET_UNMOUNTED_OK);
  EXPECT_EQ(MountCount(point), 1);

  // A process with its working directory and an open file deep in the disk
  // keeps it busy; one on the file system above must survive the unmount.
  std::filesystem::create_directories(point + "/d1/d2/d3");
  quvtest::WriteFile(point + "/d1/d2/d3/held", "x");
  pid_t inside = HoldFileIn(point + "/d1/d2/d3");
  pid_t above = HoldFileIn(_base.path());
  ASSERT_GT(inside, 0);
  ASSERT_GT(above, 0);
  EXPECT_EQ(umount2(point.c_str(), 0), -1);  // busy

  EXPECT_EQ(QuvLocalUseMount::UnMountNPoint(point, dev, "ext4", 0), BL_NET_UNMOUNTED_OK);
  EXPECT_EQ(MountCount(point), 0);
  int status = 0;
  EXPECT_EQ(waitpid(inside, &status, 0), inside);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(above, &status, WNOHANG), 0) << "a user of the file system above was killed";
  kill(above, SIGKILL);
  waitpid(above, &status, 0);

  // Nothing mounted any more: nothing to do. A directory that does not exist:
  // the forced unmount, the kill and the second unmount all fail.
  EXPECT_EQ(QuvLocalUseMount::UnMountNPoint(point, dev, "ext4", 0), BL_NET_UNMOUNTED_OK);
  EXPECT_EQ(QuvLocalUseMount::UnMountNPoint(_base / "absent", dev, "ext4", 0),
            BL_NET_UNMOUNTED_FAILED);
  // A failing mount command.
  EXPECT_EQ(QuvLocalUseMount::MountPoint(point, dev, "xfs", 0), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(MountCount(point), 0);
}

class FstabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_ready) GTEST_SKIP() << "needs root and a private mount namespace";
    quvtest::WriteFile(kFstab,
                       "# /mnt/a is mentioned in a comment\n"
                       "UUID=0a1b\t/\text4\terrors=remount-ro\t0\t1\n"
                       "/dev/sdz1 /mnt/ab ext4 defaults 0 0\n"
                       "/dev/sdz3 /mnt/dup ext4 defaults 0 0\n"
                       "/dev/sdz4 /mnt/dup ext4 defaults 0 0\n");
    chmod(kFstab, 0604);
    ASSERT_EQ(0, chown(kFstab, 1, 2));
  }
  void TearDown() override { unlink(kFstab); }

  static std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(quvtest::ReadFile(kFstab));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::vector<std::string> EtcEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/etc")) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".quv", 0) == 0) names.push_back(name);
    }
    return names;
  }
};

TEST_F(FstabTest, LinesAreFoundAndRemovedByTheirExactMountPoint) {
  EXPECT_EQ(GetValueFileIndex("/mnt/a"), -2);  // not /mnt/ab, not the comment
  EXPECT_EQ(GetValueFileIndex("/mnt/ab"), 3);
  EXPECT_EQ(GetValueFileIndex("/"), 2);

  ASSERT_EQ(QuvLocalUseMount::WriteMountInfoToFile("/mnt/a", "/dev/sdz2", "ext4"), 0);
  ASSERT_EQ(QuvLocalUseMount::WriteMountInfoToFile("/mnt/with blank", "//srv/my share", "cifs"), 0);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "/dev/sdz2\t/mnt/a\text4\trw,user,auto,noatime,exec\t0\t0");
  EXPECT_EQ(lines[6], "//srv/my\\040share\t/mnt/with\\040blank\tcifs\trw,user,auto,noatime,exec\t0\t0");
  EXPECT_EQ(GetValueFileIndex("/mnt/a"), 6);
  EXPECT_EQ(GetValueFileIndex("/mnt/with blank"), 7);
  // The system's own reader sees the same fields.
  FILE* table = setmntent(kFstab, "re");
  ASSERT_NE(table, nullptr);
  std::vector<std::string> dirs;
  while (struct mntent* e = getmntent(table)) dirs.push_back(std::string(e->mnt_fsname) + "|" + e->mnt_dir);
  endmntent(table);
  EXPECT_EQ(dirs.back(), "//srv/my share|/mnt/with blank");

  // Mode and owner stay, and no temporary file is left behind.
  EXPECT_EQ(quvtest::FileMode(kFstab), 0604u);
  struct stat st;
  ASSERT_EQ(0, stat(kFstab, &st));
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);
  EXPECT_TRUE(EtcEntries().empty());

  ASSERT_EQ(QuvLocalUseMount::DeleteMountFileInfo("/mnt/a", "/dev/sdz2", "ext4"), 0);
  lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "/dev/sdz1 /mnt/ab ext4 defaults 0 0");
  EXPECT_EQ(GetValueFileIndex("/mnt/a"), -2);
  // No line of its own: nothing changes.
  const std::string before = quvtest::ReadFile(kFstab);
  EXPECT_EQ(QuvLocalUseMount::DeleteMountFileInfo("/mnt/a", "/dev/sdz2", "ext4"), 0);
  EXPECT_EQ(quvtest::ReadFile(kFstab), before);
  // Only the first of two lines of a mount point goes.
  ASSERT_EQ(QuvLocalUseMount::DeleteMountFileInfo("/mnt/dup", "x", "ext4"), 0);
  EXPECT_EQ(GetValueFileIndex("/mnt/dup"), 4);
  EXPECT_NE(quvtest::ReadFile(kFstab).find("/dev/sdz4 /mnt/dup"), std::string::npos);
  ASSERT_EQ(QuvLocalUseMount::DeleteMountFileInfo("/mnt/with blank", "x", "cifs"), 0);
  EXPECT_EQ(GetValueFileIndex("/mnt/with blank"), -2);
  EXPECT_EQ(quvtest::FileMode(kFstab), 0604u);
}

TEST_F(FstabTest, RefusedArgumentsLeaveTheFileAlone) {
  const std::string before = quvtest::ReadFile(kFstab);
  struct Case {
    const char* point;
    const char* source;
    const char* type;
  } cases[] = {
      {"", "/dev/sdz2", "ext4"},      {"/mnt/x", "", "ext4"},        {"/mnt/x", "/dev/sdz2", ""},
      {"/mnt/x\n/dev/sda1", "/dev/sdz2", "ext4"},                    {"/mnt/x", "/dev/sdz2\n", "ext4"},
      {"/mnt/x", "/dev/sdz2", "ext4\nx"},                            {"mnt/x", "/dev/sdz2", "ext4"},
      {"/", "/dev/sdz2", "ext4"},                                    {"/mnt/missing/../x", "/dev/sdz2", "ext4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuvLocalUseMount::WriteMountInfoToFile(c.point, c.source, c.type), -1) << c.point;
  }
  EXPECT_EQ(QuvLocalUseMount::DeleteMountFileInfo("", "x", "ext4"), -1);
  EXPECT_EQ(QuvLocalUseMount::DeleteMountFileInfo("/mnt/ab", "", "ext4"), -1);
  EXPECT_EQ(quvtest::ReadFile(kFstab), before);
}

TEST_F(FstabTest, MissingFileIsCreated) {
  unlink(kFstab);
  EXPECT_EQ(GetValueFileIndex("/mnt/a"), -2);
  EXPECT_EQ(QuvLocalUseMount::DeleteMountFileInfo("/mnt/a", "/dev/sdz2", "ext4"), 0);
  ASSERT_EQ(QuvLocalUseMount::WriteMountInfoToFile("/mnt/a", "/dev/sdz2", "ext4"), 0);
  EXPECT_EQ(quvtest::ReadFile(kFstab), "/dev/sdz2\t/mnt/a\text4\trw,user,auto,noatime,exec\t0\t0\n");
  EXPECT_EQ(quvtest::FileMode(kFstab), 0644u);
  // A last line without its line end gets one before the new line.
  quvtest::WriteFile(kFstab, "/dev/sdz1 /mnt/ab ext4 defaults 0 0");
  ASSERT_EQ(QuvLocalUseMount::WriteMountInfoToFile("/mnt/c", "/dev/sdz5", "ext4"), 0);
  EXPECT_EQ(Lines().size(), 2u);
}

// Stand-in for the share mounts (no NFS or CIFS server here).
const char kMountStandIn[] =
    "case \"$2\" in\n"
    "  nfs|cifs) [ \"$1\" = -t ] && [ $# -eq 4 ] || exit 2; exec /bin/mount -t tmpfs \"$3\" \"$4\" ;;\n"
    "  *) exec /bin/mount \"$@\" ;;\n"
    "esac";

class NetShareTest : public MountUtilTest {
 protected:
  void SetUp() override {
    MountUtilTest::SetUp();
    if (IsSkipped()) return;
    quvtest::WriteFile("/etc/zq_agent/qx_agent.conf", "ServerIP = 192.0.2.50\nClientName = node-a\n");
    _shim.Script("mount", kMountStandIn);
    _share.share_nfs_path = "/export/data";
    _share.share_samba_path = "//192.0.2.50/data";
    _share.net_fs_type = bl::FS_NFS;
    _share.mount_point_list = {_base / "s1", _base / "s2"};
  }

  quvtest::PathShim _shim;
  QuvTaskNetFsClientInfo _share;
};

TEST_F(NetShareTest, MountCheckAndUnmountEveryMountPoint) {
  const std::string source = "192.0.2.50:/export/data";
  quvtest::CaptureFd out(1);
  EXPECT_EQ(GetRemotPathForClientFsInfo(&_share), source);
  EXPECT_EQ(out.Stop(), "the remote mount path is:192.0.2.50:/export/data");

  _share.cur_status = 0;
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageIsMounted(&_share), 2);
  EXPECT_EQ(_share.cur_status, HA_RES_STATUS_NOT_RUNNING);

  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&_share), BL_NET_MOUNT_OK);
  EXPECT_EQ(_share.cur_status, HA_RES_STATUS_RUNNING);
  EXPECT_EQ(MountedSource(_share.mount_point_list[0]), source);
  EXPECT_EQ(MountedSource(_share.mount_point_list[1]), source);
  _share.cur_status = 0;
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageIsMounted(&_share), 1);
  EXPECT_EQ(_share.cur_status, 0u);  // not written when all are mounted
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&_share), BL_NET_MOUNT_OK);
  EXPECT_EQ(MountCount(_share.mount_point_list[0]), 1);

  // s2 held by another share: reported, left alone by both mount and unmount.
  const std::string s2 = _share.mount_point_list[1];
  UnmountAll(s2);
  ASSERT_TRUE(MountTmpfs("192.0.2.99:/other", s2));
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageIsMounted(&_share), 2);
  EXPECT_EQ(_share.cur_status, HA_RES_STATUS_NOT_AVAILABLE);
  _share.cur_status = 0;
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&_share), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(_share.cur_status, HA_RES_STATUS_NOT_AVAILABLE);  // the last point's outcome
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageUnMountNPoint(&_share), BL_NET_UNMOUNTED_OK);
  EXPECT_EQ(MountCount(_share.mount_point_list[0]), 0);
  EXPECT_EQ(MountedSource(s2), "192.0.2.99:/other");
  UnmountAll(s2);

  // The CIFS type mounts the same source form.
  _share.net_fs_type = bl::FS_CIFS;
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&_share), BL_NET_MOUNT_OK);
  EXPECT_EQ(MountedSource(s2), source);
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageUnMountNPoint(&_share), BL_NET_UNMOUNTED_OK);
  EXPECT_EQ(MountCount(s2), 0);
  // An unknown type gives an empty type name, which the mount tool refuses.
  _share.net_fs_type = 42;
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&_share), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(_share.cur_status, HA_RES_STATUS_NOT_RUNNING);
  EXPECT_EQ(MountCount(s2), 0);
}

// A check that cannot look at its mount point (here the agent is stopping;
// a lookup past its time limit is the same) tells nothing of the share: the
// unmount fails and leaves it mounted, the mount fails and mounts nothing.
TEST_F(NetShareTest, ACheckCutShortIsAFailureNotAnUnmountedShare) {
  const std::string source = "192.0.2.50:/export/data";
  ASSERT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&_share), BL_NET_MOUNT_OK);
  struct ResetStop {
    ~ResetStop() { bl::BlChildStop::Reset(); }
  } reset;
  bl::BlChildStop::Request();
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageUnMountNPoint(&_share), BL_NET_UNMOUNTED_FAILED);
  EXPECT_EQ(QuvLocalUseMount::UnMountNPoint(_share.mount_point_list[1], source, "nfs", 1), BL_NET_UNMOUNTED_FAILED);
  const std::string other = Dir("other");
  EXPECT_EQ(QuvLocalUseMount::MountPoint(other, source, "nfs", 1), BL_NET_MOUNT_FAILED);
  bl::BlChildStop::Reset();
  for (const std::string& point : _share.mount_point_list) EXPECT_EQ(MountedSource(point), source) << point;
  EXPECT_EQ(MountCount(other), 0);

  // Once the check can look again, the share is unmounted.
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageUnMountNPoint(&_share), BL_NET_UNMOUNTED_OK);
  for (const std::string& point : _share.mount_point_list) EXPECT_EQ(MountCount(point), 0) << point;
}

TEST_F(NetShareTest, RecordsThatCannotBeHandled) {
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageIsMounted(nullptr), 2);
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(nullptr), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageUnMountNPoint(nullptr), BL_NET_UNMOUNTED_FAILED);

  QuvTaskNetFsClientInfo no_points = _share;
  no_points.mount_point_list.clear();
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageIsMounted(&no_points), 1);
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&no_points), BL_NET_MOUNT_OK);
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageUnMountNPoint(&no_points), BL_NET_UNMOUNTED_OK);

  // Mounting and unmounting need the CIFS share text, the check the NFS path.
  QuvTaskNetFsClientInfo nfs_only = _share;
  nfs_only.share_samba_path.clear();
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&nfs_only), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageUnMountNPoint(&nfs_only), BL_NET_UNMOUNTED_FAILED);
  EXPECT_FALSE(std::filesystem::exists(_share.mount_point_list[0]));
  QuvTaskNetFsClientInfo samba_only = _share;
  samba_only.share_nfs_path.clear();
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageIsMounted(&samba_only), 2);

  // A mount point that names nothing fails alone and makes nothing; the
  // share is still mounted at the next one, and the unmount stops at it.
  QuvTaskNetFsClientInfo dotdot = _share;
  const std::string s2 = _share.mount_point_list[1];
  dotdot.mount_point_list = {_base / "missing/../s1", s2};
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageMountPoint(&dotdot), BL_NET_MOUNT_FAILED);
  EXPECT_EQ(Tree(), std::vector<std::string>({"s2"}));
  EXPECT_EQ(MountedSource(s2), "192.0.2.50:/export/data");
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageIsMounted(&dotdot), 2);
  EXPECT_EQ(QUvNetStorageUtil::HaNetStroageUnMountNPoint(&dotdot), BL_NET_UNMOUNTED_FAILED);
  EXPECT_EQ(MountCount(s2), 1);
}

bool PrepareNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    std::perror("unshare");
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // /etc as a writable overlay: what the cases write stays in a tmpfs.
  char tmpl[] = "/tmp/quvtest-util-etc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_etc_layer = tmpl;
  if (mount("tmpfs", g_etc_layer.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  const std::string upper = g_etc_layer + "/upper";
  const std::string work = g_etc_layer + "/work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return false;
  Sh("rm -rf /etc/zq_agent");
  return mkdir("/etc/zq_agent", 0755) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Before any thread: the namespace belongs to the whole process.
  g_ready = PrepareNamespace();
  if (!g_ready) std::fprintf(stderr, "mount cases are skipped: no private namespace\n");
  const int rc = RUN_ALL_TESTS();
  umount2("/etc", MNT_DETACH);
  if (!g_etc_layer.empty()) {
    umount2(g_etc_layer.c_str(), MNT_DETACH);
    rmdir(g_etc_layer.c_str());
  }
  return rc;
}

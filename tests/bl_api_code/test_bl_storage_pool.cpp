// Storage pools on real LVM metadata over the test's loop devices (a private LVM
// configuration; activation is off because this kernel has no device-mapper).
// Activation's part, the logical volume's device node, is played by an
// `lvcreate` stand-in on PATH: the real tool, then nodes under /dev/<group> and
// /dev/mapper for a loop device of the test's, so mkfs.ext4, fsck, resize2fs and
// the mounts run for real. Everything happens in the private disk namespace with
// /etc as an overlay, so /etc/fstab is the test's own; folders such as /data live
// in a private root (quvtest::RunInPrivateRoot).
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
// QUV_TEST_RESOURCE_LOCK(lvm)
#include <gtest/gtest.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bl_function.h"
#include "bl_lvm_manager.h"
#include "bl_storage_pool.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"
#include "quv_test_loop.h"
#include "quv_test_lvm.h"

using quvtest::LoopDevice;
using quvtest::LvmSandbox;

namespace {

const char kFstab[] = "/etc/fstab";
const char kTail[] = "           ext4    rw,relatime,user_xattr,barrier=1,data=ordered 0       0";

using quvtest::MountCount;

std::string MountSource(const std::string& dir) {
  std::string source;
  FILE* table = setmntent("/proc/self/mounts", "re");
  while (struct mntent* m = getmntent(table)) {
    if (dir == m->mnt_dir) source = std::string(m->mnt_fsname) + " " + m->mnt_type;
  }
  endmntent(table);
  return source;
}

std::string RealTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return dir + name;
  }
  return name;
}

// Standard output only: the tools' warnings go elsewhere.
std::string Output(const std::vector<std::string>& argv) {
  bl::BlExecResult result;
  bl::BlFunction::ExeArgv(argv, &result);
  return result.output;
}

uint64_t FirstNumber(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  uint64_t n = 0;
  while (in >> word) {
    if (std::isdigit(static_cast<unsigned char>(word[0]))) return std::stoull(word);
  }
  return n;
}

// Bytes of the ext4 file system on the device, from its superblock.
uint64_t Ext4Bytes(const std::string& dev) {
  const std::string out = Output({"dumpe2fs", "-h", dev});
  uint64_t blocks = 0, block_size = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Block count:", 0) == 0) blocks = FirstNumber(line.substr(12));
    if (line.rfind("Block size:", 0) == 0) block_size = FirstNumber(line.substr(11));
  }
  return blocks * block_size;
}

// The fstab lines of these cases, with folders below the private root.
const std::string kLong = "/pools/" + std::string(283, 'x');
const std::vector<std::string> kFstabLines = {
    "# /data is where the pools live",
    "UUID=0a1b\t/\text4\terrors=remount-ro\t0\t1",
    "/dev/mapper/p1-lv            /data" + std::string(kTail),
    "/dev/mapper/p2-lv            /data1" + std::string(kTail),
    "/dev/mapper/p3-lv            /srv/data" + std::string(kTail),
    "/dev/mapper/p4-lv            " + kLong + kTail,
    "",
    "/dev/mapper/p6-lv /data ext4 defaults 0 0",
    "/dev/mapper/p7-lv\t/with\\040blank\text4\tdefaults\t0\t0",
};

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::vector<std::string> Without(std::vector<std::string> lines, const std::vector<size_t>& gone) {
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) lines.erase(lines.begin() + static_cast<long>(*it));
  return lines;
}

// In a private root: a tmpfs mounted at `dir` (made, with /srv a tmpfs of its
// own), then PoolUnMount. 0 unmounted and true, 1 unmounted and false, 2 still
// mounted, 3 set-up failed.
int UnmountInPrivateRoot(const std::string& dir) {
  return quvtest::RunInPrivateRoot([&dir]() {
    std::error_code ec;
    std::filesystem::create_directories("/srv", ec);
    if (mount("tmpfs", "/srv", "tmpfs", 0, nullptr) != 0) return 3;
    std::filesystem::create_directories(dir, ec);
    if (mount("quvt-pool", dir.c_str(), "tmpfs", 0, nullptr) != 0) return 3;
    const bool ok = bl::Storagemgt().PoolUnMount(dir);
    if (MountCount(dir) != 0) return 2;
    return ok ? 0 : 1;
  });
}

class PoolFstab : public ::testing::Test {
 protected:
  void SetUp() override {
    quvtest::WriteFile(kFstab, Join(kFstabLines));
    chmod(kFstab, 0604);
    ASSERT_EQ(0, chown(kFstab, 1, 2));
  }
  void TearDown() override { unlink(kFstab); }
};

TEST_F(PoolFstab, OnlyTheLinesOfExactlyThatFolderGo) {
  struct Case {
    const char* dir;
    int result;
    std::vector<size_t> gone;  // of the lines left by the case before
  } cases[] = {
      {"/data", 0, {2, 7}},          // not /data1, /srv/data or the comment
      {"/srv/data", 0, {3}},
      {"/with blank", 0, {6}},
      {"/nowhere", 1, {}},           // unmounted all the same
  };
  std::vector<std::string> expected = kFstabLines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(UnmountInPrivateRoot(c.dir), c.result);
    expected = Without(expected, c.gone);
    EXPECT_EQ(quvtest::ReadFile(kFstab), Join(expected));
  }
  // The 300-character line is whole, mode and owner stay, no temporary file is left.
  EXPECT_NE(quvtest::ReadFile(kFstab).find(kLong + kTail + "\n"), std::string::npos);
  EXPECT_EQ(quvtest::FileMode(kFstab), 0604u);
  struct stat st;
  ASSERT_EQ(0, stat(kFstab, &st));
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);
  for (const auto& e : std::filesystem::directory_iterator("/etc")) {
    EXPECT_NE(e.path().filename().string().rfind(".quv", 0), 0u) << e.path();
  }
}

TEST_F(PoolFstab, AFailedWriteLeavesTheFileAsItWas) {
  // /etc/fstab leads to a file system with no room left.
  const std::string full = "/run/quvt-full-fstab";
  mkdir(full.c_str(), 0755);
  ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string target = full + "/fstab";
  const std::string before = Join(kFstabLines);
  quvtest::WriteFile(target, before);
  FILE* filler = fopen((full + "/filler").c_str(), "we");
  ASSERT_NE(filler, nullptr);
  const std::string block(4096, 'f');
  while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
  }
  fclose(filler);
  unlink(kFstab);
  ASSERT_EQ(symlink(target.c_str(), kFstab), 0);

  EXPECT_EQ(UnmountInPrivateRoot("/data1"), 1);
  EXPECT_EQ(quvtest::ReadFile(target), before);
  unlink(kFstab);
  umount2(full.c_str(), MNT_DETACH);
  rmdir(full.c_str());
}

TEST_F(PoolFstab, HostileNamesAndFoldersAreRefused) {
  quvtest::TempDir dir;
  bl::Storagemgt mgt;
  const std::string pool = "quvt-hostile";
  struct {
    std::string pool;
    std::string dir;
  } cases[] = {{"a b", dir.path()},        {"-ff", dir.path()},          {"x;reboot", dir.path()},
               {"", dir.path()},           {pool, "relative"},           {pool, "/"},
               {pool, dir.path() + "\tx"}, {pool, dir.path() + "\n/x"},  {pool, ""}};
  const std::string before = quvtest::ReadFile(kFstab);
  for (const auto& c : cases) {
    EXPECT_FALSE(mgt.PoolMount(c.pool, c.dir)) << c.pool << "|" << c.dir;
    EXPECT_FALSE(mgt.PoolUnMount(c.dir)) << c.dir;
  }
  bl::StoragePoolGen info;
  EXPECT_FALSE(mgt.CreatePool("a b", "/dev/loop0", info));
  EXPECT_FALSE(mgt.CreatePool(pool, "dev/loop0", info));
  EXPECT_FALSE(mgt.AddDevToPool("-ff", "/dev/loop0"));
  EXPECT_FALSE(mgt.DestroyPool("x\ny"));
  EXPECT_EQ(ResizeLVbyCmd("vg/lv", 1 << 30), -1);
  EXPECT_EQ(quvtest::ReadFile(kFstab), before);
  EXPECT_EQ(MountCount(dir.path()), 0);
}

// Two physical volumes and the loop device that stands in for the pool's
// logical volume; the sandbox goes first on teardown.
class PoolLifeCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_pv1.ok() && _pv2.ok() && _lv.ok()) << "no free loop device";
    _lvm.reset(new LvmSandbox({_pv1.path(), _pv2.path()}));
    _pool = LvmSandbox::UniqueName("quvt-pool-");
    _mapper = "/dev/mapper/" + bl::BlLvmManager::GetLvFullName(_pool, "lv");
    const std::string numbers = std::to_string(major(_lv.devno())) + " " + std::to_string(minor(_lv.devno()));
    _shim.Recording("lvcreate", _dir / "argv.log",
                    RealTool("lvcreate") + " \"$@\" || exit $?\n"
                    "[ \"$5\" = '" + _pool + "' ] || exit 0\n"
                    "mkdir -p /dev/" + _pool + " /dev/mapper && mknod /dev/" + _pool + "/lv b " + numbers +
                    " && mknod '" + _mapper + "' b " + numbers);
    quvtest::WriteFile(kFstab, "UUID=0a1b / ext4 defaults 0 1\n");
  }
  void TearDown() override {
    if (!_mount_dir.empty()) umount2(_mount_dir.c_str(), MNT_DETACH);
    _lvm.reset();
    std::error_code ec;
    std::filesystem::remove_all("/dev/" + _pool, ec);
    unlink(_mapper.c_str());
    unlink(kFstab);
  }

  LoopDevice _pv1{64ull << 20};
  LoopDevice _pv2{64ull << 20};
  LoopDevice _lv{32ull << 20};
  std::unique_ptr<LvmSandbox> _lvm;
  quvtest::TempDir _dir;
  quvtest::PathShim _shim;
  std::string _pool;
  std::string _mapper;
  std::string _mount_dir;
};

TEST_F(PoolLifeCycle, CreateMountGrowAndDestroy) {
  bl::Storagemgt mgt;
  bl::StoragePoolGen info;
  ASSERT_TRUE(mgt.CreatePool(_pool, _pv1.path(), info));
  EXPECT_EQ(info.pool_name, _pool);
  const uint64_t vg_size = FirstNumber(Output({"vgs", "--noheadings", "--nosuffix", "--units=b", "-o", "vg_size", _pool}));
  std::string uuid = Output({"vgs", "--noheadings", "-o", "vg_uuid", _pool});
  uuid.erase(0, uuid.find_first_not_of(" "));
  uuid.erase(uuid.find_last_not_of(" \n") + 1);
  EXPECT_EQ(info.pool_id, uuid);
  EXPECT_EQ(quvtest::ReadFile(_dir / "argv.log"), "lvcreate[-Zn][-n][lv][-L" + std::to_string(vg_size) + "b][" +
                                                      _pool + "]\n");
  EXPECT_EQ(Output({"blkid", "-p", "-o", "value", "-s", "TYPE", _lv.path()}), "ext4\n");

  // Mounted through the device-mapper name ("-" doubled) and recorded once.
  _mount_dir = _dir / "pool dir";
  mkdir(_mount_dir.c_str(), 0755);
  ASSERT_TRUE(mgt.PoolMount(_pool, _mount_dir));
  EXPECT_EQ(MountSource(_mount_dir), _mapper + " ext4");
  const std::string entry = _mapper + "            " + _dir.path() + "/pool\\040dir" + kTail;
  const std::string with_entry = "UUID=0a1b / ext4 defaults 0 1\n\n" + entry + "\n";
  EXPECT_EQ(quvtest::ReadFile(kFstab), with_entry);
  ASSERT_TRUE(mgt.PoolMount(_pool, _mount_dir));
  EXPECT_EQ(MountCount(_mount_dir), 1);
  EXPECT_EQ(quvtest::ReadFile(kFstab), with_entry);

  bl::StoragePoolGen sizes;
  sizes.pool_name = "kept";
  ASSERT_TRUE(mgt.GetStoragePoolInfo(_mount_dir, &sizes));
  struct statfs fs;
  ASSERT_EQ(statfs(_mount_dir.c_str(), &fs), 0);
  EXPECT_EQ(sizes.totalsize, fs.f_blocks * fs.f_bsize);
  EXPECT_EQ(sizes.availablesize, fs.f_bavail * fs.f_bsize);
  EXPECT_GT(sizes.availablesize, 0u);
  EXPECT_EQ(sizes.pool_name, "kept");
  EXPECT_FALSE(mgt.GetStoragePoolInfo(_dir / "absent", &sizes));

  ASSERT_TRUE(mgt.PoolUnMount(_mount_dir));
  EXPECT_EQ(MountCount(_mount_dir), 0);
  EXPECT_EQ(quvtest::ReadFile(kFstab), "UUID=0a1b / ext4 defaults 0 1\n\n");
  EXPECT_FALSE(mgt.PoolUnMount(_mount_dir)) << "nothing mounted there any more";

  // A second device: the group, the volume and the file system grow together
  // (the stand-in device grows as the logical volume would).
  ASSERT_TRUE(_lv.Resize(128ull << 20));
  ASSERT_TRUE(mgt.AddDevToPool(_pool, _pv2.path()));
  const uint64_t grown = FirstNumber(Output({"vgs", "--noheadings", "--nosuffix", "--units=b", "-o", "vg_size", _pool}));
  EXPECT_GT(grown, vg_size);
  EXPECT_EQ(FirstNumber(Output({"lvs", "--noheadings", "--nosuffix", "--units=b", "-o", "lv_size", _pool})), grown);
  EXPECT_EQ(Ext4Bytes(_lv.path()), grown);
  EXPECT_FALSE(mgt.AddDevToPool(_pool, "/dev/quvt-no-such-disk"));

  EXPECT_TRUE(mgt.PoolRemoveDevs({_pv2.path()}));
  ASSERT_TRUE(mgt.DestroyPool(_pool));
  EXPECT_FALSE(bl::BlLvmManager().VGExist(_pool.c_str()));
  EXPECT_FALSE(mgt.DestroyPool(_pool)) << "no such group any more";

  // Without a device node for its volume the file system cannot be made; the
  // group stays, as the pools have always left it.
  const std::string other = LvmSandbox::UniqueName("quvt-other-");
  EXPECT_FALSE(mgt.CreatePool(other, _pv1.path(), info));
  EXPECT_TRUE(bl::BlLvmManager().VGExist(other.c_str()));
}

// The pool candidates among the devices of a /proc/partitions of the test's own.
TEST(PoolCandidates, EveryUsableDeviceWithAFreshRecord) {
  LoopDevice serial(8 << 20), bare(8 << 20), tiny(1 << 20), member(8 << 20);
  for (const LoopDevice* d : {&serial, &bare, &tiny, &member}) ASSERT_TRUE(d->ok()) << "no free loop device";
  LvmSandbox lvm({member.path()});
  const std::string vg = LvmSandbox::UniqueName("quvt-cand-");
  ASSERT_TRUE(LvmSandbox::Run({"pvcreate", member.path()}));
  ASSERT_TRUE(LvmSandbox::Run({"vgcreate", vg, member.path()}));
  auto line = [](const LoopDevice& d, const char* blocks) {
    return "   7 " + std::to_string(minor(d.devno())) + " " + blocks + " " + d.path().substr(5) + "\n";
  };
  quvtest::TempDir dir;
  quvtest::WriteFile(dir / "partitions", "major minor  #blocks  name\n\n" + line(serial, "8192") +
                                             "  11        0    1048575 sr0\n" + line(bare, "8192") +
                                             " 253        0    1048576 dm-0\n" + line(tiny, "1024") +
                                             line(member, "8192"));
  const std::string udev = "/run/udev/data/b7:" + std::to_string(minor(serial.devno()));
  quvtest::WriteFile(udev, "S:disk/by-path/ip-192.0.2.1:3260-iscsi-iqn.2001-04.com.example:t-lun-0\n"
                           "E:ID_SERIAL=QUV_CANDIDATE\n");
  unlink(("/run/udev/data/b7:" + std::to_string(minor(bare.devno()))).c_str());

  const std::string result = dir / "result";
  EXPECT_EQ(quvtest::RunInPrivateMountNamespace([&]() {
              if (mount((dir / "partitions").c_str(), "/proc/partitions", nullptr, MS_BIND, nullptr) != 0) return 2;
              std::vector<bl::StorageDevGen> devs;
              if (!bl::Storagemgt().ScanAllAvailStorages(devs)) return 1;
              std::string text;
              for (const bl::StorageDevGen& d : devs) {
                text += d.SN + "|" + d.devpath + "|" + std::to_string(d.devtype) + "|" + std::to_string(d.devsize) +
                        "\n";
              }
              quvtest::WriteFile(result, text);
              return bl::Storagemgt().ScanAllAvailStorages(devs) ? 1 : 0;  // a list that holds anything
            }),
            0);
  // The device without a udev data file carries nothing of the one before it.
  EXPECT_EQ(quvtest::ReadFile(result), "QUV_CANDIDATE|" + serial.path() + "|3|8388608\n" + "|" + bare.path() +
                                           "|0|8388608\n");
  unlink(udev.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // /etc becomes an overlay of this namespace before any case writes /etc/fstab.
  quvtest::TempDir seed;
  quvtest::WriteFile(seed / "fstab", "");
  if (!quvtest::EnterDiskNamespace() || !quvtest::OverlayFile(seed / "fstab", kFstab)) {
    std::fprintf(stderr, "cannot prepare the disk namespace\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

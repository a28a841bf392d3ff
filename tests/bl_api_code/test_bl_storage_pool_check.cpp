// Pool device checks and probes on loop devices and fixture udev data files,
// inside the private disk namespace (quv_test_disks.h), with a private LVM
// configuration that sees only the test's loop devices. The file-system commands
// act on a pool's logical volume, which this kernel cannot make (no
// device-mapper): here their tools are stand-ins on PATH that record their
// argument vectors (the pool tests run the real tools on a stand-in node).
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
// QUV_TEST_RESOURCE_LOCK(lvm)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "bl_storage_pool.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"
#include "quv_test_loop.h"
#include "quv_test_lvm.h"

using quvtest::LoopDevice;

namespace {

std::string UdevFile(dev_t devno) {
  return "/run/udev/data/b" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno));
}

std::string UdevFile(int major_no, int minor_no) {
  return "/run/udev/data/b" + std::to_string(major_no) + ":" + std::to_string(minor_no);
}

// Writes a 512-byte sector 0 whose MBR entries 1 to 4 have the given sizes.
bool WriteMbr(const std::string& dev, const std::vector<uint32_t>& sizes) {
  unsigned char sector[512] = {0};
  for (size_t i = 0; i < sizes.size() && i < 4; ++i) {
    bl::BlPatTable entry{};
    entry.sys_ind = sizes[i] != 0 ? 0x83 : 0;
    entry.start4 = sizes[i] != 0 ? 2048 : 0;
    entry.size4 = sizes[i];
    std::memcpy(sector + 446 + 16 * i, &entry, sizeof(entry));
  }
  sector[510] = 0x55;
  sector[511] = 0xaa;
  std::ofstream out(dev, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char*>(sector), sizeof(sector));
  return static_cast<bool>(out);
}

// Unmounts on every way out of a case.
class MountGuard {
 public:
  MountGuard(const std::string& dev, const std::string& dir)
      : _dir(dir), _ok(mount(dev.c_str(), dir.c_str(), "ext4", 0, nullptr) == 0) {}
  ~MountGuard() {
    if (_ok) umount2(_dir.c_str(), MNT_DETACH);
  }
  bool ok() const { return _ok; }

 private:
  std::string _dir;
  bool _ok;
};

TEST(PoolProbes, SerialKeepsEverythingAfterTheKeyAndAPartitionGetsItsStart) {
  LoopDevice disk(8 << 20);
  ASSERT_TRUE(disk.ok());
  const int maj = static_cast<int>(major(disk.devno()));
  const int min = static_cast<int>(minor(disk.devno()));
  const std::string udev = UdevFile(disk.devno());
  quvtest::WriteFile(udev, "S:disk/by-id/scsi-QUV\nE:ID_SERIAL=QUV=SER 1\nE:ID_SERIAL=second\n");

  std::string sn = "before";
  EXPECT_EQ(GetSNbyDevPath(disk.path().c_str(), maj, min, sn), 0);
  EXPECT_EQ(sn, "QUV=SER 1");

  // The loop driver has no geometry: the start comes from the device's sysfs
  // entry, here a fixture one that places it at sector 2048.
  EXPECT_EQ(quvtest::RunInPrivateMountNamespace([&]() {
              const std::string entry = "/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
              if (mount("tmpfs", "/sys/dev/block", "tmpfs", 0, nullptr) != 0 || mkdir(entry.c_str(), 0755) != 0) {
                return 2;
              }
              quvtest::WriteFile(entry + "/start", "2048\n");
              std::string part;
              return GetSNbyDevPath(disk.path().c_str(), maj, min, part) == 0 && part == "QUV=SER 1+2048" ? 0 : 1;
            }),
            0);

  // A last line without its line end loses nothing.
  quvtest::WriteFile(udev, "E:ID_SERIAL=QUV-NO-LF");
  EXPECT_EQ(GetSNbyDevPath(disk.path().c_str(), maj, min, sn), 0);
  EXPECT_EQ(sn, "QUV-NO-LF");
  // No serial line: the text stays; no file: -1.
  quvtest::WriteFile(udev, "E:ID_SERIAL_SHORT=x\n");
  EXPECT_EQ(GetSNbyDevPath(disk.path().c_str(), maj, min, sn), 0);
  EXPECT_EQ(sn, "QUV-NO-LF");
  unlink(udev.c_str());
  EXPECT_EQ(GetSNbyDevPath(disk.path().c_str(), maj, min, sn), -1);
  EXPECT_EQ(sn, "QUV-NO-LF");

  uint64_t size = 7;
  EXPECT_EQ(GetAvailStorageSize(disk.path().c_str(), &size), 0);
  EXPECT_EQ(size, 8u << 20);
  EXPECT_EQ(GetAvailStorageSize("/dev/quvt-no-such-disk", &size), -1);
  EXPECT_EQ(size, 8u << 20);
}

TEST(PoolProbes, StorageTypeIsTheFirstTransportInTheUdevFile) {
  const char* const kIscsi = "S:disk/by-path/ip-192.0.2.1:3260-iscsi-iqn.2001-04.com.example:t1-lun-0";
  const char* const kFc = "S:disk/by-path/pci-0000:05:00.0-fc-0x500a0981891b8dc5-lun-0";
  struct Case {
    std::string text;
    bl::BLStorageType type;
    int fc_flag;
  } cases[] = {
      {std::string(kIscsi) + "\n" + kFc + "\n", bl::BL_ST_IP_SAN, 1},
      {std::string(kFc) + "\n" + kIscsi + "\n", bl::BL_ST_FC_SAN, 1},
      {"S:x-iscsi-y-fc-z\n", bl::BL_ST_IP_SAN, 1},
      {"S:x-fc-y-iscsi-z\n", bl::BL_ST_FC_SAN, 1},
      {"S:disk/by-path/pci-0000:00:10.0-scsi-0:0:0:0\nE:ID_SERIAL=fc\n", bl::BL_ST_LOCAL, 0},
  };
  const int maj = 240;
  int min = 9100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    quvtest::WriteFile(UdevFile(maj, min), c.text);
    bl::BLStorageType type = bl::BL_ST_UNKOWN;
    int flag = 0;
    EXPECT_EQ(GetAvailStorageType(maj, min, &type), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(IsFCSAN(maj, min, &flag), 0);
    EXPECT_EQ(flag, c.fc_flag);
    unlink(UdevFile(maj, min).c_str());
    ++min;
  }
  bl::BLStorageType type = bl::BL_ST_NAS;
  int flag = 0;
  EXPECT_EQ(GetAvailStorageType(maj, min, &type), -1);
  EXPECT_EQ(type, bl::BL_ST_NAS);
  EXPECT_EQ(IsFCSAN(maj, min, &flag), -1);
  EXPECT_EQ(flag, 0);
}

// Each row: a device and the verdict of each test; the filter flags the device
// when any test does, and a failing test is its result.
TEST(PoolFilter, EachTestCatchesItsOwnKindOfDevice) {
  LoopDevice free_disk(8 << 20), tiny(1 << 20), smallest(4096 * 512), first_part(8 << 20), second_part(8 << 20),
      mounted(8 << 20), member(8 << 20);
  for (const LoopDevice* d : {&free_disk, &tiny, &smallest, &first_part, &second_part, &mounted, &member}) {
    ASSERT_TRUE(d->ok()) << "no free loop device";
  }
  ASSERT_TRUE(WriteMbr(first_part.path(), {4096}));
  ASSERT_TRUE(WriteMbr(second_part.path(), {0, 4096}));
  ASSERT_TRUE(mounted.MakeExt4());
  quvtest::TempDir dir;
  MountGuard guard(mounted.path(), dir.path());
  ASSERT_TRUE(guard.ok());
  quvtest::LvmSandbox lvm({member.path()});
  const std::string vg = quvtest::LvmSandbox::UniqueName("quvt-filter-");
  ASSERT_TRUE(quvtest::LvmSandbox::Run({"pvcreate", member.path()}));
  ASSERT_TRUE(quvtest::LvmSandbox::Run({"vgcreate", vg, member.path()}));

  struct Row {
    const char* what;
    std::string path;
    int busy, parted, mounted, small, in_vg;
  } rows[] = {
      {"free", free_disk.path(), 0, 0, 0, 0, 0},
      {"1 MiB", tiny.path(), 0, 0, 0, 1, 0},
      {"4096 sectors", smallest.path(), 0, 0, 0, 0, 0},
      {"first MBR entry", first_part.path(), 0, 1, 0, 0, 0},
      {"second MBR entry only", second_part.path(), 0, 0, 0, 0, 0},
      {"mounted", mounted.path(), 1, 0, 1, 0, 0},
      {"volume-group member", member.path(), 0, 0, 0, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const char* p = r.path.c_str();
    int flags[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(IsBusy(p, &flags[0]), 0);
    EXPECT_EQ(IsParted(p, &flags[1]), 0);
    EXPECT_EQ(IsMounted(p, &flags[2]), 0);
    EXPECT_EQ(IsSizeTooSmall(p, &flags[3]), 0);
    EXPECT_EQ(IsAddedToVG(p, &flags[4]), 0);
    EXPECT_EQ(flags[0], r.busy);
    EXPECT_EQ(flags[1], r.parted);
    EXPECT_EQ(flags[2], r.mounted);
    EXPECT_EQ(flags[3], r.small);
    EXPECT_EQ(flags[4], r.in_vg);
    int flag = 0;
    EXPECT_EQ(ScanAvailStorageFilter(p, &flag), 0);
    EXPECT_EQ(flag, r.busy | r.parted | r.mounted | r.small | r.in_vg);
    // The tests set the flag, never clear it.
    flag = 1;
    EXPECT_EQ(IsBusy(p, &flag), 0);
    EXPECT_EQ(flag, 1);
  }

  // A device that cannot be opened at all: unusable for IsBusy; the tests that
  // must read it fail, and with them the filter when it gets there.
  const char* missing = "/dev/quvt-no-such-disk";
  int flag = 0;
  EXPECT_EQ(IsParted(missing, &flag), -1);
  EXPECT_EQ(IsSizeTooSmall(missing, &flag), -1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(ScanAvailStorageFilter(missing, &flag), 0);
  EXPECT_EQ(flag, 1);
}

class PoolFsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.ext4", "fsck", "resize2fs", "lvs"}) {
      _shim.Recording(tool, Log(),
                      std::string("cat '") + (_dir / tool) + ".out' 2>/dev/null; exit $(cat '" + (_dir / tool) +
                          ".rc' 2>/dev/null || echo 0)");
    }
  }
  std::string Log() const { return _dir / "argv.log"; }
  void Set(const std::string& tool, const std::string& out, int rc) {
    quvtest::WriteFile(_dir / (tool + ".out"), out);
    quvtest::WriteFile(_dir / (tool + ".rc"), std::to_string(rc));
  }
  std::string TakeLog() {
    const std::string text = quvtest::ReadFile(Log());
    unlink(Log().c_str());
    return text;
  }

  quvtest::TempDir _dir;
  quvtest::PathShim _shim;
};

TEST_F(PoolFsCommands, MakeAndCheckTheVolumeOfThePool) {
  EXPECT_EQ(MKFS("quvt-pool"), 0);
  EXPECT_EQ(TakeLog(), "mkfs.ext4[/dev/quvt-pool/lv]\n");
  Set("mkfs.ext4", "", 1);
  EXPECT_EQ(MKFS("quvt-pool"), -1);
  TakeLog();

  quvtest::CaptureFd err(2);
  EXPECT_EQ(FSCK("quvt-pool"), 0);
  EXPECT_NE(err.Stop().find("fsck cmd: fsck -f -y /dev/quvt-pool/lv"), std::string::npos);
  EXPECT_EQ(TakeLog(), "fsck[-f][-y][/dev/quvt-pool/lv]\n");
  Set("fsck", "", 1);  // errors corrected
  EXPECT_EQ(FSCK("quvt-pool"), -1);
}

TEST_F(PoolFsCommands, ResizeOnlyTheOneVolumeOfAGroup) {
  const std::string lvs = "lvs[--noheadings][--nosuffix][--units=b][-o][lv_path,lv_size][quvt-pool]\n";
  struct Case {
    const char* what;
    std::string lvs_out;
    int lvs_rc;
    int resize_rc;
    int result;
    std::string resized;  // the resize2fs line expected, empty when it must not run
  } cases[] = {
      {"one volume", "  /dev/quvt-pool/lv 134217728\n", 0, 0, 0, "resize2fs[/dev/quvt-pool/lv][128M]\n"},
      {"size rounded down", "  /dev/quvt-pool/lv 135266303\n", 0, 0, 0, "resize2fs[/dev/quvt-pool/lv][128M]\n"},
      {"resize2fs fails", "  /dev/quvt-pool/lv 134217728\n", 0, 1, -1, "resize2fs[/dev/quvt-pool/lv][128M]\n"},
      {"two volumes", "  /dev/quvt-pool/lv 134217728\n  /dev/quvt-pool/b 4194304\n", 0, 0, 0, ""},
      {"no volume", "", 0, 0, 0, ""},
      {"size 0", "  /dev/quvt-pool/lv 0\n", 0, 0, -1, ""},
      {"no path", "  134217728\n", 0, 0, -1, ""},
      {"lvs fails", "  /dev/quvt-pool/lv 134217728\n", 5, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set("lvs", c.lvs_out, c.lvs_rc);
    Set("resize2fs", "", c.resize_rc);
    EXPECT_EQ(FSRS("quvt-pool"), c.result);
    EXPECT_EQ(TakeLog(), lvs + c.resized);
  }
}

TEST_F(PoolFsCommands, HostileGroupNamesRunNothing) {
  const char* names[] = {"-ff", "a b", "vg;reboot", "..", "", "x\ny", "vg/lv", "$(id)", nullptr};
  for (const char* name : names) {
    SCOPED_TRACE(name ? name : "(null)");
    EXPECT_EQ(MKFS(name), -1);
    EXPECT_EQ(FSCK(name), -1);
    EXPECT_EQ(FSRS(name), -1);
  }
  EXPECT_EQ(TakeLog(), "");
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

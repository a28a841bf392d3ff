// Logical volumes with their mount points, in the disk namespace of the storage
// tests (private /dev, the build's bl_lsblk at /usr/bin/bl_lsblk): the LVM scan's
// mount flags, the raw volume's lookup through the listing tool, and volume
// groups as pseudo-disks of the storage scan. Groups are real LVM metadata on
// the test's loop devices. This kernel has no device-mapper, so an active logical
// volume is a stand-in: a /dev/mapper node with the numbers of a loop device that
// holds an ext4 file system. Mount points the tests may not use ("/", an active
// swap area) come from a stand-in listing tool, named as such in each case.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
// QUV_TEST_RESOURCE_LOCK(lvm)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bl_linux_storage_mgr.h"
#include "bl_lvm_manager.h"
#include "bl_storage_mgr.h"
#include "bl_test_support.h"
#include "bl_volume.h"
#include "quv_test_disks.h"
#include "quv_test_loop.h"
#include "quv_test_lvm.h"

namespace {

using bl::BlLvmManager;
using quvtest::LoopDevice;
using quvtest::LvmSandbox;

const uint64_t kDiskSize = 64ull << 20;
const uint64_t kLvSize = 8ull << 20;
const char kListingTool[] = "/usr/bin/bl_lsblk";

// Puts a stand-in listing tool in place of the build's for the life of the object.
class ListingStandIn {
 public:
  explicit ListingStandIn(const std::string& body) {
    quvtest::WriteFile(_dir / "bl_lsblk", "#!/bin/sh\n" + body + "\n");
    _ok = quvtest::OverlayFile(_dir / "bl_lsblk", kListingTool);
  }
  ~ListingStandIn() { quvtest::OverlayFile(QUV_BINARY_DIR "/tools/bl_lsblk", kListingTool); }
  bool ok() const { return _ok; }

 private:
  quvtest::TempDir _dir;
  bool _ok;
};

// Shell text that prints a listing with one device whose mount point is `json`.
std::string OneDevice(const std::string& json) {
  return "echo '{\"blockdevices\": [{\"name\": \"x\", \"mountpoint\": " + json + "}]}'";
}

// Two loop devices for physical volumes, one with ext4 for the stand-in logical
// volume, and the private LVM configuration over the first two.
class LvmMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_pv1.ok() && _pv2.ok() && _fs.ok());
    ASSERT_TRUE(_fs.MakeExt4());
    _lvm.reset(new LvmSandbox({_pv1.path(), _pv2.path()}));
    mkdir("/dev/mapper", 0755);
  }
  void TearDown() override {
    for (const std::string& dir : _mounted) umount2(dir.c_str(), MNT_DETACH);
    for (const std::string& node : _nodes) unlink(node.c_str());
    _lvm.reset();
  }

  // The logical volume's stand-in node, mounted at `dir` (none when empty).
  void ActivateStandIn(const std::string& vg, const std::string& lv, const std::string& dir) {
    const std::string node = "/dev/mapper/" + BlLvmManager::GetLvFullName(vg, lv);
    ASSERT_TRUE(quvtest::MakeNode(node, major(_fs.devno()), minor(_fs.devno())));
    _nodes.push_back(node);
    if (dir.empty()) return;
    ASSERT_EQ(mount(node.c_str(), dir.c_str(), "ext4", 0, nullptr), 0) << dir;
    _mounted.push_back(dir);
  }

  // A new empty folder for a mount. It lives as long as the fixture, so
  // TearDown unmounts it before it is removed, also after a failed assertion.
  std::string MountPoint(const std::string& name) {
    const std::string dir = _mount_points / name;
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  quvtest::TempDir _mount_points;
  LoopDevice _pv1{kDiskSize};
  LoopDevice _pv2{kDiskSize};
  LoopDevice _fs{kLvSize * 2};
  std::unique_ptr<LvmSandbox> _lvm;
  std::vector<std::string> _mounted;
  std::vector<std::string> _nodes;
};

const bl::BlLV* FindLv(const bl::BlVG& vg, const std::string& name) {
  for (const bl::BlLV& lv : vg.lvs) {
    if (lv.lv_name == name) return &lv;
  }
  return nullptr;
}

TEST_F(LvmMountTest, ScanFlagsFollowTheListedMountPoints) {
  const std::string vg = LvmSandbox::UniqueName("quvt-m-");
  BlLvmManager m;
  ASSERT_TRUE(m.CreateVG(vg.c_str(), {_pv1.path()}));
  for (const char* lv : {"home", "data", "root", "swap", "two"}) ASSERT_TRUE(m.CreateLV(lv, kLvSize, vg.c_str()));

  // The real listing tool: the stand-in of "home" is mounted at /home.
  ActivateStandIn(vg, "home", "/home");
  ASSERT_TRUE(m.ScanAllVolumeGroups());
  const bl::BlVG* group = quvtest::FindGroup(m.GetVGList(), vg);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->lvs.size(), 5u);
  EXPECT_EQ(FindLv(*group, "home")->is_home, 1);
  for (const bl::BlLV& lv : group->lvs) {
    EXPECT_EQ(lv.is_sys + lv.is_swap, 0) << lv.lv_name;
    EXPECT_EQ(lv.is_home, lv.lv_name == "home" ? 1 : 0) << lv.lv_name;
  }
  EXPECT_EQ(group->is_sys_vg, 0);
  EXPECT_EQ(m.GetSysVG(), nullptr);

  // Stand-in listing tool: "root" on "/", "swap" an active swap area, "two"
  // listed twice (no answer), every other volume unmounted.
  ListingStandIn tool(
      "case \"$2\" in\n"
      "  *-root) " + OneDevice("\"/\"") + " ;;\n"
      "  *-swap) " + OneDevice("\"[SWAP]\"") + " ;;\n"
      "  *-two) echo '{\"blockdevices\": [{\"mountpoint\": \"/home\"}, {\"mountpoint\": \"/home\"}]}' ;;\n"
      "  *) " + OneDevice("null") + " ;;\n"
      "esac");
  ASSERT_TRUE(tool.ok());
  ASSERT_TRUE(m.ScanAllVolumeGroups());
  group = quvtest::FindGroup(m.GetVGList(), vg);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(FindLv(*group, "root")->is_sys, 1);
  EXPECT_EQ(FindLv(*group, "swap")->is_swap, 1);
  for (const char* lv : {"home", "data", "two"}) {
    const bl::BlLV* v = FindLv(*group, lv);
    EXPECT_EQ(v->is_sys + v->is_swap + v->is_home, 0) << lv;
  }
  EXPECT_EQ(group->is_sys_vg, 1);
  EXPECT_EQ(m.GetSysVG(), group);
}

// Stand-in listing tool answering per device path.
TEST(BlVolumeListing, MountPointFromTheListingTool) {
  ListingStandIn tool(
      "case \"$1 $2\" in\n"
      "  '-J /dev/mapper/vg0-srv') " + OneDevice("\"/srv/a b\"") + " ;;\n"
      "  '-J /dev/sdq1') " + OneDevice("null") + " ;;\n"
      "  '-J /dev/mapper/vg0-two') echo '{\"blockdevices\": [{\"mountpoint\": \"/a\"}, {\"mountpoint\": \"/b\"}]}' ;;\n"
      "  '-J /dev/mapper/vg0-text') echo 'not a listing' ;;\n"
      "  '-J /dev/mapper/vg0-fails') " + OneDevice("\"/srv\"") + "; exit 1 ;;\n"
      "  '-J /dev/mapper/vg0-number') " + OneDevice("7") + " ;;\n"
      "esac");
  ASSERT_TRUE(tool.ok());
  struct Case {
    const char* name;
    const char* mount_point;
  } cases[] = {
      {"vg0-srv", "/srv/a b"}, {"/dev/mapper/vg0-srv", "/srv/a b"}, {"sdq1", ""},
      {"vg0-two", ""},         {"vg0-text", ""},                    {"vg0-fails", ""},
      {"vg0-number", ""},      {"vg0-silent", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bl::BlVolumeLinux(c.name).GetMountPoint2(), c.mount_point) << c.name;
}

TEST_F(LvmMountTest, MountPointOfAMountedDeviceFromTheRealTool) {
  const std::string dir = MountPoint("fs");
  ASSERT_EQ(mount(_fs.path().c_str(), dir.c_str(), "ext4", 0, nullptr), 0);
  _mounted.push_back(dir);
  EXPECT_EQ(bl::BlVolumeLinux(_fs.path()).GetMountPoint2(), dir);
  EXPECT_EQ(bl::BlVolumeLinux(_pv1.path()).GetMountPoint2(), "");
}

TEST_F(LvmMountTest, VolumeGroupsFollowTheDisksAsPseudoDisks) {
  const std::string vg_a = LvmSandbox::UniqueName("quvt-a-");
  const std::string vg_b = LvmSandbox::UniqueName("quvt-b-");
  BlLvmManager m;
  ASSERT_TRUE(m.CreateVG(vg_a.c_str(), {_pv1.path()}));
  ASSERT_TRUE(m.CreateVG(vg_b.c_str(), {_pv2.path()}));
  ASSERT_TRUE(m.CreateLV("lv-01", kLvSize, vg_a.c_str()));
  ASSERT_TRUE(m.CreateLV("lv-02", kLvSize, vg_a.c_str()));
  ASSERT_TRUE(m.ScanAllVolumeGroups());
  const bl::BlVG* a = quvtest::FindGroup(m.GetVGList(), vg_a);
  ASSERT_NE(a, nullptr);
  const std::string dir = MountPoint("lv-01");
  ActivateStandIn(vg_a, "lv-01", dir);

  bl::BlLinuxStorageMgr scanner;
  std::vector<bl::BlSanDiskInfo> disks(1);
  disks[0].disk_name = "sdq";
  ASSERT_EQ(scanner.scanLogicVolumeInfo(disks), 0);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].disk_name, "sdq");

  const bl::BlSanDiskInfo& da = disks[1];
  EXPECT_EQ(da.disk_name, vg_a);
  EXPECT_EQ(da.serial_id, a->vg_uuid);
  EXPECT_EQ(da.total_size, a->vg_size);
  EXPECT_EQ(da.drive_type, bl::BL_ST_LOCAL);
  EXPECT_EQ(da.ptt_type, bl::PT_UNKOWN);
  EXPECT_TRUE(da.is_lvm);
  EXPECT_EQ(da.status, bl::BL_DS_ONLINE);
  ASSERT_EQ(da.vol_info.size(), 3u);
  // The physical volume first, then the logical volumes in device-mapper form.
  EXPECT_EQ(da.vol_info[0].name, _pv1.path().substr(5));
  EXPECT_EQ(da.vol_info[0].file_system_type, bl::FS_LVM2);
  EXPECT_EQ(da.vol_info[0].dev_path, "");
  const std::string dm = scanner._ConvertLvName(vg_a) + "-lv--01";
  EXPECT_EQ(dm, BlLvmManager::GetLvFullName(vg_a, "lv-01"));
  const bl::BlSanVolumeInfo& lv1 = da.vol_info[1];
  EXPECT_EQ(lv1.name, dm);
  EXPECT_EQ(lv1.dev_path, "/dev/mapper/" + dm);
  EXPECT_EQ(lv1.total_size, kLvSize);
  EXPECT_EQ(lv1.disk_offset, 0u);
  EXPECT_EQ(lv1.mountpath, dir);
  EXPECT_EQ(lv1.accessPath, std::vector<std::string>{dir});
  EXPECT_EQ(lv1.file_system_type, bl::FS_EXT4);
  EXPECT_EQ(lv1.is_system + lv1.is_boot, 0);
  const bl::BlSanVolumeInfo& lv2 = da.vol_info[2];
  EXPECT_EQ(lv2.name, scanner._ConvertLvName(vg_a) + "-lv--02");
  EXPECT_EQ(lv2.mountpath, "");
  EXPECT_TRUE(lv2.accessPath.empty());
  EXPECT_EQ(lv2.file_system_type, bl::FS_UNKOWN);

  // A group without a mounted logical volume is offline.
  const bl::BlSanDiskInfo& db = disks[2];
  EXPECT_EQ(db.disk_name, vg_b);
  EXPECT_EQ(db.status, bl::BL_DS_OFFLINE);
  ASSERT_EQ(db.vol_info.size(), 1u);
  EXPECT_EQ(db.vol_info[0].name, _pv2.path().substr(5));

  // Through the facade: after the real disks, and only when asked for.
  bl::BLStorageMgr facade;
  std::vector<bl::BlSanDiskInfo> all;
  ASSERT_EQ(facade.ScanAllStorage(&all, true, true), 0);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].disk_name, vg_a);
  EXPECT_EQ(all.back().disk_name, vg_b);
  for (size_t i = 0; i + 2 < all.size(); ++i) EXPECT_FALSE(all[i].is_lvm) << all[i].disk_name;
  std::vector<bl::BlSanDiskInfo> plain;
  ASSERT_EQ(facade.ScanAllStorage(&plain, false, true), 0);
  EXPECT_EQ(plain.size(), all.size() - 2);
}

// A logical volume mounted at /boot is a boot volume (in a private root, where
// /boot can be a mount point).
TEST_F(LvmMountTest, BootMountMarksItsVolume) {
  const std::string vg = LvmSandbox::UniqueName("quvt-s-");
  BlLvmManager m;
  ASSERT_TRUE(m.CreateVG(vg.c_str(), {_pv1.path()}));
  ASSERT_TRUE(m.CreateLV("boot", kLvSize, vg.c_str()));
  ActivateStandIn(vg, "boot", "");
  const std::string node = "/dev/mapper/" + BlLvmManager::GetLvFullName(vg, "boot");
  int rc = quvtest::RunInPrivateRoot([&]() -> int {
    if (mount(node.c_str(), "/boot", "ext4", 0, nullptr) != 0) return 1;
    bl::BlLinuxStorageMgr scanner;
    std::vector<bl::BlSanDiskInfo> disks;
    scanner.scanLogicVolumeInfo(disks);
    umount2("/boot", MNT_DETACH);
    if (disks.size() != 1 || disks[0].vol_info.size() != 2) return 2;
    const bl::BlSanVolumeInfo& v = disks[0].vol_info[1];
    if (v.mountpath != "/boot" || v.is_boot != 1 || v.is_system != 0) return 3;
    return disks[0].status == bl::BL_DS_ONLINE ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

// LVM scans, commands and queries on real LVM metadata over the test's own loop
// devices, with a private LVM configuration that sees nothing else (activation
// off: this kernel has no device-mapper). Tool outputs that real LVM cannot
// produce (an LVM2 without the lv_active column, malformed lines) come from
// stand-in tools put first on PATH, named as such in each case, or from an
// in-process STAND-IN behind the manager's runner where the listings are many.
// QUV_TEST_LABELS(root)
// QUV_TEST_RESOURCE_LOCK(lvm)
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "bl_lvm_manager.h"
#include "bl_test_support.h"
#include "quv_test_loop.h"
#include "quv_test_lvm.h"
#include "quv_test_runner.h"

namespace {

using bl::BlLvmManager;
using quvtest::LoopDevice;
using quvtest::LvmSandbox;

const uint64_t kDiskSize = 64ull << 20;
const uint64_t kLvSize = 8ull << 20;

// The real tool behind a stand-in, found before the stand-in shadows it.
std::string RealTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return dir + name;
  }
  return name;
}

// Two loop devices and a private LVM configuration over them; the sandbox goes
// first on teardown, so groups and physical volumes go before the devices.
class LvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_disk1.ok() && _disk2.ok()) << "no free loop device";
    _lvm.reset(new LvmSandbox({_disk1.path(), _disk2.path()}));
    _vg = LvmSandbox::UniqueName("quvt-data-");
  }
  void TearDown() override { _lvm.reset(); }


  LoopDevice _disk1{kDiskSize};
  LoopDevice _disk2{kDiskSize};
  std::unique_ptr<LvmSandbox> _lvm;
  std::string _vg;
};

TEST(BlLvmNames, DeviceMapperNameDoublesHyphens) {
  struct Case {
    const char* vg;
    const char* lv;
    const char* full;
  } cases[] = {
      {"data-1", "lv-01", "data--1-lv--01"},
      {"data-vg", "lv-01", "data--vg-lv--01"},
      {"a-b", "c", "a--b-c"},
      {"vg0", "data", "vg0-data"},
      {"a--b", "-", "a----b---"},
  };
  for (const Case& c : cases) EXPECT_EQ(BlLvmManager::GetLvFullName(c.vg, c.lv), c.full);
}

TEST(BlLvmNames, LvmNameAndDevicePathRules) {
  for (const std::string& ok : {std::string("vg0"), std::string("data-1"), std::string("a.b_c+d"),
                               std::string("x-"), std::string(127, 'v')}) {
    EXPECT_TRUE(BlLvmManager::IsValidLvmName(ok)) << ok;
  }
  const std::string too_long(128, 'v');
  for (const std::string& bad : {std::string(""), std::string("-ff"), std::string("."), std::string(".."),
                                std::string("a b"), std::string("vg;rm"), std::string("vg/lv"),
                                std::string("x\n"), std::string("$(id)"), too_long}) {
    EXPECT_FALSE(BlLvmManager::IsValidLvmName(bad)) << bad;
  }
  EXPECT_TRUE(BlLvmManager::IsValidDevicePath("/dev/loop3"));
  for (const char* bad : {"", "/", "loop3", "-y", "dev/sdb", "/dev/sdb\n"}) {
    EXPECT_FALSE(BlLvmManager::IsValidDevicePath(bad)) << bad;
  }
}

// Every tool is a stand-in that only records that it ran.
TEST(BlLvmNames, HostileNamesAreRefusedWithNothingRun) {
  quvtest::TempDir dir;
  quvtest::PathShim shim;
  const std::string log = dir / "ran.log";
  for (const char* tool : {"vgs", "lvs", "pvs", "pvcreate", "vgcreate", "vgextend", "vgreduce", "vgremove",
                           "vgchange", "pvremove", "lvcreate", "lvremove", "lvchange"}) {
    shim.Script(tool, std::string("echo \"") + tool + " $*\" >> '" + log + "'");
  }
  const char* names[] = {"-ff", "vg;reboot", "a b", "..", "", "vg/lv", "x\ny", nullptr};
  BlLvmManager m;
  for (const char* bad : names) {
    SCOPED_TRACE(bad ? bad : "(null)");
    bl::BlVG vg;
    bl::BlLV lv;
    EXPECT_FALSE(m.CreateVG(bad, {"/dev/loop0"}));
    EXPECT_FALSE(m.RemoveVG(bad));
    EXPECT_FALSE(m.AddPV(bad, "/dev/loop0"));
    EXPECT_FALSE(m.RemovePV(bad, "/dev/loop0"));
    EXPECT_FALSE(m.ActivateVG(bad));
    EXPECT_FALSE(m.DeactivateVG(bad));
    EXPECT_FALSE(m.GetVGDetail(bad, vg));
    EXPECT_FALSE(m.VGExist(bad));
    EXPECT_FALSE(m.CreateLV(bad, kLvSize, "vg0"));
    EXPECT_FALSE(m.CreateLV("lv", kLvSize, bad));
    EXPECT_FALSE(m.RemoveLV(bad, "vg0"));
    EXPECT_FALSE(m.ActivateLV("lv", bad));
    EXPECT_FALSE(m.DeactivateLV(bad, "vg0"));
    EXPECT_FALSE(m.CreateSnapshot("lv", "vg0", bad, kLvSize));
    EXPECT_FALSE(m.LVExist(bad, "vg0"));
    EXPECT_FALSE(m.GetLVDetail("lv", bad, lv));
    if (bad != nullptr) {
      EXPECT_FALSE(m.ScanVolumeGroupByName(vg, bad));
    }
  }
  for (const char* bad_path : {"loop0", "-ff", "", "/dev/x\n"}) {
    EXPECT_FALSE(m.CreateVG("vg0", {"/dev/loop0", bad_path}));
    EXPECT_FALSE(m.AddPV("vg0", bad_path));
    EXPECT_FALSE(m.RemovePV("vg0", bad_path));
    EXPECT_EQ(BlLvmManager::GetVGByDevice(bad_path), "");
  }
  EXPECT_FALSE(m.AddPV("vg0", nullptr));
  EXPECT_EQ(quvtest::ReadFile(log), "");
}

TEST_F(LvmTest, CreateQueryAndRemoveAGroupOverTwoLoopDevices) {
  BlLvmManager m;
  ASSERT_TRUE(m.CreateVG(_vg.c_str(), {_disk1.path(), _disk2.path()}));

  // The rescan after the creation: the group without logical volumes.
  const bl::BlVG* vg = quvtest::FindGroup(m.GetVGList(), _vg);
  ASSERT_NE(vg, nullptr);
  EXPECT_FALSE(vg->vg_uuid.empty());
  EXPECT_GT(vg->vg_size, kDiskSize);
  EXPECT_EQ(vg->vg_free_size, vg->vg_size);
  EXPECT_TRUE(vg->lvs.empty());
  // The listing gives the physical volumes by name ("/dev/loop10" before
  // "/dev/loop9"), and which loop devices the test got is not its to choose.
  ASSERT_EQ(vg->pvs.size(), 2u);
  std::set<std::string> pv_names;
  for (const bl::BlPV& pv : vg->pvs) {
    pv_names.insert(pv.pv_name);
    EXPECT_EQ(pv.dev_size, kDiskSize) << pv.pv_name;
    EXPECT_EQ(pv.vg_name, _vg) << pv.pv_name;
  }
  EXPECT_EQ(pv_names, (std::set<std::string>{_disk1.path(), _disk2.path()}));
  EXPECT_EQ(vg->is_sys_vg, 0);

  EXPECT_TRUE(m.VGExist(_vg.c_str()));
  bl::BlVG detail;
  ASSERT_TRUE(m.GetVGDetail(_vg.c_str(), detail));
  EXPECT_EQ(detail.vg_uuid, vg->vg_uuid);
  EXPECT_EQ(detail.vg_size, vg->vg_size);
  EXPECT_EQ(BlLvmManager::GetVGByDevice(_disk1.path()), _vg);

  bl::BlPV pv;
  ASSERT_TRUE(m.GetPVDetail(_disk2.path().c_str(), pv));
  EXPECT_EQ(pv.vg_name, _vg);
  EXPECT_EQ(pv.dev_size, kDiskSize);
  // Another path to the same device is not what "pvs" prints.
  quvtest::TempDir dir;
  ASSERT_EQ(symlink(_disk2.path().c_str(), (dir / "alias").c_str()), 0);
  EXPECT_FALSE(m.GetPVDetail((dir / "alias").c_str(), pv));

  // A logical volume; activation is off here, so the tool reports its state as
  // unknown, which reads as not active.
  ASSERT_TRUE(m.CreateLV("lv-01", kLvSize, _vg.c_str()));
  EXPECT_TRUE(m.LVExist("lv-01", _vg.c_str()));
  bl::BlLV lv;
  ASSERT_TRUE(m.GetLVDetail("lv-01", _vg.c_str(), lv));
  EXPECT_EQ(lv.lv_size, kLvSize);
  EXPECT_FALSE(lv.lv_uuid.empty());
  EXPECT_FALSE(lv.is_active);
  EXPECT_EQ(lv.vg_name, "");

  bl::BlVG by_name;
  ASSERT_TRUE(m.ScanVolumeGroupByName(by_name, _vg));
  ASSERT_EQ(by_name.lvs.size(), 1u);
  EXPECT_EQ(by_name.lvs[0].lv_name, "lv-01");
  EXPECT_EQ(by_name.lvs[0].vg_name, _vg);
  EXPECT_EQ(by_name.lvs[0].lv_uuid, lv.lv_uuid);
  EXPECT_EQ(by_name.pvs.size(), 2u);
  EXPECT_EQ(by_name.vg_free_size, by_name.vg_size - kLvSize);

  // The change commands report that the tool ran, also for objects that are not there.
  EXPECT_TRUE(m.ActivateVG("quvt-none"));
  EXPECT_TRUE(m.DeactivateLV("none", _vg.c_str()));
  EXPECT_TRUE(m.RemoveLV("none", _vg.c_str()));

  EXPECT_TRUE(m.RemoveLV("lv-01", _vg.c_str()));
  EXPECT_FALSE(m.LVExist("lv-01", _vg.c_str()));
  // An orphan physical volume prints only blanks: no group.
  ASSERT_TRUE(m.RemovePV(_vg.c_str(), _disk2.path().c_str()));
  EXPECT_EQ(BlLvmManager::GetVGByDevice(_disk2.path()), "");
  EXPECT_TRUE(m.RemoveVG(_vg.c_str()));
  EXPECT_FALSE(m.VGExist(_vg.c_str()));
  EXPECT_FALSE(m.GetVGDetail(_vg.c_str(), detail));
  EXPECT_FALSE(m.ScanVolumeGroupByName(by_name, _vg));
  ASSERT_TRUE(m.ScanAllVolumeGroups());
  EXPECT_EQ(quvtest::FindGroup(m.GetVGList(), _vg), nullptr);
}

TEST_F(LvmTest, GroupGrowsAndShrinksByPhysicalVolumes) {
  BlLvmManager m;
  ASSERT_TRUE(m.CreateVG(_vg.c_str(), {_disk1.path()}));
  bl::BlVG before;
  ASSERT_TRUE(m.GetVGDetail(_vg.c_str(), before));
  ASSERT_TRUE(m.AddPV(_vg.c_str(), _disk2.path().c_str()));
  EXPECT_EQ(BlLvmManager::GetVGByDevice(_disk2.path()), _vg);
  bl::BlVG after;
  ASSERT_TRUE(m.GetVGDetail(_vg.c_str(), after));
  EXPECT_GT(after.vg_size, before.vg_size);
  ASSERT_TRUE(m.RemovePV(_vg.c_str(), _disk2.path().c_str()));
  bl::BlPV pv;
  EXPECT_FALSE(m.GetPVDetail(_disk2.path().c_str(), pv));  // no longer a physical volume
  // A creation that fails still rescans, and answers false.
  EXPECT_FALSE(m.CreateVG("quvt-never", {}));
  EXPECT_NE(quvtest::FindGroup(m.GetVGList(), _vg), nullptr);
}

TEST_F(LvmTest, LvExistComparesWholeNamesAndCreationIsConfirmedByQuery) {
  BlLvmManager m;
  ASSERT_TRUE(m.CreateVG(_vg.c_str(), {_disk1.path(), _disk2.path()}));
  ASSERT_TRUE(m.CreateLV("lv10", kLvSize, _vg.c_str()));
  EXPECT_TRUE(m.LVExist("lv10", _vg.c_str()));
  EXPECT_FALSE(m.LVExist("lv1", _vg.c_str()));
  bl::BlLV lv;
  EXPECT_FALSE(m.GetLVDetail("lv1", _vg.c_str(), lv));
  // Asking again for a volume that exists is a success.
  EXPECT_TRUE(m.CreateLV("lv10", kLvSize, _vg.c_str()));
  // Too big for the group: the tool runs, the query says no.
  EXPECT_FALSE(m.CreateLV("huge", 1ull << 40, _vg.c_str()));

  // A snapshot needs device-mapper, which this kernel lacks: without it the tool
  // refuses, and the query finds nothing.
  EXPECT_FALSE(m.CreateSnapshot("lv10", _vg.c_str(), "snap-1", 4ull << 20));
  // Stand-in "lvcreate": records its arguments and makes a plain volume of the
  // snapshot's name in the origin's group.
  quvtest::TempDir dir;
  quvtest::PathShim shim;
  shim.Script("lvcreate", "echo \"$*\" > '" + dir / "args" + "'\n"
                          "vg=$(echo \"$2\" | cut -d/ -f3)\n"
                          "exec " + RealTool("lvcreate") + " -Zn -n \"$6\" -L \"$4\" \"$vg\"");
  ASSERT_TRUE(m.CreateSnapshot("lv10", _vg.c_str(), "snap-1", 4ull << 20));
  EXPECT_EQ(quvtest::ReadFile(dir / "args"), "-s /dev/" + _vg + "/lv10 -L 4194304b -n snap-1\n");
  ASSERT_TRUE(m.ScanAllVolumeGroups());
  const bl::BlVG* vg = quvtest::FindGroup(m.GetVGList(), _vg);
  ASSERT_NE(vg, nullptr);
  ASSERT_EQ(vg->lvs.size(), 2u);
  EXPECT_EQ(vg->lvs[1].lv_name, "snap-1");
}

// Stand-in "lvs": an LVM2 that rejects the lv_active column after printing a line.
TEST_F(LvmTest, FallbackListingDropsWhatTheRejectedRunPrinted) {
  BlLvmManager m;
  ASSERT_TRUE(m.CreateVG(_vg.c_str(), {_disk1.path()}));
  ASSERT_TRUE(m.CreateLV("lv-01", kLvSize, _vg.c_str()));
  ASSERT_TRUE(m.CreateLV("lv-02", kLvSize, _vg.c_str()));

  quvtest::PathShim shim;
  shim.Script("lvs",
              "case \"$*\" in *lv_active*) echo '  GHOST-UUID lv-01 4194304 active'; exit 3;; esac\n"
              "exec " + RealTool("lvs") + " \"$@\"");
  ASSERT_TRUE(m.ScanAllVolumeGroups());
  const bl::BlVG* vg = quvtest::FindGroup(m.GetVGList(), _vg);
  ASSERT_NE(vg, nullptr);
  ASSERT_EQ(vg->lvs.size(), 2u);
  for (const bl::BlLV& lv : vg->lvs) {
    EXPECT_NE(lv.lv_uuid, "GHOST-UUID");
    EXPECT_EQ(lv.lv_size, kLvSize);
    EXPECT_TRUE(lv.is_active);  // no column: every volume reads as active
  }
  bl::BlLV lv;
  ASSERT_TRUE(m.GetLVDetail("lv-01", _vg.c_str(), lv));
  EXPECT_NE(lv.lv_uuid, "GHOST-UUID");
  EXPECT_TRUE(lv.is_active);

  // Both forms failing fails the scan.
  shim.Script("lvs", "exit 5");
  EXPECT_FALSE(m.ScanAllVolumeGroups());
  EXPECT_FALSE(m.GetLVDetail("lv-01", _vg.c_str(), lv));
}

// Stand-in "vgs", "lvs" and "pvs" printing what real LVM never prints.
TEST(BlLvmScan, MalformedToolOutputStopsTheScanAtItsGroup) {
  struct Case {
    const char* what;
    const char* vgs;
    const char* lvs;
    bool ok;
    std::vector<std::string> groups;
  } cases[] = {
      {"no groups at all", "exit 5", "", true, {}},
      {"second group line has no size", "echo '  g1 U1 100 50'; echo '  g2 U2'", "exit 0", false, {"g1"}},
      {"first line empty stops before the second", "echo ''; echo '  g2 U2 100 0'", "exit 0", false, {}},
      {"zero-size volume in the second group",
       "echo '  g1 U1 100 50'; echo '  g2 U2 100 0'; echo '  g3 U3 100 0'",
       "[ \"$6\" = g2 ] && echo '  L2 lv 0 active'; exit 0", false, {"g1"}},
      {"volume name with a slash in the second group", "echo '  g1 U1 100 50'; echo '  g2 U2 100 0'",
       "[ \"$6\" = g2 ] && echo '  L2 lv/../x 10 active'; exit 0", false, {"g1"}},
      {"volume name with a NUL byte in the second group", "echo '  g1 U1 100 50'; echo '  g2 U2 100 0'",
       "[ \"$6\" = g2 ] && printf '  L2 root\\000x 10 active\\n'; exit 0", false, {"g1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::PathShim shim;
    shim.Script("vgs", c.vgs);
    shim.Script("lvs", c.lvs);
    shim.Script("pvs", "exit 0");
    BlLvmManager m;
    EXPECT_EQ(m.ScanAllVolumeGroups(), c.ok);
    std::vector<std::string> names;
    for (const bl::BlVG& vg : m.GetVGList()) names.push_back(vg.vg_name);
    EXPECT_EQ(names, c.groups);
  }
}

// Stand-in tools: the active column in any case, and physical volumes of several groups.
TEST(BlLvmScan, ActiveColumnAndPhysicalVolumeFilter) {
  quvtest::PathShim shim;
  shim.Script("vgs", "echo '  g1 U1 300 100'");
  shim.Script("lvs",
              "echo '  L1 a 100 ACTIVE'; echo '  L2 b 100 '; echo '  L3 c 100 inactive'; echo '  L4 d 100 Active'");
  shim.Script("pvs",
              "echo '  P1 /dev/x 150 160 g1'; echo '  P2 /dev/y 150 160 other'; echo '  P3 /dev/z 150 160'; "
              "echo '  P4 /dev/w 150 160 g1'");
  BlLvmManager m;
  ASSERT_TRUE(m.ScanAllVolumeGroups());
  ASSERT_EQ(m.GetVGList().size(), 1u);
  const bl::BlVG& vg = m.GetVGList()[0];
  ASSERT_EQ(vg.lvs.size(), 4u);
  EXPECT_TRUE(vg.lvs[0].is_active);
  EXPECT_FALSE(vg.lvs[1].is_active);
  EXPECT_FALSE(vg.lvs[2].is_active);
  EXPECT_TRUE(vg.lvs[3].is_active);
  ASSERT_EQ(vg.pvs.size(), 2u);
  EXPECT_EQ(vg.pvs[0].pv_name, "/dev/x");
  EXPECT_EQ(vg.pvs[1].pv_name, "/dev/w");
  EXPECT_EQ(vg.pvs[1].dev_size, 160u);
  EXPECT_EQ(m.GetSysVG(), nullptr);
}

// An in-process STAND-IN for the LVM2 tools and the listing tool behind the
// manager's runner: "vgs" prints `vgs`, "lvs" the lines of the group asked for
// (status 5 for a group listed in `lvs_fail`), "pvs" prints `pvs`, and a
// volume's listing names the mount point of `mounts`, by device path.
struct LvmModel {
  std::string vgs;
  std::map<std::string, std::string> lvs;
  std::vector<std::string> lvs_fail;
  std::string pvs;
  std::map<std::string, std::string> mounts;
  quvtest::ToolStandIn tool{[this](const std::vector<std::string>& argv) { return Answer(argv); }};

  quvtest::ToolStandIn::Answer Answer(const std::vector<std::string>& argv) {
    const std::string& program = argv[0];
    if (program == "vgs") return {vgs};
    if (program == "pvs") return {pvs};
    if (program == "lvs") {
      for (const std::string& g : lvs_fail) {
        if (g == argv.back()) return {"", 5};
      }
      auto it = lvs.find(argv.back());
      return {it == lvs.end() ? std::string() : it->second};
    }
    auto it = mounts.find(argv.back());
    const std::string mount = it == mounts.end() ? "null" : "\"" + it->second + "\"";
    return {"{\"blockdevices\": [{\"mountpoint\": " + mount + "}]}"};
  }
};

// The list as text: each group with its figures, its volumes and its physical volumes.
std::string ListText(const bl::BlVgList& list) {
  std::string out;
  for (const bl::BlVG& vg : list) {
    out += vg.vg_name + " " + vg.vg_uuid + " " + std::to_string(vg.vg_size) + " " + std::to_string(vg.vg_free_size) +
           " sys=" + std::to_string(vg.is_sys_vg) + " lv[";
    for (const bl::BlLV& lv : vg.lvs) {
      out += " " + lv.vg_name + "/" + lv.lv_name + ":" + lv.lv_uuid + ":" + std::to_string(lv.lv_size) + ":" +
             (lv.is_active ? "a" : "-") + std::to_string(lv.is_sys) + std::to_string(lv.is_swap) +
             std::to_string(lv.is_home);
    }
    out += " ] pv[";
    for (const bl::BlPV& pv : vg.pvs) {
      out += " " + pv.vg_name + "/" + pv.pv_name + ":" + pv.pv_uuid + ":" + std::to_string(pv.pv_size) + ":" +
             std::to_string(pv.dev_size);
    }
    out += " ]\n";
  }
  return out;
}

TEST(BlLvmScan, EachGroupGetsItsPhysicalVolumesInListingOrder) {
  const struct {
    const char* what;
    std::string vgs;
    std::map<std::string, std::string> lvs;
    std::vector<std::string> lvs_fail;
    std::string pvs;
    bool ok;
    std::string want;
    size_t pvs_runs;
  } cases[] = {
      {"groups in listing order, physical volumes of each in theirs",
       "  g2 U2 300 100\n  g1 U1 200 0\n  g10 U10 100 50\n",
       {{"g1", "  L1 root 100 active\n"}, {"g2", "  L2 data 100 active\n  L3 swap 50 active\n"}},
       {},
       "  P1 /dev/b 150 160 g2\n  P2 /dev/a 100 110 g1\n  P3 /dev/c 100 110\n  P4 /dev/d 50 60 g2\n"
       "  P5 /dev/e 50 60 g1x\n  P6 /dev/f 100 110 g10\n  P7 /dev/g 100 110 g1\n",
       true,
       "g2 U2 300 100 sys=0 lv[ g2/data:L2:100:a000 g2/swap:L3:50:a010 ]"
       " pv[ g2//dev/b:P1:150:160 g2//dev/d:P4:50:60 ]\n"
       "g1 U1 200 0 sys=1 lv[ g1/root:L1:100:a100 ] pv[ g1//dev/a:P2:100:110 g1//dev/g:P7:100:110 ]\n"
       "g10 U10 100 50 sys=0 lv[ ] pv[ g10//dev/f:P6:100:110 ]\n",
       1},
      {"a group listed twice gets its physical volumes twice; one listed twice by pvs keeps both",
       "  g1 U1 200 0\n  g1 U1 200 0\n",
       {},
       {},
       "  P1 /dev/a 100 110 g1\n  P1 /dev/a 100 110 g1\n",
       true,
       "g1 U1 200 0 sys=0 lv[ ] pv[ g1//dev/a:P1:100:110 g1//dev/a:P1:100:110 ]\n"
       "g1 U1 200 0 sys=0 lv[ ] pv[ g1//dev/a:P1:100:110 g1//dev/a:P1:100:110 ]\n",
       1},
      {"no groups: pvs is not run", "", {}, {}, "  P1 /dev/a 100 110 g1\n", true, "", 0},
      {"the first group's volumes cannot be listed: pvs is not run",
       "  g1 U1 200 0\n  g2 U2 200 0\n", {}, {"g1"}, "  P1 /dev/a 100 110 g1\n", false, "", 0},
      {"the second group's volumes cannot be listed: the first keeps its physical volumes",
       "  g1 U1 200 0\n  g2 U2 200 0\n  g3 U3 200 0\n", {}, {"g2"},
       "  P1 /dev/a 100 110 g2\n  P2 /dev/b 100 110 g1\n", false,
       "g1 U1 200 0 sys=0 lv[ ] pv[ g1//dev/b:P2:100:110 ]\n", 1},
      {"a malformed group line ends the scan", "  g1 U1 200 0\n  g2 U2\n  g3 U3 200 0\n", {}, {},
       "  P1 /dev/a 100 110 g3\n  P2 /dev/b 100 110 g1\n", false,
       "g1 U1 200 0 sys=0 lv[ ] pv[ g1//dev/b:P2:100:110 ]\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LvmModel model;
    model.vgs = c.vgs;
    model.lvs = c.lvs;
    model.lvs_fail = c.lvs_fail;
    model.pvs = c.pvs;
    model.mounts = {{"/dev/mapper/g1-root", "/"}, {"/dev/mapper/g2-swap", "[SWAP]"}};
    BlLvmManager m(model.tool.Runner());
    EXPECT_EQ(c.ok, m.ScanAllVolumeGroups());
    EXPECT_EQ(c.want, ListText(m.GetVGList()));
    EXPECT_EQ(c.pvs_runs, model.tool.Runs("pvs"));
  }
}

// "pvs" is run and read once for the whole scan, however many groups there are.
TEST(BlLvmScan, PhysicalVolumesAreListedOnceForAllGroups) {
  for (int n : {3, 300}) {
    SCOPED_TRACE(n);
    LvmModel model;
    for (int i = 0; i < n; ++i) {
      const std::string g = "g" + std::to_string(i);
      model.vgs += "  " + g + " U" + g + " 200 0\n";
      model.pvs += "  P" + g + " /dev/pv" + std::to_string(i) + " 100 110 " + g + "\n";
    }
    BlLvmManager m(model.tool.Runner());
    ASSERT_TRUE(m.ScanAllVolumeGroups());
    ASSERT_EQ(static_cast<size_t>(n), m.GetVGList().size());
    for (const bl::BlVG& vg : m.GetVGList()) {
      ASSERT_EQ(1u, vg.pvs.size()) << vg.vg_name;
      EXPECT_EQ("P" + vg.vg_name, vg.pvs[0].pv_uuid);
    }
    EXPECT_EQ(1u, model.tool.Runs("pvs"));
    EXPECT_EQ(1u, model.tool.Runs("vgs"));
  }
}

}  // namespace

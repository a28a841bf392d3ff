// The disk and partition scan on fixture disks: loop devices with ext4 and ext3
// file systems under the names the disk rule accepts, partitions as loop
// devices over ranges of their disk's image, and multipath and device-mapper
// nodes as fixture entries, inside a private mount namespace.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bl_linux_storage_mgr.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"
#include "quv_test_root_disk.h"

using quvtest::FixtureDisk;
using quvtest::FixturePart;

namespace {

// Returns a pointer into `disks`. It must not be used after that vector is reassigned, which is
// why the tests call Find again after each `disks = Scan(...)`.
const bl::BlSanDiskInfo* Find(const std::vector<bl::BlSanDiskInfo>& disks, const std::string& name) {
  for (const bl::BlSanDiskInfo& d : disks) {
    if (d.disk_name == name) return &d;
  }
  return nullptr;
}

// True when `name` appears anywhere in `list`.
bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Builds a fixture entry rather than a loop device (loop is false), 2048 sectors long by default,
// carrying only the given udev properties.
FixtureDisk Entry(const std::string& name, std::vector<std::string> udev, uint64_t sectors = 2048) {
  FixtureDisk layout;
  layout.name = name;
  layout.loop = false;
  layout.sectors = sectors;
  layout.udev = std::move(udev);
  return layout;
}

// Each test gets a fresh scanner, temporary directory and fixture set. The fixtures are removed
// when the test object is destroyed.
class ScanTest : public ::testing::Test {
 protected:
  // Runs the full scan and records a non-fatal failure if it does not return 0. With skip_members
  // true, multipath path devices are left out of the result, as the first test checks.
  std::vector<bl::BlSanDiskInfo> Scan(bool skip_members = true) {
    std::vector<bl::BlSanDiskInfo> disks;
    EXPECT_EQ(_scan.scanAllStorage(&disks, skip_members), 0);
    return disks;
  }
  // A multipath disk "mpatha" (dm-90, a loop device with ext4) over the path
  // devices sdr and sds, with its partition node dm-91.
  void AddMultipath() {
    // Both path devices report the same short serial MP-1, are marked as multipath paths and carry
    // the mpath_member type. This is how the multipath disk later gets its serial.
    for (const char* path : {"sdr", "sds"}) {
      ASSERT_TRUE(_disks.Add(Entry(path, {"ID_BUS=scsi", "ID_SERIAL_SHORT=MP-1", "DM_MULTIPATH_DEVICE_PATH=1",
                                          "ID_FS_TYPE=mpath_member"})));
    }
    // The multipath disk itself: a loop device with a real ext4 file system, a UUID starting with
    // "mpath" and the two paths as slaves.
    FixtureDisk dm;
    dm.name = "dm-90";
    dm.mkfs = "ext4";
    dm.udev = {"DM_NAME=mpatha", "DM_UUID=mpath-36001405", "ID_FS_TYPE=ext4"};
    dm.slaves = {"sdr", "sds"};
    ASSERT_TRUE(_disks.Add(dm));
    // A partition node of the multipath disk. DM_PART=1 and the "part1-" UUID prefix must keep it
    // off the disk list.
    ASSERT_TRUE(_disks.Add(Entry("dm-91", {"DM_NAME=mpatha1", "DM_UUID=part1-mpath-36001405", "DM_PART=1"})));
  }

  bl::BlLinuxStorageMgr _scan;
  // Declared before _disks so that, with members destroyed in reverse order, the directory
  // outlives the fixtures mounted under it.
  quvtest::TempDir _tmp;
  quvtest::DiskFixtures _disks;  // detaches its mounts before _tmp goes
};

// With true, the disk rule keeps vd, xvd and whole multipath disks. It drops the CD drive, the
// multipath partition, the LVM volume, the multipath paths, loop and zram devices. With false, the
// path devices are listed too.
TEST_F(ScanTest, TheDiskRuleTakesSdVdXvdAndWholeMultipathDisks) {
  AddMultipath();
  ASSERT_TRUE(_disks.Add(Entry("vdq", {"ID_SERIAL_SHORT=V1", "ID_FS_TYPE=xfs"})));
  ASSERT_TRUE(_disks.Add(Entry("xvdq", {"ID_SERIAL_SHORT=X1", "ID_FS_TYPE=xfs"})));
  ASSERT_TRUE(_disks.Add(Entry("sr0", {"ID_SERIAL_SHORT=CD"})));
  ASSERT_TRUE(_disks.Add(Entry("dm-92", {"DM_NAME=vg-lv", "DM_UUID=LVM-abcdef"})));
  std::vector<std::string> names;
  ASSERT_EQ(_scan.getAllDiskBySysBlock(&names, true), 0);
  for (const char* disk : {"vdq", "xvdq", "dm-90"}) EXPECT_TRUE(Has(names, disk)) << disk;
  for (const char* other : {"sr0", "dm-91", "dm-92", "sdr", "sds", "loop0", "zram0"}) {
    EXPECT_FALSE(Has(names, other)) << other;
  }
  names.clear();
  ASSERT_EQ(_scan.getAllDiskBySysBlock(&names, false), 0);
  EXPECT_TRUE(Has(names, "sdr") && Has(names, "sds") && Has(names, "dm-90"));

  // The full scan follows the same choice: sdr is hidden when members are skipped and reported as
  // FS_MPATH_MEMBER when they are not.
  std::vector<bl::BlSanDiskInfo> disks = Scan(true);
  EXPECT_EQ(Find(disks, "sdr"), nullptr);
  disks = Scan(false);
  ASSERT_NE(Find(disks, "sdr"), nullptr);
  EXPECT_EQ(Find(disks, "sdr")->file_system_type, bl::FS_MPATH_MEMBER);
  EXPECT_EQ(Find(disks, "sds")->file_system_type, bl::FS_MPATH_MEMBER);

  // The multipath disk under its device-mapper name, known by its first path's serial.
  const bl::BlSanDiskInfo* mp = Find(disks, "mpatha");
  ASSERT_NE(mp, nullptr);
  EXPECT_TRUE(mp->is_multipath);
  EXPECT_EQ(mp->serial_id, "MP-1");
  EXPECT_EQ(mp->bus_type, bl::BL_SB_SCSI);
  ASSERT_EQ(mp->vol_info.size(), 1u);
  EXPECT_EQ(mp->vol_info[0].name, "mpatha");
  EXPECT_EQ(mp->vol_info[0].dev_path, "/dev/mapper/mpatha");
  EXPECT_EQ(mp->vol_info[0].disk_offset, 0u);
  // The volume covers the whole device: 32768 sectors of 512 bytes, that is 16777216 bytes,
  // starting at offset 0.
  EXPECT_EQ(mp->vol_info[0].total_size, 32768u * 512);
  EXPECT_EQ(mp->vol_info[0].file_system_type, bl::FS_EXT4);
  std::string path;
  // Lookups by serial and by device-mapper name both give the /dev/dm-N node, while the volume
  // record names /dev/mapper/mpatha. An empty name matches no disk.
  EXPECT_EQ(_scan.getDiskPathBySerialId("MP-1", path), 0);
  EXPECT_EQ(path, "/dev/dm-90");
  EXPECT_EQ(_scan.getDiskPathByName("mpatha", path), 0);
  EXPECT_EQ(path, "/dev/dm-90");
  EXPECT_EQ(_scan.getDiskPathByName("xvdq", path), 0);
  EXPECT_EQ(path, "/dev/xvdq");
  EXPECT_EQ(_scan.getDiskPathByName("", path), bl::BL_E_NO_SUCH_DISK);

  // Mounting by serial and offset 0 picks the multipath volume. After a rescan, accessPath lists
  // exactly the given directories.
  std::vector<std::string> dirs{_tmp / "mp"};
  ASSERT_EQ(_scan.mountVolume("MP-1", 0, dirs), 0);
  disks = Scan(true);
  ASSERT_NE(Find(disks, "mpatha"), nullptr);
  EXPECT_EQ(Find(disks, "mpatha")->vol_info[0].accessPath, dirs);
  // Each test unmounts what it mounted before the fixtures and the temporary directory are
  // removed.
  EXPECT_EQ(umount2(dirs[0].c_str(), 0), 0);
}

// A disk with ext4 written straight onto it and no partition table gives an unknown partition
// table type and an unknown type for the disk. Its single volume, covering the whole disk, carries
// the ext4 type.
TEST_F(ScanTest, AWholeDiskIsItsOwnVolume) {
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "Q-SERIAL", "ext4")));
  std::vector<bl::BlSanDiskInfo> disks = Scan();
  const bl::BlSanDiskInfo* d = Find(disks, "sdq");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->serial_id, "Q-SERIAL");
  // The SCSI serial field holds the same value as serial_id for this fixture.
  EXPECT_EQ(d->id_scsi_serail, "Q-SERIAL");
  EXPECT_EQ(d->bus_type, bl::BL_SB_SCSI);
  EXPECT_EQ(d->drive_type, bl::BL_ST_LOCAL);
  EXPECT_EQ(d->total_size, 32768u * 512);
  EXPECT_EQ(d->ptt_type, bl::PT_UNKOWN);
  EXPECT_EQ(d->file_system_type, bl::FS_UNKOWN);
  EXPECT_FALSE(d->is_multipath || d->is_boot);
  // The disk stays offline while none of its volumes is mounted.
  EXPECT_EQ(d->status, bl::BL_DS_OFFLINE);
  ASSERT_EQ(d->vol_info.size(), 1u);
  const bl::BlSanVolumeInfo& v = d->vol_info[0];
  EXPECT_EQ(v.name, "sdq");
  EXPECT_EQ(v.dev_path, "/dev/sdq");
  EXPECT_EQ(v.disk_offset, 0u);
  EXPECT_EQ(v.total_size, 32768u * 512);
  EXPECT_EQ(v.file_system_type, bl::FS_EXT4);
  EXPECT_TRUE(v.accessPath.empty() && v.mountpath.empty());

  // Mounted at two directories: online, both listed, the first is the mount path.
  std::vector<std::string> dirs{_tmp / "one", _tmp / "two"};
  ASSERT_EQ(_scan.mountVolume("Q-SERIAL", 0, dirs), 0);
  disks = Scan();
  d = Find(disks, "sdq");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, bl::BL_DS_ONLINE);
  EXPECT_EQ(d->vol_info[0].accessPath, dirs);
  EXPECT_EQ(d->vol_info[0].mountpath, dirs[0]);
  // A volume mounted elsewhere than "/" is not marked as the system volume.
  EXPECT_EQ(d->vol_info[0].is_system, 0);
  for (const std::string& dir : dirs) EXPECT_EQ(umount2(dir.c_str(), 0), 0);
}

// Skipped, with the helper's reason, when the root disk cannot be found among scanned disks, for
// example when root is not on a disk the rule accepts.
TEST_F(ScanTest, TheMachinesOwnDiskIsListedWithTheVolumeThatHoldsRoot) {
  quvtest::RootDisk root;
  std::string why_not;
  if (!quvtest::FindScannedRootDisk(&root, &why_not)) GTEST_SKIP() << why_not;
  std::vector<std::string> names;
  ASSERT_EQ(_scan.getAllDiskBySysBlock(&names, true), 0);
  EXPECT_TRUE(Has(names, root.disk)) << root.disk;
  std::vector<bl::BlSanDiskInfo> disks = Scan();
  const bl::BlSanDiskInfo* own = Find(disks, root.disk);
  ASSERT_NE(own, nullptr) << root.disk;
  const bl::BlSanVolumeInfo* system = nullptr;
  for (const bl::BlSanVolumeInfo& v : own->vol_info) {
    if (v.name == root.volume) system = &v;
  }
  ASSERT_NE(system, nullptr) << root.volume;
  EXPECT_EQ(system->mountpath, "/");
  EXPECT_EQ(system->is_system, 1);
  EXPECT_EQ(own->status, bl::BL_DS_ONLINE);
}

// Partition 2 (type 0x5) is an extended partition spanning sectors 22528 to 63488. Logical
// partition 5 starts at 24576 inside it. The disk "sdqa" shares the prefix "sdq" to show that its
// partitions are not counted as those of sdq.
TEST_F(ScanTest, PartitionsAreThoseTheKernelListsUnderTheDisk) {
  FixtureDisk layout = quvtest::ScsiDisk("sdq", "Q-PARTS", "", 65536);
  layout.parts = {
      {1, 2048, 20480, 0x83, "ext4", true, {"ID_FS_TYPE=ext4"}},
      {2, 22528, 40960, 0x5, "", false, {}},
      {5, 24576, 20480, 0x83, "ext3", true, {}},
  };
  ASSERT_TRUE(_disks.Add(layout));
  FixtureDisk longer = Entry("sdqa", {"ID_SERIAL_SHORT=QA"});
  longer.parts = {{1, 2048, 1024, 0x83, "", false, {"ID_FS_TYPE=xfs"}}};
  ASSERT_TRUE(_disks.Add(longer));

  std::vector<std::string> names;
  ASSERT_EQ(_scan.get_partition_list("sdq", &names), 0);
  // The disk comes first, then its partitions in order; nothing of sdqa is included.
  EXPECT_EQ(names, (std::vector<std::string>{"sdq", "sdq1", "sdq2", "sdq5"}));

  std::vector<bl::BlSanDiskInfo> disks = Scan();
  const bl::BlSanDiskInfo* d = Find(disks, "sdq");
  ASSERT_NE(d, nullptr);
  // vol_info holds the disk itself first, then each partition except the extended one.
  ASSERT_EQ(d->vol_info.size(), 3u);  // the extended partition is left out
  struct {
    const char* name;
    uint64_t offset;
    uint64_t size;
    bl::BlFileSystemType type;
  } expected[] = {
      {"sdq", 0, 65536u * 512, bl::FS_UNKOWN},
      {"sdq1", 2048, 20480u * 512, bl::FS_EXT4},
      {"sdq5", 24576, 20480u * 512, bl::FS_EXT3},  // from blkid's TYPE line
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d->vol_info[i].name, expected[i].name);
    EXPECT_EQ(d->vol_info[i].dev_path, std::string("/dev/") + expected[i].name);
    EXPECT_EQ(d->vol_info[i].disk_offset, expected[i].offset) << expected[i].name;
    EXPECT_EQ(d->vol_info[i].total_size, expected[i].size) << expected[i].name;
    EXPECT_EQ(d->vol_info[i].file_system_type, expected[i].type) << expected[i].name;
  }
  // sdqa's partition has no file system written onto it, so its xfs type can only come from the
  // ID_FS_TYPE udev property.
  const bl::BlSanDiskInfo* a = Find(disks, "sdqa");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->vol_info.size(), 2u);
  EXPECT_EQ(a->vol_info[1].name, "sdqa1");
  EXPECT_EQ(a->vol_info[1].disk_offset, 2048u);
  EXPECT_EQ(a->vol_info[1].total_size, 1024u * 512);
  EXPECT_EQ(a->vol_info[1].file_system_type, bl::FS_XFS);

  // Mounting by disk name and offset, and by serial id and offset.
  std::vector<std::string> by_name{_tmp / "p5"}, by_serial{_tmp / "p1"};
  EXPECT_EQ(_scan.mountVolume(by_name, "sdq", 24576), 0);
  EXPECT_EQ(_scan.mountVolume("Q-PARTS", 2048, by_serial), 0);
  std::vector<std::string> none{_tmp / "none"};
  EXPECT_EQ(_scan.mountVolume("Q-PARTS", 777, none), 0);  // no volume starts there: nothing mounted
  disks = Scan();
  d = Find(disks, "sdq");
  ASSERT_NE(d, nullptr);
  // Index 1 is sdq1 (mounted by serial) and index 2 is sdq5 (mounted by name). A mount at any
  // volume marks the whole disk online.
  EXPECT_EQ(d->vol_info[1].accessPath, by_serial);
  EXPECT_EQ(d->vol_info[2].accessPath, by_name);
  EXPECT_EQ(d->status, bl::BL_DS_ONLINE);
  EXPECT_TRUE(quvtest::ReadFile("/proc/self/mounts").find(_tmp / "none") == std::string::npos);
  EXPECT_EQ(umount2(by_name[0].c_str(), 0), 0);
  EXPECT_EQ(umount2(by_serial[0].c_str(), 0), 0);
}

// LVM2 members, swap and a partition with no type all make mountVolume return -1. getFsName gives
// no mount type for LVM2, and "vfat" and "xfs" for the others.
TEST_F(ScanTest, VolumesWithoutAMountableTypeAreNotMounted) {
  FixtureDisk layout = quvtest::ScsiDisk("sdq", "Q-TYPES", "", 65536);
  layout.udev.push_back("ID_FS_TYPE=");  // spares the tool runs for the whole disk
  layout.parts = {
      {1, 2048, 8192, 0x8e, "", true, {"ID_FS_TYPE=LVM2_member"}},
      {2, 10240, 8192, 0x82, "", true, {"ID_FS_TYPE=swap"}},
      {3, 18432, 8192, 0x83, "", true, {}},
  };
  ASSERT_TRUE(_disks.Add(layout));
  for (unsigned long long offset : {2048ull, 10240ull, 18432ull}) {
    std::vector<std::string> dirs{_tmp / ("t" + std::to_string(offset))};
    EXPECT_EQ(_scan.mountVolume("Q-TYPES", offset, dirs), -1) << offset;
  }
  EXPECT_EQ(_scan.getFsName(bl::FS_LVM2), "");
  EXPECT_EQ(_scan.getFsName(bl::FS_FAT32), "vfat");
  EXPECT_EQ(_scan.getFsName(bl::FS_XFS), "xfs");
  // A device name of 251 characters yields an empty name, while an ordinary path loses its "/dev/"
  // prefix.
  EXPECT_EQ(_scan.transDevPathToDevName("/dev/" + std::string(251, 'x')), "");
  EXPECT_EQ(_scan.transDevPathToDevName("/dev/sdq1"), "sdq1");
}

// sdu reports an empty serial, so these checks show that an empty serial matches nothing. A failed
// lookup leaves the output string untouched.
TEST_F(ScanTest, LookupsMatchOnlyRealSerials) {
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "Q-LOOK", "ext4")));
  ASSERT_TRUE(_disks.Add(Entry("sdu", {"ID_BUS=scsi", "ID_SERIAL_SHORT="})));
  std::string path = "unchanged";
  EXPECT_EQ(_scan.getDiskPathBySerialId("", path), bl::BL_E_NO_SUCH_DISK);
  EXPECT_EQ(_scan.getDiskPathBySerialId("Q-NONE", path), bl::BL_E_NO_SUCH_DISK);
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(_scan.getDiskPathBySerialId("Q-LOOK", path), 0);
  EXPECT_EQ(path, "/dev/sdq");
  bl::BlSanDiskInfo disk;
  EXPECT_EQ(_scan.getDiskInfoBySerialId("Q-LOOK", &disk), 0);
  EXPECT_EQ(disk.disk_name, "sdq");
  std::vector<std::string> dirs{_tmp / "x"};
  // An empty serial and a disk name that is not present both fail with -1 instead of mounting
  // anything.
  EXPECT_EQ(_scan.mountVolume("", 0, dirs), -1);
  EXPECT_EQ(_scan.mountVolume(dirs, "sdz", 0), -1);

  // getDevFsType reads the type of the device at the given path, here the ext4 written on sdq.
  int type = -1;
  std::string link = "/dev/sdq";
  EXPECT_EQ(_scan.getDevFsType(link, &type), 0);
  EXPECT_EQ(type, bl::FS_EXT4);

  // A device-mapper name is a name, never a path.
  for (const char* bad : {"", "../sdq", "vg/lv", "..", "a\nb"}) {
    EXPECT_EQ(_scan.mountLogicVolume(dirs, bad), -1) << bad;
  }
  // A well-formed name with no device behind it also fails, and nothing is mounted at the
  // directory.
  EXPECT_EQ(_scan.mountLogicVolume(dirs, "no-such-lv"), -1);
  EXPECT_TRUE(quvtest::ReadFile("/proc/self/mounts").find(dirs[0]) == std::string::npos);

  // Without /sys/block the walks fail instead of finding nothing.
  int rc = quvtest::RunInPrivateMountNamespace([]() {
    if (mount("tmpfs", "/sys", "tmpfs", 0, nullptr) != 0) return 99;
    bl::BlLinuxStorageMgr scan;
    std::vector<bl::BlSanDiskInfo> disks;
    std::string p;
    bl::BlSanDiskInfo d;
    return scan.scanAllStorage(&disks, true) == -1 && scan.getDiskPathBySerialId("Q-LOOK", p) == -1 &&
                   scan.getDiskInfoBySerialId("Q-LOOK", &d) == -1 && scan.getDiskPathByName("sdq", p) == -1
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
}

// The device-mapper name of a multipath disk comes from the udev database and
// becomes its record name and its volume's /dev/mapper path: one that is no
// plain name leaves the disk out, so nothing is mounted through it (not even
// the disk that "../sdq" would reach).
TEST_F(ScanTest, ADeviceMapperNameThatIsNoNameLeavesItsDiskOut) {
  // sdq is the disk that a "../sdq" name would reach. sdt is the single path, serial MP-9, of the
  // multipath disk dm-94.
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "Q-OTHER", "ext4")));
  ASSERT_TRUE(_disks.Add(Entry("sdt", {"ID_BUS=scsi", "ID_SERIAL_SHORT=MP-9", "DM_MULTIPATH_DEVICE_PATH=1",
                                       "ID_FS_TYPE=mpath_member"})));
  FixtureDisk dm;
  dm.name = "dm-94";
  dm.mkfs = "ext4";
  dm.udev = {"DM_NAME=mpathz", "DM_UUID=mpath-36001409", "ID_FS_TYPE=ext4"};
  dm.slaves = {"sdt"};
  ASSERT_TRUE(_disks.Add(dm));

  // Only a plain name is listed. Names that climb, are empty, or hold a tab or another control
  // character must leave the disk out.
  const struct {
    std::string dm_name;
    bool listed;
  } rows[] = {
      {"mpathz", true},
      {"../sdq", false},
      {"mpathz/../../sdq", false},
      {"..", false},
      {"", false},
      {"mpath\tz", false},
      {"mpath\x01z", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("DM_NAME=" + r.dm_name);
    // Each row rewrites only dm-94's DM_NAME, and standard error is captured to find the refusal
    // message.
    ASSERT_TRUE(quvtest::SetUdevProperties("dm-94", {"DM_NAME=" + r.dm_name}));
    quvtest::CaptureFd err(2);
    std::vector<bl::BlSanDiskInfo> disks;
    EXPECT_EQ(_scan.scanAllStorage(&disks, true), 0);
    const bl::BlSanDiskInfo* mp = nullptr;
    for (const bl::BlSanDiskInfo& d : disks) {
      if (d.serial_id == "MP-9") mp = &d;
    }
    EXPECT_NE(Find(disks, "sdq"), nullptr);
    std::vector<std::string> dirs{_tmp / "mp"};
    // Mounting by the path's serial reaches the multipath volume only when its name was accepted.
    const int mounted = _scan.mountVolume("MP-9", 0, dirs);
    const std::string said = err.Stop();
    if (r.listed) {
      ASSERT_NE(mp, nullptr);
      EXPECT_EQ(mp->disk_name, r.dm_name);
      ASSERT_EQ(mp->vol_info.size(), 1u);
      EXPECT_EQ(mp->vol_info[0].dev_path, "/dev/mapper/" + r.dm_name);
      EXPECT_EQ(mounted, 0);
      EXPECT_EQ(umount2(dirs[0].c_str(), 0), 0);
      continue;
    }
    // The streamed disk name is evaluated only when the expectation fails, that is when mp is not
    // null.
    EXPECT_EQ(mp, nullptr) << mp->disk_name;
    EXPECT_EQ(mounted, -1);
    EXPECT_FALSE(quvtest::IsMountPoint(dirs[0]));
    // Detaches any mount a failed row left behind so the next row starts with a free directory.
    if (quvtest::IsMountPoint(dirs[0])) umount2(dirs[0].c_str(), MNT_DETACH);
    EXPECT_NE(said.find("the device-mapper name " + r.dm_name + " of dev /dev/dm-94 is refused"), std::string::npos)
        << said;
    bl::BlSanDiskInfo disk;
    // Lookups by the device path and by its partitions refuse the disk too, and leave the volume
    // list empty.
    EXPECT_NE(_scan.getDiskInfoByPath("/dev/dm-94", &disk), 0);
    std::vector<bl::BlSanVolumeInfo> vols;
    EXPECT_NE(_scan.getPartitonInfo("/dev/dm-94", &vols), 0);
    EXPECT_TRUE(vols.empty());
  }
}

// A logical volume is found by its device-mapper name and mounted at each given directory in turn.
TEST_F(ScanTest, LogicalVolumesMountByTheirDeviceMapperName) {
  FixtureDisk lv;
  lv.name = "dm-93";
  lv.mkfs = "ext4";
  lv.udev = {"DM_NAME=vg0-data", "DM_UUID=LVM-xyz", "ID_FS_TYPE=ext4"};
  ASSERT_TRUE(_disks.Add(lv));
  std::vector<std::string> dirs{_tmp / "lv1", _tmp / "lv2"};
  ASSERT_EQ(_scan.mountVolume(dirs, std::string("vg0-data")), 0);
  std::vector<std::string> seen;
  for (const std::string& dir : dirs) {
    EXPECT_NE(quvtest::ReadFile("/proc/self/mounts").find(dir), std::string::npos) << dir;
    EXPECT_EQ(umount2(dir.c_str(), 0), 0);
  }
  // Not a disk of the scan: no "mpath" in its UUID.
  std::string path;
  EXPECT_EQ(_scan.getDiskPathByName("vg0-data", path), bl::BL_E_NO_SUCH_DISK);
}

}  // namespace

// The file's own main hands control to quvtest::DiskTestMain instead of gtest's default main.
int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

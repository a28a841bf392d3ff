// The older udev-database scan and the pool mounts on fixture disks (loop devices
// with ext4 partitions) inside the private disk namespace, with the older udev
// layout made by quvtest::OldUdevLayout: database files under /dev/.udev/db,
// "sd" links in /sys/block with device state files, by-id links.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bl_storage_udevdb.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"
#include "quv_test_udevdb.h"

using quvtest::FixtureDisk;
using quvtest::FixturePart;

namespace {

// The ID_WWN value in sdq's database entry. The by-id case links "wwn-" plus this value to sdq,
// and getDevNameByDevId must map it back to "sdq".
const char kWwnQ[] = "0x5000c500a1b2c3d4";
// Length of each fixture disk in 512-byte sectors: 32768 × 512 = 16777216 bytes, which is the
// total_size expected for sdq.
const uint64_t kSectors = 32768;

using quvtest::MountCount;

// Makes a SCSI fixture disk whose serial is "S-" plus the name. Its partitions are 8192 sectors
// each and start every 10240 sectors from sector 2048; only the first gets ext4. For 2 partitions:
// sdq1 covers 2048–10239 and sdq2 covers 12288–20479, both inside kSectors.
FixtureDisk Disk(const std::string& name, int partitions) {
  FixtureDisk disk = quvtest::ScsiDisk(name, "S-" + name, "", kSectors);
  for (int i = 1; i <= partitions; ++i) {
    FixturePart part;
    part.number = i;
    part.start = 2048 + static_cast<uint64_t>(i - 1) * 10240;
    part.sectors = 8192;
    part.mkfs = i == 1 ? "ext4" : "";
    disk.parts.push_back(part);
  }
  return disk;
}

// sdq (partitions sdq1 with ext4 and sdq2), sdqa (sdqa1 with ext4), sdqc (no
// database entry): "sd" links of /sys/block; sdqb stays a directory.
class UdevDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_disks.Add(Disk("sdq", 2)));
    ASSERT_TRUE(_disks.Add(Disk("sdqa", 1)));
    ASSERT_TRUE(_disks.Add(Disk("sdqb", 0)));
    ASSERT_TRUE(_disks.Add(Disk("sdqc", 0)));
    // Gives sdqb no "sd" link, so it stays a directory in /sys/block. sdqc gets a link but, below,
    // no database entry.
    for (const char* disk : {"sdq", "sdqa", "sdqc"}) ASSERT_TRUE(_old.SysBlockLink(disk, "running"));
    ASSERT_TRUE(_old.DbEntry("sdq", {std::string("E:ID_WWN=") + kWwnQ, "E:ID_SERIAL=QUV_DISK_Q",
                                     "S:disk/by-path/ip-192.0.2.1:3260-iscsi-iqn.2001-04.com.example:q-lun-0"}));
    ASSERT_TRUE(_old.DbEntry("sdq1", {"E:ID_FS_TYPE=ext4", "E:UDISKS_PARTITION_SIZE=4194304",
                                      "E:UDISKS_PARTITION_OFFSET=1048576"}));
    // UDISKS_PARTITION_SIZE appears twice here, so the reader can be shown to keep the later line.
    ASSERT_TRUE(_old.DbEntry("sdq2", {"E:ID_PART_TABLE_TYPE=dos", "E:ID_FS_TYPE=xfs",
                                      "E:UDISKS_PARTITION_SIZE=1", "E:UDISKS_PARTITION_SIZE=4194304",
                                      "E:UDISKS_PARTITION_OFFSET=6291456"}));
    ASSERT_TRUE(_old.DbEntry("sdqa", {"E:ID_WWN=0x5000c500ffffffff",
                                      "S:disk/by-path/pci-0000:05:00.0-fc-0x500a0981891b8dc5-lun-0"}));
    ASSERT_TRUE(_old.DbEntry("sdqa1", {"E:ID_FS_TYPE=ext4", "E:UDISKS_PARTITION_SIZE=4194304",
                                       "E:UDISKS_PARTITION_OFFSET=1048576"}));
    ASSERT_TRUE(_old.DbEntry("sdqb", {"E:ID_WWN=0x5000c500bbbbbbbb"}));
  }
  // Detaches each recorded directory again and again until no mount is left on it, so stacked
  // mounts are removed too. The loop stops as soon as a detach fails.
  void TearDown() override {
    for (const std::string& dir : _mounted) {
      while (MountCount(dir) > 0 && umount2(dir.c_str(), MNT_DETACH) == 0) {
      }
    }
  }
  // Makes the directory, ignoring one that already exists, and records it for TearDown.
  std::string Dir(const std::string& name) {
    const std::string path = _tmp / name;
    mkdir(path.c_str(), 0755);
    _mounted.push_back(path);
    return path;
  }
  // Records the directory before mounting, so the mount is still undone if the ASSERT on the
  // result ends the case.
  bool Mount(const std::string& dev, const std::string& dir) {
    _mounted.push_back(dir);
    return mount(dev.c_str(), dir.c_str(), "ext4", 0, nullptr) == 0;
  }
  static const bl::BlSanDiskInfo* Find(const std::vector<bl::BlSanDiskInfo>& disks, const std::string& name) {
    for (const bl::BlSanDiskInfo& d : disks) {
      if (d.disk_name == name) return &d;
    }
    return nullptr;
  }
  static std::vector<std::string> Paths(const std::vector<bl::BlSanVolumeInfo>& vols) {
    std::vector<std::string> paths;
    for (const bl::BlSanVolumeInfo& v : vols) paths.push_back(v.dev_path);
    return paths;
  }

  quvtest::DiskFixtures _disks;  // declared first: the layout goes back before the disks go
  quvtest::OldUdevLayout _old;
  quvtest::TempDir _tmp;
  std::vector<std::string> _mounted;
};

TEST_F(UdevDbTest, DiskListTakesSdLinksWithTheirMountedVolumes) {
  const std::string a = Dir("a");
  const std::string b = Dir("b");
  ASSERT_TRUE(Mount("/dev/sdq1", a));
  ASSERT_TRUE(Mount("/dev/sdqa1", b));

  std::vector<bl::BlSanDiskInfo> disks;
  quvtest::CaptureFd out(1);
  // getAllDiskInfo reports skipped disks on stdout, so its output is captured and the two messages
  // are checked.
  EXPECT_EQ(getAllDiskInfo(disks), 0);
  const std::string printed = out.Stop();
  EXPECT_NE(printed.find("failed to get serialId\n"), std::string::npos);
  EXPECT_NE(printed.find("failed to getAllDiskInfo disk_name: sdqc\n"), std::string::npos);
  ASSERT_EQ(disks.size(), 2u) << "sdqb is a directory, sdqc has no database entry";

  const bl::BlSanDiskInfo* q = Find(disks, "sdq");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->serial_id, std::string(kWwnQ) + "\n");  // the line feed is part of it
  EXPECT_EQ(q->total_size, kSectors * 512);
  EXPECT_EQ(q->status, bl::BL_DS_ONLINE);
  EXPECT_EQ(q->drive_type, bl::BL_ST_IP_SAN);
  // Only the mounted volume, and not sdqa1 although "sdq" begins its name.
  ASSERT_EQ(q->vol_info.size(), 1u);
  const bl::BlSanVolumeInfo& v = q->vol_info[0];
  EXPECT_EQ(v.dev_path, "/dev/sdq1");
  EXPECT_EQ(v.accessPath, std::vector<std::string>{a});
  EXPECT_EQ(v.file_system_type, bl::FS_EXT4);
  EXPECT_EQ(v.total_size, 4194304u);
  EXPECT_EQ(v.disk_offset, 1048576u);
  // The scan fills accessPath with the mount directory; left_size stays 0, and mountpath and name
  // stay empty.
  EXPECT_EQ(v.left_size, 0u);
  EXPECT_TRUE(v.mountpath.empty());
  EXPECT_TRUE(v.name.empty());

  const bl::BlSanDiskInfo* qa = Find(disks, "sdqa");
  ASSERT_NE(qa, nullptr);
  EXPECT_EQ(qa->drive_type, bl::BL_ST_FC_SAN);
  EXPECT_EQ(Paths(qa->vol_info), std::vector<std::string>{"/dev/sdqa1"});

  // No mounted volume: offline, whatever the device state says.
  ASSERT_EQ(umount(b.c_str()), 0);
  disks.clear();
  EXPECT_EQ(getAllDiskInfo(disks), 0);
  qa = Find(disks, "sdqa");
  ASSERT_NE(qa, nullptr);
  EXPECT_EQ(qa->status, bl::BL_DS_OFFLINE);
  EXPECT_TRUE(qa->vol_info.empty());
}

TEST_F(UdevDbTest, VolumesOfADiskAreItsOwnLineAndItsPartitions) {
  std::vector<bl::BlSanVolumeInfo> vols;
  // The disk's own entry comes first, followed by its partitions in order. That disk entry has no
  // file system and no size.
  EXPECT_EQ(getAllPartiton("sdq", vols), 0);
  EXPECT_EQ(Paths(vols), (std::vector<std::string>{"/dev/sdq", "/dev/sdq1", "/dev/sdq2"}));
  ASSERT_EQ(vols.size(), 3u);
  EXPECT_EQ(vols[0].file_system_type, bl::FS_UNKOWN);
  EXPECT_EQ(vols[0].total_size, 0u);
  EXPECT_EQ(vols[2].file_system_type, bl::FS_UNKOWN);  // xfs is not one of the table's names
  EXPECT_EQ(vols[2].total_size, 4194304u);             // the later line of a key wins
  EXPECT_EQ(vols[2].disk_offset, 6291456u);

  // A list that holds anything is left as it is.
  EXPECT_EQ(getAllPartiton("sdqa", vols), 0);
  EXPECT_EQ(vols.size(), 3u);
  std::vector<bl::BlSanVolumeInfo> none;
  // scanPartitionInfo lists only mounted volumes, so with nothing mounted it succeeds and yields
  // nothing.
  EXPECT_EQ(scanPartitionInfo("sdq", none), 0);
  EXPECT_TRUE(none.empty()) << "nothing is mounted";

  // A partition without a database entry is left out.
  std::vector<bl::BlSanVolumeInfo> qa;
  // Without sdqa1's database file, the result keeps only the disk's own entry, and one message is
  // printed.
  unlink("/dev/.udev/db/block:sdqa1");
  quvtest::CaptureFd out(1);
  EXPECT_EQ(getAllPartiton("sdqa", qa), 0);
  EXPECT_EQ(out.Stop(), "faile to getPartitionInfo\n");
  EXPECT_EQ(Paths(qa), std::vector<std::string>{"/dev/sdqa"});
}

TEST_F(UdevDbTest, PropertyReadersKeepTheLastLineWithItsLineFeed) {
  // The second serial line contains an "=" after the key. The reader keeps everything after
  // "ID_SERIAL=" on the last such line, line feed included.
  ASSERT_TRUE(_old.DbEntry("sdqb", {"E:ID_SERIAL=first", "E:ID_SERIAL=QUV=2", "E:ID_WWN=0x5000c500bbbbbbbb"}));
  std::string serial;
  EXPECT_EQ(getDiskSerialIdByUdev("sdqb", serial), 0);
  EXPECT_EQ(serial, "QUV=2\n");
  std::string wwn = "kept";
  // sdqa1's entry has no ID_WWN line, so the call succeeds and leaves the string alone. A name
  // with no file returns -1, and so do names containing "/", an empty name and null.
  EXPECT_EQ(getDiskWWNByUdev("sdqa1", wwn), 0);
  EXPECT_EQ(wwn, "kept");
  EXPECT_EQ(getDiskWWNByUdev("sdqz", wwn), -1);
  for (const char* bad : std::vector<const char*>{"../sdq", "", "sd/q", nullptr}) {
    EXPECT_EQ(getDiskWWNByUdev(bad, wwn), -1);
  }

  bl::BLStorageType type = bl::BL_ST_UNKOWN;
  // sdqb's entry has no by-path link, so its drive type is local.
  EXPECT_EQ(getDiskDriveType("sdqb", type), 0);
  EXPECT_EQ(type, bl::BL_ST_LOCAL);
  quvtest::CaptureFd out(1);
  // The failure prints the database path it tried, which shows the "block:" plus name naming of
  // the older layout.
  EXPECT_EQ(getDiskDriveType("sdqz", type), -1);
  EXPECT_EQ(out.Stop(), "failed to open file /dev/.udev/db/block:sdqz\n");
}

TEST(UdevDbNames, FileSystemAndPartitionTypes) {
  struct {
    const char* text;
    bl::BlFileSystemType type;
  } fs[] = {{"ext4\n", bl::FS_EXT4}, {"ext3", bl::FS_EXT3}, {"ext2x", bl::FS_EXT2}, {"fat32\n", bl::FS_FAT32},
            {"fat3", bl::FS_UNKOWN}, {"xfs\n", bl::FS_UNKOWN}, {"EXT4", bl::FS_UNKOWN}, {"", bl::FS_UNKOWN}};
  // The cases show a prefix match for file-system names: "ext2x" reads as ext2 and "ext4\n" as
  // ext4. "fat3" is too short for fat32, and upper case is not matched.
  for (const auto& c : fs) EXPECT_EQ(getFileSystemType(c.text), c.type) << c.text;
  EXPECT_EQ(getFileSystemType(nullptr), bl::FS_UNKOWN);
  EXPECT_EQ(getPartitionType("mbr"), bl::PT_MBR);
  EXPECT_EQ(getPartitionType("gpt"), bl::PT_GPT);
  EXPECT_EQ(getPartitionType("MBR"), bl::PT_UNKOWN);
  // Partition-type names must match exactly; a trailing line feed makes them unknown.
  EXPECT_EQ(getPartitionType("gpt\n"), bl::PT_UNKOWN);
}

TEST_F(UdevDbTest, ByIdLinksLeadToTheDiskAndItsPartitionsOnly) {
  ASSERT_TRUE(_old.ById("usb-QUV_Q", "sdq"));  // not a kind the scan takes
  ASSERT_TRUE(_old.ById(std::string("wwn-") + kWwnQ, "sdq"));
  ASSERT_TRUE(_old.ById("scsi-QUV_QA", "sdqa"));
  ASSERT_TRUE(_old.ById("ata-QUV_QB", "sdqb"));
  struct {
    const char* name;
    std::string serial;
  } cases[] = {{"sdq", std::string("wwn-") + kWwnQ},
               {"sdq1", std::string("wwn-") + kWwnQ},
               {"sdqa1", "scsi-QUV_QA"},
               {"sdqb", "ata-QUV_QB"}};
  // Partitions resolve to their disk's link: sdq1 gets the wwn- name and sdqa1 gets the scsi-
  // name.
  for (const auto& c : cases) {
    std::string serial;
    EXPECT_EQ(getDiskSerialIdByDev(c.name, serial), 0) << c.name;
    EXPECT_EQ(serial, c.serial) << c.name;
  }
  std::string serial;
  quvtest::CaptureFd out(1);
  EXPECT_EQ(getDiskSerialIdByDev("sdqz", serial), -1);
  serial = "kept";
  EXPECT_EQ(getDiskSerialIdByDev("sdqz", serial), -1);
  EXPECT_EQ(out.Stop(), "failed to get serial id\n");  // only when nothing was there before
  EXPECT_EQ(serial, "kept");

  std::string name;
  // getDevNameByDevId follows the wwn- link for the id to its disk name. An unknown id and a
  // path-like id both fail, print the message once between them, and keep the last name.
  EXPECT_EQ(getDevNameByDevId(kWwnQ, name), 0);
  EXPECT_EQ(name, "sdq");
  quvtest::CaptureFd out2(1);
  EXPECT_EQ(getDevNameByDevId("0xdead", name), -1);
  EXPECT_EQ(getDevNameByDevId("../../sdq", name), -1);
  EXPECT_EQ(out2.Stop(), "failed to getLinkName\n");
  EXPECT_EQ(name, "sdq");

  // buf holds 4 bytes, so the link target is cut to three characters plus the terminator.
  char buf[4] = {0};
  EXPECT_EQ(getLinkName((std::string("/dev/disk/by-id/wwn-") + kWwnQ).c_str(), buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "../");
  EXPECT_EQ(getLinkName("/dev/disk/by-id/none", buf, sizeof(buf)), -1);
}

TEST_F(UdevDbTest, DeviceStateIsReadAndWrittenForReal) {
  const std::string state = "/sys/block/sdq/device/state";
  bl::BLDevStatus status = bl::BL_DS_ERROR;
  // SetUp's "running" reads as online and "offline" reads as offline; any other text, empty
  // included, reads as unknown.
  EXPECT_EQ(getDiskStateByDeviceState("sdq", status), 0);
  EXPECT_EQ(status, bl::BL_DS_ONLINE);
  struct {
    const char* text;
    bl::BLDevStatus status;
  } reads[] = {{"offline\n", bl::BL_DS_OFFLINE}, {"blocked\n", bl::BL_DS_UNKOWN}, {"", bl::BL_DS_UNKOWN}};
  for (const auto& r : reads) {
    quvtest::WriteFile(state, r.text);
    EXPECT_EQ(getDiskStateByDeviceState("sdq", status), 0);
    EXPECT_EQ(status, r.status) << r.text;
  }
  status = bl::BL_DS_ERROR;
  // sdqb is a directory without a state file, so the read fails and leaves status as it was.
  EXPECT_EQ(getDiskStateByDeviceState("sdqb", status), -1);  // no state file
  EXPECT_EQ(status, bl::BL_DS_ERROR);

  // Written into the file itself: a shell's "echo x &>file" would write nothing.
  EXPECT_EQ(onlineDiskByDeviceState("sdq", 0), 0);
  EXPECT_EQ(quvtest::ReadFile(state), "offline\n");
  EXPECT_EQ(onlineDiskByDeviceState("sdq", 1), 0);
  EXPECT_EQ(quvtest::ReadFile(state), "running\n");
  // Any value other than 1 writes "offline", as 7 shows here.
  EXPECT_EQ(onlineDiskByDeviceState("sdq", 7), 0);
  EXPECT_EQ(quvtest::ReadFile(state), "offline\n");
  EXPECT_EQ(onlineDiskByDeviceState("sdqb", 1), -1);
  // A write that fails says so.
  unlink(state.c_str());
  // Pointing the state file at /dev/full makes the write fail.
  ASSERT_EQ(symlink("/dev/full", state.c_str()), 0);
  EXPECT_EQ(onlineDiskByDeviceState("sdq", 1), -1);
}

TEST_F(UdevDbTest, MountsAndForcedUnmountOfExactlyThatMount) {
  const std::string dir = _tmp / "m1";
  _mounted.push_back(dir);
  quvtest::CaptureFd out(1);
  EXPECT_EQ(mountVolume("/dev/sdq1", dir.c_str()), 0) << "the missing directory is made";
  // The command line is printed with a trailing " \n ", and the match is exact.
  EXPECT_EQ(out.Stop(), "mount /dev/sdq1 " + dir + " \n ");
  EXPECT_TRUE(checkDevIsMount("/dev/sdq1", dir.c_str()));
  // A null directory matches any mount of the device. A different directory, or the unmounted
  // sdq2, gives false.
  EXPECT_TRUE(checkDevIsMount("/dev/sdq1", nullptr));
  EXPECT_FALSE(checkDevIsMount("/dev/sdq1", "/elsewhere"));
  EXPECT_FALSE(checkDevIsMount("/dev/sdq2", nullptr));
  std::vector<std::string> dirs = {"kept"};
  // getMountInfo appends to the list instead of replacing it.
  EXPECT_EQ(getMountInfo("/dev/sdq1", dirs), 0);
  EXPECT_EQ(dirs, (std::vector<std::string>{"kept", dir}));

  // A busy mount stays without force; with force exactly its users die.
  {
    // holder keeps a process inside the mount and bystander keeps one in the temp dir outside it.
    // The pause puts both in place before the unmounts run.
    quvtest::DirectoryHolder holder(dir);
    quvtest::DirectoryHolder bystander(_tmp.path());
    usleep(100000);
    // A plain unmount of a busy mount fails and leaves one mount. The forced one succeeds, kills
    // only the holder and removes the mount.
    EXPECT_EQ(umountVolume("/dev/sdq1", dir.c_str()), -1);
    EXPECT_EQ(MountCount(dir), 1);
    EXPECT_EQ(umountVolumeForce("/dev/sdq1", dir.c_str()), 0);
    EXPECT_TRUE(holder.WasKilled());
    EXPECT_TRUE(bystander.Alive());
    EXPECT_EQ(MountCount(dir), 0);
  }
  EXPECT_EQ(umountVolume("/dev/sdq1", dir.c_str()), 0) << "nothing to unmount";

  // Mounted, but the table names the device otherwise than the caller did.
  const std::string link = "/dev/quvt-q1-link";
  ASSERT_EQ(symlink("sdq1", link.c_str()), 0);
  // The call returns -1 yet leaves a mount, because the mount table names the device /dev/sdq1 and
  // not the link. The unmount by the real name then cleans it up.
  EXPECT_EQ(mountVolume(link.c_str(), dir.c_str()), -1);
  EXPECT_EQ(MountCount(dir), 1);
  EXPECT_EQ(umountVolume("/dev/sdq1", dir.c_str()), 0);
  unlink(link.c_str());

  // Refused before anything runs.
  const std::string bad_dir = dir + "\nx";
  // Both calls refuse a relative directory, "/", a directory name with a line feed, a device
  // starting with "-", and an empty device. Nothing is mounted, so the count ends at 0.
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"/dev/sdq1", "relative"}, {"/dev/sdq1", "/"}, {"/dev/sdq1", bad_dir}, {"-oremount", dir}, {"", dir}}) {
    EXPECT_EQ(mountVolume(c.first.c_str(), c.second.c_str()), -1) << c.first << " " << c.second;
    EXPECT_EQ(umountVolumeForce(c.first.c_str(), c.second.c_str()), -1) << c.first << " " << c.second;
  }
  EXPECT_EQ(mountVolume(nullptr, dir.c_str()), -1);
  EXPECT_EQ(MountCount(dir), 0);
}

}  // namespace

// Starts the cases through quvtest::DiskTestMain instead of the gtest default main.
int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

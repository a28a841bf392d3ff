// udev access on fixture disks: loop devices under the names the scan accepts,
// with fixture udev database entries, inside a private mount namespace.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bl_test_support.h"
#include "bl_udev.h"
#include "quv_test_disks.h"

using quvtest::DiskFixtures;
using quvtest::FixtureDisk;
using quvtest::FixturePart;

namespace {

// Gives each test a fresh reader and its own disk fixtures. gtest builds a new fixture object for
// every TEST_F, so no reader state carries from one test to the next.
class UdevTest : public ::testing::Test {
 protected:
  bl::udev_proc _udev;
  DiskFixtures _disks;
};

// Reads one property into a zeroed buffer of kUdevValueLen bytes and turns any nonzero return into
// "<missing>". One string expectation can then tell a found value from a failure, and a found
// empty value stays an empty string.
std::string Prop(bl::udev_proc& u, const std::string& dev, const char* key) {
  char buf[bl::kUdevValueLen] = {0};
  return u.get_propertie_by_key(dev, key, buf) == 0 ? std::string(buf) : std::string("<missing>");
}

TEST_F(UdevTest, DatabaseLinesAreReadByExactKeyWithoutLineEnds) {
  FixtureDisk layout;
  layout.name = "sdq";
  layout.loop = false;
  ASSERT_TRUE(_disks.Add(layout));
  int major = 0, minor = 0;
  // The expected database path is built from the device numbers read here; for example, major 8
  // and minor 0 give /run/udev/data/b8:0.
  ASSERT_EQ(_udev.get_dev_partition_info("sdq", &major, &minor), 0);
  std::string db;
  ASSERT_EQ(_udev.get_device_db_path("sdq", db), 0);
  EXPECT_EQ(db, "/run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor));
  // The database mixes LF and CRLF endings and includes an "S:" link line and an "I:" line. Its
  // 300-character model runs straight into the next "E:" entry with no newline, so ID_VENDOR lies
  // inside the model's line.
  quvtest::WriteFile(db,
                     "S:disk/by-id/scsi-XYZ\nE:ID_SERIAL_SHORT=XYZ\nE:ID_BUS=ata\r\nE:ID_SERIAL=ABC\r\n"
                     "E:ID_MODEL=" + std::string(300, 'M') + "E:ID_VENDOR=spoof\nI:123\n");
  EXPECT_EQ(Prop(_udev, "sdq", "ID_BUS"), "ata");
  EXPECT_EQ(Prop(_udev, "/dev/sdq", "ID_SERIAL"), "ABC");
  EXPECT_EQ(Prop(_udev, "sdq", "ID_SERIAL_SHORT"), "XYZ");
  // A link line's text is not a key, even though it is written like a path property.
  EXPECT_EQ(Prop(_udev, "sdq", "disk/by-id/scsi-XYZ"), "<missing>");
  // A long value is cut at the buffer and never read as a line of its own.
  EXPECT_EQ(Prop(_udev, "sdq", "ID_MODEL").size(), bl::kUdevValueLen - 1);
  // The vendor is not found, because its "E:" text follows the model's characters on the same line
  // rather than starting a line.
  EXPECT_EQ(Prop(_udev, "sdq", "ID_VENDOR"), "<missing>");
  std::string serial;
  EXPECT_EQ(_udev.get_serial_id("sdq", serial), 0);
  EXPECT_EQ(serial, "ABC");  // ATA disks are named by ID_SERIAL
  // This reader succeeds on this disk but leaves the output empty.
  EXPECT_EQ(_udev.get_id_scsi_serail("sdq", serial), 0);
  EXPECT_EQ(serial, "");

  std::string key, value;
  // The split is at the first "=", so the value keeps any later ones, and the trailing newline is
  // dropped. A non-"E:" line or an "E:" line without "=" gives -1.
  EXPECT_EQ(_udev.getKeyAndValueFromDB("E:DM_NAME=a=b\n", key, value), 0);
  EXPECT_EQ(key + "|" + value, "DM_NAME|a=b");
  EXPECT_EQ(_udev.getKeyAndValueFromDB("S:link", key, value), -1);
  EXPECT_EQ(_udev.getKeyAndValueFromDB("E:no-equals", key, value), -1);
  EXPECT_TRUE(bl::match_db_file("block:sdq", "sdq"));
  EXPECT_FALSE(bl::match_db_file("dq", "sdq"));
}

TEST_F(UdevTest, TypedReadersMapTheirProperties) {
  struct Case {
    std::vector<std::string> udev;
    bl::BLStorageBusType bus;
    int bus_rc;
    std::string serial;
    bl::BLStorageType kind;
  } cases[] = {
      {{"ID_BUS=scsi", "ID_SERIAL_SHORT=S1", "ID_SERIAL=long-S1", "ID_PATH=ip-10.0.0.1:3260-iscsi-iqn.x-lun-0"},
       bl::BL_SB_SCSI, 0, "S1", bl::BL_ST_IP_SAN},
      {{"ID_BUS=sata", "ID_SERIAL_SHORT=S2", "ID_PATH=pci-0000:00:1f.2-fc-0x5000"}, bl::BL_SB_SATA, 0, "S2",
       bl::BL_ST_FC_SAN},
      {{"ID_BUS=usb", "ID_SERIAL_SHORT=S3", "ID_PATH=pci-0000:00:14.0-usb-0:1"}, bl::BL_SB_UNKNOWN, 0, "S3",
       bl::BL_ST_LOCAL},
      {{"ID_SERIAL_SHORT=S4"}, bl::BL_SB_UNKNOWN, -1, "S4", bl::BL_ST_UNKOWN},
  };
  int n = 0;
  for (const Case& c : cases) {
    FixtureDisk layout;
    layout.name = "sdt" + std::string(1, static_cast<char>('a' + n++));
    layout.loop = false;
    layout.udev = c.udev;
    ASSERT_TRUE(_disks.Add(layout));
    // Seeded with a value no case expects, so every row proves get_bus_type wrote bus. This
    // includes the last row, where it returns -1 yet still sets BL_SB_UNKNOWN.
    bl::BLStorageBusType bus = bl::BL_SB_RAID;
    EXPECT_EQ(_udev.get_bus_type(layout.name, bus), c.bus_rc) << layout.name;
    EXPECT_EQ(bus, c.bus) << layout.name;
    std::string serial;
    // For these disks the short serial is returned even where a longer ID_SERIAL exists, and a
    // "/dev/" prefix on the name is accepted.
    EXPECT_EQ(_udev.get_serial_id("/dev/" + layout.name, serial), 0);
    EXPECT_EQ(serial, c.serial);
    bl::BLStorageType kind = bl::BL_ST_UNKOWN;
    // The rows differ in ID_PATH: the iscsi path maps to IP SAN, the fc path to FC SAN and the usb
    // path to local. Without ID_PATH the call returns -1 and kind keeps its seed.
    EXPECT_EQ(_udev.get_storage_type(layout.name, kind), c.kind == bl::BL_ST_UNKOWN ? -1 : 0);
    EXPECT_EQ(kind, c.kind) << layout.name;
  }
}

TEST_F(UdevTest, PartitionTypesAndDeviceMapperFacts) {
  FixtureDisk layout;
  layout.name = "dm-90";
  layout.loop = false;
  layout.udev = {"DM_NAME=mpatha", "DM_UUID=mpath-3600a0b80001234", "DM_MULTIPATH_DEVICE_PATH=0", "DM_PART=2",
               "ID_PART_ENTRY_TYPE=0x5"};
  layout.slaves = {"loop0", "sdr", "sds"};
  ASSERT_TRUE(_disks.Add(layout));
  std::string text;
  EXPECT_EQ(_udev.dm_get_name("dm-90", text), 0);
  EXPECT_EQ(text, "mpatha");
  EXPECT_EQ(_udev.dm_get_uuid("dm-90", text), 0);
  EXPECT_EQ(text, "mpath-3600a0b80001234");
  EXPECT_EQ(_udev.dm_get_serial("dm-90", text), 0);
  EXPECT_EQ(text, "600a0b80001234");  // the character after the last "-" is dropped
  int part = 0;
  EXPECT_EQ(_udev.dm_get_part_num("dm-90", part), 0);
  EXPECT_EQ(part, 2);
  // DM_MULTIPATH_DEVICE_PATH=0 means not a member; the loop below writes 1 on each disk and
  // expects true.
  EXPECT_FALSE(_udev.dm_check_multipath_member("dm-90"));
  std::string parent = "unchanged";
  EXPECT_TRUE(_udev.dm_get_parent_device("dm-90", parent));
  EXPECT_TRUE(parent == "sdr" || parent == "sds") << parent;  // loop0 is no path device
  // An unknown device-mapper name fails; parent is not checked after this call.
  EXPECT_FALSE(_udev.dm_get_parent_device("dm-404", parent));

  // Worked type parsing: "0x5" gives 5, "0x83" gives 131 and UDISKS "fd" gives 253. A GPT GUID
  // yields its leading eight hex digits, 0x0fc63daf. A row with only ID_FS_TYPE fails with -1.
  struct {
    const char* udev;
    int rc;
    int type;
  } types[] = {
      {"ID_PART_ENTRY_TYPE=0x5", 0, 5},
      {"ID_PART_ENTRY_TYPE=0x83", 0, 131},
      {"UDISKS_PARTITION_TYPE=fd", 0, 0xfd},
      {"ID_PART_ENTRY_TYPE=0fc63daf-8483-4772-8e79-3d69d8477de4", 0, 0x0fc63daf},
      {"ID_FS_TYPE=ext4", -1, -7},
  };
  int n = 0;
  for (const auto& t : types) {
    FixtureDisk d;
    d.name = "sdp" + std::string(1, static_cast<char>('a' + n++));
    d.loop = false;
    d.udev = {t.udev, "DM_MULTIPATH_DEVICE_PATH=1"};
    ASSERT_TRUE(_disks.Add(d));
    // Seeded with -7 so the failing row proves type is left untouched.
    int type = -7;
    EXPECT_EQ(_udev.get_ptt_type(d.name, type), t.rc) << t.udev;
    EXPECT_EQ(type, t.type) << t.udev;
    EXPECT_TRUE(_udev.dm_check_multipath_member(d.name));
  }
  EXPECT_FALSE(_udev.dm_check_multipath_member("sdq-none"));
}

TEST_F(UdevTest, LinksReadTheNodeTheyNameAndSizesComeFromSysfs) {
  FixtureDisk layout = quvtest::ScsiDisk("dm-91", "S91");
  layout.udev.push_back("DM_NAME=mpathb");
  layout.parts = {};
  ASSERT_TRUE(_disks.Add(layout));
  // A /dev/mapper link resolves to the node it names, so the properties of dm-91 come back,
  // including its serial.
  EXPECT_EQ(Prop(_udev, "/dev/mapper/mpathb", "DM_NAME"), "mpathb");
  EXPECT_EQ(Prop(_udev, "/dev/mapper/mpathb", "ID_SERIAL_SHORT"), "S91");

  unsigned long long size = 0;
  EXPECT_EQ(_udev.get_size("/dev/dm-91", size), 0);
  // 32768 sectors times 512 bytes gives 16777216 bytes, while the raw sysfs attribute below stays
  // the sector count as text.
  EXPECT_EQ(size, 32768ull * 512);
  char attr[bl::kUdevValueLen] = {0};
  EXPECT_EQ(_udev.get_sysattr_by_key("/dev/dm-91", "size", attr), 0);
  EXPECT_STREQ(attr, "32768");
  EXPECT_EQ(_udev.get_sysattr_by_key("dm-91", "size", attr), -1);  // neither /dev/ nor /sys/
  EXPECT_EQ(_udev.get_size("/dev/no-such-node", size), -1);

  FixtureDisk small;
  small.name = "sdo";
  small.loop = false;
  // An 8-sector disk whose partition 1 starts at sector 2 and spans 4 sectors.
  small.sectors = 8;
  small.parts = {{1, 2, 4, 0x83, "", false, {}}};
  ASSERT_TRUE(_disks.Add(small));
  // Sizes are sectors times 512: the disk is 8*512=4096 bytes and the partition 4*512=2048 bytes.
  EXPECT_EQ(_udev.get_size2("sdo", "sdo", size), 0);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(_udev.get_size2("sdo", "sdo1", size), 0);
  EXPECT_EQ(size, 2048u);
  unsigned long long offset = 9;
  // The offset comes back in sectors (2), not bytes. The whole disk has offset 0, and an unknown
  // partition fails.
  EXPECT_EQ(_udev.get_ptt_offset2("sdo", "sdo1", offset), 0);
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(_udev.get_ptt_offset2("sdo", "sdo", offset), 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(_udev.get_ptt_offset2("sdo", "sdo9", offset), -1);
  EXPECT_EQ(_udev.get_ptt_offset("/dev/sdo1", offset), -1);  // no node
}

TEST_F(UdevTest, ToolReadersOnRealFileSystems) {
  FixtureDisk layout = quvtest::ScsiDisk("sdq", "Q1");
  // Two real file systems on one disk: ext3 at sector 2048 spanning 12288 sectors, and ext4 at
  // 16384 spanning 16384 sectors.
  layout.parts = {{1, 2048, 12288, 0x83, "ext3", true, {}}, {2, 16384, 16384, 0x83, "ext4", true, {}}};
  ASSERT_TRUE(_disks.Add(layout));
  bl::BlFileSystemType type = bl::FS_UNKOWN;
  // blkid prints SEC_TYPE=ext2 before TYPE=ext3.
  EXPECT_EQ(_udev.get_filesystem_type2("/dev/sdq1", type), 0);
  EXPECT_EQ(type, bl::FS_EXT3);
  EXPECT_EQ(_udev.get_filesystem_type3("/dev/sdq2", type), 0);
  EXPECT_EQ(type, bl::FS_EXT4);
  EXPECT_EQ(_udev.get_filesystem_type("/dev/sdq2", type), -1);  // udev knows no type here
  unsigned long long size = 0;
  EXPECT_EQ(_udev.get_size3("/dev/sdq1", size), 0);
  // 12288 sectors * 512 = 6291456 bytes, the first partition's length.
  EXPECT_EQ(size, 12288ull * 512);
  EXPECT_EQ(_udev.get_filesystem_type2("/dev/sdq", type), -1);  // a partition table, no file system
  EXPECT_EQ(_udev.get_size3("/dev/no-such-node", size), -1);
}

TEST_F(UdevTest, ListingToolOutputOtherThanOneDeviceIsAFailure) {
  // Stand-in listings in a child namespace, so the real tool stays for the others.
  const std::vector<std::pair<std::string, int>> outputs = {
      {"{\"blockdevices\":[{\"name\":\"sdq\",\"fstype\":null},{\"name\":\"sdq1\",\"fstype\":\"ext4\"}]}", -1},
      {"{\"blockdevices\":[{\"name\":\"sdq\",\"fstype\":\"xfs\",\"size\":4096}]}", 0},
      {"{\"blockdevices\":[{\"name\":\"sdq\",\"fstype\":\"\",\"size\":\"\"}]}", -1},
      {"{\"blockdevices\":{}}", -1},
      {"not json", -1},
      {"", -1},
  };
  for (const auto& o : outputs) {
    // Each row runs in a child whose bound script prints the row's text in place of the listing
    // tool. 99 means the bind failed, 98 means the type and size readers disagreed, and 97 means
    // success with wrong values. Otherwise 0 is success and 1 is failure.
    int rc = quvtest::RunInPrivateMountNamespace([&o]() {
      quvtest::WriteFile("/run/quv-disks/lsblk-out", o.first);
      quvtest::WriteFile("/run/quv-disks/fake-lsblk", "#!/bin/sh\ncat /run/quv-disks/lsblk-out\n");
      chmod("/run/quv-disks/fake-lsblk", 0755);
      if (mount("/run/quv-disks/fake-lsblk", bl::kBlLsblkPath, nullptr, MS_BIND, nullptr) != 0) return 99;
      bl::udev_proc u;
      bl::BlFileSystemType type = bl::FS_UNKOWN;
      unsigned long long size = 0;
      int rc_type = u.get_filesystem_type3("/dev/sdq", type);
      int rc_size = u.get_size3("/dev/sdq", size);
      if (rc_type != rc_size) return 98;
      if (rc_type == 0 && (type != bl::FS_XFS || size != 4096)) return 97;
      // Only the one-device listing with a named type and a numeric size succeeds. Two devices,
      // empty strings, an object instead of an array, non-JSON and empty output all fail.
      return rc_type == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, o.second == 0 ? 0 : 1) << o.first;
  }
}

TEST_F(UdevTest, WithoutADatabaseNoPropertyIsFound) {
  FixtureDisk layout = quvtest::ScsiDisk("sdq", "Q1");
  layout.loop = false;
  ASSERT_TRUE(_disks.Add(layout));
  // The property is read first with the database in place, so the later failure is due only to the
  // hidden database.
  EXPECT_EQ(Prop(_udev, "sdq", "ID_SERIAL_SHORT"), "Q1");
  int rc = quvtest::RunInPrivateMountNamespace([]() {
    // An empty tmpfs over /run/udev hides the database inside the child alone.
    if (mount("tmpfs", "/run/udev", "tmpfs", 0, nullptr) != 0) return 99;
    bl::udev_proc u;
    std::string db;
    char buf[bl::kUdevValueLen];
    return u.get_device_db_path("sdq", db) == -1 && u.get_propertie_by_key("sdq", "ID_SERIAL_SHORT", buf) == -1 ? 0
                                                                                                              : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(bl::fstype_str_to_number("LVM2_member"), bl::FS_LVM2);
  // Names are matched with exact case: "Ext4" is not ext4, and btrfs has no mapping here.
  EXPECT_EQ(bl::fstype_str_to_number("Ext4"), bl::FS_UNKOWN);
  EXPECT_EQ(bl::fstype_str_to_number("btrfs"), bl::FS_UNKOWN);
}

// The older database names a device's file "<subsystem>:<name>": a file whose
// name merely ends with the device's name is another device's (block:zram0 is
// not ram0's). A fixture root of its own holds that database.
TEST(UdevOlderDatabase, AFileIsADevicesOnlyByItsWholeName) {
  const struct {
    const char* file;
    const char* dev;
    bool match;
  } rows[] = {
      {"block:ram0", "ram0", true},   {"block/ram0", "ram0", true},  {"ram0", "ram0", true},
      {"block:zram0", "ram0", false}, {"zram0", "ram0", false},      {"block:dm-3", "dm-3", true},
      {"block:xdm-3", "dm-3", false}, {"am0", "ram0", false},        {"", "ram0", false},
      {"block:", "", false},          {"", "", false},
  };
  // A match needs the whole name, optionally after a "block:" or "block/" prefix. An empty file
  // name or empty device name never matches.
  for (const auto& r : rows) EXPECT_EQ(r.match, bl::match_db_file(r.file, r.dev)) << r.file << " " << r.dev;

  quvtest::TempDir root;
  const std::string db = root / "dev/.udev/db/";
  ASSERT_TRUE(std::filesystem::create_directories(db));
  ASSERT_TRUE(std::filesystem::create_directories(root / "proc"));
  // The partition listing gives ram0 1:0 and zram0 252:0, while only zram0 has a database file so
  // far.
  quvtest::WriteFile(root / "proc/partitions",
                     "major minor  #blocks  name\n\n   1        0      65536 ram0\n 252        0    4194304 zram0\n");
  quvtest::WriteFile(root / "dev/ram0", "");
  quvtest::WriteFile(root / "dev/zram0", "");
  quvtest::WriteFile(db + "block:zram0", "E:ID_FS_TYPE=swap\nE:ID_SERIAL=zram-0\nE:ID_PATH=platform-zram\n");
  // The reader is rooted at the fixture directory, so /proc, /dev and the older database are all
  // read under it.
  bl::udev_proc udev(root.path());
  EXPECT_EQ(Prop(udev, "zram0", "ID_FS_TYPE"), "swap");
  // ram0 must not pick up block:zram0 even though that name ends with "ram0".
  for (const char* key : {"ID_FS_TYPE", "ID_SERIAL", "ID_PATH"}) EXPECT_EQ(Prop(udev, "ram0", key), "<missing>") << key;
  std::string path;
  EXPECT_EQ(udev.get_device_db_path("ram0", path), -1);
  // With both files there, each device reads its own, whatever the listing order.
  quvtest::WriteFile(db + "block:ram0", "E:ID_FS_TYPE=ext4\n");
  EXPECT_EQ(Prop(udev, "ram0", "ID_FS_TYPE"), "ext4");
  // ram0's own file has no serial, and the serial in zram0's file is not used for it.
  EXPECT_EQ(Prop(udev, "ram0", "ID_SERIAL"), "<missing>");
  EXPECT_EQ(Prop(udev, "zram0", "ID_FS_TYPE"), "swap");
}

}  // namespace

// Tests start through quvtest::DiskTestMain instead of gtest's default main.
int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

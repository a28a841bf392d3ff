// Quorum-disk sector I/O on fixture disks (loop devices) inside a private mount
// namespace. The test plays the HA server through each loop device's backing
// file with the simulated server's own byte encoding; the machine's own disk is
// only scanned and refused.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bl_test_support.h"
#include "bl_wire_magic.h"
#include "quv_hasim_qdisk.h"
#include "quv_qdisk_basic_linux.h"
#include "quv_test_disks.h"
#include "quv_test_root_disk.h"

namespace {

const uint64_t kStart = 64 * 1024;  // the server's start offset S
const uint8_t kFill = 0xA5;         // what the image holds outside the records

std::vector<uint8_t> ReadImage(const std::string& path, uint64_t at, size_t len) {
  std::vector<uint8_t> bytes(len, 0);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(static_cast<ssize_t>(len), pread(fd, bytes.data(), len, static_cast<off_t>(at)));
  close(fd);
  return bytes;
}

void FillImage(const std::string& path, uint64_t at, size_t len) {
  std::vector<uint8_t> bytes(len, kFill);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(len), pwrite(fd, bytes.data(), len, static_cast<off_t>(at)));
  close(fd);
}

bool AllAre(const std::vector<uint8_t>& bytes, size_t from, size_t to, uint8_t value) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

class QdiskIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "QD-IO-1", "", 1024)));
    _image = _disks.ImageOf("sdq");
    ASSERT_FALSE(_image.empty());
    FillImage(_image, kStart - 4096, 3 * 4096);
  }
  quvtest::DiskFixtures _disks;
  std::string _image;
  QuvQdiskBasicIntf _io;
};

TEST_F(QdiskIoTest, WritesWholeZeroPaddedSectorsAndLeavesTheNeighboursAlone) {
  const qdisk_data_timestamp stamp = {0x0102030405060708ull};
  ASSERT_EQ(0, _io.qdisk_write("/dev/sdq", kStart + kQdiskTimestampOffset, &stamp, sizeof(stamp)));
  // What the server sees on the disk's backing file, right after the call.
  std::vector<uint8_t> around = ReadImage(_image, kStart, 3 * 512);
  const uint8_t expected[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, std::memcmp(&around[512], expected, 8));
  EXPECT_TRUE(AllAre(around, 512 + 8, 1024, 0));
  EXPECT_TRUE(AllAre(around, 0, 512, kFill));
  EXPECT_TRUE(AllAre(around, 1024, 1536, kFill));
  quv::QuvHaSimQdisk server(_image, kStart);
  uint64_t counter = 0;
  ASSERT_TRUE(server.ReadHeartbeat(&counter)) << server.LastError();
  EXPECT_EQ(0x0102030405060708ull, counter);

  // 513 bytes take two sectors: the rest of the second is zero.
  std::vector<uint8_t> big(513, 0x11);
  ASSERT_EQ(0, _io.qdisk_write("/dev/sdq", kStart, big.data(), 513));
  around = ReadImage(_image, kStart, 3 * 512);
  EXPECT_TRUE(AllAre(around, 0, 513, 0x11));
  EXPECT_TRUE(AllAre(around, 513, 1024, 0));
  EXPECT_TRUE(AllAre(around, 1024, 1536, kFill));
}

TEST_F(QdiskIoTest, ReadsWhatTheServerWroteLastNeverACachedCopy) {
  quv::QuvHaSimQdisk server(_image, kStart);
  ASSERT_TRUE(server.WriteCommand(7, 1, 30)) << server.LastError();
  qdisk_data_server block;
  ASSERT_EQ(0, _io.qdisk_read("/dev/sdq", kStart, &block, sizeof(block)));
  EXPECT_EQ(QUV_QDISK_MAGIC_NUM, block.magic_num);
  EXPECT_EQ(7u, block.r_seq);
  EXPECT_EQ(1u, block.cmd);
  EXPECT_EQ(30u, block.timeout);
  // A buffered reader leaves the old sector in the device's page cache ...
  {
    std::vector<uint8_t> cached(4096);
    int fd = open("/dev/sdq", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4096, pread(fd, cached.data(), 4096, static_cast<off_t>(kStart)));
    close(fd);
  }
  // ... the server writes a new block behind the device's back ...
  ASSERT_TRUE(server.WriteCommand(8, 2, 31)) << server.LastError();
  // ... and the agent still sees the new one.
  ASSERT_EQ(0, _io.qdisk_read("/dev/sdq", kStart, &block, sizeof(block)));
  EXPECT_EQ(8u, block.r_seq);
  EXPECT_EQ(2u, block.cmd);
  EXPECT_EQ(31u, block.timeout);
  // The read copies only what was asked for.
  uint8_t four[8] = {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(0, _io.qdisk_read("/dev/sdq", kStart, four, 4));
  EXPECT_EQ(QUV_QDISK_MAGIC_NUM & 0xFF, four[0]);
  EXPECT_EQ(0xEE, four[4]);
}

// Each failure answers -1 with its log lines and changes nothing on the disk.
TEST_F(QdiskIoTest, FailureTable) {
  quvtest::FixtureDisk big_sectors = quvtest::ScsiDisk("sdr", "QD-IO-4K", "", 1024);
  big_sectors.block_size = 4096;
  ASSERT_TRUE(_disks.Add(big_sectors));
  const std::string big_image = _disks.ImageOf("sdr");
  FillImage(big_image, 0, 4096);
  const uint64_t end = 1024 * 512;
  struct Case {
    const char* what;
    std::string path;
    uint64_t ofs;
    std::vector<std::string> lines;
  } cases[] = {
      {"missing device", "/dev/quv-no-such-disk", kStart,
       {"can not open the disk /dev/quv-no-such-disk,err:No such file or directory",
        "can not open the disk /dev/quv-no-such-disk\n"}},
      {"offset past the end", "/dev/sdq", end + 4096, {"can't seek to offset 528384."}},
      {"offset at the end", "/dev/sdq", end, {}},
      {"unaligned offset", "/dev/sdq", kStart + 100, {"warning: the ofs 65636 is not aligned"}},
      {"4096-byte sectors", "/dev/sdr", 0, {}},
  };
  for (const Case& c : cases) {
    for (bool write : {false, true}) {
      quvtest::CaptureFd err(2);
      qdisk_data_client rec = {5, 6};
      int rc = write ? _io.qdisk_write(c.path, c.ofs, &rec, sizeof(rec)) : _io.qdisk_read(c.path, c.ofs, &rec, sizeof(rec));
      const std::string logged = err.Stop();
      EXPECT_EQ(-1, rc) << c.what << (write ? " write" : " read");
      for (const std::string& line : c.lines) EXPECT_NE(std::string::npos, logged.find(line)) << c.what << logged;
      const char* transfer = write ? "WriteFile failed,err: " : "ReadFile failed,error : ";
      if (c.lines.empty() || c.ofs == kStart + 100) {
        EXPECT_NE(std::string::npos, logged.find(transfer)) << c.what << logged;
      }
    }
  }
  EXPECT_EQ(-1, _io.qdisk_validate("/dev/quv-no-such-disk"));
  EXPECT_EQ(0, _io.qdisk_validate("/dev/sdq"));
  std::vector<uint8_t> around = ReadImage(_image, kStart - 4096, 3 * 4096);
  EXPECT_TRUE(AllAre(around, 0, around.size(), kFill));
  EXPECT_TRUE(AllAre(ReadImage(big_image, 0, 4096), 0, 4096, kFill));
}

class QdiskNameTest : public ::testing::Test {
 protected:
  std::string Name(const std::string& serial, int* rc) {
    char name[kQdiskNameLen] = {0};
    *rc = _io.qdisk_getname(serial, name);
    return name;
  }
  quvtest::DiskFixtures _disks;
  QuvQdiskBasicIntf _io;
};

TEST_F(QdiskNameTest, FindsTheDiskBySerial) {
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "QD-PLAIN", "", 1024)));
  quvtest::FixtureDisk no_serial;
  no_serial.name = "sds";
  no_serial.sectors = 1024;
  ASSERT_TRUE(_disks.Add(no_serial));
  // A multipath disk over two path devices, known by its first path's serial.
  for (const char* path : {"sdt", "sdu"}) {
    quvtest::FixtureDisk member;
    member.name = path;
    member.loop = false;
    member.udev = {"ID_BUS=scsi", "ID_SERIAL_SHORT=QD-MP", "DM_MULTIPATH_DEVICE_PATH=1", "ID_FS_TYPE=mpath_member"};
    ASSERT_TRUE(_disks.Add(member));
  }
  quvtest::FixtureDisk dm;
  dm.name = "dm-90";
  dm.sectors = 1024;
  dm.udev = {"DM_NAME=mpathq", "DM_UUID=mpath-3600qd"};
  dm.slaves = {"sdt", "sdu"};
  ASSERT_TRUE(_disks.Add(dm));

  const struct {
    const char* serial;
    int rc;
    const char* name;
  } cases[] = {
      {"QD-PLAIN", 0, "/dev/sdq"},
      {"QD-MP", 0, "/dev/mapper/mpathq"},
      {"QD-NONE", ZQ_ERROR_HA_CLIENT_QDISK_NOT_EXIST, ""},
      {"", ZQ_ERROR_HA_CLIENT_QDISK_NOT_EXIST, ""},
      {"QD-PLAI", ZQ_ERROR_HA_CLIENT_QDISK_NOT_EXIST, ""},
  };
  for (const auto& c : cases) {
    int rc = -2;
    EXPECT_EQ(c.name, Name(c.serial, &rc)) << c.serial;
    EXPECT_EQ(c.rc, rc) << c.serial;
  }
  // The path found opens as the quorum disk is opened.
  EXPECT_EQ(0, _io.qdisk_validate("/dev/mapper/mpathq"));
}

TEST_F(QdiskNameTest, RefusesTheMachinesOwnDisk) {
  quvtest::RootDisk root;
  std::string why_not;
  if (!quvtest::FindScannedRootDisk(&root, &why_not)) GTEST_SKIP() << why_not;
  ASSERT_TRUE(quvtest::SetUdevProperties(root.disk, {"ID_BUS=scsi", "ID_SERIAL_SHORT=QD-OWN"}));
  int rc = -2;
  EXPECT_EQ("", Name("QD-OWN", &rc));
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN, rc);
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

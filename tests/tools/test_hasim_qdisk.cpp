// The simulated server's quorum-disk records on a plain image file: every field
// at its byte offset, little-endian, whole sectors, nothing else touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bl_test_support.h"
#include "bl_wire_magic.h"
#include "quv_hasim_qdisk.h"

namespace {

// Checks that the simulated quorum disk writes its command record as little-endian fields at the
// sector set by the constructor's offset, reads the heartbeat and answer sectors back the same
// way, and leaves every other byte alone. The image starts filled with 0x5a, so any stray write
// shows.
std::vector<uint8_t> Bytes(const std::string& path, off_t at, size_t len) {
  std::vector<uint8_t> out(len, 0);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A short read fails the test and leaves the rest of the returned bytes zero.
  EXPECT_EQ(static_cast<ssize_t>(len), pread(fd, out.data(), len, at));
  close(fd);
  return out;
}

TEST(HaSimQdisk, RecordsSitAtTheirOffsetsInLittleEndianOrder) {
  quvtest::TempDir dir;
  const std::string image = dir / "disk.img";
  quvtest::WriteFile(image, std::string(8192, '\x5a'));
  quv::QuvHaSimQdisk disk(image, 2048);

  ASSERT_TRUE(disk.WriteCommand(0x01020304u, 1, 0x0a0b0c0du)) << disk.LastError();
  std::vector<uint8_t> sector = Bytes(image, 2048, 512);
  const uint32_t magic = QUV_QDISK_MAGIC_NUM;
  // The first 16 bytes expected: the magic, then 0x01020304, 1 and 0x0a0b0c0d, each as four bytes,
  // lowest first.
  const std::vector<uint8_t> head = {
      static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8), static_cast<uint8_t>(magic >> 16),
      static_cast<uint8_t>(magic >> 24), 4, 3, 2, 1, 1, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a};
  EXPECT_EQ(head, std::vector<uint8_t>(sector.begin(), sector.begin() + 16));
  // Only the 512-byte sector at 2048 changes: its tail is zero, and bytes 0..2047 and 2560 onward
  // keep the fill.
  EXPECT_EQ(std::vector<uint8_t>(496, 0), std::vector<uint8_t>(sector.begin() + 16, sector.end()));
  EXPECT_EQ(std::vector<uint8_t>(2048, 0x5a), Bytes(image, 0, 2048));
  EXPECT_EQ(std::vector<uint8_t>(8192 - 2560, 0x5a), Bytes(image, 2560, 8192 - 2560));

  // What the agent writes, read back field by field.
  std::vector<uint8_t> heartbeat = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  ASSERT_TRUE(disk.WriteSector(quv::kQuvHaSimQdiskHeartbeatSector, heartbeat));
  uint64_t counter = 0;
  ASSERT_TRUE(disk.ReadHeartbeat(&counter));
  // The eight bytes 08 07 … 01, read lowest first, give 0x0102030405060708.
  EXPECT_EQ(0x0102030405060708ull, counter);
  ASSERT_TRUE(disk.WriteSector(quv::kQuvHaSimQdiskAnswerSector, {9, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  uint32_t seq = 0, result = 0;
  ASSERT_TRUE(disk.ReadAnswer(&seq, &result));
  EXPECT_EQ(9u, seq);
  EXPECT_EQ(0xFFFFFFFFu, result);
  EXPECT_EQ(std::vector<uint8_t>(8192 - 3584, 0x5a), Bytes(image, 3584, 8192 - 3584));

  // An absent image makes the read fail, with the path in the error text.
  quv::QuvHaSimQdisk missing(dir / "none.img", 0);
  EXPECT_FALSE(missing.ReadHeartbeat(&counter));
  EXPECT_NE(std::string::npos, missing.LastError().find("none.img"));
}

}  // namespace

// The storage command drivers and the disk-level operations of the pools (disk
// listing, a disk's volumes offline and online by serial id) on fixture disks
// inside the private disk namespace, with the older udev layout of
// quvtest::OldUdevLayout. Argument vectors are built with exactly argc elements
// and no terminating null, so a read past argc is caught by the sanitizer build.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bl_storage_pool.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"
#include "quv_test_udevdb.h"

using quvtest::FixtureDisk;

namespace {

const std::string kSerial = "0x5000c500a1b2c3d4\n";  // the WWN as the disk list holds it
const char kOffset[] = "1048576";

using quvtest::MountCount;

// An argument vector of exactly the given words, without a terminating null.
class Args {
 public:
  explicit Args(const std::vector<std::string>& words) : _words(words) {
    for (std::string& w : _words) _ptrs.push_back(&w[0]);
  }
  int argc() const { return static_cast<int>(_ptrs.size()); }
  char** argv() { return _ptrs.empty() ? nullptr : _ptrs.data(); }

 private:
  std::vector<std::string> _words;
  std::vector<char*> _ptrs;
};

// Standard input from a file for the lifetime of the object.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) : _saved(dup(0)) {
    quvtest::WriteFile(_file / "stdin", text);
    int fd = open((_file / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
    dup2(fd, 0);
    close(fd);
    clearerr(stdin);
  }
  ~StdinFrom() {
    dup2(_saved, 0);
    close(_saved);
    clearerr(stdin);
  }
  // Where the next read of descriptor 0 starts.
  off_t Offset() const { return lseek(0, 0, SEEK_CUR); }

 private:
  quvtest::TempDir _file;
  int _saved;
};

// The disk sdq (sdq1 with ext4 at offset 1 MiB, sdq2) and its neighbour sdqa.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureDisk q = quvtest::ScsiDisk("sdq", "Q", "", 32768);
    q.parts = {{1, 2048, 8192, 0x83, "ext4", true, {}}, {2, 10240, 8192, 0x83, "", true, {}}};
    FixtureDisk qa = quvtest::ScsiDisk("sdqa", "QA", "", 32768);
    qa.parts = {{1, 2048, 8192, 0x83, "ext4", true, {}}};
    ASSERT_TRUE(_disks.Add(q));
    ASSERT_TRUE(_disks.Add(qa));
    for (const char* disk : {"sdq", "sdqa"}) ASSERT_TRUE(_old.SysBlockLink(disk, "running"));
    ASSERT_TRUE(_old.DbEntry("sdq", {"E:ID_WWN=0x5000c500a1b2c3d4", "S:disk/by-path/pci-0000:00:10.0-scsi-0:0:0:0"}));
    ASSERT_TRUE(_old.DbEntry("sdq1", {"E:ID_FS_TYPE=ext4", "E:UDISKS_PARTITION_SIZE=4194304",
                                      std::string("E:UDISKS_PARTITION_OFFSET=") + kOffset}));
    ASSERT_TRUE(_old.DbEntry("sdq2", {"E:UDISKS_PARTITION_SIZE=4194304", "E:UDISKS_PARTITION_OFFSET=6291456"}));
    ASSERT_TRUE(_old.DbEntry("sdqa", {"E:ID_WWN=0x5000c500ffffffff"}));
    ASSERT_TRUE(_old.DbEntry("sdqa1", {"E:ID_FS_TYPE=ext4", "E:UDISKS_PARTITION_SIZE=4194304",
                                       std::string("E:UDISKS_PARTITION_OFFSET=") + kOffset}));
    _dir = _tmp / "q1";
    _other = _tmp / "qa1";
    mkdir(_dir.c_str(), 0755);
    mkdir(_other.c_str(), 0755);
  }
  void TearDown() override {
    for (const std::string& d : {_dir, _other}) {
      while (MountCount(d) > 0 && umount2(d.c_str(), MNT_DETACH) == 0) {
      }
    }
  }
  int Suit(const std::vector<std::string>& words, std::string* printed) {
    Args args(words);
    quvtest::CaptureFd out(1);
    const int rc = testSuit(args.argc(), args.argv());
    *printed = out.Stop();
    return rc;
  }

  quvtest::DiskFixtures _disks;  // declared first: the layout goes back before the disks go
  quvtest::OldUdevLayout _old;
  quvtest::TempDir _tmp;
  std::string _dir;
  std::string _other;
};

TEST_F(CommandTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  StdinFrom input("\nsecond line\n");
  std::string printed;
  EXPECT_EQ(Suit({"storage"}, &printed), -1);
  EXPECT_EQ(printed, "the input is invalid\n");
  EXPECT_EQ(input.Offset(), 0) << "standard input is not read";
  EXPECT_EQ(testSuit(0, nullptr), -1);

  EXPECT_EQ(Suit({"storage", "list"}, &printed), 0);
  EXPECT_EQ(printed, "the input is invalidlist\n");
  EXPECT_GT(input.Offset(), 0) << "the run waited for Enter";

  struct Case {
    std::vector<std::string> words;
    int result;
    std::string printed;
  } cases[] = {
      // The count must be even: exactly serial, offset and path is refused,
      // and two lack the path.
      {{"storage", "online", kSerial, kOffset, _dir}, -1, "the input is invalid argc 3\n"},
      {{"storage", "online", kSerial}, -1, "the input is invalid argc 1\n"},
      {{"storage", "online", kSerial, kOffset}, -1, "the input is invalid argc 2\n"},
      {{"storage", "online"}, -1, "the input is invalid argc 0\n"},
      {{"storage", "online", kSerial, kOffset, _dir, "x", "y"}, -1, "the input is invalid argc 5\n"},
      {{"storage", "online", kSerial, "1 MiB", _dir, "x"}, -1, "the input is invalid\n"},
      {{"storage", "online", kSerial, "-1", _dir, "x"}, -1, "the input is invalid\n"},
      {{"storage", "offline"}, -1, "the input is invalid\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Suit(c.words, &printed), c.result) << c.words.size();
    EXPECT_EQ(printed, c.printed) << c.words.size();
  }
  EXPECT_EQ(MountCount(_dir), 0);
}

TEST_F(CommandTest, ListingOfDisksVolumesAndAccessPaths) {
  ASSERT_EQ(mount("/dev/sdq1", _dir.c_str(), "ext4", 0, nullptr), 0);
  std::string printed;
  EXPECT_EQ(Suit({"storage", "scan"}, &printed), 0);
  EXPECT_NE(printed.find("sdq type(1) status(1) size(16777216) serial_id(" + kSerial + ")\n"
                         "    /dev/sdq1 file(3) disk_offset(1048576) total_size(4194304) left_size(0)\n"
                         "access path : " + _dir + " \n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("sdqa type(1) status(2) size(16777216) serial_id(0x5000c500ffffffff\n)\n"),
            std::string::npos)
      << printed;

  quvtest::CaptureFd out(1);
  testScanAllStorage();
  EXPECT_NE(out.Stop().find("    " + std::string() + " file(3) disk_offset(1048576) total_size(4194304) "
                            "left_size(0)\naccess:" + _dir + "\n"),
            std::string::npos);
}

TEST_F(CommandTest, OfflineKillsTheUsersOfTheDisksMountsOnly) {
  ASSERT_EQ(mount("/dev/sdq1", _dir.c_str(), "ext4", 0, nullptr), 0);
  ASSERT_EQ(mount("/dev/sdqa1", _other.c_str(), "ext4", 0, nullptr), 0);
  quvtest::DirectoryHolder user(_dir);
  quvtest::DirectoryHolder neighbour(_other);
  usleep(100000);

  // The serial as typed, without the line feed of the list, and the empty one
  // name no disk.
  std::string printed;
  for (const std::string& serial : {std::string("0x5000c500a1b2c3d4"), std::string()}) {
    Args args({serial});
    quvtest::CaptureFd out(1);
    EXPECT_EQ(testOfflineDisk(args.argc(), args.argv()), 0);
    EXPECT_EQ(out.Stop(), "success to offline disk \n");
  }
  EXPECT_EQ(MountCount(_dir), 1);
  EXPECT_TRUE(user.Alive());

  EXPECT_EQ(Suit({"storage", "offline", kSerial}, &printed), 0);
  EXPECT_NE(printed.find("found disk \n11111111 \n2222222222 \n/dev/sdq1 " + _dir + " \n"), std::string::npos)
      << printed;
  EXPECT_TRUE(user.WasKilled());
  EXPECT_EQ(MountCount(_dir), 0);
  EXPECT_TRUE(neighbour.Alive());
  EXPECT_EQ(MountCount(_other), 1);
  // Now that it is offline there is nothing to do.
  EXPECT_EQ(Suit({"storage", "offline", kSerial}, &printed), 0);
}

TEST_F(CommandTest, OnlineMountsTheVolumesOfMatchingOffset) {
  std::string printed;
  // A fourth argument makes the count even; it is not looked at.
  EXPECT_EQ(Suit({"storage", "online", kSerial, kOffset, _dir, "ignored"}, &printed), 0);
  EXPECT_NE(printed.find("++++++++++++\n"), std::string::npos);
  EXPECT_NE(printed.find("finist online disk ret = 0\n"), std::string::npos);
  EXPECT_EQ(MountCount(_dir), 1);
  EXPECT_EQ(MountCount(_other), 0) << "sdqa1 starts at the same offset of another disk";

  // A mount that fails is the result.
  EXPECT_EQ(Suit({"storage", "online", kSerial, "6291456", _other, "extra"}, &printed), -1) << printed;
  EXPECT_NE(printed.find("finist online disk ret = -1\n"), std::string::npos);
  EXPECT_EQ(MountCount(_other), 0) << "sdq2 has no file system";

  struct Case {
    std::string serial;
    const char* offset;
    int result;
  } cases[] = {
      {"0x5000c500a1b2c3d4", kOffset, -1},  // without the line feed: no disk
      {"", kOffset, -1},
      {kSerial, "999", 0},  // the disk, but no volume there
  };
  for (const Case& c : cases) {
    Args args({c.serial, c.offset, _other, "extra"});
    quvtest::CaptureFd out(1);
    EXPECT_EQ(testOnlineDisk(args.argc(), args.argv()), c.result) << c.serial << c.offset;
    EXPECT_NE(out.Stop().find("finist online disk ret = " + std::to_string(c.result) + "\n"), std::string::npos);
  }
  EXPECT_EQ(MountCount(_other), 0);
}

TEST_F(CommandTest, ADiskHoldingBootIsNotTakenOffline) {
  // /boot exists only in the private root of the child.
  EXPECT_EQ(quvtest::RunInPrivateRoot([]() {
              if (mount("/dev/sdq1", "/boot", "ext4", 0, nullptr) != 0) return 3;
              const int before = MountCount("/boot");
              const int rc = bl::Storagemgt().offlineDisk(kSerial);
              const int after = MountCount("/boot");
              umount2("/boot", MNT_DETACH);
              return rc == -1 && after == before ? 0 : 1;
            }),
            0);
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

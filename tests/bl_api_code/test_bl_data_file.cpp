// Positional data files: opening rules, short reads, bad arguments and modes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bl_data_file.h"
#include "bl_file.h"
#include "bl_test_support.h"

namespace {

using bl::BlDataFile;
using quvtest::TempDir;

// Open with true as its second argument gives a reader that fails on a missing path and leaves it
// uncreated; false gives a writer that creates the file.
TEST(BlDataFile, WriterCreatesWithMode0640ReaderDoesNot) {
  TempDir dir;
  BlDataFile reader;
  // The existence check after the failed open shows that a reader leaves no empty file behind.
  EXPECT_FALSE(reader.Open(dir / "missing", true, false, false));
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_FALSE(bl::BlFile::BlFileIsExist(dir / "missing"));

  // Clearing the umask lets the file get exactly the mode Open asks for; the old mask is put back
  // at once so other tests are unaffected.
  mode_t old_mask = umask(0);
  BlDataFile writer;
  bool opened = writer.Open(dir / "id", false, false, false);
  umask(old_mask);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(writer.IsOpen());
  EXPECT_EQ(writer.GetFilePath(), dir / "id");
  // 0640 is read and write for the owner and read for the group, with nothing for others.
  EXPECT_EQ(quvtest::FileMode(dir / "id"), 0640u);
  EXPECT_EQ(writer.GetFileLength(), 0);
}

TEST(BlDataFile, ReadAndWriteAtOffsets) {
  TempDir dir;
  quvtest::WriteFile(dir / "f", "0123456789");
  BlDataFile file;
  // Opens an existing file for reading and writing, so its ten bytes must survive the open.
  ASSERT_TRUE(file.Open(dir / "f", false, true, false));
  EXPECT_EQ(file.GetFileLength(), 10);

  unsigned char buf[40];
  int64_t got = -1;
  // Asking for 40 bytes from a 10-byte file is a short read: it still succeeds and reports the 10
  // bytes it got.
  EXPECT_TRUE(file.Read(buf, 0, 40, &got));
  EXPECT_EQ(got, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "0123456789");
  // An offset past the end is not an error: the read succeeds with 0 bytes.
  EXPECT_TRUE(file.Read(buf, 100, 4, &got));
  EXPECT_EQ(got, 0);

  const unsigned char text[] = "abc";
  int64_t put = -1;
  // Writing 3 bytes at offset 12 in a 10-byte file leaves a gap at offsets 10 and 11, so the
  // length becomes 12 + 3 = 15.
  EXPECT_TRUE(file.Write(text, 12, 3, &put));
  EXPECT_EQ(put, 3);
  EXPECT_EQ(file.GetFileLength(), 15);
  // The gap reads back as two zero bytes.
  EXPECT_EQ(quvtest::ReadFile(dir / "f"), std::string("0123456789\0\0abc", 15));

  // Bad arguments are refused before anything moves.
  got = 99;
  EXPECT_FALSE(file.Read(buf, 0, 0, &got));
  EXPECT_FALSE(file.Read(buf, -1, 4, &got));
  EXPECT_FALSE(file.Read(nullptr, 0, 4, &got));
  // Each refused read left the out-value at 99, so argument checks return before it is written.
  EXPECT_EQ(got, 99);
  EXPECT_FALSE(file.Read(buf, 0, 4, nullptr));
  EXPECT_FALSE(file.Write(text, 0, 0, &put));
}

TEST(BlDataFile, WriteOnReadOnlyObjectFails) {
  TempDir dir;
  quvtest::WriteFile(dir / "f", "0123456789");
  BlDataFile file;
  ASSERT_TRUE(file.Open(dir / "f", true, false, false));
  const unsigned char text[] = "xyz";
  int64_t put = 99;
  // Unlike the argument checks above, a write refused on a read-only object sets the count to 0.
  EXPECT_FALSE(file.Write(text, 0, 3, &put));
  EXPECT_EQ(put, 0);
  EXPECT_EQ(quvtest::ReadFile(dir / "f"), "0123456789");
}

TEST(BlDataFile, DescriptorZeroIsAnOpenFile) {
  TempDir dir;
  quvtest::WriteFile(dir / "f", "hello");
  // With standard input closed the next descriptor is 0, which must count as open.
  int saved = fcntl(0, F_DUPFD_CLOEXEC, 10);
  // Keeps a close-on-exec copy of standard input at descriptor 10 or above, so it can be put back
  // afterwards.
  ASSERT_GE(saved, 0);
  // With 0 closed it is the lowest free descriptor, so the next open gets it.
  close(0);
  BlDataFile file;
  bool opened = file.Open(dir / "f", true, false, false);
  int fd = file.GetFileHandle();
  bool is_open = file.IsOpen();
  unsigned char buf[5];
  int64_t got = 0;
  bool read_ok = file.Read(buf, 0, 5, &got);
  file.Close();
  bool open_after_close = file.IsOpen();
  // Results are gathered into locals and checked only after standard input is restored, so no
  // failed check can leave descriptor 0 on the test file.
  dup2(saved, 0);
  close(saved);

  EXPECT_TRUE(opened);
  EXPECT_EQ(fd, 0);
  EXPECT_TRUE(is_open);
  EXPECT_TRUE(read_ok);
  EXPECT_EQ(got, 5);
  EXPECT_FALSE(open_after_close);
  EXPECT_EQ(file.GetFileHandle(), -1);
}

TEST(BlDataFile, EmptyPathKeepsTheOpenFileAndReopenSwitches) {
  TempDir dir;
  quvtest::WriteFile(dir / "a", "A");
  quvtest::WriteFile(dir / "b", "BB");
  BlDataFile file;
  ASSERT_TRUE(file.Open(dir / "a", true, false, false));
  // An empty path is refused, and the file that was already open stays open under its old path.
  EXPECT_FALSE(file.Open("", true, false, false));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetFilePath(), dir / "a");
  // Opening another path switches to that file, whose length is 2 ("BB").
  ASSERT_TRUE(file.Open(dir / "b", true, false, false));
  EXPECT_EQ(file.GetFileLength(), 2);
  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(file.GetFilePath().empty());
  // A second Close on an already closed object still reports success.
  EXPECT_TRUE(file.Close());
}

TEST(BlDataFile, SharedObjectServesSeveralThreads) {
  TempDir dir;
  BlDataFile file;
  // The file does not exist yet, so this open creates it.
  ASSERT_TRUE(file.Open(dir / "f", false, true, false));
  const int kThreads = 4;
  const int kBlocks = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      unsigned char block[64];
      std::memset(block, 'a' + t, sizeof(block));
      for (int i = 0; i < kBlocks; ++i) {
        int64_t put = 0;
        // Blocks interleave by thread: t = 2, i = 1 writes 64 bytes at (1·4 + 2)·64 = 384. Each
        // block has exactly one writer, and none overlap.
        file.Write(block, (static_cast<int64_t>(i) * kThreads + t) * 64, 64, &put);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string content = quvtest::ReadFile(dir / "f");
  // 4 threads × 200 blocks × 64 bytes = 51200 bytes, with no block missing.
  ASSERT_EQ(content.size(), static_cast<size_t>(kThreads * kBlocks * 64));
  for (size_t i = 0; i < content.size(); ++i) {
    // Byte 384 is in block 6, and 6 % 4 = 2 gives 'c'. A block written at the wrong offset shows
    // up as the wrong letter.
    ASSERT_EQ(content[i], 'a' + static_cast<char>((i / 64) % kThreads)) << i;
  }
}

}  // namespace

// The disk fixture that stops answering: a loop device over an image served by
// the test peer quvfreezefs, as the tests of a lost SAN path use it. Checks that
// a frozen disk really holds its users in the kernel, past SIGKILL, and that a
// thaw and the clean-up leave nothing behind.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bl_test_support.h"
#include "quv_test_disks.h"

namespace {

// Forks a child that reads (or writes) one sector of `dev` with direct I/O and
// exits 0 when that worked.
pid_t SectorIo(const std::string& dev, bool write) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(dev.c_str(), (write ? O_WRONLY : O_RDONLY) | O_DIRECT | O_CLOEXEC);
    if (fd < 0) _exit(2);
    void* buf = nullptr;
    if (posix_memalign(&buf, 4096, 512) != 0) _exit(3);
    std::memset(buf, 0x5a, 512);
    ssize_t n = write ? pwrite(fd, buf, 512, 4096) : pread(fd, buf, 512, 4096);
    _exit(n == 512 ? 0 : 1);
  }
  return pid;
}

// The exit status of `pid` once it ends within `ms`, else -1 (not reaped).
int WaitFor(pid_t pid, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(FreezableDisk, HoldsItsUsersInTheKernelUntilTheThaw) {
  quvtest::DiskFixtures disks;
  quvtest::FixtureDisk layout = quvtest::ScsiDisk("sdq", "Q-FRZ", "ext4");
  layout.freezable = true;
  ASSERT_TRUE(disks.Add(layout));
  EXPECT_EQ(WaitFor(SectorIo("/dev/sdq", true), 5000), 0) << "a thawed disk answers";

  ASSERT_TRUE(disks.Freeze("sdq"));
  pid_t reader = SectorIo("/dev/sdq", false);
  pid_t writer = SectorIo("/dev/sdq", true);
  EXPECT_EQ(WaitFor(reader, 500), -1);
  kill(reader, SIGKILL);
  kill(writer, SIGKILL);
  EXPECT_EQ(WaitFor(reader, 1000), -1) << "SIGKILL cannot end I/O on a frozen disk";
  EXPECT_EQ(quvtest::ProcessState(reader), 'D');
  EXPECT_EQ(quvtest::ProcessState(writer), 'D');

  ASSERT_TRUE(disks.Thaw("sdq"));
  EXPECT_EQ(WaitFor(reader, 5000), 128 + SIGKILL) << "the thaw lets the held I/O end";
  EXPECT_EQ(WaitFor(writer, 5000), 128 + SIGKILL);
  EXPECT_FALSE(disks.Freeze("sdr")) << "no such freezable disk";
}

TEST(FreezableDisk, CleanUpThawsUnmountsAndEndsThePeer) {
  quvtest::TempDir dir;
  pid_t held = -1;
  {
    quvtest::DiskFixtures disks;
    quvtest::FixtureDisk layout = quvtest::ScsiDisk("sdq", "Q-FRZ2", "ext4");
    layout.freezable = true;
    ASSERT_TRUE(disks.Add(layout));
    ASSERT_EQ(mount("/dev/sdq", dir.path().c_str(), "ext4", 0, nullptr), 0);
    ASSERT_TRUE(disks.Freeze("sdq"));
    held = SectorIo("/dev/sdq", false);
    EXPECT_EQ(WaitFor(held, 300), -1);
    // Left frozen and mounted on purpose: the destructor must mend both.
  }
  EXPECT_EQ(WaitFor(held, 5000), 0) << "the clean-up thawed the disk";
  EXPECT_FALSE(quvtest::IsMountPoint(dir.path()));
  EXPECT_FALSE(quvtest::IsMountPoint("/run/quv-disks/sdq.fuse"));
  for (const quvtest::ProcessInfo& p : quvtest::ProcessesNamed("quvfreezefs")) {
    EXPECT_NE(p.ppid, getpid()) << "the test peer " << p.pid << " is left";
  }
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }

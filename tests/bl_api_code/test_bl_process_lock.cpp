// The single-instance lock with real processes. The whole program runs in a
// private mount namespace with a tmpfs over /run, so the host's /run is never
// touched; every lock is taken in a forked child.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "bl_process.h"
#include "bl_sysinfo.h"
#include "bl_test_support.h"

extern char** environ;

namespace {

bool g_private_run = false;

std::string PidPath() { return "/var/run/" + bl::BlSysInfo::GetProgramName() + ".pid"; }

std::string PidText(pid_t pid) { return std::to_string(pid) + "\n" + std::string(1, '\0'); }

// A one-way signal between processes: Send writes a byte, Wait reads one
// (false when the other end has gone).
class Latch {
 public:
  Latch() {
    if (pipe2(_fd, O_CLOEXEC) != 0) _fd[0] = _fd[1] = -1;
  }
  ~Latch() {
    close(_fd[0]);
    close(_fd[1]);
  }
  void Send() {
    char c = 1;
    if (write(_fd[1], &c, 1) != 1) perror("latch");
  }
  // Bounded, so a child that died early fails the test instead of hanging it.
  bool Wait() {
    struct pollfd p = {_fd[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char c;
    return read(_fd[0], &c, 1) == 1;
  }

 private:
  int _fd[2];
};

// Runs `body` in a forked child; returns its exit code (-1 when it did not exit).
pid_t Spawn(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TryLockInChild() {
  return Reap(Spawn([] { return static_cast<int>(bl::BlProcess::IsAlreadyRunning()); }));
}

class BlProcessLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private_run) GTEST_SKIP() << "needs root for a private mount namespace";
    unlink(PidPath().c_str());
  }
};

TEST_F(BlProcessLock, SecondProcessSeesHeldUntilTheHolderExits) {
  Latch locked, release;
  pid_t holder = Spawn([&] {
    if (bl::BlProcess::IsAlreadyRunning() != bl::BL_INSTANCE_LOCKED) return 10;
    locked.Send();
    release.Wait();
    return 0;
  });
  ASSERT_TRUE(locked.Wait());
  EXPECT_EQ(quvtest::ReadFile(PidPath()), PidText(holder));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(quvtest::FileMode(PidPath()), 0644u & ~mask);

  // The second instance is told "held" and logs why.
  int rc = Reap(Spawn([] {
    quvtest::CaptureFd err(2);
    int result = bl::BlProcess::IsAlreadyRunning();
    std::string text = err.Stop();
    const std::string expected =
        "ERROR: the " + bl::BlSysInfo::GetProgramName() + " already running...";
    return text.find(expected) == std::string::npos ? 20 : result;
  }));
  EXPECT_EQ(rc, bl::BL_INSTANCE_HELD);

  release.Send();
  EXPECT_EQ(Reap(holder), 0);

  // Free again: the next start succeeds and rewrites the file with its own pid.
  Latch relocked, done;
  pid_t next = Spawn([&] {
    if (bl::BlProcess::IsAlreadyRunning() != bl::BL_INSTANCE_LOCKED) return 10;
    relocked.Send();
    done.Wait();
    return 0;
  });
  ASSERT_TRUE(relocked.Wait());
  EXPECT_EQ(quvtest::ReadFile(PidPath()), PidText(next));
  done.Send();
  EXPECT_EQ(Reap(next), 0);
}

TEST_F(BlProcessLock, LockSurvivesDaemonisingFork) {
  Latch daemon_ready, release;
  pid_t daemon_pid = -1;
  Latch pid_sent;
  int pid_pipe[2];
  ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
  pid_t starter = Spawn([&] {
    if (bl::BlProcess::IsAlreadyRunning() != bl::BL_INSTANCE_LOCKED) return 10;
    // As daemon(3) does: the child goes on, the parent leaves at once.
    pid_t child = fork();
    if (child < 0) return 11;
    if (child > 0) return 0;
    pid_t self = getpid();
    if (write(pid_pipe[1], &self, sizeof(self)) != sizeof(self)) _exit(13);
    // Runs on once the starter has been reaped, then writes its own pid.
    daemon_ready.Wait();
    if (!bl::BlProcess::UpdatePidFile()) _exit(14);
    pid_sent.Send();
    release.Wait();
    _exit(0);
  });
  ASSERT_EQ(Reap(starter), 0);
  close(pid_pipe[1]);
  ssize_t got = read(pid_pipe[0], &daemon_pid, sizeof(daemon_pid));
  close(pid_pipe[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof(daemon_pid)));
  daemon_ready.Send();
  ASSERT_TRUE(pid_sent.Wait());

  // The starter is gone; the daemon child holds the lock and its pid is written.
  EXPECT_EQ(quvtest::ReadFile(PidPath()), PidText(daemon_pid));
  EXPECT_EQ(TryLockInChild(), bl::BL_INSTANCE_HELD);

  release.Send();
  EXPECT_EQ(Reap(daemon_pid), 0);  // this process is the subreaper of orphans
  EXPECT_EQ(TryLockInChild(), bl::BL_INSTANCE_LOCKED);
}

TEST_F(BlProcessLock, SpawnedProgramInheritsNeitherDescriptorNorLock) {
  int sleeper_pipe[2];
  ASSERT_EQ(pipe2(sleeper_pipe, O_CLOEXEC), 0);
  pid_t holder = Spawn([&] {
    if (bl::BlProcess::IsAlreadyRunning() != bl::BL_INSTANCE_LOCKED) return 10;
    // A program started by the holder lists its own descriptors.
    FILE* ls = popen("ls -l /proc/self/fd/", "r");
    if (ls == nullptr) return 11;
    std::string listing;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), ls)) > 0) listing.append(buf, n);
    pclose(ls);
    if (listing.find(".pid") != std::string::npos) return 12;
    // A long-running program outlives the holder.
    pid_t sleeper = -1;
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    if (posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ) != 0) return 13;
    if (write(sleeper_pipe[1], &sleeper, sizeof(sleeper)) != sizeof(sleeper)) return 14;
    return 0;
  });
  EXPECT_EQ(Reap(holder), 0);
  close(sleeper_pipe[1]);
  pid_t sleeper = -1;
  ssize_t got = read(sleeper_pipe[0], &sleeper, sizeof(sleeper));
  close(sleeper_pipe[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof(sleeper)));

  // The holder has exited while its spawned program still runs: the lock is free.
  // The kernel lets go of the child's close-on-exec descriptors (and so of the
  // lock) only as the new program first returns to user space, a moment after
  // the spawn has returned in the holder: look again for a while.
  EXPECT_EQ(kill(sleeper, 0), 0);
  int lock = TryLockInChild();
  for (int i = 0; i < 100 && lock != bl::BL_INSTANCE_LOCKED; ++i) {
    usleep(50 * 1000);
    lock = TryLockInChild();
  }
  EXPECT_EQ(lock, bl::BL_INSTANCE_LOCKED);
  EXPECT_EQ(kill(sleeper, 0), 0);
  kill(sleeper, SIGKILL);
  Reap(sleeper);
}

TEST_F(BlProcessLock, UnusablePidFileIsAnErrorNotHeld) {
  int rc = quvtest::RunInPrivateMountNamespace([] {
    if (mount("tmpfs", "/run", "tmpfs", MS_RDONLY, "size=64k") != 0) return 50;
    quvtest::CaptureFd err(2);
    int result = bl::BlProcess::IsAlreadyRunning();
    std::string text = err.Stop();
    if (text.find("can't open " + PidPath()) == std::string::npos) return 51;
    return result;
  });
  EXPECT_EQ(rc, bl::BL_INSTANCE_ERROR);
  // Without a lock taken there is nothing to rewrite.
  EXPECT_FALSE(bl::BlProcess::UpdatePidFile());
}

TEST(BlProcess, NameIdAndImagePath) {
  EXPECT_EQ(bl::BlProcess::GetCurrentName(), "bl_api_code_test_bl_process_lock");
  EXPECT_EQ(bl::BlProcess::GetCurrentID(), static_cast<int>(getpid()));
  quvtest::CaptureFd out(1);
  const std::string dir = bl::BlProcess::GetImagePath();
  const std::string printed = out.Stop();
  EXPECT_EQ(dir + "bl_api_code_test_bl_process_lock\n", printed);
  EXPECT_EQ(dir.back(), '/');
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=0755") == 0 &&
      prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
    g_private_run = true;
  }
  return RUN_ALL_TESTS();
}

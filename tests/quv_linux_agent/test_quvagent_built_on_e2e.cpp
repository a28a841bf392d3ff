// The quorum disk's stop-all against what the host built on a task volume,
// end to end with the installed quvagent and the simulated HA server inside
// the private machine of the end-to-end tests: an image on the volume mounted
// inside it and an overlay with its layers on it, each with a user, go with
// the volume; a copy of the volume's mount in another process's mount
// namespace keeps the disk, and the log names that process.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bl_test_support.h"
#include "quv_hasim_qdisk.h"
#include "quv_hasim_server.h"
#include "quv_test_ask.h"
#include "quv_test_disks.h"
#include "quv_test_e2e.h"
#include "quv_test_loop.h"
#include "quv_test_qdisk_e2e.h"
#include "quv_test_storage_json.h"

namespace {

using std::chrono::seconds;
using namespace quvtest;

const uint64_t kPart1 = 2048;  // the volume's start, in 512-byte sectors
const char kSerial[] = "BUILT-ON-A";

void Unmount(const std::string& dir) {
  while (umount2(dir.c_str(), MNT_DETACH) == 0) {
  }
}

// True when no file system holds the block device any more.
bool Released(const std::string& dev) {
  const int fd = open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

class BuiltOnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentState();
    FixtureDisk d = ScsiDisk("sdq", kSerial, "", 65536);
    d.parts = {{1, kPart1, 40960, 0x83, "ext4", true, {}}};
    ASSERT_TRUE(_disks.Add(d));
    _qd.name = "sdp";
    _qd.serial = "BUILT-ON-QD";
    ASSERT_TRUE(_disks.Add(ScsiDisk(_qd.name, _qd.serial, "", _qd.sectors)));
    _p = "/run/quv-built-on/p";
    ShOk("mkdir -p '" + _p + "'");
  }
  void TearDown() override {
    Unmount(_p + "/merged");
    Unmount(_p + "/mnt");
    Unmount(_p);
  }

  // In a PID namespace of its own (a kill by file system ends nothing outside
  // it): the agent runs a task with its volume at P, `build` puts what the
  // case needs on it, and the server's stop-all written on the quorum disk is
  // answered; `judge` gets that answer. Its result: 0 when nothing failed.
  int Run(const std::function<bool()>& build, const std::function<void(uint32_t)>& judge) {
    return RunAgentInPrivatePidNamespace([&](quv::QuvHaSimServer& server, ServerAsk& ask) {
      const std::string task = StorageList({{kSerial, "", {{"sdq1", kPart1, {_p}}}}}, 1);
      EXPECT_EQ(0, ask(ControlRequest(4, 5, task))["error_code"].asInt());
      EXPECT_EQ(0, ask(ControlRequest(4, 9, task))["error_code"].asInt()) << AgentLogText();
      if (MountCount(_p) != 1) return 92;
      if (!build()) return 93;
      quv::QuvHaSimQdisk qdisk(_disks.ImageOf(_qd.name), _qd.offset);
      const Json::Value added = ask(ControlRequest(
          4, 3, ",\"serial_id\":\"" + _qd.serial + "\",\"offset\":\"" + std::to_string(_qd.offset) + "\""));
      if (added["error_code"].asInt() != 0) return 94;
      uint64_t counter = 0;
      if (!WaitUntil([&]() { return qdisk.ReadHeartbeat(&counter) && counter >= 1; }, 15 * 1000)) return 95;
      uint32_t result = 1;
      EXPECT_TRUE(StopAllThroughQdisk(_disks, server, _qd, 7, &result, 90 * 1000)) << AgentLogText();
      judge(result);
      return 0;
    });
  }

  DiskFixtures _disks;
  E2EQdisk _qd;
  std::string _p;
};

// Inside the volume at P: an image on it mounted at P/mnt with a user, and an
// overlay with its layers on it at P/merged with a writer. The stop-all ends
// both, takes them and the volume away, frees the image's loop device and
// answers 0: the disk is free.
TEST_F(BuiltOnE2E, TheStopAllTakesALoopImageAndAnOverlayBuiltOnTheVolume) {
  std::string loop;
  struct stat image;
  pid_t writer = -1;
  std::unique_ptr<DirectoryHolder> user;
  const int rc = Run(
      [&]() {
        loop = MountImage(_p + "/image", _p + "/mnt", true);
        if (loop.empty() || stat((_p + "/image").c_str(), &image) != 0) return false;
        ShOk("mkdir -p '" + _p + "/lower' '" + _p + "/upper' '" + _p + "/work' '" + _p + "/merged'");
        const std::string options = "lowerdir=" + _p + "/lower,upperdir=" + _p + "/upper,workdir=" + _p + "/work";
        if (mount("overlay", (_p + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) return false;
        user.reset(new DirectoryHolder(_p + "/mnt"));
        writer = fork();
        if (writer == 0) {
          close_range(3, ~0U, 0);
          execl("/bin/sh", "sh", "-c", "cd \"$1\" && while :; do echo line >> log; sleep 0.5; done", "sh",
                (_p + "/merged").c_str(), static_cast<char*>(nullptr));
          _exit(127);
        }
        return writer > 0 && WaitUntil([&]() { return access((_p + "/merged/log").c_str(), F_OK) == 0; }, 10000);
      },
      [&](uint32_t result) {
        EXPECT_EQ(0u, result) << AgentLogText();
        EXPECT_TRUE(user->WasKilled());
        EXPECT_TRUE(ProcessEndedSoon(writer));
        EXPECT_EQ(0, MountCount(_p) + MountCount(_p + "/mnt") + MountCount(_p + "/merged"));
        EXPECT_TRUE(Released("/dev/sdq1")) << "nothing holds the disk any more";
        EXPECT_FALSE(LoopBoundTo(loop, image)) << loop;
        if (writer > 0) {
          kill(writer, SIGKILL);
          waitpid(writer, nullptr, 0);
        }
        user.reset();
      });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

// A process that copied the mount table into a mount namespace of its own
// while the volume was mounted keeps the volume's file system alive after the
// agent's unmount. The stop-all fails (no kill can end a mount namespace's
// hold), and the agent's log names the process: its PID and command.
TEST_F(BuiltOnE2E, AVolumeHeldInAnotherMountNamespaceIsRefusedAndTheHolderNamed) {
  pid_t holder = -1;
  const int rc = Run(
      [&]() {
        holder = fork();
        if (holder == 0) {
          close_range(3, ~0U, 0);
          if (chdir("/") != 0) _exit(126);
          execlp("unshare", "unshare", "-m", "--propagation", "private", "sleep", "1000",
                 static_cast<char*>(nullptr));
          _exit(127);
        }
        // The copy is made once the namespace's process runs the command.
        return holder > 0 && WaitUntil([&]() { return Slurp("/proc/" + std::to_string(holder) + "/comm") ==
                                                          "sleep\n"; },
                                       10000);
      },
      [&](uint32_t result) {
        EXPECT_EQ(6045u, result) << AgentLogText();
        EXPECT_FALSE(Released("/dev/sdq1"));
        const std::string named = "mount namespace of process " + std::to_string(holder) + " (sleep)";
        EXPECT_NE(AgentLogText().find(named), std::string::npos) << AgentLogText();
        if (holder > 0) {
          kill(holder, SIGKILL);
          waitpid(holder, nullptr, 0);
        }
      });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

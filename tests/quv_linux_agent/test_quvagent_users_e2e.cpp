// The quorum disk's stop-all against the users of a task volume, end to end
// with the installed quvagent and the simulated HA server inside the private
// machine of the end-to-end tests: the users of an overlay built on the volume
// that hold only descriptors are ended; a file system elsewhere that stops
// answering holds up neither the answer nor the end of the volume's users, and
// its own processes are left alone; so does one inside the volume, which is
// detached once the volume has no user, while a FUSE file system whose server
// works on the volume goes with it; a frozen volume is thawed, its users ended
// and it is unmounted; a writer seen only in a thread of its own or through an
// io_uring is ended before the answer; a process that merely holds open a
// volume the task never mounted lives on. The agent leaves no process of its
// own behind.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "quv_test_freeze.h"
#include "quv_test_load.h"
#include "quv_test_qdisk_e2e.h"
#include "quv_test_storage_json.h"
#include "quv_test_volwriter.h"

namespace {

using namespace quvtest;

const uint64_t kPart1 = 2048;   // the task's volume, in 512-byte sectors
const uint64_t kPart2 = 43008;  // a volume of the task disk that the task does not name
const char kSerial[] = "USERS-A";



void EndAndReap(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool Alive(pid_t pid) {
  const char state = ProcessState(pid);
  return state != 0 && state != 'Z';
}

// What of the agent's own processes is still there (a tool it started, a
// worker, or what such a tool started and left behind when it was ended), as
// "name(state)" words; empty when none. Looked at for a few seconds, as the
// agent reaps what it ended at its own pace.
std::string AgentLeftovers() {
  std::string left;
  WaitUntil([&]() {
    left.clear();
    for (const auto& p : DescendantsOf(AgentPidFromFile())) {
      left += p.second + "(" + std::string(1, p.first.state) + ") ";
    }
    for (const char* tool : {"lsof", "fuser"}) {
      for (const ProcessInfo& p : ProcessesNamed(tool)) left += std::string(tool) + "(" + p.state + ") ";
    }
    return left.empty();
  }, 5000);
  return left;
}

// Thaws the file system of an open file, a frozen file system no path
// reaches any more included (one detached while frozen).
void ThawThrough(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (ioctl(fd, FITHAW, 0) == 0) {
  }
  close(fd);
}

class UsersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentState();
    FixtureDisk d = ScsiDisk("sdq", kSerial, "", 65536);
    d.parts = {{1, kPart1, 40960, 0x83, "ext4", true, {}}, {2, kPart2, 8192, 0x83, "", true, {}}};
    ASSERT_TRUE(_disks.Add(d));
    _qd.name = "sdp";
    _qd.serial = "USERS-QD";
    ASSERT_TRUE(_disks.Add(ScsiDisk(_qd.name, _qd.serial, "", _qd.sectors)));
    _p = "/run/quv-users/p";
    ShOk("mkdir -p '" + _p + "'");
  }
  void TearDown() override {
    for (const std::string& dir : {_p + "/merged", _p, std::string("/run/quv-users/again")}) {
      while (umount2(dir.c_str(), MNT_DETACH) == 0) {
      }
    }
  }

  // In a PID namespace of its own (a kill by file system ends nothing outside
  // it): the agent runs a task with its volume (partition 1) at P, `build`
  // puts what the case needs in place, and the server's stop-all written on
  // the quorum disk is awaited up to `limit_ms`; `judge` gets whether it was
  // answered, the answer and the seconds from its writing to the answer.
  // Its result: 0 when nothing failed.
  int Run(const std::function<bool()>& build, const std::function<void(bool, uint32_t, double)>& judge,
          int limit_ms = 90 * 1000) {
    ++_stop_all;  // the quorum disk still holds the answer to the one before
    return RunAgentInPrivatePidNamespace([&](quv::QuvHaSimServer& server, ServerAsk& ask) {
      const std::string task = StorageList({{kSerial, "", {{"sdq1", kPart1, {_p}}}}}, 1);
      EXPECT_EQ(0, ask(ControlRequest(4, 5, task))["error_code"].asInt());
      EXPECT_EQ(0, ask(ControlRequest(4, 9, task))["error_code"].asInt()) << AgentLogText();
      if (MountCount(_p) != 1) return 92;
      quv::QuvHaSimQdisk qdisk(_disks.ImageOf(_qd.name), _qd.offset);
      const Json::Value added = ask(ControlRequest(
          4, 3, ",\"serial_id\":\"" + _qd.serial + "\",\"offset\":\"" + std::to_string(_qd.offset) + "\""));
      if (added["error_code"].asInt() != 0) return 94;
      uint64_t counter = 0;
      if (!WaitUntil([&]() { return qdisk.ReadHeartbeat(&counter) && counter >= 1; }, 15 * 1000)) return 95;
      if (!build()) return 93;
      uint32_t result = 1;
      const auto start = std::chrono::steady_clock::now();
      const bool answered = StopAllThroughQdisk(_disks, server, _qd, _stop_all, &result, limit_ms);
      judge(answered, result, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      return 0;
    });
  }

  DiskFixtures _disks;
  E2EQdisk _qd;
  std::string _p;
  uint32_t _stop_all = 6;  // the sequence number of the last stop-all written
};

// An overlay inside P, its lower layer on a tmpfs of the host, its upper and
// work folders on the volume. Two processes working from "/" hold only
// descriptors of it (their files carry their layer's device number, not the
// overlay's): one reads a file of the lower layer, one appends to a file of
// the upper. The stop-all ends both and answers 0; nothing writes to the
// volume after the answer.
TEST_F(UsersE2E, AnOverlaysUsersThatHoldOnlyDescriptorsAreEnded) {
  const std::string lower = "/run/quv-users/lower", merged = _p + "/merged";
  pid_t reader = -1, writer = -1;
  const int rc = Run(
      [&]() {
        ShOk("mkdir -p '" + lower + "' '" + _p + "/upper' '" + _p + "/work' '" + merged + "'");
        if (mount("tmpfs", lower.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        WriteFile(lower + "/a", "from the host\n");
        const std::string options = "lowerdir=" + lower + ",upperdir=" + _p + "/upper,workdir=" + _p + "/work";
        if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) return false;
        reader = StartShell("exec 3<'" + merged + "/a' && exec sleep 1000");
        writer = StartShell("exec 4>>'" + merged + "/log' && while :; do echo line >&4; sleep 0.2; done");
        return reader > 0 && writer > 0 && WaitUntil([&]() {
                 return access((_p + "/upper/log").c_str(), F_OK) == 0 &&
                        access(("/proc/" + std::to_string(reader) + "/fd/3").c_str(), F_OK) == 0;
               }, 10000);
      },
      [&](bool answered, uint32_t result, double) {
        EXPECT_TRUE(answered) << AgentLogText();
        EXPECT_EQ(0u, result) << AgentLogText();
        EXPECT_TRUE(ProcessEndedSoon(reader));
        EXPECT_TRUE(ProcessEndedSoon(writer)) << "it would go on writing to the volume";
        EXPECT_EQ(0, MountCount(_p) + MountCount(merged));
        EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1")) << "nothing writes to the disk any more";
        EndAndReap({reader, writer});
        umount2(lower.c_str(), MNT_DETACH);
      });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

// A FUSE file system elsewhere stops answering, even a stat (as an NFS share
// whose server is gone): one process works in it, one holds a file of it
// open. In the volume: a plain user and a re-spawner (a loop that keeps
// starting a process there). With the volume at P, and with P unmounted
// lazily by hand before the stop-all, the stop-all answers 0 in a few seconds
// (its time is printed), ends the volume's users and leaves the FUSE's
// processes alone.
TEST_F(UsersE2E, AFileSystemElsewhereThatStopsAnsweringHoldsUpNoStopAll) {
  const struct {
    const char* name;
    bool detached;  // P unmounted lazily by hand before the stop-all
  } rows[] = {{"the volume at P", false}, {"P unmounted lazily by hand", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string fuse = "/run/quv-users/fuse";
    std::unique_ptr<FreezableImage> elsewhere;
    std::unique_ptr<DirectoryHolder> user;
    pid_t worker = -1, holder = -1, spawner = -1;
    const int rc = Run(
        [&]() {
          WriteFile("/run/quv-users/fuse.img", std::string(4096, 'x'));
          elsewhere = std::make_unique<FreezableImage>("/run/quv-users/fuse.img", fuse);
          if (!elsewhere->ok()) return false;
          worker = StartShell("cd '" + fuse + "' && while :; do [ -e disk ]; sleep 0.05; done");
          holder = StartShell("exec 3<'" + fuse + "/disk' && exec sleep 1000");
          user = std::make_unique<DirectoryHolder>(_p);
          spawner = StartShell("while :; do sh -c 'cd \"$1\" && exec sleep 1000' sh '" + _p + "'; done");
          if (worker <= 0 || holder <= 0 || spawner <= 0) return false;
          if (!WaitUntil([&]() { return access(("/proc/" + std::to_string(holder) + "/fd/3").c_str(), F_OK) == 0 &&
                                        !ProcessesNamed("sleep").empty(); },
                         10000)) {
            return false;
          }
          if (r.detached && umount2(_p.c_str(), MNT_DETACH) != 0) return false;
          // The worker's stat is held: the file system answers no attribute request.
          return elsewhere->Freeze(true) && WaitUntil([&]() { return elsewhere->Held() > 0; }, 10000);
        },
        [&](bool answered, uint32_t result, double took) {
          const bool still_frozen = elsewhere->frozen();
          // Before the thaw: a tool stuck in the frozen file system would go once it is thawed.
          const std::string stuck = AgentLeftovers();
          elsewhere->Thaw();
          std::printf("the stop-all answered %s in %.2f s\n", r.name, took);
          EXPECT_EQ("", stuck) << "a tool of the agent's is held by the frozen file system";
          EXPECT_TRUE(answered) << "held up by the frozen file system\n" << AgentLogText();
          EXPECT_TRUE(still_frozen);
          // The target is 10 s from the command's writing (the quorum disk is
          // read every 2 s); the bound is generous, for slower builds too.
          EXPECT_LT(took, AllowedSeconds(20.0)) << AgentLogText();
          EXPECT_EQ(0u, result) << AgentLogText();
          EXPECT_TRUE(user->WasKilled());
          EXPECT_EQ(0, MountCount(_p));
          EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1")) << "a re-spawned user still holds the volume";
          EXPECT_TRUE(Alive(worker)) << "the FUSE's processes are left alone";
          EXPECT_TRUE(Alive(holder));
          EXPECT_EQ("", AgentLeftovers()) << "a tool of the agent's entered the frozen file system";
          EndAndReap({spawner, worker, holder});
          user.reset();
          elsewhere.reset();
        },
        AllowedMs(30 * 1000));
    if (elsewhere) elsewhere->Thaw();
    EXPECT_EQ(0, rc) << "137 is the test's own process killed";
  }
}

// A FUSE file system inside P, served from an image elsewhere, stops
// answering, even a stat (as a network file system under a data folder does
// when its network goes), just before the stop-all; a plain writer appends to
// a file in P, and in one row a bystander works in the FUSE. The writer is
// ended before anything else, the FUSE is detached (its server is no user of
// the volume, so it cannot reach it) with its bystander left alone, P is
// unmounted, and the stop-all answers 0 within its bound with nothing of the
// agent's left behind.
TEST_F(UsersE2E, AFileSystemInsideTheVolumeThatStopsAnsweringIsDetachedOnceTheVolumeHasNoUser) {
  for (const bool bystander_works : {true, false}) {
    SCOPED_TRACE(bystander_works ? "a bystander works in the FUSE" : "nobody in the FUSE");
    const std::string inner = _p + "/remote";
    std::unique_ptr<FreezableImage> served;
    pid_t writer = -1, bystander = -1;
    const int rc = Run(
        [&]() {
          WriteFile("/run/quv-users/remote.img", std::string(4096, 'x'));
          // Its server keeps nothing in P: it is no user of the volume.
          served = std::make_unique<FreezableImage>("/run/quv-users/remote.img", inner, "/run/quv-users/remote");
          if (!served->ok()) return false;
          writer = StartShell("exec 3>>'" + _p + "/log' && while :; do echo line >&3; sleep 0.05; done");
          if (bystander_works) {
            bystander = StartShell("cd '" + inner + "' && while :; do [ -e disk ]; sleep 0.05; done");
          }
          if (writer <= 0 || (bystander_works && bystander <= 0)) return false;
          if (!WaitUntil([&]() { return access((_p + "/log").c_str(), F_OK) == 0; }, 10000)) return false;
          if (!served->Freeze(true)) return false;
          // Until a stat of the FUSE waits: the bystander's is held, or the
          // kernel's cached attributes (1 s) have run out.
          if (bystander_works) return WaitUntil([&]() { return served->Held() > 0; }, 10000);
          usleep(1500 * 1000);
          return true;
        },
        [&](bool answered, uint32_t result, double took) {
          const bool writer_gone = !Alive(writer);
          const std::string left = AgentLeftovers();
          const bool still_frozen = served->frozen();
          served->Thaw();
          std::printf("the stop-all answered in %.2f s\n", took);
          EXPECT_TRUE(answered) << AgentLogText();
          EXPECT_EQ(0u, result) << AgentLogText();
          EXPECT_TRUE(still_frozen);
          EXPECT_LT(took, AllowedSeconds(10.0)) << AgentLogText();
          EXPECT_TRUE(writer_gone) << "it would go on writing to the volume after the answer";
          EXPECT_EQ("", left) << "a tool of the agent's entered the FUSE";
          EXPECT_EQ(0, MountCount(_p) + MountCount(inner));
          EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1"));
          if (bystander_works) {
            EXPECT_TRUE(Alive(bystander)) << "it works on the FUSE, not on the volume";
          }
          EndAndReap({writer, bystander});
          served.reset();
        },
        AllowedMs(30 * 1000));
    if (served) served->Thaw();
    EXPECT_EQ(0, rc) << "137 is the test's own process killed";
  }
}

// fuse2fs serves an ext4 image that lies in P, mounted inside P and, in the
// other row, elsewhere; a writer appends to a file in the fuse2fs file
// system. Its server is a user of the volume: the stop-all ends it with the
// volume's other users, nothing reaches the volume through the FUSE any more,
// and the volume is released: 0.
TEST_F(UsersE2E, AFuseWhoseServerWorksOnTheVolumeIsReleasedWithIt) {
  const struct {
    const char* name;
    bool inside;
  } rows[] = {{"mounted inside P", true}, {"mounted elsewhere", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string at = r.inside ? _p + "/inner" : std::string("/run/quv-users/inner");
    pid_t writer = -1;
    const int rc = Run(
        [&]() {
          const std::string image = _p + "/inner.img";
          if (!ShOk("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image + "' && mkdir -p '" + at +
                    "' && fuse2fs -o fakeroot '" + image + "' '" + at + "'")) {
            return false;
          }
          writer = StartShell("exec 3>>'" + at + "/log' && while :; do echo line >&3; sleep 0.05; done");
          return writer > 0 && WaitUntil([&]() { return access((at + "/log").c_str(), F_OK) == 0; }, 10000);
        },
        [&](bool answered, uint32_t result, double) {
          EXPECT_TRUE(answered) << AgentLogText();
          EXPECT_EQ(0u, result) << AgentLogText();
          EXPECT_TRUE(ProcessesNamed("fuse2fs").empty() ||
                      !Alive(ProcessesNamed("fuse2fs").front().pid)) << "its server works on the volume";
          EXPECT_EQ(0, MountCount(_p));
          EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1"));
          EXPECT_EQ("", AgentLeftovers());
          EndAndReap({writer});
        },
        AllowedMs(30 * 1000));
    EXPECT_EQ(0, rc) << "137 is the test's own process killed";
  }
}

// A writer appends lines to a file on P where no process's own /proc folder
// shows it: from a thread with a working directory of its own, from a thread
// with a descriptor table of its own, or through a file registered with an
// io_uring whose descriptor it closed. The stop-all answers 0 within its
// bound, the writer is gone, the disk is released, and the volume, mounted
// again, holds no line written after the answer.
TEST_F(UsersE2E, AWriterSeenOnlyInAThreadOrARingIsEndedBeforeTheAnswer) {
  const bool rings = RingsAvailable();
  for (const char* mode : {"thread-cwd", "thread-fd", "ring"}) {
    if (std::string(mode) == "ring" && !rings) continue;
    SCOPED_TRACE(mode);
    const std::string again = "/run/quv-users/again";
    pid_t writer = -1;
    const int rc = Run(
        [&]() {
          writer = StartVolWriter(mode, _p);
          return writer > 0;
        },
        [&](bool answered, uint32_t result, double took) {
          const long long answered_at = MonotonicMs();
          EXPECT_TRUE(answered) << AgentLogText();
          EXPECT_EQ(0u, result) << AgentLogText();
          EXPECT_LT(took, AllowedSeconds(10.0)) << AgentLogText();
          EXPECT_TRUE(WriterEndedSoon(writer)) << "it would go on writing to the volume";
          EXPECT_EQ(0, MountCount(_p));
          EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1")) << "something still holds the disk";
          // Long enough for a writer left alive to write twice more.
          usleep(500 * 1000);
          ShOk("mkdir -p '" + again + "'");
          if (mount("/dev/sdq1", again.c_str(), "ext4", 0, nullptr) == 0) {
            const std::string log = ReadFile(again + "/log");
            EXPECT_FALSE(log.empty());
            EXPECT_EQ(0, LinesAfter(log, answered_at)) << "lines written to the disk after the answer";
            umount2(again.c_str(), MNT_DETACH);
          } else {
            ADD_FAILURE() << "the volume cannot be mounted again: " << strerror(errno);
          }
          EndAndReap({writer});
        });
    EXPECT_EQ(0, rc) << "137 is the test's own process killed";
  }
}

// P is frozen (as a backup tool or a virtual machine's guest agent freezes it
// for a snapshot) while a writer appends to a file in it, the writer held by
// the freeze. The stop-all thaws it, ends the writer and unmounts it: 0.
// Left detached and frozen, no path could thaw it any more and the disk would
// be held until a reboot: the test thaws it through the writer's descriptor
// before anything else.
TEST_F(UsersE2E, AFrozenVolumeIsThawedItsUsersEndedAndItIsUnmounted) {
  pid_t writer = -1;
  const int rc = Run(
      [&]() {
        writer = StartShell("exec 3>>'" + _p + "/log' && while :; do echo line >&3; sleep 0.02; done");
        if (writer <= 0 || !WaitUntil([&]() { return access((_p + "/log").c_str(), F_OK) == 0; }, 10000)) {
          return false;
        }
        const int fd = open(_p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool frozen = fd >= 0 && ioctl(fd, FIFREEZE, 0) == 0;
        if (fd >= 0) close(fd);
        return frozen && WaitUntil([&]() { return StuckThreads(writer) > 0; }, 10000);
      },
      [&](bool answered, uint32_t result, double took) {
        const bool writer_gone = !Alive(writer);
        if (!writer_gone) ThawThrough("/proc/" + std::to_string(writer) + "/fd/3");
        std::printf("the stop-all answered in %.2f s\n", took);
        EXPECT_TRUE(answered) << AgentLogText();
        EXPECT_EQ(0u, result) << AgentLogText();
        EXPECT_LT(took, AllowedSeconds(10.0)) << AgentLogText();
        EXPECT_TRUE(writer_gone) << "held by the freeze";
        EXPECT_EQ(0, MountCount(_p));
        EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1")) << "a frozen file system detached holds the disk";
        EXPECT_EQ("", AgentLeftovers());
        // Before the namespace and its mounts go: a frozen one would hold their end.
        ThawThrough(_p);
        EndAndReap({writer});
      },
      AllowedMs(30 * 1000));
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

// Partition 2 of the task disk has no file system and no access path, and a
// process holds it open exclusively, as mkfs, e2fsck or a raw-device tool do.
// The task never mounted it: the stop-all answers 0 and the process lives.
TEST_F(UsersE2E, AVolumeTheTaskNeverMountedIsLeftAlone) {
  pid_t raw = -1;
  const int rc = Run(
      [&]() {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        raw = fork();
        if (raw == 0) {
          const int fd = open("/dev/sdq2", O_RDWR | O_EXCL | O_CLOEXEC);
          const char said = fd >= 0 ? 'y' : 'n';
          if (write(ready[1], &said, 1) != 1 || fd < 0) _exit(1);
          pause();
          _exit(0);
        }
        close(ready[1]);
        char said = 0;
        const bool held = raw > 0 && read(ready[0], &said, 1) == 1 && said == 'y';
        close(ready[0]);
        return held;
      },
      [&](bool answered, uint32_t result, double) {
        EXPECT_TRUE(answered) << AgentLogText();
        EXPECT_EQ(0u, result) << AgentLogText();
        EXPECT_EQ(0, MountCount(_p));
        EXPECT_TRUE(Alive(raw)) << "it merely has the device open\n" << AgentLogText();
        EndAndReap({raw});
      });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

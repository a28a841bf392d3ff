// The quorum disk's stop-all against what the host built on a task volume,
// end to end with the installed quvagent and the simulated HA server inside
// the private machine of the end-to-end tests: an image on the volume mounted
// inside it and an overlay with its layers on it, each with a user, go with
// the volume, and so does whatever inside or over the volume cannot be proven
// independent of it, however its layers were named or its images nested; a
// loop device over the volume's own node is freed, also behind one whose
// record cannot be read, which keeps the disk; a copy of the volume's
// mount in another process's mount namespace keeps the disk, and the log names
// that process, or what the agent's own mount table shows that may hold it.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_test_support.h"
#include "quv_hasim_qdisk.h"
#include "quv_hasim_server.h"
#include "quv_test_ask.h"
#include "quv_test_disks.h"
#include "quv_test_e2e.h"
#include "quv_test_freeze.h"
#include "quv_test_loop.h"
#include "quv_test_qdisk_e2e.h"
#include "quv_test_storage_json.h"

namespace {

using std::chrono::seconds;
using namespace quvtest;

const uint64_t kPart1 = 2048;  // the volume's start, in 512-byte sectors
const char kSerial[] = "BUILT-ON-A";
const char kTop[] = "/run/quv-built-on";

void Unmount(const std::string& dir) {
  while (umount2(dir.c_str(), MNT_DETACH) == 0) {
  }
}

// The mount directories of this process's table, in its order (the tests'
// own directories need no unescaping).
std::vector<std::string> MountDirs() {
  std::vector<std::string> dirs;
  std::istringstream table(Slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, dir;
    if (fields >> id >> parent >> numbers >> root >> dir) dirs.push_back(dir);
  }
  return dirs;
}

// How many mounts of this process's table are at `dir` or below it.
int MountsAtOrBelow(const std::string& dir) {
  int count = 0;
  for (const std::string& d : MountDirs()) {
    if (d == dir || d.compare(0, dir.size() + 1, dir + "/") == 0) ++count;
  }
  return count;
}

// A shell that appends a line to `dir`/log every 0.2 s, from `dir`; its pid
// once the first line is there, else -1.
pid_t StartWriter(const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0U, 0);
    execl("/bin/sh", "sh", "-c", "cd \"$1\" && while :; do echo line >> log; sleep 0.2; done", "sh", dir.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0 && WaitUntil([&]() { return access((dir + "/log").c_str(), F_OK) == 0; }, 10000)) return pid;
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

// An ext4 image of `megabytes` at `file` (`image` gets what it is), bound to a
// loop device that frees itself at its unmount and mounted at `dir`; the loop
// device, "" on failure.
std::string MountImageOf(int megabytes, const std::string& file, const std::string& dir, struct stat* image) {
  const std::string make = "truncate -s " + std::to_string(megabytes) + "M '" + file + "' && mkfs.ext4 -q -F '" +
                           file + "' >/dev/null 2>&1 && mkdir -p '" + dir + "'";
  if (!ShOk(make) || stat(file.c_str(), image) != 0) return "";
  int fd = -1;
  const std::string loop = AttachLoopFile(file, LO_FLAGS_AUTOCLEAR, &fd);
  if (loop.empty()) return "";
  const int rc = mount(loop.c_str(), dir.c_str(), "ext4", 0, nullptr);
  if (rc != 0) ioctl(fd, LOOP_CLR_FD, 0);
  close(fd);
  return rc == 0 ? loop : "";
}

// True while the loop device at `loop` is bound to the device node `node`
// (a device freed may be bound again at once by a test beside this one).
bool BoundTo(const std::string& loop, const std::string& node) {
  struct stat st;
  if (stat(node.c_str(), &st) != 0) return false;
  const int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct loop_info64 info;
  const bool bound = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_rdevice == st.st_rdev;
  close(fd);
  return bound;
}

// What a case built on the volume: those working in it, and its images.
struct Built {
  std::vector<pid_t> writers;
  std::vector<std::unique_ptr<DirectoryHolder>> users;
  std::vector<std::pair<std::string, struct stat>> images;  // loop device, image file

  // Mounts an image as MountImageOf does, and keeps it.
  bool Image(int megabytes, const std::string& file, const std::string& dir) {
    struct stat st;
    const std::string loop = MountImageOf(megabytes, file, dir, &st);
    if (loop.empty()) return false;
    images.emplace_back(loop, st);
    return true;
  }
  bool Writer(const std::string& dir) {
    writers.push_back(StartWriter(dir));
    return writers.back() > 0;
  }
  void User(const std::string& dir) { users.emplace_back(new DirectoryHolder(dir)); }
  ~Built() {
    for (pid_t w : writers) {
      if (w <= 0) continue;
      kill(w, SIGKILL);
      waitpid(w, nullptr, 0);
    }
  }
};

// Mounts an overlay at `merged` from a process working in `cwd`, so that
// layers given relative to it are taken from there.
bool MountOverlayFrom(const std::string& cwd, const std::string& merged, const std::string& options) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(1);
    _exit(mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


class BuiltOnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureDisk d = ScsiDisk("sdq", kSerial, "", 65536);
    d.parts = {{1, kPart1, 40960, 0x83, "ext4", true, {}}};
    ASSERT_TRUE(_disks.Add(d));
    _qd.name = "sdp";
    _qd.serial = "BUILT-ON-QD";
    ASSERT_TRUE(_disks.Add(ScsiDisk(_qd.name, _qd.serial, "", _qd.sectors)));
    _p = std::string(kTop) + "/p";
    ShOk("mkdir -p '" + _p + "'");
  }
  void TearDown() override {
    const std::vector<std::string> dirs = MountDirs();
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
      if (d->compare(0, std::string(kTop).size(), kTop) == 0) umount2(d->c_str(), MNT_DETACH);
    }
    Unmount(_p);
  }

  // In a PID namespace of its own (a kill by file system ends nothing outside
  // it): the agent runs a task with its volume at P, `build` puts what the
  // case needs on it, and the server's stop-all written on the quorum disk is
  // answered (with `plain_stop`, the task's stop request instead); `judge`
  // gets that answer. Its result: 0 when nothing failed.
  int Run(const std::function<bool()>& build, const std::function<void(uint32_t)>& judge, bool plain_stop = false) {
    ResetAgentState();
    // A command of its own: the answer to the last one is still on the disk.
    const uint32_t seq = ++_seq;
    return RunAgentInPrivatePidNamespace([&](quv::QuvHaSimServer& server, ServerAsk& ask) {
      const std::string task = StorageList({{kSerial, "", {{"sdq1", kPart1, {_p}}}}}, 1);
      EXPECT_EQ(0, ask(ControlRequest(4, 5, task))["error_code"].asInt());
      EXPECT_EQ(0, ask(ControlRequest(4, 9, task))["error_code"].asInt()) << AgentLogText();
      if (MountCount(_p) != 1) return 92;
      if (!build()) return 93;
      if (plain_stop) {
        judge(static_cast<uint32_t>(ask(ControlRequest(4, 8, task))["error_code"].asInt()));
        return 0;
      }
      quv::QuvHaSimQdisk qdisk(_disks.ImageOf(_qd.name), _qd.offset);
      const Json::Value added = ask(ControlRequest(
          4, 3, ",\"serial_id\":\"" + _qd.serial + "\",\"offset\":\"" + std::to_string(_qd.offset) + "\""));
      if (added["error_code"].asInt() != 0) return 94;
      uint64_t counter = 0;
      if (!WaitUntil([&]() { return qdisk.ReadHeartbeat(&counter) && counter >= 1; }, 15 * 1000)) return 95;
      uint32_t result = 1;
      EXPECT_TRUE(StopAllThroughQdisk(_disks, server, _qd, seq, &result, 90 * 1000)) << AgentLogText();
      judge(result);
      return 0;
    });
  }

  DiskFixtures _disks;
  E2EQdisk _qd;
  std::string _p;
  pid_t _holder = -1;  // a process of a case that holds a device open
  uint32_t _seq = 6;   // of the last stop-all written on the quorum disk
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
        EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1")) << "nothing holds the disk any more";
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
        EXPECT_FALSE(quvtest::DeviceReleased("/dev/sdq1"));
        const std::string named = "mount namespace of process " + std::to_string(holder) + " (sleep)";
        EXPECT_NE(AgentLogText().find(named), std::string::npos) << AgentLogText();
        if (holder > 0) {
          kill(holder, SIGKILL);
          waitpid(holder, nullptr, 0);
        }
      });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

// A new mount namespace, a copy of this one, kept by a bind of its nsfs file
// at `file` after the one process in it has ended. The kernel binds it only
// into a namespace numbered lower; it is made after this one, on the CPU on
// which RunInPrivatePidNamespace made this one, so it is numbered higher.
bool KeepMountNamespace(const std::string& file) {
  if (!ShOk("touch '" + file + "'")) return false;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const char made = UnshareOnFirstCpu(CLONE_NEWNS) == 0 ? 1 : 0;
    if (write(ready[1], &made, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char made = 0;
  const bool unshared = pid > 0 && read(ready[0], &made, 1) == 1 && made == 1;
  const bool bound = unshared && mount(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), file.c_str(), nullptr,
                                       MS_BIND, nullptr) == 0;
  if (!bound) std::fprintf(stderr, "cannot keep a mount namespace at %s: %s\n", file.c_str(), std::strerror(errno));
  close(ready[0]);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return bound;
}

// What cannot be proven independent of the volume, inside it or over its
// directory, each with those working in it.
struct BuiltCase {
  const char* name;
  bool (*build)(const std::string& p, Built* built);
};

void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }

class BuiltOnTableE2E : public BuiltOnE2E, public ::testing::WithParamInterface<BuiltCase> {};

const BuiltCase kBuiltCases[] = {
    {"AnOverlayWhoseLayersWereGivenRelativeToTheVolume",
     [](const std::string& p, Built* built) {
       return ShOk("mkdir -p '" + p + "/lower' '" + p + "/upper' '" + p + "/work' '" + p + "/merged'") &&
              MountOverlayFrom(p, "merged", "lowerdir=lower,upperdir=upper,workdir=work") &&
              built->Writer(p + "/merged");
     }},
    {"AnOverlayWhoseLayersWereGivenThroughALinkToTheVolume",
     [](const std::string& p, Built* built) {
       const std::string link = std::string(kTop) + "/link";
       return ShOk("mkdir -p '" + p + "/lower' '" + p + "/upper' '" + p + "/work' '" + p + "/merged' && ln -sfn '" +
                   p + "' '" + link + "'") &&
              MountOverlayFrom("/", p + "/merged",
                               "lowerdir=" + link + "/lower,upperdir=" + link + "/upper,workdir=" + link + "/work") &&
              built->Writer(p + "/merged");
     }},
    {"AnImageInsideAnImageInsideTheVolume",
     [](const std::string& p, Built* built) {
       if (!built->Image(12, p + "/outer.img", p + "/outer") ||
           !built->Image(4, p + "/outer/inner.img", p + "/inner") || !built->Writer(p + "/inner")) {
         return false;
       }
       built->User(p + "/outer");
       built->User(p);
       return true;
     }},
    {"AnOverlayWithItsLayersOnTheVolumeMountedOverIt",
     [](const std::string& p, Built* built) {
       return ShOk("mkdir -p '" + p + "/lower' '" + p + "/upper' '" + p + "/work'") &&
              MountOverlayFrom("/", p, "lowerdir=" + p + "/lower,upperdir=" + p + "/upper,workdir=" + p + "/work") &&
              built->Writer(p);
     }},
    {"AnImageOnTheVolumeLoopMountedOverIt",
     [](const std::string& p, Built* built) {
       return built->Image(4, p + "/image", p) && built->Writer(p);
     }},
};

// The stop-all ends every writer and user of what was built, unmounts it and
// the volume and frees its images' loop devices: no line reaches the disk any
// more, and the answer is 0.
TEST_P(BuiltOnTableE2E, TheStopAllTakesItWithTheVolumeAndEndsItsWriters) {
  Built built;
  const int rc = Run([&]() { return GetParam().build(_p, &built); },
                     [&](uint32_t result) {
                       EXPECT_EQ(0u, result) << AgentLogText();
                       for (pid_t w : built.writers) EXPECT_TRUE(ProcessEndedSoon(w)) << w;
                       for (auto& u : built.users) EXPECT_TRUE(u->WasKilled());
                       EXPECT_EQ(0, MountsAtOrBelow(_p)) << Slurp("/proc/self/mountinfo");
                       EXPECT_TRUE(quvtest::DeviceReleased("/dev/sdq1")) << "nothing holds the disk any more";
                       for (const auto& image : built.images) {
                         EXPECT_FALSE(LoopBoundTo(image.first, image.second)) << image.first;
                       }
                       built.users.clear();
                     });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

INSTANTIATE_TEST_SUITE_P(Cases, BuiltOnTableE2E, ::testing::ValuesIn(kBuiltCases),
                         [](const ::testing::TestParamInfo<BuiltCase>& info) { return info.param.name; });

// A loop device bound to the volume's own node, or to its disk's, reaches the
// disk as the node does: one held open by a process, and one mounted
// read-only elsewhere with a reader. The stop-all ends them and frees the
// device, then answers 0; the task's plain stop leaves it and answers 6045,
// naming it.
TEST_F(BuiltOnE2E, ALoopDeviceOverTheVolumesNodeIsFreedByTheStopAllAndRefusesAPlainStop) {
  const struct {
    const char* name;
    const char* node;
    bool mounted;  // else held open
    bool plain_stop;
  } rows[] = {{"the volume's, held open, the stop-all", "/dev/sdq1", false, false},
              {"the volume's, mounted read-only elsewhere, the stop-all", "/dev/sdq1", true, false},
              {"the disk's, held open, the stop-all", "/dev/sdq", false, false},
              {"the volume's, held open, the task's stop", "/dev/sdq1", false, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string loop;
    std::unique_ptr<DirectoryHolder> user;
    const std::string elsewhere = std::string(kTop) + "/elsewhere";
    const int rc = Run(
        [&]() {
          int fd = -1;
          loop = AttachLoopFile(r.node, 0, &fd);
          if (loop.empty()) return false;
          close(fd);
          if (r.mounted) {
            if (!ShOk("mkdir -p '" + elsewhere + "'") ||
                mount(loop.c_str(), elsewhere.c_str(), "ext4", MS_RDONLY, "noload") != 0) {
              return false;
            }
            user.reset(new DirectoryHolder(elsewhere));
          } else {
            const std::string hold = "exec 3<'" + loop + "'; exec sleep 1000";
            const pid_t holder = fork();
            if (holder == 0) {
              close_range(3, ~0U, 0);
              execl("/bin/sh", "sh", "-c", hold.c_str(), static_cast<char*>(nullptr));
              _exit(127);
            }
            _holder = holder;
            return holder > 0 && WaitUntil([&]() { return Slurp("/proc/" + std::to_string(holder) + "/comm") ==
                                                              "sleep\n"; },
                                           10000);
          }
          return true;
        },
        [&](uint32_t result) {
          if (r.plain_stop) {
            EXPECT_EQ(6045u, result);
            EXPECT_TRUE(BoundTo(loop, r.node));
            EXPECT_NE(AgentLogText().find("the loop device " + loop + " is bound to /dev/sdq1"), std::string::npos)
                << AgentLogText();
          } else {
            EXPECT_EQ(0u, result) << AgentLogText();
            EXPECT_FALSE(BoundTo(loop, r.node)) << loop;
            EXPECT_EQ(0, MountsAtOrBelow(elsewhere));
            if (user) {
              EXPECT_TRUE(user->WasKilled());
            }
            if (_holder > 0) {
              EXPECT_TRUE(ProcessEndedSoon(_holder));
            }
          }
          user.reset();
          if (_holder > 0) {
            kill(_holder, SIGKILL);
            waitpid(_holder, nullptr, 0);
            _holder = -1;
          }
          if (BoundTo(loop, r.node)) {
            const int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
          }
        },
        r.plain_stop);
    EXPECT_EQ(0, rc) << "137 is the test's own process killed";
  }
}

// A loop device whose record cannot be read (opening it waits on a FUSE file
// system that stopped answering, through nodes that lead there only in this
// test's own /dev), bound after the task's disk, and one bound to the
// volume's node after it. The stop-all reads the second all the same, frees it
// and takes the volume, but answers 6045: the first cannot be told from one
// bound to the disk, and the log names it.
TEST_F(BuiltOnE2E, ALoopDeviceThatCannotBeReadKeepsTheDiskAndHidesNoOther) {
  const std::string top = kTop;
  std::unique_ptr<LoopDevice> unread;
  std::unique_ptr<FreezableImage> frozen;
  std::unique_ptr<StuckLoopNodes> nodes;
  std::string over;
  auto workers = []() {
    int n = 0;
    for (const ProcessInfo& p : ProcessesNamed("loopstatus")) n += p.state != 'Z';
    return n;
  };
  const int rc = Run(
      [&]() {
        unread = std::make_unique<LoopDevice>(1 << 20);
        WriteFile(top + "/stuck.img", std::string(4096, 'x'));
        frozen = std::make_unique<FreezableImage>(top + "/stuck.img", top + "/stuck");
        if (!unread->ok() || !frozen->ok()) return false;
        int fd = -1;
        over = AttachLoopFile("/dev/sdq1", 0, &fd);
        if (fd >= 0) close(fd);
        nodes = std::make_unique<StuckLoopNodes>(unread->path(), frozen->path());
        if (over.empty() || !nodes->ok() || !frozen->Freeze(true)) {
          nodes.reset();
          return false;
        }
        // Its cached attributes run out (a second, the FUSE default).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return true;
      },
      [&](uint32_t result) {
        frozen->Thaw();
        EXPECT_EQ(6045u, result);
        const std::string log = AgentLogText();
        EXPECT_NE(log.find("whether the loop device " + unread->path() + " ("), std::string::npos) << log;
        EXPECT_FALSE(BoundTo(over, "/dev/sdq1")) << log;
        EXPECT_EQ(0, MountCount(_p)) << log;
        EXPECT_TRUE(WaitUntil([&]() { return workers() == 0; }, 10000)) << "a worker still waits after the thaw";
        nodes.reset();
        if (BoundTo(over, "/dev/sdq1")) {
          const int fd = open(over.c_str(), O_RDONLY | O_CLOEXEC);
          ioctl(fd, LOOP_CLR_FD, 0);
          close(fd);
        }
        unread.reset();
        frozen.reset();
      });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

// What keeps the volume's file system alive unseen and the agent cannot end,
// named from the agent's own mount table in place of a guess: an overlay
// outside the volume with its upper folder on it, and a mount namespace that
// a bind of its nsfs file keeps, with no process in it.
TEST_F(BuiltOnE2E, WhatMayHoldTheVolumeUnseenIsNamedFromTheMountTable) {
  const struct {
    const char* name;
    bool overlay;  // else a kept mount namespace
    const char* named;
  } rows[] = {{"an overlay with its upper folder on the volume", true,
               "the overlay mounted at /run/quv-built-on/merged, whose layers"},
              {"a mount namespace kept by its nsfs file", false, "that the nsfs mount at /run/quv-built-on/ns keeps"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string top = kTop;
    const int rc = Run(
        [&]() {
          if (r.overlay) {
            return ShOk("mkdir -p '" + top + "/lower' '" + top + "/merged' '" + _p + "/upper' '" + _p + "/work'") &&
                   MountOverlayFrom("/", top + "/merged",
                                    "lowerdir=" + top + "/lower,upperdir=" + _p + "/upper,workdir=" + _p + "/work");
          }
          return KeepMountNamespace(top + "/ns");
        },
        [&](uint32_t result) {
          EXPECT_EQ(6045u, result);
          EXPECT_FALSE(quvtest::DeviceReleased("/dev/sdq1"));
          const std::string log = AgentLogText();
          EXPECT_NE(log.find("no mount here shows it: it may be held by "), std::string::npos) << log;
          EXPECT_NE(log.find(r.named), std::string::npos) << log;
          Unmount(r.overlay ? top + "/merged" : top + "/ns");
        });
    EXPECT_EQ(0, rc) << "137 is the test's own process killed";
  }
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

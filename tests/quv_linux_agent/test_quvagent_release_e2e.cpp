// The stop-all written on the quorum disk, end to end with the installed
// quvagent inside the private machine of the end-to-end tests: it starts
// promptly while a standby task's access paths lie on a file system that
// stopped answering (the periodic check's lookup of them hangs), and a volume
// whose file system a private mount namespace still holds is refused (6045)
// and then reads as it is here. The periodic check beside such a lookup, and
// beside a volume unmounted lazily while in use.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bl_test_support.h"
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

const uint64_t kPart1 = 2048;  // partition start, in 512-byte sectors
const char kSerialT1[] = "REL-T1";
const char kSerialT2[] = "REL-T2";

FixtureDisk Partitioned(const std::string& name, const std::string& serial) {
  FixtureDisk d = ScsiDisk(name, serial, "", 65536);
  d.parts = {{1, kPart1, 20480, 0x83, "ext4", true, {}}};
  return d;
}

std::string Task(const std::string& serial, const std::string& vol, const std::vector<std::string>& paths,
                 int expected) {
  return StorageList({{serial, "", {{vol, kPart1, paths}}}}, expected);
}

// An ext4 file system, no disk of the agent's, on a loop device over an image
// that can be frozen, mounted at `dir`. Frozen with its cached blocks dropped,
// a lookup of a name not looked up before blocks in the kernel. The destructor
// thaws before it detaches anything.
class FrozenFileSystem {
 public:
  explicit FrozenFileSystem(const std::string& dir) : _dir(dir) {
    const std::string image = _tmp / "fs.img";
    if (!ShOk("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image + "'")) return;
    _image = std::make_unique<FreezableImage>(image, _tmp / "served");
    if (!_image->ok()) return;
    // Bound until the destructor clears it, held by no descriptor of this
    // process meanwhile (as losetup leaves a device).
    int fd = -1;
    _loop = AttachLoopFile(_image->path(), 0, &fd);
    if (fd >= 0) close(fd);
    if (_loop.empty() || !ShOk("mkdir -p '" + dir + "'")) return;
    if (mount(_loop.c_str(), dir.c_str(), "ext4", MS_NOATIME, nullptr) != 0) return;
    _mounted = true;
    // Its own sync only: a plain one waits for a test beside this one to thaw.
    _ok = ShOk("mkdir -p '" + dir + "/d' && sync -f '" + dir + "/d'");
  }
  ~FrozenFileSystem() {
    if (_image) _image->Thaw();
    if (_mounted) umount2(_dir.c_str(), MNT_DETACH);
    const int fd = _loop.empty() ? -1 : open(_loop.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ioctl(fd, LOOP_CLR_FD, 0);
      close(fd);
    }
  }
  bool ok() const { return _ok; }
  // Mounts the file system afresh over a device whose cached blocks are
  // dropped (nothing of it mounted then, so nothing keeps them), then freezes
  // the image: a lookup below its root has to read the frozen disk.
  bool Freeze() {
    if (umount2(_dir.c_str(), 0) != 0) return false;
    _mounted = false;
    const int fd = open(_loop.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool dropped = ioctl(fd, BLKFLSBUF, 0) == 0;
    close(fd);
    if (!dropped || mount(_loop.c_str(), _dir.c_str(), "ext4", MS_NOATIME, nullptr) != 0) return false;
    _mounted = true;
    return _image->Freeze();
  }
  bool Thaw() { return _image->Thaw(); }

 private:
  TempDir _tmp;
  std::string _dir;
  std::unique_ptr<FreezableImage> _image;
  std::string _loop;
  bool _mounted = false;
  bool _ok = false;
};

// A path lookup of the agent's stuck in the kernel (its worker process in D).
bool LookupStuck() {
  for (const char* name : {"dirnames", "dirlookup"}) {
    for (const ProcessInfo& p : ProcessesNamed(name)) {
      if (p.state == 'D') return true;
    }
  }
  return false;
}

// One "storage" list of the disks of both lists (each ",\"storage\":[...]").
std::string Joined(const std::string& a, const std::string& b) {
  Json::Value disks = ParseJson("{" + a.substr(1) + "}")["storage"];
  const Json::Value more = ParseJson("{" + b.substr(1) + "}")["storage"];
  for (const Json::Value& disk : more) disks.append(disk);
  return ",\"storage\":" + Json::FastWriter().write(disks);
}

// How many periodic storage passes the agent's log shows.
int StoragePasses() {
  const std::string log = AgentLogText(), line = "INFO: check storage is abnormal,need to check";
  int n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// The serial ids of the disks of the resource-abnormal reports recorded at
// index `from` or later.
std::vector<std::string> ReportedDisks(const quv::QuvHaSimServer& server, size_t from) {
  std::vector<std::string> serials;
  const std::vector<quv::QuvHaSimPacket> packets = server.Packets();
  for (size_t i = from; i < packets.size(); ++i) {
    if (!packets[i].from_agent || !packets[i].has_envelope) continue;
    const Json::Value v = ParseJson(packets[i].Text());
    if (v["control_type"].asInt() != 2) continue;
    for (const Json::Value& disk : v["storage"]) serials.push_back(disk["serial_id"].asString());
  }
  return serials;
}

class ReleaseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentState();
    ASSERT_TRUE(_disks.Add(Partitioned("sdq", kSerialT1)));
    ASSERT_TRUE(_disks.Add(Partitioned("sdr", kSerialT2)));
    ASSERT_TRUE(_server.Start()) << _server.LastError();
    AgentSetup s;
    s.port = _server.Port();
    WriteAgentConfig(s);
    _agent = std::make_unique<AgentRun>(std::vector<std::string>());
    ASSERT_TRUE(_server.WaitForHandshake(seconds(20))) << _agent->Err();
    _qd.name = "sdp";
    _qd.serial = "REL-QD";
    ASSERT_TRUE(AssignQdisk(_disks, _server, _qd, 100));
  }
  void TearDown() override {
    for (const std::string& dir : _made) umount2(dir.c_str(), MNT_DETACH);
  }
  std::string Dir(const std::string& name) {
    const std::string dir = "/run/quv-release/" + name;
    ShOk("mkdir -p '" + dir + "'");
    _made.insert(_made.begin(), dir);
    return dir;
  }
  static int Ask(ServerAsk& ask, int code, const std::string& extra, Json::Value* reply = nullptr) {
    const Json::Value r = ask(ControlRequest(4, code, extra));
    if (reply != nullptr) *reply = r;
    return r["error_code"].asInt();
  }

  DiskFixtures _disks;
  E2EQdisk _qd;
  quv::QuvHaSimServer _server;
  ServerAsk _ask{_server, seconds(90)};
  std::unique_ptr<AgentRun> _agent;
  std::vector<std::string> _made;
};

// T1 runs with a user in its volume; standby T2 has three access paths on a
// file system that stopped answering, whose lookup hangs in the periodic
// check. The stop-all is answered (T1 released, its user killed) while that
// lookup still hangs, well within the lookup's own 30 s limit.
TEST_F(ReleaseE2E, TheStopAllStartsWhileAPathLookupHangs) {
  const std::string p1 = Dir("t1"), fz = Dir("fz");
  FrozenFileSystem frozen(fz);
  ASSERT_TRUE(frozen.ok());
  const std::string t1 = Task(kSerialT1, "sdq1", {p1}, 1);
  ASSERT_EQ(0, Ask(_ask, 5, t1));
  ASSERT_EQ(0, Ask(_ask, 9, t1)) << AgentLogText();
  DirectoryHolder user(p1);
  ASSERT_TRUE(frozen.Freeze());
  ASSERT_EQ(0, Ask(_ask, 5, Task(kSerialT2, "sdr1", {fz + "/d/a", fz + "/d/b", fz + "/d/c"}, 2)));
  // The periodic check has reached the paths: its lookup hangs on the frozen disk.
  ASSERT_TRUE(WaitUntil(LookupStuck, 180 * 1000)) << AgentLogText();
  uint32_t result = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopAllThroughQdisk(_disks, _server, _qd, 7, &result, 120 * 1000)) << AgentLogText();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(LookupStuck()) << "answered while the file system is still frozen";
  EXPECT_LT(took, 20.0) << AgentLogText();
  EXPECT_EQ(0u, result) << AgentLogText();
  EXPECT_EQ(0, MountCount(p1));
  EXPECT_TRUE(user.WasKilled());
  ASSERT_TRUE(frozen.Thaw());
  int rc = -1;
  EXPECT_GE(_agent->Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
}

// Standby T2 has three access paths on a file system that stopped answering;
// T3's access path goes through a link, T3 is added in the same request and
// started, a user works in its volume. The periodic check's lookup of T2's
// paths hangs; T3's is made beside it: T3 reads running in a status request
// and no pass reports it, while T2's lookup is still stuck and after.
TEST_F(ReleaseE2E, AHangingLookupSpoilsNoOtherTasksNames) {
  const std::string p3 = Dir("t3"), nest = Dir("nest"), fz = Dir("fz");
  const std::string lnk = nest + "/lnk";
  ASSERT_TRUE(ShOk("ln -s '" + p3 + "' '" + lnk + "'"));
  FrozenFileSystem frozen(fz);
  ASSERT_TRUE(frozen.ok());
  const std::string t2 = Task(kSerialT2, "sdr1", {fz + "/d/a", fz + "/d/b", fz + "/d/c"}, 2);
  const std::string t3 = Task(kSerialT1, "sdq1", {lnk}, 1);
  ASSERT_TRUE(frozen.Freeze());
  const size_t from = _server.PacketCount();
  ASSERT_EQ(0, Ask(_ask, 5, Joined(t2, t3)));
  ASSERT_EQ(0, Ask(_ask, 9, t3)) << AgentLogText();
  ASSERT_EQ(1, MountCount(p3));
  DirectoryHolder user(p3);
  // The periodic check has reached T2's paths: their lookup hangs. Three
  // more passes after the one that hangs.
  ASSERT_TRUE(WaitUntil(LookupStuck, 180 * 1000)) << AgentLogText();
  const int passes = StoragePasses();
  ASSERT_TRUE(WaitUntil([passes] { return StoragePasses() >= passes + 3; }, 180 * 1000)) << AgentLogText();
  EXPECT_TRUE(LookupStuck()) << "the file system answered meanwhile";
  Json::Value status;
  EXPECT_EQ(0, Ask(_ask, 10, t3, &status));
  EXPECT_EQ(1, status["storage"][0]["current_status"].asInt()) << status << AgentLogText();
  const std::vector<std::string> reported = ReportedDisks(_server, from);
  EXPECT_EQ(0, std::count(reported.begin(), reported.end(), kSerialT1)) << AgentLogText();
  EXPECT_TRUE(user.Alive());
  ASSERT_TRUE(frozen.Thaw());
  int rc = -1;
  EXPECT_GE(_agent->Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
}

// A copy of T1's mount in a private mount namespace, with a process in it
// (that uses nothing on the volume), keeps the volume's file system alive: the
// stop-all answers 6045. The status then reads 1 for T1 expected stopped (the
// disk is in use, not free), and 2 for T1 expected running (its access path is
// not mounted here), with a line saying its file system is held elsewhere.
// Once that namespace is gone, a stop releases the disk.
TEST_F(ReleaseE2E, AVolumeHeldInAPrivateNamespaceIsRefusedAndReadsAsItIsHere) {
  const std::string p1 = Dir("held");
  const std::string t1 = Task(kSerialT1, "sdq1", {p1}, 1);
  ASSERT_EQ(0, Ask(_ask, 5, t1));
  ASSERT_EQ(0, Ask(_ask, 9, t1)) << AgentLogText();
  const pid_t copy = fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    // Nothing of it is on the volume (its working directory is "/"), so no
    // kill of the volume's users ends it: only its namespace holds the mount.
    if (chdir("/") != 0) _exit(126);
    execlp("unshare", "unshare", "-m", "--propagation", "private", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{copy};
  ASSERT_TRUE(WaitUntil([copy] { return Slurp("/proc/" + std::to_string(copy) + "/comm") == "sleep\n"; }, 10 * 1000));
  uint32_t result = 0;
  EXPECT_TRUE(StopAllThroughQdisk(_disks, _server, _qd, 7, &result, 120 * 1000)) << AgentLogText();
  EXPECT_EQ(6045u, result) << AgentLogText();

  quv::QuvHaSimConfig again;
  again.port = _server.Port();
  quv::QuvHaSimServer back(again);
  ASSERT_TRUE(back.Start()) << back.LastError();
  ASSERT_TRUE(back.WaitForHandshake(seconds(90))) << AgentLogText();
  ServerAsk back_ask(back, seconds(90));
  Json::Value status;
  EXPECT_EQ(0, Ask(back_ask, 10, Task(kSerialT1, "sdq1", {p1}, 2), &status)) << status;
  EXPECT_EQ(1, status["storage"][0]["current_status"].asInt()) << status << AgentLogText();
  EXPECT_EQ(0, Ask(back_ask, 10, t1, &status)) << status;
  EXPECT_EQ(2, status["storage"][0]["current_status"].asInt()) << status << AgentLogText();
  EXPECT_NE(std::string::npos, AgentLogText().find("disk " + std::string(kSerialT1) +
                                                   " is not mounted at its access paths here; the file system of"))
      << AgentLogText();
  kill(copy, SIGKILL);
  waitpid(copy, nullptr, 0);
  reap.pid = -1;
  EXPECT_EQ(0, Ask(back_ask, 8, Task(kSerialT1, "sdq1", {p1}, 2))) << AgentLogText();
  int rc = -1;
  EXPECT_GE(_agent->Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
}

// The administrator unmounts T1's volume lazily while a user works in it: the
// file system lives on, but not at T1's access path. T1, expected running,
// reads 2 in a status request and the periodic check reports it, with a line
// saying its file system is held elsewhere.
TEST_F(ReleaseE2E, AVolumeUnmountedLazilyWhileInUseReadsNotRunningAndIsReported) {
  const std::string p1 = Dir("lazy");
  const std::string t1 = Task(kSerialT1, "sdq1", {p1}, 1);
  ASSERT_EQ(0, Ask(_ask, 5, t1));
  ASSERT_EQ(0, Ask(_ask, 9, t1)) << AgentLogText();
  {
    DirectoryHolder user(p1);
    const size_t from = _server.PacketCount();
    ASSERT_EQ(0, umount2(p1.c_str(), MNT_DETACH));
    Json::Value status;
    EXPECT_EQ(0, Ask(_ask, 10, t1, &status));
    EXPECT_EQ(2, status["storage"][0]["current_status"].asInt()) << status << AgentLogText();
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> reported = ReportedDisks(_server, from);
          return std::count(reported.begin(), reported.end(), kSerialT1) > 0;
        },
        180 * 1000))
        << AgentLogText();
    EXPECT_NE(std::string::npos,
              AgentLogText().find("disk " + std::string(kSerialT1) +
                                  " is not mounted at its access paths here; the file system of /dev/sdq1 is held "
                                  "elsewhere"))
        << AgentLogText();
    EXPECT_TRUE(user.Alive());
  }
  int rc = -1;
  EXPECT_GE(_agent->Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

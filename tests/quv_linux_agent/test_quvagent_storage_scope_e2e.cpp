// The installed quvagent touches the task's storage and nothing else, end to
// end against the simulated HA server inside the private machine of the
// end-to-end tests (fixture disks over loop devices with real ext4 file
// systems): a start takes away only mounts of the task's own disks from its
// access paths, paths compare as the kernel resolves them, the volume requests
// order nested paths as start and stop do, and the quorum disk's stop-all ends
// only the users of the task's volumes.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bl_test_support.h"
#include "quv_hasim_qdisk.h"
#include "quv_hasim_server.h"
#include "quv_test_ask.h"
#include "quv_test_disks.h"
#include "quv_test_e2e.h"
#include "quv_test_qdisk_e2e.h"
#include "quv_test_storage_json.h"

namespace {

using std::chrono::seconds;
using namespace quvtest;

const uint64_t kPart1 = 2048, kPart2 = 24576;  // partition starts, in 512-byte sectors
const char kSerialA[] = "SCOPE-A";             // sdq: partitions 1 and 2
const char kSerialB[] = "SCOPE-B";             // sdr: partition 1
const char kSerialC[] = "SCOPE-C";             // sds: partition 1, never the task's

// One volume at one path, the only form these scenarios need.
struct Vol {
  std::string name;
  uint64_t offset;
  std::string path;
};
struct Disk {
  std::string serial;
  std::string name;  // the disk name the volume requests go by
  std::vector<Vol> vols;
};

std::string Storage(const std::vector<Disk>& disks, int expected) {
  std::vector<StorageDisk> list;
  for (const Disk& d : disks) {
    StorageDisk disk{d.serial, d.name, {}};
    for (const Vol& v : d.vols) disk.vols.push_back({v.name, v.offset, {v.path}});
    list.push_back(disk);
  }
  return StorageList(list, expected);
}

dev_t NodeOf(const std::string& dev) {
  struct stat st;
  return stat(dev.c_str(), &st) == 0 ? st.st_rdev : static_cast<dev_t>(-1);
}

// The file system a path shows (0 when it cannot be looked at).
dev_t Shows(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 ? st.st_dev : 0;
}

void Unmount(const std::string& dir) {
  while (umount2(dir.c_str(), MNT_DETACH) == 0) {
  }
}

FixtureDisk Partitioned(const std::string& name, const std::string& serial, bool two) {
  FixtureDisk d = ScsiDisk(name, serial, "", 65536);
  d.parts = {{1, kPart1, 20480, 0x83, "ext4", true, {}}};
  if (two) d.parts.push_back({2, kPart2, 20480, 0x83, "ext4", true, {}});
  return d;
}

class StorageScopeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentState();
    ASSERT_TRUE(_disks.Add(Partitioned("sdq", kSerialA, true)));
    ASSERT_TRUE(_disks.Add(Partitioned("sdr", kSerialB, false)));
    ASSERT_TRUE(_disks.Add(Partitioned("sds", kSerialC, false)));
    _a1 = NodeOf("/dev/sdq1");
    _a2 = NodeOf("/dev/sdq2");
    _b1 = NodeOf("/dev/sdr1");
  }
  void TearDown() override {
    for (const std::string& dir : _made) Unmount(dir);
  }
  // A directory under the machine's private /run, unmounted at the end.
  std::string Dir(const std::string& name) {
    const std::string dir = "/run/quv-scope/" + name;
    ShOk("mkdir -p '" + dir + "'");
    _made.insert(_made.begin(), dir);
    return dir;
  }

  DiskFixtures _disks;
  dev_t _a1 = 0, _a2 = 0, _b1 = 0;
  std::vector<std::string> _made;
};

// One run of the agent, many facts. A start leaves alone whatever is mounted
// at an access path that is not the task's (another task's volume, busy or
// not, a tmpfs or another disk mounted by hand) and answers 6044; it takes a
// disk of its own mounted by hand and mounts it once; it refuses a path given
// to two volumes. Paths written "P/" read running, and an inner path that
// reaches the outer one through a link or ".", listed first, is mounted after
// it. The volume requests mount and unmount nested paths in both orders.
TEST_F(StorageScopeE2E, AStartTakesOnlyTheTasksOwnMountsAndPathsCompareAsTheKernelNamesThem) {
  quv::QuvHaSimServer server{quv::QuvHaSimConfig()};
  ASSERT_TRUE(server.Start()) << server.LastError();
  AgentSetup s;
  s.port = server.Port();
  WriteAgentConfig(s);
  AgentRun agent({});
  ASSERT_TRUE(server.WaitForHandshake(seconds(20))) << agent.Err();
  ServerAsk ask(server, seconds(90));
  auto request = [&](int code, const std::vector<Disk>& disks, int expected = 1) {
    return ask(ControlRequest(4, code, Storage(disks, expected)))["error_code"].asInt();
  };

  // Two tasks with one access path.
  const std::string p = Dir("p");
  const std::vector<Disk> t1 = {{kSerialA, "", {{"sdq1", kPart1, p}}}};
  const std::vector<Disk> t2 = {{kSerialB, "", {{"sdr1", kPart1, p}}}};
  ASSERT_EQ(0, request(5, t1));
  ASSERT_EQ(0, request(9, t1)) << AgentLogText();
  ASSERT_EQ(_a1, Shows(p));
  EXPECT_EQ(0, request(5, t2));
  EXPECT_EQ(6044, request(9, t2)) << "another task's volume is at the path";
  EXPECT_EQ(_a1, Shows(p));
  EXPECT_EQ(1, MountCount(p));
  {
    DirectoryHolder busy(p);
    EXPECT_EQ(6044, request(9, t2)) << "whether or not someone works in it";
    EXPECT_TRUE(busy.Alive());
  }
  Json::Value status = ask(ControlRequest(4, 10, Storage(t1, 1)));
  EXPECT_EQ(1, status["storage"][0]["current_status"].asInt()) << status;
  EXPECT_NE(AgentLogText().find("/dev/sdq1 is mounted at the access path " + p + " and is not a volume of the task"),
            std::string::npos)
      << AgentLogText();

  // Mounts of the administrator's: a tmpfs and a disk that is no task's.
  const std::string q = Dir("q"), r = Dir("r");
  ASSERT_EQ(0, mount("tmpfs", q.c_str(), "tmpfs", 0, nullptr));
  Spit(q + "/kept", "x");
  ASSERT_EQ(0, mount("/dev/sds1", r.c_str(), "ext4", 0, nullptr));
  EXPECT_EQ(6044, request(9, {{kSerialB, "", {{"sdr1", kPart1, q}}}}));
  EXPECT_EQ("x", Slurp(q + "/kept"));
  EXPECT_EQ(6044, request(9, {{kSerialB, "", {{"sdr1", kPart1, r}}}}));
  EXPECT_EQ(NodeOf("/dev/sds1"), Shows(r));
  EXPECT_EQ(1, MountCount(q));
  EXPECT_EQ(1, MountCount(r));

  // The task's own disk mounted by hand at its path: started, mounted once.
  const std::string own = Dir("own");
  ASSERT_EQ(0, mount("/dev/sdr1", own.c_str(), "ext4", 0, nullptr));
  EXPECT_EQ(0, request(9, {{kSerialB, "", {{"sdr1", kPart1, own}}}})) << AgentLogText();
  EXPECT_EQ(1, MountCount(own));
  EXPECT_EQ(_b1, Shows(own));
  EXPECT_EQ(0, request(8, {{kSerialB, "", {{"sdr1", kPart1, own}}}}, 2));

  // One path given to two volumes (written two ways): nothing is mounted.
  const std::string v = Dir("v");
  EXPECT_EQ(6044, request(9, {{kSerialA, "", {{"sdq2", kPart2, v}}}, {kSerialB, "", {{"sdr1", kPart1, v + "/"}}}}));
  EXPECT_EQ(0, MountCount(v));

  // "P/" reads running.
  ASSERT_EQ(0, request(8, t1, 2));
  const std::vector<Disk> slash = {{kSerialA, "", {{"sdq1", kPart1, p + "/"}}}};
  ASSERT_EQ(0, request(9, slash)) << AgentLogText();
  status = ask(ControlRequest(4, 10, Storage(slash, 1)));
  EXPECT_EQ(1, status["storage"][0]["current_status"].asInt()) << status;
  status = ask(ControlRequest(4, 10, Storage({{kSerialA, "", {{"sdq1", kPart1, "/run//quv-scope/./p"}}}}, 1)));
  EXPECT_EQ(1, status["storage"][0]["current_status"].asInt()) << status;
  ASSERT_EQ(0, request(8, slash, 2)) << AgentLogText();

  // Inner paths that reach the outer one through a link and through "..",
  // listed before it.
  const std::string o = Dir("o"), x = Dir("x");
  unlink("/run/quv-scope/lnk");
  ASSERT_EQ(0, symlink(o.c_str(), "/run/quv-scope/lnk"));
  const std::vector<Disk> nested = {{kSerialB, "", {{"sdr1", kPart1, "/run/quv-scope/lnk/m"}}},
                                    {kSerialA, "", {{"sdq2", kPart2, x + "/../o/n"}, {"sdq1", kPart1, o}}}};
  _made.insert(_made.begin(), {o + "/m", o + "/n"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "start" : "start again");
    EXPECT_EQ(0, request(9, nested)) << AgentLogText();
    EXPECT_EQ(_a1, Shows(o));
    EXPECT_EQ(_b1, Shows(o + "/m"));
    EXPECT_EQ(_a2, Shows(o + "/n"));
    EXPECT_EQ(1, MountCount(o));
  }
  EXPECT_EQ(0, request(8, nested, 2)) << AgentLogText();
  EXPECT_EQ(0, MountCount(o) + MountCount(o + "/m") + MountCount(o + "/n"));

  // The volume requests, by disk name, with nested paths in both orders.
  const std::string n = Dir("nv");
  const Disk outer = {"", "sdq", {{"sdq1", kPart1, n}}}, inner = {"", "sdr", {{"sdr1", kPart1, n + "/m"}}};
  _made.insert(_made.begin(), n + "/m");
  for (bool inner_first : {true, false}) {
    SCOPED_TRACE(inner_first ? "inner path listed first" : "outer path listed first");
    const std::vector<Disk> both = inner_first ? std::vector<Disk>{inner, outer} : std::vector<Disk>{outer, inner};
    EXPECT_EQ(0, request(12, both)) << AgentLogText();
    EXPECT_EQ(_a1, Shows(n));
    EXPECT_EQ(_b1, Shows(n + "/m"));
    EXPECT_EQ(0, request(11, both)) << AgentLogText();
    EXPECT_EQ(0, MountCount(n) + MountCount(n + "/m"));
  }

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
}

// Volumes at P and P/oradata, and inside them mounts of the host's own: a
// folder of a tmpfs bound at P/oradata/tmp, a folder of the root file system
// bound at P/tmp. The stop-all the server writes on the quorum disk releases
// the volumes and answers 0; it ends the volumes' users and nobody else: not
// the users of the bound folders, nor anybody elsewhere on their file systems,
// the agent itself included (its working directory is on the root file
// system). Run in a PID namespace of its own, so a kill by file system ends
// nothing outside it.
TEST_F(StorageScopeE2E, TheStopAllEndsOnlyTheUsersOfTheTasksVolumes) {
  const std::string p = Dir("sa"), inner = p + "/oradata", shared = Dir("shared");
  TempDir on_root;  // a folder of the root file system
  E2EQdisk qd;
  qd.name = "sdp";
  qd.serial = "SCOPE-QD";
  ASSERT_TRUE(_disks.Add(ScsiDisk(qd.name, qd.serial, "", qd.sectors)));
  const int rc = RunAgentInPrivatePidNamespace([&](quv::QuvHaSimServer& server, ServerAsk& ask) {
    const std::string task =
        Storage({{kSerialA, "", {{"sdq1", kPart1, p}}}, {kSerialB, "", {{"sdr1", kPart1, inner}}}}, 1);
    EXPECT_EQ(0, ask(ControlRequest(4, 5, task))["error_code"].asInt());
    EXPECT_EQ(0, ask(ControlRequest(4, 9, task))["error_code"].asInt()) << AgentLogText();
    if (Shows(inner) != _b1) return 92;

    ShOk("mkdir -p '" + inner + "/tmp' '" + p + "/tmp' '" + on_root / "bound" + "' '" + on_root / "other" + "'");
    if (mount("tmpfs", shared.c_str(), "tmpfs", 0, nullptr) != 0) return 93;
    ShOk("mkdir -p '" + shared + "/bound' '" + shared + "/other'");
    if (mount((shared + "/bound").c_str(), (inner + "/tmp").c_str(), nullptr, MS_BIND, nullptr) != 0) return 94;
    if (mount((on_root / "bound").c_str(), (p + "/tmp").c_str(), nullptr, MS_BIND, nullptr) != 0) return 95;
    DirectoryHolder in_outer(p), in_inner(inner);
    DirectoryHolder in_tmpfs_bind(inner + "/tmp"), on_tmpfs(shared + "/other");
    DirectoryHolder in_root_bind(p + "/tmp"), on_root_fs(on_root / "other");

    quv::QuvHaSimQdisk qdisk(_disks.ImageOf(qd.name), qd.offset);
    const Json::Value added = ask(ControlRequest(
        4, 3, ",\"serial_id\":\"" + qd.serial + "\",\"offset\":\"" + std::to_string(qd.offset) + "\""));
    if (added["error_code"].asInt() != 0) return 96;
    uint64_t counter = 0;
    if (!WaitUntil([&]() { return qdisk.ReadHeartbeat(&counter) && counter >= 1; }, 15 * 1000)) return 97;
    uint32_t result = 1;
    EXPECT_TRUE(StopAllThroughQdisk(_disks, server, qd, 7, &result, 90 * 1000)) << AgentLogText();
    EXPECT_EQ(0u, result) << AgentLogText();
    EXPECT_EQ(0, MountCount(p) + MountCount(inner)) << "the task's volumes are released";
    EXPECT_TRUE(in_outer.WasKilled());
    EXPECT_TRUE(in_inner.WasKilled());
    EXPECT_TRUE(in_tmpfs_bind.LivesOn());
    EXPECT_TRUE(on_tmpfs.LivesOn());
    EXPECT_TRUE(in_root_bind.LivesOn());
    EXPECT_TRUE(on_root_fs.LivesOn());
    Unmount(shared);
    return 0;
  });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

// The disks of tasks deleted while running, end to end with the installed
// quvagent against the simulated HA server inside the private machine of the
// end-to-end tests (fixture disks over loop devices with real ext4 file
// systems): the quorum disk's stop-all releases such a disk only while it is
// still mounted where the task left it.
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

const uint64_t kPart1 = 2048;  // the partition's start, in 512-byte sectors

// The file system a path shows (0 when it cannot be looked at).
dev_t Shows(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 ? st.st_dev : 0;
}

dev_t NodeOf(const std::string& dev) {
  struct stat st;
  return stat(dev.c_str(), &st) == 0 ? st.st_rdev : static_cast<dev_t>(-1);
}

FixtureDisk OnePartition(const std::string& name, const std::string& serial) {
  FixtureDisk d = ScsiDisk(name, serial, "", 65536);
  d.parts = {{1, kPart1, 20480, 0x83, "ext4", true, {}}};
  return d;
}

// Two tasks run, each with one disk, and both are deleted while running. The
// administrator then unmounts the first one's volume from its access path by
// hand, mounts it at a folder of his own and works there with a shell; the
// second one's stays where its task left it. The stop-all the server writes
// on the quorum disk answers 0, releases the second disk and leaves the first
// alone: still mounted at the administrator's folder, the shell alive, and
// the log says it is forgotten. Run in a PID namespace of its own, so a wrong
// kill ends nothing outside it.
TEST(DeletedTaskE2E, TheStopAllReleasesADeletedDiskOnlyWhereTheTaskLeftIt) {
  ResetAgentState();
  DiskFixtures disks;
  ASSERT_TRUE(disks.Add(OnePartition("sdq", "DELETED-A")));
  ASSERT_TRUE(disks.Add(OnePartition("sdr", "DELETED-B")));
  E2EQdisk qd;
  qd.name = "sdp";
  qd.serial = "DELETED-QD";
  ASSERT_TRUE(disks.Add(ScsiDisk(qd.name, qd.serial, "", qd.sectors)));
  const dev_t a1 = NodeOf("/dev/sdq1");
  const std::string p = "/run/quv-deleted/p", q = "/run/quv-deleted/q", h = "/run/quv-deleted/admin";
  ASSERT_TRUE(ShOk("mkdir -p '" + p + "' '" + q + "' '" + h + "'"));

  const int rc = RunAgentInPrivatePidNamespace([&](quv::QuvHaSimServer& server, ServerAsk& ask) {
    const std::string task_a = StorageList({{"DELETED-A", "", {{"sdq1", kPart1, {p}}}}}, 1);
    const std::string task_b = StorageList({{"DELETED-B", "", {{"sdr1", kPart1, {q}}}}}, 1);
    for (const std::string& task : {task_a, task_b}) {
      EXPECT_EQ(0, ask(ControlRequest(4, 5, task))["error_code"].asInt());
      EXPECT_EQ(0, ask(ControlRequest(4, 9, task))["error_code"].asInt()) << AgentLogText();
      EXPECT_EQ(0, ask(ControlRequest(4, 6, task))["error_code"].asInt());
    }
    if (Shows(p) != a1 || MountCount(q) != 1) return 92;

    // The administrator's maintenance of the first disk.
    if (umount2(p.c_str(), 0) != 0) return 93;
    if (mount("/dev/sdq1", h.c_str(), "ext4", 0, nullptr) != 0) return 94;
    DirectoryHolder shell(h);

    quv::QuvHaSimQdisk qdisk(disks.ImageOf(qd.name), qd.offset);
    const Json::Value added = ask(ControlRequest(
        4, 3, ",\"serial_id\":\"" + qd.serial + "\",\"offset\":\"" + std::to_string(qd.offset) + "\""));
    if (added["error_code"].asInt() != 0) return 95;
    uint64_t counter = 0;
    if (!WaitUntil([&]() { return qdisk.ReadHeartbeat(&counter) && counter >= 1; }, 15 * 1000)) return 96;
    uint32_t result = 1;
    EXPECT_TRUE(StopAllThroughQdisk(disks, server, qd, 7, &result, 90 * 1000)) << AgentLogText();
    EXPECT_EQ(0u, result) << AgentLogText();
    EXPECT_EQ(0, MountCount(q)) << "the disk left where its task left it is released";
    EXPECT_EQ(1, MountCount(h)) << AgentLogText();
    EXPECT_EQ(a1, Shows(h));
    EXPECT_TRUE(shell.LivesOn());
    const std::string log = AgentLogText();
    EXPECT_NE(log.find("disk[DELETED-A] of a task deleted while running is no longer mounted where it was when its "
                       "task was deleted[" +
                       p + "]: it is forgotten"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("deleted while running[DELETED-B]"), std::string::npos) << log;
    while (umount2(h.c_str(), MNT_DETACH) == 0 || umount2(p.c_str(), MNT_DETACH) == 0 ||
           umount2(q.c_str(), MNT_DETACH) == 0) {
    }
    return 0;
  });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
}

// Two tasks whose access paths reach their volume's folder another way than
// the mount table writes it: one through a link to P, one as "Q/sub/..".
// Each is started with a user in it and deleted while running, with no check
// in between. The stop-all the server writes on the quorum disk releases both
// (their users killed) and answers 0 only once neither volume is mounted.
// Run in a PID namespace of its own, so a wrong kill ends nothing outside it.
TEST(DeletedTaskE2E, ADeletedTaskWhosePathGoesThroughALinkOrDotDotIsReleased) {
  ResetAgentState();
  DiskFixtures disks;
  ASSERT_TRUE(disks.Add(OnePartition("sdq", "DELETED-L")));
  ASSERT_TRUE(disks.Add(OnePartition("sdr", "DELETED-D")));
  E2EQdisk qd;
  qd.name = "sdp";
  qd.serial = "DELETED-QD2";
  ASSERT_TRUE(disks.Add(ScsiDisk(qd.name, qd.serial, "", qd.sectors)));
  const std::string root = "/run/quv-deleted-ways", p = root + "/p", q = root + "/q", lnk = root + "/nest/lnk";
  ASSERT_TRUE(ShOk("mkdir -p '" + p + "' '" + q + "/sub' '" + root + "/nest' && ln -s '" + p + "' '" + lnk + "'"));

  const int rc = RunAgentInPrivatePidNamespace([&](quv::QuvHaSimServer& server, ServerAsk& ask) {
    const std::string through_link = StorageList({{"DELETED-L", "", {{"sdq1", kPart1, {lnk}}}}}, 1);
    const std::string dot_dot = StorageList({{"DELETED-D", "", {{"sdr1", kPart1, {q + "/sub/.."}}}}}, 1);
    for (const std::string& task : {through_link, dot_dot}) {
      EXPECT_EQ(0, ask(ControlRequest(4, 5, task))["error_code"].asInt());
      EXPECT_EQ(0, ask(ControlRequest(4, 9, task))["error_code"].asInt()) << AgentLogText();
    }
    if (MountCount(p) != 1 || MountCount(q) != 1) return 92;
    DirectoryHolder user_p(p), user_q(q);
    for (const std::string& task : {through_link, dot_dot}) {
      EXPECT_EQ(0, ask(ControlRequest(4, 6, task))["error_code"].asInt());
    }

    quv::QuvHaSimQdisk qdisk(disks.ImageOf(qd.name), qd.offset);
    const Json::Value added = ask(ControlRequest(
        4, 3, ",\"serial_id\":\"" + qd.serial + "\",\"offset\":\"" + std::to_string(qd.offset) + "\""));
    if (added["error_code"].asInt() != 0) return 95;
    uint64_t counter = 0;
    if (!WaitUntil([&]() { return qdisk.ReadHeartbeat(&counter) && counter >= 1; }, 15 * 1000)) return 96;
    uint32_t result = 1;
    EXPECT_TRUE(StopAllThroughQdisk(disks, server, qd, 7, &result, 90 * 1000)) << AgentLogText();
    EXPECT_EQ(0u, result) << AgentLogText();
    EXPECT_EQ(0, MountCount(p)) << AgentLogText();
    EXPECT_EQ(0, MountCount(q)) << AgentLogText();
    EXPECT_TRUE(user_p.WasKilled());
    EXPECT_TRUE(user_q.WasKilled());
    EXPECT_NE(AgentLogText().find("deleted while running[DELETED-L,DELETED-D]"), std::string::npos) << AgentLogText();
    while (umount2(p.c_str(), MNT_DETACH) == 0 || umount2(q.c_str(), MNT_DETACH) == 0) {
    }
    return 0;
  });
  EXPECT_EQ(0, rc) << "137 is the test's own process killed";
  ShOk("rm -rf '" + root + "'");
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

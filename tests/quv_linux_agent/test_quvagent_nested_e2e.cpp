// The installed quvagent with a task whose volumes are mounted one inside
// another (one at P, one at P/m), end to end against the simulated HA server,
// inside the private machine of the end-to-end tests: fixture disks over loop
// devices with real ext4 file systems, and a quorum disk for the stop-all.
// Each layout is run through start, start again, stop, start and the stop-all
// that the server writes on the quorum disk during an outage.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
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

struct Vol {
  const char* name;
  uint64_t offset;
  bool inner;  // at P/m, else at P
};
struct Disk {
  const char* serial;
  std::vector<Vol> vols;
};
// A layout: the "storage" list in message order, and the partitions at P and
// at P/m.
struct Layout {
  const char* name;
  std::vector<Disk> disks;
  const char* outer_dev;
  const char* inner_dev;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

const char kSerialA[] = "NEST-A";  // sdq: partitions 1 and 2
const char kSerialB[] = "NEST-B";  // sdr: partition 1

std::string Storage(const std::vector<Disk>& disks, const std::string& p, int expected) {
  std::vector<StorageDisk> list;
  for (const Disk& d : disks) {
    StorageDisk disk{d.serial, "", {}};
    for (const Vol& v : d.vols) disk.vols.push_back({v.name, v.offset, {v.inner ? p + "/m" : p}});
    list.push_back(disk);
  }
  return StorageList(list, expected);
}

// The device whose file system a file written through `dir` lands on; 0 when
// it cannot be written.
dev_t LandsOn(const std::string& dir) {
  const std::string file = dir + "/landed";
  Spit(file, "x");
  struct stat st;
  const dev_t dev = stat(file.c_str(), &st) == 0 ? st.st_dev : 0;
  unlink(file.c_str());
  return dev;
}

dev_t NodeOf(const std::string& dev) {
  struct stat st;
  return stat(dev.c_str(), &st) == 0 ? st.st_rdev : static_cast<dev_t>(-1);
}

class NestedE2E : public ::testing::TestWithParam<Layout> {};

// After each step: the answer, what the mount table holds at P and P/m, and
// the device a file written through each lands on.
TEST_P(NestedE2E, StartStartAgainStopAndStopAllFromTheQuorumDisk) {
  const Layout& layout = GetParam();
  ResetAgentState();
  DiskFixtures disks;
  FixtureDisk a = ScsiDisk("sdq", kSerialA, "", 65536);
  a.parts = {{1, kPart1, 20480, 0x83, "ext4", true, {}}, {2, kPart2, 20480, 0x83, "ext4", true, {}}};
  ASSERT_TRUE(disks.Add(a));
  FixtureDisk b = ScsiDisk("sdr", kSerialB, "", 65536);
  b.parts = {{1, kPart1, 20480, 0x83, "ext4", true, {}}};
  ASSERT_TRUE(disks.Add(b));
  const std::string p = "/run/quv-nested/p", m = p + "/m";
  const dev_t outer = NodeOf(layout.outer_dev), inner = NodeOf(layout.inner_dev);

  quv::QuvHaSimServer server{quv::QuvHaSimConfig()};
  ASSERT_TRUE(server.Start()) << server.LastError();
  AgentSetup s;
  s.port = server.Port();
  WriteAgentConfig(s);
  AgentRun agent({});
  ASSERT_TRUE(server.WaitForHandshake(seconds(20))) << agent.Err();
  ServerAsk ask(server, seconds(90));
  auto request = [&](int code, int expected) {
    return ask(ControlRequest(4, code, Storage(layout.disks, p, expected)))["error_code"].asInt();
  };
  auto mounted_as_shown = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(1, MountCount(p)) << AgentLogText();
    EXPECT_EQ(1, MountCount(m)) << AgentLogText();
    EXPECT_EQ(outer, LandsOn(p));
    EXPECT_EQ(inner, LandsOn(m)) << "written through P/m, it lands on the inner volume";
  };

  ASSERT_EQ(0, request(5, 1));
  EXPECT_EQ(0, request(9, 1)) << AgentLogText();
  mounted_as_shown("start");
  EXPECT_EQ(0, request(9, 1)) << AgentLogText();
  mounted_as_shown("start again");
  EXPECT_EQ(0, request(8, 2)) << AgentLogText();
  EXPECT_EQ(0, MountCount(p) + MountCount(m)) << "after the stop";

  // Started again, in use, then released by the stop-all the server writes on
  // the quorum disk while its link is down.
  EXPECT_EQ(0, request(9, 1)) << AgentLogText();
  mounted_as_shown("start after the stop");
  DirectoryHolder in_outer(p), in_inner(m);
  E2EQdisk qd;
  qd.name = "sdp";
  qd.serial = "NEST-QD";
  ASSERT_TRUE(AssignQdisk(disks, server, qd, 1000));
  uint32_t result = 1;
  EXPECT_TRUE(StopAllThroughQdisk(disks, server, qd, 9, &result)) << AgentLogText();
  EXPECT_EQ(0u, result) << AgentLogText();
  EXPECT_EQ(0, MountCount(p) + MountCount(m)) << "after the stop-all";
  EXPECT_TRUE(in_inner.WasKilled());
  EXPECT_TRUE(in_outer.WasKilled());

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NestedE2E,
    ::testing::Values(
        Layout{"OuterDiskFirst", {{kSerialA, {{"sdq1", kPart1, false}}}, {kSerialB, {{"sdr1", kPart1, true}}}},
               "/dev/sdq1", "/dev/sdr1"},
        Layout{"InnerDiskFirst", {{kSerialB, {{"sdr1", kPart1, true}}}, {kSerialA, {{"sdq1", kPart1, false}}}},
               "/dev/sdq1", "/dev/sdr1"},
        Layout{"OneDiskInnerPartitionFirst", {{kSerialA, {{"sdq2", kPart2, true}, {"sdq1", kPart1, false}}}},
               "/dev/sdq1", "/dev/sdq2"}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

// The virtual-IP link probe on a veth pair in the program's own network
// namespace, with the real "ip" and "ethtool".
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quv_agent_util_linux.h"
#include "quv_test_netns.h"

using quvtest::Sh;

namespace {

const char kMac0[] = "02:52:00:00:00:20";
const char kMac1[] = "02:52:00:00:00:21";

// PATH pointing at an empty directory for the life of the object: a host
// without ethtool.
class PathWithoutTools {
 public:
  PathWithoutTools() {
    char tmpl[] = "/tmp/quv-empty-path-XXXXXX";
    _dir = mkdtemp(tmpl) ? tmpl : "/nonexistent";
    const char* old = getenv("PATH");
    _old = old ? old : "";
    setenv("PATH", _dir.c_str(), 1);
  }
  ~PathWithoutTools() {
    setenv("PATH", _old.c_str(), 1);
    rmdir(_dir.c_str());
  }

 private:
  std::string _dir;
  std::string _old;
};

class LinkProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quvtest::InPrivateNetNamespace()) GTEST_SKIP() << "needs root and namespaces";
    if (Sh("command -v ethtool >/dev/null") != 0) GTEST_SKIP() << "ethtool is not installed";
    _veth.reset(new quvtest::VethPair("pv0", kMac0, "pv1", kMac1));
    ASSERT_TRUE(_veth->ok());
    ASSERT_EQ(0, Sh("ip addr add 192.168.88.10/24 dev pv0"));
    ASSERT_EQ(0, Sh("ip addr add 192.168.88.20/24 dev pv0 label pv0:1"));
  }
  void TearDown() override { _veth.reset(); }

  static uint32_t Probe(const std::string& ip, const std::string& mac) {
    QuvNetInfo entry;
    entry.ip = ip;
    entry.mac = mac;
    entry.expected_status = HA_RES_STATUS_RUNNING;
    entry.cur_status = HA_RES_STATUS_UNKOWN;
    EXPECT_EQ(1, QUvAgentNetUtil::CheckIpStatus(entry)) << ip;
    return entry.cur_status;
  }

  std::unique_ptr<quvtest::VethPair> _veth;
};

TEST_F(LinkProbeTest, ResultTableWithLinkUp) {
  struct Row {
    const char* ip;
    const char* mac;
    uint32_t status;
  } rows[] = {
      {"192.168.88.10", kMac0, HA_RES_STATUS_RUNNING},
      // An alias is probed with its adapter's link, whatever MAC the entry names.
      {"192.168.88.20", "02:00:00:00:00:99", HA_RES_STATUS_RUNNING},
      {"192.168.88.99", kMac0, HA_RES_STATUS_NOT_RUNNING},
      // A prefix of a configured address is not that address.
      {"192.168.88.1", kMac0, HA_RES_STATUS_NOT_RUNNING},
      {"192.168.88.99", "02:00:00:00:00:99", HA_RES_STATUS_NOT_AVAILABLE},
      // Upper-case MAC text names no adapter.
      {"192.168.88.99", "02:52:00:00:00:2A", HA_RES_STATUS_NOT_AVAILABLE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.status, Probe(row.ip, row.mac)) << row.ip << " " << row.mac;
  }
}

TEST_F(LinkProbeTest, LinkDownMakesEveryEntryNotAvailable) {
  ASSERT_EQ(0, Sh("ip link set pv1 down"));
  EXPECT_EQ(HA_RES_STATUS_NOT_AVAILABLE, Probe("192.168.88.10", kMac0));
  EXPECT_EQ(HA_RES_STATUS_NOT_AVAILABLE, Probe("192.168.88.20", kMac0));
  EXPECT_EQ(HA_RES_STATUS_NOT_AVAILABLE, Probe("192.168.88.99", kMac0));
  ASSERT_EQ(0, Sh("ip link set pv1 up"));
  EXPECT_EQ(HA_RES_STATUS_RUNNING, Probe("192.168.88.10", kMac0));
}

TEST_F(LinkProbeTest, HostWithoutEthtoolGivesNotAvailable) {
  PathWithoutTools no_tools;
  EXPECT_EQ(HA_RES_STATUS_NOT_AVAILABLE, Probe("192.168.88.10", kMac0));
  EXPECT_EQ(HA_RES_STATUS_NOT_AVAILABLE, Probe("192.168.88.99", kMac0));
}

TEST_F(LinkProbeTest, AddressOnTwoAdaptersUsesTheFirstListed) {
  // The listing goes by interface index: pv0 comes before pw0.
  quvtest::VethPair second("pw0", "02:52:00:00:00:30", "pw1", "02:52:00:00:00:31");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(0, Sh("ip addr add 192.168.88.10/24 dev pw0"));
  ASSERT_EQ(0, Sh("ip link set pw1 down"));
  EXPECT_EQ(HA_RES_STATUS_RUNNING, Probe("192.168.88.10", kMac0));
  ASSERT_EQ(0, Sh("ip link set pw1 up && ip link set pv1 down"));
  EXPECT_EQ(HA_RES_STATUS_NOT_AVAILABLE, Probe("192.168.88.10", kMac0));
}

TEST(LinkProbeStubs, DoNothing) {
  QuvNetInfo entry;
  std::vector<QuvAdapterInfo> adapters;
  EXPECT_TRUE(QUvAgentNetUtil::SetAdapterInfo(entry));
  EXPECT_TRUE(QUvAgentNetUtil::GetLocalAdapterInfo(adapters));
  EXPECT_EQ(0, QUvAgentNetUtil::RestartAdapter(entry));
  EXPECT_TRUE(adapters.empty());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the namespaces belong to the whole process.
  if (!quvtest::EnterPrivateNetNamespace()) {
    fprintf(stderr, "network namespace tests will be skipped\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Adapter scan, aliases and routes on real kernel objects: the program moves
// into its own network and mount namespaces before any thread starts and
// works on a veth pair there.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <algorithm>

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_network_mgt.h"
#include "quv_test_netns.h"

using quvtest::Sh;

namespace {

// Locally administered MAC addresses (first octet 02) for the two veth ends. AddIP and DelIP pick
// the adapter by this text, and the scan tests compare it with the macaddr field.
const char kMac0[] = "02:51:00:00:00:10";
const char kMac1[] = "02:51:00:00:00:11";

bool HasRoute(const std::string& ifname, const std::string& dest_hex, const std::string& gw_hex,
              int metric) {
  for (const quvtest::KernelRoute& r : quvtest::KernelRoutes()) {
    if (r.ifname == ifname && r.dest_hex == dest_hex && r.gateway_hex == gw_hex &&
        r.metric == metric) {
      return true;
    }
  }
  return false;
}

// Routes that SetUp and the tests add through ip carry no metric 99. The tests expect that metric
// on routes AddIP adds, so this count tells whether AddIP added any route.
int CountRoutesWithMetric(int metric) {
  int n = 0;
  // The comparison converts to 1 or 0, so each matching route adds one.
  for (const quvtest::KernelRoute& r : quvtest::KernelRoutes()) n += (r.metric == metric);
  return n;
}

// Returns a pointer into nics, valid only while that vector lives unchanged, or nullptr when no
// adapter has that name. Callers assert non-null before use.
const bl::BlNicInfo* FindNic(const std::vector<bl::BlNicInfo>& nics, const std::string& name) {
  for (const bl::BlNicInfo& nic : nics) {
    if (nic.name == name) return &nic;
  }
  return nullptr;
}

// qv0 (192.168.77.10/24, default route through 192.168.77.1) and its peer
// qv1 (10.2.0.1/24, no route through a gateway).
class NetworkMgtTest : public ::testing::Test {
 protected:
  // Runs before each test. Without the private namespace the fixture is skipped instead of
  // touching the host's adapters. The addresses go on before the default route because the kernel
  // accepts a gateway only on a network already reachable through the device.
  void SetUp() override {
    if (!quvtest::InPrivateNetNamespace()) GTEST_SKIP() << "needs root and namespaces";
    _veth.reset(new quvtest::VethPair("qv0", kMac0, "qv1", kMac1));
    ASSERT_TRUE(_veth->ok());
    ASSERT_EQ(0, Sh("ip addr add 192.168.77.10/24 dev qv0"));
    ASSERT_EQ(0, Sh("ip addr add 10.2.0.1/24 dev qv1"));
    ASSERT_EQ(0, Sh("ip route add default via 192.168.77.1 dev qv0"));
  }
  // Destroys the pair after every test, so the next SetUp can create qv0 and qv1 again under the
  // same names.
  void TearDown() override { _veth.reset(); }

  std::unique_ptr<quvtest::VethPair> _veth;
};

TEST_F(NetworkMgtTest, ScanListsAdaptersAddressesAndGateways) {
  // The label gives qv0 a second IPv4 entry whose ifname is qv0:1, not qv0.
  ASSERT_EQ(0, Sh("ip addr add 192.168.77.20/24 dev qv0 label qv0:1"));
  ASSERT_EQ(0, Sh("ip route add 10.0.0.0/8 via 192.168.77.254"));
  std::vector<bl::BlNicInfo> nics;
  ASSERT_TRUE(bl::NetWorkMgt::ScanAllNetWorkInfo(nics));

  const bl::BlNicInfo* lo = FindNic(nics, "lo");
  ASSERT_NE(nullptr, lo);
  EXPECT_EQ("00:00:00:00:00:00", lo->macaddr);
  EXPECT_EQ("null", lo->regname);
  bool has_127 = false, has_v6 = false;
  for (const bl::IPInfo& a : lo->ipinfo_list) {
    has_127 |= (a.ip == "127.0.0.1" && a.mask == "255.0.0.0" && a.ifname == "lo");
    has_v6 |= (a.ip == "::1");
  }
  EXPECT_TRUE(has_127);
  EXPECT_TRUE(has_v6);

  const bl::BlNicInfo* qv0 = FindNic(nics, "qv0");
  ASSERT_NE(nullptr, qv0);
  EXPECT_EQ(kMac0, qv0->macaddr);
  std::vector<std::string> v4;
  for (const bl::IPInfo& a : qv0->ipinfo_list) {
    // Only entries with a dot count as IPv4 here, which leaves out any IPv6 address of qv0 such as
    // a link-local one. The vector comparison below also fixes the order: primary address first,
    // then the alias.
    if (a.ip.find('.') != std::string::npos) v4.push_back(a.ifname + " " + a.ip + " " + a.mask);
  }
  EXPECT_EQ((std::vector<std::string>{"qv0 192.168.77.10 255.255.255.0",
                                      "qv0:1 192.168.77.20 255.255.255.0"}),
            v4);
  // A set, since only which gateways appear is checked, not their order.
  std::set<std::string> gws;
  for (const bl::GatewayInfo& g : qv0->gateway_list) {
    gws.insert(g.ifname + " " + g.gateway + " " + g.dest_sub_net);
  }
  EXPECT_EQ((std::set<std::string>{"qv0 192.168.77.1 0.0.0.0", "qv0 192.168.77.254 10.0.0.0"}),
            gws);

  // qv1 has no route and no address in a gateway's subnet.
  const bl::BlNicInfo* qv1 = FindNic(nics, "qv1");
  ASSERT_NE(nullptr, qv1);
  EXPECT_EQ(kMac1, qv1->macaddr);
  EXPECT_TRUE(qv1->gateway_list.empty());
}

TEST_F(NetworkMgtTest, AdapterWithoutRoutesGetsGatewayOfItsSubnetPerAddress) {
  // Both additions run in one shell joined by &&, so 0 means both succeeded.
  ASSERT_EQ(0, Sh("ip addr add 192.168.77.30/24 dev qv1 && ip addr add 192.168.77.31/24 dev qv1"));
  std::vector<bl::BlNicInfo> nics;
  ASSERT_TRUE(bl::NetWorkMgt::ScanAllNetWorkInfo(nics));
  const bl::BlNicInfo* qv1 = FindNic(nics, "qv1");
  ASSERT_NE(nullptr, qv1);
  ASSERT_EQ(2u, qv1->gateway_list.size());
  for (const bl::GatewayInfo& g : qv1->gateway_list) {
    EXPECT_EQ("qv0", g.ifname);
    EXPECT_EQ("192.168.77.1", g.gateway);
  }
}

// The set-up tool's listing: the same adapters and IPv4 addresses, no IPv6.
TEST_F(NetworkMgtTest, ListingOfIPv4AddressesOnly) {
  // nodad skips duplicate address detection, so the address is listed at once instead of staying
  // tentative. Its /64 should appear as mask ffff:ffff:ffff:ffff::.
  ASSERT_EQ(0, Sh("ip -6 addr add 2001:db8:77::10/64 dev qv0 nodad"));
  // "label ip mask" of every address, IPv4 only when asked.
  auto addresses = [](const std::vector<bl::BlNicInfo>& nics, bool v4_only) {
    std::vector<std::string> out;
    for (const bl::BlNicInfo& nic : nics) {
      for (const bl::IPInfo& a : nic.ipinfo_list) {
        // An entry counts as IPv4 when its text has no colon.
        if (!v4_only || a.ip.find(':') == std::string::npos) {
          out.push_back(a.ifname + " " + a.ip + " " + a.mask);
        }
      }
    }
    return out;
  };
  std::vector<bl::BlNicInfo> both;
  std::vector<bl::BlNicInfo> v4;
  ASSERT_TRUE(bl::NetWorkMgt::ScanAllNetWorkInfo(both));
  ASSERT_TRUE(bl::NetWorkMgt::ScanAllNetWorkInfo(v4, bl::BL_ADDR_IPV4_ONLY));
  const std::vector<std::string> all = addresses(both, false);
  EXPECT_NE(std::find(all.begin(), all.end(), "qv0 2001:db8:77::10 ffff:ffff:ffff:ffff::"),
            all.end());
  // The IPv4-only scan, left unfiltered, must equal the full scan filtered here, in the same
  // order.
  const std::vector<std::string> listed = addresses(v4, false);
  EXPECT_EQ(listed, addresses(both, true));
  EXPECT_NE(std::find(listed.begin(), listed.end(), "qv0 192.168.77.10 255.255.255.0"),
            listed.end());
  // The flag drops addresses, not adapters: both scans list the same adapters in the same order
  // with the same MACs.
  ASSERT_EQ(both.size(), v4.size());
  for (size_t i = 0; i < both.size(); ++i) {
    EXPECT_EQ(both[i].name, v4[i].name);
    EXPECT_EQ(both[i].macaddr, v4[i].macaddr);
  }
}

// The rows show the rules. The new label is the adapter name, a colon and one more than the
// highest numeric suffix among that adapter's labels, or 0 when there is none. So eth0, eth0:0,
// eth0:3 gives eth0:4 in any order, and gaps are not refilled. Labels of other adapters are
// ignored. A non-numeric or empty suffix refuses, and so does a suffix as large as 4294967295. A
// result over 15 characters also refuses: abcdefghijklm:0 fits exactly, but abcdefghijklm:10 does
// not.
TEST(NetworkMgtLabels, NextLabelTable) {
  // Builds a one-adapter scan in which each label becomes one address entry. Address and mask are
  // the same for all, since only the labels matter.
  auto nic = [](const std::string& name, std::vector<std::string> labels) {
    bl::BlNicInfo n;
    n.name = name;
    for (const std::string& l : labels) n.ipinfo_list.push_back({l, "10.0.0.1", "255.0.0.0"});
    return std::vector<bl::BlNicInfo>{n};
  };
  struct Row {
    std::vector<bl::BlNicInfo> scan;
    std::string adapter;
    bool ok;
    std::string label;
  } rows[] = {
      {nic("eth0", {}), "eth0", true, "eth0:0"},
      {nic("eth0", {"eth0"}), "eth0", true, "eth0:0"},
      {nic("eth0", {"eth0", "eth0:0", "eth0:3"}), "eth0", true, "eth0:4"},
      {nic("eth0", {"eth0:3", "eth0:0"}), "eth0", true, "eth0:4"},
      {nic("eth0", {"eth0", "eth0:web"}), "eth0", false, ""},
      {nic("eth0", {"eth0:"}), "eth0", false, ""},
      {nic("eth0", {"eth0:7"}), "eth1", true, "eth1:0"},
      // The kernel's name field holds 15 characters.
      {nic("abcdefghijklm", {}), "abcdefghijklm", true, "abcdefghijklm:0"},
      {nic("abcdefghijklm", {"abcdefghijklm:9"}), "abcdefghijklm", false, ""},
      {nic("abcdefghijklmno", {}), "abcdefghijklmno", false, ""},
      {nic("eth0", {"eth0:4294967295"}), "eth0", false, ""},
  };
  for (const Row& row : rows) {
    std::string label;
    EXPECT_EQ(row.ok, ChooseAliasLabel(row.scan, row.adapter, label)) << row.adapter;
    // The label is compared only when the choice succeeded; after a refusal its content is not
    // checked.
    if (row.ok) {
      EXPECT_EQ(row.label, label);
    }
  }
}

TEST_F(NetworkMgtTest, AddTakesNextLabelAndDeleteRemovesIt) {
  // qv0 carries only its bare label, so this alias gets suffix 0.
  ASSERT_TRUE(bl::NetWorkMgt::AddIP(kMac0, "192.168.77.50", "255.255.255.0", "192.168.77.1", false));
  EXPECT_EQ(std::vector<std::string>{"qv0:0"}, quvtest::LabelsOf("192.168.77.50"));
  // The adapter knows the gateway already: no route was added.
  EXPECT_EQ(0, CountRoutesWithMetric(99));

  // A hand-made alias at 3 moves the next choice past it to 4; suffixes 1 and 2 stay unused.
  ASSERT_EQ(0, Sh("ip addr add 192.168.77.60/24 dev qv0 label qv0:3"));
  ASSERT_TRUE(bl::NetWorkMgt::AddIP(kMac0, "192.168.77.51", "255.255.255.0", "192.168.77.1", false));
  EXPECT_EQ(std::vector<std::string>{"qv0:4"}, quvtest::LabelsOf("192.168.77.51"));
  bool mask_set = false;
  for (const quvtest::KernelAddr& a : quvtest::KernelIPv4Addrs()) {
    // Plain assignment, so the last entry with this address decides.
    if (a.ip == "192.168.77.51") mask_set = (a.mask == "255.255.255.0");
  }
  EXPECT_TRUE(mask_set);

  // Only the given address is removed; the other alias and the primary keep their labels.
  EXPECT_TRUE(bl::NetWorkMgt::DelIP(kMac0, "192.168.77.50", "255.255.255.0", "192.168.77.1", false));
  EXPECT_TRUE(quvtest::LabelsOf("192.168.77.50").empty());
  EXPECT_EQ(std::vector<std::string>{"qv0:4"}, quvtest::LabelsOf("192.168.77.51"));
  EXPECT_EQ(std::vector<std::string>{"qv0"}, quvtest::LabelsOf("192.168.77.10"));
  // Deleting an address that is not there succeeds.
  EXPECT_TRUE(bl::NetWorkMgt::DelIP(kMac0, "192.168.77.50", "255.255.255.0", "192.168.77.1", false));
}

TEST_F(NetworkMgtTest, NonNumericAliasRefusesEveryAdd) {
  // One non-numeric alias on qv0 makes the label choice fail. Every AddIP on this adapter then
  // fails while that alias exists, and nothing is added.
  ASSERT_EQ(0, Sh("ip addr add 192.168.77.70/24 dev qv0 label qv0:web"));
  EXPECT_FALSE(bl::NetWorkMgt::AddIP(kMac0, "192.168.77.50", "255.255.255.0", "192.168.77.1", false));
  EXPECT_TRUE(quvtest::LabelsOf("192.168.77.50").empty());
}

TEST_F(NetworkMgtTest, RouteRuleUsesMetricAndDefaultRouteState) {
  // qv0 has a default route: a new gateway routes the address's network.
  ASSERT_TRUE(
      bl::NetWorkMgt::AddIP(kMac0, "192.168.77.52", "255.255.255.0", "192.168.77.254", false));
  EXPECT_TRUE(HasRoute("qv0", "004DA8C0", "FE4DA8C0", 99));
  // qv1 has none: the gateway becomes its default route.
  ASSERT_TRUE(bl::NetWorkMgt::AddIP(kMac1, "10.2.0.50", "255.255.255.0", "10.2.0.254", false));
  EXPECT_TRUE(HasRoute("qv1", "00000000", "FE00020A", 99));
  EXPECT_EQ(std::vector<std::string>{"qv1:0"}, quvtest::LabelsOf("10.2.0.50"));
  // A route the kernel refuses does not fail the addition; routes stay after delete.
  EXPECT_TRUE(bl::NetWorkMgt::AddIP(kMac1, "10.2.0.51", "255.255.255.0", "0.0.0.0", false));
  // The label is still taken: the next free suffix, qv1:1.
  EXPECT_EQ(std::vector<std::string>{"qv1:1"}, quvtest::LabelsOf("10.2.0.51"));
  // An empty mask and gateway are enough to delete, and the metric 99 default route stays.
  EXPECT_TRUE(bl::NetWorkMgt::DelIP(kMac1, "10.2.0.50", "", "", false));
  EXPECT_TRUE(HasRoute("qv1", "00000000", "FE00020A", 99));
}

TEST_F(NetworkMgtTest, RefusedValuesChangeNothing) {
  const std::vector<quvtest::KernelAddr> before = quvtest::KernelIPv4Addrs();
  // Each text is refused: shell text, too few octets, empty, an octet over 255, a leading space,
  // hex notation.
  const char* bad[] = {"192.168.77.5; reboot", "10.1", "", "192.168.77.300", " 192.168.77.5",
                       "0x0a.0.0.1"};
  // Each bad text is tried as address, mask and gateway in turn, with the other two valid, and as
  // the address to delete.
  for (const char* b : bad) {
    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kMac0, b, "255.255.255.0", "192.168.77.1", false)) << b;
    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kMac0, "192.168.77.5", b, "192.168.77.1", false)) << b;
    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kMac0, "192.168.77.5", "255.255.255.0", b, false)) << b;
    EXPECT_FALSE(bl::NetWorkMgt::DelIP(kMac0, b, "", "", false)) << b;
  }
  // An upper-case MAC text names no adapter.
  EXPECT_FALSE(bl::NetWorkMgt::AddIP("02:51:00:00:00:1A", "192.168.77.5", "255.255.255.0",
                                     "192.168.77.1", false));
  // Only the count of IPv4 addresses is compared.
  EXPECT_EQ(before.size(), quvtest::KernelIPv4Addrs().size());
  EXPECT_EQ(0, CountRoutesWithMetric(99));
}

TEST_F(NetworkMgtTest, ExistingAddressAndMissingDevicePaths) {
  // 10.5.0.5/8 is the address's classful form, so the alias request meets
  // EEXIST and then finds no address under the new label for the mask.
  ASSERT_EQ(0, Sh("ip addr add 10.5.0.5/8 dev qv0"));
  EXPECT_TRUE(AddIPAddr("qv0:0", "10.5.0.5", "255.0.0.0"));
  EXPECT_EQ(std::vector<std::string>{"qv0"}, quvtest::LabelsOf("10.5.0.5"));

  // An unknown device fails the addition. Yet deleting a label on it, or an empty label, counts as
  // success.
  EXPECT_FALSE(AddIPAddr("nosuch0:0", "10.6.0.1", "255.255.255.0"));
  EXPECT_TRUE(DelIPAddr("nosuch0:0"));
  EXPECT_TRUE(DelIPAddr(""));
  // Names that do not fit the kernel's field are refused, never cut.
  EXPECT_FALSE(AddIPAddr("qv0:0123456789abcdef", "10.6.0.1", "255.255.255.0"));
  EXPECT_FALSE(DelIPAddr("qv0:0123456789abcdef"));
  std::string mac;
  // 18 characters, refused just like an unknown name.
  EXPECT_FALSE(GetMacAddr("qv0qv0qv0qv0qv0qv0", mac));
  EXPECT_FALSE(GetMacAddr("nosuch0", mac));
  // The expected text is lower-case, the form GetMacAddr gives back.
  EXPECT_TRUE(GetMacAddr("qv1", mac));
  EXPECT_EQ(kMac1, mac);
}

TEST_F(NetworkMgtTest, DeleteRefusesToClearALabelHeadedByAnotherAddress) {
  // Both addresses carry the label qv0; clearing it would remove 192.168.77.10.
  ASSERT_EQ(0, Sh("ip addr add 192.168.77.80/24 dev qv0"));
  EXPECT_FALSE(bl::NetWorkMgt::DelIP(kMac0, "192.168.77.80", "", "", false));
  EXPECT_EQ(std::vector<std::string>{"qv0"}, quvtest::LabelsOf("192.168.77.10"));
  EXPECT_EQ(std::vector<std::string>{"qv0"}, quvtest::LabelsOf("192.168.77.80"));
}

TEST_F(NetworkMgtTest, PingReachability) {
  // The loopback address answers.
  EXPECT_TRUE(bl::NetWorkMgt::CheckIP("127.0.0.1"));
  // No route: ping gives up at once.
  ASSERT_EQ(0, Sh("ip route del default"));
  // With the default route gone the address lies in no local subnet, so ping fails without
  // waiting.
  EXPECT_FALSE(bl::NetWorkMgt::CheckIP("203.0.113.7"));
  // Shell text in the target makes CheckIP fail, and the next line shows that the command after
  // the semicolon never ran.
  EXPECT_FALSE(bl::NetWorkMgt::CheckIP("127.0.0.1; touch /tmp/quv-ping-pwned"));
  EXPECT_NE(0, access("/tmp/quv-ping-pwned", F_OK));
}

TEST_F(NetworkMgtTest, ConcurrentAddsGetDistinctLabels) {
  const int kThreads = 8;
  std::vector<std::thread> threads;
  // int, not bool: std::vector<bool> packs elements into shared bits, so threads writing
  // neighbouring elements would race. With int, each thread writes its own object.
  std::vector<int> ok(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &ok] {
      ok[i] = bl::NetWorkMgt::AddIP(kMac0, "192.168.77." + std::to_string(100 + i),
                                    "255.255.255.0", "192.168.77.1", false);
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> labels;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(ok[i]);
    std::vector<std::string> l = quvtest::LabelsOf("192.168.77." + std::to_string(100 + i));
    // Each address must carry exactly one label. The set size then shows all eight labels differ,
    // so no two concurrent calls chose the same suffix.
    ASSERT_EQ(1u, l.size()) << i;
    labels.insert(l[0]);
  }
  EXPECT_EQ(static_cast<size_t>(kThreads), labels.size());
}

// /etc seen through an overlay whose upper layer is a tmpfs: the test's
// network-scripts directory exists only in this mount namespace.
class EtcOverlay {
 public:
  // Each step runs only when the one before succeeded and records its success, so the destructor
  // undoes exactly what was set up. Upper and work directories both sit on the tmpfs because an
  // overlay needs them on one file system. The mounts live only in the mount namespace main
  // entered.
  EtcOverlay() {
    char tmpl[] = "/tmp/quv-etc-overlay-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    _base = tmpl;
    if (mount("tmpfs", _base.c_str(), "tmpfs", 0, "size=4m") != 0) return;
    _tmpfs = true;
    std::string upper = _base + "/upper", work = _base + "/work";
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    _ok = mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
  }
  // Runs in reverse order. /etc is lazily detached first, since its upper layer lives on the
  // tmpfs. The directory can be removed only once the tmpfs no longer covers it.
  ~EtcOverlay() {
    if (_ok) umount2("/etc", MNT_DETACH);
    if (_tmpfs) umount2(_base.c_str(), MNT_DETACH);
    if (!_base.empty()) rmdir(_base.c_str());
  }
  bool ok() const { return _ok; }

 private:
  std::string _base;
  bool _tmpfs = false;
  bool _ok = false;
};

// DelIP must strip the IPADDR1 and NETMASK1 lines of the deleted address and leave every other
// line as it was.
TEST_F(NetworkMgtTest, DeleteCleansInterfaceFiles) {
  EtcOverlay etc;
  if (!etc.ok()) GTEST_SKIP() << "no overlay file system";
  ASSERT_EQ(0, Sh("mkdir -p /etc/sysconfig/network-scripts"));
  const char* path = "/etc/sysconfig/network-scripts/ifcfg-qv0";
  // The temporary stream is flushed and closed at the end of this statement, before AddIP runs.
  std::ofstream(path) << "DEVICE=qv0\nIPADDR=192.168.77.10\nPREFIX=24\nIPADDR1=192.168.77.50\n"
                         "NETMASK1=255.255.255.0\n";
  ASSERT_TRUE(bl::NetWorkMgt::AddIP(kMac0, "192.168.77.50", "255.255.255.0", "192.168.77.1", false));
  EXPECT_TRUE(bl::NetWorkMgt::DelIP(kMac0, "192.168.77.50", "", "", false));
  EXPECT_TRUE(quvtest::LabelsOf("192.168.77.50").empty());
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ("DEVICE=qv0\nIPADDR=192.168.77.10\nPREFIX=24\n", text.str());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the namespaces belong to the whole process.
  if (!quvtest::EnterPrivateNetNamespace()) {
    // The tests still run: the fixture's SetUp skips each namespace test, and the label table
    // needs no namespace.
    fprintf(stderr, "network namespace tests will be skipped\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

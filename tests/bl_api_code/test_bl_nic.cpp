// Adapter helpers on real kernel objects: the program moves into its own
// network and mount namespaces before any thread starts and works on a veth
// pair there. A veth is virtual to the kernel; where a case needs "physical"
// adapters, a sysfs view counts only lo as virtual.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bl_nic.h"
#include "bl_test_support.h"
#include "quv_test_netns.h"

using quvtest::Sh;

namespace {

// Hardware addresses given to qn0 and qn1 when the veth pair is made; the adapter test expects
// each back exactly as sysfs holds it, line end included.
const char kMac0[] = "02:52:00:00:00:20";
const char kMac1[] = "02:52:00:00:00:21";

// Reads one byte counter of an adapter from sysfs; an unreadable or unparsable file gives 0. Read
// just before and after GetNicInfo, it brackets the value that call must report.
uint64_t SysfsCounter(const std::string& nic, const std::string& counter) {
  std::ifstream in("/sys/class/net/" + nic + "/statistics/" + counter);
  uint64_t value = 0;
  in >> value;
  return value;
}

// Returns a pointer into `nics`, so it stays valid only while that vector is unchanged; null when
// no adapter has that name, the first match otherwise.
const bl::NicInfo* FindNic(const std::vector<bl::NicInfo>& nics, const std::string& name) {
  for (const bl::NicInfo& nic : nics) {
    if (nic.name == name) return &nic;
  }
  return nullptr;
}

// qn0: 192.168.81.10/24, the alias 192.168.81.20 (qn0:1), 2001:db8:81::10/64
// and the link-local fe80::20; qn1: 192.168.81.11/24.
class BlNicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cases are skipped, not failed, when main could not enter the private namespaces, since the
    // addresses below would otherwise land on the host.
    if (!quvtest::InPrivateNetNamespace()) GTEST_SKIP() << "needs root and namespaces";
    _veth.reset(new quvtest::VethPair("qn0", kMac0, "qn1", kMac1));
    ASSERT_TRUE(_veth->ok());
    ASSERT_EQ(0, Sh("ip addr add 192.168.81.10/24 dev qn0"));
    ASSERT_EQ(0, Sh("ip addr add 192.168.81.20/24 dev qn0 label qn0:1"));
    // nodad skips duplicate address detection, so the IPv6 address can be used as soon as it is
    // added.
    ASSERT_EQ(0, Sh("ip -6 addr add 2001:db8:81::10/64 dev qn0 nodad"));
    ASSERT_EQ(0, Sh("ip -6 addr add fe80::20/64 dev qn0 nodad"));
    ASSERT_EQ(0, Sh("ip addr add 192.168.81.11/24 dev qn1"));
  }
  void TearDown() override { _veth.reset(); }

  std::unique_ptr<quvtest::VethPair> _veth;
};

TEST_F(BlNicTest, PhysicalAdaptersWithMacAddressesAndCounters) {
  {
    // As the kernel sees them, all three adapters are virtual.
    quvtest::SysfsAdapterView kernel_view({"lo", "qn0", "qn1"});
    ASSERT_TRUE(kernel_view.ok());
    std::vector<bl::NicInfo> nics;
    ASSERT_TRUE(bl::BlNic::GetNicInfo(&nics));
    EXPECT_TRUE(nics.empty());
    EXPECT_EQ(bl::BlNic::GetFirstMacAddress(), "");
  }
  quvtest::SysfsAdapterView view({"lo"});
  ASSERT_TRUE(view.ok());
  const uint64_t tx_before = SysfsCounter("qn0", "tx_bytes");
  const uint64_t rx_before = SysfsCounter("qn0", "rx_bytes");
  std::vector<bl::NicInfo> nics;
  ASSERT_TRUE(bl::BlNic::GetNicInfo(&nics));
  const uint64_t tx_after = SysfsCounter("qn0", "tx_bytes");
  const uint64_t rx_after = SysfsCounter("qn0", "rx_bytes");

  // Exactly two: lo is the only adapter the view calls virtual, and it is left out.
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(FindNic(nics, "lo"), nullptr);
  const bl::NicInfo* qn0 = FindNic(nics, "qn0");
  const bl::NicInfo* qn1 = FindNic(nics, "qn1");
  ASSERT_NE(qn0, nullptr);
  ASSERT_NE(qn1, nullptr);
  // The sysfs file as read, line end included.
  EXPECT_EQ(qn0->mac_address, std::string(kMac0) + "\n");
  EXPECT_EQ(qn1->mac_address, std::string(kMac1) + "\n");
  // Its own label only (no alias), and no link-local address.
  EXPECT_EQ(qn0->ip_addresses, (std::vector<std::string>{"192.168.81.10", "2001:db8:81::10"}));
  EXPECT_EQ(qn1->ip_addresses, std::vector<std::string>{"192.168.81.11"});
  EXPECT_GE(qn0->trans_size, tx_before);
  EXPECT_LE(qn0->trans_size, tx_after);
  EXPECT_GE(qn0->recv_size, rx_before);
  EXPECT_LE(qn0->recv_size, rx_after);

  // The first MAC address is the one of the front entry of the list GetNicInfo gives.
  EXPECT_EQ(bl::BlNic::GetFirstMacAddress(), nics.front().mac_address);
}

TEST_F(BlNicTest, AddressesOfTheHostAndOfASocket) {
  // lo's 127.0.0.1 comes first and is passed over; qn0's own address comes
  // before its alias.
  ASSERT_EQ(0, Sh("ip addr flush dev qn1"));
  EXPECT_EQ(bl::BlNic::GetLocalIp(7), "192.168.81.10");
  ASSERT_EQ(0, Sh("ip addr add 192.168.81.11/24 dev qn1"));

  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.81.11", &local.sin_addr);
  ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
  EXPECT_EQ(bl::BlNic::GetLocalIpFromSocket(udp), "192.168.81.11");
  close(udp);
  EXPECT_EQ(bl::BlNic::GetLocalIpFromSocket(udp), "");  // closed
  int udp6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp6, 0);
  // An unbound IPv6 socket gives an empty string just like a closed descriptor.
  EXPECT_EQ(bl::BlNic::GetLocalIpFromSocket(udp6), "");
  close(udp6);

  std::vector<std::string> own;
  // The alias label reaches only the alias address, not qn0's own.
  GetIpAddrByName("qn0:1", &own);
  EXPECT_EQ(own, std::vector<std::string>{"192.168.81.20"});
  // The complaint about an empty name goes to standard output, captured here.
  quvtest::CaptureFd out(1);
  GetIpAddrByName("", &own);
  EXPECT_EQ(out.Stop(), "iface can't be NULL!\n");
}

TEST_F(BlNicTest, LocalAddressIsEmptyWithOnlyTheLoopback) {
  // Removing the pair leaves only lo, whose loopback address is passed over, so nothing remains.
  _veth.reset();
  EXPECT_EQ(bl::BlNic::GetLocalIp(0), "");
}

TEST_F(BlNicTest, LocalAdapterListSkipsTheFirstAdapterLineAndKeepsTheBlanks) {
  // The list starts with a stray entry, so the check below also proves the scan replaces its
  // contents rather than adding to them.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(bl::BlNic::ScanLocalNics(names));
  // lo is the first adapter of every namespace; the kernel right-aligns the
  // names in a column six wide, and the list keeps those leading blanks.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"   qn0", "   qn1"}));
}

TEST_F(BlNicTest, PingTest) {
  // A peer on qn1 answers; an address outside the namespace's routes does not.
  EXPECT_TRUE(bl::BlNic::TestConnection("192.168.81.11"));
  EXPECT_FALSE(bl::BlNic::TestConnection("203.0.113.9"));  // no route in this namespace
  // Null, empty, an adapter name, an option-like word, a shell command list and an incomplete
  // address each give false.
  for (const char* refused : {static_cast<const char*>(nullptr), "", "qn1", "-f",
                              "192.168.81.11; true", "192.168.81"}) {
    EXPECT_FALSE(bl::BlNic::TestConnection(refused)) << (refused ? refused : "(null)");
  }
}

TEST_F(BlNicTest, ConfigureAnAddressWithTheInterfaceTool) {
  ASSERT_TRUE(bl::BlNic::ConfigIP("qn1", "192.168.82.5", "255.255.255.128"));
  bool found = false;
  // Found by both label and address in the kernel's IPv4 list, then the mask is compared.
  for (const quvtest::KernelAddr& a : quvtest::KernelIPv4Addrs()) {
    if (a.label == "qn1" && a.ip == "192.168.82.5") {
      found = true;
      EXPECT_EQ(a.mask, "255.255.255.128");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(bl::BlNic::ConfigIP("qnx9", "192.168.82.6", "255.255.255.0"));  // no such adapter

  struct Refused {
    const char* iface;
    const char* ip;
    const char* mask;
  } refused[] = {
      {nullptr, "192.168.82.7", "255.255.255.0"},
      {"qn1", nullptr, "255.255.255.0"},
      {"qn1", "192.168.82.7", nullptr},
      {"qn1 up", "192.168.82.7", "255.255.255.0"},
      {"-a", "192.168.82.7", "255.255.255.0"},
      {"../qn1", "192.168.82.7", "255.255.255.0"},
      {"qn1", "192.168.82.7;reboot", "255.255.255.0"},
      {"qn1", "192.168.82.7", "24"},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(bl::BlNic::ConfigIP(r.iface, r.ip, r.mask))
        << (r.iface ? r.iface : "-") << " " << (r.ip ? r.ip : "-") << " " << (r.mask ? r.mask : "-");
  }
  EXPECT_EQ(quvtest::LabelsOf("192.168.82.7"), std::vector<std::string>{});
}

TEST_F(BlNicTest, AddressesOfAHostName) {
  quvtest::TempDir dir;
  quvtest::WriteFile(dir / "hosts",
                     "127.0.0.1 localhost\n192.0.2.7 quvtest-peer\n192.0.2.8 quvtest-other\n");
  // The bind mount stays inside this program's private mount namespace and is detached at the end,
  // so the host's /etc/hosts is untouched.
  ASSERT_EQ(0, mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr));
  std::vector<std::string> ips = {"kept"};
  EXPECT_TRUE(bl::BlNic::GetHostIps("quvtest-peer", &ips));
  // Found addresses are appended: the entry already there is kept.
  EXPECT_EQ(ips, (std::vector<std::string>{"kept", "192.0.2.7"}));
  ips.clear();
  // A numeric address comes back as itself.
  EXPECT_TRUE(bl::BlNic::GetHostIps("192.0.2.9", &ips));
  EXPECT_EQ(ips, std::vector<std::string>{"192.0.2.9"});
  ips.clear();
  EXPECT_FALSE(bl::BlNic::GetHostIps("quvtest-nowhere.invalid", &ips));
  // Both failures leave the cleared list empty.
  EXPECT_FALSE(bl::BlNic::GetHostIps("", &ips));
  EXPECT_TRUE(ips.empty());
  umount2("/etc/hosts", MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no namespaces, so it returns before trying to enter them.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Done before RUN_ALL_TESTS, before any thread starts; on failure the cases skip in SetUp.
  if (!quvtest::EnterPrivateNetNamespace()) {
    std::fprintf(stderr, "cannot enter private namespaces; namespace cases are skipped\n");
  }
  return RUN_ALL_TESTS();
}

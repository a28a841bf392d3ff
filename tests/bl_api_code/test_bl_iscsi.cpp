// The iSCSI initiator layer: its parsers and checks, and its operations
// against the iscsiadm STAND-IN on PATH (no iSCSI transport on the test
// machine), whose node records live in a temporary node folder, or, for the
// choice of the host's folder, in the initiator's own folders under tmpfs in a
// private mount namespace (root). Listings in an order or a size the node
// folder cannot give come from an in-process STAND-IN behind the manager's
// runner.
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bl_function.h"
#include "bl_iscsi.h"
#include "bl_test_support.h"
#include "quv_test_iscsiadm.h"
#include "quv_test_runner.h"

namespace {

using bl::iscsi_manager;
using bl::iscsiInfo;

const char kTgt1[] = "iqn.2001-04.com.example:tgt1";
const char kTgt10[] = "iqn.2001-04.com.example:tgt10";
const char kTgt2[] = "iqn.2001-04.com.example:tgt2";

// Text with a NUL between the two parts.
std::string WithNul(const std::string& before, const std::string& after) { return before + '\0' + after; }

TEST(IscsiParse, NodeLines) {
  const struct {
    const char* line;
    bool ok;
    const char* ip;
    int port;
    const char* target;
  } rows[] = {
      {"127.0.0.5:3260,1 iqn.2001-04.com.example:tgt1", true, "127.0.0.5", 3260, kTgt1},
      {"127.0.0.5:3260,4294967295 iqn.2001-04.com.example:tgt1", true, "127.0.0.5", 3260, kTgt1},
      {"[::1]:3261,4294967295 iqn.2001-04.com.example:v6", true, "::1", 3261, "iqn.2001-04.com.example:v6"},
      {"[::1]:3261,1 iqn.2001-04.com.example:v6", true, "::1", 3261, "iqn.2001-04.com.example:v6"},
      {"127.0.0.5 iqn.2001-04.com.example:tgt1", true, "127.0.0.5", 0, kTgt1},
      {"127.0.0.5:3260,1 iqn.2001-04.com.example:tgt1 extra", false, "", 0, ""},
      {"127.0.0.5:3260,1", false, "", 0, ""},
      {"127.0.0.5:3260,1\tiqn.2001-04.com.example:tgt1", false, "", 0, ""},  // tabs do not separate
  };
  for (const auto& r : rows) {
    iscsiInfo info;
    ASSERT_EQ(r.ok, iscsi_manager::ParseNodeLine(r.line, &info)) << r.line;
    if (!r.ok) continue;
    EXPECT_EQ(r.ip, info.ip_addr) << r.line;
    EXPECT_EQ(r.port, info.portal) << r.line;
    EXPECT_EQ(r.target, info.targetName) << r.line;
    EXPECT_EQ(bl::ISCSI_NODE_STATUS_OFFLINE, info.status) << r.line;
  }
}

TEST(IscsiParse, SplitStringAndPortalText) {
  std::vector<std::string> pieces;
  EXPECT_EQ(0, bl::SplitString("\na\n\n\nb\n", "\n", pieces));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), pieces);
  pieces.clear();
  EXPECT_EQ(0, bl::SplitString("  x y,z ", " ,", pieces));
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), pieces);
  pieces.clear();
  quvtest::CaptureFd out(1);
  EXPECT_EQ(-1, bl::SplitString("\n\n", "\n", pieces));
  EXPECT_EQ("there is no session in the operating system", out.Stop());
  EXPECT_TRUE(pieces.empty());

  EXPECT_EQ("127.0.0.5:3260", iscsi_manager::PortalText("127.0.0.5", 3260));
  EXPECT_EQ("[::1]:3261", iscsi_manager::PortalText("::1", 3261));
}

TEST(IscsiParse, NamePortAndAddressChecks) {
  const struct {
    std::string name;
    bool ok;
  } names[] = {
      {kTgt1, true},
      {"iqn.2026-01.local.ha:store1", true},
      {"iqn.1992-08.com.netapp:sn.33615311", true},
      {"eui.02004567A425678D", true},
      {"naa.52004567BA64678D", true},
      {"naa.52004567BA64678D52004567BA64678D", true},
      {"", false},
      {"tgt1", false},
      {"iqn.", false},
      {"iqn.2001-4.com.example:x", false},
      {"eui.0200", false},
      {"naa.52004567BA64678G", false},
      {"iqn.2001-04.com.example:a b", false},
      {"iqn.2001-04.com.example:a\tb", false},
      {"iqn.2001-04.com.example:a\nb", false},
      {"iqn.2001-04.com.example:x;touch /tmp/x", false},
      {"iqn.2001-04.com.example/../../etc", false},
      {"iqn.2001-04.com.example:..", false},
      {std::string("iqn.2001-04.com.example:a") + '\x7f', false},
      {"-o delete", false},
      {"iqn.2001-04.com.example:" + std::string(199, 'a'), true},  // 223 bytes
      {"iqn.2001-04.com.example:" + std::string(200, 'a'), false},
  };
  for (const auto& n : names) EXPECT_EQ(n.ok, iscsi_manager::IsValidTargetName(n.name)) << n.name;
  for (int port : {1, 3260, 65535}) EXPECT_TRUE(iscsi_manager::IsValidPort(port)) << port;
  for (int port : {0, -1, 65536}) EXPECT_FALSE(iscsi_manager::IsValidPort(port)) << port;
  for (const char* a : {"127.0.0.5", "::1", "fe80::1"}) EXPECT_TRUE(iscsi_manager::IsValidAddress(a)) << a;
  for (const char* a : {"", "storage.local", "127.0.0.5 -u", "[::1]", "10.0.0.256"}) {
    EXPECT_FALSE(iscsi_manager::IsValidAddress(a)) << a;
  }
  // The whole text counts: what follows a NUL is part of the address too.
  for (const std::string& a : {WithNul("1.1.1.1", ":evil"), WithNul("127.0.0.5", ""), WithNul("::1", "x")}) {
    EXPECT_FALSE(iscsi_manager::IsValidAddress(a)) << a.size();
  }
}

class IscsiInitiator : public ::testing::Test {
 protected:
  IscsiInitiator()
      : _standin(_shim.dir(), _state / "state", _state / "nodes"), _mgr(_state / "nodes") {}

  quvtest::PathShim _shim;
  quvtest::TempDir _state;
  quvtest::IscsiadmStandIn _standin;
  iscsi_manager _mgr;
};

TEST_F(IscsiInitiator, StateOfATargetMatchesSessionsByExactNameAndAddress) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> sessions;  // address, target
    const char* asked;
    int want;
  } rows[] = {
      {"no session", {}, kTgt1, bl::ISCSI_NODE_STATUS_OFFLINE},
      {"exact session", {{"127.0.0.5", kTgt1}}, kTgt1, bl::ISCSI_NODE_STATUS_ONLINE},
      {"session at another address", {{"127.0.0.6", kTgt1}}, kTgt1, bl::ISCSI_NODE_STATUS_OFFLINE},
      {"tgt1 against a session of tgt10", {{"127.0.0.5", kTgt10}}, kTgt1, bl::ISCSI_NODE_STATUS_OFFLINE},
      {"tgt10 with its own session", {{"127.0.0.5", kTgt10}}, kTgt10, bl::ISCSI_NODE_STATUS_ONLINE},
      {"not a node", {{"127.0.0.5", kTgt1}}, kTgt2, bl::ISCSI_NODE_STATUS_NOT_AVALIABLE},
  };
  for (const auto& r : rows) {
    quvtest::TempDir state;
    quvtest::PathShim shim;
    quvtest::IscsiadmStandIn standin(shim.dir(), state / "s", state / "n");
    standin.AddNode("127.0.0.5", 3260, kTgt1);
    standin.AddNode("127.0.0.5", 3260, kTgt10, -1);  // as "-o new" leaves it: group 4294967295
    standin.AddNode("127.0.0.6", 3260, kTgt1);       // listed after the first record of tgt1
    for (const auto& s : r.sessions) standin.AddSession(s[0], 3260, s[1]);
    iscsi_manager mgr(state / "n");
    iscsiInfo info;
    EXPECT_EQ(r.want, mgr.checkTargetIqnStatus(r.asked, info)) << r.name;
    if (r.want != bl::ISCSI_NODE_STATUS_NOT_AVALIABLE) {
      EXPECT_EQ("127.0.0.5", info.ip_addr) << r.name;
      EXPECT_EQ(3260, info.portal) << r.name;
    }
  }
}

TEST_F(IscsiInitiator, NodeListingsAndTheirFailures) {
  std::vector<iscsiInfo> nodes;
  // No records: the tool says so on standard error with status 21.
  EXPECT_EQ(-1, _mgr.scanLocalNodes(nodes));
  EXPECT_TRUE(nodes.empty());
  iscsiInfo info;
  EXPECT_EQ(bl::ISCSI_NODE_STATUS_NOT_AVALIABLE, _mgr.checkTargetIqnStatus(kTgt1, info));

  _standin.AddNode("::1", 3261, kTgt2);
  _standin.AddSession("0:0::1", 3261, kTgt2);  // the same address in another spelling
  EXPECT_EQ(0, _mgr.scanLocalNodes(nodes));
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ("::1", nodes[0].ip_addr);
  EXPECT_EQ(bl::ISCSI_NODE_STATUS_ONLINE, nodes[0].status);

  // A session listing that fails is a failed scan, not "no sessions".
  _standin.Knob("session-list-fails", "1");
  nodes.clear();
  EXPECT_EQ(-1, _mgr.scanLocalNodes(nodes));
  EXPECT_EQ(bl::ISCSI_NODE_STATUS_NOT_AVALIABLE, _mgr.checkTargetIqnStatus(kTgt2, info));
  std::vector<iscsiInfo> dir_nodes;
  EXPECT_EQ(-1, _mgr.getSessionList("::1", dir_nodes, false, 3261));
}

TEST_F(IscsiInitiator, NodeFolderStateTowardsOneAddress) {
  std::vector<iscsiInfo> list;
  // An empty node folder: nothing, and no session listing is run.
  EXPECT_EQ(0, _mgr.getSessionList("127.0.0.5", list, false, 3260));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(_standin.TakeCalls().empty());

  _standin.AddNode("127.0.0.5", 3260, kTgt1);
  _standin.AddNode("127.0.0.5", 3260, kTgt10);
  _standin.AddSession("127.0.0.5", 3260, kTgt10);
  _standin.AddSession("127.0.0.7", 3260, kTgt1);
  const struct {
    const char* address;
    int tgt1;
    int tgt10;
  } rows[] = {
      {"127.0.0.5", bl::ISCSI_NODE_STATUS_OFFLINE, bl::ISCSI_NODE_STATUS_ONLINE},
      {"127.0.0.7", bl::ISCSI_NODE_STATUS_ONLINE, bl::ISCSI_NODE_STATUS_OFFLINE},
      {"", bl::ISCSI_NODE_STATUS_OFFLINE, bl::ISCSI_NODE_STATUS_OFFLINE},  // matches nothing
  };
  for (const auto& r : rows) {
    list.clear();
    EXPECT_EQ(0, _mgr.getSessionList(r.address, list, false, 3260)) << r.address;
    ASSERT_EQ(2u, list.size()) << r.address;
    for (const iscsiInfo& n : list) {
      EXPECT_EQ(n.targetName == kTgt1 ? r.tgt1 : r.tgt10, n.status) << r.address << " " << n.targetName;
    }
  }
  EXPECT_EQ((std::vector<std::string>{"-m session", "-m session", "-m session"}), _standin.TakeCalls());
}

TEST_F(IscsiInitiator, DiscoveryAddsTheTargetsOfAPortal) {
  _standin.AddPortal("127.0.0.5", 3260, {kTgt1, kTgt2});
  std::vector<iscsiInfo> found;
  EXPECT_EQ(0, _mgr.discoveryIscsiTargetPortal("127.0.0.5", 3260, &found));
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ(kTgt1, found[0].targetName);
  EXPECT_EQ(kTgt2, found[1].targetName);
  for (const iscsiInfo& f : found) {
    EXPECT_EQ("127.0.0.5", f.ip_addr);
    EXPECT_EQ(3260, f.portal);
    EXPECT_EQ(bl::ISCSI_NODE_STATUS_OFFLINE, f.status);
  }
  EXPECT_EQ((std::vector<std::string>{kTgt1, kTgt2}), _standin.NodeTargets());

  // With force, the folder listing follows a discovery.
  _standin.AddPortal("::1", 3260, {kTgt10});
  std::vector<iscsiInfo> list;
  _standin.TakeCalls();
  EXPECT_EQ(0, _mgr.getSessionList("::1", list, true, 3260));
  EXPECT_EQ(3u, list.size());
  EXPECT_EQ("-m discovery -t sendtargets -p [::1]:3260", _standin.TakeCalls().at(0));

  // A refused connection, a bad address or port: failures; the last two run nothing.
  EXPECT_EQ(-1, _mgr.discoveryIscsiTargetPortal("127.0.0.9", 3260, nullptr));
  EXPECT_EQ(1u, _standin.TakeCalls().size());
  EXPECT_EQ(-1, _mgr.discoveryIscsiTargetPortal("127.0.0.5 -o delete", 3260, nullptr));
  EXPECT_EQ(-1, _mgr.discoveryIscsiTargetPortal("127.0.0.5", 0, nullptr));
  EXPECT_TRUE(_standin.TakeCalls().empty());
}

TEST_F(IscsiInitiator, LoginAndLogoutOutcomes) {
  const struct {
    bool login;
    const char* outcome;  // the stand-in's login-outcome or logout-outcome knob
    int want;
    size_t sessions;      // afterwards; one before a logout, none before a login
  } rows[] = {
      {true, "", 0, 1},                    // "Login to [...] successful." and status 0
      {true, "quiet", 0, 1},               // status 0 without a word
      {true, "exists", 0, 0},              // status 15: a session is already there
      {true, "timeout", -1, 0},            // "Logging in to" on stdout, refusal on stderr, status 8
      {true, "refused-quietly", -1, 0},    // refusal on stderr only, status 19
      {false, "", 0, 0},                   // "Logout of [...] successful." and status 0
      {false, "quiet", 0, 0},              // status 0 without a word
      {false, "gone", 0, 1},               // status 21: no matching session any more
      {false, "fails", -1, 1},             // "Logging out of session" on stdout, refusal on stderr, status 9
      {false, "refused-quietly", -1, 1},   // refusal on stderr only, status 9
  };
  for (const auto& r : rows) {
    quvtest::TempDir state;
    quvtest::PathShim shim;
    quvtest::IscsiadmStandIn standin(shim.dir(), state / "s", state / "n");
    standin.AddNode("127.0.0.5", 3260, kTgt1);
    if (!r.login) standin.AddSession("127.0.0.5", 3260, kTgt1);
    standin.Knob(r.login ? "login-outcome" : "logout-outcome", r.outcome);
    iscsi_manager mgr(state / "n");
    const int got = r.login ? mgr.loginIscsiTargetPortal(kTgt1, 3260) : mgr.logoutIscsiTargetPortal(kTgt1, true, 3260);
    const std::string what = std::string(r.login ? "login " : "logout ") + r.outcome;
    EXPECT_EQ(r.want, got) << what;
    EXPECT_EQ(r.sessions, standin.Sessions().size()) << what;
    EXPECT_EQ(std::string("-m node -T ") + kTgt1 + " -p 127.0.0.5:3260 " + (r.login ? "-l" : "-u"),
              standin.TakeCalls().back())
        << what;
  }
}

// A login that its limit cuts short (the initiator hangs on a dead portal) goes
// on in the initiator: the login fails and the node is logged out at once. Here
// the initiator completes the login meanwhile, and the logout ends that session.
TEST_F(IscsiInitiator, ALoginCutShortIsFollowedByALogout) {
  _standin.AddNode("127.0.0.5", 3260, kTgt1);
  _standin.Knob("hang-when", "*-l");
  // Every limit shortened to 1 s.
  iscsi_manager mgr(_state / "nodes", [](const std::vector<std::string>& argv, bl::BlExecResult* run, bool with_error,
                                         int limit_ms) {
    return bl::BlFunction::ExeArgv(argv, run, with_error, std::min(limit_ms, 1000));
  });
  const std::string hung = _state / "state/hung.pids";
  std::thread initiator([&] {
    for (int i = 0; i < 500 && quvtest::ReadPids(hung).size() < 2; ++i) usleep(10000);
    _standin.AddSession("127.0.0.5", 3260, kTgt1);
  });
  EXPECT_EQ(-1, mgr.loginIscsiTargetPortal(kTgt1, 3260));
  initiator.join();
  const std::vector<std::string> calls = _standin.TakeCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::string("-m node -T ") + kTgt1 + " -p 127.0.0.5:3260 -l", calls[calls.size() - 2]);
  EXPECT_EQ(std::string("-m node -T ") + kTgt1 + " -p 127.0.0.5:3260 -u", calls.back());
  EXPECT_TRUE(_standin.Sessions().empty());
  ASSERT_EQ(2u, quvtest::ReadPids(hung).size());
  for (pid_t pid : quvtest::ReadPids(hung)) EXPECT_TRUE(quvtest::ProcessEndedSoon(pid));
}

TEST_F(IscsiInitiator, LoginUsesTheNodeRecordsAddressAndSkipsWhatNeedsNoCommand) {
  _standin.AddNode("::1", 3260, kTgt1);
  EXPECT_EQ(0, _mgr.loginIscsiTargetPortal(kTgt1, 3260));
  EXPECT_EQ(std::string("-m node -T ") + kTgt1 + " -p [::1]:3260 -l", _standin.TakeCalls().back());
  EXPECT_EQ((std::vector<std::string>{"::1 3260 " + std::string(kTgt1)}), _standin.Sessions());

  // Already online: no login command. Unknown: refused without one.
  EXPECT_EQ(0, _mgr.loginIscsiTargetPortal(kTgt1, 3260));
  EXPECT_EQ((std::vector<std::string>{"-m node", "-m session"}), _standin.TakeCalls());
  EXPECT_EQ(-1, _mgr.loginIscsiTargetPortal(kTgt2, 3260));
  EXPECT_EQ((std::vector<std::string>{"-m node", "-m session"}), _standin.TakeCalls());
  // A record at another port: the tool finds no record to log in to.
  _standin.AddNode("127.0.0.5", 3260, kTgt10);
  EXPECT_EQ(-1, _mgr.loginIscsiTargetPortal(kTgt10, 3261));
}

TEST_F(IscsiInitiator, LogoutOfWhatIsOfflineOrUnknownRunsNoLogout) {
  _standin.AddNode("127.0.0.5", 3260, kTgt1);
  EXPECT_EQ(0, _mgr.logoutIscsiTargetPortal(kTgt1, true, 3260));
  EXPECT_EQ(0, _mgr.logoutIscsiTargetPortal(kTgt2, true, 3260));
  EXPECT_EQ((std::vector<std::string>{"-m node", "-m session", "-m node", "-m session"}), _standin.TakeCalls());
}

TEST_F(IscsiInitiator, HostileNamesAndAddressesReachNoCommand) {
  _standin.AddNode("127.0.0.5", 3260, kTgt1);
  _standin.AddSession("127.0.0.5", 3260, kTgt1);
  const std::string evil = "iqn.2001-04.com.example:x -o delete";
  const std::string traversal = "iqn.2001-04.com.example/../../../tmp/quv-iscsi-pwn";
  for (const std::string& name : {evil, traversal, std::string("-o")}) {
    EXPECT_EQ(-1, _mgr.loginIscsiTargetPortal(name, 3260)) << name;
    EXPECT_EQ(-1, _mgr.logoutIscsiTargetPortal(name, true, 3260)) << name;
    EXPECT_FALSE(_mgr.RescanTarget("127.0.0.5", 3260, name)) << name;
  }
  EXPECT_EQ(-1, _mgr.loginIscsiTargetPortal(kTgt1, 70000));
  EXPECT_EQ(-1, _mgr.removeTargetPortal2("127.0.0.5 --o=delete"));
  EXPECT_TRUE(_standin.TakeCalls().empty());
  EXPECT_EQ((std::vector<std::string>{kTgt1}), _standin.NodeTargets());
  EXPECT_EQ(1u, _standin.Sessions().size());
}

// A node line whose address holds a NUL: the tool would receive the address cut
// at the NUL ("[1.1.1.1" for the first), so no login or logout may run with it;
// the record names no usable portal, so the login fails and no session counts
// as its own.
TEST_F(IscsiInitiator, ANodeAddressWithANulInsideReachesNoCommand) {
  const struct {
    std::string line;
    std::string address;  // as the node scan reads it
    const char* session;  // where the cut address would point
  } rows[] = {
      {WithNul("1.1.1.1", ":evil:3260,1 ") + kTgt1, WithNul("1.1.1.1", ":evil"), "1.1.1.1"},
      {WithNul("1.1.1.1", "x:3260,1 ") + kTgt1, WithNul("1.1.1.1", "x"), "1.1.1.1"},
      {WithNul("[::1", "x]:3260,1 ") + kTgt1, WithNul("::1", "x"), "::1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.session);
    quvtest::TempDir state;
    quvtest::PathShim shim;
    quvtest::IscsiadmStandIn standin(shim.dir(), state / "s", state / "n");
    standin.AddNodeLine(r.line);
    iscsi_manager mgr(state / "n");
    std::vector<iscsiInfo> nodes;
    ASSERT_EQ(0, mgr.scanLocalNodes(nodes));
    ASSERT_EQ(1u, nodes.size());
    EXPECT_EQ(r.address, nodes[0].ip_addr);
    EXPECT_EQ(kTgt1, nodes[0].targetName);

    iscsiInfo info;
    EXPECT_EQ(bl::ISCSI_NODE_STATUS_OFFLINE, mgr.checkTargetIqnStatus(kTgt1, info));
    EXPECT_EQ(-1, mgr.loginIscsiTargetPortal(kTgt1, 3260));
    standin.AddSession(r.session, 3260, kTgt1);
    EXPECT_EQ(bl::ISCSI_NODE_STATUS_OFFLINE, mgr.checkTargetIqnStatus(kTgt1, info));
    EXPECT_EQ(-1, mgr.loginIscsiTargetPortal(kTgt1, 3260));
    mgr.logoutIscsiTargetPortal(kTgt1, true, 3260);
    for (const std::string& call : standin.TakeCalls()) {
      EXPECT_TRUE(call == "-m node" || call == "-m session") << call;
    }
    EXPECT_EQ(1u, standin.Sessions().size());
  }
}

TEST_F(IscsiInitiator, RemovingTheNodesOfAnAddressAndRescan) {
  _standin.AddNode("127.0.0.5", 3260, kTgt1);
  _standin.AddNode("127.0.0.5", 3260, kTgt10);
  _standin.AddNode("127.0.0.6", 3260, kTgt2);
  _standin.AddSession("127.0.0.5", 3260, kTgt1);
  _standin.AddSession("127.0.0.6", 3260, kTgt2);

  EXPECT_TRUE(_mgr.RescanTarget("127.0.0.5", 3260, kTgt1));
  EXPECT_TRUE(_mgr.RescanTarget("127.0.0.5", 3260, kTgt10));  // "No session found.": still run
  EXPECT_EQ(std::string("-m node -R -p 127.0.0.5:3260 -T ") + kTgt10, _standin.TakeCalls().back());

  EXPECT_EQ(0, _mgr.removeTargetPortal2("127.0.0.5"));
  EXPECT_EQ((std::vector<std::string>{kTgt2}), _standin.NodeTargets());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.6 3260 " + std::string(kTgt2)}), _standin.Sessions());
  EXPECT_EQ("-m node -p 127.0.0.5:3260 --o=delete", _standin.TakeCalls().back());
  // Nothing left at that address: nothing to delete.
  EXPECT_EQ(0, _mgr.removeTargetPortal2("127.0.0.5"));
  EXPECT_EQ("-m session", _standin.TakeCalls().back());
  // A logout that fails leaves a session that keeps its record: a failure.
  _standin.Knob("logout-outcome", "fails");
  EXPECT_EQ(-1, _mgr.removeTargetPortal2("127.0.0.6"));
  EXPECT_EQ((std::vector<std::string>{kTgt2}), _standin.NodeTargets());

  std::vector<int> disks = {3, 4};
  EXPECT_EQ(0, _mgr.getAllDiskNumberInNode(kTgt1, disks));
  EXPECT_TRUE(disks.empty());
}

// The host's node folder: /var/lib/iscsi/nodes/ where it exists, else Debian's
// and Ubuntu's /etc/iscsi/nodes/, looked up at every read. With tmpfs over
// /var/lib (no /var/lib/iscsi) and over /etc/iscsi, the stand-in keeps a
// logged-in target's record in one of them, and the session then ends.
TEST(IscsiHostNodeFolder, TheOneUnderVarLibWhereItExistsElseTheOneUnderEtc) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (access("/etc/iscsi", F_OK) != 0) GTEST_SKIP() << "no /etc/iscsi to put a tmpfs over";
  quvtest::PathShim shim;
  quvtest::TempDir tmp;
  const std::string facts_file = tmp / "facts";
  ASSERT_EQ(0, quvtest::RunInPrivateMountNamespace([&]() {
    if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) return 10;
    if (mount("tmpfs", "/etc/iscsi", "tmpfs", 0, "mode=0755") != 0) return 11;
    iscsi_manager mgr;  // the host's folder, chosen when it is read
    std::string facts;
    auto look = [&](const std::string& step) {
      std::vector<iscsiInfo> list;
      facts += step + " " + iscsi_manager::HostNodeDir() + " " +
               std::to_string(mgr.getSessionList("127.0.0.5", list, false, 3260));
      for (const iscsiInfo& n : list) facts += " " + n.targetName + "=" + std::to_string(n.status);
      facts += "\n";
    };
    {
      quvtest::IscsiadmStandIn etc(shim.dir(), tmp / "state", "/etc/iscsi/nodes");
      etc.AddNode("127.0.0.5", 3260, kTgt1);
      etc.AddSession("127.0.0.5", 3260, kTgt1);
      look("etc");
      facts += "logout " + std::to_string(mgr.logoutIscsiTargetPortal(kTgt1, true, 3260)) + "\n";
      look("etc");
    }
    // The folder under /var/lib appears while the manager lives (open-iscsi of
    // that layout installed later); the record under /etc is no longer read.
    quvtest::IscsiadmStandIn var(shim.dir(), tmp / "state", "/var/lib/iscsi/nodes");
    var.AddNode("127.0.0.5", 3260, kTgt2);
    var.AddSession("127.0.0.5", 3260, kTgt2);
    look("var");
    facts += "logout " + std::to_string(mgr.logoutIscsiTargetPortal(kTgt2, true, 3260)) + "\n";
    look("var");
    quvtest::WriteFile(facts_file, facts);
    return 0;
  }));
  const std::string on = "=" + std::to_string(bl::ISCSI_NODE_STATUS_ONLINE);
  const std::string off = "=" + std::to_string(bl::ISCSI_NODE_STATUS_OFFLINE);
  EXPECT_EQ((std::vector<std::string>{
                std::string("etc /etc/iscsi/nodes/ 0 ") + kTgt1 + on,
                "logout 0",
                std::string("etc /etc/iscsi/nodes/ 0 ") + kTgt1 + off,
                std::string("var /var/lib/iscsi/nodes/ 0 ") + kTgt2 + on,
                "logout 0",
                std::string("var /var/lib/iscsi/nodes/ 0 ") + kTgt2 + off,
            }),
            quvtest::Lines(quvtest::ReadFile(facts_file)));
}

// The port of a node comes from the tool's listing; a record listed without a
// usable one names no portal, so nothing is deleted.
TEST_F(IscsiInitiator, NodesListedWithoutAUsablePortAreNotDeleted) {
  for (const char* record : {"127.0.0.7,x,1", "127.0.0.7,70000,1"}) {
    const std::string target_dir = _state / ("nodes/" + std::string(kTgt1));
    ASSERT_TRUE(std::filesystem::create_directories(target_dir + "/" + record)) << record;
    EXPECT_EQ(-1, _mgr.removeTargetPortal2("127.0.0.7")) << record;
    for (const std::string& call : _standin.TakeCalls()) {
      EXPECT_EQ(std::string::npos, call.find("delete")) << record << ": " << call;
    }
    EXPECT_EQ((std::vector<std::string>{kTgt1}), _standin.NodeTargets()) << record;
    std::filesystem::remove_all(target_dir);
  }
}

}  // namespace

namespace {

const char kA[] = "10.0.0.5";
const char kB[] = "10.0.0.6";

// An in-process STAND-IN for iscsiadm behind the manager's runner: "-m node"
// prints its node lines in the order given, "-m session" its sessions; a logout
// ends the target's sessions at the portal it names (status 21 when there is
// none, 9 for every logout when `logouts_fail`); a delete is refused while a
// session is at its portal.
struct InitiatorModel {
  struct Session {
    std::string address;
    int port;
    std::string target;
  };
  std::vector<std::string> nodes;
  std::vector<Session> sessions;
  bool logouts_fail = false;
  quvtest::ToolStandIn tool{[this](const std::vector<std::string>& argv) { return Answer(argv); }};

  static std::string Portal(const std::string& address, int port) {
    return iscsi_manager::PortalText(address, port);
  }
  static std::string Arg(const std::vector<std::string>& argv, const char* flag) {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1];
    }
    return std::string();
  }
  quvtest::ToolStandIn::Answer Answer(const std::vector<std::string>& argv) {
    const std::string last = argv.back();
    if (last == "session") {
      std::string out;
      int sid = 1;
      for (const Session& s : sessions) {
        out += "tcp: [" + std::to_string(sid++) + "] " + Portal(s.address, s.port) + ",1 " + s.target +
               " (non-flash)\n";
      }
      if (out.empty()) return {"iscsiadm: No active sessions.\n", 21};
      return {out};
    }
    if (last == "node") {
      std::string out;
      for (const std::string& n : nodes) out += n + "\n";
      return {out, out.empty() ? 21 : 0};
    }
    const std::string portal = Arg(argv, "-p");
    size_t at = 0;
    while (at < sessions.size() && !(Portal(sessions[at].address, sessions[at].port) == portal &&
                                     (last == "--o=delete" || sessions[at].target == Arg(argv, "-T")))) {
      ++at;
    }
    const bool in_use = at < sessions.size();
    if (last == "--o=delete") return {in_use ? "a session is using it" : "", in_use ? 6 : 0};
    if (last != "-u") return {"", 7};
    if (!in_use) return {"iscsiadm: No matching sessions found\n", 21};
    if (logouts_fail) return {"iscsiadm: Could not logout of all requested sessions\n", 9};
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(at));
    return {"Logout of [sid: 1, target: " + Arg(argv, "-T") + ", portal: " + portal + "] successful.\n"};
  }
  // The calls other than the two listings.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const std::string& c : tool.Calls()) {
      if (c != "iscsiadm -m node" && c != "iscsiadm -m session") out.push_back(c);
    }
    return out;
  }
};

std::string NodeLine(const std::string& address, int port, const std::string& target) {
  return iscsi_manager::PortalText(address, port) + ",1 " + target;
}

// The records as "target@address=status", in list order.
std::string States(const std::vector<iscsiInfo>& records) {
  std::string out;
  for (const iscsiInfo& r : records) {
    out += (out.empty() ? "" : " ") + r.targetName + "@" + r.ip_addr + "=" + std::to_string(r.status);
  }
  return out;
}

const int kOn = bl::ISCSI_NODE_STATUS_ONLINE;
const int kOff = bl::ISCSI_NODE_STATUS_OFFLINE;

std::string On(const std::string& target, const std::string& address) {
  return target + "@" + address + "=" + std::to_string(kOn);
}
std::string Off(const std::string& target, const std::string& address) {
  return target + "@" + address + "=" + std::to_string(kOff);
}

TEST(IscsiListings, ANodeIsOnlineWhenASessionNamesItsTargetAtItsAddress) {
  const struct {
    const char* what;
    std::vector<std::string> nodes;
    std::vector<InitiatorModel::Session> sessions;
    std::string want;
  } rows[] = {
      {"no session", {NodeLine(kA, 3260, kTgt1), NodeLine(kA, 3260, kTgt2)}, {},
       Off(kTgt1, kA) + " " + Off(kTgt2, kA)},
      {"target and address must both match, in listing order",
       {NodeLine(kB, 3260, kTgt2), NodeLine(kA, 3260, kTgt1), NodeLine(kB, 3260, kTgt1), NodeLine(kA, 3260, kTgt10)},
       {{kA, 3260, kTgt1}, {kB, 3260, kTgt10}, {kA, 3260, kTgt2}},
       Off(kTgt2, kB) + " " + On(kTgt1, kA) + " " + Off(kTgt1, kB) + " " + Off(kTgt10, kA)},
      {"duplicate nodes and sessions; the port is not compared",
       {NodeLine(kA, 3260, kTgt1), NodeLine(kA, 3261, kTgt1), NodeLine(kA, 3260, kTgt1)},
       {{kA, 3261, kTgt1}, {kA, 3261, kTgt1}},
       On(kTgt1, kA) + " " + On(kTgt1, kA) + " " + On(kTgt1, kA)},
      {"IPv6 addresses compared as numbers",
       {NodeLine("fd00::5", 3260, kTgt1), NodeLine("fd00:0::5", 3260, kTgt2)},
       {{"fd00:0:0::5", 3260, kTgt1}, {"fd00::5", 3260, kTgt2}},
       On(kTgt1, "fd00::5") + " " + On(kTgt2, "fd00:0::5")},
      {"an IPv4 address and its IPv6 mapping are not the same",
       {NodeLine("::ffff:10.0.0.5", 3260, kTgt1), NodeLine(kA, 3260, kTgt2)},
       {{kA, 3260, kTgt1}, {"::ffff:10.0.0.5", 3260, kTgt2}},
       Off(kTgt1, "::ffff:10.0.0.5") + " " + Off(kTgt2, kA)},
      {"names compared as text",
       {"storage.local:3260,1 " + std::string(kTgt1), "Storage.local:3260,1 " + std::string(kTgt1)},
       {{"storage.local", 3260, kTgt1}},
       On(kTgt1, "storage.local") + " " + Off(kTgt1, "Storage.local")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    InitiatorModel model;
    model.nodes = r.nodes;
    model.sessions = r.sessions;
    iscsi_manager mgr("/nonexistent/", model.tool.Runner());
    // A record the caller already holds is left as it is.
    iscsiInfo held;
    held.targetName = kTgt1;
    held.ip_addr = kA;
    held.status = kOff;
    std::vector<iscsiInfo> records = {held};
    ASSERT_EQ(0, mgr.scanLocalNodes(records));
    EXPECT_EQ(Off(kTgt1, kA) + " " + r.want, States(records));
  }
}

TEST(IscsiListings, TheNodeFolderIsOnlineTowardsTheAddressAsked) {
  quvtest::TempDir dir;
  for (const char* t : {kTgt1, kTgt10, kTgt2}) ASSERT_TRUE(std::filesystem::create_directory(dir / t));
  InitiatorModel model;
  model.sessions = {{kA, 3260, kTgt1}, {kB, 3260, kTgt10}, {kA, 3261, kTgt2}, {kA, 3260, kTgt1}};
  iscsi_manager mgr(dir.path() + "/", model.tool.Runner());
  const struct {
    std::string address;
    std::map<std::string, int> want;
  } rows[] = {
      {kA, {{kTgt1, kOn}, {kTgt10, kOff}, {kTgt2, kOn}}},
      {"::ffff:10.0.0.6", {{kTgt1, kOff}, {kTgt10, kOff}, {kTgt2, kOff}}},
      {kB, {{kTgt1, kOff}, {kTgt10, kOn}, {kTgt2, kOff}}},
      {"", {{kTgt1, kOff}, {kTgt10, kOff}, {kTgt2, kOff}}},
  };
  for (const auto& r : rows) {
    std::vector<iscsiInfo> list;
    ASSERT_EQ(0, mgr.getSessionInfo(r.address, 3260, list)) << r.address;
    std::map<std::string, int> got;
    for (const iscsiInfo& n : list) got[n.targetName] = n.status;
    EXPECT_EQ(r.want, got) << r.address;
    EXPECT_EQ(3u, list.size()) << r.address;
  }
}

// Each node of the address is logged out at the address of its target's first
// node record and the node's own port, when that record is online at that
// moment: a target listed twice is asked again after its first logout.
TEST(IscsiListings, RemovingAnAddressLogsOutEachOnlineNodeInListingOrder) {
  const std::string bad_name = "tgt-not-an-iqn";
  const struct {
    const char* what;
    std::vector<std::string> nodes;
    std::vector<InitiatorModel::Session> sessions;
    bool logouts_fail;
    std::string address;
    int rc;
    std::vector<std::string> actions;
    size_t sessions_left;
  } rows[] = {
      {"online nodes of the address, then its first node's portal deleted",
       {NodeLine(kA, 3260, kTgt1), NodeLine(kA, 3260, kTgt2), NodeLine(kA, 3261, kTgt10), NodeLine(kB, 3260, kTgt10)},
       {{kA, 3260, kTgt1}, {kB, 3260, kTgt10}, {kA, 3261, kTgt10}},
       false, kA, 0,
       {std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3260 -u",
        std::string("iscsiadm -m node -T ") + kTgt10 + " -p 10.0.0.5:3261 -u",
        "iscsiadm -m node -p 10.0.0.5:3260 --o=delete"},
       1},
      {"one target at two ports, both in session",
       {NodeLine(kA, 3260, kTgt1), NodeLine(kA, 3261, kTgt1)},
       {{kA, 3260, kTgt1}, {kA, 3261, kTgt1}},
       false, kA, 0,
       {std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3260 -u",
        std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3261 -u",
        "iscsiadm -m node -p 10.0.0.5:3260 --o=delete"},
       0},
      {"one target at two ports, the session at the second: still online after the first logout",
       {NodeLine(kA, 3260, kTgt1), NodeLine(kA, 3261, kTgt1)},
       {{kA, 3261, kTgt1}},
       false, kA, 0,
       {std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3260 -u",
        std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3261 -u",
        "iscsiadm -m node -p 10.0.0.5:3260 --o=delete"},
       0},
      {"one target at two ports, the session at the first: offline after the first logout",
       {NodeLine(kA, 3260, kTgt1), NodeLine(kA, 3261, kTgt1)},
       {{kA, 3260, kTgt1}},
       false, kA, 0,
       {std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3260 -u",
        "iscsiadm -m node -p 10.0.0.5:3260 --o=delete"},
       0},
      {"failing logouts: a target listed twice is asked again; the delete is refused",
       {NodeLine(kA, 3260, kTgt1), NodeLine(kA, 3261, kTgt1), NodeLine(kA, 3260, kTgt2)},
       {{kA, 3260, kTgt1}, {kA, 3260, kTgt2}},
       true, kA, -1,
       {std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3260 -u",
        std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3261 -u",
        std::string("iscsiadm -m node -T ") + kTgt2 + " -p 10.0.0.5:3260 -u",
        "iscsiadm -m node -p 10.0.0.5:3260 --o=delete"},
       2},
      {"the target's first record at another address decides",
       {NodeLine(kB, 3260, kTgt1), NodeLine(kA, 3262, kTgt1)},
       {{kB, 3260, kTgt1}},
       false, kA, 0,
       {std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.6:3262 -u",
        "iscsiadm -m node -p 10.0.0.5:3262 --o=delete"},
       1},
      {"a node whose name may not reach the tool is passed over, yet its port names the portal",
       {NodeLine(kA, 3263, bad_name), NodeLine(kA, 3260, kTgt1)},
       {{kA, 3260, kTgt1}, {kA, 3263, bad_name}},
       false, kA, -1,
       {std::string("iscsiadm -m node -T ") + kTgt1 + " -p 10.0.0.5:3260 -u",
        "iscsiadm -m node -p 10.0.0.5:3263 --o=delete"},
       1},
      {"IPv6: the logout at the record's spelling, the delete at the caller's",
       {NodeLine("fd00::5", 3260, kTgt1)},
       {{"fd00::5", 3260, kTgt1}},
       false, "fd00:0::5", 0,
       {std::string("iscsiadm -m node -T ") + kTgt1 + " -p [fd00::5]:3260 -u",
        "iscsiadm -m node -p [fd00:0::5]:3260 --o=delete"},
       0},
      {"nothing at the address", {NodeLine(kB, 3260, kTgt1)}, {{kB, 3260, kTgt1}}, false, kA, 0, {}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    InitiatorModel model;
    model.nodes = r.nodes;
    model.sessions = r.sessions;
    model.logouts_fail = r.logouts_fail;
    iscsi_manager mgr("/nonexistent/", model.tool.Runner());
    EXPECT_EQ(r.rc, mgr.removeTargetPortal2(r.address));
    EXPECT_EQ(r.actions, model.Actions());
    EXPECT_EQ(r.sessions_left, model.sessions.size());
  }
}

// The listings are read once however many nodes there are; only the logouts,
// one per online node, and the delete come on top.
TEST(IscsiListings, RemovingAnAddressListsTheNodesOnce) {
  for (int n : {4, 64}) {
    SCOPED_TRACE(n);
    InitiatorModel model;
    for (int i = 0; i < n; ++i) {
      const std::string target = std::string(kTgt1) + "-" + std::to_string(i);
      model.nodes.push_back(NodeLine(i % 4 == 3 ? kB : kA, 3260, target));
      if (i % 2 == 0) model.sessions.push_back({i % 4 == 3 ? kB : kA, 3260, target});
    }
    iscsi_manager mgr("/nonexistent/", model.tool.Runner());
    EXPECT_EQ(0, mgr.removeTargetPortal2(kA));
    size_t listings = 0;
    for (const std::string& c : model.tool.Calls()) listings += c == "iscsiadm -m node" || c == "iscsiadm -m session";
    EXPECT_EQ(2u, listings);
    EXPECT_EQ(static_cast<size_t>(n / 2 + 1), model.Actions().size());  // the logouts and the delete
    EXPECT_TRUE(model.sessions.empty());
  }
}

}  // namespace

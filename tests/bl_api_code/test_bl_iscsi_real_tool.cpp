// The initiator layer against the REAL iscsiadm of open-iscsi (skipped where it
// is not installed), as root in private mount and network namespaces. There is
// no iSCSI transport here, so the test makes node records with "-o new" (which
// needs no daemon) in a tmpfs over /etc/iscsi, hides /var/lib/iscsi under a
// tmpfs over /var/lib, and checks that the layer finds the tool's node folder
// and what the parsers make of the tool's real listings and of its refusal to
// log in. The same records moved to /var/lib/iscsi/nodes are then read there.
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bl_iscsi.h"
#include "bl_test_support.h"

namespace {

const char kTgt1[] = "iqn.2001-04.com.example:tgt1";
const char kTgt10[] = "iqn.2001-04.com.example:tgt10";
const char kTgtV6[] = "iqn.2001-04.com.example:v6";

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Runs in the child: one line per fact, compared by the parent.
int Probe(const std::string& out_file) {
  if (unshare(CLONE_NEWNET) != 0) return 10;
  // The host's /etc/iscsi stays as it is; its settings are copied into the tmpfs.
  if (!Sh("d=$(mktemp -d) && cp -a /etc/iscsi/. $d/ && mount -t tmpfs tmpfs /etc/iscsi && "
          "cp -a $d/. /etc/iscsi/ && rm -rf $d")) {
    return 11;
  }
  const std::string add = "iscsiadm -m node -o new >/dev/null 2>&1 ";
  if (!Sh(add + "-T " + kTgt1 + " -p 127.0.0.1:3260") || !Sh(add + "-T " + kTgt10 + " -p 127.0.0.1:3260") ||
      !Sh(add + "-T " + kTgtV6 + " -p '[::1]:3261'")) {
    return 12;
  }
  if (!Sh("mount -t tmpfs tmpfs /var/lib")) return 13;
  bl::iscsi_manager mgr;  // the host's node folder
  std::string facts = "folder " + bl::iscsi_manager::HostNodeDir() + "\n";
  std::vector<bl::iscsiInfo> nodes;
  facts += "scan " + std::to_string(mgr.scanLocalNodes(nodes)) + "\n";
  for (const bl::iscsiInfo& n : nodes) {
    facts += "node " + n.targetName + " " + n.ip_addr + " " + std::to_string(n.portal) + " " +
             std::to_string(n.status) + "\n";
  }
  std::vector<bl::iscsiInfo> dir;
  facts += "folder " + std::to_string(mgr.getSessionList("127.0.0.1", dir, false, 3260)) + "\n";
  for (const bl::iscsiInfo& n : dir) facts += "dir " + n.targetName + " " + std::to_string(n.status) + "\n";
  bl::iscsiInfo info;
  facts += "status " + std::to_string(mgr.checkTargetIqnStatus(kTgtV6, info)) + " " + info.ip_addr + "\n";
  // No transport and no daemon: the real tool refuses, mostly on standard error.
  facts += "login " + std::to_string(mgr.loginIscsiTargetPortal(kTgt1, 3260)) + "\n";
  facts += "logout " + std::to_string(mgr.logoutIscsiTargetPortal(kTgt1, true, 3260)) + "\n";
  // The layout of other distributions: the records in /var/lib/iscsi/nodes.
  if (!Sh("mkdir -p /var/lib/iscsi/nodes && mv /etc/iscsi/nodes/* /var/lib/iscsi/nodes/")) return 14;
  facts += "folder " + bl::iscsi_manager::HostNodeDir() + "\n";
  std::vector<bl::iscsiInfo> moved;
  facts += "moved " + std::to_string(mgr.getSessionList("127.0.0.1", moved, false, 3260)) + "\n";
  for (const bl::iscsiInfo& n : moved) facts += "var " + n.targetName + " " + std::to_string(n.status) + "\n";
  quvtest::WriteFile(out_file, facts);
  return 0;
}

TEST(IscsiRealTool, NodeRecordsAndRefusalsOfTheInstalledIscsiadm) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!Sh("command -v iscsiadm >/dev/null 2>&1")) GTEST_SKIP() << "open-iscsi is not installed";
  quvtest::TempDir tmp;
  const std::string out = tmp / "facts";
  ASSERT_EQ(0, quvtest::RunInPrivateMountNamespace([&]() { return Probe(out); }));
  const std::string text = quvtest::ReadFile(out);
  const std::vector<std::string> lines = quvtest::Lines(text);
  // Records made with "-o new" are listed with portal group 4294967295; the
  // IPv6 portal in brackets. The listing order is the tool's.
  auto has = [&](const std::string& l) {
    for (const std::string& x : lines) {
      if (x == l) return true;
    }
    return false;
  };
  EXPECT_EQ("folder /etc/iscsi/nodes/", lines.at(0)) << text;
  EXPECT_EQ("scan 0", lines.at(1)) << text;
  EXPECT_TRUE(has(std::string("node ") + kTgt1 + " 127.0.0.1 3260 1")) << text;
  EXPECT_TRUE(has(std::string("node ") + kTgt10 + " 127.0.0.1 3260 1")) << text;
  EXPECT_TRUE(has(std::string("node ") + kTgtV6 + " ::1 3261 1")) << text;
  EXPECT_TRUE(has("folder 0")) << text;
  for (const char* t : {kTgt1, kTgt10, kTgtV6}) EXPECT_TRUE(has(std::string("dir ") + t + " 1")) << text;
  EXPECT_TRUE(has("status 1 ::1")) << text;
  EXPECT_TRUE(has("login -1")) << text;
  EXPECT_TRUE(has("logout 0")) << text;  // offline: nothing to do
  EXPECT_TRUE(has("folder /var/lib/iscsi/nodes/")) << text;
  EXPECT_TRUE(has("moved 0")) << text;
  for (const char* t : {kTgt1, kTgt10, kTgtV6}) EXPECT_TRUE(has(std::string("var ") + t + " 1")) << text;
}

}  // namespace

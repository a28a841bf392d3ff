// The installed quvagent takes over and releases iSCSI targets on the
// simulated HA server's command, in the private machine of the end-to-end
// tests. The machine has no iSCSI transport: "iscsiadm" is the STAND-IN of the
// test support, first on PATH. It keeps its node records in one of the two
// folders open-iscsi uses, each run with the other one absent, and the agent
// finds them itself.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quv_hasim_server.h"
#include "quv_test_ask.h"
#include "quv_test_e2e.h"
#include "quv_test_iscsiadm.h"
#include "quv_test_load.h"

namespace {

using std::chrono::seconds;
using namespace quvtest;

const char kTgtA[] = "iqn.2026-01.local.ha:store1";
const char kTgtB[] = "iqn.2026-01.local.ha:store2";

// The task's targets; "ip_addr" is not where the agent reaches them.
std::string Targets(int expected) {
  std::string list;
  for (const char* t : {kTgtA, kTgtB}) {
    if (!list.empty()) list += ",";
    list += std::string("{\"iqn\":\"") + t + "\",\"ip_addr\":\"192.0.2.10\",\"socket\":3260,\"expected_status\":" +
            std::to_string(expected) + ",\"cur_status\":2}";
  }
  return ",\"iscsi_info\":[" + list + "]";
}

// The node folder of each run: Debian's and Ubuntu's, and the one of the
// distributions that keep it under /var/lib.
class IscsiE2E : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(NodeFolders, IscsiE2E, ::testing::Values("/etc/iscsi/nodes", "/var/lib/iscsi/nodes"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).find("/etc/") == 0 ? "UnderEtc" : "UnderVarLib";
                         });

// One agent run: add task, start task (logins, then the 5 s wait), task status,
// stop task, task status; then a login the stand-in refuses answers 6056.
TEST_P(IscsiE2E, TargetsLoggedInReportedAndLoggedOutAtTheServerAddress) {
  ResetAgentState();
  InitiatorFolders folders;
  ASSERT_TRUE(folders.ok());
  IscsiadmStandIn standin(kE2EShimDir, InitiatorFolders::kState, GetParam());
  standin.AddPortal("127.0.0.1", 3260, {kTgtA, kTgtB});

  quv::QuvHaSimConfig c;
  c.listen_address = "127.0.0.1";
  std::unique_ptr<quv::QuvHaSimServer> server(new quv::QuvHaSimServer(c));
  ASSERT_TRUE(server->Start()) << server->LastError();
  AgentSetup s;  // the shared file's ServerIP is 127.0.0.1: the targets' address
  s.port = server->Port();
  WriteAgentConfig(s);
  AgentRun agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();

  quvtest::ServerAsk ask(*server, seconds(30));
  const std::string sessionA = std::string("127.0.0.1 3260 ") + kTgtA;
  const std::string sessionB = std::string("127.0.0.1 3260 ") + kTgtB;

  EXPECT_EQ(0, ask(ControlRequest(4, 5, Targets(1)))["error_code"].asInt());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, ask(ControlRequest(4, 9, Targets(1)))["error_code"].asInt());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  EXPECT_EQ((std::vector<std::string>{sessionA, sessionB}), standin.Sessions());
  const std::vector<std::string> calls = standin.TakeCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("-m node -T ") + kTgtA + " -p 127.0.0.1:3260 -l"),
            calls.end());

  Json::Value status = ask(ControlRequest(4, 10, Targets(1)));
  EXPECT_EQ(0, status["error_code"].asInt());
  ASSERT_EQ(2u, status["iscsi_info"].size()) << status;
  for (const Json::Value& t : status["iscsi_info"]) {
    EXPECT_EQ(1, t["cur_status"].asInt()) << t;
    EXPECT_EQ("127.0.0.1", t["ip_addr"].asString()) << t;
    EXPECT_EQ(3260, t["socket"].asInt()) << t;
  }
  // A status request without targets carries "iscsi_info" as null.
  Json::Value bare = ask(ControlRequest(4, 10));
  EXPECT_TRUE(bare.isMember("iscsi_info") && bare["iscsi_info"].isNull()) << bare;

  EXPECT_EQ(0, ask(ControlRequest(4, 8, Targets(2)))["error_code"].asInt());
  EXPECT_TRUE(standin.Sessions().empty());
  status = ask(ControlRequest(4, 10, Targets(2)));
  ASSERT_EQ(2u, status["iscsi_info"].size()) << status;
  EXPECT_EQ(2, status["iscsi_info"][0]["cur_status"].asInt());

  // The second target's login refused: 6056 at once (no wait), the first stays logged in.
  standin.Knob(std::string("login-outcome.") + kTgtB, "timeout");
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(6056, ask(ControlRequest(4, 9, Targets(1)))["error_code"].asInt());
  EXPECT_LT(std::chrono::steady_clock::now() - started, quvtest::Allowed(std::chrono::milliseconds(4900)));
  EXPECT_EQ((std::vector<std::string>{sessionA}), standin.Sessions());

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
  const std::string log = AgentLogText();
  EXPECT_NE(std::string::npos, log.find("login node failed")) << log;
  // The records are where the run put them, and only there.
  EXPECT_EQ((std::vector<std::string>{kTgtA, kTgtB}), standin.NodeTargets());
  struct stat st;
  const bool under_etc = std::string(GetParam()) == "/etc/iscsi/nodes";
  EXPECT_NE(0, stat(under_etc ? "/var/lib/iscsi" : "/etc/iscsi/nodes", &st));
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

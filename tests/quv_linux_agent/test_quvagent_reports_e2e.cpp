// The monitor's reports while the server sends a task again and again, end to
// end with the installed quvagent against the simulated HA server inside the
// private machine of the end-to-end tests: a virtual IP on a veth adapter, a
// self-defined service driven by its real script, and an iSCSI target of the
// iscsiadm STAND-IN (the machine has no iSCSI transport), all three expected
// running and none of them running. A fault that stays is reported on every
// checking tick, whatever the server sends meanwhile.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quv_hasim_server.h"
#include "quv_test_ask.h"
#include "quv_test_e2e.h"
#include "quv_test_iscsiadm.h"
#include "quv_test_load.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace quvtest;

const char kTarget[] = "iqn.2026-02.local.ha:reports";
const char kVip[] = "192.168.46.200";
const char kScript[] =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  start) exit 1 ;;\n"
    "  stop) exit 2 ;;\n"
    "  monitor) exit 2 ;;\n"
    "esac\n"
    "exit 3\n";

// The task: the virtual IP, the service and the target, each expected running.
std::string Task() {
  Json::Value root;
  root["control_type"] = 4;
  root["control_code"] = 5;
  Json::Value nic;
  nic["ip"] = kVip;
  nic["mask"] = "255.255.255.0";
  nic["gateway"] = "0.0.0.0";
  nic["mac"] = "02:52:00:00:e6:00";
  nic["expected_status"] = 1;
  nic["cur_status"] = 2;
  root["net"].append(nic);
  Json::Value sub;
  sub["sub_service_name"] = "r1";
  sub["cur_status"] = 2;
  sub["expected_status"] = 1;
  sub["priority"] = 1;
  Json::Value svc;
  svc["servicename"] = "reporter";
  svc["is_selfdefine"] = true;
  svc["priority"] = 1;
  svc["subservice"].append(sub);
  root["service"].append(svc);
  Json::Value target;
  target["iqn"] = kTarget;
  target["ip_addr"] = "192.0.2.10";
  target["socket"] = 3260;
  target["expected_status"] = 1;
  target["cur_status"] = 2;
  root["iscsi_info"].append(target);
  return Json::FastWriter().write(root);
}

std::string Script() {
  Json::Value pair;
  pair["servicename"] = "reporter";
  pair["script"] = kScript;
  Json::Value root;
  root["control_type"] = 1;
  root["control_code"] = 3;
  root["service"].append(pair);
  return Json::FastWriter().write(root);
}

// The resource-abnormal reports recorded at index `from` or later.
std::vector<Json::Value> Reports(const quv::QuvHaSimServer& server, size_t from) {
  std::vector<Json::Value> reports;
  const std::vector<quv::QuvHaSimPacket> packets = server.Packets();
  for (size_t i = from; i < packets.size(); ++i) {
    if (!packets[i].from_agent || !packets[i].has_envelope) continue;
    const Json::Value v = ParseJson(packets[i].Text());
    if (v["control_type"].asInt() == 2) reports.push_back(v);
  }
  return reports;
}

// The server adds the same task every 150 ms while the monitor's passes run:
// every report names the missing virtual IP, the stopped service and the
// missing iSCSI session, pass after pass.
TEST(ReportsE2E, AFaultThatStaysIsReportedOnEveryPassWhileTheTaskIsSentAgain) {
  ResetAgentState();
  ASSERT_TRUE(ShOk("ip link add er0 address 02:52:00:00:e6:00 type veth peer name er1 "
                   "address 02:52:00:00:e6:01 && ip link set er0 up && ip link set er1 up && "
                   "ip addr add 192.168.46.10/24 dev er0"));
  InitiatorFolders folders;
  ASSERT_TRUE(folders.ok());
  IscsiadmStandIn standin(kE2EShimDir, InitiatorFolders::kState, "/etc/iscsi/nodes");
  standin.AddPortal("127.0.0.1", 3260, {kTarget});

  quv::QuvHaSimConfig c;
  c.listen_address = "127.0.0.1";
  quv::QuvHaSimServer server(c);
  ASSERT_TRUE(server.Start()) << server.LastError();
  AgentSetup s;  // the shared file's ServerIP is 127.0.0.1: the target's address
  s.port = server.Port();
  WriteAgentConfig(s);
  AgentRun agent({});
  ASSERT_TRUE(server.WaitForHandshake(seconds(20))) << agent.Err();
  ServerAsk ask(server, seconds(30));
  ASSERT_EQ(0, ask(Script())["error_code"].asInt());

  // The first check comes some 40 s after the agent started; from the first
  // report on, the task goes out again every 150 ms for the next reports.
  const size_t from = server.PacketCount();
  const auto until = std::chrono::steady_clock::now() + Allowed(seconds(150));
  const size_t kWanted = 4;
  std::vector<Json::Value> reports;
  while (reports.size() < kWanted && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(0, ask(Task())["error_code"].asInt());
    std::this_thread::sleep_for(milliseconds(150));
    reports = Reports(server, from);
  }
  ASSERT_GE(reports.size(), kWanted) << AgentLogText();
  for (const Json::Value& report : reports) {
    ASSERT_EQ(1u, report["net"].size()) << report;
    EXPECT_EQ(kVip, report["net"][0]["ip"].asString()) << report;
    ASSERT_EQ(1u, report["service"].size()) << report;
    EXPECT_EQ("reporter", report["service"][0]["servicename"].asString()) << report;
    EXPECT_EQ(2, report["service"][0]["subservice"][0]["cur_status"].asInt()) << report;
    ASSERT_EQ(1u, report["iscsi_info"].size()) << report;
    EXPECT_EQ(kTarget, report["iscsi_info"][0]["iqn"].asString()) << report;
    EXPECT_EQ(2, report["iscsi_info"][0]["cur_status"].asInt()) << report;
  }

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
  ShOk("ip link del er0");
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

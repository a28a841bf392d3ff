// The monitor's reports while the server sends requests, end to end with the
// installed quvagent against the simulated HA server inside the private
// machine of the end-to-end tests: virtual IPs on veth adapters, a self-defined
// service driven by its real script, an iSCSI target of the iscsiadm STAND-IN
// (the machine has no iSCSI transport) and a fixture disk over a loop device
// with a real ext4 volume. A fault that stays is reported on every checking
// tick, whatever the server sends meanwhile.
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
#include "quv_test_disks.h"
#include "quv_test_e2e.h"
#include "quv_test_iscsiadm.h"
#include "quv_test_load.h"
#include "quv_test_storage_json.h"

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

// How often `what` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The server adds the same task every 150 ms while the monitor's passes run:
// every report names the missing virtual IP, the stopped service and the
// missing iSCSI session, pass after pass. Only a list that the add holds at
// the very moment a pass begins is left out of that pass, and its manager
// says so in the log.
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
  const std::string log = AgentLogText();
  struct Listed {
    const char* key;
    const char* name_key;
    const char* name;
  };
  const Listed lists[] = {{"net", "ip", kVip}, {"service", "servicename", "reporter"}, {"iscsi_info", "iqn", kTarget}};
  for (const Listed& list : lists) {
    SCOPED_TRACE(list.key);
    size_t left_out = 0;
    for (const Json::Value& report : reports) {
      if (report[list.key].empty()) {
        ++left_out;
        continue;
      }
      ASSERT_EQ(1u, report[list.key].size()) << report;
      EXPECT_EQ(list.name, report[list.key][0][list.name_key].asString()) << report;
    }
    EXPECT_LE(left_out, Occurrences(log, std::string("the ") + list.key +
                                             " task list was being changed when the periodic check began"))
        << log;
  }
  for (const Json::Value& report : reports) {
    if (!report["service"].empty()) {
      EXPECT_EQ(2, report["service"][0]["subservice"][0]["cur_status"].asInt()) << report;
    }
    if (!report["iscsi_info"].empty()) {
      EXPECT_EQ(2, report["iscsi_info"][0]["cur_status"].asInt()) << report;
    }
  }
  // An add that changes nothing makes no finding moot, and a write-back waits
  // for it.
  EXPECT_EQ(std::string::npos, log.find("findings not reported")) << log;

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
  ShOk("ip link del er0");
}

const char kDiskSerial[] = "QREPORTS-DISK-B";
const char kOtherVip[] = "192.168.47.200";
// Logged by the storage manager once in every pass that checks its disks.
const char kPassMark[] = "INFO: check storage is abnormal,need to check";

// Task A: a virtual IP expected running and missing. Task B: a disk whose
// volume is mounted. The server sends a mount-volume request for B's disk
// every 2 s (2 s after each answer) for 40 s: the request pauses no check and
// names only B's disk, so A is reported on nearly every tick, as with no
// requests, and B's disk, judged while the request moved its volume, never.
TEST(ReportsE2E, AFaultIsReportedOnEveryTickWhileAnotherTasksVolumeIsMountedAgain) {
  ResetAgentState();
  ASSERT_TRUE(ShOk("ip link add mr0 address 02:52:00:00:e7:00 type veth peer name mr1 "
                   "address 02:52:00:00:e7:01 && ip link set mr0 up && ip link set mr1 up && "
                   "ip addr add 192.168.47.10/24 dev mr0"));
  DiskFixtures disks;
  FixtureDisk disk = ScsiDisk("sdt", kDiskSerial, "", 65536);
  disk.parts = {{1, 2048, 20480, 0x83, "ext4", true, {}}};
  ASSERT_TRUE(disks.Add(disk));
  const std::string path = "/run/quv-reports-b/data";

  quv::QuvHaSimServer server{quv::QuvHaSimConfig()};
  ASSERT_TRUE(server.Start()) << server.LastError();
  AgentSetup s;
  s.port = server.Port();
  WriteAgentConfig(s);
  AgentRun agent({});
  ASSERT_TRUE(server.WaitForHandshake(seconds(20))) << agent.Err();
  ServerAsk ask(server, seconds(60));

  const std::string task_a =
      std::string(",\"net\":[{\"ip\":\"") + kOtherVip +
      "\",\"mask\":\"255.255.255.0\",\"gateway\":\"0.0.0.0\",\"mac\":\"02:52:00:00:e7:00\","
      "\"expected_status\":1,\"cur_status\":2}]";
  const std::string task_b = StorageList({{kDiskSerial, "sdt", {{"sdt1", 2048, {path}}}}}, 1);
  ASSERT_EQ(0, ask(ControlRequest(4, 5, task_a))["error_code"].asInt());
  ASSERT_EQ(0, ask(ControlRequest(4, 5, task_b))["error_code"].asInt());
  ASSERT_EQ(0, ask(ControlRequest(4, 9, task_b))["error_code"].asInt()) << AgentLogText();
  ASSERT_TRUE(IsMountPoint(path));

  // The first check comes some 40 s after the start; it reports A.
  auto names_a = [](const Json::Value& report) {
    return report["net"].size() == 1 && report["net"][0]["ip"].asString() == kOtherVip;
  };
  const size_t start = server.PacketCount();
  ASSERT_TRUE(server.WaitForPacket(
      [&](const quv::QuvHaSimPacket& p) {
        return p.from_agent && p.has_envelope && ParseJson(p.Text())["control_type"].asInt() == 2 &&
               names_a(ParseJson(p.Text()));
      },
      Allowed(seconds(120)), nullptr, start))
      << AgentLogText();

  const size_t from = server.PacketCount();
  const size_t passes_before = Occurrences(AgentLogText(), kPassMark);
  const auto until = std::chrono::steady_clock::now() + seconds(40);
  int requests = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(0, ask(ControlRequest(4, 12, task_b))["error_code"].asInt()) << AgentLogText();
    ++requests;
    std::this_thread::sleep_for(seconds(2));
  }
  const std::string log = AgentLogText();
  const size_t passes = Occurrences(log, kPassMark) - passes_before;
  const std::vector<Json::Value> reports = Reports(server, from);
  size_t with_a = 0;
  for (const Json::Value& report : reports) {
    if (names_a(report)) ++with_a;
    EXPECT_TRUE(report["storage"].empty()) << report;
  }
  EXPECT_GE(requests, 3);
  // Each pass of the storm, but one that ends after it, reports A.
  EXPECT_GE(passes, 2u) << log;
  EXPECT_GE(with_a + 1, passes) << log;
  EXPECT_TRUE(IsMountPoint(path));

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
  ShOk("ip link del mr0");
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

// The installed quvagent while the tools and scripts it waits for hang: SIGTERM
// still ends it within 10 s (the hung tool's whole group with it, and "0" in the
// exit-status file only after that), a tool past its time limit fails its
// request instead of holding a worker for good, a hanging site script keeps the
// handshake only for the monitor limit, and a slow but healthy monitor script
// reads the same from the periodic check as from a status request.
//
// Runs in the private machine of the end-to-end support. There is no iSCSI
// transport there: "iscsiadm" is the tests' STAND-IN, made to hang on the calls
// a test names; "mount" is a STAND-IN wrapper that hangs on the test's access
// path and runs the real mount for everything else; getOracleBase.sh and the
// service scripts are written by the test.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_test_support.h"
#include "quv_hasim_server.h"
#include "quv_test_disks.h"
#include "quv_test_e2e.h"
#include "quv_test_iscsiadm.h"
#include "quv_test_load.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace quvtest;
using Clock = std::chrono::steady_clock;

const char kTarget[] = "iqn.2026-01.local.ha:bounds";

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool WaitForPids(const std::string& path, size_t count, seconds timeout) {
  const auto until = Clock::now() + timeout;
  while (ReadPids(path).size() < count) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

void WriteScript(const std::string& path, const std::string& text) {
  Spit(path, text);
  chmod(path.c_str(), 0755);
}

std::string IscsiTask(int expected) {
  return std::string(",\"iscsi_info\":[{\"iqn\":\"") + kTarget +
         "\",\"ip_addr\":\"192.0.2.10\",\"socket\":3260,\"expected_status\":" + std::to_string(expected) +
         ",\"cur_status\":2}]";
}

// A task disk with one ext4 volume at the partition's start, mounted at `path`.
std::string DiskTask(const std::string& serial, const std::string& path) {
  return ",\"storage\":[{\"serial_id\":\"" + serial +
         "\",\"disk_name\":\"\",\"is_mirror_iscsi\":0,\"expected_status\":1,\"current_status\":0,"
         "\"vol_list\":[{\"vol_name\":\"sdq1\",\"offset\":\"2048\",\"expected_status\":1,\"current_status\":0,"
         "\"access_path_list\":[{\"access_path\":\"" +
         path + "\"}]}]}]";
}

std::string SelfDefinedTask(int code, const std::string& service, int expected) {
  return ControlRequest(4, code,
                        ",\"service\":[{\"servicename\":\"" + service +
                            "\",\"is_selfdefine\":true,\"priority\":1,\"subservice\":[{\"sub_service_name\":\"s1\","
                            "\"cur_status\":2,\"expected_status\":" +
                            std::to_string(expected) + ",\"priority\":1}]}]");
}

// The iSCSI stand-in over a node folder on a private tmpfs.
class IscsiMachine {
 public:
  IscsiMachine() {
    _mounted = mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0;
    mkdir("/var/lib/iscsi", 0755);
    standin.reset(new IscsiadmStandIn(kE2EShimDir, kState, "/var/lib/iscsi/nodes"));
    standin->AddPortal("127.0.0.1", 3260, {kTarget});
  }
  ~IscsiMachine() {
    standin->Knob("hang-when", "");
    if (_mounted) umount2("/var/lib", MNT_DETACH);
  }
  bool ok() const { return _mounted; }
  std::string HungPids() const { return std::string(kState) + "/hung.pids"; }

  std::unique_ptr<IscsiadmStandIn> standin;

 private:
  static constexpr const char* kState = "/run/iscsiadm-bounds";
  bool _mounted = false;
};

class BoundsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ResetAgentState(); }
  // The simulated server and the agent, connected.
  bool Connect() {
    server.reset(new quv::QuvHaSimServer());
    if (!server->Start()) return false;
    AgentSetup s;
    s.port = server->Port();
    WriteAgentConfig(s);
    agent.reset(new AgentRun({}));
    return server->WaitForHandshake(seconds(40));
  }
  // SIGTERM while something hangs: the agent ends within the 10 s bound with
  // status 0, writes "0" only at the end, and every process in `pids` is gone.
  void TerminateWithin10s(const std::string& pids) {
    const auto term = Clock::now();
    ASSERT_EQ(0, kill(agent->pid(), SIGTERM));
    int status = agent->Wait(seconds(20));
    EXPECT_LT(SecondsSince(term), quvtest::AllowedSeconds(10.0));
    EXPECT_EQ(0, status) << agent->Err();
    EXPECT_EQ("0", Slurp(kE2EExitFile));
    ASSERT_FALSE(ReadPids(pids).empty());
    for (pid_t pid : ReadPids(pids)) EXPECT_TRUE(ProcessEndedSoon(pid)) << "process " << pid << " outlived the agent";
  }

  std::unique_ptr<quv::QuvHaSimServer> server;
  std::unique_ptr<AgentRun> agent;
};

// A start task whose iSCSI login never returns, then SIGTERM; and a start task
// whose mount never returns, then SIGTERM.
TEST_F(BoundsE2E, SigtermEndsAHangingLoginOrMountAndTheAgentInTime) {
  {
    IscsiMachine iscsi;
    ASSERT_TRUE(iscsi.ok());
    iscsi.standin->Knob("hang-when", "*-l");
    ASSERT_TRUE(Connect()) << agent->Err();
    ASSERT_TRUE(server->SendRequest(ControlRequest(4, 9, IscsiTask(1)), 1));
    ASSERT_TRUE(WaitForPids(iscsi.HungPids(), 2, seconds(30))) << AgentLogText();
    EXPECT_EQ("1", Slurp(kE2EExitFile));
    TerminateWithin10s(iscsi.HungPids());
  }

  ResetAgentState();
  DiskFixtures disks;
  FixtureDisk disk = ScsiDisk("sdq", "QBOUNDS-1", "", 65536);
  disk.parts = {{1, 2048, 20480, 0x83, "ext4", true, {}}};
  ASSERT_TRUE(disks.Add(disk));
  const std::string hung = "/run/mount-hung.pids";
  unlink(hung.c_str());
  const std::string shim = std::string(kE2EShimDir) + "/mount";
  WriteScript(shim,
              "#!/bin/sh\n"
              "case \"$*\" in *\" /run/quv-bounds/\"*)\n"
              "  trap '' TERM; echo $$ >> " +
                  hung + "; sleep 100000 & echo $! >> " + hung +
                  "; while :; do sleep 1; done ;;\n"
                  "esac\nexec /usr/bin/mount \"$@\"\n");
  ASSERT_TRUE(Connect()) << agent->Err();
  ASSERT_TRUE(server->SendRequest(ControlRequest(4, 9, DiskTask("QBOUNDS-1", "/run/quv-bounds/a")), 1));
  EXPECT_TRUE(WaitForPids(hung, 2, seconds(60))) << AgentLogText();
  TerminateWithin10s(hung);
  unlink(shim.c_str());
}

// A listing that outlives its limit (30 s) fails the start with the login's
// failure code, its group is gone, and the worker serves the next request.
TEST_F(BoundsE2E, AToolPastItsLimitFailsItsRequest) {
  IscsiMachine iscsi;
  ASSERT_TRUE(iscsi.ok());
  iscsi.standin->Knob("hang-when", "-m session");
  ASSERT_TRUE(Connect()) << agent->Err();
  const auto sent = Clock::now();
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(ControlRequest(4, 9, IscsiTask(1)), 1, seconds(90), &reply)) << AgentLogText();
  EXPECT_GE(SecondsSince(sent), 30.0);
  EXPECT_EQ(6056, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  ASSERT_FALSE(ReadPids(iscsi.HungPids()).empty());
  for (pid_t pid : ReadPids(iscsi.HungPids()))
    EXPECT_TRUE(ProcessEndedSoon(pid)) << "the timed-out listing is still running";

  iscsi.standin->Knob("hang-when", "");
  ASSERT_TRUE(server->Request(ControlRequest(4, 10), 2, seconds(30), &reply));
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt());
  int status = -1;
  EXPECT_GE(agent->Terminate(&status), 0.0);
  EXPECT_EQ(0, status);
}

// /etc/oratab lists an instance and getOracleBase.sh never returns: the
// handshake still comes, after the monitor limit, without a data volume. A
// monitor script that is slow but healthy reads "running" from a status request
// and from the periodic check alike. SIGTERM while a reconnection's handshake
// waits on the script ends the agent in time.
TEST_F(BoundsE2E, HangingSiteScriptAndSlowMonitorScript) {
  const std::string scripts = std::string(kE2EConfDir) + "scripts/";
  const std::string hung = "/run/orabase.pids";
  const std::string calls = "/run/slow.calls";
  unlink(hung.c_str());
  unlink(calls.c_str());
  Spit("/etc/oratab", "# instances\nORCL:/u01/app/oracle/product/19:N\n");
  WriteScript(scripts + "getOracleBase.sh", "#!/bin/sh\ntrap '' TERM\necho $$ >> " + hung +
                                                "\nsleep 100000 &\necho $! >> " + hung +
                                                "\nwhile :; do sleep 1; done\n");
  WriteScript(scripts + "slow.sh", "#!/bin/sh\necho \"$1 begin\" >> " + calls +
                                       "\n[ \"$1\" = monitor ] && sleep 11\necho \"$1 end\" >> " + calls +
                                       "\nexit 1\n");

  const auto started = Clock::now();
  ASSERT_TRUE(Connect()) << agent->Err();
  const double handshake_after = SecondsSince(started);
  EXPECT_GT(handshake_after, 19.0);
  // The monitor limit and the connection's own steps, longer on a busy host.
  EXPECT_LT(handshake_after, 20.0 + quvtest::AllowedSeconds(15.0));
  ASSERT_TRUE(WaitForPids(hung, 2, seconds(5)));
  for (pid_t pid : ReadPids(hung))
    EXPECT_TRUE(ProcessEndedSoon(pid)) << "the timed-out getOracleBase.sh is still running";
  quv::QuvHaSimPacket hs;
  for (const quv::QuvHaSimPacket& p : server->Packets()) {
    if (p.from_agent && p.MsgType() == 1) hs = p;
  }
  Json::Value oracle;
  const Json::Value handshake = ParseJson(hs.Text());
  for (const Json::Value& service : handshake["service"]) {
    if (service["servicename"].asString() == "ORACLE") oracle = service;
  }
  ASSERT_TRUE(oracle.isObject()) << hs.Text();
  EXPECT_EQ("ORCL", oracle["subservice"][0]["name"].asString()) << hs.Text();
  EXPECT_EQ("", oracle["subservice"][0]["data_volume"].asString()) << hs.Text();

  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(SelfDefinedTask(5, "slow", 1), 1, seconds(10), &reply));
  ASSERT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  ASSERT_TRUE(server->Request(SelfDefinedTask(10, "slow", 1), 2, seconds(60), &reply));
  Json::Value status = ParseJson(reply.Text());
  EXPECT_EQ(1, status["service"][0]["subservice"][0]["cur_status"].asInt()) << reply.Text();

  // A periodic check of the slow script ended (past the 10 s the check once
  // gave it) without reporting it abnormal.
  const auto until = Clock::now() + seconds(120);
  auto ended = [&] {
    std::istringstream in(Slurp(calls));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "monitor end";
    return n;
  };
  while (ended() < 2 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(200));
  EXPECT_GE(ended(), 2) << Slurp(calls);
  std::this_thread::sleep_for(milliseconds(1000));  // a report would follow the check at once
  for (const quv::QuvHaSimPacket& p : server->Packets()) {
    if (p.from_agent && p.has_envelope && p.MsgType() == 4) {
      ADD_FAILURE() << "a slow but healthy monitor script was reported: " << p.Text();
    }
  }

  // The reconnection's handshake waits on the hanging script again; SIGTERM then.
  unlink(hung.c_str());
  server->CloseAllLinks();
  ASSERT_TRUE(WaitForPids(hung, 2, seconds(30)));
  TerminateWithin10s(hung);
  unlink("/etc/oratab");
  unlink((scripts + "getOracleBase.sh").c_str());
  unlink((scripts + "slow.sh").c_str());
}

// An agent started with SIGCHLD ignored (a parent that ignores it leaves it so
// through exec) still learns how its children ended: a monitor script's exit
// status reads "running", and an iSCSI login and its session listing succeed.
TEST_F(BoundsE2E, ChildrenAreWaitedForWithSigchldIgnoredAtStart) {
  IscsiMachine iscsi;
  ASSERT_TRUE(iscsi.ok());
  const std::string scripts = std::string(kE2EConfDir) + "scripts/";
  WriteScript(scripts + "quick.sh", "#!/bin/sh\nexit 1\n");
  server.reset(new quv::QuvHaSimServer());
  ASSERT_TRUE(server->Start());
  AgentSetup s;
  s.port = server->Port();
  WriteAgentConfig(s);
  {
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &old));
    agent.reset(new AgentRun({}));  // inherits it through fork and exec
    sigaction(SIGCHLD, &old, nullptr);
  }
  ASSERT_TRUE(server->WaitForHandshake(seconds(40))) << agent->Err();

  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(SelfDefinedTask(5, "quick", 1), 1, seconds(10), &reply));
  ASSERT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  ASSERT_TRUE(server->Request(SelfDefinedTask(10, "quick", 1), 2, seconds(30), &reply));
  EXPECT_EQ(1, ParseJson(reply.Text())["service"][0]["subservice"][0]["cur_status"].asInt()) << reply.Text();
  ASSERT_TRUE(server->Request(ControlRequest(4, 9, IscsiTask(1)), 3, seconds(60), &reply)) << AgentLogText();
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();

  int status = -1;
  EXPECT_GE(agent->Terminate(&status), 0.0);
  EXPECT_EQ(0, status);
  unlink((scripts + "quick.sh").c_str());
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

// The installed quvagent under conditions that used to stall it or hide its
// failures: service scripts that hang (in a start request, in the handshake's
// scan), SIGTERM meanwhile, start-up failures in daemon mode, configuration
// values that are not numbers (a port refused, a log level read as 0), and a
// huge request body.
//
// Runs in the private machine of the end-to-end support (private mount and
// network namespaces, the agent installed at its real paths). The service
// scripts are written by the test into the agent's script folder.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bl_test_support.h"
#include "quv_hasim_server.h"
#include "quv_test_e2e.h"
#include "quv_test_load.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace quvtest;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// True once `pid` is gone (a killed orphan is reaped by init shortly after).
bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 100 && Alive(pid); ++i) std::this_thread::sleep_for(milliseconds(20));
  return !Alive(pid);
}

// True once `pid`, sent SIGTERM, has ended within the agent's stop bound
// (10 s on a quiet machine).
bool EndsWithinTheStopBound(pid_t pid) {
  const auto deadline = Clock::now() + quvtest::Allowed(seconds(10));
  while (Alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  return !Alive(pid);
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKb(pid_t pid, const std::string& key) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::string ServiceRequest(int code, const std::string& service, bool expected_running) {
  return ControlRequest(4, code,
                        ",\"service\":[{\"servicename\":\"" + service +
                            "\",\"is_selfdefine\":true,\"priority\":1,\"subservice\":[{\"sub_service_name\":\"s1\","
                            "\"cur_status\":2,\"expected_status\":" +
                            std::string(expected_running ? "1" : "2") + ",\"priority\":1}]}]");
}

class HardeningE2E : public ::testing::Test {
 protected:
  void SetUp() override { ResetAgentState(); }
  std::unique_ptr<quv::QuvHaSimServer> Server(AgentSetup* s) {
    std::unique_ptr<quv::QuvHaSimServer> server(new quv::QuvHaSimServer());
    EXPECT_TRUE(server->Start()) << server->LastError();
    s->port = server->Port();
    WriteAgentConfig(*s);
    return server;
  }
};

// A monitor script that hangs costs the handshake its short limit (10 s), not
// 9000 s, and is reported unknown; a start script that hangs (and ignores
// SIGTERM) does not keep SIGTERM from ending the agent: its group is ended,
// the agent exits within 10 s, and "0" reaches the exit-status file only once
// everything has stopped.
TEST_F(HardeningE2E, HangingScriptsBlockNeitherTheHandshakeNorSigterm) {
  const std::string pids = "/run/hang.pids";
  unlink(pids.c_str());
  const std::string script = std::string(kE2EConfDir) + "scripts/hang.sh";
  Spit(script,
       "#!/bin/sh\necho $$ >> " + pids +
           "\ncase \"$1\" in\n"
           "  monitor) exec sleep 1000 ;;\n"
           "  start) trap '' TERM; sleep 1000 & echo $! >> " + pids + "; while :; do sleep 1; done ;;\n"
           "esac\nexit 3\n");
  chmod(script.c_str(), 0700);

  AgentSetup s;
  auto server = Server(&s);
  AgentRun agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(ServiceRequest(5, "hang", true), 1, seconds(10), &reply));
  ASSERT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();

  // The reconnection's handshake runs the service's monitor script.
  size_t from = server->PacketCount();
  const auto dropped = Clock::now();
  server->CloseAllLinks();
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(40), &hs, from));
  const double handshake_after = SecondsSince(dropped);
  // Reconnection pause (2 s), the pause after connecting (2 s), the monitor limit (20 s).
  EXPECT_LT(handshake_after, 35.0);
  EXPECT_GT(handshake_after, 19.0);
  Json::Value services = ParseJson(hs.Text())["service"];
  ASSERT_TRUE(services.isArray()) << hs.Text();
  ASSERT_EQ("hang", services[0]["servicename"].asString()) << hs.Text();
  EXPECT_EQ(0, services[0]["subservice"][0]["status"].asInt()) << "a hanging monitor is reported unknown";
  ASSERT_FALSE(ReadPids(pids).empty());
  for (pid_t pid : ReadPids(pids)) EXPECT_TRUE(GoneSoon(pid)) << "the timed-out monitor script is still running";

  // A start request whose script hangs, then SIGTERM.
  unlink(pids.c_str());
  ASSERT_TRUE(server->SendRequest(ServiceRequest(9, "hang", true), 2));
  for (int i = 0; i < 500 && ReadPids(pids).size() < 2; ++i) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(2u, ReadPids(pids).size()) << "the start script did not run";
  const auto term = Clock::now();
  kill(agent.pid(), SIGTERM);
  std::this_thread::sleep_for(milliseconds(1000));
  // The script ignores SIGTERM: its group gets SIGKILL after the grace; until
  // everything has stopped the run still counts as running.
  EXPECT_TRUE(Alive(agent.pid()));
  EXPECT_EQ("1", Slurp(kE2EExitFile));
  int status = agent.Wait(seconds(15));
  const double took = SecondsSince(term);
  EXPECT_EQ(0, status) << agent.Err();
  EXPECT_LT(took, quvtest::AllowedSeconds(10.0));
  EXPECT_EQ("0", Slurp(kE2EExitFile));
  for (pid_t pid : ReadPids(pids)) EXPECT_TRUE(GoneSoon(pid)) << "a process of the start script outlived the agent";
  EXPECT_NE(std::string::npos, AgentLogText().find("stop requested: ending script process group")) << AgentLogText();
  unlink(script.c_str());
}

// `quvagent -b` exits with the daemon's start-up result: the reason is on its
// standard error and in the log (in words the log's filter lets through), so
// a service manager never reports a dead agent as started.
TEST_F(HardeningE2E, DaemonStartReportsFailuresAndTheirReasons) {
  AgentSetup s;
  s.port = 9000;
  const std::string conf = std::string(kE2EConfDir) + "quvagent.conf";

  // A key file that cannot be used while the link is encrypted (no shared
  // file): the reason on standard error with the file, and in the log, whose
  // filter drops every line that names the file.
  s.shared_file = false;
  WriteAgentConfig(s);
  enum Put { kNothing, kFolder, kText };
  const struct {
    const char* name;
    Put put;  // in place of the file
    const char* text;
    const char* why;
  } faults[] = {
      {"missing", kNothing, "", "is missing"},
      {"unreadable", kFolder, "", "cannot be read: Is a directory"},
      {"too short", kText, "abc\n", "is too short: 3 characters where 16, 24 or 32 are needed"},
      {"malformed", kText, "0123456789 abcde\n", "is malformed: it holds a blank, a control or a non-ASCII character"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    ResetAgentState();
    ASSERT_TRUE(ShOk("mv " + AgentKeyFile() + " /run/quvagent.key.saved"));
    bool made = true;
    if (f.put == kFolder) made = mkdir(AgentKeyFile().c_str(), 0700) == 0;
    if (f.put == kText) {
      Spit(AgentKeyFile(), f.text);
      made = Slurp(AgentKeyFile()) == f.text;
    }
    int status = -1;
    std::string err;
    pid_t daemon_pid = 0;
    bool daemon_alive = false;
    if (made) {
      AgentRun run({"-b"});
      status = run.Wait(seconds(60));
      err = run.Err();
      // The daemon wrote its own pid before it failed; the answer comes only
      // once it has ended, so a start made right after it is not taken for
      // one while the failed daemon still holds the pid lock.
      daemon_pid = AgentPidFromFile();
      daemon_alive = daemon_pid > 1 && daemon_pid != run.pid() && Alive(daemon_pid);
    }
    ShOk("rm -rf " + AgentKeyFile() + " && mv /run/quvagent.key.saved " + AgentKeyFile());
    ASSERT_TRUE(made);
    EXPECT_EQ(255, status);
    EXPECT_GT(daemon_pid, 1);
    EXPECT_FALSE(daemon_alive) << "the failed daemon " << daemon_pid << " was still running when the start answered";
    EXPECT_NE(std::string::npos, err.find(AgentKeyFile() + " " + f.why)) << err;
    EXPECT_NE(std::string::npos, err.find("init service error"));
    EXPECT_NE(std::string::npos,
              AgentLogText().find(std::string("start-up failed: link encryption is on but the link cipher file in ") +
                                  kE2EConfDir + " " + f.why))
        << AgentLogText();
    EXPECT_EQ("1", Slurp(kE2EExitFile));
  }

  // A port that is not a number: the key and the file are named.
  ResetAgentState();
  s.shared_file = true;
  WriteAgentConfig(s);
  std::string text = Slurp(conf);
  text.replace(text.find("ServerPort=9000"), std::string("ServerPort=9000").size(), "ServerPort=abc");
  Spit(conf, text);
  AgentRun bad_port({"-b"});
  EXPECT_EQ(255, bad_port.Wait(seconds(60)));
  const pid_t bad_port_daemon = AgentPidFromFile();
  EXPECT_NE(bad_port.pid(), bad_port_daemon);
  EXPECT_FALSE(bad_port_daemon > 1 && Alive(bad_port_daemon)) << "the failed daemon was still running";
  const std::string reason = std::string("[BfClient::_LoadConf] invalid ServerPort in ") + kE2EConfDir +
                             "/quvagent.conf: \"abc\" is not a number from 1 to 65535";
  EXPECT_NE(std::string::npos, bad_port.Err().find(reason)) << bad_port.Err();
  EXPECT_NE(std::string::npos, AgentLogText().find("start-up failed: " + reason)) << AgentLogText();

  // A log level that is not a number reads as 0, one outside 0 to 4 is kept,
  // and a double-link flag without a number is a single link: the agent
  // starts, and one warning per value names the key, the file and the value
  // used, on its standard error and in its log (standard error alone where the
  // level drops warnings).
  const struct {
    const char* level;
    const char* flag;
    std::vector<std::string> warnings;
    bool in_log;
  } levels[] = {
      {"abc", "abc",
       {"LogOutLevel in " + conf + " is not a plain number; the value used is 0",
        "DoubleLinkFlag in " + conf + " is not a plain number; the value used is 0"},
       true},
      {"9", "0", {"LogOutLevel in " + conf + " is outside the levels 0 to 4; the value used is 9"}, false},
  };
  for (const auto& l : levels) {
    SCOPED_TRACE(l.level);
    ResetAgentState();
    WriteAgentConfig(s);
    text = Slurp(conf);
    const std::pair<std::string, std::string> changes[] = {
        {"LogOutLevel=2", std::string("LogOutLevel=") + l.level},
        {"DoubleLinkFlag=0", std::string("DoubleLinkFlag=") + l.flag},
    };
    for (const auto& change : changes) {
      const size_t at = text.find(change.first);
      ASSERT_NE(std::string::npos, at) << text;
      text.replace(at, change.first.size(), change.second);
    }
    Spit(conf, text);
    AgentRun run({"-b"});
    EXPECT_EQ(0, run.Wait(seconds(60))) << run.Err();
    const std::string err = run.Err();
    const std::string log = AgentLogText();
    for (const auto& warning : l.warnings) {
      const size_t at = err.find(warning);
      EXPECT_NE(std::string::npos, at) << err;
      EXPECT_EQ(at, err.rfind(warning)) << "one warning: " << err;
      EXPECT_EQ(l.in_log, log.find(warning) != std::string::npos) << log;
    }
    EXPECT_EQ(l.in_log, log.find("QUVAgent start ok.") != std::string::npos) << log;
    pid_t pid = AgentPidFromFile();
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(Alive(pid));
    kill(pid, SIGTERM);
    EXPECT_TRUE(EndsWithinTheStopBound(pid));
  }

  // No server address in the shared file: the agent starts, and says why it
  // will not connect.
  ResetAgentState();
  WriteAgentConfig(s);
  Spit("/etc/zq_agent/qx_agent.conf", "ClientName=node-e2e\nClientUuid=uuid-e2e-1\nEnableCrypto=0\n");
  AgentRun no_server({"-b"});
  EXPECT_EQ(0, no_server.Wait(seconds(60)));
  const std::string line = "no server address: ServerIP is missing or empty in /etc/zq_agent/qx_agent.conf";
  EXPECT_NE(std::string::npos, no_server.Err().find(line)) << no_server.Err();
  EXPECT_NE(std::string::npos, AgentLogText().find(line));
  pid_t daemon_pid = AgentPidFromFile();
  ASSERT_GT(daemon_pid, 1);
  EXPECT_NE(no_server.pid(), daemon_pid);
  EXPECT_TRUE(Alive(daemon_pid));
  kill(daemon_pid, SIGTERM);
  EXPECT_TRUE(EndsWithinTheStopBound(daemon_pid));
  EXPECT_EQ("0", Slurp(kE2EExitFile));
}

// A request body of 100 MiB reaches the handler without being copied on the
// way and its memory goes back afterwards; the link stays up (the body is a
// valid packet, only its text is not a control message).
TEST_F(HardeningE2E, HugeBodyIsNotCopiedAndItsMemoryGoesBack) {
  AgentSetup s;
  auto server = Server(&s);
  AgentRun agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(ControlRequest(4, 10), 1, seconds(10), &reply));
  std::this_thread::sleep_for(milliseconds(300));
  const long before_kb = StatusKb(agent.pid(), "VmRSS");
  ASSERT_GT(before_kb, 0);

  const size_t kBody = 100u << 20;
  ASSERT_TRUE(server->SendRequest(std::string(kBody, 'x'), 2));
  ASSERT_TRUE(server->WaitForAck(2, seconds(60), &reply)) << agent.Err().substr(0, 2000);
  EXPECT_EQ("", reply.Text());
  // The link is kept and still serves requests.
  ASSERT_TRUE(server->Request(ControlRequest(4, 10), 3, seconds(10), &reply));
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt());
  std::this_thread::sleep_for(milliseconds(500));
  const long peak_kb = StatusKb(agent.pid(), "VmHWM");
  const long after_kb = StatusKb(agent.pid(), "VmRSS");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory in quarantine: no figures here.
  (void)peak_kb;
  (void)after_kb;
#else
  // Read once into the packet, copied once into the request object: about two
  // body sizes at the peak (it was six), and nothing of it kept afterwards.
  EXPECT_LT(peak_kb - before_kb, 300L * 1024) << "peak " << peak_kb << " kB, before " << before_kb << " kB";
  EXPECT_LT(after_kb - before_kb, 32L * 1024) << "after " << after_kb << " kB, before " << before_kb << " kB";
#endif
  int status = 0;
  EXPECT_GE(agent.Terminate(&status), 0.0);
  EXPECT_EQ(0, status);
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

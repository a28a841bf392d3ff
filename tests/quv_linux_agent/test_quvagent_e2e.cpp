// The installed quvagent program end to end, against the simulated HA server.
//
// The whole test program first moves into private mount and network namespaces,
// puts tmpfs over /run, /opt and /var/log and a private copy over /etc, brings
// the namespace's loopback up and installs the agent there at its real paths.
// The one stand-in is "sudo" (missing on the test machine), a PATH shim that
// runs its command and records the signal mask it was started with.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quv_hasim_server.h"
#include "quv_test_ask.h"
#include "quv_test_e2e.h"
#include "quv_test_netns.h"
#include "quv_test_load.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using namespace quvtest;

const char* const kAgent = kE2EAgent;
const char* const kConfDir = kE2EConfDir;
const char* const kExitFile = kE2EExitFile;
const char* const kLogDir = kE2ELogDir;

// Signal mask (SigBlk) of every thread of a process but the main one, as hex
// texts. The main thread sits in sigwait, which lifts the waited signals from
// its mask for the time of the wait. In the race-checking build the checker's
// own background thread, which blocks every signal (SIGSEGV too, which no thread
// of the agent blocks), is left out.
std::vector<std::string> ThreadMasks(pid_t pid) {
  std::vector<std::string> masks;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return masks;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == pid) continue;
    std::istringstream status(Slurp(dir + "/" + e->d_name + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      std::string mask = line.substr(line.find_first_not_of(" \t", 7));
#if defined(__SANITIZE_THREAD__)
      if (std::stoul(mask, nullptr, 16) & (1ul << (SIGSEGV - 1))) continue;
#endif
      masks.push_back(mask);
    }
  }
  closedir(d);
  return masks;
}

// True once the agent takes SIGTERM as a request to stop: a thread it started
// carries the blocked mask its main thread set up first. Before that, SIGTERM
// ends the process as it would any program, and a start-up can take seconds on
// a busy machine.
bool WaitUntilSigtermIsTaken(pid_t pid, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const unsigned long bit = 1ul << (SIGTERM - 1);
  do {
    for (const std::string& mask : ThreadMasks(pid)) {
      if (std::stoul(mask, nullptr, 16) & bit) return true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override { ResetAgentState(); }
  // A server on `address`, its port written into the agent's configuration.
  std::unique_ptr<quv::QuvHaSimServer> Server(AgentSetup* s, const std::string& address = "127.0.0.1",
                                               bool with_key = false) {
    quv::QuvHaSimConfig c;
    c.listen_address = address;
    if (with_key) c.key_file = AgentKeyFile();
    std::unique_ptr<quv::QuvHaSimServer> server(new quv::QuvHaSimServer(c));
    EXPECT_TRUE(server->Start()) << server->LastError();
    s->port = server->Port();
    WriteAgentConfig(*s);
    return server;
  }
};

TEST_F(E2E, ForegroundRunHandshakeDispatchAndOrderlyStop) {
  AgentSetup s;
  s.master_ip = "127.0.0.1";  // single link: the local address is forced to 0.0.0.0
  auto server = Server(&s);
  AgentRun agent({});
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), &hs)) << agent.Out() << agent.Err();
  EXPECT_EQ("1", Slurp(kExitFile));

  // Handshake: header, envelope and the client information.
  EXPECT_EQ(0u, hs.header.sequence);
  EXPECT_EQ("uuid-e2e-1", hs.header.uuid);
  ASSERT_TRUE(hs.has_envelope);
  EXPECT_EQ(1u, hs.envelope.module_version);
  EXPECT_EQ(7, hs.envelope.module_type);
  EXPECT_EQ(6, hs.envelope.source);
  EXPECT_EQ(0, hs.envelope.destination);
  EXPECT_EQ(1, hs.envelope.msg_type);
  EXPECT_EQ(static_cast<int32_t>(hs.Text().size()) + 1, hs.envelope.msg_len);
  EXPECT_EQ(hs.envelope.msg_len + 8, hs.envelope.module_body_len);
  Json::Value info = ParseJson(hs.Text());
  EXPECT_EQ(1, info["control_type"].asInt());
  EXPECT_EQ(0, info["control_code"].asInt());
  EXPECT_EQ("node-e2e", info["client_name"].asString());
  EXPECT_EQ(500, info["os_type"].asInt());  // Debian is reported as generic Linux
  EXPECT_EQ("0.0.0.0", info["master_ip"].asString());
  EXPECT_TRUE(info.isMember("slave_ip"));

  // Every control code of the dispatch table, answered with its sequence number.
  const std::string st = ",\"storage\":[]";
  const struct {
    std::string text;
    int code;
  } table[] = {
      {ControlRequest(4, 1), 0},       {ControlRequest(4, 2, ",\"serial_id\":\"NONE\""), 6048},
      {ControlRequest(4, 3, ",\"serial_id\":\"NONE\",\"offset\":4096"), 6048},
      {ControlRequest(4, 4), 0},       {ControlRequest(4, 5), 0},        {ControlRequest(4, 6), 0},  {ControlRequest(4, 7), 6046},
      {ControlRequest(4, 8), 0},       {ControlRequest(4, 9), 0},        {ControlRequest(4, 10), 0}, {ControlRequest(4, 11, st), 0},
      {ControlRequest(4, 12, st), 0},  {ControlRequest(4, 13, st), 0},   {ControlRequest(4, 0), 6046}, {ControlRequest(1, 3), 0},
      {ControlRequest(1, 1), 6046},    {ControlRequest(1, 2), 6046},     {ControlRequest(1, 4), 6046}, {ControlRequest(2, 0), 6046},
      {ControlRequest(3, 0), 6046},
  };
  // All sent at once (the link's sender batches acknowledgements about once a
  // second), then each acknowledgement is matched by its sequence number.
  uint64_t seq = 1000;
  for (const auto& row : table) ASSERT_TRUE(server->SendRequest(row.text, ++seq)) << row.text;
  seq = 1000;
  for (const auto& row : table) {
    quv::QuvHaSimPacket reply;
    ASSERT_TRUE(server->WaitForAck(++seq, seconds(20), &reply)) << row.text;
    EXPECT_EQ(seq, reply.header.sequence);
    EXPECT_EQ(3, reply.MsgType());
    Json::Value v = ParseJson(reply.Text());
    EXPECT_EQ(row.code, v["error_code"].asInt()) << row.text << " -> " << reply.Text();
  }
  // The client information request carries the same facts as the handshake.
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(ControlRequest(4, 1), 5000, seconds(10), &reply));
  EXPECT_EQ("node-e2e", ParseJson(reply.Text())["client_name"].asString());
  // A sequence number above 32 bits is acknowledged with its low 32 bits.
  ASSERT_TRUE(server->SendRequest(ControlRequest(4, 10), (1ull << 32) + 5));
  EXPECT_TRUE(server->WaitForAck(5, seconds(10), &reply));

  // Bad input: empty acknowledgements.
  const std::vector<std::string> bad = {"not json", "[1]", "", "{\"control_type\":\"x\"}"};
  const uint64_t bad_from = seq + 1;
  for (const std::string& text : bad) ASSERT_TRUE(server->SendRequest(text, ++seq)) << text;
  for (uint64_t i = bad_from; i <= seq; ++i) {
    ASSERT_TRUE(server->WaitForAck(i, seconds(20), &reply)) << i;
    EXPECT_EQ("", reply.Text());
    EXPECT_EQ(1, reply.envelope.msg_len);
    EXPECT_EQ(9, reply.envelope.module_body_len);
  }
  quv::QuvHaSimSendOptions as_data;
  as_data.msg_type = 4;
  ASSERT_TRUE(server->SendRequest(ControlRequest(4, 1), ++seq, as_data));
  ASSERT_TRUE(server->WaitForAck(seq, seconds(10), &reply));
  EXPECT_EQ("", reply.Text());

  // A packet with a wrong magic is ignored; the link keeps working.
  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kWrongMagic, 7777));
  ASSERT_TRUE(server->Request(ControlRequest(4, 10), ++seq, seconds(10), &reply));
  EXPECT_FALSE(server->WaitForAck(7777, milliseconds(300)));

  int status = 0;
  double took = agent.Terminate(&status);
  EXPECT_EQ(0, status);
  EXPECT_GE(took, 0.0);
  EXPECT_LT(took, quvtest::AllowedSeconds(10.0));
  EXPECT_EQ("0", Slurp(kExitFile));
  std::string out = agent.Out();
  EXPECT_NE(std::string::npos, out.find("the program is not running ,so run it\n")) << out;
  EXPECT_NE(std::string::npos, out.find("************* quvagent last exit normally *************\n")) << out;
  EXPECT_NE(std::string::npos, out.find("[QUVAgent::BeforeStart] status:0")) << out;

  // The log: daily files of the Storage module only, owner-only access.
  std::string log = AgentLogText();
  EXPECT_NE(std::string::npos, log.find("== Storage")) << log;
  DIR* d = opendir(kLogDir);
  ASSERT_NE(nullptr, d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    ASSERT_EQ(0, stat((std::string(kLogDir) + "/" + e->d_name).c_str(), &st));
    EXPECT_EQ(0, st.st_mode & S_IWOTH) << e->d_name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e->d_name;
  }
  closedir(d);
  for (const char* other : {"== Task", "== Cluster", "== Service", "== Network"}) {
    EXPECT_EQ(std::string::npos, log.find(other)) << other;
  }
  size_t ok = log.find("QUVAgent start ok.");
  size_t b = log.find("[QUVAgent::BeforeStop]");
  size_t st2 = log.find("QUVAgent stop.");
  size_t a = log.find("[QUVAgent::AfterStop]");
  EXPECT_TRUE(ok != std::string::npos && b != std::string::npos && st2 != std::string::npos &&
              a != std::string::npos && ok < b && b < st2 && st2 < a)
      << log;
  EXPECT_EQ(std::string::npos, log.find("[QUVAgent::AfterStart]"));
  EXPECT_EQ(std::string::npos, log.find("the log out level is"));
  EXPECT_NE(std::string::npos, log.find("link encryption is off"));
}

TEST_F(E2E, DaemonSingleInstanceSignalMasksAndAbnormalExit) {
  AgentSetup s;
  auto server = Server(&s);
  AgentRun starter({"-b"});
  EXPECT_EQ(0, starter.Wait(seconds(10)));
  ASSERT_TRUE(server->WaitForHandshake(seconds(20)));
  pid_t daemon_pid = AgentPidFromFile();
  ASSERT_GT(daemon_pid, 1);
  EXPECT_NE(starter.pid(), daemon_pid);
  EXPECT_EQ(0, kill(daemon_pid, 0));

  // A second instance, in the foreground and as daemon, is refused with status 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-b"}}) {
    AgentRun second(args);
    EXPECT_EQ(0, second.Wait(seconds(10)));
    EXPECT_NE(std::string::npos, second.Out().find("the program:quvagent is already running ,so exit "));
  }

  // Every thread of the daemon blocks SIGHUP, SIGPIPE, SIGALRM and SIGTERM;
  // the child it spawned for the release text (the sudo stand-in) blocks nothing.
  const unsigned long want = (1ul << (SIGHUP - 1)) | (1ul << (SIGPIPE - 1)) | (1ul << (SIGALRM - 1)) |
                             (1ul << (SIGTERM - 1));
  std::vector<std::string> masks = ThreadMasks(daemon_pid);
  EXPECT_GT(masks.size(), 2u);
  for (const std::string& m : masks) EXPECT_EQ(want, std::stoul(m, nullptr, 16)) << m;
  std::string child_mask = Slurp("/run/quv-e2e-sigblk");
  ASSERT_FALSE(child_mask.empty());
  EXPECT_EQ(0ul, std::stoul(child_mask.substr(child_mask.find_first_not_of(" \tSigBlk:")), nullptr, 16))
      << child_mask;

  // SIGHUP changes nothing; kill -9 leaves "1" and the next start says so.
  kill(daemon_pid, SIGHUP);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(0, kill(daemon_pid, 0));
  kill(daemon_pid, SIGKILL);
  for (int i = 0; i < 250 && kill(daemon_pid, 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ("1", Slurp(kExitFile));
  size_t from = server->PacketCount();
  AgentRun again({"--directory", "/etc/zq_agent/vornask_quvagent"});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), nullptr, from)) << again.Err();
  EXPECT_NE(std::string::npos, again.Out().find(" last exit abnormally"));
  int status = 0;
  EXPECT_GE(again.Terminate(&status), 0.0);
  EXPECT_EQ(0, status);
}

TEST_F(E2E, OptionsHelpVersionAndErrors) {
  AgentSetup s;
  WriteAgentConfig(s);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"-h"}, 0, "  -b, --daemon\t\tRun this program as daemon.\n"},
      {{"-v"}, 0, "v1.0\n"},
      {{"-b", "-h"}, 0, "Usage: quvagent [options]\n"},
      {{"-h", "-x"}, 255, "Try 'quvagent -h or --help' for more information.\n"},
      {{"--config"}, 255, "Try 'quvagent -h or --help'"},
  };
  for (Case& c : cases) {
    AgentRun a(c.args);
    EXPECT_EQ(c.status, a.Wait(seconds(10)));
    EXPECT_NE(std::string::npos, a.Out().find(c.out)) << a.Out();
  }
  struct stat st;
  EXPECT_NE(0, stat(kExitFile, &st));  // -h and -v do not touch it
  AgentRun bad({"-d", "/nonexistent/dir"});
  EXPECT_EQ(255, bad.Wait(seconds(20)));
  EXPECT_NE(std::string::npos, bad.Err().find("init service error")) << bad.Err();
}

TEST_F(E2E, ReconnectsWithANewHandshakeAfterTheServerDropsTheLink) {
  AgentSetup s;
  auto server = Server(&s);
  AgentRun agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20)));
  size_t from = server->PacketCount();
  server->CloseAllLinks();
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(30), &hs, from));
  EXPECT_EQ(0u, hs.header.sequence);
  quv::QuvHaSimPacket reply;
  EXPECT_TRUE(server->Request(ControlRequest(4, 10), 42, seconds(10), &reply));
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt());
  int status = 0;
  EXPECT_GE(agent.Terminate(&status), 0.0);
  EXPECT_EQ(0, status);
}

TEST_F(E2E, DoubleLinkOnTwoLoopbackAddresses) {
  AgentSetup s;
  s.double_link = 1;
  s.master_ip = "127.0.0.1";
  s.slave_ip = "127.0.0.2";
  auto server = Server(&s);
  AgentRun agent({});
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), &hs)) << agent.Err();
  EXPECT_EQ("127.0.0.1", ParseJson(hs.Text())["master_ip"].asString());
  EXPECT_EQ("127.0.0.2", ParseJson(hs.Text())["slave_ip"].asString());
  ASSERT_TRUE(server->WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return l.open && l.peer_address == "127.0.0.2" && !l.uuid.empty(); },
                                  seconds(20)));
  std::vector<quv::QuvHaSimLinkInfo> links = server->LinksOf("uuid-e2e-1");
  EXPECT_EQ(2u, links.size());
  quv::QuvHaSimPacket reply;
  EXPECT_TRUE(server->Request(ControlRequest(4, 1), 9, seconds(10), &reply));
  int status = 0;
  EXPECT_GE(agent.Terminate(&status), 0.0);
  EXPECT_EQ(0, status);
}

TEST_F(E2E, Ipv6Server) {
  AgentSetup s;
  s.server_ip = "::1";
  auto server = Server(&s, "::1");
  AgentRun agent({});
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), &hs)) << agent.Err();
  EXPECT_EQ("::", ParseJson(hs.Text())["master_ip"].asString());
  quv::QuvHaSimPacket reply;
  EXPECT_TRUE(server->Request(ControlRequest(4, 10), 3, seconds(10), &reply));
  int status = 0;
  EXPECT_GE(agent.Terminate(&status), 0.0);
}

TEST_F(E2E, EncryptedLinkAuthenticatesAndEncryptsLongBodies) {
  AgentSetup s;
  s.crypto = 1;
  auto server = Server(&s, "127.0.0.1", true);
  AgentRun agent({});
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), &hs)) << agent.Err();
  std::vector<quv::QuvHaSimLinkInfo> links = server->Links();
  ASSERT_FALSE(links.empty());
  EXPECT_TRUE(links[0].authenticated) << links[0].auth_error;
  EXPECT_EQ(links[0].packet_magic, hs.header.magic);
  EXPECT_TRUE(hs.IsEncrypted());
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(ControlRequest(4, 1), 11, seconds(10), &reply));
  EXPECT_TRUE(reply.IsEncrypted());
  EXPECT_EQ("node-e2e", ParseJson(reply.Text())["client_name"].asString());
  int status = 0;
  EXPECT_GE(agent.Terminate(&status), 0.0);
  EXPECT_EQ(0, status) << agent.Err().substr(agent.Err().size() > 6000 ? agent.Err().size() - 6000 : 0);
  EXPECT_EQ(std::string::npos, AgentLogText().find("link encryption is off"));
}

TEST_F(E2E, EncryptionWithoutAKeyFileFailsNamingTheFile) {
  AgentSetup s;
  s.shared_file = false;  // no shared file: encryption on
  WriteAgentConfig(s);
  ASSERT_TRUE(ShOk("mv " + AgentKeyFile() + " /run/quvagent.key.saved"));
  AgentRun agent({});
  int status = agent.Wait(seconds(20));
  ShOk("mv /run/quvagent.key.saved " + AgentKeyFile());
  EXPECT_EQ(255, status);
  EXPECT_NE(std::string::npos, agent.Err().find(AgentKeyFile())) << agent.Err();
  EXPECT_NE(std::string::npos, agent.Err().find("init service error"));
  EXPECT_EQ("1", Slurp(kExitFile));
}

TEST_F(E2E, SigtermIsBoundedWhateverTheLinkState) {
  enum Kind { kNoServer, kSilent, kAuthFails, kFullQueue };
  for (Kind kind : {kNoServer, kSilent, kAuthFails, kFullQueue}) {
    AgentSetup s;
    if (kind == kFullQueue) s.send_limit = 64;
    std::unique_ptr<quv::QuvHaSimServer> server;
    if (kind == kNoServer) {
      s.port = 1;  // nothing listens there
      WriteAgentConfig(s);
    } else {
      s.crypto = kind == kAuthFails ? 1 : 0;
      server = Server(&s, "127.0.0.1", kind == kAuthFails);
      if (kind == kAuthFails) server->SetAuthFault(quv::QuvHaSimAuthFault::kSilence);
    }
    AgentRun agent({});
    ASSERT_TRUE(WaitUntilSigtermIsTaken(agent.pid(), seconds(30))) << "kind " << kind << agent.Err();
    if (kind == kSilent) {
      ASSERT_TRUE(server->WaitForHandshake(seconds(20)));
      server->SetSilent(true);
    }
    if (kind == kFullQueue) {
      // 64 bytes a second lets a few acknowledgements out; the rest fill the
      // send queue and then block the workers that answer.
      ASSERT_TRUE(server->WaitForHandshake(seconds(20)));
      for (uint64_t seq = 1; seq <= 400; ++seq) ASSERT_TRUE(server->SendRequest(ControlRequest(4, 10), seq));
    }
    std::this_thread::sleep_for(milliseconds(1500));
    if (kind == kFullQueue) {
      size_t acks = 0;
      for (const quv::QuvHaSimPacket& p : server->Packets()) acks += p.from_agent && p.MsgType() == 3;
      EXPECT_LT(acks, 50u);
    }
    int status = 0;
    double took = agent.Terminate(&status);
    EXPECT_GE(took, 0.0) << "kind " << kind << " did not stop";
    EXPECT_LT(took, quvtest::AllowedSeconds(10.0)) << "kind " << kind;
    EXPECT_EQ(0, status) << "kind " << kind;
  }
}

// A self-defined service driven by its real script: the server writes the
// script, adds the service to a task, starts it, asks for its state; the monitor
// reports it once its script says it stopped; stop task runs the stop script;
// after a reconnection the handshake lists the service.
TEST_F(E2E, SelfDefinedServiceFromScriptToHandshake) {
  const std::string calls = "/run/webapp.calls";
  const std::string state = "/run/webapp.state";
  unlink(calls.c_str());
  unlink(state.c_str());
  const std::string script =
      "#!/bin/sh\necho \"$1 $2\" >> " + calls + "\ncase \"$1\" in\n"
      "  start) echo running > " + state + "; exit 1 ;;\n"
      "  stop) echo stopped > " + state + "; exit 2 ;;\n"
      "  monitor) [ \"$(cat " + state + " 2>/dev/null)\" = running ] && exit 1; exit 2 ;;\nesac\nexit 3\n";
  auto request = [](int type, int code, const Json::Value& service) {
    Json::Value root;
    root["control_type"] = type;
    root["control_code"] = code;
    root["service"] = service;
    return Json::FastWriter().write(root);
  };
  auto task = [](int expected) {
    Json::Value sub;
    sub["sub_service_name"] = "web1";
    sub["cur_status"] = 2;
    sub["expected_status"] = expected;
    sub["priority"] = 1;
    Json::Value svc;
    svc["servicename"] = "webapp";
    svc["is_selfdefine"] = true;
    svc["priority"] = 1;
    svc["subservice"].append(sub);
    Json::Value list;
    list.append(svc);
    return list;
  };

  AgentSetup s;
  auto server = Server(&s);
  AgentRun agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();

  Json::Value pair;
  pair["servicename"] = "webapp";
  pair["script"] = script;
  Json::Value pairs;
  pairs.append(pair);
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(request(1, 3, pairs), 1, seconds(10), &reply));
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  const std::string path = std::string(kConfDir) + "scripts/webapp.sh";
  EXPECT_EQ(script, Slurp(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0500u, st.st_mode & 07777);
  // A traversing name writes nothing and is answered as a failed script.
  Json::Value bad_pair;
  bad_pair["servicename"] = "../webapp";
  bad_pair["script"] = script;
  Json::Value bad;
  bad.append(bad_pair);
  ASSERT_TRUE(server->Request(request(1, 3, bad), 2, seconds(10), &reply));
  EXPECT_EQ(6051, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  EXPECT_NE(0, stat((std::string(kConfDir) + "webapp.sh").c_str(), &st));

  ASSERT_TRUE(server->Request(request(4, 5, task(1)), 3, seconds(10), &reply));
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  ASSERT_TRUE(server->Request(request(4, 9, task(1)), 4, seconds(20), &reply));
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  EXPECT_EQ("start web1\n", Slurp(calls));
  ASSERT_TRUE(server->Request(request(4, 10, task(1)), 5, seconds(20), &reply));
  Json::Value status = ParseJson(reply.Text());
  EXPECT_EQ(0, status["error_code"].asInt());
  EXPECT_EQ(1, status["service"][0]["subservice"][0]["cur_status"].asInt()) << reply.Text();

  // The service dies behind the agent's back: the monitor's next pass reports it.
  Spit(state, "stopped\n");
  size_t from = server->PacketCount();
  quv::QuvHaSimPacket report;
  ASSERT_TRUE(server->WaitForPacket(
      [](const quv::QuvHaSimPacket& p) {
        if (!p.from_agent || !p.has_envelope) return false;
        Json::Value v = ParseJson(p.Text());
        return v["control_type"].asInt() == 2 && v["service"].isArray();
      },
      seconds(90), &report, from));
  Json::Value abnormal = ParseJson(report.Text());
  EXPECT_EQ("webapp", abnormal["service"][0]["servicename"].asString()) << report.Text();
  EXPECT_EQ("web1", abnormal["service"][0]["subservice"][0]["sub_service_name"].asString());
  EXPECT_EQ(2, abnormal["service"][0]["subservice"][0]["cur_status"].asInt());
  EXPECT_EQ(1, abnormal["service"][0]["subservice"][0]["expected_status"].asInt());

  ASSERT_TRUE(server->Request(request(4, 8, task(2)), 6, seconds(20), &reply));
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  EXPECT_NE(std::string::npos, Slurp(calls).find("stop web1\n")) << Slurp(calls);

  // After a reconnection the handshake lists the service with its script's state.
  from = server->PacketCount();
  server->CloseAllLinks();
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(30), &hs, from));
  Json::Value services = ParseJson(hs.Text())["service"];
  ASSERT_TRUE(services.isArray()) << hs.Text();
  Json::Value listed;
  for (const Json::Value& svc : services) {
    if (svc["servicename"].asString() == "webapp") listed = svc;
  }
  ASSERT_FALSE(listed.isNull()) << hs.Text();
  EXPECT_EQ("web1", listed["subservice"][0]["name"].asString());
  EXPECT_EQ("web1", listed["subservice"][0]["display_name"].asString());
  EXPECT_EQ(2, listed["subservice"][0]["status"].asInt());
  // The script's text never reaches the log.
  EXPECT_EQ(std::string::npos, AgentLogText().find("echo running")) << AgentLogText();

  int code = 0;
  EXPECT_GE(agent.Terminate(&code), 0.0);
  EXPECT_EQ(0, code);
}

// One virtual IP on a veth adapter of the private machine: add task and start
// task put it on under an alias label, the status request reports it running,
// the monitor reports it once it is removed behind the agent's back (after its
// quiet ticks and the 2 s recheck, so this test is slow), stop task removes it.
TEST_F(E2E, VirtualIpTakenOverReportedByTheMonitorAndReleased) {
  ASSERT_TRUE(ShOk("ip link add ev0 address 02:52:00:00:e0:00 type veth peer name ev1 "
                 "address 02:52:00:00:e0:01 && ip link set ev0 up && ip link set ev1 up && "
                 "ip addr add 192.168.45.10/24 dev ev0"));
  auto net = [](const std::string& ip, int expected) {
    return ",\"net\":[{\"ip\":\"" + ip +
           "\",\"mask\":\"255.255.255.0\",\"gateway\":\"192.168.45.1\","
           "\"mac\":\"02:52:00:00:e0:00\",\"expected_status\":" +
           std::to_string(expected) + ",\"cur_status\":2}]";
  };
  const std::string vip = "192.168.45.200";
  AgentSetup s;
  auto server = Server(&s);
  AgentRun agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();

  quvtest::ServerAsk ask(*server, seconds(30));
  EXPECT_EQ(0, ask(ControlRequest(4, 5, net(vip, 1)))["error_code"].asInt());
  // Values that are not IPv4 addresses are refused before anything changes.
  EXPECT_EQ(6039, ask(ControlRequest(4, 9, net("192.168.45.201;reboot", 1)))["error_code"].asInt());
  EXPECT_EQ(6041, ask(ControlRequest(4, 8, net("192.168.45.10 ", 2)))["error_code"].asInt());
  EXPECT_EQ(std::vector<std::string>{"ev0"}, quvtest::LabelsOf("192.168.45.10"));

  EXPECT_EQ(0, ask(ControlRequest(4, 9, net(vip, 1)))["error_code"].asInt());
  EXPECT_EQ(std::vector<std::string>{"ev0:0"}, quvtest::LabelsOf(vip));
  Json::Value status = ask(ControlRequest(4, 10, net(vip, 1)));
  EXPECT_EQ(0, status["error_code"].asInt());
  ASSERT_EQ(1u, status["net"].size()) << status;
  EXPECT_EQ(1, status["net"][0]["cur_status"].asInt());

  // Removed behind the agent's back: the periodic check reports it.
  size_t from = server->PacketCount();
  ASSERT_TRUE(ShOk("ip addr del " + vip + "/24 dev ev0"));
  quv::QuvHaSimPacket report;
  ASSERT_TRUE(server->WaitForPacket(
      [](const quv::QuvHaSimPacket& p) {
        return p.from_agent && p.has_envelope && ParseJson(p.Text())["control_type"].asInt() == 2;
      },
      seconds(90), &report, from));
  Json::Value abnormal = ParseJson(report.Text());
  ASSERT_EQ(1u, abnormal["net"].size()) << report.Text();
  EXPECT_EQ(vip, abnormal["net"][0]["ip"].asString());
  EXPECT_EQ(2, abnormal["net"][0]["cur_status"].asInt());
  EXPECT_EQ(1, abnormal["net"][0]["expected_status"].asInt());

  // Taken over again, then released by stop task.
  EXPECT_EQ(0, ask(ControlRequest(4, 9, net(vip, 1)))["error_code"].asInt());
  EXPECT_EQ(1u, quvtest::LabelsOf(vip).size());
  EXPECT_EQ(0, ask(ControlRequest(4, 8, net(vip, 2)))["error_code"].asInt());
  EXPECT_TRUE(quvtest::LabelsOf(vip).empty());
  status = ask(ControlRequest(4, 10, net(vip, 2)));
  ASSERT_EQ(1u, status["net"].size()) << status;
  EXPECT_EQ(2, status["net"][0]["cur_status"].asInt());

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
  ShOk("ip link del ev0");
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

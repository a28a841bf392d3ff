// The installed quvagent program end to end, against the simulated HA server.
//
// The whole test program first moves into private mount and network namespaces,
// puts tmpfs over /run, /opt and /var/log and a private copy over /etc, brings
// the namespace's loopback up and installs the agent there at its real paths.
// The one stand-in is "sudo" (missing on the test machine), a PATH shim that
// runs its command and records the signal mask it was started with.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
// QUV_TEST_SERIAL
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
#include "quv_test_netns.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kAgent = "/opt/zq_agent/vornask_quvagent/quvagent";
const char* const kConfDir = "/etc/zq_agent/vornask_quvagent/";
const char* const kExitFile = "/opt/zq_agent/vornask_quvagent/quvagent.exit";
const char* const kLogDir = "/var/log/brenvik/quvagent";
const char* const kShimDir = "/run/quv-e2e-shim";
std::string g_etc_copy;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// One run of the agent program with its output in files.
class Agent {
 public:
  explicit Agent(std::vector<std::string> args) {
    static int counter = 0;
    ++counter;
    _out = "/run/agent-out-" + std::to_string(counter);
    _err = "/run/agent-err-" + std::to_string(counter);
    _pid = fork();
    if (_pid == 0) {
      int o = open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kAgent));
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(kAgent, argv.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (_pid > 0 && !_reaped) {
      kill(_pid, SIGKILL);
      Wait(seconds(5));
    }
  }
  pid_t pid() const { return _pid; }
  // The exit status, or -1 when it did not end in time.
  int Wait(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!_reaped) {
      int status = 0;
      pid_t r = waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        _reaped = true;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return _status;
  }
  // SIGTERM, then the time until it ended (or -1 s when it did not within 15 s).
  double Terminate(int* status) {
    auto start = std::chrono::steady_clock::now();
    kill(_pid, SIGTERM);
    *status = Wait(seconds(15));
    if (*status == -1) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::string Out() const { return Slurp(_out); }
  std::string Err() const { return Slurp(_err); }

 private:
  pid_t _pid = -1;
  bool _reaped = false;
  int _status = -1;
  std::string _out;
  std::string _err;
};

struct AgentSetup {
  int port = 9000;
  std::string server_ip = "127.0.0.1";
  int crypto = 0;          // shared file's EnableCrypto
  int double_link = 0;
  std::string master_ip = "0.0.0.0";
  std::string slave_ip = "0.0.0.0";
  int log_level = 2;
  int send_limit = 0;  // bytes per second per link, 0 unlimited
  bool shared_file = true;
};

void WriteConfig(const AgentSetup& s) {
  std::ostringstream conf;
  conf << "ServerIP=10.255.255.1\nServerPort=" << s.port
       << "\nConnectionType=1\nHeartBeatPeriod=1\nConnectTimeout=0\nReadTimeout=5000\nWriteTimeout=5000\n"
          "ReadQueueSize=100\nWriteQueueSize=100\nSendLimit="
       << s.send_limit << "\nWorkThreadNum=8\nEnableCrypto=0\n"
       << "DoubleLinkFlag=" << s.double_link << "\nMasterIP=" << s.master_ip << "\nMasterPort=0\nSlaveIP="
       << s.slave_ip << "\nSlavePort=0\nHostName=e2e\nLogPath=/var/log/brenvik\nLogOutLevel=" << s.log_level
       << "\n";
  Spit(std::string(kConfDir) + "quvagent.conf", conf.str());
  if (s.shared_file) {
    Spit("/etc/zq_agent/qx_agent.conf", "ServerIP=" + s.server_ip + "\nClientName=node-e2e\nClientUuid=uuid-e2e-1\nEnableCrypto=" +
                                            std::to_string(s.crypto) + "\n");
  } else {
    unlink("/etc/zq_agent/qx_agent.conf");
  }
}

void ResetState() {
  unlink(kExitFile);
  Sh(std::string("rm -rf ") + kLogDir + " /run/quv-e2e-sigblk");
}

std::string KeyFile() { return std::string(kConfDir) + "quvagent.key"; }

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string err;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, &err);
  return v;
}

std::string Req(int type, int code, const std::string& extra = "") {
  return "{\"control_type\":" + std::to_string(type) + ",\"control_code\":" + std::to_string(code) + extra + "}";
}

std::string LogText() {
  std::string all;
  DIR* d = opendir(kLogDir);
  if (d == nullptr) return all;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") all += "== " + n + "\n" + Slurp(std::string(kLogDir) + "/" + n);
  }
  closedir(d);
  return all;
}

// Signal mask (SigBlk) of every thread of a process but the main one, as hex
// texts. The main thread sits in sigwait, which lifts the waited signals from
// its mask for the time of the wait.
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
      if (line.rfind("SigBlk:", 0) == 0) masks.push_back(line.substr(line.find_first_not_of(" \t", 7)));
    }
  }
  closedir(d);
  return masks;
}

pid_t PidFromFile() { return static_cast<pid_t>(std::atoi(Slurp("/run/quvagent.pid").c_str())); }

class E2E : public ::testing::Test {
 protected:
  void SetUp() override { ResetState(); }
  // A server on `address`, its port written into the agent's configuration.
  std::unique_ptr<quv::QuvHaSimServer> Server(AgentSetup* s, const std::string& address = "127.0.0.1",
                                               bool with_key = false) {
    quv::QuvHaSimConfig c;
    c.listen_address = address;
    if (with_key) c.key_file = KeyFile();
    std::unique_ptr<quv::QuvHaSimServer> server(new quv::QuvHaSimServer(c));
    EXPECT_TRUE(server->Start()) << server->LastError();
    s->port = server->Port();
    WriteConfig(*s);
    return server;
  }
};

TEST_F(E2E, ForegroundRunHandshakeDispatchAndOrderlyStop) {
  AgentSetup s;
  s.master_ip = "127.0.0.1";  // single link: the local address is forced to 0.0.0.0
  auto server = Server(&s);
  Agent agent({});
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
  Json::Value info = Parse(hs.Text());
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
      {Req(4, 1), 0},       {Req(4, 2, ",\"serial_id\":\"NONE\""), 6048},
      {Req(4, 3, ",\"serial_id\":\"NONE\",\"offset\":4096"), 6048},
      {Req(4, 4), 0},       {Req(4, 5), 0},        {Req(4, 6), 0},  {Req(4, 7), 6046},
      {Req(4, 8), 0},       {Req(4, 9), 0},        {Req(4, 10), 0}, {Req(4, 11, st), 0},
      {Req(4, 12, st), 0},  {Req(4, 13, st), 0},   {Req(4, 0), 6046}, {Req(1, 3), 0},
      {Req(1, 1), 6046},    {Req(1, 2), 6046},     {Req(1, 4), 6046}, {Req(2, 0), 6046},
      {Req(3, 0), 6046},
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
    Json::Value v = Parse(reply.Text());
    EXPECT_EQ(row.code, v["error_code"].asInt()) << row.text << " -> " << reply.Text();
  }
  // The client information request carries the same facts as the handshake.
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(Req(4, 1), 5000, seconds(10), &reply));
  EXPECT_EQ("node-e2e", Parse(reply.Text())["client_name"].asString());
  // A sequence number above 32 bits is acknowledged with its low 32 bits.
  ASSERT_TRUE(server->SendRequest(Req(4, 10), (1ull << 32) + 5));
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
  ASSERT_TRUE(server->SendRequest(Req(4, 1), ++seq, as_data));
  ASSERT_TRUE(server->WaitForAck(seq, seconds(10), &reply));
  EXPECT_EQ("", reply.Text());

  // A packet with a wrong magic is ignored; the link keeps working.
  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kWrongMagic, 7777));
  ASSERT_TRUE(server->Request(Req(4, 10), ++seq, seconds(10), &reply));
  EXPECT_FALSE(server->WaitForAck(7777, milliseconds(300)));

  int status = 0;
  double took = agent.Terminate(&status);
  EXPECT_EQ(0, status);
  EXPECT_GE(took, 0.0);
  EXPECT_LT(took, 10.0);
  EXPECT_EQ("0", Slurp(kExitFile));
  std::string out = agent.Out();
  EXPECT_NE(std::string::npos, out.find("the program is not running ,so run it\n")) << out;
  EXPECT_NE(std::string::npos, out.find("************* quvagent last exit normally *************\n")) << out;
  EXPECT_NE(std::string::npos, out.find("[QUVAgent::BeforeStart] status:0")) << out;

  // The log: daily files of the Storage module only, owner-only access.
  std::string log = LogText();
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
  Agent starter({"-b"});
  EXPECT_EQ(0, starter.Wait(seconds(10)));
  ASSERT_TRUE(server->WaitForHandshake(seconds(20)));
  pid_t daemon_pid = PidFromFile();
  ASSERT_GT(daemon_pid, 1);
  EXPECT_NE(starter.pid(), daemon_pid);
  EXPECT_EQ(0, kill(daemon_pid, 0));

  // A second instance, in the foreground and as daemon, is refused with status 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-b"}}) {
    Agent second(args);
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
  Agent again({"--directory", "/etc/zq_agent/vornask_quvagent"});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), nullptr, from)) << again.Err();
  EXPECT_NE(std::string::npos, again.Out().find(" last exit abnormally"));
  int status = 0;
  EXPECT_GE(again.Terminate(&status), 0.0);
  EXPECT_EQ(0, status);
}

TEST_F(E2E, OptionsHelpVersionAndErrors) {
  AgentSetup s;
  WriteConfig(s);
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
    Agent a(c.args);
    EXPECT_EQ(c.status, a.Wait(seconds(10)));
    EXPECT_NE(std::string::npos, a.Out().find(c.out)) << a.Out();
  }
  struct stat st;
  EXPECT_NE(0, stat(kExitFile, &st));  // -h and -v do not touch it
  Agent bad({"-d", "/nonexistent/dir"});
  EXPECT_EQ(255, bad.Wait(seconds(20)));
  EXPECT_NE(std::string::npos, bad.Err().find("init service error")) << bad.Err();
}

TEST_F(E2E, ReconnectsWithANewHandshakeAfterTheServerDropsTheLink) {
  AgentSetup s;
  auto server = Server(&s);
  Agent agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20)));
  size_t from = server->PacketCount();
  server->CloseAllLinks();
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(30), &hs, from));
  EXPECT_EQ(0u, hs.header.sequence);
  quv::QuvHaSimPacket reply;
  EXPECT_TRUE(server->Request(Req(4, 10), 42, seconds(10), &reply));
  EXPECT_EQ(0, Parse(reply.Text())["error_code"].asInt());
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
  Agent agent({});
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), &hs)) << agent.Err();
  EXPECT_EQ("127.0.0.1", Parse(hs.Text())["master_ip"].asString());
  EXPECT_EQ("127.0.0.2", Parse(hs.Text())["slave_ip"].asString());
  ASSERT_TRUE(server->WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return l.open && l.peer_address == "127.0.0.2" && !l.uuid.empty(); },
                                  seconds(20)));
  std::vector<quv::QuvHaSimLinkInfo> links = server->LinksOf("uuid-e2e-1");
  EXPECT_EQ(2u, links.size());
  quv::QuvHaSimPacket reply;
  EXPECT_TRUE(server->Request(Req(4, 1), 9, seconds(10), &reply));
  int status = 0;
  EXPECT_GE(agent.Terminate(&status), 0.0);
  EXPECT_EQ(0, status);
}

TEST_F(E2E, Ipv6Server) {
  AgentSetup s;
  s.server_ip = "::1";
  auto server = Server(&s, "::1");
  Agent agent({});
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), &hs)) << agent.Err();
  EXPECT_EQ("::", Parse(hs.Text())["master_ip"].asString());
  quv::QuvHaSimPacket reply;
  EXPECT_TRUE(server->Request(Req(4, 10), 3, seconds(10), &reply));
  int status = 0;
  EXPECT_GE(agent.Terminate(&status), 0.0);
}

TEST_F(E2E, EncryptedLinkAuthenticatesAndEncryptsLongBodies) {
  AgentSetup s;
  s.crypto = 1;
  auto server = Server(&s, "127.0.0.1", true);
  Agent agent({});
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(20), &hs)) << agent.Err();
  std::vector<quv::QuvHaSimLinkInfo> links = server->Links();
  ASSERT_FALSE(links.empty());
  EXPECT_TRUE(links[0].authenticated) << links[0].auth_error;
  EXPECT_EQ(links[0].packet_magic, hs.header.magic);
  EXPECT_TRUE(hs.IsEncrypted());
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(Req(4, 1), 11, seconds(10), &reply));
  EXPECT_TRUE(reply.IsEncrypted());
  EXPECT_EQ("node-e2e", Parse(reply.Text())["client_name"].asString());
  int status = 0;
  EXPECT_GE(agent.Terminate(&status), 0.0);
  EXPECT_EQ(0, status) << agent.Err().substr(agent.Err().size() > 6000 ? agent.Err().size() - 6000 : 0);
  EXPECT_EQ(std::string::npos, LogText().find("link encryption is off"));
}

TEST_F(E2E, EncryptionWithoutAKeyFileFailsNamingTheFile) {
  AgentSetup s;
  s.shared_file = false;  // no shared file: encryption on
  WriteConfig(s);
  ASSERT_TRUE(Sh("mv " + KeyFile() + " /run/quvagent.key.saved"));
  Agent agent({});
  int status = agent.Wait(seconds(20));
  Sh("mv /run/quvagent.key.saved " + KeyFile());
  EXPECT_EQ(255, status);
  EXPECT_NE(std::string::npos, agent.Err().find(KeyFile())) << agent.Err();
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
      WriteConfig(s);
    } else {
      s.crypto = kind == kAuthFails ? 1 : 0;
      server = Server(&s, "127.0.0.1", kind == kAuthFails);
      if (kind == kAuthFails) server->SetAuthFault(quv::QuvHaSimAuthFault::kSilence);
    }
    Agent agent({});
    if (kind == kSilent) {
      ASSERT_TRUE(server->WaitForHandshake(seconds(20)));
      server->SetSilent(true);
    }
    if (kind == kFullQueue) {
      // 64 bytes a second lets a few acknowledgements out; the rest fill the
      // send queue and then block the workers that answer.
      ASSERT_TRUE(server->WaitForHandshake(seconds(20)));
      for (uint64_t seq = 1; seq <= 400; ++seq) ASSERT_TRUE(server->SendRequest(Req(4, 10), seq));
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
    EXPECT_LT(took, 10.0) << "kind " << kind;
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
  Agent agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();

  Json::Value pair;
  pair["servicename"] = "webapp";
  pair["script"] = script;
  Json::Value pairs;
  pairs.append(pair);
  quv::QuvHaSimPacket reply;
  ASSERT_TRUE(server->Request(request(1, 3, pairs), 1, seconds(10), &reply));
  EXPECT_EQ(0, Parse(reply.Text())["error_code"].asInt()) << reply.Text();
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
  EXPECT_EQ(6051, Parse(reply.Text())["error_code"].asInt()) << reply.Text();
  EXPECT_NE(0, stat((std::string(kConfDir) + "webapp.sh").c_str(), &st));

  ASSERT_TRUE(server->Request(request(4, 5, task(1)), 3, seconds(10), &reply));
  EXPECT_EQ(0, Parse(reply.Text())["error_code"].asInt()) << reply.Text();
  ASSERT_TRUE(server->Request(request(4, 9, task(1)), 4, seconds(20), &reply));
  EXPECT_EQ(0, Parse(reply.Text())["error_code"].asInt()) << reply.Text();
  EXPECT_EQ("start web1\n", Slurp(calls));
  ASSERT_TRUE(server->Request(request(4, 10, task(1)), 5, seconds(20), &reply));
  Json::Value status = Parse(reply.Text());
  EXPECT_EQ(0, status["error_code"].asInt());
  EXPECT_EQ(1, status["service"][0]["subservice"][0]["cur_status"].asInt()) << reply.Text();

  // The service dies behind the agent's back: the monitor's next pass reports it.
  Spit(state, "stopped\n");
  size_t from = server->PacketCount();
  quv::QuvHaSimPacket report;
  ASSERT_TRUE(server->WaitForPacket(
      [](const quv::QuvHaSimPacket& p) {
        if (!p.from_agent || !p.has_envelope) return false;
        Json::Value v = Parse(p.Text());
        return v["control_type"].asInt() == 2 && v["service"].isArray();
      },
      seconds(90), &report, from));
  Json::Value abnormal = Parse(report.Text());
  EXPECT_EQ("webapp", abnormal["service"][0]["servicename"].asString()) << report.Text();
  EXPECT_EQ("web1", abnormal["service"][0]["subservice"][0]["sub_service_name"].asString());
  EXPECT_EQ(2, abnormal["service"][0]["subservice"][0]["cur_status"].asInt());
  EXPECT_EQ(1, abnormal["service"][0]["subservice"][0]["expected_status"].asInt());

  ASSERT_TRUE(server->Request(request(4, 8, task(2)), 6, seconds(20), &reply));
  EXPECT_EQ(0, Parse(reply.Text())["error_code"].asInt()) << reply.Text();
  EXPECT_NE(std::string::npos, Slurp(calls).find("stop web1\n")) << Slurp(calls);

  // After a reconnection the handshake lists the service with its script's state.
  from = server->PacketCount();
  server->CloseAllLinks();
  quv::QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(seconds(30), &hs, from));
  Json::Value services = Parse(hs.Text())["service"];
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
  EXPECT_EQ(std::string::npos, LogText().find("echo running")) << LogText();

  int code = 0;
  EXPECT_GE(agent.Terminate(&code), 0.0);
  EXPECT_EQ(0, code);
}

// One virtual IP on a veth adapter of the private machine: add task and start
// task put it on under an alias label, the status request reports it running,
// the monitor reports it once it is removed behind the agent's back (after its
// quiet ticks and the 2 s recheck, so this test is slow), stop task removes it.
TEST_F(E2E, VirtualIpTakenOverReportedByTheMonitorAndReleased) {
  ASSERT_TRUE(Sh("ip link add ev0 address 02:52:00:00:e0:00 type veth peer name ev1 "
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
  Agent agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();

  uint64_t seq = 0;
  auto ask = [&](const std::string& text) {
    quv::QuvHaSimPacket reply;
    EXPECT_TRUE(server->Request(text, ++seq, seconds(30), &reply)) << text;
    return Parse(reply.Text());
  };
  EXPECT_EQ(0, ask(Req(4, 5, net(vip, 1)))["error_code"].asInt());
  // Values that are not IPv4 addresses are refused before anything changes.
  EXPECT_EQ(6039, ask(Req(4, 9, net("192.168.45.201;reboot", 1)))["error_code"].asInt());
  EXPECT_EQ(6041, ask(Req(4, 8, net("192.168.45.10 ", 2)))["error_code"].asInt());
  EXPECT_EQ(std::vector<std::string>{"ev0"}, quvtest::LabelsOf("192.168.45.10"));

  EXPECT_EQ(0, ask(Req(4, 9, net(vip, 1)))["error_code"].asInt());
  EXPECT_EQ(std::vector<std::string>{"ev0:0"}, quvtest::LabelsOf(vip));
  Json::Value status = ask(Req(4, 10, net(vip, 1)));
  EXPECT_EQ(0, status["error_code"].asInt());
  ASSERT_EQ(1u, status["net"].size()) << status;
  EXPECT_EQ(1, status["net"][0]["cur_status"].asInt());

  // Removed behind the agent's back: the periodic check reports it.
  size_t from = server->PacketCount();
  ASSERT_TRUE(Sh("ip addr del " + vip + "/24 dev ev0"));
  quv::QuvHaSimPacket report;
  ASSERT_TRUE(server->WaitForPacket(
      [](const quv::QuvHaSimPacket& p) {
        return p.from_agent && p.has_envelope && Parse(p.Text())["control_type"].asInt() == 2;
      },
      seconds(90), &report, from));
  Json::Value abnormal = Parse(report.Text());
  ASSERT_EQ(1u, abnormal["net"].size()) << report.Text();
  EXPECT_EQ(vip, abnormal["net"][0]["ip"].asString());
  EXPECT_EQ(2, abnormal["net"][0]["cur_status"].asInt());
  EXPECT_EQ(1, abnormal["net"][0]["expected_status"].asInt());

  // Taken over again, then released by stop task.
  EXPECT_EQ(0, ask(Req(4, 9, net(vip, 1)))["error_code"].asInt());
  EXPECT_EQ(1u, quvtest::LabelsOf(vip).size());
  EXPECT_EQ(0, ask(Req(4, 8, net(vip, 2)))["error_code"].asInt());
  EXPECT_TRUE(quvtest::LabelsOf(vip).empty());
  status = ask(Req(4, 10, net(vip, 2)));
  ASSERT_EQ(1u, status["net"].size()) << status;
  EXPECT_EQ(2, status["net"][0]["cur_status"].asInt());

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
  Sh("ip link del ev0");
}

// ---- the private machine ----

bool PrepareNamespace() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char tmpl[] = "/tmp/quv-e2e-etc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_etc_copy = tmpl;
  if (!Sh("cp -a /etc/. " + g_etc_copy + "/")) return false;
  if (mount(g_etc_copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return false;
  for (const char* dir : {"/run", "/opt", "/var/log"}) {
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  if (!Sh("ip link set lo up")) return false;
  // The install, at the real paths of this private machine.
  const std::string stage = "/run/quv-e2e-stage";
  if (!Sh("DESTDIR=" + stage + " cmake --install " QUV_BINARY_DIR " --prefix / >/dev/null")) return false;
  if (!Sh("cp -a " + stage + "/opt/. /opt/ && cp -a " + stage + "/etc/. /etc/")) return false;
  mkdir("/etc/zq_agent", 0755);
  // Stand-in for sudo: runs the command, noting the signal mask it got. The shell
  // reads its own status with a builtin: a grep child would race the shell,
  // which blocks every signal while it waits for a child.
  mkdir(kShimDir, 0755);
  Spit(std::string(kShimDir) + "/sudo",
       "#!/bin/sh\nwhile read -r key value; do\n  [ \"$key\" = SigBlk: ] && echo \"SigBlk: $value\" > /run/quv-e2e-sigblk\n"
       "done < /proc/$$/status\nexec \"$@\"\n");
  chmod((std::string(kShimDir) + "/sudo").c_str(), 0755);
  std::string path = std::string(kShimDir) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Test listing must not need root or touch anything.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!PrepareNamespace()) {
    std::fprintf(stderr, "cannot prepare the private namespaces\n");
    if (!g_etc_copy.empty()) Sh("umount /etc 2>/dev/null; rm -rf " + g_etc_copy);
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  umount2("/etc", MNT_DETACH);
  Sh("rm -rf " + g_etc_copy);
  return rc;
}

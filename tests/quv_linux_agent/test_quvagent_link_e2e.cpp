// The installed quvagent at its installed log level (2, info) tells the
// operator the state of its server link: one line when the link cannot be made
// (refused, no answer at all, unreachable, the authentication refused) or is
// lost (closed by the server, heartbeats unanswered), however many attempts
// follow for the same reason, and one when it is up again; and one warning
// when its link key is the one every installation ships with.
//
// Runs in the private machine of the end-to-end support. Its network namespace
// is the program's own: a veth pair in it stands for a host that does not
// answer (a neighbour entry sends the connection requests to the peer end,
// which drops them; the namespace's own SYN retries are cut to one, so a
// connection times out in seconds) and for one that is unreachable (nothing
// answers its neighbour lookup). The namespace's TCP counter of connection
// attempts (ActiveOpens) shows the retries the agent made.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quv_hasim_server.h"
#include "quv_test_e2e.h"
#include "quv_test_link_key.h"
#include "quv_test_load.h"
#include "quv_test_netns.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace quvtest;

using Clock = std::chrono::steady_clock;

// Waits until `pred` holds, up to `quiet` scaled for the load.
bool WaitUntil(const std::function<bool()>& pred, milliseconds quiet) {
  const auto deadline = Clock::now() + Allowed(quiet);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// Connection attempts made in this network namespace so far.
long ActiveOpens() {
  std::istringstream in(Slurp("/proc/net/snmp"));
  std::string names;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "ActiveOpens") return std::stol(value);
    }
  }
  return -1;
}

// The agent's lines about its server link, in the order written.
std::vector<std::string> LinkLines() {
  std::vector<std::string> out;
  std::istringstream in(AgentLogText());
  for (std::string line; std::getline(in, line);) {
    // The message follows the error text's "|"; other lines may speak of the link.
    if (line.find("|server link down") != std::string::npos || line.find("|server link up") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

size_t Count(const std::vector<std::string>& lines, const std::string& what) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(what) != std::string::npos ? 1 : 0;
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// A port on 127.0.0.1 that nothing listens at (this namespace is the program's own).
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::unique_ptr<quv::QuvHaSimServer> StartServer(const std::string& address, int port, const std::string& key_file) {
  quv::QuvHaSimConfig config;
  config.listen_address = address;
  config.port = static_cast<uint16_t>(port);
  config.key_file = key_file;
  std::unique_ptr<quv::QuvHaSimServer> server(new quv::QuvHaSimServer(config));
  EXPECT_TRUE(server->Start()) << server->LastError();
  return server;
}

// A key file of another value than the installed one, for a server the agent
// cannot authenticate to.
std::string OtherKeyFile() {
  const std::string path = "/run/quv-link-other.key";
  Spit(path, "0123456789abcdefghijklmnopqrstuv\n");
  chmod(path.c_str(), 0600);
  return path;
}

// The veth pair of the addresses that do not answer, made once per program.
const char* const kNearAddr = "10.77.0.1";
const char* const kSilentAddr = "10.77.0.2";       // its requests reach the peer end and are dropped
const char* const kUnreachableAddr = "10.77.0.3";  // nothing answers its neighbour lookup

class LinkStateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    veth_.reset(new VethPair("lkA", "02:77:00:00:00:01", "lkB", "02:77:00:00:00:02"));
    ASSERT_TRUE(veth_->ok());
    ASSERT_EQ(0, Sh(std::string("ip addr add ") + kNearAddr + "/24 dev lkA"));
    ASSERT_EQ(0, Sh(std::string("ip neigh replace ") + kSilentAddr + " lladdr 02:77:00:00:00:02 dev lkA nud permanent"));
    // One retry: a connection that nothing answers times out after about 3 s, not 2 min.
    ASSERT_EQ(0, Sh("echo 1 > /proc/sys/net/ipv4/tcp_syn_retries"));
    // A neighbour lookup gives up after three tries 0.1 s apart, long before that.
    ASSERT_EQ(0, Sh("echo 100 > /proc/sys/net/ipv4/neigh/lkA/retrans_time_ms"));
  }
  static void TearDownTestSuite() { veth_.reset(); }
  void SetUp() override { ResetAgentState(); }

  static std::unique_ptr<VethPair> veth_;
};

std::unique_ptr<VethPair> LinkStateE2E::veth_;

// Every way a link cannot be made: one warn line naming the address, the port
// and the reason, however many attempts fail the same way; once the server is
// there, one info line that the link is up.
TEST_F(LinkStateE2E, LinkThatCannotBeMadeIsLoggedOnceAndUpAgain) {
  enum Appear { kListen, kAddressAndListen, kRightKey };
  const struct {
    const char* name;
    const char* address;
    bool other_key;  // the server holds another key than the agent
    const char* reason;
    Appear appear;
  } cases[] = {
      {"refused", "127.0.0.1", false, "cannot connect to 127.0.0.1:%d: refused (error 111", kListen},
      {"no answer", kSilentAddr, false, "cannot connect to 10.77.0.2:%d: timed out (error 110", kAddressAndListen},
      {"unreachable", kUnreachableAddr, false, "cannot connect to 10.77.0.3:%d: unreachable (error 113",
       kAddressAndListen},
      {"authentication refused", "127.0.0.1", true,
       "connected to 127.0.0.1:%d, but the authentication was refused: the server's answer does not match", kRightKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAgentState();
    std::unique_ptr<quv::QuvHaSimServer> server;
    int port = 9000;
    if (c.other_key) {
      server = StartServer(c.address, 0, OtherKeyFile());
      port = server->Port();
    } else if (std::string(c.address) == "127.0.0.1") {
      port = FreeLoopbackPort();
      ASSERT_GT(port, 0);
    }
    AgentSetup s;
    s.server_ip = c.address;
    s.port = port;
    s.crypto = c.other_key ? 1 : 0;
    WriteAgentConfig(s);
    char reason[256];
    std::snprintf(reason, sizeof(reason), c.reason, port);

    AgentRun agent({});
    ASSERT_TRUE(WaitUntil([] { return Count(LinkLines(), "server link down") > 0; }, seconds(30)))
        << agent.Err() << AgentLogText();
    // Three more attempts fail the same way, and say nothing.
    const long opens = ActiveOpens();
    ASSERT_GE(opens, 0);
    ASSERT_TRUE(WaitUntil([&] { return ActiveOpens() >= opens + 3; }, seconds(60)));
    std::vector<std::string> lines = LinkLines();
    ASSERT_EQ(1u, lines.size()) << Joined(lines);
    EXPECT_NE(std::string::npos, lines[0].find("|warn|")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(reason)) << lines[0];

    // The server appears.
    if (c.appear == kAddressAndListen) {
      ASSERT_EQ(0, Sh(std::string("ip addr add ") + c.address + "/32 dev lkB"));
    }
    if (c.appear == kRightKey) server->Stop();
    server = StartServer(c.address, port, c.other_key ? AgentKeyFile() : "");
    ASSERT_TRUE(server->WaitForHandshake(Allowed(seconds(60)))) << AgentLogText();
    ASSERT_TRUE(WaitUntil([] { return Count(LinkLines(), "server link up") > 0; }, seconds(10)));
    // The attempt under way while the server changed may fail another way (the
    // old server, stopped, closed it): that is one more line, for its new reason.
    lines = LinkLines();
    ASSERT_GE(lines.size(), 2u) << Joined(lines);
    ASSERT_LE(lines.size(), 3u) << Joined(lines);
    if (lines.size() == 3) {
      EXPECT_NE(lines[0].substr(lines[0].find("|server")), lines[1].substr(lines[1].find("|server")));
    }
    EXPECT_EQ(1u, Count(lines, "server link up"));
    EXPECT_NE(std::string::npos, lines.back().find("|info|")) << lines.back();
    EXPECT_NE(std::string::npos, lines.back().find("server link up: connected to " + std::string(c.address) + ":" +
                                                   std::to_string(port)))
        << lines.back();
    int status = -1;
    EXPECT_GE(agent.Terminate(&status), 0.0);
    EXPECT_EQ(0, status);
    server->Stop();
    if (c.appear == kAddressAndListen) Sh(std::string("ip addr del ") + c.address + "/32 dev lkB");
  }
}

// A link that was up and is lost: one warn line with the reason, then one info
// line once it is up again.
TEST_F(LinkStateE2E, LostLinkIsLoggedOnceAndUpAgain) {
  enum Cut { kClose, kSilence };
  const struct {
    const char* name;
    Cut cut;
    std::vector<std::string> reasons;  // one of them, whichever end noticed first
  } cases[] = {
      {"closed by the server", kClose, {"was lost: the server closed the connection", "was lost: the connection was reset"}},
      {"heartbeats unanswered", kSilence, {"was lost: the server answered none of the last 11 heartbeats"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAgentState();
    auto server = StartServer("127.0.0.1", 0, "");
    AgentSetup s;
    s.port = server->Port();
    WriteAgentConfig(s);
    AgentRun agent({});
    ASSERT_TRUE(server->WaitForHandshake(Allowed(seconds(30)))) << agent.Err();
    ASSERT_TRUE(WaitUntil([] { return Count(LinkLines(), "server link up") == 1; }, seconds(10)));

    const size_t from = server->PacketCount();
    if (c.cut == kClose) server->CloseAllLinks();
    if (c.cut == kSilence) server->SetSilent(true);
    // Eleven heartbeats a second apart go unanswered before the twelfth is refused.
    ASSERT_TRUE(WaitUntil([] { return Count(LinkLines(), "server link down") > 0; }, seconds(30))) << AgentLogText();
    server->SetSilent(false);
    ASSERT_TRUE(server->WaitForHandshake(Allowed(seconds(30)), nullptr, from));
    ASSERT_TRUE(WaitUntil([] { return Count(LinkLines(), "server link up") == 2; }, seconds(10)));
    const std::vector<std::string> lines = LinkLines();
    ASSERT_EQ(3u, lines.size()) << Joined(lines);
    EXPECT_NE(std::string::npos, lines[1].find("|warn|")) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find("server link down: the connection to 127.0.0.1:" +
                                               std::to_string(s.port)))
        << lines[1];
    bool named = false;
    for (const std::string& r : c.reasons) named = named || lines[1].find(r) != std::string::npos;
    EXPECT_TRUE(named) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find("server link up")) << lines[2];
    int status = -1;
    EXPECT_GE(agent.Terminate(&status), 0.0);
    EXPECT_EQ(0, status);
  }
}

// The key every installation ships with is warned about once, in words that
// name neither the key nor its text; a key of the site's own is not.
TEST_F(LinkStateE2E, ShippedKeyIsWarnedAboutOnce) {
  const std::string shipped = Slurp(AgentKeyFile());
  ASSERT_EQ(QuvTestKeyText() + "\n", shipped);
  struct Restore {
    std::string text;
    ~Restore() {
      Spit(AgentKeyFile(), text);
      chmod(AgentKeyFile().c_str(), 0600);
    }
  } restore{shipped};
  const struct {
    const char* name;
    std::string key;
    size_t warnings;
  } cases[] = {
      {"shipped key", shipped, 1},
      {"the site's own key", "Zq7-site.own_value:0123456789abc\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAgentState();
    Spit(AgentKeyFile(), c.key);
    chmod(AgentKeyFile().c_str(), 0600);
    auto server = StartServer("127.0.0.1", 0, AgentKeyFile());
    AgentSetup s;
    s.port = server->Port();
    s.crypto = 1;
    WriteAgentConfig(s);
    AgentRun agent({});
    ASSERT_TRUE(server->WaitForHandshake(Allowed(seconds(30)))) << agent.Err();
    ASSERT_TRUE(WaitUntil([] { return Count(LinkLines(), "server link up") == 1; }, seconds(10)));
    int status = -1;
    EXPECT_GE(agent.Terminate(&status), 0.0);
    const std::string log = AgentLogText();
    std::istringstream in(log);
    size_t warnings = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("holds the standard value every installation ships with") == std::string::npos) continue;
      ++warnings;
      EXPECT_NE(std::string::npos, line.find("|warn|")) << line;
    }
    EXPECT_EQ(c.warnings, warnings) << log;
    const std::string text = c.key.substr(0, c.key.size() - 1);
    EXPECT_EQ(std::string::npos, log.find(text));
    EXPECT_EQ(std::string::npos, agent.Err().find(text));
  }
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }

// The short synchronous client against the simulated HA server: its argument and
// connection results, the encryption of short, 48-byte and long bodies after one
// authentication, a time-out followed by a request that gets its own answer, and
// the local socket with its private directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bf_sclient.h"
#include "bl_log_manager.h"
#include "bl_test_support.h"
#include "bl_wire_magic.h"
#include "quv_hasim_server.h"
#include "quv_test_link_key.h"

using fw::BfSClient;
using quv::QuvHaSimPacket;
using quv::QuvHaSimServer;
using std::chrono::milliseconds;

namespace {

// Upper bound for waiting on a packet at the server.
const milliseconds kWait{15000};

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port; the socket never listens and is
  // closed before the port is returned.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Cycles through 23 byte values from first, so Bytes(3, 'a') is "abc" and byte 23 is 'a' again.
std::string Bytes(size_t n, char first) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 23);
  return s;
}

struct BfSClientTest : ::testing::Test {
  // Sends the client's log files to a per-test temporary directory.
  void SetUp() override { bl::BlLogManager::Instance().SetLogDir(logs.path()); }
  void TearDown() override {
    // server is null when a test never started one.
    if (server) server->Stop();
  }

  // An empty listen_path gives a server reached through Port(); a path gives a local socket.
  // with_key installs the fixture key and passes its file to the server, turning authentication
  // on.
  void StartServer(bool with_key, const std::string& listen_path = "") {
    quv::QuvHaSimConfig config;
    config.listen_path = listen_path;
    if (with_key) {
      ASSERT_TRUE(QuvTestInstallKey());
      config.key_file = QuvTestKeyFile();
    }
    server = std::make_unique<QuvHaSimServer>(config);
    ASSERT_TRUE(server->Start()) << server->LastError();
  }

  // Every packet with a body gets "answer:" and its body back after the delays.
  void AnswerAll(std::vector<milliseconds> delays = {}) {
    quv::QuvHaSimAnswerRule rule;
    rule.enabled = true;
    rule.request_type = 0;
    rule.delays = std::move(delays);
    server->SetAnswerRule(rule);
  }

  // Sends `body` and returns the result, with the answer in `answer`.
  static int Ask(BfSClient& client, const std::string& body, std::string* answer) {
    void* out = nullptr;
    int len = -1;
    // SendData hands the answer over in out; it is freed here whatever rc is, and freeing null
    // does nothing.
    int rc = client.SendData(body.data(), static_cast<int>(body.size()), &out, &len);
    // The answer is written only on success, so a time-out leaves the caller's string as it was.
    if (rc == BfSClient::BF_SHORT_CLIENT_OK && answer != nullptr) *answer = std::string(static_cast<char*>(out), len);
    std::free(out);
    return rc;
  }

  // Keeps only what the client sent, dropping the server's own answers.
  std::vector<QuvHaSimPacket> Requests() {
    std::vector<QuvHaSimPacket> out;
    for (const QuvHaSimPacket& p : server->Packets()) {
      if (p.from_agent) out.push_back(p);
    }
    return out;
  }

  quvtest::TempDir logs;
  std::unique_ptr<QuvHaSimServer> server;
};

TEST_F(BfSClientTest, ArgumentsAndConnectionResults) {
  StartServer(false);
  const int port = server->Port();
  const int closed = ClosedPort();
  // Each case owns its client; none may hand back an answer buffer.
  const struct {
    const char* name;
    std::unique_ptr<BfSClient> client;
    const char* data;
    int len;
    int expected;
  } cases[] = {
      {"nothing set", std::make_unique<BfSClient>(), "x", 1, BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_IP},
      {"empty address", std::make_unique<BfSClient>("", port, 1, false), "x", 1,
       BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_IP},
      {"no port", std::make_unique<BfSClient>("127.0.0.1", -1, 1, false), "x", 1,
       BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PORT},
      {"nobody listening", std::make_unique<BfSClient>("127.0.0.1", closed, 1, false), "x", 1,
       BfSClient::BF_SHORT_CLIENT_ERROR_CONNECT_FAILED},
      {"not an address", std::make_unique<BfSClient>("127.0.0.1; true", port, 1, false), "x", 1,
       BfSClient::BF_SHORT_CLIENT_ERROR_CONNECT_FAILED},
      {"no socket file", std::make_unique<BfSClient>("/nonexistent/server.sock", 1), "x", 1,
       BfSClient::BF_SHORT_CLIENT_ERROR_CONNECT_FAILED},
      {"null data", std::make_unique<BfSClient>("127.0.0.1", port, 1, false), nullptr, 1,
       BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PARAM},
      {"empty data", std::make_unique<BfSClient>("127.0.0.1", port, 1, false), "x", 0,
       BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PARAM},
      {"negative length", std::make_unique<BfSClient>("127.0.0.1", port, 1, false), "x", -1,
       BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = nullptr;
    int len = 0;
    // The invalid-parameter cases use a valid server, yet the empty Links() below shows that none
    // of them connected.
    EXPECT_EQ(c.client->SendData(c.data, c.len, &out, &len), c.expected);
    EXPECT_EQ(out, nullptr);
  }
  // None of them reached the server.
  EXPECT_TRUE(server->Links().empty());

  // Setters complete a client; without an answer buffer the call ends once sent.
  BfSClient client;
  client.SetServerIP("127.0.0.1");
  // The address alone is not enough: without a port the result is INVALID_PORT.
  EXPECT_EQ(client.SendData("x", 1, nullptr, nullptr), BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PORT);
  client.SetServerPort(port);
  client.SetAckTimeout(1);
  const std::string one_way = "one way";
  EXPECT_EQ(client.SendData(one_way.data(), static_cast<int>(one_way.size()), nullptr, nullptr),
            BfSClient::BF_SHORT_CLIENT_OK);
  QuvHaSimPacket p;
  ASSERT_TRUE(server->WaitForPacket([](const QuvHaSimPacket& q) { return q.from_agent; }, kWait, &p));
  EXPECT_EQ(std::string(p.body.begin(), p.body.end()), one_way);
  // Without a key the client sends an empty uuid, sequence 0, the standard magic and no flags.
  EXPECT_EQ(p.header.uuid, "");
  EXPECT_EQ(p.header.sequence, 0u);
  EXPECT_EQ(p.header.magic, fw::FW_PACKET_MAGIC_NUM);
  EXPECT_EQ(p.header.flags, 0u);
  // A TCP client has no local socket path.
  EXPECT_TRUE(client.GetClientSockPath().empty());
}

TEST_F(BfSClientTest, EncryptionAfterOneAuthentication) {
  StartServer(true);
  AnswerAll();
  // Ack timeout of 5 with encryption on.
  BfSClient client("127.0.0.1", server->Port(), 5, true);
  // Sizes below, at and above 48; the check below expects the 48- and 100-byte bodies encrypted
  // and the 20-byte one clear.
  const size_t sizes[] = {20, 48, 100};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string body = Bytes(size, 'a');
    std::string answer;
    ASSERT_EQ(Ask(client, body, &answer), BfSClient::BF_SHORT_CLIENT_OK);
    // Answers above 48 bytes come back encrypted and are decrypted here.
    EXPECT_EQ(answer, "answer:" + body);
  }

  std::vector<quv::QuvHaSimLinkInfo> links = server->Links();
  // All three requests share one connection and so one authentication.
  ASSERT_EQ(links.size(), 1u) << "one connection for all three requests";
  EXPECT_TRUE(links[0].authenticated);
  // After authentication the link uses its own packet magic rather than FW_PACKET_MAGIC_NUM, and
  // each request carries it, as the check below on header.magic shows.
  EXPECT_NE(links[0].packet_magic, fw::FW_PACKET_MAGIC_NUM);
  std::vector<QuvHaSimPacket> requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    // The server decrypted what was flagged; a wrong encryption would not read back.
    EXPECT_EQ(std::string(requests[i].body.begin(), requests[i].body.end()), Bytes(sizes[i], 'a'));
    EXPECT_EQ(requests[i].IsEncrypted(), sizes[i] >= 48);
    EXPECT_TRUE(requests[i].magic_ok);
    EXPECT_EQ(requests[i].header.magic, links[0].packet_magic);
  }
}

TEST_F(BfSClientTest, TimeOutThenTheNextRequestGetsItsOwnAnswer) {
  StartServer(false);
  // One 2500 ms delay against a 1 s ack timeout.
  AnswerAll({milliseconds(2500)});
  BfSClient client("127.0.0.1", server->Port(), 1, false);
  std::string answer = "unchanged";
  EXPECT_EQ(Ask(client, "first", &answer), BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT);
  EXPECT_EQ(answer, "unchanged");
  // The first answer still comes, on the connection the time-out closed.
  EXPECT_EQ(Ask(client, "second", &answer), BfSClient::BF_SHORT_CLIENT_OK);
  EXPECT_EQ(answer, "answer:second");
  EXPECT_EQ(server->Links().size(), 2u);
}

TEST_F(BfSClientTest, LocalSocketInAPrivateDirectory) {
  quvtest::TempDir dir;
  const std::string path = dir.path() + "/hasim.sock";
  StartServer(false, path);
  // The first answer comes at once; the second waits 2000 ms, beyond the client's 1 s timeout.
  AnswerAll({milliseconds(0), milliseconds(2000)});
  std::string client_path;
  std::string client_dir;
  {
    BfSClient client(path.c_str(), 1);
    std::string answer;
    ASSERT_EQ(Ask(client, "over a local socket", &answer), BfSClient::BF_SHORT_CLIENT_OK);
    EXPECT_EQ(answer, "answer:over a local socket");

    client_path = client.GetClientSockPath();
    ASSERT_FALSE(client_path.empty());
    // The directory part of the client's own socket path.
    client_dir = client_path.substr(0, client_path.rfind('/'));
    EXPECT_EQ(client_dir.rfind("/var/tmp/bfsclient.", 0), 0u) << client_dir;
    struct stat st;
    ASSERT_EQ(stat(client_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(client_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    std::vector<quv::QuvHaSimLinkInfo> links = server->Links();
    ASSERT_EQ(links.size(), 1u);
    // The server sees the client's bound socket path as its peer address.
    EXPECT_EQ(links[0].peer_address, client_path);

    // A time-out over a local socket reads as one.
    EXPECT_EQ(Ask(client, "late", &answer), BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT);
  }
  // Once the client is destroyed, both its socket file and its private directory are gone.
  EXPECT_NE(access(client_path.c_str(), F_OK), 0);
  EXPECT_NE(access(client_dir.c_str(), F_OK), 0);
}

}  // namespace

// The framework client when things go wrong: no server at the address, crafted and
// foreign packets from the server, and Stop in the states where a thread waits
// (authentication back-off with producers blocked on the full public queue, a
// connection attempt to a silent address, a receiver reading a huge body).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "bf_client.h"
#include "bf_test_handler.h"
#include "bl_log_manager.h"
#include "bl_task.h"
#include "bl_task_manager.h"
#include "bl_test_support.h"
#include "bl_wire_magic.h"
#include "quv_hasim_server.h"
#include "quv_test_link_key.h"
#include "quv_test_load.h"

using bftest::kUuid;
using bftest::RecordingHandler;
using quv::QuvHaSimPacket;
using quv::QuvHaSimServer;
using std::chrono::milliseconds;

namespace {

const milliseconds kWait{15000};
// Stop ends the link threads and the pool and wakes whatever of them waits: 4 s
// on a quiet machine, more on a busy one.
int64_t StopBoundMs() { return quvtest::AllowedMs(4000); }

const std::string kRequest = "{\"control_type\":4,\"control_code\":10,\"task_name\":\"a task name long enough\"}";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP socket on 127.0.0.1 with an ephemeral port. listen_backlog < 0: bound only
// (connections are refused); otherwise listening, never accepting.
struct RawListener {
  explicit RawListener(int listen_backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (listen_backlog >= 0) ::listen(fd, listen_backlog);
  }
  ~RawListener() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
  // Fills the accept queue so that further SYNs are dropped (the address is silent).
  void FillBacklog() {
    for (int i = 0; i < 3; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers.push_back(f);
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
};

struct BfClientFaults : ::testing::Test {
  void SetUp() override { bl::BlLogManager::Instance().SetLogDir(logs.path()); }

  void StartServer(bool with_key) {
    quv::QuvHaSimConfig config;
    if (with_key) {
      ASSERT_TRUE(QuvTestInstallKey());
      config.key_file = QuvTestKeyFile();
    }
    server = std::make_unique<QuvHaSimServer>(config);
    ASSERT_TRUE(server->Start()) << server->LastError();
  }

  void StartClient(const fw::BfClientConfig& conf) {
    client = std::make_unique<fw::BfClient>();
    handler = std::make_unique<RecordingHandler>(client.get());
    ASSERT_TRUE(client->Init(conf));
    client->SetSockEventHandler(handler.get());
    client->SetClientUUID(kUuid);
    ASSERT_TRUE(client->Start());
  }

  int64_t TimedStop() {
    return bftest::ElapsedMs([&] { client->Stop(); });
  }

  void TearDown() override {
    if (client) client->Stop();
    client.reset();
    if (server) server->Stop();
  }

  quvtest::TempDir logs;
  std::unique_ptr<QuvHaSimServer> server;
  std::unique_ptr<fw::BfClient> client;
  std::unique_ptr<RecordingHandler> handler;
};

// First attempt at once, later ones at least 2 s after the failure, no events.
TEST_F(BfClientFaults, UnreachableServer) {
  RawListener closed(-1);
  ASSERT_GT(closed.port, 0);
  const std::string attempt = "Master{0.0.0.0:0} reconnect to server{127.0.0.1:" + std::to_string(closed.port) +
                              "}, result[0].";
  quvtest::CaptureFd first(2);
  StartClient(bftest::LoopbackConfig(closed.port));
  std::this_thread::sleep_for(milliseconds(1000));
  std::string early = first.Stop();
  EXPECT_EQ(Count(early, attempt), 1u) << early;

  quvtest::CaptureFd later(2);
  std::this_thread::sleep_for(milliseconds(4000));
  std::string rest = later.Stop();
  EXPECT_GE(Count(rest, attempt), 1u) << rest;
  EXPECT_LE(Count(rest, attempt), 2u) << rest;
  EXPECT_EQ(handler->Connects(), 0);
  EXPECT_EQ(handler->Closes(), 0);
  EXPECT_EQ(client->GetStatus(), fw::BFCLIENT_STATUS_ERROR);
  EXPECT_LT(TimedStop(), StopBoundMs());
}

// Crafted headers: a foreign magic is dropped with its message, a negative length is
// a heartbeat, flag 2 on a 40-byte body is dropped (encryption on) or passed on as
// it is (encryption off); the link stays up through all of them. Then a huge
// announced body keeps the receiver reading until Stop releases it.
class BfClientCrafted : public BfClientFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(BfClientCrafted, DroppedOrPassedWithTheLinkKept) {
  const bool crypto = GetParam();
  StartServer(crypto);
  fw::BfClientConfig conf = bftest::LoopbackConfig(server->Port());
  conf.enable_crypto = crypto ? 1 : 0;
  StartClient(conf);
  ASSERT_TRUE(server->WaitForHandshake(kWait));
  ASSERT_EQ(server->Links().size(), 1u);
  const int link = server->Links()[0].id;

  quvtest::CaptureFd err(2);
  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kWrongMagic, 900));
  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kBit27Set, 901));
  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kShortEncrypted, 902));
  QuvHaSimPacket ack;
  ASSERT_TRUE(server->Request(kRequest, 903, kWait, &ack));
  std::string text = err.Stop();
  EXPECT_NE(text.find("[BfClient::_ProcessNetEvent] bad magic number:" + std::to_string(~fw::FW_PACKET_MAGIC_NUM)),
            std::string::npos)
      << text;
  EXPECT_EQ(ack.link_id, link);

  // Events run on several workers: the one before the acknowledged request may end later.
  auto seen = [&](uint64_t seq) {
    for (const bftest::DataEvent& ev : handler->Data()) {
      if (ev.sequence == seq) return true;
    }
    return false;
  };
  if (!crypto) {
    EXPECT_TRUE(handler->WaitFor([&] { return seen(902); }, kWait));
  } else {
    EXPECT_NE(text.find("[BfClientRecv] encrypted body too short:40"), std::string::npos) << text;
  }
  bool short_seen = false;
  for (const bftest::DataEvent& ev : handler->Data()) {
    EXPECT_NE(ev.sequence, 900u);
    EXPECT_NE(ev.sequence, 901u);
    if (ev.sequence == 902u) {
      short_seen = true;
      EXPECT_EQ(ev.len, 40);
    }
  }
  EXPECT_EQ(short_seen, !crypto);
  std::vector<quv::QuvHaSimLinkInfo> links = server->Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].open);
  EXPECT_EQ(handler->Closes(), 0);
  EXPECT_EQ(handler->Connects(), 1);

  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kHugeLength, 904));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LT(TimedStop(), StopBoundMs());
}

INSTANTIATE_TEST_SUITE_P(Encryption, BfClientCrafted, ::testing::Bool());

// A pool task that sends until the client refuses.
class Producer : public bl::BlTask {
 public:
  Producer(fw::BfClient* client, std::atomic<int>* refused) : _client(client), _refused(refused) {}
  void Run() override {
    const char body[] = "queued while no link is authenticated";
    for (int i = 0; i < 4; ++i) {
      if (!_client->SendData(7, body, sizeof(body))) {
        ++*_refused;
        return;
      }
    }
  }
  void Destroy() override { delete this; }

 private:
  fw::BfClient* _client;
  std::atomic<int>* _refused;
};

// Every refused authentication grows the back-off; meanwhile the senders do not
// drain, the public queue fills and pool workers wait in SendData. Stop still ends
// everything at once, the producers getting false.
TEST_F(BfClientFaults, StopDuringAuthBackoffWithProducersBlocked) {
  StartServer(true);
  server->SetAuthFault(quv::QuvHaSimAuthFault::kWrongMagic, -1);
  fw::BfClientConfig conf = bftest::LoopbackConfig(server->Port());
  conf.enable_crypto = 1;
  conf.write_queue_size = 1;
  StartClient(conf);

  std::atomic<int> refused{0};
  ASSERT_TRUE(server->WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return l.id >= 2; }, kWait));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bl::BlTaskManager::Instance().PostTask(new Producer(client.get(), &refused), -1));
  }
  // Past the pause after connecting: the second refusal starts a 4 s back-off.
  std::this_thread::sleep_for(milliseconds(2700));
  std::vector<quv::QuvHaSimLinkInfo> links = server->Links();
  ASSERT_EQ(links.size(), 2u);
  // The second attempt followed the pause after connecting and the first 2 s back-off.
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(links[1].opened - links[0].opened).count(), 3900);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LT(TimedStop(), StopBoundMs());
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(handler->Connects(), 0);
  EXPECT_EQ(handler->Closes(), 0);
}

// The server's address answers no SYN: the connect hangs until Stop cuts it short.
TEST_F(BfClientFaults, StopDuringConnectToSilentAddress) {
  RawListener silent(0);
  ASSERT_GT(silent.port, 0);
  silent.FillBacklog();
  quvtest::CaptureFd err(2);
  fw::BfClientConfig conf = bftest::LoopbackConfig(silent.port);
  conf.heartbeat_period = 60;  // the heartbeat threads are in their pause as well
  StartClient(conf);
  std::this_thread::sleep_for(milliseconds(1500));
  const int64_t stop_ms = TimedStop();
  std::string text = err.Stop();
  EXPECT_LT(stop_ms, StopBoundMs());
  EXPECT_EQ(Count(text, "Master reconnect to server."), 1u) << text;
  // The attempt was still running when Stop came (it ends as failed).
  EXPECT_EQ(Count(text, "result[1]"), 0u) << text;
  EXPECT_EQ(handler->Connects(), 0);
}

TEST_F(BfClientFaults, StopWhenNeverStarted) {
  client = std::make_unique<fw::BfClient>();
  ASSERT_TRUE(client->Init(bftest::LoopbackConfig(1)));
  const char body[] = "never sent";
  ASSERT_TRUE(client->SendData(1, body, sizeof(body)));
  EXPECT_LT(TimedStop(), quvtest::AllowedMs(500));
  EXPECT_FALSE(client->SendData(1, body, sizeof(body)));
}

}  // namespace

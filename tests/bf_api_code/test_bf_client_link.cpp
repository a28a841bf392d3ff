// The framework client against the simulated HA server over loopback: the first
// connection with authentication and encryption, a total outage with its single
// close event, and the double link with the traffic moving between the links.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bf_client.h"
#include "bf_test_handler.h"
#include "bl_auth.h"
#include "bl_log_manager.h"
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

const std::string kRequest = "{\"control_type\":4,\"control_code\":10,\"task_name\":\"a task name long enough\"}";

// Keeps every link report the client raises.
class RecordingWatcher : public fw::IClientLinkWatcher {
 public:
  void OnLinkReport(const fw::BfLinkReport& report) override {
    std::lock_guard<std::mutex> lock(_mu);
    _reports.push_back(report);
    _cv.notify_all();
  }
  std::vector<fw::BfLinkReport> Reports() {
    std::lock_guard<std::mutex> lock(_mu);
    return _reports;
  }
  bool WaitForCount(size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mu);
    return _cv.wait_for(lock, timeout, [&] { return _reports.size() >= n; });
  }

 private:
  std::mutex _mu;
  std::condition_variable _cv;
  std::vector<fw::BfLinkReport> _reports;
};

struct BfClientLink : ::testing::Test {
  void SetUp() override { bl::BlLogManager::Instance().SetLogDir(logs.path()); }

  void StartServer(bool with_key, const std::string& address = "127.0.0.1") {
    quv::QuvHaSimConfig config;
    config.listen_address = address;
    if (with_key) {
      ASSERT_TRUE(QuvTestInstallKey());
      config.key_file = QuvTestKeyFile();
    }
    server = std::make_unique<QuvHaSimServer>(config);
    ASSERT_TRUE(server->Start()) << server->LastError();
  }

  void StartClient(const fw::BfClientConfig& conf, unsigned int sender_pause_ms = fw::BfClient::kSenderPauseMs) {
    client = std::make_unique<fw::BfClient>(sender_pause_ms);
    handler = std::make_unique<RecordingHandler>(client.get());
    ASSERT_TRUE(client->Init(conf));
    client->SetSockEventHandler(handler.get());
    client->SetLinkWatcher(&watcher);
    client->SetClientUUID(kUuid);
    ASSERT_TRUE(client->Start());
  }

  void TearDown() override {
    if (handler) handler->ReleaseClose();
    if (client) client->Stop();
    client.reset();
    if (server) server->Stop();
  }

  std::vector<QuvHaSimPacket> FromAgent(size_t from = 0) {
    std::vector<QuvHaSimPacket> out;
    for (const QuvHaSimPacket& p : server->Packets()) {
      if (p.from_agent && p.index >= from) out.push_back(p);
    }
    return out;
  }

  quvtest::TempDir logs;
  std::unique_ptr<QuvHaSimServer> server;
  std::unique_ptr<fw::BfClient> client;
  std::unique_ptr<RecordingHandler> handler;
  RecordingWatcher watcher;
};

TEST_F(BfClientLink, FirstConnectionWithEncryption) {
  StartServer(true);
  fw::BfClientConfig conf = bftest::LoopbackConfig(server->Port());
  conf.enable_crypto = 1;
  StartClient(conf);

  QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(kWait, &hs));
  EXPECT_EQ(hs.header.uuid, kUuid);
  EXPECT_EQ(handler->Connects(), 1);
  EXPECT_EQ(handler->Closes(), 0);
  EXPECT_EQ(client->GetStatus(), fw::BFCLIENT_STATUS_OK);

  // A request longer than 48 bytes arrives encrypted with the default magic and
  // reaches the handler in clear; its acknowledgement carries the sequence number.
  QuvHaSimPacket ack;
  ASSERT_TRUE(server->Request(kRequest, 0x1234567890ull, kWait, &ack));
  EXPECT_TRUE(ack.IsEncrypted());
  std::vector<bftest::DataEvent> data = handler->Data();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].sequence, 0x1234567890ull);
  EXPECT_EQ(data[0].msg_type, 2);
  EXPECT_EQ(data[0].text, kRequest);
  EXPECT_EQ(data[0].connect_time, static_cast<int>(client->GetConnectTime()));
  for (const QuvHaSimPacket& p : server->Packets()) {
    if (!p.from_agent) {
      EXPECT_EQ(p.header.magic, fw::FW_PACKET_MAGIC_NUM);
    }
  }

  // Heartbeats once a second; every packet of the agent carries the negotiated magic
  // and no link flags.
  const size_t from = server->PacketCount();
  std::this_thread::sleep_for(milliseconds(3500));
  int heartbeats = 0;
  for (const QuvHaSimPacket& p : FromAgent(from)) heartbeats += p.IsHeartbeat() ? 1 : 0;
  EXPECT_GE(heartbeats, 2);
  EXPECT_LE(heartbeats, 5);
  std::vector<quv::QuvHaSimLinkInfo> links = server->Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].authenticated);
  EXPECT_NE(links[0].packet_magic, fw::FW_PACKET_MAGIC_NUM);
  for (const QuvHaSimPacket& p : FromAgent()) {
    EXPECT_TRUE(p.magic_ok) << "packet " << p.index;
    EXPECT_EQ(p.header.magic, links[0].packet_magic);
    EXPECT_EQ(p.header.flags & ~quv::kQuvHaSimFlagCrypt, 0u);
  }
  EXPECT_EQ(handler->Connects(), 1);
  EXPECT_EQ(handler->Closes(), 0);
}

// One close event, no reconnection while it is handled, a new handshake after it,
// and nothing framed before the reconnection sent after it, also from a producer
// that waited on the full public queue while the link was being authenticated.
TEST_F(BfClientLink, TotalOutageOneCloseThenReconnect) {
  StartServer(true);
  fw::BfClientConfig conf = bftest::LoopbackConfig(server->Port());
  conf.enable_crypto = 1;
  conf.write_queue_size = 1;
  StartClient(conf);
  ASSERT_TRUE(server->WaitForHandshake(kWait));
  ASSERT_TRUE(server->Request(kRequest, 41, kWait));
  const int first_connect = static_cast<int>(client->GetConnectTime());

  handler->HoldClose();
  server->SetAuthFault(quv::QuvHaSimAuthFault::kWrongMagic, 1);
  server->CloseAllLinks();
  ASSERT_TRUE(handler->WaitFor([&] { return handler->Closes() == 1; }, kWait));
  EXPECT_EQ(handler->LastCloseSequence(), 41u);
  EXPECT_EQ(handler->LastCloseConnectTime(), first_connect);
  EXPECT_EQ(handler->LastCloseError(), 0);
  const std::string stale = "stale packet framed before the reconnection, long enough to be encrypted";
  EXPECT_TRUE(client->SendData(500, stale.data(), static_cast<int>(stale.size())));

  // While the close event is being handled nothing connects, and the wait is logged.
  quvtest::CaptureFd err(2);
  std::this_thread::sleep_for(milliseconds(3000));
  const std::string waiting = err.Stop();
  size_t waits = 0;
  for (size_t at = waiting.find("Bfclient wait last close event to be handled."); at != std::string::npos;
       at = waiting.find("Bfclient wait last close event to be handled.", at + 1)) {
    ++waits;
  }
  EXPECT_GE(waits, 2u) << waiting;
  EXPECT_EQ(waiting.find("reconnect to server"), std::string::npos) << waiting;
  EXPECT_EQ(server->Links().size(), 1u);
  EXPECT_EQ(handler->Connects(), 1);
  const size_t before_release = server->PacketCount();
  handler->ReleaseClose();

  // The first attempt fails its authentication; during the back-off the public
  // queue fills and a producer waits on it.
  ASSERT_TRUE(server->WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return l.id >= 2; }, kWait));
  std::this_thread::sleep_for(milliseconds(2500));  // past the pause after connecting
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (uint64_t seq = 501; seq <= 503; ++seq) {
      if (client->SendData(seq, stale.data(), static_cast<int>(stale.size()))) ++pushed;
    }
  });

  QuvHaSimPacket hs2;
  ASSERT_TRUE(server->WaitForHandshake(kWait, &hs2, before_release));
  producer.join();
  EXPECT_EQ(handler->Connects(), 2);
  EXPECT_EQ(handler->Closes(), 1);
  EXPECT_GT(client->GetConnectTime(), 0);
  ASSERT_TRUE(server->Request(kRequest, 42, kWait));
  std::this_thread::sleep_for(milliseconds(1500));
  for (const QuvHaSimPacket& p : FromAgent(before_release)) {
    EXPECT_LT(p.header.sequence, 500u) << "packet " << p.index << " framed before the reconnection went out";
    EXPECT_TRUE(p.magic_ok);
  }
  EXPECT_GE(pushed.load(), 1);
}

// Master on 127.0.0.2, slave on 127.0.0.3: flags 8 and 9, the master dropped without
// a close event, the traffic moving to the slave and back to the new master.
TEST_F(BfClientLink, DoubleLinkHandOverAndBack) {
  StartServer(false);
  fw::BfClientConfig conf = bftest::LoopbackConfig(server->Port());
  conf.double_link_flag = 1;
  conf.master_ip = "127.0.0.2";
  conf.slave_ip = "127.0.0.3";
  StartClient(conf);
  ASSERT_TRUE(server->WaitForHandshake(kWait));
  ASSERT_TRUE(server->WaitForLink(
      [](const quv::QuvHaSimLinkInfo& l) { return l.peer_address == "127.0.0.3" && l.open && l.slave_seen; }, kWait));
  EXPECT_EQ(client->GetStatus(), fw::BFCLIENT_STATUS_OK);

  auto link_of = [&](const std::string& address) {
    for (const quv::QuvHaSimLinkInfo& l : server->Links()) {
      if (l.peer_address == address && l.open) return l.id;
    }
    return -1;
  };
  const int master = link_of("127.0.0.2");
  const int slave = link_of("127.0.0.3");
  ASSERT_GT(master, 0);
  ASSERT_GT(slave, 0);

  QuvHaSimPacket ack;
  ASSERT_TRUE(server->Request(kRequest, 10, kWait, &ack));
  EXPECT_EQ(ack.link_id, master);
  EXPECT_EQ(ack.header.flags, 8u);
  for (const QuvHaSimPacket& p : FromAgent()) {
    EXPECT_EQ(p.header.flags & 8u, 8u);
    EXPECT_EQ((p.header.flags & 1u) != 0, p.link_id == slave) << "packet " << p.index;
  }

  // The master goes: no close event, no new handshake, the traffic moves over.
  ASSERT_TRUE(server->CloseLink(master));
  const size_t after_drop = server->PacketCount();
  quv::QuvHaSimSendOptions on_slave;
  on_slave.link_id = slave;
  ASSERT_TRUE(server->SendRequest(kRequest, 11, on_slave));
  ASSERT_TRUE(server->WaitForAck(11, kWait, &ack));
  EXPECT_EQ(ack.link_id, slave);
  EXPECT_EQ(ack.header.flags, 9u);

  // The master comes back by itself and takes the traffic again.
  ASSERT_TRUE(server->WaitForLink(
      [&](const quv::QuvHaSimLinkInfo& l) { return l.peer_address == "127.0.0.2" && l.open && l.id != master; },
      kWait));
  ASSERT_TRUE(handler->WaitFor([&] { return client->GetStatus() == fw::BFCLIENT_STATUS_OK; }, kWait));
  const int new_master = link_of("127.0.0.2");
  quv::QuvHaSimSendOptions on_master;
  on_master.link_id = new_master;
  ASSERT_TRUE(server->SendRequest(kRequest, 12, on_master));
  ASSERT_TRUE(server->WaitForAck(12, kWait, &ack));
  EXPECT_EQ(ack.link_id, new_master);
  EXPECT_EQ(ack.header.flags, 8u);

  EXPECT_EQ(handler->Connects(), 1);
  EXPECT_EQ(handler->Closes(), 0);
  for (const QuvHaSimPacket& p : FromAgent(after_drop)) EXPECT_NE(p.MsgType(), 1) << "a second handshake";
}

// The watcher hears of a link that cannot be made once per reason, however many
// attempts fail that way, then that it is up; of a link lost, once, then up.
TEST_F(BfClientLink, LinkReportsOncePerReasonThenUp) {
  StartServer(true);
  server->SetAuthFault(quv::QuvHaSimAuthFault::kChallengeNotEchoed);
  fw::BfClientConfig conf = bftest::LoopbackConfig(server->Port());
  conf.enable_crypto = 1;
  StartClient(conf);
  auto failed_with = [&](quv::QuvHaSimAuthFault fault) {
    int n = 0;
    const std::string name = quv::QuvHaSimAuthFaultName(fault);
    for (const quv::QuvHaSimLinkInfo& l : server->Links()) {
      n += l.auth_error.find(name) != std::string::npos ? 1 : 0;
    }
    return n;
  };
  const milliseconds bound = quvtest::Allowed(milliseconds(30000));
  auto wait_until = [&](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  };
  // Two attempts refused the same way (the back-off after a refusal grows by 2 s).
  ASSERT_TRUE(wait_until([&] { return failed_with(quv::QuvHaSimAuthFault::kChallengeNotEchoed) >= 2; }));
  server->SetAuthFault(quv::QuvHaSimAuthFault::kWrongMagic);
  ASSERT_TRUE(wait_until([&] { return failed_with(quv::QuvHaSimAuthFault::kWrongMagic) >= 1; }));
  server->SetAuthFault(quv::QuvHaSimAuthFault::kNone);
  ASSERT_TRUE(server->WaitForHandshake(bound));
  ASSERT_TRUE(watcher.WaitForCount(3, kWait));

  // Lost, then up again.
  const size_t from = server->PacketCount();
  server->CloseAllLinks();
  ASSERT_TRUE(server->WaitForHandshake(bound, nullptr, from));
  ASSERT_TRUE(watcher.WaitForCount(5, kWait));

  const std::vector<fw::BfLinkReport> r = watcher.Reports();
  ASSERT_EQ(5u, r.size());
  EXPECT_FALSE(r[0].up);
  EXPECT_FALSE(r[0].lost);
  EXPECT_EQ(fw::BF_LINK_FAULT_AUTH, r[0].fault);
  EXPECT_EQ(bl::BlAuth::AUTH_FAULT_MISMATCH, r[0].detail);
  EXPECT_EQ("127.0.0.1", r[0].server_ip);
  EXPECT_EQ(server->Port(), r[0].server_port);
  EXPECT_FALSE(r[1].up);
  EXPECT_EQ(fw::BF_LINK_FAULT_AUTH, r[1].fault);
  EXPECT_EQ(bl::BlAuth::AUTH_FAULT_FOREIGN, r[1].detail);
  EXPECT_TRUE(r[2].up);
  EXPECT_TRUE(r[2].authenticated);
  EXPECT_FALSE(r[3].up);
  EXPECT_TRUE(r[3].lost);
  // Whichever thread noticed first: the receiver (closed) or the sender (reset).
  EXPECT_TRUE(r[3].fault == fw::BF_LINK_FAULT_CLOSED || r[3].fault == fw::BF_LINK_FAULT_IO) << r[3].fault;
  EXPECT_TRUE(r[4].up);
  for (const fw::BfLinkReport& report : r) EXPECT_TRUE(report.is_master);
}

// The sender's pause on empty queues lasts an hour here (heartbeats too), so
// everything below happens only if what the sender waits for ends the pause: a
// packet queued by a pool worker, a packet queued by any other thread, the stop.
TEST_F(BfClientLink, IdleSenderIsWokenByQueuedPacketsAndByStop) {
  const unsigned int kHourMs = 3600 * 1000;
  StartServer(false);
  fw::BfClientConfig conf = bftest::LoopbackConfig(server->Port());
  conf.heartbeat_period = 3600;
  StartClient(conf, kHourMs);
  ASSERT_TRUE(server->WaitForHandshake(kWait));
  // Nothing else is queued: the sender goes into its pause.
  std::this_thread::sleep_for(milliseconds(300));

  // A request's acknowledgement, queued by the pool worker that handled it.
  QuvHaSimPacket ack;
  ASSERT_TRUE(server->Request(kRequest, 21, kWait, &ack));
  EXPECT_EQ(ack.header.sequence, 21u);

  std::this_thread::sleep_for(milliseconds(300));
  const size_t from = server->PacketCount();
  std::vector<uint8_t> report = bftest::AgentEnvelope(4, "{\"control_type\":2}");
  ASSERT_TRUE(client->SendData(0, report.data(), static_cast<int>(report.size())));
  QuvHaSimPacket got;
  ASSERT_TRUE(server->WaitForPacket([](const QuvHaSimPacket& p) { return p.from_agent && p.MsgType() == 4; }, kWait,
                                    &got, from));
  EXPECT_EQ(got.Text(), "{\"control_type\":2}");

  // Stop ends the paused sender (and every other link thread) at once.
  std::this_thread::sleep_for(milliseconds(300));
  std::future<void> stopped = std::async(std::launch::async, [this] { client->Stop(); });
  EXPECT_EQ(stopped.wait_for(kWait), std::future_status::ready);
}

}  // namespace

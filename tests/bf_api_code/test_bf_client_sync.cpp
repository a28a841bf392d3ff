// Synchronous requests of the framework client: the waiting request on its own (an
// answer before the wait, a failed answer, a late one) and the waiting send against
// the simulated HA server over loopback with authentication and encryption.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bf_client.h"
#include "bf_client_sync_event.h"
#include "bf_test_handler.h"
#include "bl_log_manager.h"
#include "bl_test_support.h"
#include "quv_hasim_server.h"
#include "quv_test_link_key.h"

using bftest::RecordingHandler;
using quv::QuvHaSimPacket;
using quv::QuvHaSimServer;
using std::chrono::milliseconds;

namespace {

void* const kUntouched = reinterpret_cast<void*>(0x5a5a);

std::string Text(const void* data, int len) { return std::string(static_cast<const char*>(data), len); }

TEST(BfClientSyncEvent, AnswerBeforeTheWaitIsHandedOverAtOnce) {
  void* out = kUntouched;
  int len = -7;
  fw::BfClientSyncEvent event(3, out, &len);
  event.Notify("hello", 5);
  // The caller's variables are written by the wait, not by the notification.
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(event.GetFlag(), fw::BfClientSyncEvent::BF_SYNC_FLAG_OK);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(event.Wait(0));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Wait ACK for packet[3]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Data arrived, no wait"), std::string::npos) << printed;
  ASSERT_EQ(len, 5);
  EXPECT_EQ(Text(out, len), "hello");
  std::free(out);
  // A second answer to the same request is dropped.
  out = kUntouched;
  event.Notify("again", 5);
  EXPECT_EQ(out, kUntouched);
}

TEST(BfClientSyncEvent, AnswerDuringTheWaitWakesIt) {
  void* out = kUntouched;
  int len = -7;
  fw::BfClientSyncEvent event(4, out, &len);
  std::thread notifier([&] {
    std::this_thread::sleep_for(milliseconds(100));
    event.Notify("world!", 6);
  });
  EXPECT_TRUE(event.Wait(30));
  notifier.join();
  ASSERT_EQ(len, 6);
  EXPECT_EQ(Text(out, len), "world!");
  std::free(out);
}

TEST(BfClientSyncEvent, FailedOrLateAnswersNeverReachTheCaller) {
  void* out = kUntouched;
  int len = -7;
  fw::BfClientSyncEvent event(5, out, &len);
  // A failed answer marks the request without waking it; the wait still runs to its
  // deadline and a good answer after the failure does not count.
  std::thread notifier([&] {
    std::this_thread::sleep_for(milliseconds(100));
    event.Notify(nullptr, 0);
    event.Notify("too late", 8);
  });
  const int64_t ms = bftest::ElapsedMs([&] { EXPECT_FALSE(event.Wait(1)); });
  notifier.join();
  EXPECT_GE(ms, 900);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(len, -7);

  fw::BfClientSyncEvent timed_out(6, out, &len);
  EXPECT_FALSE(timed_out.Wait(0));
  EXPECT_EQ(timed_out.GetFlag(), fw::BfClientSyncEvent::BF_SYNC_FLAG_TIMEOUT);
  timed_out.Notify("after the time-out", 18);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(len, -7);
}

struct BfClientSync : ::testing::Test {
  void SetUp() override {
    bl::BlLogManager::Instance().SetLogDir(logs.path());
    ASSERT_TRUE(QuvTestInstallKey());
    quv::QuvHaSimConfig config;
    config.key_file = QuvTestKeyFile();
    server = std::make_unique<QuvHaSimServer>(config);
    ASSERT_TRUE(server->Start()) << server->LastError();
    fw::BfClientConfig conf = bftest::LoopbackConfig(server->Port());
    conf.enable_crypto = 1;
    client = std::make_unique<fw::BfClient>();
    handler = std::make_unique<RecordingHandler>(client.get());
    ASSERT_TRUE(client->Init(conf));
    client->SetSockEventHandler(handler.get());
    client->SetClientUUID(bftest::kUuid);
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(server->WaitForHandshake(kWait));
  }
  void TearDown() override {
    if (client) client->Stop();
    client.reset();
    if (server) server->Stop();
  }

  // The request body: a data message in the agent's envelope.
  static std::vector<uint8_t> Body(const std::string& text) { return bftest::AgentEnvelope(4, text); }

  bool ServerGot(const std::string& text) {
    return server->WaitForPacket([&](const QuvHaSimPacket& p) { return p.from_agent && p.Text() == text; }, kWait);
  }

  // A data event of `len` bytes reached the handler.
  bool HandlerGot(int len) {
    return handler->WaitFor(
        [&] {
          for (const bftest::DataEvent& ev : handler->Data()) {
            if (ev.len == len) return true;
          }
          return false;
        },
        kWait);
  }

  const milliseconds kWait{15000};
  quvtest::TempDir logs;
  std::unique_ptr<QuvHaSimServer> server;
  std::unique_ptr<fw::BfClient> client;
  std::unique_ptr<RecordingHandler> handler;
};

TEST_F(BfClientSync, AnsweredRefusedTimedOutAndConsumed) {
  // Each delay counts from the server's receipt of the request; the client's own
  // sender may take a moment to get it there.
  quv::QuvHaSimAnswerRule rule;
  rule.enabled = true;
  rule.delays = {milliseconds(0), milliseconds(1500), milliseconds(3000), milliseconds(2000)};
  server->SetAnswerRule(rule);

  // Answered: the body of the next data packet, decrypted, in a buffer of our own.
  const std::vector<uint8_t> a = Body("first synchronous request, long enough to be encrypted");
  void* out = kUntouched;
  int len = -7;
  ASSERT_TRUE(client->SendData(a.data(), static_cast<int>(a.size()), &out, &len, 10));
  const std::string expected = "answer:" + std::string(a.begin(), a.end());
  ASSERT_EQ(len, static_cast<int>(expected.size()));
  EXPECT_EQ(Text(out, len), expected);
  std::free(out);
  QuvHaSimPacket answer;
  ASSERT_TRUE(server->WaitForPacket([](const QuvHaSimPacket& p) { return !p.from_agent && !p.IsHeartbeat(); },
                                    kWait, &answer));
  EXPECT_TRUE(answer.IsEncrypted());
  EXPECT_EQ(answer.header.sequence, 0u);

  // While one send waits, a second one is refused at once and sends nothing.
  const std::vector<uint8_t> b = Body("second request");
  std::atomic<bool> b_done{false};
  bool b_result = false;
  void* b_out = kUntouched;
  int b_len = -7;
  std::thread waiter([&] {
    b_result = client->SendData(b.data(), static_cast<int>(b.size()), &b_out, &b_len, 30);
    b_done = true;
  });
  ASSERT_TRUE(ServerGot("second request"));
  const std::vector<uint8_t> c = Body("refused request");
  void* c_out = kUntouched;
  int c_len = -7;
  EXPECT_FALSE(client->SendData(c.data(), static_cast<int>(c.size()), &c_out, &c_len, 5));
  EXPECT_FALSE(b_done.load());
  waiter.join();
  EXPECT_TRUE(b_result);
  EXPECT_EQ(b_len, static_cast<int>(7 + b.size()));
  std::free(b_out);
  EXPECT_EQ(c_out, kUntouched);
  EXPECT_EQ(c_len, -7);

  // Late: the wait ends at its time-out with the caller's variables untouched, and
  // the answer is an ordinary packet for the handler once nobody waits.
  const std::vector<uint8_t> t = Body("request answered late");
  void* t_out = kUntouched;
  int t_len = -7;
  EXPECT_FALSE(client->SendData(t.data(), static_cast<int>(t.size()), &t_out, &t_len, 1));
  EXPECT_EQ(t_out, kUntouched);
  EXPECT_EQ(t_len, -7);
  ASSERT_TRUE(HandlerGot(static_cast<int>(7 + t.size())));

  // While a request waits, a control request of the server is taken as its answer
  // and never reaches the handler (nor is it acknowledged).
  const std::vector<uint8_t> d = Body("fourth request");
  void* d_out = kUntouched;
  int d_len = -7;
  bool d_result = false;
  std::thread d_waiter([&] { d_result = client->SendData(d.data(), static_cast<int>(d.size()), &d_out, &d_len, 10); });
  ASSERT_TRUE(ServerGot("fourth request"));
  const std::string control = "{\"control_type\":4,\"control_code\":10}";
  ASSERT_TRUE(server->SendRequest(control, 77));
  d_waiter.join();
  ASSERT_TRUE(d_result);
  const std::vector<uint8_t> control_body = quv::QuvHaSimEncodeEnvelope(quv::kQuvHaSimMsgControl, control);
  EXPECT_EQ(Text(d_out, d_len), std::string(control_body.begin(), control_body.end()));
  std::free(d_out);
  ASSERT_TRUE(HandlerGot(static_cast<int>(7 + d.size())));
  for (const bftest::DataEvent& ev : handler->Data()) EXPECT_NE(ev.sequence, 77u);
  EXPECT_EQ(handler->Data().size(), 2u);
  EXPECT_FALSE(server->WaitForAck(77, milliseconds(0)));
  for (const QuvHaSimPacket& p : server->Packets()) {
    EXPECT_NE(p.Text(), "refused request") << "the refused request went out";
  }
}

}  // namespace

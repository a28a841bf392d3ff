// Event tasks of the framework client: dispatch by event type, what the accessors
// read, and what their destruction gives back to the client; plus the client's
// checks that need no server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "bf_client.h"
#include "bf_client_task.h"
#include "bf_test_handler.h"
#include "bl_task.h"
#include "bl_test_support.h"
#include "quv_test_load.h"

namespace {

// Counts each callback and keeps the length GetDataLen gave inside OnGetData, so a test can tell
// which callback a task reached and what it read there; seen_len stays -1 when OnGetData never
// ran.
struct CountingHandler : fw::IClientHandler {
  void OnConnect() override { ++connects; }
  void OnGetData(fw::IClientTask* task) override {
    ++data;
    seen_len = task->GetDataLen();
  }
  void OnClose(fw::IClientTask*) override { ++closes; }
  void OnError(fw::IClientTask*) override { ++errors; }
  int connects = 0, data = 0, closes = 0, errors = 0, seen_len = -1;
};

// Builds an event as one malloc block, with the fixed fields followed by len payload bytes that
// BfSockEventData points at; the tests never free an event a task accepted, and free only the one
// SetSockEvent refused.
fw::BfSockEvent* MakeEvent(int type, const void* data, int len, uint64_t sequence = 0, int64_t connect_time = 0) {
  fw::BfSockEvent* ev = static_cast<fw::BfSockEvent*>(std::malloc(sizeof(fw::BfSockEvent) + static_cast<size_t>(len)));
  ev->event_type = type;
  ev->data_len = len;
  ev->connect_time = connect_time;
  ev->sequence = sequence;
  ev->packet = nullptr;
  // With len 0 nothing is copied, so data may be null, as it is for the close events below.
  if (len > 0) std::memcpy(fw::BfSockEventData(ev), data, static_cast<size_t>(len));
  return ev;
}

// A client whose destruction must not wait for event tasks: it finishes at once only
// when every task gave its reference back.
void ExpectNoReferenceLeft(std::unique_ptr<fw::BfClient>& client) {
  // The unique_ptr is taken by reference so that the reset inside the timed lambda destroys the
  // caller's own client.
  EXPECT_LT(bftest::ElapsedMs([&] { client.reset(); }), quvtest::AllowedMs(900));
}

// Each event type gets a fresh client and handler: data, close and error each reach exactly one
// callback and give true, while the unknown type reaches none and gives false.
TEST(BfClientTask, DispatchByEventType) {
  struct Case {
    int type;
    bool result;
    int data, closes, errors;
  } cases[] = {
      {fw::SOCK_EVENT_DATA, true, 1, 0, 0},
      {fw::SOCK_EVENT_CLOSE, true, 0, 1, 0},
      {fw::SOCK_EVENT_ERR, true, 0, 0, 1},
      {fw::SOCK_EVENT_UNKNOWN, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto client = std::make_unique<fw::BfClient>();
    CountingHandler handler;
    const char body[] = "abcdefgh";
    fw::BfClientTask* task = new fw::BfClientTask();
    // This is the reference the task holds on the client; ExpectNoReferenceLeft at the end of the
    // loop checks that Release gave it back.
    client->IncReference();
    task->SetClient(client.get());
    task->SetSockEventHandler(&handler);
    // Only 8 of the 9 bytes in the literal are sent, so the terminating NUL is not part of the
    // body, and the handler's seen_len must be 8.
    fw::BfSockEvent* ev = MakeEvent(c.type, body, 8, 77, 1234);
    ASSERT_TRUE(task->SetSockEvent(ev));
    // Only close and error set the wait-close flag, so for them the check after Release shows the
    // task cleared it; for data and unknown it only shows the flag stayed false.
    if (c.type == fw::SOCK_EVENT_CLOSE || c.type == fw::SOCK_EVENT_ERR) client->SetWaitClose(true);
    EXPECT_EQ(task->HandleSockEvent(ev), c.result);
    EXPECT_EQ(handler.data, c.data);
    EXPECT_EQ(handler.closes, c.closes);
    EXPECT_EQ(handler.errors, c.errors);
    if (c.data == 1) {
      EXPECT_EQ(handler.seen_len, 8);
    }
    // Drops the test's pointer to the heap task; nothing touches task after this.
    task->Release();
    EXPECT_FALSE(client->IsWaitClose());
    ExpectNoReferenceLeft(client);
  }
}

TEST(BfClientTask, AccessorsReadTheEventAndNeverPastIt) {
  fw::BfClientTask empty;
  EXPECT_EQ(empty.GetData(), nullptr);
  EXPECT_EQ(empty.GetDataLen(), 0);
  EXPECT_EQ(empty.GetRemoteSequence(), 0u);
  EXPECT_EQ(empty.GetError(), 0);
  EXPECT_EQ(empty.GetConnectTime(), 0);

  fw::BfClientTask task;
  const int32_t word = 6041;
  // The 4-byte body is a native int32, and the sequence has its top bits set so that all 64 bits
  // must survive.
  fw::BfSockEvent* ev = MakeEvent(fw::SOCK_EVENT_DATA, &word, 4, 0xFFFFFFFF00000001ull, 1700000000);
  ASSERT_TRUE(task.SetSockEvent(ev));
  fw::BfSockEvent* second = MakeEvent(fw::SOCK_EVENT_DATA, nullptr, 0);
  // The refused event is not taken over, so the test frees it itself.
  EXPECT_FALSE(task.SetSockEvent(second));  // the first stays
  std::free(second);
  EXPECT_EQ(task.GetDataLen(), 4);
  // GetError reads the 4-byte body as an int32, so 6041 comes back as 6041.
  EXPECT_EQ(task.GetError(), 6041);
  EXPECT_EQ(task.GetRemoteSequence(), 0xFFFFFFFF00000001ull);
  EXPECT_EQ(task.GetConnectTime(), 1700000000);
  EXPECT_EQ(std::memcmp(task.GetData(), &word, 4), 0);

  // A close event (no data) and a 3-byte body both give 0 as their error.
  for (int len : {0, 3}) {
    fw::BfClientTask t;
    const char bytes[] = {1, 2, 3};
    // len 0 uses a close event and len 3 a data event, both with sequence 9; the accepted events
    // are not freed here.
    ASSERT_TRUE(t.SetSockEvent(MakeEvent(len == 0 ? fw::SOCK_EVENT_CLOSE : fw::SOCK_EVENT_DATA, bytes, len, 9)));
    // Three bytes are fewer than the four an error value takes, so 0 comes back instead of a read
    // past the body.
    EXPECT_EQ(t.GetError(), 0) << len;
    EXPECT_EQ(t.GetRemoteSequence(), 9u);
  }
}

// Two paths on which the handler never runs; each must still return the client reference, and the
// final ExpectNoReferenceLeft checks both together.
TEST(BfClientTask, MissingHandlerAndDiscardedTaskStillGiveEverythingBack) {
  auto client = std::make_unique<fw::BfClient>();
  // A data event without a handler: message, false, and the reference comes back.
  {
    fw::BfClientTask* task = new fw::BfClientTask();
    client->IncReference();
    task->SetClient(client.get());
    fw::BfSockEvent* ev = MakeEvent(fw::SOCK_EVENT_DATA, "xy", 2);
    task->SetSockEvent(ev);
    // Captures stderr (fd 2) so that the message printed by HandleSockEvent can be searched.
    quvtest::CaptureFd err(2);
    EXPECT_FALSE(task->HandleSockEvent(ev));
    EXPECT_NE(err.Stop().find("[BfClientTask::HandleSockEvent] no event handler found"), std::string::npos);
    task->Release();
  }
  // A close event whose pool task is destroyed by a stopping pool without running.
  {
    CountingHandler handler;
    fw::BfClientTask* task = new fw::BfClientTask();
    client->IncReference();
    task->SetClient(client.get());
    task->SetSockEventHandler(&handler);
    fw::BfSockEvent* ev = MakeEvent(fw::SOCK_EVENT_CLOSE, nullptr, 0);
    task->SetSockEvent(ev);
    client->SetWaitClose(true);
    // Wraps the task's HandleSockEvent with ev into a pool task, the way a pool would run it
    // later.
    bl::BlTask* pool_task =
        bl::CreatePtrTask2(task, &fw::BfClientTask::HandleSockEvent, "&BfClientTask::HandleSockEvent", ev);
    ASSERT_NE(pool_task, nullptr);
    task->Release();  // the poster's reference
    // After the poster's Release the flag is still set, so the task has not yet given back the
    // close.
    EXPECT_TRUE(client->IsWaitClose());
    // Destroying the pool task without running it clears the flag and never calls OnClose, as
    // closes stays 0.
    pool_task->Destroy();
    EXPECT_FALSE(client->IsWaitClose());
    EXPECT_EQ(handler.closes, 0);
  }
  ExpectNoReferenceLeft(client);
}

TEST(BfClient, ChecksWithoutAServer) {
  fw::BfClient client;
  fw::BfClientConfig conf = bftest::LoopbackConfig(1);
  ASSERT_TRUE(client.Init(conf));
  const char body[] = "x";
  // A null body, a negative length and one byte past FW_MAX_BODY_LEN are each refused before
  // anything is queued.
  EXPECT_FALSE(client.SendData(1, nullptr, 1));
  EXPECT_FALSE(client.SendData(1, body, -1));
  EXPECT_FALSE(client.SendData(1, body, fw::FW_MAX_BODY_LEN + 1));
  // Queued while no link is up; freed when the client goes.
  EXPECT_TRUE(client.SendData(1, body, 1));
  EXPECT_EQ(client.GetStatus(), fw::BFCLIENT_STATUS_ERROR);

  fw::BfClient same_addresses;
  // A double link with master and slave on the same local address is refused by Init.
  conf.double_link_flag = 1;
  conf.master_ip = "127.0.0.2";
  conf.slave_ip = "127.0.0.2";
  EXPECT_FALSE(same_addresses.Init(conf));

  // Never initialised: the thread refuses to work and Stop returns.
  fw::BfClient raw;
  // Capture starts before Start so that the worker thread's message is caught.
  quvtest::CaptureFd err(2);
  // Start succeeds without Init; the refusal comes from the thread, and Stop must still return
  // within the bound.
  ASSERT_TRUE(raw.Start());
  EXPECT_LT(bftest::ElapsedMs([&] { raw.Stop(); }), quvtest::AllowedMs(1500));
  EXPECT_NE(err.Stop().find("[BfClient] must be init first"), std::string::npos);
}

TEST(BfClient, IPv6ServerMovesDefaultLocalAddresses) {
  struct Case {
    const char* server;
    const char* master;
    const char* expected;
  } cases[] = {
      {"::1", "0.0.0.0", "::"},
      {"::1", "::1", "::1"},
      {"127.0.0.1", "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    fw::BfClient client;
    fw::BfClientConfig conf = bftest::LoopbackConfig(1);
    conf.server_ip = c.server;
    conf.master_ip = c.master;
    ASSERT_TRUE(client.Init(conf));
    client.SetServerIP(c.server);
    ASSERT_TRUE(client.Start());
    client.Stop();
    EXPECT_EQ(client.GetMasterIP(), c.expected) << c.server << " " << c.master;
    // Only the case whose master moved checks the slave, which must move to "::" as well.
    if (std::string(c.expected) == "::") {
      EXPECT_EQ(client.GetSlaveIP(), "::");
    }
  }
}

}  // namespace

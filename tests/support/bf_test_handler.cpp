/*
 * Implements the test-side client handler and its helpers. AgentEnvelope builds a little-endian
 * message body with a 32-byte header. RecordingHandler records connects, data, closes and errors
 * under one mutex and notifies one condition variable on each, so WaitFor can block on any
 * predicate over those records. On each connect it sends a type 1 handshake through the client,
 * and it answers every received type 2 message with a type 3 acknowledgement on the same sequence.
 * HoldClose makes OnClose stall after recording until ReleaseClose, so a test can act while the
 * close callback is still running.
 */
#include "bf_test_handler.h"

#include <cstring>

namespace bftest {

const char* const kUuid = "6a0c3f3e-1d2b-4c5d-8e9f-a0b1c2d3e4f5";

namespace {

// Writes v least significant byte first into out[at..at+3]; the caller must already have sized out
// to hold them.
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads four bytes as a little-endian value, the inverse of Put32.
uint32_t Get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

std::vector<uint8_t> AgentEnvelope(int32_t msg_type, const std::string& text) {
  // Holds 32 header bytes, then the text, then a zero byte left by the zero fill; for "ab" the
  // size is 32 + 2 + 1 = 35.
  std::vector<uint8_t> out(32 + text.size() + 1, 0);
  Put32(out, 0, 1);
  out[4] = 7;  // module type HA
  out[5] = 6;  // from the agent
  out[6] = 7;  // to the server
  // Bytes 20..23 hold the length after the first 24 bytes, i.e. the message header plus text and
  // NUL: 35 - 24 = 11 for "ab".
  Put32(out, 20, static_cast<uint32_t>(out.size() - 24));
  Put32(out, 24, static_cast<uint32_t>(msg_type));
  // Text length counts the trailing NUL, so "ab" gives 3.
  Put32(out, 28, static_cast<uint32_t>(text.size() + 1));
  std::memcpy(&out[32], text.data(), text.size());
  return out;
}

fw::BfClientConfig LoopbackConfig(int port) {
  fw::BfClientConfig conf;
  conf.server_ip = "127.0.0.1";
  conf.server_port = port;
  conf.conn_type = fw::BF_CONN_TYPE_LONG;
  conf.heartbeat_period = 1;
  conf.read_queue_size = 16;
  conf.write_queue_size = 16;
  conf.work_thread_num = 5;
  return conf;
}

void RecordingHandler::OnConnect() {
  std::function<void(int)> hook;
  int n;
  {
    std::lock_guard<std::mutex> lock(_mu);
    // The count and hook are taken under the lock, but the hook runs outside it, so it may call
    // the handler's getters without deadlocking on the non-recursive mutex.
    n = ++_connects;
    hook = _on_connect_hook;
  }
  if (hook) hook(n);
  std::vector<uint8_t> hs = AgentEnvelope(1, "{\"control_type\":1,\"control_code\":0}");
  // Sequence 0, since the handshake answers no request.
  _client->SendData(0, hs.data(), static_cast<int>(hs.size()));
  _cv.notify_all();
}

void RecordingHandler::OnGetData(fw::IClientTask* task) {
  DataEvent ev;
  ev.sequence = task->GetRemoteSequence();
  ev.len = task->GetDataLen();
  ev.error = task->GetError();
  ev.connect_time = task->GetConnectTime();
  const uint8_t* body = static_cast<const uint8_t*>(task->GetData());
  // A body shorter than the header keeps msg_type 0 and empty text: it is recorded but never
  // acknowledged.
  if (ev.len >= 32) {
    ev.msg_type = static_cast<int32_t>(Get32(body + 24));
    const char* text = reinterpret_cast<const char*>(body + 32);
    // strnlen bounds the scan to the received bytes, so a body without a NUL is not read past its
    // end.
    ev.text.assign(text, strnlen(text, static_cast<size_t>(ev.len) - 32));
  }
  // Recorded before the answer leaves: a test that got the answer finds the event.
  {
    std::lock_guard<std::mutex> lock(_mu);
    _data.push_back(ev);
    _cv.notify_all();
  }
  if (ev.msg_type == 2) {
    std::vector<uint8_t> ack = AgentEnvelope(3, "{\"error_code\":0}");
    // The acknowledgement reuses the remote sequence so the peer can match it to its request.
    _client->SendData(ev.sequence, ack.data(), static_cast<int>(ack.size()));
  }
}

void RecordingHandler::OnClose(fw::IClientTask* task) {
  std::unique_lock<std::mutex> lock(_mu);
  ++_closes;
  _close_sequence = task->GetRemoteSequence();
  _close_connect_time = task->GetConnectTime();
  _close_error = task->GetError();
  _cv.notify_all();
  // The close is recorded and notified before this wait, so a test waiting on Closes sees it while
  // OnClose still runs; wait_for releases the lock meanwhile, and the 30 s cap bounds a hold that
  // is never released.
  _cv.wait_for(lock, std::chrono::seconds(30), [this] { return !_hold_close; });
}

void RecordingHandler::OnError(fw::IClientTask*) {
  std::lock_guard<std::mutex> lock(_mu);
  ++_errors;
  _cv.notify_all();
}

void RecordingHandler::HoldClose() {
  std::lock_guard<std::mutex> lock(_mu);
  _hold_close = true;
}

void RecordingHandler::ReleaseClose() {
  std::lock_guard<std::mutex> lock(_mu);
  _hold_close = false;
  _cv.notify_all();
}

void RecordingHandler::SetOnConnectHook(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> lock(_mu);
  _on_connect_hook = std::move(hook);
}

int RecordingHandler::Connects() {
  std::lock_guard<std::mutex> lock(_mu);
  return _connects;
}

int RecordingHandler::Closes() {
  std::lock_guard<std::mutex> lock(_mu);
  return _closes;
}

int RecordingHandler::Errors() {
  std::lock_guard<std::mutex> lock(_mu);
  return _errors;
}

std::vector<DataEvent> RecordingHandler::Data() {
  std::lock_guard<std::mutex> lock(_mu);
  return _data;
}

uint64_t RecordingHandler::LastCloseSequence() {
  std::lock_guard<std::mutex> lock(_mu);
  return _close_sequence;
}

int RecordingHandler::LastCloseConnectTime() {
  std::lock_guard<std::mutex> lock(_mu);
  return _close_connect_time;
}

int RecordingHandler::LastCloseError() {
  std::lock_guard<std::mutex> lock(_mu);
  return _close_error;
}

bool RecordingHandler::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mu);
  // The predicate may call the handler's own getters: test it unlocked.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The 100 ms cap rechecks the predicate even without a notify, for conditions on state outside
    // the handler; false comes only after a failed check past the deadline.
    _cv.wait_for(lock, std::chrono::milliseconds(100));
  }
}

int64_t ElapsedMs(const std::function<void()>& body) {
  // steady_clock, so wall-clock adjustments do not skew the measurement.
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bftest

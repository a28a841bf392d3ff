// Test side of the framework client: a handler that records every event, answers
// control requests with acknowledgements and sends a handshake on each connection,
// plus settings for a client that talks to the simulated HA server on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bf_client.h"

namespace bftest {

extern const char* const kUuid;

// Body of a message in the agent's envelope (module and message headers, text, NUL).
std::vector<uint8_t> AgentEnvelope(int32_t msg_type, const std::string& text);

// Settings for a client of the simulated server at 127.0.0.1:`port`: a long
// connection with one-second heartbeats, small queues, no encryption.
fw::BfClientConfig LoopbackConfig(int port);

struct DataEvent {
  uint64_t sequence = 0;
  int32_t msg_type = 0;
  std::string text;  // from byte 32 up to the first NUL
  int len = 0;
  int error = 0;
  int connect_time = 0;
};

class RecordingHandler : public fw::IClientHandler {
 public:
  explicit RecordingHandler(fw::BfClient* client) : _client(client) {}

  void OnConnect() override;
  void OnGetData(fw::IClientTask* task) override;
  void OnClose(fw::IClientTask* task) override;
  void OnError(fw::IClientTask* task) override;

  // While held, OnClose waits (at most 30 s) until Release.
  void HoldClose();
  void ReleaseClose();
  // Runs on the client thread at the start of every OnConnect.
  void SetOnConnectHook(std::function<void(int)> hook);

  int Connects();
  int Closes();
  int Errors();
  std::vector<DataEvent> Data();
  uint64_t LastCloseSequence();
  int LastCloseConnectTime();
  int LastCloseError();
  // Waits until `pred` holds (checked on every event); false on time-out.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

 private:
  fw::BfClient* _client;
  std::mutex _mu;
  std::condition_variable _cv;
  int _connects = 0;
  int _closes = 0;
  int _errors = 0;
  std::vector<DataEvent> _data;
  uint64_t _close_sequence = 0;
  int _close_connect_time = 0;
  int _close_error = -1;
  bool _hold_close = false;
  std::function<void(int)> _on_connect_hook;
};

// Monotonic milliseconds elapsed while running `body`.
int64_t ElapsedMs(const std::function<void()>& body);

}  // namespace bftest

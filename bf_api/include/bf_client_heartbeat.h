// Heartbeat thread of one link of the framework client.
//
// Owns an optional one-shot payload (guarded by _payload_lock); the link, its socket
// and own queue and the client are borrowed. Started, stopped and joined by the
// client thread; its pause between heartbeats wakes on the stop request. A
// heartbeat that cannot be allocated or finds the link's queue full is skipped.
#pragma once

#include "bl_cond_queue.h"
#include "bf_stop_event.h"
#include "bl_mutex.h"
#include "bl_thread.h"

namespace bl {
class BlNetwork;
}

namespace fw {

class BfClient;
struct BfClientConnection;

class BfClientHeartbeat : public bl::BlThread {
 public:
  struct HeartPayload {
    int payload_len;  // bytes that follow the record
  };

  BfClientHeartbeat();
  ~BfClientHeartbeat() override;

  bool Init(BfClient* client, BfClientConnection* connection, int period);
  // Starts the thread with a fresh stop request.
  bool Begin();
  bool Run() override;
  // Also wakes the thread's pauses.
  void StopThread() override;

  // Queues one heartbeat (with the pending payload, if any) on the link.
  void SendHeartbeat();
  // Sets the payload of the next heartbeat; ignored for null data or len <= 0.
  void UpdatePayload(const void* data, int len);
  // Takes the pending payload out; the caller frees it.
  HeartPayload* GetPayload();

 private:
  void _ResetPayload();

  BfClient* _client;
  BfClientConnection* _connection;
  bl::BlNetwork* _net_handle;
  bl::BlCondQueue<void*>* _send_queue;
  int _heartbeat_period;
  HeartPayload* _payload;
  bl::BlMutex _payload_lock;
  bool _is_init;
  BfStopEvent _stop_event;
};

}  // namespace fw

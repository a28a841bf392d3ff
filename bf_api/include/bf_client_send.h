// Sender thread of one link of the framework client.
//
// Owns nothing: the link, its socket and own queue, and the client are borrowed and
// outlive the thread. Started, stopped and joined by the client thread. Writes
// packets from the link's own queue and, when this link carries the client's
// traffic, from the client's public send queue, which it only try-locks. When a
// pass finds nothing to send it waits on the client's send wake-up (at most 1 s),
// which every queued packet and the stop request ring. After a
// failed send it hands a packet with a body to the other link without ever waiting.
// Failures are printed on standard error and logged; a failed send shuts the link's
// socket down so that the client thread reconnects it.
#pragma once

#include "bl_cond_queue.h"
#include "bl_thread.h"

namespace bl {
class BlNetwork;
}

namespace fw {

class BfClient;
struct BfClientConnection;

class BfClientSend : public bl::BlThread {
 public:
  BfClientSend();
  ~BfClientSend() override;

  bool Init(BfClientConnection* connection, BfClient* client);
  bool Begin();
  bool Run() override;
  // Also ends the thread's pause.
  void StopThread() override;

  // Per-packet callback of the drains; `sender` is the BfClientSend.
  static void _DoSend(void*& item, void* sender);
  // The same for packets taken from the client's public send queue.
  static void _DoSendPublic(void*& item, void* sender);

 private:
  void _Send(void* packet, bool from_public);
  // Gives a packet with a body to the other link when it is up and has room;
  // otherwise frees it (logged after a failed send).
  void _HandOver(void* packet, bool after_failure);

  BfClientConnection* _connection;
  BfClient* _client;
  bl::BlNetwork* _net_handle;
  bl::BlCondQueue<void*>* _send_queue;  // the link's own queue
  bool _is_init;
};

}  // namespace fw

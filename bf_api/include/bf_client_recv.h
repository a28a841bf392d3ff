// Receiver thread of one link of the framework client.
//
// Owns nothing: the link, its socket, the client's shared receive queue and the
// client are borrowed. Started, stopped and joined by the client thread; a read
// blocked on the socket ends when the socket is shut down. Reads whole packets,
// decrypts the first 48 body bytes when asked and pushes each packet into the
// receive queue. A read, decryption or queue failure shuts the link's socket down
// so that the client thread reconnects it; a malformed packet never makes it read
// or write outside its buffer.
#pragma once

#include "bl_cond_queue.h"
#include "bf_stop_event.h"
#include "bl_thread.h"

namespace bl {
class BlNetwork;
}

namespace fw {

class BfClient;
struct BfClientConnection;

// What reading one packet from a link socket gave.
enum BfRecvResult {
  BF_RECV_PACKET = 0,   // a whole packet, now owned by the caller
  BF_RECV_NOTHING = 1,  // a heartbeat, or a packet dropped with the stream still in step
  BF_RECV_BROKEN = 2,   // the stream cannot be read further; the reason is given
};

// The receiver's step for one packet, on any socket: reads the 56-byte header and,
// for a positive body length, the body into one block (header, body, one zero
// byte), and decrypts the first 48 body bytes when `decrypt` is set and the header
// carries flag 2; an encrypted body shorter than that is dropped. On
// BF_RECV_PACKET *packet is the block (freed with FwPacketFree); on BF_RECV_BROKEN
// *failure is the receiver's message for it. Touches nothing but the socket.
BfRecvResult BfRecvPacket(bl::BlNetwork& net, bool decrypt, void** packet, const char** failure);

class BfClientRecv : public bl::BlThread {
 public:
  BfClientRecv();
  ~BfClientRecv() override;

  // `recv_queue` is the client's SockEventQueue.
  bool Init(BfClientConnection* connection, bl::BlCondQueue<void*>* recv_queue, BfClient* client);
  // Starts the thread with a fresh stop request.
  bool Begin();
  bool Run() override;
  // Also wakes the thread's pauses.
  void StopThread() override;

 private:
  // The link may carry traffic: connected (not connecting) and, with encryption,
  // authenticated.
  bool _CheckNet();
  // Reads one packet and queues it; false when the link broke (already shut down
  // and stamped).
  bool _RecvOne();
  void _Fail(const char* message);

  BfClientConnection* _connection;
  BfClient* _client;
  bl::BlNetwork* _net_handle;
  bl::BlCondQueue<void*>* _recv_queue;
  bool _is_init;
  BfStopEvent _stop_event;
};

}  // namespace fw

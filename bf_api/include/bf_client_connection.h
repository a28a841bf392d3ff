// One link of the framework client (master or slave) and the queue type of its packets.
//
// A BfClientConnection is owned by the client and shared by the client thread and the
// link's sender, receiver and heartbeat threads. The socket and the queue lock
// themselves; error_time, packet_magic and is_authenticated are single words written
// by the client thread and the link threads and are atomic; is_master, auth_retry_times
// and is_init belong to the client thread. Destroying a link destroys its threads
// first (they are declared last), then the send queue (whose packets are freed), then
// the socket.
#pragma once

#include <atomic>
#include <cstdint>

#include "bf_packet.h"
#include "bl_cond_queue.h"
#include "bl_network.h"

namespace fw {

// Whole packets (header and body in one heap block); every queue of the client frees
// what it still holds with FwPacketFree.
typedef bl::BlCondQueue<void*> SockEventQueue;

struct BfClientConnection {
  BfClientConnection() = default;
  ~BfClientConnection() { send_queue.Destroy(); }
  BfClientConnection(const BfClientConnection&) = delete;
  BfClientConnection& operator=(const BfClientConnection&) = delete;

  bool is_master = false;
  // Real-time second of the link's last failure or failed connection attempt; 0: none.
  std::atomic<uint32_t> error_time{0};
  bl::BlNetwork net_handle;
  // Heartbeats and packets handed over from the other link.
  SockEventQueue send_queue;
  // The link's sender, receiver and heartbeat threads (send_thread, recv_thread,
  // heart_thread) are members of the link-thread code and follow here.
  // Stamped on every packet sent over this link; the default until authenticated.
  std::atomic<uint32_t> packet_magic{FW_PACKET_MAGIC_NUM};
  // Authenticated on the current connection (cleared at every reconnection attempt).
  std::atomic<bool> is_authenticated{false};
  int auth_retry_times = 0;
  bool is_init = false;
};

}  // namespace fw

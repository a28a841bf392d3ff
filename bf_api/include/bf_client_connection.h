// One link of the framework client (master or slave) and the queue type of its packets.
//
// A BfClientConnection is owned by the client and shared by the client thread and the
// link's sender, receiver and heartbeat threads. The socket and the queue lock
// themselves; error_time, packet_magic, is_authenticated and loss are single words
// written by the client thread and the link threads and are atomic; is_master,
// auth_retry_times, is_init and the last report's fields belong to the client thread.
// The client thread alone moves link_state between down, connecting and up; the
// sender and receiver touch the socket only while the link is up, so a connection
// still being made is never read, written or shut down by them. Reconnection delays
// run from error_mono_ms on the monotonic clock. Destroying a link destroys its
// threads first (they are declared last), then the send queue (whose packets are
// freed), then the socket.
#pragma once

#include <atomic>
#include <cstdint>

#include "bf_client_heartbeat.h"
#include "bf_client_recv.h"
#include "bf_client_send.h"
#include "bf_link_report.h"
#include "bf_packet.h"
#include "bl_cond_queue.h"
#include "bl_network.h"

namespace fw {

// Whole packets (header and body in one heap block); every queue of the client frees
// what it still holds with FwPacketFree.
typedef bl::BlCondQueue<void*> SockEventQueue;

enum BfLinkState {
  BF_LINK_DOWN = 0,
  BF_LINK_CONNECTING = 1,
  BF_LINK_UP = 2,
};

struct BfClientConnection {
  BfClientConnection() = default;
  ~BfClientConnection() { send_queue.Destroy(); }
  BfClientConnection(const BfClientConnection&) = delete;
  BfClientConnection& operator=(const BfClientConnection&) = delete;

  // Monotonic milliseconds of a link that never failed: its first attempt is immediate.
  static const int64_t kNeverFailed = INT64_MIN;

  // Connected (not being connected) and the socket still usable.
  bool IsUp() const { return link_state.load() == BF_LINK_UP && net_handle.CheckNet(); }
  // Stamps a failure now: the real-time second and the monotonic instant.
  void MarkFailed();
  // Milliseconds since the last failure (monotonic); INT64_MAX when it never failed.
  int64_t MillisSinceFailure() const;
  // A sender or receiver saw the socket fail: shuts it down and stamps the failure,
  // unless the client thread is already connecting the link again. The first
  // failure of a connection keeps its reason (a BfLinkFault and its detail) for
  // the client thread's report.
  void FailFromLinkThread(int fault, int detail);
  // The same with the reason the socket recorded (the server closed it, the errno of
  // a failed send or receive), or `otherwise` when it recorded none.
  void FailWithNetReason(int otherwise);
  // Takes the reason kept since the connection was made: {BF_LINK_FAULT_NONE, 0}
  // when no link thread gave one.
  void TakeLoss(int* fault, int* detail);

  bool is_master = false;
  // Real-time second of the link's last failure or failed connection attempt; 0: none.
  std::atomic<uint32_t> error_time{0};
  std::atomic<int64_t> error_mono_ms{kNeverFailed};
  // A BfLinkState; written by the client thread only.
  std::atomic<int> link_state{BF_LINK_DOWN};
  bl::BlNetwork net_handle;
  // Heartbeats and packets handed over from the other link.
  SockEventQueue send_queue;
  // Destroyed before the queue and the socket they use.
  BfClientSend send_thread;
  BfClientRecv recv_thread;
  BfClientHeartbeat heart_thread;
  // Stamped on every packet sent over this link; the default until authenticated.
  std::atomic<uint32_t> packet_magic{FW_PACKET_MAGIC_NUM};
  // Authenticated on the current connection (cleared at every reconnection attempt).
  std::atomic<bool> is_authenticated{false};
  int auth_retry_times = 0;
  bool is_init = false;
  // The first failure a link thread saw on the current connection: the fault in
  // the high 32 bits, its detail in the low ones; 0 while none.
  std::atomic<int64_t> loss{0};
  // The client thread's last report of this link: whether a down report stands
  // (up reported, or nothing reported yet, when not) and its reason.
  bool down_reported = false;
  int reported_fault = 0;
  int reported_detail = 0;
};

}  // namespace fw

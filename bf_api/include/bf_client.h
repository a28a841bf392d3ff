// The agent's end of the server link: a master link and an optional slave link to
// the HA server, the queues between their threads, and the client thread that
// supervises them.
//
// Owns the settings, both links (their sockets, own queues and threads), the shared
// receive queue and the public send queue, and the packets inside them. The client
// thread reconnects failed links, posts one close event per total outage and waits
// until it has been handled, clears the queues and calls the handler's OnConnect
// after a total outage, and posts every received packet with the valid magic to the
// process-wide task pool as a BfClientTask. Threads: the owner (Init, setters,
// Start, Stop, destruction); the client thread; per link a sender, a receiver and a
// heartbeat thread; pool workers (SendData, event-task destruction). Locks: each
// queue has its own; _public_send_queue_lock is only try-locked by senders and is
// taken before a queue's lock; _ref_count_lock guards the count of live event tasks;
// _sync_event_lock guards the one outstanding synchronous request and is taken
// before the request's own lock. While a request waits, every data packet with the
// valid magic goes to it instead of the handler.
// The public queue and both links' own queues ring one send wake-up, on which idle
// senders wait, so a queued packet leaves without waiting out a sender's pause.
// A link watcher, when set, hears on the client thread when a link is lost or
// cannot be made (once per outage and reason) and when it is up.
// Flags shared between threads are atomics. Packets queued before a total outage are
// never sent after the reconnection: each carries the connection generation it was
// framed in and the senders drop older ones. Stop is bounded in every state.
// Failures are returned as false and logged (TraceLog) or printed on standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bf_client_config.h"
#include "bf_client_connection.h"
#include "bf_client_handler.h"
#include "bf_client_sync_event.h"
#include "bf_link_report.h"
#include "bf_stop_event.h"
#include "bl_cond_queue.h"
#include "bl_mutex.h"
#include "bl_task_manager.h"
#include "bl_thread.h"
#include "bl_wakeup.h"

namespace fw {

class BfClient : public bl::BlThread {
 public:
  // The longest pause of an idle sender.
  static const unsigned int kSenderPauseMs = 1000;

  // A test lengthens the senders' pause to show what ends it early.
  explicit BfClient(unsigned int sender_pause_ms = kSenderPauseMs);
  ~BfClient() override;

  // Loads the settings from dir + "/" + file, then creates the queues and links.
  bool Init(const char* dir, const char* file);
  bool Init(const BfClientConfig& config);
  // Why the last Init(dir, file) could not load the settings; empty otherwise.
  const std::string& LoadError() const { return _load_error; }
  // Applies the IPv6 rule and starts the client thread.
  bool Start();
  // Ends the client thread and with it the link threads and the task pool; bounded.
  void Stop();
  void StopThread() override;
  bool Run() override;

  // Frames one body and queues it for the link that carries the traffic; waits
  // while the public queue is full. True when the packet was queued.
  bool SendData(uint64_t sequence, const void* data, int len);
  // Sends one body (sequence number 0) and waits up to `timeout` seconds for the next
  // data packet from the server. True when it arrived: *out_buffer then holds a copy
  // of its body (malloc'ed, freed by the caller) and *out_len its length; otherwise
  // neither is touched. One waiting send at a time: a second one fails at once.
  bool SendData(const void* data, int len, void** out_buffer, int* out_len, unsigned timeout);

  void IncReference();
  void DecReference();
  // Waits, in steps of 1 s and without a bound, until no event task refers to
  // the client: a task that a stopped pool left behind (stuck in the kernel)
  // still may. The destructor does; an owner whose other members such a task
  // uses (the event handler) calls it before it destroys them.
  void WaitUnreferenced();
  bool IsWaitClose() const { return _wait_close.load(); }
  void SetWaitClose(bool wait) { _wait_close.store(wait); }
  int64_t GetConnectTime() const { return _connect_time.load(); }
  int GetStatus() const { return _CheckNet(); }

  void SetSockEventHandler(IClientHandler* handler) { _sock_event_handler = handler; }
  // Set before Start; not owned. Its reports run on the client thread.
  void SetLinkWatcher(IClientLinkWatcher* watcher) { _link_watcher = watcher; }
  void SetClientUUID(const char* uuid) { _client_uuid = uuid != nullptr ? uuid : ""; }
  void SetServerIP(const char* ip) { _client_conf.server_ip = ip != nullptr ? ip : ""; }
  void SetServerPort(int port) { _client_conf.server_port = port; }
  bool SetMasterIP(const std::string& ip) {
    _client_conf.master_ip = ip;
    return true;
  }
  std::string GetMasterIP() const { return _client_conf.master_ip; }
  void SetMasterPort(int port) {
    if (port >= 0) _client_conf.master_port = port;
  }
  int GetMasterPort() const { return _client_conf.master_port; }
  bool SetSlaveIP(const std::string& ip) {
    _client_conf.slave_ip = ip;
    return true;
  }
  std::string GetSlaveIP() const { return _client_conf.slave_ip; }
  void SetSlavePort(int port) {
    if (port >= 0) _client_conf.slave_port = port;
  }
  int GetSlavePort() const { return _client_conf.slave_port; }
  void EnableDoubleLink() { _client_conf.double_link_flag = 1; }
  void DisableDoubleLink() { _client_conf.double_link_flag = 0; }
  void EnableCrypto() { _client_conf.enable_crypto = 1; }
  bool IsCryptoEnabled() const { return _client_conf.enable_crypto == 1; }
  void SetSendLimit(uint64_t limit);
  int GetSockFD() const;
  void UpdateHeartbeatPayload(const void* data, int len);

  // For the link threads.
  const BfClientConfig& GetConfig() const { return _client_conf; }
  bool IsDoubleLink() const { return _client_conf.double_link_flag == 1; }
  const std::string& GetClientUUID() const { return _client_uuid; }
  SockEventQueue& GetPublicSendQueue() { return _public_send_queue; }
  bl::BlMutex& GetPublicSendQueueLock() { return _public_send_queue_lock; }
  // Rung by every packet queued for sending and by a sender's stop.
  bl::BlWakeup& GetSendWakeup() { return _send_wakeup; }
  unsigned int GetSenderPauseMs() const { return _sender_pause_ms; }
  BfClientConnection& GetMaster() { return _connection1; }
  BfClientConnection& GetSlave() { return _connection2; }
  // The other link of a double-link client; null for a single link.
  BfClientConnection* GetPeer(const BfClientConnection* link);
  // Generation of the current connection; bumped when a total outage ends.
  uint32_t GetGeneration() const { return _generation.load(); }
  // Writes the current generation into a queued packet's magic field, which the
  // sender replaces with the link's magic right before the write.
  void StampGeneration(void* packet);

 private:
  bool _LoadConf(const char* dir, const char* file);
  bool _LoadConf(const BfClientConfig& config);
  bool _InitClient();
  bool _InitConnection(BfClientConnection& link, bool is_master);
  void _CheckIPConfig();
  bool _StartWorkThread();
  void _StopWorkThread();
  void _StopLinkThreads(BfClientConnection& link);
  // The combined state of the links (a BfClientStatus); any thread.
  int _CheckNet() const;
  // Client thread: a link whose socket a link thread shut down is down from now on.
  void _MarkDownLinks();
  // Connects one link (and authenticates it); on true the link is still marked
  // connecting and _LinkUp opens it to the link threads.
  bool _Reconnect(BfClientConnection& link);
  void _LinkUp(BfClientConnection& link);
  // Binds and connects; on false *fault and *detail say why (BF_LINK_FAULT_NONE
  // when stopping).
  bool _InitNetwork(bl::BlNetwork& socket, const std::string& local_ip, int local_port, int* fault, int* detail);
  // The watcher's reports: a link down for a reason not reported in this outage,
  // a link up.
  void _ReportDown(BfClientConnection& link, int fault, int detail, bool lost);
  void _ReportUp(BfClientConnection& link);
  BfLinkReport _NewReport(const BfClientConnection& link) const;
  void _ClearQueue();
  static void _ProcessNetEvent(void*& packet, void* client);
  // Posts one event; it owns `packet` (a received link packet, null for a close
  // event) from here on, also when posting fails.
  bool _PostTask(int type, void* packet, int len);
  // Registers the synchronous request; its index, 0 when one is outstanding already.
  uint64_t _SetSyncEvent(void*& out_buffer, int* out_len);
  void _ClearSyncEvent(uint64_t index);
  // Hands a received body to the outstanding request; false when there is none.
  bool _NotifySyncEvent(const void* data, int len);
  void _ShutdownLinks();
  // A pause of the client thread that ends early on Stop; true when stopping.
  bool _Pause(unsigned int milliseconds);

  const unsigned int _sender_pause_ms;
  std::string _client_uuid;
  std::string _load_error;
  // Outlives the queues that ring it (members are destroyed in reverse order).
  bl::BlWakeup _send_wakeup;
  SockEventQueue _recv_queue;
  SockEventQueue _public_send_queue;
  bl::BlMutex _public_send_queue_lock;
  BfClientConnection _connection1;
  BfClientConnection _connection2;
  bool _is_post_closed_event;
  IClientHandler* _sock_event_handler;
  IClientLinkWatcher* _link_watcher = nullptr;
  bl::BlTaskManager& _task_manager;
  bool _is_init;
  BfClientConfig _client_conf;
  uint64_t _remote_sequence;
  std::atomic<int64_t> _connect_time;
  std::atomic<bool> _wait_close;
  std::atomic<uint32_t> _generation;
  int _work_thread_num;  // handed to the task pool's Init and UnInit
  bool _pool_started;
  BfStopEvent _stop_event;
  BfClientSyncEvent* _sync_event;  // owned; null when no request waits
  uint64_t _sync_event_index;
  bl::BlMutex _sync_event_lock;
  int _ref_count;
  bl::BlMutex _ref_count_lock;
};

}  // namespace fw

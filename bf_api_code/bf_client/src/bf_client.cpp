/*
 * Runs the client thread of the framework client: it keeps the server link (or master and slave
 * links) connected, turns received packets into events for the handler on the task pool, and
 * queues outgoing data for the sender threads. Init loads the configuration and prepares the
 * queues and per-link threads, Start runs Run on the client thread, and Stop ends it. Each pass of
 * Run checks the links and reconnects them. After a total outage it posts one close event, waits
 * until that event is handled, reconnects, clears the queues, bumps _generation and calls
 * OnConnect. Every posted task holds a reference on the client, which the destructor waits out.
 */
#include "bf_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "bf_client_task.h"
#include "bf_packet.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_task.h"

namespace fw {

namespace {

// Pause between failed reconnection passes and while the close event is pending; _Pause ends it
// early on a stop request.
const unsigned int kClientPauseMs = 1000;
// Poll interval of WaitUnreferenced.
const unsigned int kRefWaitMs = 1000;
// Stop shuts the sockets down again at this pace until the client thread has ended,
// so that a connection begun just after the first shutdown is cut short too.
const unsigned int kStopJoinSeconds = 1;

}  // namespace

// _is_post_closed_event starts true so that the first failed check of Run goes straight to
// connecting, without a close event for a connection that never existed.
BfClient::BfClient(unsigned int sender_pause_ms)
    : _sender_pause_ms(sender_pause_ms),
      _is_post_closed_event(true),
      _sock_event_handler(nullptr),
      _task_manager(bl::BlTaskManager::Instance()),
      _is_init(false),
      _remote_sequence(0),
      _connect_time(0),
      _wait_close(false),
      _generation(0),
      _work_thread_num(0),
      _pool_started(false),
      _sync_event(nullptr),
      _sync_event_index(0),
      _ref_count(0) {}

// Order matters: Stop joins the client thread, which stops the workers, and the wait lets every
// remaining BfClientTask give back its reference before the sync event and queues it may touch are
// gone.
BfClient::~BfClient() {
  Stop();
  WaitUnreferenced();
  delete _sync_event;
  // Whatever is still queued (a client that never ran) is freed here.
  _recv_queue.Destroy();
  _public_send_queue.Destroy();
}

// Reads the count under the lock but sleeps without it, so that task destructors can call
// DecReference meanwhile; it logs the remaining count once per second.
void BfClient::WaitUnreferenced() {
  for (;;) {
    int count;
    {
      bl::BlAutoLocker guard(&_ref_count_lock);
      count = _ref_count;
    }
    if (count <= 0) break;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "------------->reference:%d", count);
    bl::BlFunction::BlMSleep(kRefWaitMs);
  }
}

bool BfClient::Init(const char* dir, const char* file) {
  if (!_LoadConf(dir, file)) return false;
  return _InitClient();
}

bool BfClient::Init(const BfClientConfig& config) {
  if (!_LoadConf(config)) return false;
  return _InitClient();
}

// A null directory or file name is passed on as an empty string; the loader's message lands in
// _load_error.
bool BfClient::_LoadConf(const char* dir, const char* file) {
  return BfLoadClientConfig(dir != nullptr ? dir : "", file != nullptr ? file : "", &_client_conf, &_load_error);
}

bool BfClient::_LoadConf(const BfClientConfig& config) { return BfCheckClientConfig(config, &_client_conf); }

// Every queue frees leftover packets with FwPacketFree, and the public queue and each link queue
// ring the same _send_wakeup. _is_init is set only after every step succeeded, so a partial
// failure leaves Run refusing to start.
bool BfClient::_InitClient() {
  if (!_recv_queue.Init(static_cast<size_t>(_client_conf.read_queue_size), &FwPacketFree)) return false;
  if (!_public_send_queue.Init(static_cast<size_t>(_client_conf.write_queue_size), &FwPacketFree)) return false;
  _public_send_queue.SetWakeup(&_send_wakeup);
  if (!_InitConnection(_connection1, true)) return false;
  // Only a flag of exactly 1 enables the slave link.
  if (_client_conf.double_link_flag != 1) {
    _is_init = true;
    return true;
  }
  if (_client_conf.master_ip == _client_conf.slave_ip) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Slave IP must be different from Master IP.");
    return false;
  }
  if (!_InitConnection(_connection2, false)) return false;
  _is_init = true;
  return true;
}

// Heartbeat threads are prepared only for long connections.
bool BfClient::_InitConnection(BfClientConnection& link, bool is_master) {
  if (!link.send_queue.Init(static_cast<size_t>(_client_conf.write_queue_size), &FwPacketFree)) return false;
  link.send_queue.SetWakeup(&_send_wakeup);
  if (!link.send_thread.Init(&link, this)) return false;
  if (!link.recv_thread.Init(&link, &_recv_queue, this)) return false;
  if (_client_conf.conn_type == BF_CONN_TYPE_LONG &&
      !link.heart_thread.Init(this, &link, _client_conf.heartbeat_period)) {
    return false;
  }
  link.net_handle.SetSendLimit(_client_conf.send_limit);
  link.is_master = is_master;
  link.is_init = true;
  return true;
}

void BfClient::_CheckIPConfig() {
  if (_client_conf.server_ip.find(':') != std::string::npos &&
      _client_conf.master_ip.find(':') == std::string::npos) {
    _client_conf.master_ip = "::";
    _client_conf.slave_ip = "::";
  }
}

// The stop request is reset before the thread starts, so a former Stop does not cut the new run's
// pauses short.
bool BfClient::Start() {
  _CheckIPConfig();
  _stop_event.Reset();
  return StartThread();
}

void BfClient::StopThread() {
  bl::BlThread::StopThread();
  _stop_event.Set();
}

// Shutting the sockets down unblocks the receivers and any connection in progress. The loop
// repeats every second until the client thread has been joined.
void BfClient::Stop() {
  StopThread();
  // Producers blocked on a full public queue (pool workers) must leave before the
  // pool can be stopped; the client thread's wait on the receive queue ends with it.
  _public_send_queue.Destroy();
  _recv_queue.Destroy();
  for (;;) {
    _ShutdownLinks();
    if (TimedJoinThread(kStopJoinSeconds, 0)) break;
  }
}

bool BfClient::_Pause(unsigned int milliseconds) { return _stop_event.Wait(milliseconds); }

void BfClient::_ShutdownLinks() {
  _connection1.net_handle.NetShutdown();
  if (_connection2.is_init) _connection2.net_handle.NetShutdown();
}

// Null for a single link or an uninitialised slave.
BfClientConnection* BfClient::GetPeer(const BfClientConnection* link) {
  if (!IsDoubleLink() || !_connection2.is_init) return nullptr;
  return link == &_connection1 ? &_connection2 : &_connection1;
}

void BfClient::StampGeneration(void* packet) { FwPacketGetHeader(packet)->magic_num = _generation.load(); }

bool BfClient::Run() {
  if (!_is_init) {
    std::fprintf(stderr, "[BfClient] must be init first\n");
    return false;
  }
  _StartWorkThread();
  std::fprintf(stdout, "[BfClient] start\n");
  std::fflush(stdout);
  // Each pass first settles the link state and then hands received packets to _ProcessNetEvent.
  while (!CheckStop()) {
    _MarkDownLinks();
    int state = _CheckNet();
    if (state == BFCLIENT_STATUS_ERROR) {
      // Only the first total failure after a connection posts a close event; the flag is cleared
      // again once a new connection is up.
      if (!_is_post_closed_event) {
        _PostTask(SOCK_EVENT_CLOSE, nullptr, 0);
        _is_post_closed_event = true;
        _Pause(kClientPauseMs);
        continue;
      }
      // No reconnection while the close task is still alive: its destructor clears _wait_close, so
      // OnClose always ends before the next OnConnect.
      if (_wait_close.load()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bfclient wait last close event to be handled.");
        _Pause(kClientPauseMs);
        continue;
      }
      // The master is tried first; the slave is tried only when that fails and the client runs two
      // links.
      BfClientConnection* link = &_connection1;
      bool connected = _Reconnect(_connection1);
      if (!connected && !CheckStop() && _client_conf.double_link_flag == 1) {
        link = &_connection2;
        connected = _Reconnect(_connection2);
      }
      if (CheckStop()) break;
      if (!connected) {
        _Pause(kClientPauseMs);
        continue;
      }
      _connect_time.store(static_cast<int64_t>(std::time(nullptr)));
      _ClearQueue();
      // From here on packets framed before the outage (even one still being pushed
      // by a producer that waited on a full queue) are dropped by the senders.
      _generation.fetch_add(1);
      _LinkUp(*link);
      // OnConnect runs after the queues are cleared and the generation is bumped, before any
      // packet of the new connection is processed.
      if (_sock_event_handler != nullptr) _sock_event_handler->OnConnect();
      _is_post_closed_event = false;
    } else if (state == BFCLIENT_STATUS_MASTER_LINK_ERROR) {
      if (_Reconnect(_connection1)) _LinkUp(_connection1);
    } else if (state == BFCLIENT_STATUS_SLAVE_LINK_ERROR) {
      if (_Reconnect(_connection2)) _LinkUp(_connection2);
    }
    if (CheckStop()) break;
    _recv_queue.visit(&BfClient::_ProcessNetEvent, this, 1, 0);
  }
  _StopWorkThread();
  std::fprintf(stdout, "[BfClient] exit\n");
  std::fflush(stdout);
  return true;
}

// Drain callback for the receive queue; the packet is either freed here or handed to the event,
// and then the queue's slot is nulled.
void BfClient::_ProcessNetEvent(void*& packet, void* client) {
  if (packet == nullptr) return;
  BfClient* self = static_cast<BfClient*>(client);
  FwPacketHeader* header = FwPacketGetHeader(packet);
  // Received packets must carry the default magic; outgoing ones carry the generation instead.
  if (header->magic_num != FW_PACKET_MAGIC_NUM) {
    std::fprintf(stderr, "[BfClient::_ProcessNetEvent] bad magic number:%u\n", header->magic_num);
    FwPacketFree(packet);
    return;
  }
  // A waiting synchronous request takes the body instead of the handler.
  if (self->_NotifySyncEvent(FwPacketGetBody(packet), header->GetBodyLen())) {
    FwPacketFree(packet);
    return;
  }
  // Only packets that reach the handler update the remote sequence copied into later events.
  self->_remote_sequence = header->sequence_num;
  // The event takes the packet over: the body reaches the handler uncopied.
  self->_PostTask(SOCK_EVENT_DATA, packet, header->GetBodyLen());
  packet = nullptr;
}

// Takes ownership of `packet` on every path. A null packet or negative length gives data_len 0, as
// for the close event posted with (nullptr, 0).
bool BfClient::_PostTask(int type, void* packet, int len) {
  if (len < 0 || packet == nullptr) len = 0;
  BfSockEvent* event = static_cast<BfSockEvent*>(std::malloc(sizeof(BfSockEvent)));
  if (event == nullptr) {
    std::fprintf(stderr, "[ BfClient::_PostTask] malloc error\n");
    FwPacketFree(packet);
    return false;
  }
  event->event_type = type;
  event->data_len = len;
  event->connect_time = _connect_time.load();
  event->sequence = _remote_sequence;
  event->packet = packet;

  bl::BlUnkownAutoPtr<BfClientTask> holder(new (std::nothrow) BfClientTask());
  if (!holder) {
    std::fprintf(stderr, "[BfserverPacketHandler::OnGetData] new BfServerTask error\n");
    BfSockEventFree(event);
    return false;
  }
  // The reference is taken before the task exists with this client, because the task's destructor
  // gives it back.
  IncReference();
  holder->SetClient(this);
  holder->SetSockEventHandler(_sock_event_handler);
  holder->SetSockEvent(event);
  // The wait flag is set before posting; the task's destructor clears it for close events.
  if (type == SOCK_EVENT_CLOSE || type == SOCK_EVENT_ERR) _wait_close.store(true);

  bl::BlTask* task = bl::CreatePtrTask2(holder.get(), &BfClientTask::HandleSockEvent,
                                        "&BfClientTask::HandleSockEvent", event);
  if (task == nullptr) return false;  // the holder's release undoes the wait flag
  if (!_task_manager.PostTask(task, -1)) {
    // A stopped pool refuses the task; destroying it gives back its reference so
    // the event task still clears the wait flag and the client's count.
    task->Destroy();
    return false;
  }
  return true;
}

// Frames the data with the client UUID, encrypting when enabled, and stamps the current
// generation. A zero length with non-null data is accepted. A refused push frees the packet.
bool BfClient::SendData(uint64_t sequence, const void* data, int len) {
  if (data == nullptr || len < 0 || len > FW_MAX_BODY_LEN) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] bad param");
    return false;
  }
  void* packet = FwPacketCreate(_client_uuid, sequence, data, len, IsCryptoEnabled());
  if (packet == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] malloc failed");
    return false;
  }
  StampGeneration(packet);
  if (!_public_send_queue.Push(packet)) {
    FwPacketFree(packet);
    return false;
  }
  return true;
}

void BfClient::IncReference() {
  bl::BlAutoLocker guard(&_ref_count_lock);
  ++_ref_count;
}

void BfClient::DecReference() {
  bl::BlAutoLocker guard(&_ref_count_lock);
  --_ref_count;
}

void BfClient::SetSendLimit(uint64_t limit) {
  _connection1.net_handle.SetSendLimit(limit);
  if (IsDoubleLink()) _connection2.net_handle.SetSendLimit(limit);
}

// The first link's descriptor, else the second's; -1 when neither has one.
int BfClient::GetSockFD() const {
  int fd = _connection1.net_handle.NetGetFd();
  if (fd == -1) fd = _connection2.net_handle.NetGetFd();
  return fd;
}

// The payload goes to the master's heartbeat while the master is up, else to the slave's on a
// double link; otherwise it is dropped.
void BfClient::UpdateHeartbeatPayload(const void* data, int len) {
  if (_connection1.IsUp()) {
    _connection1.heart_thread.UpdatePayload(data, len);
  } else if (IsDoubleLink()) {
    _connection2.heart_thread.UpdatePayload(data, len);
  }
}

}  // namespace fw

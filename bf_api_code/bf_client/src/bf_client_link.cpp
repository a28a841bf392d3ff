// The client thread's work on the links: starting and stopping their threads,
// reading their state, connecting and authenticating them, and clearing the queues.
#include <cstdio>
#include <ctime>

#include "bf_client.h"
#include "bf_packet.h"
#include "bl_auth.h"
#include "bl_log.h"

namespace fw {

namespace {

const unsigned int kAfterConnectPauseMs = 2000;
// Per-refusal back-off step: the nth consecutive authentication failure pauses n times this, so
// the third waits 6000 ms.
const unsigned int kAuthBackoffStepMs = 2000;
const unsigned int kClearWaitMs = 100;

// Visitor used by _ClearQueue to free each queued packet; the second argument is unused.
void FreePacket(void*& packet, void*) { FwPacketFree(packet); }

}  // namespace

// Starts the worker pool, then each link's sender and receiver, plus a heartbeat thread only for
// long connections; the slave link starts only in double-link mode. Every Begin is tried even
// after one fails, and the result is false if any of them failed.
bool BfClient::_StartWorkThread() {
  _work_thread_num = _client_conf.work_thread_num;
  _task_manager.Init(&_work_thread_num);
  _pool_started = true;
  bool ok = true;
  BfClientConnection* links[] = {&_connection1, &_connection2};
  for (BfClientConnection* link : links) {
    if (link == &_connection2 && _client_conf.double_link_flag != 1) break;
    ok = link->send_thread.Begin() && ok;
    ok = link->recv_thread.Begin() && ok;
    if (_client_conf.conn_type == BF_CONN_TYPE_LONG) ok = link->heart_thread.Begin() && ok;
  }
  return ok;
}

// The sender is joined first, then the socket is shut, then the receiver and the heartbeat thread
// are joined. The send queue is destroyed only after the heartbeat thread, which pushes to it, has
// exited.
void BfClient::_StopLinkThreads(BfClientConnection& link) {
  link.send_thread.JoinThread();
  // A connection made after Stop's own shutdown must not keep the receiver reading.
  link.net_handle.NetShutdown();
  link.recv_thread.JoinThread();
  link.heart_thread.JoinThread();
  link.send_queue.Destroy();
}

// Every stop flag is raised and every socket is shut before any thread is joined. The receive
// queue is destroyed before the joins and the public send queue after all senders have exited.
void BfClient::_StopWorkThread() {
  const bool slave = _client_conf.double_link_flag == 1;
  BfClientConnection* links[] = {&_connection1, &_connection2};
  for (BfClientConnection* link : links) {
    if (link == &_connection2 && !slave) break;
    link->send_thread.StopThread();
    link->recv_thread.StopThread();
    link->heart_thread.StopThread();
    // With the state no longer BF_LINK_UP, FailFromLinkThread ignores failures caused by this
    // shutdown, so no loss is stored.
    link->link_state.store(BF_LINK_DOWN);
    link->net_handle.NetShutdown();
  }
  // Receivers blocked on a full receive queue are released by its destruction.
  _recv_queue.Destroy();
  _StopLinkThreads(_connection1);
  if (slave) _StopLinkThreads(_connection2);
  _public_send_queue.Destroy();
  // Guarded so that a stop without a start, or a second stop, does not uninitialise the pool
  // again.
  if (_pool_started) {
    _task_manager.UnInit(&_work_thread_num);
    _pool_started = false;
  }
}

// Turns an up link whose socket no longer checks out into a down one, and reports it with any
// reason the link threads stored through FailFromLinkThread.
void BfClient::_MarkDownLinks() {
  BfClientConnection* links[] = {&_connection1, &_connection2};
  for (BfClientConnection* link : links) {
    if (link->link_state.load() != BF_LINK_UP || link->net_handle.CheckNet()) continue;
    link->link_state.store(BF_LINK_DOWN);
    int fault = BF_LINK_FAULT_NONE;
    int detail = 0;
    link->TakeLoss(&fault, &detail);
    // Stop shuts the sockets down after raising the stop flag: that is no loss.
    if (!CheckStop()) _ReportDown(*link, fault, detail, true);
  }
}

// For example, a double link with only the slave up gives BFCLIENT_STATUS_MASTER_LINK_ERROR; a
// single link is only OK or ERROR.
int BfClient::_CheckNet() const {
  const bool master_up = _connection1.IsUp();
  if (_client_conf.double_link_flag != 1) return master_up ? BFCLIENT_STATUS_OK : BFCLIENT_STATUS_ERROR;
  const bool slave_up = _connection2.IsUp();
  if (master_up && slave_up) return BFCLIENT_STATUS_OK;
  if (master_up) return BFCLIENT_STATUS_SLAVE_LINK_ERROR;
  if (slave_up) return BFCLIENT_STATUS_MASTER_LINK_ERROR;
  return BFCLIENT_STATUS_ERROR;
}

// Returns true only when the link is connected and, with crypto on, authenticated. A link that
// failed less than MASTER_ERROR_TIMEOUT or SLAVE_ERROR_TIMEOUT seconds ago is skipped without an
// attempt.
bool BfClient::_Reconnect(BfClientConnection& link) {
  // Reset even when the attempt is skipped as too early, so a link waiting to retry never keeps
  // the previous session's magic or authentication.
  link.packet_magic.store(FW_PACKET_MAGIC_NUM);
  link.is_authenticated.store(false);
  const int64_t delay_ms = static_cast<int64_t>(link.is_master ? MASTER_ERROR_TIMEOUT : SLAVE_ERROR_TIMEOUT) * 1000;
  if (link.MillisSinceFailure() < delay_ms) return false;

  const char* name = link.is_master ? "Master" : "Slave";
  const std::string& local_ip = link.is_master ? _client_conf.master_ip : _client_conf.slave_ip;
  const int local_port = link.is_master ? _client_conf.master_port : _client_conf.slave_port;
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s reconnect to server.", name);
  link.link_state.store(BF_LINK_CONNECTING);
  int fault = BF_LINK_FAULT_NONE;
  int detail = 0;
  const bool connected = _InitNetwork(link.net_handle, local_ip, local_port, &fault, &detail);
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s{%s:%d} reconnect to server{%s:%d}, result[%d].", name,
           local_ip.c_str(), local_port, _client_conf.server_ip.c_str(), _client_conf.server_port, connected ? 1 : 0);
  if (!connected) {
    link.link_state.store(BF_LINK_DOWN);
    link.MarkFailed();
    // A failure with no fault, such as a failed NetSetCommWay, a stop, or a pause cut short, is
    // not reported.
    if (fault != BF_LINK_FAULT_NONE && !CheckStop()) _ReportDown(link, fault, detail, false);
    return false;
  }
  if (_client_conf.enable_crypto == 1) {
    uint32_t magic = link.packet_magic.load();
    bool authenticated;
    bl::BlAuth::AuthFault why = bl::BlAuth::AUTH_FAULT_CLOSED;
    {
      // Stop may shut the socket down meanwhile; its descriptor stays ours until here.
      bl::BlNetwork::FdUse use(link.net_handle);
      // A descriptor of 0 or less means the socket is already shut; it counts as a refusal with
      // the default AUTH_FAULT_CLOSED reason.
      authenticated = use.fd() > 0 && bl::BlAuth::RequestAuth(use.fd(), magic, bl::BlAuth::AUTH_CRYPTO_AES,
                                                              bl::BlAuth::BL_NETWORK_AUTH_TIMEOUT, &why);
    }
    if (!authenticated) {
      link.net_handle.NetShutdown();
      link.link_state.store(BF_LINK_DOWN);
      if (!CheckStop()) _ReportDown(link, BF_LINK_FAULT_AUTH, why, false);
      ++link.auth_retry_times;
      // The back-off grows with each refusal; Stop cuts it short.
      _Pause(static_cast<unsigned int>(link.auth_retry_times) * kAuthBackoffStepMs);
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Authenticate failed times:%d", link.auth_retry_times);
      return false;
    }
    link.packet_magic.store(magic);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Authenticate ok, packet_magic[%u]", magic);
    link.is_authenticated.store(true);
    link.auth_retry_times = 0;
  }
  return true;
}

void BfClient::_LinkUp(BfClientConnection& link) {
  // A failure a link thread sees from here on belongs to this connection.
  link.loss.store(0);
  link.link_state.store(BF_LINK_UP);
  _ReportUp(link);
  // A long connection sends its first heartbeat at once instead of waiting a full period.
  if (_client_conf.conn_type == BF_CONN_TYPE_LONG) link.heart_thread.SendHeartbeat();
}

// Always starts from a shut socket. fault stays NONE for failures that are not reported, and is
// set together with the setup errno when binding or connecting fails.
bool BfClient::_InitNetwork(bl::BlNetwork& socket, const std::string& local_ip, int local_port, int* fault,
                            int* detail) {
  *fault = BF_LINK_FAULT_NONE;
  *detail = 0;
  socket.NetShutdown();
  if (socket.NetSetCommWay(1) != 0) return false;
  if (socket.NetInit(local_ip, local_port) != 0) {
    *fault = BF_LINK_FAULT_LOCAL_ADDRESS;
    *detail = socket.NetSetupErrno();
    socket.NetShutdown();
    return false;
  }
  if (CheckStop()) {
    socket.NetShutdown();
    return false;
  }
  // An empty server IP is reported as no server, not as a connect error.
  if (socket.NetConnect(_client_conf.server_ip.c_str(), _client_conf.server_port) != 0) {
    *fault = _client_conf.server_ip.empty() ? BF_LINK_FAULT_NO_SERVER : BF_LINK_FAULT_CONNECT;
    *detail = socket.NetSetupErrno();
    socket.NetShutdown();
    return false;
  }
  // Let the server set the new link up before traffic starts; Stop cuts it short.
  if (_Pause(kAfterConnectPauseMs)) {
    socket.NetShutdown();
    return false;
  }
  return true;
}

BfLinkReport BfClient::_NewReport(const BfClientConnection& link) const {
  BfLinkReport report;
  report.is_master = link.is_master;
  report.double_link = IsDoubleLink();
  report.local_ip = link.is_master ? _client_conf.master_ip : _client_conf.slave_ip;
  report.server_ip = _client_conf.server_ip;
  report.server_port = _client_conf.server_port;
  return report;
}

// The dedup state is updated even when no watcher is set. A different detail, such as the same
// connect fault with another errno, is reported again, and _ReportUp clears the state so the next
// loss always reports.
void BfClient::_ReportDown(BfClientConnection& link, int fault, int detail, bool lost) {
  // Every further attempt that fails the same way stays quiet.
  if (link.down_reported && link.reported_fault == fault && link.reported_detail == detail) return;
  link.down_reported = true;
  link.reported_fault = fault;
  link.reported_detail = detail;
  if (_link_watcher == nullptr) return;
  BfLinkReport report = _NewReport(link);
  report.lost = lost;
  report.fault = fault;
  report.detail = detail;
  _link_watcher->OnLinkReport(report);
}

// Clears down_reported, so the next failure of this link is reported even if its reason matches
// the last one.
void BfClient::_ReportUp(BfClientConnection& link) {
  link.down_reported = false;
  if (_link_watcher == nullptr) return;
  BfLinkReport report = _NewReport(link);
  report.up = true;
  report.authenticated = link.is_authenticated.load();
  _link_watcher->OnLinkReport(report);
}

// Frees every packet left in the shared queues and the links' send queues; the slave's queue is
// visited only if that connection was initialised.
void BfClient::_ClearQueue() {
  _recv_queue.visit(&FreePacket, nullptr, 0, kClearWaitMs);
  _public_send_queue.visit(&FreePacket, nullptr, 0, kClearWaitMs);
  _connection1.send_queue.visit(&FreePacket, nullptr, 0, kClearWaitMs);
  if (_connection2.is_init) _connection2.send_queue.visit(&FreePacket, nullptr, 0, kClearWaitMs);
}

}  // namespace fw

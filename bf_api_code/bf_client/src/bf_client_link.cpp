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
const unsigned int kAuthBackoffStepMs = 2000;
const unsigned int kClearWaitMs = 100;

void FreePacket(void*& packet, void*) { FwPacketFree(packet); }

}  // namespace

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

void BfClient::_StopLinkThreads(BfClientConnection& link) {
  link.send_thread.JoinThread();
  // A connection made after Stop's own shutdown must not keep the receiver reading.
  link.net_handle.NetShutdown();
  link.recv_thread.JoinThread();
  link.heart_thread.JoinThread();
  link.send_queue.Destroy();
}

void BfClient::_StopWorkThread() {
  const bool slave = _client_conf.double_link_flag == 1;
  BfClientConnection* links[] = {&_connection1, &_connection2};
  for (BfClientConnection* link : links) {
    if (link == &_connection2 && !slave) break;
    link->send_thread.StopThread();
    link->recv_thread.StopThread();
    link->heart_thread.StopThread();
    link->link_state.store(BF_LINK_DOWN);
    link->net_handle.NetShutdown();
  }
  // Receivers blocked on a full receive queue are released by its destruction.
  _recv_queue.Destroy();
  _StopLinkThreads(_connection1);
  if (slave) _StopLinkThreads(_connection2);
  _public_send_queue.Destroy();
  if (_pool_started) {
    _task_manager.UnInit(&_work_thread_num);
    _pool_started = false;
  }
}

void BfClient::_MarkDownLinks() {
  BfClientConnection* links[] = {&_connection1, &_connection2};
  for (BfClientConnection* link : links) {
    if (link->link_state.load() == BF_LINK_UP && !link->net_handle.CheckNet()) link->link_state.store(BF_LINK_DOWN);
  }
}

int BfClient::_CheckNet() const {
  const bool master_up = _connection1.IsUp();
  if (_client_conf.double_link_flag != 1) return master_up ? BFCLIENT_STATUS_OK : BFCLIENT_STATUS_ERROR;
  const bool slave_up = _connection2.IsUp();
  if (master_up && slave_up) return BFCLIENT_STATUS_OK;
  if (master_up) return BFCLIENT_STATUS_SLAVE_LINK_ERROR;
  if (slave_up) return BFCLIENT_STATUS_MASTER_LINK_ERROR;
  return BFCLIENT_STATUS_ERROR;
}

bool BfClient::_Reconnect(BfClientConnection& link) {
  link.packet_magic.store(FW_PACKET_MAGIC_NUM);
  link.is_authenticated.store(false);
  const int64_t delay_ms = static_cast<int64_t>(link.is_master ? MASTER_ERROR_TIMEOUT : SLAVE_ERROR_TIMEOUT) * 1000;
  if (link.MillisSinceFailure() < delay_ms) return false;

  const char* name = link.is_master ? "Master" : "Slave";
  const std::string& local_ip = link.is_master ? _client_conf.master_ip : _client_conf.slave_ip;
  const int local_port = link.is_master ? _client_conf.master_port : _client_conf.slave_port;
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s reconnect to server.", name);
  link.link_state.store(BF_LINK_CONNECTING);
  const bool connected = _InitNetwork(link.net_handle, local_ip, local_port);
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s{%s:%d} reconnect to server{%s:%d}, result[%d].", name,
           local_ip.c_str(), local_port, _client_conf.server_ip.c_str(), _client_conf.server_port, connected ? 1 : 0);
  if (!connected) {
    link.link_state.store(BF_LINK_DOWN);
    link.MarkFailed();
    return false;
  }
  if (_client_conf.enable_crypto == 1) {
    uint32_t magic = link.packet_magic.load();
    bool authenticated;
    {
      // Stop may shut the socket down meanwhile; its descriptor stays ours until here.
      bl::BlNetwork::FdUse use(link.net_handle);
      authenticated = use.fd() > 0 && bl::BlAuth::RequestAuth(use.fd(), magic, bl::BlAuth::AUTH_CRYPTO_AES);
    }
    if (!authenticated) {
      link.net_handle.NetShutdown();
      link.link_state.store(BF_LINK_DOWN);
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
  link.link_state.store(BF_LINK_UP);
  if (_client_conf.conn_type == BF_CONN_TYPE_LONG) link.heart_thread.SendHeartbeat();
}

bool BfClient::_InitNetwork(bl::BlNetwork& socket, const std::string& local_ip, int local_port) {
  socket.NetShutdown();
  if (socket.NetSetCommWay(1) != 0) return false;
  if (socket.NetInit(local_ip, local_port) != 0) {
    socket.NetShutdown();
    return false;
  }
  if (CheckStop() || socket.NetConnect(_client_conf.server_ip.c_str(), _client_conf.server_port) != 0) {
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

void BfClient::_ClearQueue() {
  _recv_queue.visit(&FreePacket, nullptr, 0, kClearWaitMs);
  _public_send_queue.visit(&FreePacket, nullptr, 0, kClearWaitMs);
  _connection1.send_queue.visit(&FreePacket, nullptr, 0, kClearWaitMs);
  if (_connection2.is_init) _connection2.send_queue.visit(&FreePacket, nullptr, 0, kClearWaitMs);
}

}  // namespace fw

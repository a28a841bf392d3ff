#include "bf_client_recv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bf_client.h"
#include "bf_client_connection.h"
#include "bf_packet.h"
#include "bl_log.h"
#include "bl_network.h"

namespace fw {

namespace {

const unsigned int kNotUsablePauseMs = 1000;

}  // namespace

BfClientRecv::BfClientRecv()
    : _connection(nullptr), _client(nullptr), _net_handle(nullptr), _recv_queue(nullptr), _is_init(false) {}

BfClientRecv::~BfClientRecv() {}

bool BfClientRecv::Init(BfClientConnection* connection, bl::BlCondQueue<void*>* recv_queue, BfClient* client) {
  if (connection == nullptr || recv_queue == nullptr || client == nullptr) return false;
  _connection = connection;
  _client = client;
  _net_handle = &connection->net_handle;
  _recv_queue = recv_queue;
  _is_init = true;
  return true;
}

bool BfClientRecv::Begin() {
  _stop_event.Reset();
  return StartThread();
}

void BfClientRecv::StopThread() {
  bl::BlThread::StopThread();
  _stop_event.Set();
}

bool BfClientRecv::_CheckNet() {
  if (!_connection->IsUp()) return false;
  return !_client->IsCryptoEnabled() || _connection->is_authenticated.load();
}

bool BfClientRecv::Run() {
  if (!_is_init) {
    std::fprintf(stderr, "[BfClientRecv] must be init first\n");
    return false;
  }
  std::fprintf(stdout, "[BfClientRecv] start\n");
  std::fflush(stdout);
  while (!CheckStop()) {
    if (!_CheckNet()) {
      _stop_event.Wait(kNotUsablePauseMs);
      continue;
    }
    _RecvOne();
  }
  std::fprintf(stdout, "[BfClientRecv] exit\n");
  std::fflush(stdout);
  return true;
}

void BfClientRecv::_Fail(const char* message) {
  if (message == nullptr) {
    _connection->FailFromLinkThread(BF_LINK_FAULT_NONE, 0);
    return;
  }
  std::fprintf(stderr, "%s\n", message);
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s", message);
  // A read that failed left its reason on the socket; a packet that could not be
  // taken (no memory, no decryption) left none.
  _connection->FailWithNetReason(BF_LINK_FAULT_BAD_PACKET);
}

BfRecvResult BfRecvPacket(bl::BlNetwork& net, bool decrypt, void** packet, const char** failure) {
  *packet = nullptr;
  *failure = nullptr;
  FwPacketHeader header;
  if (net.NetRecv(static_cast<int>(FW_PACKET_HEADER_LEN), reinterpret_cast<char*>(&header), 0) != 0) {
    *failure = "[BfClientRecv] recv header error";
    return BF_RECV_BROKEN;
  }
  const int32_t body_len = header.GetBodyLen();
  // A header alone (or a negative length) is the server's heartbeat.
  if (body_len <= 0) return BF_RECV_NOTHING;

  // One block for the whole way to the handler; the byte behind the body stays
  // 0, so a text that fills the body still ends inside the block.
  void* block = std::malloc(FW_PACKET_HEADER_LEN + static_cast<size_t>(body_len) + 1);
  if (block == nullptr) {
    // The announced body is still in the stream: the link cannot be read further.
    *failure = "[BfClientRecv] malloc error";
    return BF_RECV_BROKEN;
  }
  std::memcpy(block, &header, FW_PACKET_HEADER_LEN);
  FwPacketGetBody(block)[body_len] = 0;
  if (net.NetRecv(body_len, reinterpret_cast<char*>(FwPacketGetBody(block)), 0) != 0) {
    FwPacketFree(block);
    *failure = "[BfClientRecv] recv body error";
    return BF_RECV_BROKEN;
  }
  if (decrypt && header.HasFlag(FW_PACKET_FLAG_ENCRYPTED)) {
    if (body_len < static_cast<int32_t>(FW_CRYPT_LEN)) {
      // Our peer never sends this; the packet is dropped, the stream is still in step.
      std::fprintf(stderr, "[BfClientRecv] encrypted body too short:%d\n", body_len);
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClientRecv] encrypted body too short:%d", body_len);
      FwPacketFree(block);
      return BF_RECV_NOTHING;
    }
    if (!FwPacketDecryptBody(block, body_len)) {
      FwPacketFree(block);
      *failure = "[BfClientRecv] decrypt body error";
      return BF_RECV_BROKEN;
    }
  }
  *packet = block;
  return BF_RECV_PACKET;
}

bool BfClientRecv::_RecvOne() {
  void* packet = nullptr;
  const char* failure = nullptr;
  switch (BfRecvPacket(*_net_handle, _client->IsCryptoEnabled(), &packet, &failure)) {
    case BF_RECV_NOTHING:
      return true;
    case BF_RECV_BROKEN:
      _Fail(failure);
      return false;
    case BF_RECV_PACKET:
      break;
  }
  if (!_recv_queue->Push(packet)) {
    FwPacketFree(packet);
    _Fail(nullptr);
    return false;
  }
  return true;
}

}  // namespace fw

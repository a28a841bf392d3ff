#include "bf_client_send.h"

#include <cstdio>

#include "bf_client.h"
#include "bf_client_connection.h"
#include "bf_packet.h"
#include "bl_log.h"

namespace fw {

namespace {

const unsigned int kNotAuthenticatedPauseMs = 1000;

}  // namespace

BfClientSend::BfClientSend()
    : _connection(nullptr), _client(nullptr), _net_handle(nullptr), _send_queue(nullptr), _is_init(false) {}

BfClientSend::~BfClientSend() {}

bool BfClientSend::Init(BfClientConnection* connection, BfClient* client) {
  if (connection == nullptr || client == nullptr) return false;
  _connection = connection;
  _client = client;
  _net_handle = &connection->net_handle;
  _send_queue = &connection->send_queue;
  _is_init = true;
  return true;
}

bool BfClientSend::Begin() { return StartThread(); }

void BfClientSend::StopThread() {
  bl::BlThread::StopThread();
  if (_client != nullptr) _client->GetSendWakeup().Ring();
}

bool BfClientSend::Run() {
  if (!_is_init) {
    std::fprintf(stderr, "[BfClientSend] must be init first\n");
    return false;
  }
  std::fprintf(stdout, "[BfClientSend] start\n");
  std::fflush(stdout);
  BfClientConnection& master = _client->GetMaster();
  bl::BlWakeup& wakeup = _client->GetSendWakeup();
  while (!CheckStop()) {
    // Taken before the queues are looked at: whatever is queued after this
    // point ends the pause below.
    const uint64_t ticket = wakeup.Ticket();
    if (_client->IsCryptoEnabled() && !_connection->is_authenticated.load()) {
      wakeup.WaitPast(ticket, kNotAuthenticatedPauseMs);
      continue;
    }
    bool sent = _send_queue->TryVisit(&BfClientSend::_DoSend, this);
    if (CheckStop()) break;

    // In double-link mode the slave carries the client's traffic only while the
    // master is down; a single link drains (and drops) also while it is down.
    bool serves_public = _connection->is_master ? (master.IsUp() || _client->GetConfig().double_link_flag == 0)
                                                : !master.IsUp();
    bl::BlMutex& lock = _client->GetPublicSendQueueLock();
    if (serves_public && lock.TryLock()) {
      sent = _send_queue->TryVisit(&BfClientSend::_DoSend, this) || sent;
      sent = _client->GetPublicSendQueue().TryVisit(&BfClientSend::_DoSendPublic, this) || sent;
      lock.Unlock();
    }
    // A pass that sent something looks again at once: a busy link never pauses.
    // Anything queued for this sender, or its stop, ends the pause.
    if (!sent) wakeup.WaitPast(ticket, _client->GetSenderPauseMs());
  }
  std::fprintf(stdout, "[BfClientSend] exit\n");
  std::fflush(stdout);
  return true;
}

void BfClientSend::_DoSend(void*& item, void* sender) {
  void* packet = item;
  item = nullptr;
  if (packet == nullptr) return;
  static_cast<BfClientSend*>(sender)->_Send(packet, false);
}

void BfClientSend::_DoSendPublic(void*& item, void* sender) {
  void* packet = item;
  item = nullptr;
  if (packet == nullptr) return;
  static_cast<BfClientSend*>(sender)->_Send(packet, true);
}

void BfClientSend::_Send(void* packet, bool from_public) {
  FwPacketHeader* header = FwPacketGetHeader(packet);
  // Until this point the magic field carries the generation the packet was framed
  // in; one from before the last total outage must not reach the new connection.
  const uint32_t generation = header->magic_num;
  if (generation != _client->GetGeneration()) {
    FwPacketFree(packet);
    return;
  }
  const int32_t body_len = header->GetBodyLen();
  const int wire_len = static_cast<int>(FW_PACKET_HEADER_LEN) + (body_len > 0 ? body_len : 0);

  // This link may have chosen to serve the public queue just before the master came
  // (back) up: the master carries the client's traffic (unmarked) from then on.
  const bool master_took_over = from_public && !_connection->is_master && _client->GetMaster().IsUp();
  if (!_connection->IsUp() || master_took_over) {
    _HandOver(packet, false);
    return;
  }
  header->magic_num = _connection->packet_magic.load();
  if (_client->IsDoubleLink()) header->AddFlag(FW_PACKET_FLAG_DOUBLE_LINK);
  if (!_connection->is_master) header->AddFlag(FW_PACKET_FLAG_SLAVE_LINK);

  // A header-only packet is a heartbeat: it counts against the acknowledgement limit.
  const bool need_ack = body_len == 0;
  if (_net_handle->NetSend(wire_len, static_cast<const char*>(packet), need_ack) == 0) {
    FwPacketFree(packet);
    return;
  }
  std::fprintf(stderr, "[BfClientSend::_DoSend] send fail\n");
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClientSend::_DoSend] send fail");
  // A send refused for want of answers to the heartbeats has a reason of its own.
  if (_net_handle->AckLimitReached()) {
    _connection->FailFromLinkThread(BF_LINK_FAULT_UNANSWERED, 0);
  } else {
    _connection->FailWithNetReason(BF_LINK_FAULT_IO);
  }
  header->magic_num = generation;
  _HandOver(packet, true);
}

void BfClientSend::_HandOver(void* packet, bool after_failure) {
  FwPacketHeader* header = FwPacketGetHeader(packet);
  BfClientConnection* peer = _client->GetPeer(_connection);
  if (header->GetBodyLen() <= 0 || peer == nullptr) {
    FwPacketFree(packet);
    return;
  }
  // Never wait here: the peer's sender may itself be handing a packet to this link.
  if (peer->IsUp() && peer->send_queue.TryPush(packet)) return;
  if (after_failure || peer->IsUp()) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Hand-over to the %s link failed, packet of %d bytes dropped.",
             peer->is_master ? "master" : "slave", header->GetBodyLen());
  }
  FwPacketFree(packet);
}

}  // namespace fw

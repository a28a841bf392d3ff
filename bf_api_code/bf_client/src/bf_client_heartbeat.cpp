/*
 * Runs a thread that, once per configured period, queues a heartbeat packet on one connection's
 * send queue while the link is up and, with crypto on, authenticated. Init binds it to the client
 * and the connection and must come before Begin. StopThread raises the stop flag and sets the
 * event the loop waits on, so a pending wait ends early. A payload set by UpdatePayload rides on
 * the next heartbeat only, because GetPayload takes it under the lock and leaves none behind.
 */
#include "bf_client_heartbeat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bf_client.h"
#include "bf_client_connection.h"
#include "bf_packet.h"
#include "bl_log.h"

namespace fw {

BfClientHeartbeat::BfClientHeartbeat()
    : _client(nullptr),
      _connection(nullptr),
      _net_handle(nullptr),
      _send_queue(nullptr),
      _heartbeat_period(0),
      _payload(nullptr),
      _is_init(false) {}

BfClientHeartbeat::~BfClientHeartbeat() { _ResetPayload(); }

bool BfClientHeartbeat::Init(BfClient* client, BfClientConnection* connection, int period) {
  // On rejection _is_init stays false, so Run prints an error and returns without looping.
  if (client == nullptr || connection == nullptr || period <= 0) return false;
  _client = client;
  _connection = connection;
  _net_handle = &connection->net_handle;
  _send_queue = &connection->send_queue;
  _heartbeat_period = period;
  _is_init = true;
  return true;
}

bool BfClientHeartbeat::Begin() {
  _stop_event.Reset();
  return StartThread();
}

void BfClientHeartbeat::StopThread() {
  bl::BlThread::StopThread();
  _stop_event.Set();
}

bool BfClientHeartbeat::Run() {
  if (!_is_init) {
    std::fprintf(stderr, "[BfClientHeartbeat] must be init first\n");
    return false;
  }
  std::fprintf(stdout, "[BfClientHeartbeat] start\n");
  std::fflush(stdout);
  // Seconds to milliseconds; a period of 5 waits 5000 ms between passes.
  const unsigned int period_ms = static_cast<unsigned int>(_heartbeat_period) * 1000u;
  while (!CheckStop()) {
    if (_connection->IsUp() && (!_client->IsCryptoEnabled() || _connection->is_authenticated.load())) {
      SendHeartbeat();
    }
    if (_stop_event.Wait(period_ms)) break;
  }
  std::fprintf(stdout, "[BfClientHeartbeat] exit\n");
  std::fflush(stdout);
  return true;
}

void BfClientHeartbeat::SendHeartbeat() {
  if (!_is_init) return;
  HeartPayload* payload = GetPayload();
  const int payload_len = payload != nullptr ? payload->payload_len : 0;
  // Header and body in one zeroed block. With no payload the packet is header-only, which the
  // sender treats as a heartbeat that needs acknowledgement.
  void* packet = std::calloc(1, FW_PACKET_HEADER_LEN + static_cast<size_t>(payload_len));
  if (packet == nullptr) {
    std::free(payload);
    return;
  }
  FwPacketHeader* header = FwPacketGetHeader(packet);
  header->SetUUID(_client->GetClientUUID());
  header->sequence_num = 0;
  header->SetBodyLen(payload_len);
  if (payload != nullptr) {
    // The payload bytes sit right after the HeartPayload struct, where UpdatePayload copied them.
    std::memcpy(FwPacketGetBody(packet), payload + 1, static_cast<size_t>(payload_len));
    std::free(payload);
  }
  _client->StampGeneration(packet);
  // A full queue means the link is not draining: this heartbeat is skipped.
  if (!_send_queue->TryPush(packet)) FwPacketFree(packet);
}

void BfClientHeartbeat::UpdatePayload(const void* data, int len) {
  if (data == nullptr || len <= 0) return;
  // Struct and data share one allocation, built before the lock is taken, so the lock only guards
  // the pointer swap and the free of the old payload.
  HeartPayload* payload = static_cast<HeartPayload*>(std::malloc(sizeof(HeartPayload) + static_cast<size_t>(len)));
  if (payload == nullptr) return;
  payload->payload_len = len;
  std::memcpy(payload + 1, data, static_cast<size_t>(len));
  bl::BlAutoLocker guard(&_payload_lock);
  std::free(_payload);
  _payload = payload;
}

BfClientHeartbeat::HeartPayload* BfClientHeartbeat::GetPayload() {
  bl::BlAutoLocker guard(&_payload_lock);
  HeartPayload* payload = _payload;
  _payload = nullptr;
  return payload;
}

void BfClientHeartbeat::_ResetPayload() {
  bl::BlAutoLocker guard(&_payload_lock);
  std::free(_payload);
  _payload = nullptr;
}

}  // namespace fw

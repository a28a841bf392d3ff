// Synchronous requests: the waiting request object and the framework client's
// waiting send, which registers one, queues the body and waits for the next data
// packet from the server.
#include "bf_client_sync_event.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bf_client.h"
#include "bl_log.h"

namespace fw {

BfClientSyncEvent::BfClientSyncEvent(uint64_t index, void*& out_buffer, int* out_len)
    : _index(index),
      _out_buffer(out_buffer),
      _out_len(out_len),
      _sync_flag(BF_SYNC_FLAG_INIT),
      _answer(nullptr),
      _answer_len(0) {}

BfClientSyncEvent::~BfClientSyncEvent() { std::free(_answer); }

int BfClientSyncEvent::GetFlag() {
  bl::BlAutoLocker guard(&_sync_lock);
  return _sync_flag;
}

void BfClientSyncEvent::Notify(const void* data, int len) {
  void* copy = nullptr;
  if (data != nullptr && len > 0) copy = std::malloc(static_cast<size_t>(len));
  if (copy != nullptr) {
    std::memcpy(copy, data, static_cast<size_t>(len));
    std::fprintf(stdout, "Notify data arrival for packet[%" PRIu64 "]\n", _index);
    std::fflush(stdout);
  }
  bl::BlAutoLocker guard(&_sync_lock);
  if (_sync_flag != BF_SYNC_FLAG_INIT) {
    // Answered already, failed or given up: the request takes one answer only.
    std::free(copy);
    return;
  }
  if (copy == nullptr) {
    // The waiter finds the failure when its time-out ends.
    _sync_flag = BF_SYNC_FLAG_TIMEOUT;
    return;
  }
  _answer = copy;
  _answer_len = len;
  _sync_flag = BF_SYNC_FLAG_OK;
  _sync_cond.Signal();
}

bool BfClientSyncEvent::Wait(unsigned seconds) {
  std::fprintf(stdout, "Wait ACK for packet[%" PRIu64 "]\n", _index);
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bl::BlAutoLocker guard(&_sync_lock);
  if (_sync_flag == BF_SYNC_FLAG_OK) {
    std::fprintf(stdout, "Data arrived, no wait\n");
    std::fflush(stdout);
  }
  // A wake-up with nothing stored (spurious, or a failed answer) keeps waiting.
  while (_sync_flag != BF_SYNC_FLAG_OK) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    _sync_cond.TimedWait(_sync_lock, static_cast<unsigned>(left / 1000), static_cast<unsigned>(left % 1000));
  }
  if (_sync_flag != BF_SYNC_FLAG_OK) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Wait ACK timeout for packet[%" PRIu64 "]", _index);
    _sync_flag = BF_SYNC_FLAG_TIMEOUT;
    return false;
  }
  _out_buffer = _answer;
  *_out_len = _answer_len;
  _answer = nullptr;
  _answer_len = 0;
  return true;
}

uint64_t BfClient::_SetSyncEvent(void*& out_buffer, int* out_len) {
  bl::BlAutoLocker guard(&_sync_event_lock);
  if (_sync_event != nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Another sender is waitting ack");
    return 0;
  }
  ++_sync_event_index;
  _sync_event = new (std::nothrow) BfClientSyncEvent(_sync_event_index, out_buffer, out_len);
  if (_sync_event == nullptr) {
    --_sync_event_index;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Allocate sync event failed");
    return 0;
  }
  return _sync_event_index;
}

void BfClient::_ClearSyncEvent(uint64_t index) {
  bl::BlAutoLocker guard(&_sync_event_lock);
  if (_sync_event != nullptr && _sync_event->GetIndex() == index) {
    delete _sync_event;
    _sync_event = nullptr;
  }
}

bool BfClient::_NotifySyncEvent(const void* data, int len) {
  bl::BlAutoLocker guard(&_sync_event_lock);
  if (_sync_event == nullptr) return false;
  _sync_event->Notify(data, len);
  return true;
}

bool BfClient::SendData(const void* data, int len, void** out_buffer, int* out_len, unsigned timeout) {
  if (out_buffer == nullptr || out_len == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] bad param");
    return false;
  }
  const uint64_t index = _SetSyncEvent(*out_buffer, out_len);
  if (index == 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] set sync event failed");
    return false;
  }
  if (!SendData(0, data, len)) {
    _ClearSyncEvent(index);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] send data failed");
    return false;
  }
  // Only the thread that registered the request removes it (and the destructor,
  // which must not run while a send waits), so the pointer stays valid here.
  BfClientSyncEvent* event;
  {
    bl::BlAutoLocker guard(&_sync_event_lock);
    event = _sync_event;
  }
  const bool answered = event->Wait(timeout);
  _ClearSyncEvent(index);
  if (!answered) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] wait ack timeout");
    return false;
  }
  return true;
}

}  // namespace fw

/*
 * Wraps one socket event (data, close or error) that the task takes over, passes it by type to the
 * task's handler, and gives the handler the event's sequence, body, length, error code and connect
 * time through getters that return 0 or null when no event is set. An event's body lies either in
 * its attached packet or in the same allocation directly after the event record. Destroying the
 * task frees the event, clears the client's wait-close state after a close or error event, trims
 * the heap after a large body, and calls DecReference on the client.
 */
#include "bf_client_task.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include "bf_client.h"
#include "bf_packet.h"

namespace fw {

namespace {
// Freeing a body this large hands the heap's free pages back to the system too.
const int kTrimAfterBytes = 1 << 20;
}  // namespace

// A packet-backed event points into that packet's body; otherwise the bytes were allocated right
// after the BfSockEvent record, so event + 1 is where they start.
char* BfSockEventData(BfSockEvent* event) {
  if (event->packet != nullptr) return reinterpret_cast<char*>(FwPacketGetBody(event->packet));
  return reinterpret_cast<char*>(event + 1);
}

// Null is a no-op; the packet goes first (FwPacketFree also nulls the field), then the event block
// itself.
void BfSockEventFree(BfSockEvent* event) {
  if (event == nullptr) return;
  FwPacketFree(event->packet);
  std::free(event);
}

BfClientTask::BfClientTask() : _sock_event_handler(nullptr), _sock_event(nullptr), _client(nullptr) {}

BfClientTask::~BfClientTask() {
  if (_sock_event != nullptr) {
    int type = _sock_event->event_type;
    // Only close and error events lower the client's wait-close state; a data event leaves it as
    // it is.
    if ((type == SOCK_EVENT_CLOSE || type == SOCK_EVENT_ERR) && _client != nullptr) _client->SetWaitClose(false);
    // The length is read before the free, since the event cannot be touched afterwards.
    const bool large = _sock_event->data_len >= kTrimAfterBytes;
    BfSockEventFree(_sock_event);
    _sock_event = nullptr;
    if (large) malloc_trim(0);
  }
  if (_client != nullptr) {
    _client->DecReference();
    _client = nullptr;
  }
}

// A second event is refused and stays with the caller; an accepted one is freed by the destructor.
bool BfClientTask::SetSockEvent(BfSockEvent* event) {
  if (_sock_event != nullptr) return false;
  _sock_event = event;
  return true;
}

// Returns false with no handler, a null event or an unknown type; the handler gets the task itself
// and reads the event through the getters.
bool BfClientTask::HandleSockEvent(BfSockEvent* event) {
  if (_sock_event_handler == nullptr) {
    std::fprintf(stderr, "[BfClientTask::HandleSockEvent] no event handler found\n");
    return false;
  }
  if (event == nullptr) return false;
  switch (event->event_type) {
    case SOCK_EVENT_DATA:
      _sock_event_handler->OnGetData(this);
      return true;
    case SOCK_EVENT_CLOSE:
      _sock_event_handler->OnClose(this);
      return true;
    case SOCK_EVENT_ERR:
      _sock_event_handler->OnError(this);
      return true;
    default:
      return false;
  }
}

uint64_t BfClientTask::GetRemoteSequence() { return _sock_event != nullptr ? _sock_event->sequence : 0; }

void* BfClientTask::GetData() { return _sock_event != nullptr ? BfSockEventData(_sock_event) : nullptr; }

int BfClientTask::GetDataLen() { return _sock_event != nullptr ? _sock_event->data_len : 0; }

int BfClientTask::GetError() {
  // A close event carries no data; never read past what the event holds.
  if (_sock_event == nullptr || _sock_event->data_len < static_cast<int>(sizeof(int32_t))) return 0;
  int32_t code = 0;
  // Copying byte-wise reads the code from a body of any alignment.
  std::memcpy(&code, BfSockEventData(_sock_event), sizeof(code));
  return code;
}

int BfClientTask::GetConnectTime() {
  return _sock_event != nullptr ? static_cast<int>(_sock_event->connect_time) : 0;
}

}  // namespace fw

// What the framework client tells its user: the event record of one received packet
// or one total loss of the links, the handler interface the user implements, and the
// task interface through which the handler reads one event.
//
// A BfSockEvent is one heap block (std::malloc): the record, then data_len data bytes,
// or, for a received packet, the record alone pointing at the packet (whose body is the
// data), so that a body is never copied on its way to the handler. It is created by the
// client thread and owned by the event task that carries it; BfSockEventFree releases
// it with its packet.
// Handler operations run on task-pool workers (OnGetData, OnClose) and on the client
// thread (OnConnect); they may overlap and must be safe to run concurrently.
#pragma once

#include <cstdint>

namespace fw {

enum BfSockEventType {
  SOCK_EVENT_DATA = 0,   // a received packet
  SOCK_EVENT_CLOSE = 1,  // all links lost
  SOCK_EVENT_ERR = 2,    // never raised
  SOCK_EVENT_UNKNOWN = 3,
};

struct BfSockEvent {
  int event_type;
  int data_len;          // data bytes behind the record; 0 for a close event
  int64_t connect_time;  // real-time second at which the (lost) connection was made
  uint64_t sequence;     // sequence number of the last posted data packet
  void* packet;          // owned link packet whose body is the data; null: the data follows
};

// The data bytes: the packet's body, or the bytes that follow the record.
char* BfSockEventData(BfSockEvent* event);
// Frees the record and the packet it owns.
void BfSockEventFree(BfSockEvent* event);

class IClientTask {
 public:
  // The packet body; null without an event.
  virtual void* GetData() = 0;
  virtual int GetDataLen() = 0;
  virtual uint64_t GetRemoteSequence() = 0;
  // The first 32-bit word of the data; 0 without one.
  virtual int GetError() = 0;
  virtual int GetConnectTime() = 0;
  virtual ~IClientTask() {}
};

class IClientHandler {
 public:
  // On the client thread after every total outage (and at the first connection),
  // once the queues were cleared and before any packet of the new connection is
  // dispatched. Must not wait for received data.
  virtual void OnConnect() = 0;
  // On a worker, once per received packet with a body and the valid magic. The body
  // is valid only during the call.
  virtual void OnGetData(IClientTask* task) = 0;
  // On a worker, once per total outage; the client reconnects after this task ends.
  virtual void OnClose(IClientTask* task) = 0;
  // Never called.
  virtual void OnError(IClientTask* task) = 0;
  virtual ~IClientHandler() {}
};

}  // namespace fw

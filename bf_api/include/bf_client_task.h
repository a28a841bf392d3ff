// One event of the framework client on its way through the task pool.
//
// Owns its BfSockEvent and one reference on the client (BfClient::IncReference),
// both given back in the destructor, which also clears the client's wait-close flag
// for a close event. Reference-counted (BlUnkown): the client's holder and the pool
// task each hold one reference, so the task lives until the pool has run or
// discarded it. Created on the client thread, run and destroyed on a worker (or on
// the thread that stops the pool). No lock of its own beyond the reference count.
#pragma once

#include <cstdint>

#include "bf_client_handler.h"
#include "bl_unkown.h"

namespace fw {

class BfClient;

class BfClientTask : public bl::BlUnkown, public IClientTask {
 public:
  BfClientTask();
  ~BfClientTask() override;

  uint64_t GetRemoteSequence() override;
  void* GetData() override;
  int GetDataLen() override;
  int GetError() override;
  int GetConnectTime() override;

  void SetSockEventHandler(IClientHandler* handler) { _sock_event_handler = handler; }
  // The caller has added the client's reference already.
  void SetClient(BfClient* client) { _client = client; }
  // Takes ownership of `event`; false (the caller keeps it) when one is already set.
  bool SetSockEvent(BfSockEvent* event);
  // Calls the handler operation that matches the event's type.
  bool HandleSockEvent(BfSockEvent* event);

 private:
  IClientHandler* _sock_event_handler;
  BfSockEvent* _sock_event;
  BfClient* _client;
};

}  // namespace fw

// One outstanding synchronous request of the framework client: the caller's thread
// waits in Wait until the client thread hands it the next data packet (Notify) or
// the time-out passes.
//
// Owns a copy of the answer until Wait hands it to the caller; the caller's buffer
// pointer and length are written only by a Wait that returns true, so an answer
// that comes after the time-out never reaches them. Owned by fw::BfClient (its
// _sync_event), created and destroyed under the client's _sync_event_lock. Threads:
// the caller waits, the client thread notifies (under _sync_event_lock, which is
// taken before _sync_lock). Only the first answer counts; later ones and answers
// after the time-out are dropped. Nothing is thrown; a failed copy of the answer
// fails the request.
#pragma once

#include <cstdint>

#include "bl_mutex.h"

namespace fw {

class BfClientSyncEvent {
 public:
  enum BfsyncEventFlag {
    BF_SYNC_FLAG_INIT = 0,     // waiting
    BF_SYNC_FLAG_OK = 1,       // answer stored
    BF_SYNC_FLAG_TIMEOUT = 2,  // failed or timed out
  };

  // `out_buffer` and `out_len` are the caller's variables; they must outlive the
  // request.
  BfClientSyncEvent(uint64_t index, void*& out_buffer, int* out_len);
  ~BfClientSyncEvent();
  BfClientSyncEvent(const BfClientSyncEvent&) = delete;
  BfClientSyncEvent& operator=(const BfClientSyncEvent&) = delete;

  uint64_t GetIndex() const { return _index; }
  // Up to `seconds` on the monotonic clock. True when an answer arrived; it is then
  // in the caller's variables (a malloc'ed buffer the caller frees).
  bool Wait(unsigned seconds);
  // Client thread: stores a copy of `data` as the answer and wakes the waiter.
  void Notify(const void* data, int len);
  int GetFlag();

 private:
  uint64_t _index;
  void*& _out_buffer;
  int* _out_len;
  int _sync_flag;
  void* _answer;  // the answer until Wait hands it over
  int _answer_len;
  bl::BlMutex _sync_lock;
  bl::BlCond _sync_cond;
};

}  // namespace fw

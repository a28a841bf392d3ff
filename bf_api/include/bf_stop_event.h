// A stop request that a sleeping link thread can be woken from.
//
// Owned by one thread object; Set is called by whoever stops that thread, Wait by
// the thread itself. The flag is atomic and the pause is a BlWakeup, whose ring
// follows every Set. Nothing fails.
#pragma once

#include <atomic>

#include "bl_wakeup.h"

namespace fw {

class BfStopEvent {
 public:
  BfStopEvent() : _set(false) {}
  BfStopEvent(const BfStopEvent&) = delete;
  BfStopEvent& operator=(const BfStopEvent&) = delete;

  void Set() {
    _set.store(true);
    _bell.Ring();
  }
  // Called before the thread starts again.
  void Reset() { _set.store(false); }
  // Pauses up to `milliseconds` (monotonic clock); true when the stop was requested.
  bool Wait(unsigned int milliseconds) {
    const uint64_t ticket = _bell.Ticket();
    if (_set.load()) return true;
    _bell.WaitPast(ticket, milliseconds);
    return _set.load();
  }
  bool IsSet() const { return _set.load(); }

 private:
  std::atomic<bool> _set;
  bl::BlWakeup _bell;
};

}  // namespace fw

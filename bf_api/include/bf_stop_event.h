// A stop request that a sleeping link thread can be woken from.
//
// Owned by one thread object; Set is called by whoever stops that thread, Wait by
// the thread itself. One mutex guards the flag; nothing else is locked under it.
// Nothing fails.
#pragma once

#include <chrono>

#include "bl_mutex.h"

namespace fw {

class BfStopEvent {
 public:
  BfStopEvent() : _set(false) {}
  BfStopEvent(const BfStopEvent&) = delete;
  BfStopEvent& operator=(const BfStopEvent&) = delete;

  void Set() {
    bl::BlAutoLocker guard(&_lock);
    _set = true;
    _cond.Broadcast();
  }
  // Called before the thread starts again.
  void Reset() {
    bl::BlAutoLocker guard(&_lock);
    _set = false;
  }
  // Pauses up to `milliseconds` (monotonic clock); true when the stop was requested.
  bool Wait(unsigned int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    bl::BlAutoLocker guard(&_lock);
    while (!_set) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      unsigned int ms = static_cast<unsigned int>(left.count());
      _cond.TimedWait(_lock, ms / 1000, ms % 1000);
    }
    return _set;
  }
  bool IsSet() {
    bl::BlAutoLocker guard(&_lock);
    return _set;
  }

 private:
  bool _set;
  bl::BlMutex _lock;
  bl::BlCond _cond;
};

}  // namespace fw

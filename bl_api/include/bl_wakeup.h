// A doorbell for a thread that waits on more than one source of work.
//
// Counts its rings. A waiter takes a ticket (the count) before it looks at its
// sources, and then waits only until the count has moved past that ticket, so a
// ring between the look and the wait is never lost and a wait never ends for a
// ring it has already seen. Ring is called from any thread (producers, and whoever
// stops the waiter); the owner of the waiting threads owns the object and keeps it
// alive longer than every queue that rings it. One mutex guards the count; nothing
// else is locked under it. Nothing fails.
#pragma once

#include <chrono>
#include <cstdint>

#include "bl_mutex.h"

namespace bl {

class BlWakeup {
 public:
  BlWakeup() : _rings(0) {}
  BlWakeup(const BlWakeup&) = delete;
  BlWakeup& operator=(const BlWakeup&) = delete;

  uint64_t Ticket() {
    BlAutoLocker guard(&_lock);
    return _rings;
  }

  void Ring() {
    BlAutoLocker guard(&_lock);
    ++_rings;
    _cond.Broadcast();
  }

  // Waits until rung after `ticket` was taken, at most `milliseconds` on the
  // monotonic clock; true when rung.
  bool WaitPast(uint64_t ticket, unsigned int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    BlAutoLocker guard(&_lock);
    while (_rings == ticket) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      unsigned int ms = static_cast<unsigned int>(left.count());
      _cond.TimedWait(_lock, ms / 1000, ms % 1000);
    }
    return _rings != ticket;
  }

 private:
  uint64_t _rings;
  BlMutex _lock;
  BlCond _cond;
};

}  // namespace bl

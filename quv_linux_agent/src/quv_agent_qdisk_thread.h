// Base of the quorum disk's heartbeat and command threads: a bl::BlThread with
// the sector I/O of QuvQdiskBasicIntf, whose period wait ends as soon as a stop
// is requested, so removing the disk never waits out a period.
//
// Owns the wake-up (a mutex and a condition variable). StopThread is called by
// the owner (the quorum-disk manager) from any thread; WaitPeriod only by the
// object's own thread. Nothing fails.
#pragma once

#include <chrono>

#include "bl_mutex.h"
#include "bl_thread.h"
#include "quv_qdisk_basic_linux.h"

namespace quv {

// The period of both threads, in milliseconds.
const int kQdiskPeriodMs = 2000;

class QuvQdiskThread : public bl::BlThread, public QuvQdiskBasicIntf {
 public:
  void StopThread() override {
    bl::BlThread::StopThread();
    bl::BlAutoLocker guard(&_wait_lock);
    _wait_cond.Broadcast();
  }

 protected:
  // Waits `ms` milliseconds; false when a stop was requested before or during the wait.
  bool WaitPeriod(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bl::BlAutoLocker guard(&_wait_lock);
    while (!CheckStop()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return true;
      _wait_cond.TimedWait(_wait_lock, static_cast<unsigned>(left / 1000), static_cast<unsigned>(left % 1000));
    }
    return false;
  }

 private:
  bl::BlMutex _wait_lock;
  bl::BlCond _wait_cond;
};

}  // namespace quv

// Base of the quorum disk's heartbeat and command threads: a bl::BlThread with
// the sector I/O of QuvQdiskBasicIntf, whose period wait ends as soon as a stop
// is requested, so removing the disk never waits out a period, and whose end
// can be waited for with a bound: a thread stuck in disk I/O (a lost SAN path)
// never ends, and its owner must not wait for it for ever.
//
// Owns the wake-up (a mutex and a condition variable). StopThread and
// WaitEnded are called by the owner (the quorum-disk manager) from any thread;
// WaitPeriod only by the object's own thread. Nothing fails.
//
// QuvQdiskKeeper takes the objects whose thread did not end within the bound.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "bl_mutex.h"
#include "bl_thread.h"
#include "quv_qdisk_basic_linux.h"

namespace quv {

// The durations of the quorum disk, in milliseconds: the period of both
// threads; how long a request, the monitor's check or a transfer waits for a
// quorum-disk lock before it answers its failure code; how long removing the
// disk (a delete request, a reconnection, the stop) waits for the two threads
// to end before it leaves one stuck in disk I/O behind; and how long an add
// waits for a heartbeat write under way to end before it gives the new disk a
// heartbeat thread of its own (never longer than the lock bound).
const int kQdiskPeriodMs = 2000;
const int kQdiskLockWaitMs = 3000;
const int kQdiskJoinWaitMs = 3000;
const int kQdiskRepointWaitMs = 500;

class QuvQdiskThread : public bl::BlThread, public QuvQdiskBasicIntf {
 public:
  // Hides bl::BlThread's: an object whose thread never started counts as ended.
  bool StartThread() {
    _ended = false;
    if (bl::BlThread::StartThread()) return true;
    _ended = true;
    return false;
  }
  void StopThread() override {
    bl::BlThread::StopThread();
    bl::BlAutoLocker guard(&_wait_lock);
    _wait_cond.Broadcast();
  }
  // True once the thread's body has returned (or it never started).
  bool Ended() const { return _ended.load(); }
  // Waits up to `ms` for the body to return, then joins the thread (at once);
  // false when it is still running.
  bool WaitEnded(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    {
      bl::BlAutoLocker guard(&_wait_lock);
      if (!QuvQdiskWaitUntil(_wait_cond, _wait_lock, deadline, [this]() { return _ended.load(); })) return false;
    }
    JoinThread();
    return true;
  }

 protected:
  // Declared first in a subclass's Run: marks the body as returned when it does.
  class EndMark {
   public:
    explicit EndMark(QuvQdiskThread* thread) : _thread(thread) {}
    ~EndMark() {
      bl::BlAutoLocker guard(&_thread->_wait_lock);
      _thread->_ended = true;
      _thread->_wait_cond.Broadcast();
    }
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;

   private:
    QuvQdiskThread* _thread;
  };

  // Waits `ms` milliseconds; false when a stop was requested before or during the wait.
  bool WaitPeriod(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bl::BlAutoLocker guard(&_wait_lock);
    return !QuvQdiskWaitUntil(_wait_cond, _wait_lock, deadline, [this]() { return CheckStop(); });
  }

 private:
  bl::BlMutex _wait_lock;
  bl::BlCond _wait_cond;
  std::atomic<bool> _ended{true};
};

// Keeps the quorum-disk thread objects that were left behind with their thread
// still running (stuck in disk I/O past the join bound, or a heartbeat still
// in a write when an add gave the new disk a thread of its own), so that no
// object is destroyed under its running thread; such a thread has been asked
// to stop and does nothing more once its transfer returns. Each object is
// joined and freed at the first Reap after its thread has ended (the manager
// reaps at each add and delete, at each loss and return of the link, and when
// it is destroyed).
//
// Process-wide and never destroyed: a thread still stuck when the process
// exits finds its object, the device locks and g_qdisk_lock in place (the
// kernel ends it once its I/O returns). Any thread; one mutex guards the list.
class QuvQdiskKeeper {
 public:
  static QuvQdiskKeeper& Instance();
  // Takes an object whose thread has been asked to stop.
  void Keep(std::unique_ptr<QuvQdiskThread> thread);
  // Frees the kept objects whose thread has ended; the number still kept.
  size_t Reap();

 private:
  QuvQdiskKeeper() = default;
  bl::BlMutex _lock;
  std::vector<std::unique_ptr<QuvQdiskThread>> _kept;
};

}  // namespace quv

// The quorum disk's heartbeat thread: while a disk is assigned it writes an
// ever-increasing counter to the disk's timestamp sector once a period (2000
// ms), link up or down, and counts consecutive failed writes; access counts as
// lost from the fourth one until the next good write. A write still under way
// after a period (the path to the disk lost, the I/O queued in the kernel)
// counts as one failed write for every period it has lasted, so a disk that
// stops answering reads as failed like one whose writes fail.
//
// Owned by the quorum-disk manager, which creates, starts, re-points (Repoint,
// on a task-pool worker: only between two writes, since a thread inside a
// transfer may never serve another disk), stops and destroys it; the monitor
// reads the access flag and failure count through the manager. One mutex
// guards the disk path, offset, counter, failure count and the start of the
// write under way (never held during a transfer). The write itself holds the
// device's lock, waited for at most the lock bound. A failed write is logged
// and counted, never fatal. The destructor stops the thread and joins it; an
// object whose thread is stuck in a write goes to QuvQdiskKeeper instead (the
// manager's doing).
//
// A QuvQdiskPace, when given, says when each write happens instead of the
// period (for a test that must know which writes a check has seen); the period
// then only measures a write under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bl_mutex.h"
#include "quv_agent_qdisk_thread.h"

namespace quv {

// When a heartbeat thread writes, instead of once a period. Next is called by
// a heartbeat thread before each write; Wake by whoever asks one to stop (any
// thread). One object may serve several heartbeat threads.
class QuvQdiskPace {
 public:
  virtual ~QuvQdiskPace() = default;
  // True when the next write may go; false, without waiting on, once
  // `thread` has been asked to stop.
  virtual bool Next(const QuvQdiskThread& thread) = 0;
  // A heartbeat thread has been asked to stop: its Next must return.
  virtual void Wake() = 0;
};

class QUVAgentQdiskTimer : public QuvQdiskThread {
 public:
  // ofs: the disk's start offset; the counter goes one sector after it.
  // lock_wait_ms: how long a write waits for the device (kQdiskLockWaitMs).
  // pace: when the writes happen; null: once a period.
  QUVAgentQdiskTimer(const std::string& disk_path, uint64_t ofs, int period_ms = kQdiskPeriodMs,
                     int lock_wait_ms = kQdiskLockWaitMs, std::shared_ptr<QuvQdiskPace> pace = nullptr);
  ~QUVAgentQdiskTimer() override;
  // Also wakes the pace's wait.
  void StopThread() override;

  // Points the object at a disk; the counter goes on, access and count reset.
  int setTimer(const std::string& disk_path, uint64_t ofs);
  // setTimer once no write is under way, waiting for that at most wait_ms;
  // false, with nothing changed, when a write is still under way.
  bool Repoint(const std::string& disk_path, uint64_t ofs, int wait_ms);
  // Counts on from where `from` is, for a heartbeat moved to this new object.
  void ContinueCount(const QUVAgentQdiskTimer& from);
  bool Run() override;
  // One heartbeat; 0.
  int doTimer();
  bool is_init();
  // Both count a write under way for longer than a period as failed.
  bool GetQdiskAccess() const;
  int getAbnormalTimes() const;
  // Forgets the disk and asks the thread to stop.
  int delQdisk();

 private:
  // Failed writes: the counted ones plus a period for each the write under way has lasted.
  int FailuresLocked() const;
  int SetTimerLocked(const std::string& disk_path, uint64_t ofs);

  mutable bl::BlMutex _lock;
  // Signalled when a write ends.
  bl::BlCond _write_ended;
  std::string _disk_path;
  bool _init_flag;
  int _time_val;
  uint64_t _offset;
  int _time_stamp;
  bool _is_access;
  int _qdisk_abnormal_times;
  const int _period_ms;
  const int _lock_wait_ms;
  const std::shared_ptr<QuvQdiskPace> _pace;
  // When the write under way began (waiting for the device included).
  bool _writing;
  std::chrono::steady_clock::time_point _write_began;
  // Moves at every setTimer/delQdisk: a write that was under way then does not
  // count for or against the new disk.
  uint64_t _generation;
};

}  // namespace quv

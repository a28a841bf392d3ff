// The quorum disk's heartbeat thread: while a disk is assigned it writes an
// ever-increasing counter to the disk's timestamp sector once a period (2000
// ms), link up or down, and counts consecutive failed writes; access counts as
// lost from the fourth one until the next good write.
//
// Owned by the quorum-disk manager, which creates, starts, re-points (setTimer,
// on a task-pool worker), stops and destroys it; the monitor reads the access
// flag and failure count through the manager. One mutex guards the disk path,
// offset and counter (never held during a transfer); the flag and the count are
// atomic. The write itself holds g_qdisk_lock. A failed write is logged and
// counted, never fatal. The destructor stops the thread and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bl_mutex.h"
#include "quv_agent_qdisk_thread.h"

namespace quv {

class QUVAgentQdiskTimer : public QuvQdiskThread {
 public:
  // ofs: the disk's start offset; the counter goes one sector after it.
  QUVAgentQdiskTimer(const std::string& disk_path, uint64_t ofs, int period_ms = kQdiskPeriodMs);
  ~QUVAgentQdiskTimer() override;

  // Points the object at a disk; the counter goes on, access and count reset.
  int setTimer(const std::string& disk_path, uint64_t ofs);
  bool Run() override;
  // One heartbeat; 0.
  int doTimer();
  bool is_init();
  bool GetQdiskAccess() const { return _is_access.load(); }
  int getAbnormalTimes() const { return _qdisk_abnormal_times.load(); }
  // Forgets the disk and asks the thread to stop.
  int delQdisk();

 private:
  bl::BlMutex _lock;
  std::string _disk_path;
  bool _init_flag;
  int _time_val;
  uint64_t _offset;
  int _time_stamp;
  std::atomic<bool> _is_access;
  std::atomic<int> _qdisk_abnormal_times;
  const int _period_ms;
  // Moves at every setTimer/delQdisk: a write that was under way then does not
  // count for or against the new disk.
  uint64_t _generation;
};

}  // namespace quv

/*
 * Writes the heartbeat counter to the disk and tracks failed writes. Run waits a period, or the
 * pace, and then calls doTimer. doTimer copies the path, offset, counter and generation under
 * _lock and marks a write as under way. It then writes outside _lock while holding the device, and
 * retakes _lock to settle the count. FailuresLocked adds one failure for each period the write in
 * progress has lasted, so GetQdiskAccess and getAbnormalTimes see a hung write before it returns.
 * Repoint waits on _write_ended for a gap between writes, and _generation makes a write started
 * before setTimer or delQdisk count for nothing.
 */
#include "quv_agent_qdisk_timer.h"

#include <utility>

namespace quv {

namespace {
// Access is lost on the failure that finds this many before it.
const int kFailuresBeforeLoss = 3;
}  // namespace

QUVAgentQdiskTimer::QUVAgentQdiskTimer(const std::string& disk_path, uint64_t ofs, int period_ms, int lock_wait_ms,
                                       std::shared_ptr<QuvQdiskPace> pace)
    : _init_flag(false),
      _time_val(period_ms),
      _offset(0),
      _time_stamp(0),
      _is_access(true),
      _qdisk_abnormal_times(0),
      _period_ms(period_ms),
      _lock_wait_ms(lock_wait_ms),
      _pace(std::move(pace)),
      _writing(false),
      _generation(0) {
  setTimer(disk_path, ofs);
  // Counter, access and failure count start from zero for each new object.
  bl::BlAutoLocker guard(&_lock);
  _time_stamp = 0;
  _is_access = true;
  _qdisk_abnormal_times = 0;
}

QUVAgentQdiskTimer::~QUVAgentQdiskTimer() {
  StopThread();
  JoinThread();
}

void QUVAgentQdiskTimer::StopThread() {
  QuvQdiskThread::StopThread();
  // Woken after the base stop has been requested, so a Next waiting in the pace sees the stop once
  // it wakes.
  if (_pace) _pace->Wake();
}

int QUVAgentQdiskTimer::setTimer(const std::string& disk_path, uint64_t ofs) {
  bl::BlAutoLocker guard(&_lock);
  return SetTimerLocked(disk_path, ofs);
}

bool QUVAgentQdiskTimer::Repoint(const std::string& disk_path, uint64_t ofs, int wait_ms) {
  // A zero or negative wait checks just once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  bl::BlAutoLocker guard(&_lock);
  if (!QuvQdiskWaitUntil(_write_ended, _lock, deadline, [this]() { return !_writing; })) return false;
  SetTimerLocked(disk_path, ofs);
  return true;
}

void QUVAgentQdiskTimer::ContinueCount(const QUVAgentQdiskTimer& from) {
  int stamp;
  {
    // The two locks are taken one after the other, never together.
    bl::BlAutoLocker guard(&from._lock);
    stamp = from._time_stamp;
  }
  bl::BlAutoLocker guard(&_lock);
  _time_stamp = stamp;
}

int QUVAgentQdiskTimer::SetTimerLocked(const std::string& disk_path, uint64_t ofs) {
  if (_init_flag) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "warnning:the quorum disk has already been init,init again\n");
  }
  _disk_path = disk_path;
  _time_val = _period_ms;
  // The counter goes at ofs plus kQdiskTimestampOffset.
  _offset = ofs + kQdiskTimestampOffset;
  _init_flag = true;
  _qdisk_abnormal_times = 0;
  _is_access = true;
  // A write already under way when this runs no longer affects the count.
  ++_generation;
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "init timer :disk(%s) time_val(%d) offset(%lld)\n", _disk_path.c_str(),
                _time_val, static_cast<long long>(_offset));
  return 0;
}

bool QUVAgentQdiskTimer::is_init() {
  bl::BlAutoLocker guard(&_lock);
  return _init_flag;
}

int QUVAgentQdiskTimer::FailuresLocked() const {
  int failures = _qdisk_abnormal_times;
  if (_writing && _time_val > 0) {
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              _write_began)
                            .count();
    // Example: with a 2000 ms period, a write under way for 7000 ms adds 3. Added to 1 counted
    // failure, that makes 4, so GetQdiskAccess reports loss.
    failures += static_cast<int>(lasted / _time_val);
  }
  return failures;
}

bool QUVAgentQdiskTimer::GetQdiskAccess() const {
  bl::BlAutoLocker guard(&_lock);
  // Loss starts at the fourth failure: 3 still counts as access.
  return _is_access && FailuresLocked() <= kFailuresBeforeLoss;
}

int QUVAgentQdiskTimer::getAbnormalTimes() const {
  bl::BlAutoLocker guard(&_lock);
  return FailuresLocked();
}

bool QUVAgentQdiskTimer::Run() {
  EndMark end(this);
  for (;;) {
    if (_pace) {
      // A stop asked for as the pace let a write go still comes first.
      if (!_pace->Next(*this) || CheckStop()) return false;
    } else {
      int period;
      {
        bl::BlAutoLocker guard(&_lock);
        period = _time_val;
      }
      if (!WaitPeriod(period)) return false;
    }
    doTimer();
  }
}

int QUVAgentQdiskTimer::doTimer() {
  std::string path;
  uint64_t ofs;
  int stamp;
  uint64_t generation;
  {
    bl::BlAutoLocker guard(&_lock);
    if (!_init_flag) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "+++++++++++ not init\n");
      return 0;
    }
    path = _disk_path;
    ofs = _offset;
    stamp = _time_stamp;
    generation = _generation;
    // Set before the transfer, so readers count elapsed periods from the moment the device lock is
    // waited for.
    _writing = true;
    _write_began = std::chrono::steady_clock::now();
  }
  // The counter is sign-extended into the 64-bit record.
  qdisk_data_timestamp record;
  // Example: a counter of -1 is written as 0xFFFFFFFFFFFFFFFF.
  record.time_stamp = static_cast<uint64_t>(static_cast<int64_t>(stamp));
  int ret = -1;
  {
    QuvQdiskDeviceHold disk(path, _lock_wait_ms);
    if (disk.held()) ret = qdisk_write(path, ofs, &record, sizeof(record));
  }
  bl::BlAutoLocker guard(&_lock);
  // Each period the write lasted counted as a failure while it was under way;
  // a failure that ends it keeps them (at least one), a success clears them.
  const int periods = FailuresLocked() - _qdisk_abnormal_times;
  _writing = false;
  _write_ended.Broadcast();
  if (ret != 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "WARNNING: qdisk write time stamp failed, errno = %X\n",
                  static_cast<unsigned>(ret));
  }
  if (generation == _generation) {
    if (ret != 0) {
      // Example with a 2000 ms period: a write failing after 5000 ms adds 2, and one failing after
      // 500 ms adds 1.
      _qdisk_abnormal_times += periods > 1 ? periods : 1;
      if (_qdisk_abnormal_times > kFailuresBeforeLoss) _is_access = false;
    } else {
      _qdisk_abnormal_times = 0;
      _is_access = true;
    }
  }
  // Logs every fifth counter value, 0 included.
  if (stamp % 5 == 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "qdisk(%s) write time stamp(%d) offset(%lld) ret %d\n", path.c_str(),
                  stamp, static_cast<long long>(ofs), ret);
  }
  // A re-pointed timer counts on; a forgotten disk starts again from 0.
  if (_init_flag) _time_stamp = static_cast<int>(static_cast<uint32_t>(_time_stamp) + 1u);
  return 0;
}

int QUVAgentQdiskTimer::delQdisk() {
  bl::BlAutoLocker guard(&_lock);
  if (!_init_flag) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "the qdisk has not been set\n");
    return 0;
  }
  // Requested only once, which also keeps the pace from being woken again.
  if (!CheckStop()) StopThread();
  _time_val = 1000;
  _disk_path.clear();
  _offset = 0;
  _init_flag = false;
  _time_stamp = 0;
  // Makes the write under way count for nothing.
  ++_generation;
  return 0;
}

}  // namespace quv

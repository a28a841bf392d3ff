/*
 * Runs the tick given at construction on the thread's loop, then waits one period on a condition
 * that StopThread broadcasts, so a stop cuts the wait short.
 */
#include "quv_agent_monitor.h"

#include "bl_log.h"
#include "quv_log_service.h"
#include "zq_common_error.h"

namespace quv {

// The period is 5000 ms until init changes it.
QuvAgentMonitor::QuvAgentMonitor(Tick tick) : _time_val(5000), _skip_flag(false), _tick(std::move(tick)) {}

QuvAgentMonitor::~QuvAgentMonitor() {
  StopThread();
  JoinThread();
}

int QuvAgentMonitor::init(int time_val) {
  if (time_val < 0) {
    CommonLog(bl::BL_LOG_LEVEL_ERROR, QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN),
              __FILE__, __LINE__, __FUNCTION__, "ERROR: the time_val is wrong input\n");
    return -1;
  }
  _time_val = time_val;
  return 0;
}

int QuvAgentMonitor::do_monitor() {
  if (_tick) _tick();
  return 0;
}

void QuvAgentMonitor::StopThread() {
  bl::BlThread::StopThread();
  bl::BlAutoLocker guard(&_wait_lock);
  _wait_cond.Broadcast();
}

void QuvAgentMonitor::_WaitPeriod() {
  bl::BlAutoLocker guard(&_wait_lock);
  // The stop flag is checked under the same lock StopThread broadcasts under, so a stop requested
  // just before the wait is not missed.
  if (CheckStop()) return;
  // The milliseconds are split for TimedWait: 5000 becomes 5 s and 0 ms, 2500 becomes 2 s and 500
  // ms.
  _wait_cond.TimedWait(_wait_lock, static_cast<unsigned>(_time_val) / 1000,
                       static_cast<unsigned>(_time_val) % 1000);
}

bool QuvAgentMonitor::Run() {
  for (;;) {
    if (CheckStop()) {
      CommonLog(bl::BL_LOG_LEVEL_WARN, QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN),
                __FILE__, __LINE__, __FUNCTION__, "Info: stop monitor thread normal\n");
      return false;
    }
    if (!_skip_flag) do_monitor();
    _WaitPeriod();
  }
}

}  // namespace quv

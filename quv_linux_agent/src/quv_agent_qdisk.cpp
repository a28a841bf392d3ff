#include "quv_agent_qdisk.h"

#include <algorithm>
#include <utility>

#include "quv_message.h"

namespace quv {

namespace {

#define QDISK_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// Asks a thread object to stop; its period wait ends at once.
template <typename Thread>
void AskStop(Thread* object, const char* line) {
  if (object != nullptr && !object->CheckStop()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "%s", line);
    object->StopThread();
  }
}

// Waits for a stopped object's thread until `deadline` and frees the object,
// or leaves it to the keeper; false when it had to be left.
template <typename Thread>
bool EndOrLeave(std::unique_ptr<Thread> object, const char* name, std::chrono::steady_clock::time_point deadline,
                int join_wait_ms) {
  if (!object) return true;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (object->WaitEnded(static_cast<int>(left > 0 ? left : 0))) return true;
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk %s thread did not end within %d ms, left behind\n",
                name, join_wait_ms);
  QuvQdiskKeeper::Instance().Keep(std::move(object));
  return false;
}

// False, with the log line, when the manager's lock was not had in time.
bool Held(const QuvQdiskTimedHold& guard, int wait_ms) {
  if (!guard.held()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk manager is still busy after %d ms\n", wait_ms);
  }
  return guard.held();
}

}  // namespace

QUVAgentQdiskMgr::QUVAgentQdiskMgr(QUVAgentQdiskCmd::StopAll stop_all, int period_ms, int lock_wait_ms,
                                   int join_wait_ms, std::shared_ptr<QuvQdiskPace> pace)
    : _offset(0),
      _init_flag(false),
      _cmd_running(false),
      _gate(std::make_shared<QuvQdiskCmdGate>()),
      _stop_all(std::move(stop_all)),
      _period_ms(period_ms),
      _lock_wait_ms(lock_wait_ms),
      _join_wait_ms(join_wait_ms),
      _pace(std::move(pace)) {}

QUVAgentQdiskMgr::~QUVAgentQdiskMgr() {
  CmdPtr cmd;
  TimerPtr timer;
  {
    // Nothing else calls a manager that is being destroyed; the bound only
    // keeps a stray caller from holding the end up.
    QuvQdiskTimedHold guard(&_lock, _lock_wait_ms);
    destoryAll(&cmd, &timer);
    forget();
  }
  stopThreads(std::move(cmd), std::move(timer), _join_wait_ms);
  QuvQdiskKeeper::Instance().Reap();
}

bool QUVAgentQdiskMgr::is_init() {
  QuvQdiskTimedHold guard(&_lock, _lock_wait_ms);
  return guard.held() && _init_flag;
}

int QUVAgentQdiskMgr::verifyQdisk(const std::string& qdisk_path) {
  bool busy = false;
  return Verify(qdisk_path, &busy);
}

int QUVAgentQdiskMgr::Verify(const std::string& qdisk_path, bool* busy) {
  int ret = -1;
  {
    QuvQdiskBasicIntf io;
    QuvQdiskDeviceHold disk(qdisk_path, _lock_wait_ms);
    *busy = !disk.held();
    if (disk.held()) ret = io.qdisk_validate(qdisk_path);
  }
  if (*busy) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk(%s) is busy, it is not tested\n", qdisk_path.c_str());
    return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
  }
  if (ret != 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quoram disk(%s) is invalidate\n", qdisk_path.c_str());
    return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
  }
  return 0;
}

int QUVAgentQdiskMgr::checkQdisk(void* msg) {
  std::string serial_id;
  int ret = msg != nullptr ? static_cast<QuvMessage*>(msg)->praseQdiskCheckInfo(serial_id)
                           : ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  if (ret != 0) {
    QDISK_TRACE("prase the message error\n");
    return ret;
  }
  char path[kQdiskNameLen] = {0};
  QuvQdiskBasicIntf io;
  ret = io.qdisk_getname(serial_id, path);
  if (ret != 0) {
    QDISK_TRACE("the serial id %s can not get disk_path\n", serial_id.c_str());
    return ret;
  }
  if (verifyQdisk(path) != 0) {
    QDISK_TRACE("the disk path(%s) is invalid\n", path);
    return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
  }
  return 0;
}

int QUVAgentQdiskMgr::addQdisk(void* msg) {
  QuvQdiskInfo info;
  int ret = msg != nullptr ? static_cast<QuvMessage*>(msg)->praseQdiskInfo(&info) : ZQ_ERROR_PARAM_INVALID;
  if (ret != 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: can not prase the message\n");
    return ret;
  }
  char path[kQdiskNameLen] = {0};
  QuvQdiskBasicIntf io;
  ret = io.qdisk_getname(info.serial_id, path);
  if (ret != 0) {
    QDISK_TRACE("the serial id %s can not get disk_path\n", info.serial_id.c_str());
    return ret;
  }
  QuvQdiskKeeper::Instance().Reap();
  // The open test waits for the device, so it runs before the manager is taken.
  bool busy = false;
  const bool opens = Verify(path, &busy) == 0;
  if (busy) {
    // A device still held by a transfer of its own (its path stalled) is not
    // an invalid disk: the add fails, and a heartbeat running on it (or on
    // another disk) goes on.
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: init qdisk failed, the quorum disk assigned is kept\n");
    return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
  }
  CmdPtr cmd;
  TimerPtr timer;
  {
    QuvQdiskTimedHold guard(&_lock, _lock_wait_ms);
    if (!Held(guard, _lock_wait_ms)) return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
    ret = opens ? init(path, info.start_offset, &cmd, &timer) : ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
    if (!opens) {
      _init_flag = false;
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quoram disk(%s) is invalidate\n", path);
      // An earlier disk's threads never run on unowned.
      destoryAll(&cmd, &timer);
      forget();
    }
  }
  stopThreads(std::move(cmd), std::move(timer), _join_wait_ms);
  if (ret != 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: init qdisk failed\n");
    return ret;
  }
  return 0;
}

int QUVAgentQdiskMgr::init(const std::string& disk_path, uint64_t ofs, CmdPtr* cmd, TimerPtr* timer) {
  _init_flag = false;
  int ret = initTimer(disk_path, ofs);
  if (ret != 0) {
    destoryAll(cmd, timer);
    forget();
    return ret;
  }
  _disk_path = disk_path;
  _offset = ofs;
  _init_flag = true;
  return 0;
}

int QUVAgentQdiskMgr::initTimer(const std::string& disk_path, uint64_t ofs) {
  const int wait_ms = kQdiskRepointWaitMs < _lock_wait_ms ? kQdiskRepointWaitMs : _lock_wait_ms;
  if (_pTimer && _pTimer->Repoint(disk_path, ofs, wait_ms)) return 0;
  TimerPtr timer(new QUVAgentQdiskTimer(disk_path, ofs, _period_ms, _lock_wait_ms, _pace));
  if (_pTimer) {
    // A heartbeat inside a write is never re-pointed: its disk may never
    // answer, and the new disk would get no heartbeat. It is left behind, not
    // waited for; the new thread counts on from it.
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk timer thread is stuck in a write, left behind\n");
    AskStop(_pTimer.get(), "stop timer thread.\n");
    timer->ContinueCount(*_pTimer);
    QuvQdiskKeeper::Instance().Keep(std::move(_pTimer));
  }
  if (!timer->StartThread()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk timer thread started failed.\n");
    return -1;
  }
  _pTimer = std::move(timer);
  return 0;
}

int QUVAgentQdiskMgr::initCmd(const std::string& disk_path, uint64_t ofs) {
  if (!_pCmd) {
    _pCmd.reset(new QUVAgentQdiskCmd(disk_path, ofs, _stop_all, _period_ms, _lock_wait_ms, _gate));
    _cmd_running = false;
  }
  return 0;
}

int QUVAgentQdiskMgr::destoryAll(CmdPtr* cmd, TimerPtr* timer) {
  _init_flag = false;
  // Asked to stop under the lock, so neither writes again once it is released.
  AskStop(_pCmd.get(), "stop cmd thread.\n");
  AskStop(_pTimer.get(), "stop timer thread.\n");
  *cmd = std::move(_pCmd);
  *timer = std::move(_pTimer);
  _cmd_running = false;
  return 0;
}

bool QUVAgentQdiskMgr::stopThreads(CmdPtr cmd, TimerPtr timer, int wait_ms) {
  AskStop(cmd.get(), "stop cmd thread.\n");
  AskStop(timer.get(), "stop timer thread.\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  const bool cmd_ended = EndOrLeave(std::move(cmd), "cmd", deadline, wait_ms);
  const bool timer_ended = EndOrLeave(std::move(timer), "timer", deadline, wait_ms);
  return cmd_ended && timer_ended;
}

void QUVAgentQdiskMgr::forget() {
  _disk_path.clear();
  _offset = 0;
  _init_flag = false;
}

int QUVAgentQdiskMgr::delQdisk() { return Remove(_join_wait_ms); }

int QUVAgentQdiskMgr::Remove(int wait_ms) {
  QuvQdiskKeeper::Instance().Reap();
  CmdPtr cmd;
  TimerPtr timer;
  {
    QuvQdiskTimedHold guard(&_lock, _lock_wait_ms);
    if (!Held(guard, _lock_wait_ms)) return -1;
    if (!_init_flag) {
      QDISK_TRACE("the qdisk has not been set\n");
      return 0;
    }
    destoryAll(&cmd, &timer);
    forget();
  }
  // The disk is forgotten either way; a thread left behind may still finish
  // the write it is stuck in, so the removal is not answered as done.
  return stopThreads(std::move(cmd), std::move(timer), wait_ms) ? 0 : -1;
}

int QUVAgentQdiskMgr::checkQdiskStatus() {
  QuvQdiskTimedHold guard(&_lock, _lock_wait_ms);
  if (!guard.held()) {
    QDISK_TRACE("the quorum disk manager is still busy after %d ms\n", _lock_wait_ms);
    return -1;
  }
  if (!_init_flag) return 0;
  if (_disk_path.empty()) {
    QDISK_TRACE("the disk path(%s) is empty\n", _disk_path.c_str());
    return ZQ_ERROR_HA_CLIENT_QDISK_NOT_EXIST;
  }
  if (!_pTimer) {
    QDISK_TRACE("the disk path(%s) timer is nulll\n", _disk_path.c_str());
    return 0;
  }
  if (!_pTimer->GetQdiskAccess()) {
    QDISK_TRACE("the disk path(%s) can't accessable,times(%d)\n", _disk_path.c_str(), _pTimer->getAbnormalTimes());
    return -1;
  }
  return 0;
}

int QUVAgentQdiskMgr::heatbeatDownProc() {
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "INFO: recive heat_beat_down\n");
  QuvQdiskKeeper::Instance().Reap();
  QuvQdiskTimedHold guard(&_lock, _lock_wait_ms);
  if (!Held(guard, _lock_wait_ms)) return -1;
  if (!_init_flag) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "warnning:the quorum disk is not been init.\n");
    return 1;
  }
  // A second loss report of the same outage leaves the running thread alone.
  if (_cmd_running) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "INFO: the quorum disk cmd thread is already running.\n");
    return 0;
  }
  initCmd(_disk_path, _offset);
  if (!_pCmd->StartThread()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk cmd thread started failed.\n");
    return -1;
  }
  _cmd_running = true;
  return 0;
}

int QUVAgentQdiskMgr::heatbeatRecoverProc() {
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "INFO: recive heat beat recover\n");
  QuvQdiskKeeper::Instance().Reap();
  CmdPtr cmd;
  {
    QuvQdiskTimedHold guard(&_lock, _lock_wait_ms);
    if (!Held(guard, _lock_wait_ms)) return -1;
    if (!_init_flag) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk is not been init.\n");
      return 0;
    }
    AskStop(_pCmd.get(), "stop cmd thread.\n");
    cmd = std::move(_pCmd);
    _cmd_running = false;
  }
  return stopThreads(std::move(cmd), TimerPtr(), _join_wait_ms) ? 0 : -1;
}

bool QUVAgentQdiskMgr::waitStopAll() {
  {
    // Asked first: a command thread asked to stop begins no stop-all once
    // the wait below has found none running.
    QuvQdiskTimedHold guard(&_lock, _lock_wait_ms);
    if (Held(guard, _lock_wait_ms)) AskStop(_pCmd.get(), "stop cmd thread.\n");
  }
  return _gate->WaitIdle();
}

void QUVAgentQdiskMgr::closeStopAll() { _gate->Close(std::chrono::steady_clock::now()); }

bool QUVAgentQdiskMgr::shutdown(std::chrono::steady_clock::time_point deadline) {
  closeStopAll();
  // One bound for both waits: the join bound, cut at the owner's deadline.
  const auto begin = std::chrono::steady_clock::now();
  const auto end = std::min(deadline, begin + std::chrono::milliseconds(_join_wait_ms));
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - begin).count();
  Remove(static_cast<int>(wait_ms > 0 ? wait_ms : 0));
  if (_gate->Close(end)) return true;
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:a stop all from the quorum disk still runs in a thread left behind\n");
  return false;
}

}  // namespace quv

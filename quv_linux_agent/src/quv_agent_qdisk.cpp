#include "quv_agent_qdisk.h"

#include "quv_message.h"

namespace quv {

namespace {

#define QDISK_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// Asks a thread object to stop, waits for its thread and frees it. The stop
// wakes its period wait, so this lasts no longer than the transfer or the
// command it is running.
template <typename Thread>
void StopAndFree(std::unique_ptr<Thread>* object, const char* line) {
  if (!(*object)->CheckStop()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "%s", line);
    (*object)->StopThread();
  }
  (*object)->JoinThread();
  object->reset();
}

}  // namespace

QUVAgentQdiskMgr::QUVAgentQdiskMgr(QUVAgentQdiskCmd::StopAll stop_all, int period_ms)
    : _offset(0), _init_flag(false), _cmd_running(false), _stop_all(std::move(stop_all)), _period_ms(period_ms) {}

QUVAgentQdiskMgr::~QUVAgentQdiskMgr() {
  bl::BlAutoLocker guard(&_lock);
  destoryAll();
  forget();
}

bool QUVAgentQdiskMgr::is_init() {
  bl::BlAutoLocker guard(&_lock);
  return _init_flag;
}

int QUVAgentQdiskMgr::verifyQdisk(const std::string& qdisk_path) {
  int ret;
  {
    QuvQdiskBasicIntf io;
    bl::BlAutoLocker disk(&g_qdisk_lock);
    ret = io.qdisk_validate(qdisk_path);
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
  bl::BlAutoLocker guard(&_lock);
  ret = init(path, info.start_offset);
  if (ret != 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: init qdisk failed\n");
    return ret;
  }
  return 0;
}

int QUVAgentQdiskMgr::init(const std::string& disk_path, uint64_t ofs) {
  _init_flag = false;
  int ret = verifyQdisk(disk_path);
  if (ret == 0) ret = initTimer(disk_path, ofs);
  if (ret != 0) {
    if (ret == ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quoram disk(%s) is invalidate\n", disk_path.c_str());
    }
    // An earlier disk's threads never run on unowned.
    destoryAll();
    forget();
    return ret;
  }
  _disk_path = disk_path;
  _offset = ofs;
  _init_flag = true;
  return 0;
}

int QUVAgentQdiskMgr::initTimer(const std::string& disk_path, uint64_t ofs) {
  if (_pTimer) return _pTimer->setTimer(disk_path, ofs);
  _pTimer.reset(new QUVAgentQdiskTimer(disk_path, ofs, _period_ms));
  if (!_pTimer->StartThread()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk timer thread started failed.\n");
    _pTimer.reset();
    return -1;
  }
  return 0;
}

int QUVAgentQdiskMgr::initCmd(const std::string& disk_path, uint64_t ofs) {
  if (!_pCmd) {
    _pCmd.reset(new QUVAgentQdiskCmd(disk_path, ofs, _stop_all, _period_ms));
    _cmd_running = false;
  }
  return 0;
}

int QUVAgentQdiskMgr::destoryAll() {
  _init_flag = false;
  if (_pCmd) StopAndFree(&_pCmd, "stop cmd thread.\n");
  _cmd_running = false;
  if (_pTimer) StopAndFree(&_pTimer, "stop timer thread.\n");
  return 0;
}

void QUVAgentQdiskMgr::forget() {
  _disk_path.clear();
  _offset = 0;
  _init_flag = false;
}

int QUVAgentQdiskMgr::delQdisk() {
  bl::BlAutoLocker guard(&_lock);
  if (!_init_flag) {
    QDISK_TRACE("the qdisk has not been set\n");
    return 0;
  }
  destoryAll();
  forget();
  return 0;
}

int QUVAgentQdiskMgr::checkQdiskStatus() {
  // Busy with an add, a delete or a thread stop: counts as healthy this pass.
  if (!_lock.TryLock()) return 0;
  int ret = 0;
  if (!_init_flag) {
    ret = 0;
  } else if (_disk_path.empty()) {
    QDISK_TRACE("the disk path(%s) is empty\n", _disk_path.c_str());
    ret = ZQ_ERROR_HA_CLIENT_QDISK_NOT_EXIST;
  } else if (!_pTimer) {
    QDISK_TRACE("the disk path(%s) timer is nulll\n", _disk_path.c_str());
  } else if (!_pTimer->GetQdiskAccess()) {
    QDISK_TRACE("the disk path(%s) can't accessable,times(%d)\n", _disk_path.c_str(), _pTimer->getAbnormalTimes());
    ret = -1;
  }
  _lock.Unlock();
  return ret;
}

int QUVAgentQdiskMgr::heatbeatDownProc() {
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "INFO: recive heat_beat_down\n");
  bl::BlAutoLocker guard(&_lock);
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
  bl::BlAutoLocker guard(&_lock);
  if (!_init_flag) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk is not been init.\n");
    return 0;
  }
  if (_pCmd) StopAndFree(&_pCmd, "stop cmd thread.\n");
  _cmd_running = false;
  return 0;
}

}  // namespace quv

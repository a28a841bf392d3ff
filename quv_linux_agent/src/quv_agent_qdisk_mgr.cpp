/*
 * Answers the connection handler's quorum-disk requests. Each request parses its message and looks
 * up the disk by serial id through the injected locator, then probes the device by opening it
 * read-only. addQdisk ends in a refusal even after a successful lookup, so the shown code never
 * sets _init_flag. delQdisk, checkQdiskStatus and the two heartbeat handlers therefore take their
 * uninitialised branches. _lock guards _disk_path, _offset and _init_flag, while parsing and
 * lookups run without it.
 */
#include "quv_agent_qdisk_mgr.h"

#include <fcntl.h>
#include <unistd.h>

#include "bl_log.h"
#include "quv_log_service.h"
#include "quv_message.h"
#include "zq_common_error.h"

// Logs under QUV_STORAGE with the success error string and the call site's file, line and
// function.
#define QDISK_LOG(level, format, ...)                                                                  \
  CommonLog((level), quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN), \
            __FILE__, __LINE__, __FUNCTION__, format, ##__VA_ARGS__)

namespace quv {

QUVAgentQdiskMgr::QUVAgentQdiskMgr()
    : QUVAgentQdiskMgr([](const std::string&) { return std::string(); }) {}

QUVAgentQdiskMgr::QUVAgentQdiskMgr(DiskLocator locator)
    : _locator(std::move(locator)), _offset(0), _init_flag(false) {}

QUVAgentQdiskMgr::~QUVAgentQdiskMgr() { delQdisk(); }

int QUVAgentQdiskMgr::_FindDisk(const std::string& serial_id, std::string* path) {
  // An empty serial id matches no disk.
  std::string found = serial_id.empty() ? std::string() : _locator(serial_id);
  if (found.empty()) return ZQ_ERROR_HA_CLIENT_QDISK_NOT_EXIST;
  // Opening read-only only proves the device can be opened. The descriptor is closed at once, and
  // *path is written only on success.
  int fd = open(found.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
  close(fd);
  *path = found;
  return 0;
}

int QUVAgentQdiskMgr::addQdisk(void* msg) {
  QuvQdiskInfo info;
  if (msg == nullptr || static_cast<QuvMessage*>(msg)->praseQdiskInfo(&info) != 0) {
    // A null or unparsable message gives ZQ_ERROR_PARAM_INVALID here, whereas checkQdisk answers
    // ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE for the same cases.
    return ZQ_ERROR_PARAM_INVALID;
  }
  std::string path;
  int ret = _FindDisk(info.serial_id, &path);
  // Lookup failures are returned as they are, ahead of the refusal.
  if (ret != 0) return ret;
  // Without a heartbeat writer the disk cannot be taken on; refuse rather than
  // claim a quorum disk that nobody writes.
  QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR: quorum disk heartbeat is not available on this host");
  return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
}

int QUVAgentQdiskMgr::checkQdisk(void* msg) {
  std::string serial_id;
  if (msg == nullptr || static_cast<QuvMessage*>(msg)->praseQdiskCheckInfo(serial_id) != 0) {
    return ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  }
  std::string path;
  return _FindDisk(serial_id, &path);
}

int QUVAgentQdiskMgr::delQdisk() {
  bl::BlAutoLocker guard(&_lock);
  // This is a no-op when nothing is assigned, which also covers the destructor's call.
  if (!_init_flag) return 0;
  _disk_path.clear();
  _offset = 0;
  _init_flag = false;
  return 0;
}

int QUVAgentQdiskMgr::checkQdiskStatus() {
  bl::BlAutoLocker guard(&_lock);
  if (!_init_flag) return 0;
  if (_disk_path.empty()) return ZQ_ERROR_HA_CLIENT_QDISK_NOT_EXIST;
  return 0;
}

int QUVAgentQdiskMgr::heatbeatDownProc() {
  QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "INFO: recive heat_beat_down\n");
  bl::BlAutoLocker guard(&_lock);
  if (!_init_flag) {
    QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "WARN: the quorum disk is not been init.\n");
    // Not being initialised is answered with 1 here, while heatbeatRecoverProc logs it and still
    // returns 0.
    return 1;
  }
  return 0;
}

int QUVAgentQdiskMgr::heatbeatRecoverProc() {
  QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "INFO: recive heat beat recover\n");
  bl::BlAutoLocker guard(&_lock);
  if (!_init_flag) {
    QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk is not been init.\n");
  }
  return 0;
}

}  // namespace quv

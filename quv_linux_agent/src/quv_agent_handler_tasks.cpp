// The task commands (walks over the resource managers), the volume requests and
// the periodic checks of the connection handler.
#include <vector>

#include "bl_log.h"
#include "quv_agent.h"
#include "quv_agent_handler.h"
#include "quv_log_service.h"
#include "quv_message.h"
#include "zq_common_error.h"
#include "zq_packet.h"

#define QUV_AGENT_LOG(level, format, ...)                                                              \
  CommonLog((level), quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN), \
            __FILE__, __LINE__, __FUNCTION__, format, ##__VA_ARGS__)

namespace quv {

namespace {
const int kInfo = bl::BL_LOG_LEVEL_INFO;
const int kWarn = bl::BL_LOG_LEVEL_WARN;
const int kError = bl::BL_LOG_LEVEL_ERROR;
// _timeval counts skipped ticks from 0 to 7, so the first pass runs on the ninth tick after a
// reset, about 45 s at 5000 ms. _timeval then stays at 8, so every later tick runs a pass until a
// pause resets it.
const int kQuietTicks = 7;
// Consecutive bad quorum-disk statuses that are only logged before one is reported.
const int kQdiskFailuresBeforeReport = 5;
}  // namespace

// Adds in table order. The first failure ends the walk and clears every manager's task list, the
// ones that succeeded included, so no partial task is kept.
int QUVAgentHandler::dispathAddTaskInfo(void* msg) {
  int ret = 0;
  for (int i = 0; i < QUV_AGENT_RES_TYPE_BUTT; ++i) {
    QUV_AGENT_LOG(kInfo, "Add task res(%d) begin\n", i);
    ret = _res_mgr[i]->addTaskRes(msg);
    QUV_AGENT_LOG(kInfo, "Add task res(%d) end, ret = %d\n", i, ret);
    if (ret != 0) {
      QUV_AGENT_LOG(kError, "Error: add res type(%d) failed,ret = %d", i, ret);
      break;
    }
  }
  if (ret != 0) {
    for (QuvAgentResMgr* mgr : _res_mgr) mgr->clearTaskList();
  }
  return ret;
}

// Same shape as the add: the first failure stops the walk and clears all task lists.
int QUVAgentHandler::dispatchDelTaskInfo(void* msg) {
  int ret = 0;
  for (int i = 0; i < QUV_AGENT_RES_TYPE_BUTT; ++i) {
    QUV_AGENT_LOG(kInfo, "Delete task res(%d) begin\n", i);
    ret = _res_mgr[i]->delTaskRes(msg);
    QUV_AGENT_LOG(kInfo, "Delete task res(%d) end, ret=%d\n", i, ret);
    if (ret != 0) {
      QUV_AGENT_LOG(kError, "Error: del res type(%d) failed,ret = %d", i, ret);
      break;
    }
  }
  if (ret != 0) {
    for (QuvAgentResMgr* mgr : _res_mgr) mgr->clearTaskList();
  }
  return ret;
}

int QUVAgentHandler::dispathStopTaskInfo(void* msg) {
  // The registry entry lives as long as this object, so CheckSourceStatus sees the stop through
  // Pausing and ClosePass. A failure here clears no task list.
  QuvWalkRegistry::Walk walking(&_walks, msg, QuvWalkRegistry::kStartOrStop);
  int ret = 0;
  // Stops in table order: NIC, storage, service, iSCSI.
  for (int i = 0; i < QUV_AGENT_RES_TYPE_BUTT; ++i) {
    QUV_AGENT_LOG(kInfo, "Stop task res(%d) begin\n", i);
    ret = _res_mgr[i]->StopRes(msg);
    QUV_AGENT_LOG(kInfo, "Stop task res(%d) end, ret=%d\n", i, ret);
    if (ret != 0) {
      QUV_AGENT_LOG(kError, "Error: stop res type(%d) failed,ret = %d", i, ret);
      break;
    }
  }
  return ret;
}

int QUVAgentHandler::dispathStartTaskInfo(void* msg) {
  QuvWalkRegistry::Walk walking(&_walks, msg, QuvWalkRegistry::kStartOrStop);
  // Starts in reverse table order: iSCSI, service, storage, NIC. The first failure returns at
  // once.
  for (int i = QUV_AGENT_RES_TYPE_BUTT - 1; i >= 0; --i) {
    QUV_AGENT_LOG(kInfo, "Start task res(%d) begin\n", i + 1);
    int ret = _res_mgr[i]->StartRes(msg);
    QUV_AGENT_LOG(kInfo, "Start task res(%d) end, ret=%d\n", i + 1, ret);
    if (ret != 0) {
      QUV_AGENT_LOG(kError, "Error: start res type(%d) failed,ret = %d", i, ret);
      return ret;
    }
  }
  return 0;
}

int QUVAgentHandler::dispathRequestSourceStatus(void* msg) {
  int ret = 0;
  for (int i = 0; i < QUV_AGENT_RES_TYPE_BUTT; ++i) {
    QUV_AGENT_LOG(kInfo, "Get task res(%d) begin\n", i);
    ret = _res_mgr[i]->checkResIsNormal(msg);
    QUV_AGENT_LOG(kInfo, "Get task res(%d) end, ret=%d\n", i, ret);
    // Stops at the first manager reporting a problem; the reply is shown only when all are normal.
    if (ret != 0) break;
  }
  if (ret == 0) static_cast<QuvMessage*>(msg)->showWriteMessage();
  QUV_AGENT_LOG(kInfo, "INFO: dispathRequestSourceStatus end,ret = %d", ret);
  return ret;
}

int QUVAgentHandler::dispatchScriptInfo(void* msg) {
  for (int i = 0; i < QUV_AGENT_RES_TYPE_BUTT; ++i) {
    // Every manager must create its script; the first failure ends the walk.
    int ret = _res_mgr[i]->createScript(msg);
    if (ret != 0) {
      QUV_AGENT_LOG(kError, "Error: create script res type(%d) failed,ret = %d", i, ret);
      return ret;
    }
  }
  return 0;
}

int QUVAgentHandler::stopAllTask() { return StopAllIn(_res_mgr); }

// Static, so the quorum-disk command thread can run it over its own copy of the table without the
// handler; the first failing manager ends it.
int QUVAgentHandler::StopAllIn(const ResMgrTable& managers) {
  for (int i = 0; i < QUV_AGENT_RES_TYPE_BUTT; ++i) {
    int ret = managers[i]->stopAllRes();
    if (ret != 0) {
      QUV_AGENT_LOG(kError, "Error: stop all res type(%d) failed,ret = %d", i, ret);
      return ret;
    }
  }
  return 0;
}

int QUVAgentHandler::clearAllInfo() {
  // The quorum disk is dropped before the task lists are cleared.
  _qdisk_mgr.delQdisk();
  for (QuvAgentResMgr* mgr : _res_mgr) mgr->clearTaskList();
  return 0;
}

// ---- volume requests ----

int QUVAgentHandler::dispathCheckVolume(void* msg) {
  // Uses the separate storage manager, not the table's storage manager, so a check touches no task
  // disks.
  int ret = _storage_mgr.checkVolumeList(msg);
  if (ret != 0) QUV_AGENT_LOG(kError, "Error: storage can not proc the task msg,ret = %d", ret);
  return ret;
}

int QUVAgentHandler::dispathMountVolume(void* msg) {
  // Registered as a volume walk; the header says only starts and stops pause the periodic check.
  QuvWalkRegistry::Walk walking(&_walks, msg, QuvWalkRegistry::kVolume);
  int ret = _storage_mgr.mountSelectVolume(msg);
  if (ret != 0) QUV_AGENT_LOG(kError, "Error: storage can not proc the task msg,ret = %d", ret);
  return ret;
}

int QUVAgentHandler::dispathDeleteVolume(void* msg) {
  QuvWalkRegistry::Walk walking(&_walks, msg, QuvWalkRegistry::kVolume);
  int ret = _storage_mgr.deleteSelectVolume(msg);
  if (ret != 0) QUV_AGENT_LOG(kError, "Error: storage can not proc the task msg,ret = %d", ret);
  return ret;
}

// ---- periodic checks ----

int QUVAgentHandler::CheckSourceStatus() {
  // A start or stop under way resets the quiet count, so a pass comes at the earliest nine ticks
  // after the walks end.
  if (_walks.Pausing() > 0) {
    _timeval = 0;
    return 0;
  }
  if (_timeval <= static_cast<uint32_t>(kQuietTicks)) {
    ++_timeval;
    return 0;
  }
  QuvMessage report;
  report.quvagentInitMsg(2, 0);
  // Walks that run between OpenPass and ClosePass name the resources whose findings are dropped.
  const uint64_t pass = _walks.OpenPass();
  bool abnormal = false;
  int ret = 0;
  // Every manager is checked even after one fails; ret keeps only the last manager's result.
  for (QuvAgentResMgr* mgr : _res_mgr) {
    ret = mgr->checkLoaclResIsNormal(&report);
    if (ret != 0) abnormal = true;
  }
  // What the pass saw of a resource before a start, a stop or a volume request
  // changed it is no finding; the next pass judges it again.
  size_t left = 0;
  const size_t dropped = QuvDropFindingsOf(_walks.ClosePass(pass), &report, &left);
  if (dropped != 0) {
    QUV_AGENT_LOG(kWarn,
                  "a task start, stop or volume request ran during the periodic check: %d findings of the resources "
                  "it names are not sent",
                  static_cast<int>(dropped));
    // When every finding was dropped, nothing is reported.
    if (left == 0) abnormal = false;
  }
  if (abnormal) sendMsgToClient(&report);
  // The quorum disk is checked only on ticks that ran a pass, never on quiet or paused ones.
  CheckQdiskStatus();
  return ret;
}

int QUVAgentHandler::CheckQdiskStatus() {
  int status = _qdisk_mgr.checkQdiskStatus();
  if (status == 0) {
    check_qdisk_wrong_status_times = 0;
    return 0;
  }
  // Failures 1 to 5 raise the counter from 0 to 5 and are only logged; the sixth consecutive one
  // reports. The counter is not reset, so each later failure reports until a status of 0.
  if (check_qdisk_wrong_status_times >= kQdiskFailuresBeforeReport) {
    QUV_AGENT_LOG(kWarn, "Detected %d anomalies for the qdisk status, report qdisk error to server",
                  kQdiskFailuresBeforeReport);
    QuvMessage report;
    report.quvagentInitMsg(3, 0);
    report.quvagentAddErrorCode(status);
    std::string text = report.quvagentGetWriteString();
    // Sent unsolicited with sequence 0, NUL included.
    sendBuf(0, ZQ_MT_DATA, &text[0], static_cast<int>(text.size()) + 1);
    return status;
  }
  QUV_AGENT_LOG(kWarn, "Detected %d anomalies for the qdisk status, not report to server",
                check_qdisk_wrong_status_times);
  ++check_qdisk_wrong_status_times;
  return 0;
}

int QUVAgentHandler::sendMsgToClient(void* msg) {
  QuvMessage* message = static_cast<QuvMessage*>(msg);
  message->showWriteMessage();
  std::string text = message->quvagentGetWriteString();
  // Sent with sequence 0, NUL included; the result is always 0.
  sendBuf(0, ZQ_MT_DATA, &text[0], static_cast<int>(text.size()) + 1);
  return 0;
}

// ---- reaching the handler of the process-wide agent ----

namespace QuvAgentHandlerInerIntf {

// These free functions reach the handler through the agent singleton; this stop-all walks the
// handler's own table, not the command thread's copy.
int StopAllResInTask() { return bl::BlSingleton<QUVAgent>::Instance().GetEventHandler()->stopAllTask(); }

int DoMonitor() { return bl::BlSingleton<QUVAgent>::Instance().GetEventHandler()->CheckSourceStatus(); }

int getDiskPathBySerialId(const std::string& serial_id, std::string& disk_path) {
  return bl::BlSingleton<QUVAgent>::Instance().GetEventHandler()->getDiskPathBySerialId(serial_id, disk_path);
}

}  // namespace QuvAgentHandlerInerIntf

}  // namespace quv

/*
 * Implements the connection handler. The constructor builds the manager table and starts the
 * monitor thread, and Init binds the agent and initialises the managers. Close and error events
 * move the quorum-disk manager's heartbeat to down, and connect events move it back to recovered.
 * Each received packet is unwrapped, parsed into a QuvMessage and dispatched by control type and
 * code, and it is always answered with an ACK carrying the reply text. Shutdown stops the monitor
 * before the quorum-disk manager; the destructor frees the managers only when no stop-all is left
 * running.
 */
#include "quv_agent_handler.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "bf_client.h"
#include "bl_log.h"
#include "bl_sysinfo.h"
#include "quv_agent.h"
#include "quv_agent_envelope.h"
#include "quv_agent_iscsi_node_mgr.h"
#include "quv_agent_nic_mgr.h"
#include "quv_agent_service_mgr.h"
#include "quv_agent_storage_mgr.h"
#include "quv_log_service.h"
#include "quv_message.h"
#include "zq_agent_config.h"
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

QuvMessage* AsMessage(void* msg) { return static_cast<QuvMessage*>(msg); }

// Slots are indexed by resource type; these heap objects pass to the handler, whose destructor
// deletes them.
QUVAgentHandler::ResMgrTable DefaultManagers() {
  QUVAgentHandler::ResMgrTable table;
  // Entry order of creation: virtual IPs, storage, services, iSCSI targets.
  table[QUV_AGENT_RES_TYPE_NIC] = new QuvAgentNicMgr();
  table[QUV_AGENT_RES_TYPE_STORAGE] = new QuvAgentStorageMgr();
  table[QUV_AGENT_RES_TYPE_SERVICE] = new QuvAgentServiceMgr();
  table[QUV_AGENT_RES_TYPE_ISCSI] = new QuvISCSINodeMgr();
  return table;
}

}  // namespace

// Uses the default quorum-disk bounds and a tick that reaches the handler through the process-wide
// agent singleton every 5000 ms.
QUVAgentHandler::QUVAgentHandler()
    : QUVAgentHandler(DefaultManagers(), QuvAgentMonitor::Tick(&QuvAgentHandlerInerIntf::DoMonitor), 5000) {}

QUVAgentHandler::QUVAgentHandler(const ResMgrTable& managers, QuvAgentMonitor::Tick tick, int period_ms,
                                 int qdisk_period_ms, int qdisk_lock_wait_ms, int qdisk_join_wait_ms,
                                 std::shared_ptr<QuvQdiskPace> qdisk_pace)
    : _timeval(0),
      _quv_agent(nullptr),
      _bfclient(nullptr),
      // The command thread's stop-all walks this handler's managers. It holds
      // its own copy of the table: a command thread left behind stuck may run
      // it after the handler is gone (Shutdown then leaves the managers).
      _qdisk_mgr([managers]() { return StopAllIn(managers); }, qdisk_period_ms, qdisk_lock_wait_ms,
                 qdisk_join_wait_ms, std::move(qdisk_pace)),
      _res_mgr(managers),
      check_qdisk_wrong_status_times(0),
      _monitor_chcek(std::move(tick)),
      _stop_all_left(false),
      _shut_down(false) {
  // The monitor runs from construction on, before Init; only Shutdown stops and joins it.
  _monitor_chcek.init(period_ms);
  _monitor_chcek.StartThread();
}

QUVAgentHandler::~QUVAgentHandler() {
  Shutdown();
  // Set by Shutdown when the quorum-disk manager could not end its stop-all by the deadline;
  // deleting the managers then would leave that thread walking freed objects.
  if (_stop_all_left) {
    // A stop-all from the quorum disk still walks them in a thread left behind.
    QUV_AGENT_LOG(kError, "the resource managers are left in place for a stop all that still runs");
    return;
  }
  // Taken by reference so each slot is nulled once its manager is deleted.
  for (QuvAgentResMgr*& mgr : _res_mgr) {
    delete mgr;
    mgr = nullptr;
  }
}

// Closing stop-all first lets a handshake blocked in waitStopAll return, so the framework's client
// thread is not held when it is stopped.
void QUVAgentHandler::BeginShutdown() { _qdisk_mgr.closeStopAll(); }

void QUVAgentHandler::Shutdown() { Shutdown(std::chrono::steady_clock::time_point::max()); }

void QUVAgentHandler::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // The shell, the agent's destructor and this object's own each call it:
  // the stop has one deadline, not one per call.
  if (_shut_down) return;
  // The monitor is joined before the quorum-disk manager shuts down, so no tick can call
  // CheckQdiskStatus on a disk manager that is stopping.
  _shut_down = true;
  _monitor_chcek.StopThread();
  _monitor_chcek.JoinThread();
  // False means a stop-all still runs past the deadline; the destructor reads the flag.
  if (!_qdisk_mgr.shutdown(deadline)) _stop_all_left = true;
}

// With a null agent _bfclient stays null and _Deliver refuses every send.
bool QUVAgentHandler::Init(QUVAgent* agent) {
  _quv_agent = agent;
  _bfclient = agent != nullptr ? agent->GetBfClient() : nullptr;
  for (QuvAgentResMgr* mgr : _res_mgr) {
    // Returns false at the first manager whose init fails; the managers before it stay initialised
    // and the later ones are not touched.
    if (!mgr->init()) return false;
  }
  return true;
}

// ---- connection events ----

void QUVAgentHandler::OnConnect() {
  // A stop-all read from the quorum disk while the link was down may still be
  // stopping resources: the server hears from the agent once it has ended.
  if (!_qdisk_mgr.waitStopAll()) {
    // waitStopAll fails once BeginShutdown has closed stop-all.
    QUV_AGENT_LOG(kWarn, "the agent is stopping, no handshake is sent");
    return;
  }
  QuvMessage msg;
  // The handshake holds host information, connection addresses and every manager's scanned
  // resources. clearAllInfo then drops the quorum disk and every task list, so no task state from
  // before this connection is kept.
  msg.quvagentInitMsg(1, 0);
  ScanClientInfo(&msg);
  const std::string text = msg.quvagentGetWriteString();
  clearAllInfo();
  std::vector<char> framed;
  // Sent with sequence 0; the +1 puts the text's NUL into the payload.
  bool sent = QuvFrameEnvelope(ZQ_MT_HANDSHAKE, text.c_str(), static_cast<int>(text.size()) + 1, &framed) &&
              _Deliver(0, framed.data(), static_cast<int>(framed.size()));
  if (sent) {
    QUV_AGENT_LOG(kInfo, "send hand shak to server success");
  } else {
    QUV_AGENT_LOG(kError, "send handshak to server failed");
  }
  // Runs whether or not the handshake was sent.
  _qdisk_mgr.heatbeatRecoverProc();
}

// Every packet is acknowledged with its remote sequence. When it is too short, or not a control
// message, out stays empty and the ACK carries a single NUL byte.
void QUVAgentHandler::OnGetData(fw::IClientTask* task) {
  std::string out;
  int ret = -1;
  int type = 0;
  int len = 0;
  const char* text = nullptr;
  size_t text_len = 0;
  bool terminated = false;
  // A body too short for both headers is answered empty, never read.
  if (QuvViewEnvelope(task->GetData(), task->GetDataLen(), &type, &len, &text, &text_len, &terminated)) {
    if (type == ZQ_MT_CONTROL) {
      QUV_AGENT_LOG(kInfo, "Control message from QUV server");
      // The text is read where it lies; only a text that runs to the body's end
      // needs a terminated copy.
      std::string copy;
      if (!terminated) copy.assign(text, text_len);
      // len is the header's field, not the text's length; ctlMsgHandler only requires it to be at
      // least 1.
      ret = ctlMsgHandler(const_cast<char*>(terminated ? text : copy.c_str()), len, &out);
    } else {
      QUV_AGENT_LOG(kError, "Error: OnGetData can not parse the msg type %d", type);
    }
  }
  // ret stays -1 for a short body or a type other than control.
  if (ret != 0) {
    std::printf("Error OnGetData handle failed\n");
    std::fflush(stdout);
  }
  sendBuf(static_cast<int>(task->GetRemoteSequence()), ZQ_MT_ACK, const_cast<char*>(out.c_str()),
          static_cast<int>(out.size()) + 1);
}

void QUVAgentHandler::OnClose(fw::IClientTask* task) {
  (void)task;
  // Close and error take the same heartbeat-down path.
  _qdisk_mgr.heatbeatDownProc();
  QUV_AGENT_LOG(kWarn, "Connection close");
}

void QUVAgentHandler::OnLinkReport(const fw::BfLinkReport& report) {
  QUV_AGENT_LOG(report.up ? kInfo : kWarn, "%s", fw::BfLinkReportText(report).c_str());
}

void QUVAgentHandler::OnError(fw::IClientTask* task) {
  (void)task;
  _qdisk_mgr.heatbeatDownProc();
  QUV_AGENT_LOG(kWarn, "Connection error");
}

bool QUVAgentHandler::_Deliver(uint64_t sequence, const void* data, int len) {
  // False both when no client was bound and when the client refuses the data.
  return _bfclient != nullptr && _bfclient->SendData(sequence, data, len);
}

void QUVAgentHandler::sendBuf(int seq_no, int type, void* data, int data_len) {
  std::vector<char> framed;
  // The sequence number reaches the packet header sign-extended.
  const uint64_t sequence = static_cast<uint64_t>(static_cast<int64_t>(seq_no));
  if (!QuvFrameEnvelope(type, data, data_len, &framed) ||
      !_Deliver(sequence, framed.data(), static_cast<int>(framed.size()))) {
    QUV_AGENT_LOG(kError, "send data to server failed,the msg body is:%s",
                  data != nullptr ? static_cast<const char*>(data) : "");
  }
}

// ---- requests ----

int QUVAgentHandler::ctlMsgHandler(char* msg, int len, std::string* outbuf) {
  // Returns -1 only when the message cannot be parsed. Once it is parsed, any handler result, an
  // unknown type included, becomes the reply's error code and the return is 0.
  if (len < 1 || msg == nullptr) return -1;
  QuvMessage message;
  message.pushMessage(msg);
  message.showMessage();
  if (message.praseCtrlMsgHead() != 0) {
    QUV_AGENT_LOG(kError, "Error: failed to praseCtrlMsgHead\n");
    return -1;
  }
  if (message.quvagentInitMsg() != 0) {
    QUV_AGENT_LOG(kError, "Error: failed to quvagentInitMsg\n");
    return -1;
  }
  const int type = message.getMessageHead()->ctrl_type;
  const int code = message.getMessageHead()->ctrl_code;
  std::printf("==========control_type %d control_code %d\n", type, code);
  std::fflush(stdout);
  int ret;
  // Type 1 goes to the service handler and type 4 to the client handler.
  if (type == 1) {
    ret = ctlMsgServiceHandler(&message);
    QUV_AGENT_LOG(kInfo, "control_type %d control_code %d\n", type, code);
  } else if (type == 4) {
    ret = ctlMsgClientHandler(&message);
    QUV_AGENT_LOG(kInfo, "control_type %d control_code %d\n", type, code);
  } else {
    QUV_AGENT_LOG(kError, "can not handle the type %d\n", type);
    ret = ZQ_ERROR_HA_CLIENT_UNKOWN;
  }
  message.quvagentAddErrorCode(ret);
  message.showWriteMessage();
  *outbuf = message.quvagentGetWriteString();
  return 0;
}

int QUVAgentHandler::ctlMsgServiceHandler(void* msg) {
  const int code = AsMessage(msg)->getMessageHead()->ctrl_code;
  // Only code 3 is handled; any failure of dispatchScriptInfo collapses to one error code.
  if (code == 3) {
    return dispatchScriptInfo(msg) != 0 ? ZQ_ERROR_HA_CLIENT_CREATE_SCRIPT_FAIL : 0;
  }
  QUV_AGENT_LOG(kError, "Error: can not handle the service ctrl code %d", code);
  return ZQ_ERROR_HA_CLIENT_UNKOWN;
}

int QUVAgentHandler::ctlMsgClientHandler(void* msg) {
  const int code = AsMessage(msg)->getMessageHead()->ctrl_code;
  int ret;
  // Codes 2 to 4 go to the quorum-disk manager. Code 7 and codes outside 1 to 13 return at once
  // through default, without the failure log below.
  switch (code) {
    case 1: ret = ScanClientInfo(msg); break;
    case 2: ret = _qdisk_mgr.checkQdisk(msg); break;
    case 3: ret = _qdisk_mgr.addQdisk(msg); break;
    case 4: ret = _qdisk_mgr.delQdisk(); break;
    case 5: ret = dispathAddTaskInfo(msg); break;
    case 6: ret = dispatchDelTaskInfo(msg); break;
    case 8: ret = dispathStopTaskInfo(msg); break;
    case 9: ret = dispathStartTaskInfo(msg); break;
    case 10: ret = dispathRequestSourceStatus(msg); break;
    case 11: ret = dispathDeleteVolume(msg); break;
    case 12: ret = dispathMountVolume(msg); break;
    case 13: ret = dispathCheckVolume(msg); break;
    default:
      QUV_AGENT_LOG(kError, "Error: can't handle the contrl_code %d\n", code);
      return ZQ_ERROR_HA_CLIENT_UNKOWN;
  }
  if (ret != 0) {
    // The result is logged in hex.
    QUV_AGENT_LOG(kError, "Error: proc control code(%d) failed,ret = %x\n", code, static_cast<unsigned>(ret));
  }
  return ret;
}

int QUVAgentHandler::ScanClientInfo(void* msg) {
  QuvMessage* message = AsMessage(msg);
  // Host name, OS type and master and slave addresses (empty without a client) come first; then
  // each manager appends its resources in table order. The result is always 0.
  QuvHostBasicInfo host;
  {
    ZqSysConfig config;
    host.client_name = config.GetClientName();
  }
  host.os_type = bl::BlSysInfo::GetOsType();
  message->quvagentWriteHostInfo(&host);
  std::string master;
  std::string slave;
  if (_bfclient != nullptr) {
    master = _bfclient->GetMasterIP();
    slave = _bfclient->GetSlaveIP();
  }
  message->quvagentWriteConnectIpInfo(master, slave);
  for (QuvAgentResMgr* mgr : _res_mgr) mgr->scanAllRes(msg);
  return 0;
}

int QUVAgentHandler::getDiskPathBySerialId(const std::string& serial_id, std::string& disk_path) {
  (void)serial_id;
  (void)disk_path;
  return 0;
}

}  // namespace quv

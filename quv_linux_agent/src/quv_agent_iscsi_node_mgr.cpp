/*
 * Drives the host's iSCSI initiator for HA tasks. Each request reads a target list from the
 * message; start and stop run login or logout on each target in order and stop at the first
 * failure. Status requests and the periodic check call checkOneIscsiNodeStatus. It lists sessions
 * at the fixed target address and port, runs discovery only when the name is missing, and then
 * lists again. Add, delete, clear and stop-all keep revision-stamped entries under the base's
 * metadata lock, while the periodic check works on a copy through QuvCheckPass. Every initiator
 * call goes through the one bl::iscsi_manager built with the node folder.
 */
#include "quv_agent_iscsi_node_mgr.h"

#include <utility>

#include "bl_log.h"
#include "bl_storage_mgr.h"
#include "quv_agent_shell_linux.h"
#include "quv_log_service.h"
#include "quv_message.h"
#include "zq_agent_config.h"
#include "zq_common_error.h"

namespace quv {

namespace {

// Logs under the storage module with an empty tag, a fixed error text and the caller's file, line
// and function.
#define ISCSI_LOG(level, ...)                                                                \
  CommonLog(level, quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(0, 0), __FILE__, __LINE__, \
            __FUNCTION__, __VA_ARGS__)

const int kInfo = bl::BL_LOG_LEVEL_INFO;
const int kWarn = bl::BL_LOG_LEVEL_WARN;
const int kError = bl::BL_LOG_LEVEL_ERROR;

// Time the initiator gets to bring up the disks of new sessions before the
// storage manager of the same start looks for them.
const int kAfterLoginWaitMs = 5000;

// A default-built ZqSysConfig is read on each call, but only the default constructor calls this,
// so the address is fixed for the object's life.
std::string ServerAddressFromSharedFile() {
  ZqSysConfig config;
  return config.GetServerIP();
}

// A target that may reach the initiator: a well-formed name and port.
bool IsUsable(const QuvIScsiTgtInfo& node) {
  return bl::iscsi_manager::IsValidTargetName(node.targetIQN) && bl::iscsi_manager::IsValidPort(node.sock);
}

// Logs why a target may not be logged in or out.
bool MayReachInitiator(const QuvIScsiTgtInfo& node) {
  // An empty name is refused here with its own message, before the format checks run.
  if (node.targetIQN.empty()) {
    ISCSI_LOG(kError, "the node target name is null");
    return false;
  }
  if (!IsUsable(node)) {
    ISCSI_LOG(kError, "the node target name or port(%d) is not valid", node.sock);
    return false;
  }
  return true;
}

QuvMessage* AsMessage(void* msg) { return static_cast<QuvMessage*>(msg); }

// What the checks read of a task entry.
bool SameTask(const QuvIScsiTgtInfo& a, const QuvIScsiTgtInfo& b) {
  // Passed to QuvStampIfChanged as the comparison; the name is left out because entries are
  // matched by name before this is used, and current_status is not compared.
  return a.sock == b.sock && a.expected_status == b.expected_status;
}

// The message's "iscsi_info"; the reader's code, logged with `error_text`, when
// it cannot be read.
int ReadTargets(void* msg, std::vector<QuvIScsiTgtInfo>* list, const char* error_text) {
  // praseIscsiInfo fills the caller's list; a nonzero code is returned unchanged, so callers
  // answer with the reader's code rather than a login or logout code.
  int ret = AsMessage(msg)->praseIscsiInfo(*list);
  if (ret != 0) ISCSI_LOG(kError, "%s", error_text);
  return ret;
}

}  // namespace

// The empty Sleeper passed here makes the delegated constructor pick the stop-aware wait.
QuvISCSINodeMgr::QuvISCSINodeMgr() : QuvISCSINodeMgr(ServerAddressFromSharedFile(), Sleeper()) {}

QuvISCSINodeMgr::QuvISCSINodeMgr(const std::string& target_ip_addr, Sleeper sleeper, const std::string& node_dir)
    : _target_ip_addr(target_ip_addr),
      _iscis_mgt(node_dir),
      _sleep(sleeper ? std::move(sleeper) : Sleeper([](int ms) { QuvScriptStop::Wait(ms); })) {}

QuvISCSINodeMgr::~QuvISCSINodeMgr() = default;

int QuvISCSINodeMgr::scanAllRes(void* /*msg*/) { return 0; }

// ---- one target ----

int QuvISCSINodeMgr::LogInIscsiNode(QuvIScsiTgtInfo node) {
  // A refused name or port answers 1 before any initiator call.
  if (!MayReachInitiator(node)) return 1;
  std::vector<bl::iscsiInfo> list;
  // Sessions are listed towards the target address on this target's port only; a failed listing is
  // the one path here that answers -1.
  if (_iscis_mgt.getSessionList(_target_ip_addr, list, false, node.sock) != 0) {
    ISCSI_LOG(kError, "excute func iscsi get session info falied\n");
    return -1;
  }
  // An online session of the same name ends the call with 0, so a repeated start does no second
  // login; an offline one falls through to discovery and login.
  for (const bl::iscsiInfo& info : list) {
    if (info.targetName == node.targetIQN && info.status == bl::ISCSI_NODE_STATUS_ONLINE) {
      ISCSI_LOG(kError, "the iscsi target(%s) already online\n", node.targetIQN.c_str());
      return 0;
    }
  }
  // Discovery at the target address and port comes before the login; either failing answers 1 and
  // leaves nothing to undo.
  if (_iscis_mgt.discoveryIscsiTargetPortal(_target_ip_addr, node.sock) != 0) {
    ISCSI_LOG(kError, "the discovery target is failed");
    return 1;
  }
  if (_iscis_mgt.loginIscsiTargetPortal(node.targetIQN, node.sock) != 0) {
    ISCSI_LOG(kError, "the login node %s is failed", node.targetIQN.c_str());
    return 1;
  }
  // Neither disk step's result is checked: once the login succeeded the call answers 0.
  std::vector<int> disks;
  _iscis_mgt.getAllDiskNumberInNode(node.targetIQN, disks);
  _modifyDiskInfoAndOffline(disks);
  return 0;
}

int QuvISCSINodeMgr::LogOutIscsiNode(QuvIScsiTgtInfo node) {
  if (!MayReachInitiator(node)) return 1;
  // The port and the true flag go to the initiator layer as given; any nonzero answer becomes 1.
  if (_iscis_mgt.logoutIscsiTargetPortal(node.targetIQN, true, node.sock) != 0) {
    ISCSI_LOG(kError, "the logout node %s is failed", node.targetIQN.c_str());
    return 1;
  }
  return 0;
}

int QuvISCSINodeMgr::checkIscsiStatusFromLocalList(QuvIScsiTgtInfo& node, const std::vector<bl::iscsiInfo>& list,
                                                   bool* found) {
  *found = false;
  // Reset first, so a target absent from the list, or one the checks refuse, ends as not available
  // with found false.
  node.current_status = HA_RES_STATUS_NOT_AVAILABLE;
  // A name that could reach no command matches no node either.
  if (!IsUsable(node)) return 0;
  for (const bl::iscsiInfo& info : list) {
    // Matched by name only, since the listing was taken for this port already; the first match
    // wins.
    if (info.targetName == node.targetIQN) {
      node.current_status = static_cast<uint32_t>(_getIscsiNodeSourceStatus(info.status));
      *found = true;
      break;
    }
  }
  return 0;
}

int QuvISCSINodeMgr::checkOneIscsiNodeStatus(QuvIScsiTgtInfo& node) {
  // Overwrites ip_addr with the fixed target address, so the reply shows where the target was
  // looked for rather than what the server sent.
  node.ip_addr = _target_ip_addr;
  // An empty name is only logged; the lookup still runs and ends as not available.
  if (node.targetIQN.empty()) ISCSI_LOG(kInfo, "the iscsi node iqn name is null");
  std::vector<bl::iscsiInfo> list;
  if (_iscis_mgt.getSessionList(_target_ip_addr, list, false, node.sock) != 0) {
    ISCSI_LOG(kError, "excute func iscsi get session info falied\n");
    return -1;
  }
  bool found = false;
  // First pass: a target already in the session listing needs no discovery.
  checkIscsiStatusFromLocalList(node, list, &found);
  if (found) {
    ISCSI_LOG(kError, "find target(%s)\n", node.targetIQN.c_str());
    return 0;
  }
  // Only a target missing from the listing triggers discovery and a second listing; if it is still
  // missing, current_status stays not available and the call still answers 0.
  if (_iscis_mgt.discoveryIscsiTargetPortal(_target_ip_addr, node.sock) != 0) {
    ISCSI_LOG(kError, "discovery target ip:%s-port:%d node failed", _target_ip_addr.c_str(), node.sock);
    return -1;
  }
  // The first listing is dropped so the second lookup sees only the fresh one.
  list.clear();
  if (_iscis_mgt.getSessionList(_target_ip_addr, list, false, node.sock) != 0) {
    ISCSI_LOG(kError, "excute func iscsi get session info falied\n");
    return -1;
  }
  checkIscsiStatusFromLocalList(node, list, &found);
  return 0;
}

int QuvISCSINodeMgr::_getIscsiNodeSourceStatus(int node_status) {
  // Initiator offline maps to not running and online to running; any other state code maps to not
  // available.
  switch (node_status) {
    case bl::ISCSI_NODE_STATUS_OFFLINE: return HA_RES_STATUS_NOT_RUNNING;
    case bl::ISCSI_NODE_STATUS_ONLINE: return HA_RES_STATUS_RUNNING;
    default: return HA_RES_STATUS_NOT_AVAILABLE;
  }
}

int QuvISCSINodeMgr::_modifyDiskInfoAndOffline(const std::vector<int>& /*disk_list*/) { return 0; }

// ---- requests on the message's list ----

int QuvISCSINodeMgr::StartRes(void* msg) {
  std::vector<QuvIScsiTgtInfo> list;
  // A parse failure returns the reader's code and logs in nothing.
  int ret = ReadTargets(msg, &list, "Error: can not phrase the iscsi info task message");
  if (ret != 0) return ret;
  ret = _eachTarget(list, &QuvISCSINodeMgr::LogInIscsiNode, "login node failed",
                    ZQ_ERROR_HA_CLIENT_LOGIN_ISCSI_NODE_FAILED);
  // The wait runs only after every login succeeded; a failed start returns the login code at once,
  // leaving the earlier logins in place.
  if (ret == 0) _sleep(kAfterLoginWaitMs);
  return ret;
}

int QuvISCSINodeMgr::StopRes(void* msg) {
  std::vector<QuvIScsiTgtInfo> list;
  // Same as start but with logout, its own failure code and no wait afterwards.
  int ret = ReadTargets(msg, &list, "Error: can not phrase the net storage task message");
  if (ret != 0) return ret;
  return _eachTarget(list, &QuvISCSINodeMgr::LogOutIscsiNode, "logout iscsi node failed",
                     ZQ_ERROR_HA_CLIENT_LOGOUT_ISCSI_NODE_FAILED);
}

int QuvISCSINodeMgr::_eachTarget(const std::vector<QuvIScsiTgtInfo>& list, int (QuvISCSINodeMgr::*step)(QuvIScsiTgtInfo),
                                 const char* failure, int failure_code) {
  for (const QuvIScsiTgtInfo& node : list) {
    // step is a member pointer, so one loop serves login and logout; each target is passed by
    // copy, so the list itself is never changed.
    if ((this->*step)(node) != 0) {
      ISCSI_LOG(kError, "%s", failure);
      return failure_code;
    }
  }
  return 0;
}

int QuvISCSINodeMgr::checkResIsNormal(void* msg) {
  QuvMessage* message = AsMessage(msg);
  std::vector<QuvIScsiTgtInfo> list;
  int ret = ReadTargets(msg, &list, "Error: can not phrase the iscsi info task message");
  if (ret != 0) return ret;
  // The list is written back even when empty, so the server gets a reply either way.
  if (list.empty()) {
    ISCSI_LOG(kWarn, "check resource list is empty,so return now");
    message->writeIscsiInfo(list);
    return 0;
  }
  // Every entry is checked in place and written back with its status, matching or not; the call
  // answers 0 even when checks failed.
  requestIscsiNodesStatus(list);
  message->writeIscsiInfo(list);
  return 0;
}

int QuvISCSINodeMgr::requestIscsiNodesStatus(std::vector<QuvIScsiTgtInfo>& list) {
  for (QuvIScsiTgtInfo& node : list) {
    // A failed check is only logged, and the loop goes on with the next entry.
    if (checkOneIscsiNodeStatus(node) != 0) ISCSI_LOG(kWarn, "check signal iscsi node failed");
    if (node.current_status != node.expected_status) {
      ISCSI_LOG(kWarn, "the iscsi node :%s status is not right", node.targetIQN.c_str());
    }
  }
  return 0;
}

// ---- the task list ----

void QuvISCSINodeMgr::clearTaskList() {
  // Takes the base's metadata lock, so it waits for any add, delete or stop-all in progress.
  QuvMetaDataLocker hold(this);
  _task_iscsi_node_list.clear();
}

int QuvISCSINodeMgr::addTaskRes(void* msg) {
  std::vector<QuvIScsiTgtInfo> list;
  int ret = ReadTargets(msg, &list, "Error: can not phrase the net storage task message");
  if (ret != 0) return ret;
  // The lock is taken only after parsing, so a message that cannot be read never holds up other
  // users of the list.
  QuvMetaDataLocker hold(this);
  return _addTaskRes(list);
}

int QuvISCSINodeMgr::_addTaskRes(const std::vector<QuvIScsiTgtInfo>& list) {
  for (const QuvIScsiTgtInfo& node : list) AddTaskIscsiNode(node);
  return 0;
}

// Runs with the lock held by addTaskRes. Every entry with the same name is updated, not only the
// first, and an unknown name is appended. Example: adding iqn.a on port 3260 while iqn.a on 3261
// is held moves that entry to 3260 rather than adding a second one.
void QuvISCSINodeMgr::AddTaskIscsiNode(QuvIScsiTgtInfo node) {
  bool matched = false;
  for (Entry& held : _task_iscsi_node_list) {
    QuvIScsiTgtInfo& entry = held.record;
    if (entry.targetIQN != node.targetIQN) continue;
    // The copy taken before the change lets QuvStampIfChanged compare old and new with SameTask.
    const QuvIScsiTgtInfo before = entry;
    entry.expected_status = node.expected_status;
    entry.current_status = node.current_status;
    entry.sock = node.sock;
    QuvStampIfChanged(held, before, SameTask, _revisions);
    ISCSI_LOG(kInfo, "update iscsi node(%s) sock(%d) status(%d)\n", node.targetIQN.c_str(), node.sock,
              static_cast<int>(node.expected_status));
    matched = true;
  }
  if (!matched) {
    // Each new entry takes a fresh revision from _revisions.
    _task_iscsi_node_list.push_back(Entry{node, _revisions.Next()});
    ISCSI_LOG(kInfo, "add iscsi node(%s) sock(%d) status(%d)\n", node.targetIQN.c_str(), node.sock,
              static_cast<int>(node.expected_status));
  }
}

int QuvISCSINodeMgr::delTaskRes(void* msg) {
  std::vector<QuvIScsiTgtInfo> list;
  int ret = ReadTargets(msg, &list, "Error: can not phrase the iscsi info task message");
  if (ret != 0) return ret;
  QuvMetaDataLocker hold(this);
  for (const QuvIScsiTgtInfo& node : list) {
    // A target the list does not hold is as removed as one taken out.
    if (!DeleteTaskIscsiNode(node)) ISCSI_LOG(kError, "can't find the iscsi node in the list , delete failed");
  }
  return 0;
}

bool QuvISCSINodeMgr::DeleteTaskIscsiNode(QuvIScsiTgtInfo node) {
  for (auto it = _task_iscsi_node_list.begin(); it != _task_iscsi_node_list.end(); ++it) {
    // Unlike add, deletion needs both name and port to match, and only the first such entry is
    // removed.
    if (it->record.targetIQN == node.targetIQN && it->record.sock == node.sock) {
      _task_iscsi_node_list.erase(it);
      return true;
    }
  }
  return false;
}

int QuvISCSINodeMgr::checkLoaclResIsNormal(void* msg) {
  // iscsiadm runs on a copy without the lock, so a stop-all or a task change
  // never waits for it.
  std::vector<QuvIScsiTgtInfo> abnormal = QuvCheckPass(
      *this, _task_iscsi_node_list,
      [this](std::vector<QuvIScsiTgtInfo>& entries) {
        std::vector<QuvIScsiTgtInfo> found;
        // Runs on the copy QuvCheckPass hands in, so the status updates land on that copy.
        CheckIscsiNodesStatus(entries, found);
        return found;
      },
      QuvStillExpected<QuvIScsiTgtInfo>, "iscsi_info");
  AsMessage(msg)->writeIscsiInfo(abnormal);
  // The reported entries go back on the message; -1 when any entry is reported.
  return abnormal.empty() ? 0 : -1;
}

int QuvISCSINodeMgr::CheckIscsiNodesStatus(std::vector<QuvIScsiTgtInfo>& entries,
                                           std::vector<QuvIScsiTgtInfo>& abnormal) {
  for (QuvIScsiTgtInfo& entry : entries) {
    // Follows the same rules as requestIscsiNodesStatus but also collects the mismatches. A failed
    // check is logged at info level, and the entry is still compared.
    if (checkOneIscsiNodeStatus(entry) != 0) ISCSI_LOG(kInfo, "check signal iscsi node failed");
    if (entry.current_status != entry.expected_status) {
      ISCSI_LOG(kWarn, "the iscsi node :%s status is not right", entry.targetIQN.c_str());
      abnormal.push_back(entry);
    }
  }
  return 0;
}

int QuvISCSINodeMgr::stopAllRes() {
  QuvMetaDataLocker hold(this);
  // Unlike the periodic check, the logouts run while the lock is held, on a copy of the records.
  // The first failed logout ends the pass with the logout code, and the task list is left as it
  // was.
  return _eachTarget(QuvRecordsOf(_task_iscsi_node_list), &QuvISCSINodeMgr::LogOutIscsiNode, "logout iscsi node failed",
                     ZQ_ERROR_HA_CLIENT_LOGOUT_ISCSI_NODE_FAILED);
}

std::vector<QuvIScsiTgtInfo> QuvISCSINodeMgr::TaskList() {
  QuvMetaDataLocker hold(this);
  return QuvRecordsOf(_task_iscsi_node_list);
}

// ---- operations no request reaches ----

int QuvISCSINodeMgr::_discoveryIscsiNodes(const std::string& ip_addr, int port, std::vector<QuvIScsiTgtInfo>& list) {
  // An empty address or port 0 answers 1 before the initiator is called; a failed discovery
  // answers -1.
  if (ip_addr.empty() || port == 0) {
    ISCSI_LOG(kError, "the iscsi target info is not useful");
    return 1;
  }
  std::vector<bl::iscsiInfo> found;
  if (_iscis_mgt.discoveryIscsiTargetPortal(ip_addr, port, &found) != 0) {
    ISCSI_LOG(kError, "the iscsi target info is not useful");
    return -1;
  }
  // Each discovered portal becomes an entry whose expected and current status both take the raw
  // initiator state, without _getIscsiNodeSourceStatus.
  for (const bl::iscsiInfo& info : found) {
    QuvIScsiTgtInfo node;
    node.targetIQN = info.targetName;
    node.ip_addr = info.ip_addr;
    node.sock = info.portal;
    node.expected_status = static_cast<uint32_t>(info.status);
    node.current_status = static_cast<uint32_t>(info.status);
    list.push_back(node);
  }
  return 0;
}

// Reads the size without taking the lock.
int QuvISCSINodeMgr::GetTaskIscsiNodeListSize() { return static_cast<int>(_task_iscsi_node_list.size()); }

int QuvISCSINodeMgr::logoutAllNodeInList() {
  // An empty list is logged and counts as success.
  if (_task_iscsi_node_list.empty()) {
    ISCSI_LOG(kError, "Warning:  the iscsi nodes list in task is 0 in the task message\n");
    return 0;
  }
  return _eachTarget(QuvRecordsOf(_task_iscsi_node_list), &QuvISCSINodeMgr::LogOutIscsiNode,
                     "logout iscsi node failed", ZQ_ERROR_HA_CLIENT_LOGOUT_ISCSI_NODE_FAILED);
}

int QuvISCSINodeMgr::_checkTargetDiskListSignature(QuvIScsiTgtInfo& node) {
  // The initiator layer names no disk behind a target on this platform, so the
  // walk is empty there; a disk whose MBR signature reads 1 marks the target's
  // disks as not usable.
  std::vector<int> disks;
  _iscis_mgt.getAllDiskNumberInNode(node.targetIQN, disks);
  if (disks.empty()) return 0;
  bl::BLStorageMgr storage;
  for (int disk : disks) {
    // Each disk is made active before its signature is read; any storage failure returns that code
    // at once.
    int ret = storage.SetActivePartition(disk, 0, true);
    if (ret != 0) {
      ISCSI_LOG(kError, "Error: can not save partition active ,disk num is:%d", disk);
      return ret;
    }
    int signature = 0;
    std::string gpt_signature;
    ret = storage.getDiskSignature(disk, signature, gpt_signature);
    if (ret != 0) {
      ISCSI_LOG(kError, "Error:get disk signature failed ,disk num is:%d", disk);
      return ret;
    }
    // The first disk with signature 1 sets the node not running and ends the walk with 0;
    // otherwise current_status is left untouched.
    if (signature == 1) {
      node.current_status = HA_RES_STATUS_NOT_RUNNING;
      ISCSI_LOG(kError, "the disk signature is 1 , so the iscsi source status is worng ,disk number is:%d ", disk);
      return 0;
    }
  }
  return 0;
}

}  // namespace quv

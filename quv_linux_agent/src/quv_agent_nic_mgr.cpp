/*
 * Adds and removes IPv4 addresses, masks and gateways on adapters named by MAC for HA tasks. Start
 * and stop check the whole message list as dotted quads before touching any adapter; start deletes
 * and then re-adds each address. Status requests and the periodic check scan all adapters once and
 * index the scan in ScanIndex. They set each entry's cur_status from the MAC, the address with its
 * mask and the gateway, and probe through QUvAgentNetUtil when the scan does not settle it. The
 * task list is keyed by address, revision-stamped and guarded by the base's metadata lock; the
 * periodic check works on a copy and rechecks mismatches once after a pause.
 */
#include "quv_agent_nic_mgr.h"

#include <arpa/inet.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bl_log.h"
#include "quv_agent_shell_linux.h"
#include "quv_agent_util_linux.h"
#include "quv_log_service.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace quv {

namespace {

#define NIC_LOG(level, ...)                                                                  \
  CommonLog(level, quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(0, 0), __FILE__, __LINE__, \
            __FUNCTION__, __VA_ARGS__)

// Pause between removing an address and adding it again on start.
const int kReAddWaitMs = 1000;
// Pause before the periodic check looks again at an abnormal entry.
const int kRecheckWaitMs = 2000;
const char kNoGateway[] = "0.0.0.0";

bool IsDottedQuad(const std::string& text) {
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// The server's values reach ioctls and the interface files only as checked
// IPv4 texts.
bool IsWellFormed(const QuvNetInfo& nic) {
  return IsDottedQuad(nic.ip) && IsDottedQuad(nic.mask) && IsDottedQuad(nic.gateway);
}

// The first malformed entry of a list, or null.
const QuvNetInfo* FirstMalformed(const std::vector<QuvNetInfo>& list) {
  for (const QuvNetInfo& nic : list) {
    if (!IsWellFormed(nic)) return &nic;
  }
  return nullptr;
}

// What the checks read of a task entry.
bool SameTask(const QuvNetInfo& a, const QuvNetInfo& b) {
  // Used after an update that was matched by ip, so ip is left out; changes to cur_status or
  // is_send do not count.
  return a.mac == b.mac && a.mask == b.mask && a.gateway == b.gateway && a.expected_status == b.expected_status;
}

void LogMalformed(const QuvNetInfo& nic) {
  NIC_LOG(bl::BL_LOG_LEVEL_ERROR,
          "Error: ip(%s) mask(%s) gateway(%s) is not a valid IPv4 address\n", nic.ip.c_str(),
          nic.mask.c_str(), nic.gateway.c_str());
}

}  // namespace

struct QuvAgentNicMgr::ScanIndex {
  // Built once per scan, so each entry's lookup is a hash probe instead of a walk over adapters;
  // it keeps a reference to the scan, which must outlive it.
  explicit ScanIndex(const std::vector<bl::BlNicInfo>& scanned) : scan(scanned) {
    for (size_t i = 0; i < scan.size(); ++i) {
      const bl::BlNicInfo& adapter = scan[i];
      // Adapters sharing a MAC (VLANs, bonds): the first in scan order decides.
      first_by_mac.emplace(adapter.macaddr, i);
      // Addresses are keyed by adapter index, so the same address on another adapter does not
      // count; gateways are pooled over all adapters.
      for (const bl::IPInfo& addr : adapter.ipinfo_list) addresses.insert(AddressKey(i, addr.ip, addr.mask));
      for (const bl::GatewayInfo& gw : adapter.gateway_list) gateways.insert(gw.gateway);
    }
  }

  static std::string AddressKey(size_t adapter, const std::string& ip, const std::string& mask) {
    std::string key = std::to_string(adapter);
    key += '\0';
    key += ip;
    key += '\0';
    key += mask;
    return key;
  }

  const std::vector<bl::BlNicInfo>& scan;
  std::unordered_map<std::string, size_t> first_by_mac;
  std::unordered_set<std::string> addresses;  // adapter, address and mask
  std::unordered_set<std::string> gateways;   // of every adapter
};

QuvAgentNicMgr::QuvAgentNicMgr(Sleeper sleeper)
    : _sleep(sleeper ? std::move(sleeper) : Sleeper([](int ms) { QuvScriptStop::Wait(ms); })) {}

QuvAgentNicMgr::~QuvAgentNicMgr() = default;

int QuvAgentNicMgr::scanAllRes(void* /*msg*/) { return 0; }

int QuvAgentNicMgr::StartRes(void* msg) {
  std::vector<QuvNetInfo> list;
  if (static_cast<QuvMessage*>(msg)->praseNicInfo(list) != 0) {
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "praseAddIpInfo failed\n");
    return ZQ_ERROR_HA_CLIENT_ADD_IP_FAIL;
  }
  // One malformed entry refuses the whole start before any address changes.
  if (const QuvNetInfo* bad = FirstMalformed(list)) {
    LogMalformed(*bad);
    return ZQ_ERROR_HA_CLIENT_ADD_IP_FAIL;
  }
  for (const QuvNetInfo& nic : list) {
    NIC_LOG(bl::BL_LOG_LEVEL_INFO, "AddIP ip %s  gateway %s \n", nic.ip.c_str(),
            nic.gateway.c_str());
    // Always re-created, so a start also repairs an address in a bad state.
    bl::NetWorkMgt::DelIP(nic.mac, nic.ip, nic.mask, nic.gateway, true);
    // The deletion's result is ignored, so a missing address does not stop the start; the pause
    // separates the removal from the add.
    _sleep(kReAddWaitMs);
    // A failed add returns at once, and addresses of earlier entries stay added.
    if (!bl::NetWorkMgt::AddIP(nic.mac, nic.ip, nic.mask, nic.gateway, false)) {
      NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to add ip\n");
      return ZQ_ERROR_HA_CLIENT_ADD_IP_FAIL;
    }
  }
  return 0;
}

int QuvAgentNicMgr::StopRes(void* msg) {
  std::vector<QuvNetInfo> list;
  if (static_cast<QuvMessage*>(msg)->praseNicInfo(list) != 0) {
    return ZQ_ERROR_HA_CLIENT_DEL_IP_FAIL;
  }
  if (const QuvNetInfo* bad = FirstMalformed(list)) {
    LogMalformed(*bad);
    return ZQ_ERROR_HA_CLIENT_DEL_IP_FAIL;
  }
  for (const QuvNetInfo& nic : list) {
    // The first failed deletion ends the stop; earlier entries are already removed.
    if (!bl::NetWorkMgt::DelIP(nic.mac, nic.ip, nic.mask, nic.gateway, true)) {
      return ZQ_ERROR_HA_CLIENT_DEL_IP_FAIL;
    }
  }
  return 0;
}

void QuvAgentNicMgr::clearTaskList() {
  QuvMetaDataLocker hold(this);
  _task_nic_list.clear();
}

int QuvAgentNicMgr::addTaskRes(void* msg) {
  std::vector<QuvNetInfo> list;
  int ret = static_cast<QuvMessage*>(msg)->praseNicInfo(list);
  if (ret != 0) {
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: can not phrase the nic task message\n");
    return ret;
  }
  // Checked where they enter, with the rules of start: a list holding a value
  // that is not a dotted quad is refused whole, so a stop-all never meets it.
  if (const QuvNetInfo* bad = FirstMalformed(list)) {
    LogMalformed(*bad);
    return ZQ_ERROR_PARAM_INVALID;
  }
  QuvMetaDataLocker hold(this);
  for (const QuvNetInfo& nic : list) {
    // An entry whose ip is already held is updated in place; otherwise it is appended.
    _UpdateNicInfo(nic);
  }
  return 0;
}

int QuvAgentNicMgr::delTaskRes(void* msg) {
  std::vector<QuvNetInfo> list;
  int ret = static_cast<QuvMessage*>(msg)->praseNicInfo(list);
  if (ret != 0) {
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: can not phrase the nic task message\n");
    return ret;
  }
  QuvMetaDataLocker hold(this);
  for (QuvNetInfo& nic : list) {
    // Removal matches by ip alone, and an ip the list does not hold is skipped without a log.
    _delTaskInfo(&nic);
  }
  return 0;
}

int QuvAgentNicMgr::checkResIsNormal(void* msg) {
  QuvMessage* message = static_cast<QuvMessage*>(msg);
  std::vector<QuvNetInfo> list;
  int ret = message->praseNicInfo(list);
  if (ret != 0) {
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: can not phrase the nic task message\n");
    return ret;
  }
  if (list.empty()) {
    NIC_LOG(bl::BL_LOG_LEVEL_WARN, "check resource list is empty,so return now");
    message->writeNicInfo(list);
    return 0;
  }
  // A failed adapter scan fails the whole request, and nothing is written back.
  ret = requestNicStatus(list);
  if (ret != 0) {
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: requestNicStatus failed ,ret = %d\n", ret);
    return ret;
  }
  message->writeNicInfo(list);
  return 0;
}

int QuvAgentNicMgr::checkLoaclResIsNormal(void* msg) {
  // The probes and the recheck wait run on a copy without the lock, so a
  // stop-all or a task change never waits for them.
  std::vector<QuvNetInfo> result = QuvCheckPass(
      *this, _task_nic_list,
      [this](std::vector<QuvNetInfo>& entries) {
        std::vector<QuvNetInfo> found;
        CheckNicStatus(entries, found, false);
        return found;
      },
      QuvStillExpected<QuvNetInfo>, "net");
  static_cast<QuvMessage*>(msg)->writeNicInfo(result);
  // -1 when any entry is reported.
  return result.empty() ? 0 : -1;
}

int QuvAgentNicMgr::stopAllRes() {
  // The count is read under its own short lock only for the log; the list may change before the
  // second lock is taken.
  size_t count;
  {
    QuvMetaDataLocker hold(this);
    count = _task_nic_list.size();
  }
  NIC_LOG(bl::BL_LOG_LEVEL_INFO, "Info: start del ip in task.nic resource size[%d]\n",
          static_cast<int>(count));
  {
    QuvMetaDataLocker hold(this);
    // The deletions run under the lock, so task changes wait for them.
    const std::vector<QuvNetInfo> held = QuvRecordsOf(_task_nic_list);
    // An entry that cannot be checked cannot be confirmed gone: fail before
    // touching any address.
    if (const QuvNetInfo* bad = FirstMalformed(held)) {
      LogMalformed(*bad);
      return ZQ_ERROR_HA_CLIENT_DEL_IP_FAIL;
    }
    for (const QuvNetInfo& nic : held) {
      NIC_LOG(bl::BL_LOG_LEVEL_INFO, "DelIP ip %s gateway %s\n", nic.ip.c_str(),
              nic.gateway.c_str());
      if (!bl::NetWorkMgt::DelIP(nic.mac, nic.ip, nic.mask, nic.gateway, true)) {
        NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "DelIP ip %s gateway %s failed\n", nic.ip.c_str(),
                nic.gateway.c_str());
        return ZQ_ERROR_HA_CLIENT_DEL_IP_FAIL;
      }
    }
  }
  // Cleared only after every deletion succeeded, and after the block above has released its lock,
  // since clearTaskList takes the lock itself.
  clearTaskList();
  NIC_LOG(bl::BL_LOG_LEVEL_WARN, "stop ip resource success");
  return 0;
}

int QuvAgentNicMgr::requestNicStatus(std::vector<QuvNetInfo>& request_nic_list) {
  std::vector<bl::BlNicInfo> scan;
  if (!bl::NetWorkMgt::ScanAllNetWorkInfo(scan)) {
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to ScanAllNetWorkInfo\n");
    return ZQ_ERROR_HA_CLIENT_GET_NIC_SOURCE_FIALED;
  }
  // With no adapters, every entry is marked not available without any comparison.
  if (scan.empty()) {
    NIC_LOG(bl::BL_LOG_LEVEL_INFO, "get the local list info is null");
    for (QuvNetInfo& nic : request_nic_list) nic.cur_status = HA_RES_STATUS_NOT_AVAILABLE;
    return 0;
  }
  NIC_LOG(bl::BL_LOG_LEVEL_INFO, "begin to find the task ip status");
  const ScanIndex index(scan);
  for (QuvNetInfo& nic : request_nic_list) {
    _ComputeStatus(nic, index);
  }
  return 0;
}

int QuvAgentNicMgr::CheckNicStatus(std::vector<QuvNetInfo>& entries, std::vector<QuvNetInfo>& check_result_list,
                                   bool is_retry) {
  std::vector<bl::BlNicInfo> scan;
  if (!bl::NetWorkMgt::ScanAllNetWorkInfo(scan)) {
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to ScanAllNetWorkInfo\n");
    return ZQ_ERROR_HA_CLIENT_GET_NIC_SOURCE_FIALED;
  }
  if (scan.empty()) {
    // With no adapters every entry is reported, and no retry is made.
    for (QuvNetInfo& nic : entries) {
      nic.cur_status = HA_RES_STATUS_NOT_AVAILABLE;
      NIC_LOG(bl::BL_LOG_LEVEL_INFO, "the nic info is not right:%s", nic.ip.c_str());
      check_result_list.push_back(nic);
      nic.is_send = true;
    }
    return 0;
  }
  bool found_abnormal = false;
  const ScanIndex index(scan);
  for (QuvNetInfo& nic : entries) {
    _ComputeStatus(nic, index);
    if (nic.cur_status != nic.expected_status) {
      check_result_list.push_back(nic);
      nic.is_send = true;
      found_abnormal = true;
    }
  }
  // Example: an address missing on the first pass drops out of the result if it is present 2000 ms
  // later; only entries wrong in both passes are reported.
  if (found_abnormal && !is_retry) {
    // Only an entry abnormal in two checks apart is reported.
    _sleep(kRecheckWaitMs);
    NIC_LOG(bl::BL_LOG_LEVEL_WARN, "Found a nic abnormal and recheck the nic source");
    check_result_list.clear();
    // The retry rescans and recomputes every entry, and the true flag stops any further retry;
    // is_send set by the first pass stays set.
    return CheckNicStatus(entries, check_result_list, true);
  }
  return 0;
}

std::vector<QuvNetInfo> QuvAgentNicMgr::TaskList() {
  QuvMetaDataLocker hold(this);
  return QuvRecordsOf(_task_nic_list);
}

int QuvAgentNicMgr::_UpdateNicInfo(QuvNetInfo server_nic_info) {
  // is_send starts false for new and updated entries alike.
  server_nic_info.is_send = false;
  for (Entry& entry : _task_nic_list) {
    QuvNetInfo& task = entry.record;
    // Matched by ip alone; the first match is updated and its cur_status is left as it was.
    if (task.ip == server_nic_info.ip) {
      const QuvNetInfo before = task;
      task.mac = server_nic_info.mac;
      task.mask = server_nic_info.mask;
      task.gateway = server_nic_info.gateway;
      task.expected_status = server_nic_info.expected_status;
      task.is_send = false;
      QuvStampIfChanged(entry, before, SameTask, _revisions);
      return 0;
    }
  }
  _task_nic_list.push_back(Entry{server_nic_info, _revisions.Next()});
  return 0;
}

int QuvAgentNicMgr::_delTaskInfo(QuvNetInfo* nic) {
  // Only the first entry with that ip is removed; a missing ip is ignored, and 0 is always
  // returned.
  for (auto it = _task_nic_list.begin(); it != _task_nic_list.end(); ++it) {
    if (it->record.ip == nic->ip) {
      _task_nic_list.erase(it);
      break;
    }
  }
  return 0;
}

void QuvAgentNicMgr::_ComputeStatus(QuvNetInfo& entry, const ScanIndex& scan) {
  // A malformed entry is never compared or probed; it becomes not available.
  if (!IsWellFormed(entry)) {
    LogMalformed(entry);
    entry.cur_status = HA_RES_STATUS_NOT_AVAILABLE;
    return;
  }
  // 0 from the scan comparison settles the status; any other result hands the entry to
  // _CheckNicStatus for a probe.
  int result = _GetCurrentNicStatus(entry, scan);
  _CheckNicStatus(entry, result);
}

int QuvAgentNicMgr::_GetCurrentNicStatus(QuvNetInfo& check_source_list, const ScanIndex& scan) {
  QuvNetInfo& nic = check_source_list;
  // Only the first adapter with the MAC can decide; with any other expected
  // status no adapter does.
  auto adapter = scan.first_by_mac.find(nic.mac);
  if (adapter != scan.first_by_mac.end() && nic.expected_status == HA_RES_STATUS_RUNNING) {
    if (_CompareNicIp(nic, scan, adapter->second)) {
      if (_CompareNicGatewayByNicList(nic, scan)) {
        nic.cur_status = HA_RES_STATUS_RUNNING;
        return 0;
      }
      NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR: the gateway(%s) is not exist\n", nic.gateway.c_str());
      nic.cur_status = HA_RES_STATUS_NOT_RUNNING;
      return -1;
    }
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR: the ip(%s) is not exist\n", nic.ip.c_str());
    nic.cur_status = HA_RES_STATUS_NOT_RUNNING;
    return -1;
  }
  // Expected not running: it is settled when that adapter lacks the address; holding it gives
  // running and -1.
  if (adapter != scan.first_by_mac.end() && nic.expected_status == HA_RES_STATUS_NOT_RUNNING) {
    if (!_CompareNicIp(nic, scan, adapter->second)) {
      nic.cur_status = HA_RES_STATUS_NOT_RUNNING;
      return 0;
    }
    NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR: the ip(%s) is exist\n", nic.ip.c_str());
    nic.cur_status = HA_RES_STATUS_RUNNING;
    return -1;
  }
  // Reached for an unknown MAC or any other expected status; not available then makes
  // _CheckNicStatus skip the probe.
  NIC_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR: can not find the mac(%s)\n", nic.mac.c_str());
  nic.cur_status = HA_RES_STATUS_NOT_AVAILABLE;
  return -1;
}

int QuvAgentNicMgr::_CheckNicStatus(QuvNetInfo& check_source_list, int get_status_result) {
  if (get_status_result == 0) {
    NIC_LOG(bl::BL_LOG_LEVEL_WARN,
            "the nic info status is as avaliable , so don't check ip status again");
    return 0;
  }
  if (check_source_list.cur_status == HA_RES_STATUS_NOT_AVAILABLE) {
    NIC_LOG(bl::BL_LOG_LEVEL_WARN, "get check source nic not in the local list , so return ");
    return 0;
  }
  // A probe result of zero or below sets not running. A result above 1 reapplies the adapter
  // settings and probes again, leaving cur_status as it was. Exactly 1 changes nothing.
  int ret = QUvAgentNetUtil::CheckIpStatus(check_source_list);
  if (ret <= 0) {
    check_source_list.cur_status = HA_RES_STATUS_NOT_RUNNING;
  } else if (ret > 1) {
    QUvAgentNetUtil::SetAdapterInfo(check_source_list);
    QUvAgentNetUtil::CheckIpStatus(check_source_list);
  }
  return ret;
}

bool QuvAgentNicMgr::_CompareNicIp(const QuvNetInfo& task_nic_info, const ScanIndex& scan, size_t adapter) {
  // An empty ip never matches.
  if (task_nic_info.ip.empty()) return false;
  return scan.addresses.count(ScanIndex::AddressKey(adapter, task_nic_info.ip, task_nic_info.mask)) != 0;
}

bool QuvAgentNicMgr::_CompareNicGatewayByNicList(const QuvNetInfo& task_nic_info, const ScanIndex& scan) {
  if (task_nic_info.gateway.empty() || scan.scan.empty()) return false;
  if (task_nic_info.gateway == kNoGateway) return true;
  return scan.gateways.count(task_nic_info.gateway) != 0;
}

bool QuvAgentNicMgr::_CompareNicGateway(const QuvNetInfo& task_nic_info,
                                        const std::vector<bl::GatewayInfo>& local_gateway_list) {
  // Same rule as _CompareNicGatewayByNicList, but walks the given gateway list instead of the
  // index.
  if (task_nic_info.gateway.empty() || local_gateway_list.empty()) return false;
  if (task_nic_info.gateway == kNoGateway) return true;
  for (const bl::GatewayInfo& gw : local_gateway_list) {
    if (gw.gateway == task_nic_info.gateway) return true;
  }
  return false;
}

}  // namespace quv

// Virtual-IP manager: brings the virtual IPs of HA tasks up and down on the
// adapters named by their MAC addresses, and works out their current state
// for the server's status requests and the agent's periodic check.
//
// Owns: the task list (_task_nic_list), the virtual IPs of the tasks the
// server has added to this host, keyed by exact "ip" text, in order of first
// addition; guarded by the base's metadata lock.
// Threads: task-pool workers (requests), the framework client thread
// (clearTaskList on a new link), the monitor (checkLoaclResIsNormal) and the
// quorum-disk command thread (stopAllRes) call it at once. addTaskRes,
// delTaskRes, clearTaskList and stopAllRes wait for the lock; the periodic
// check only tries it and skips when it is busy. It holds the lock only to
// copy the list and to write its findings back (quv_agent_task_entry.h): the
// scan, the link probe and the 2000 ms recheck wait run on the copy.
// StartRes, StopRes and checkResIsNormal work on the message's own list and
// take no lock.
// Failure: 6039 (add), 6041 (delete), 6052 (adapter scan), or the message
// reader's code; an address, mask or gateway that is not a dotted quad fails
// start and stop before anything is touched, makes add task refuse the whole
// list (250, nothing stored) and is not available (3) to the checks. There is no rollback of entries already handled.
#pragma once

#include <functional>
#include <vector>

#include "bl_network_mgt.h"
#include "quv_agent_res_manager.h"
#include "quv_agent_task_entry.h"
#include "quv_common_define.h"

namespace quv {

class QuvAgentNicMgr : public QuvAgentResMgr {
 public:
  // Blocks the calling thread for the given milliseconds.
  using Sleeper = std::function<void(int)>;

  // The sleeper runs the wait before each address is added and the wait
  // before a recheck; the default sleeps until the agent's stop request, so a
  // stopping agent never waits out a start or a recheck.
  explicit QuvAgentNicMgr(Sleeper sleeper = Sleeper());
  ~QuvAgentNicMgr() override;

  int scanAllRes(void* msg) override;
  int StartRes(void* msg) override;
  int StopRes(void* msg) override;
  void clearTaskList() override;
  int addTaskRes(void* msg) override;
  int delTaskRes(void* msg) override;
  int checkResIsNormal(void* msg) override;
  int checkLoaclResIsNormal(void* msg) override;
  int stopAllRes() override;

  // State of the given entries; 0 or 6052 when the adapters cannot be scanned.
  int requestNicStatus(std::vector<QuvNetInfo>& request_nic_list);
  // State of the given entries (a copy of the task list; no lock needed);
  // appends the entries whose state differs from the expected one, after one
  // recheck.
  int CheckNicStatus(std::vector<QuvNetInfo>& entries, std::vector<QuvNetInfo>& check_result_list,
                     bool is_retry);

  // A copy of the task list, for inspection.
  std::vector<QuvNetInfo> TaskList();

 private:
  // One adapter scan with its lookups (by MAC, by address, by gateway) built
  // once, so that a check of N entries on M adapters costs O(N + M).
  struct ScanIndex;
  using Entry = QuvTaskEntry<QuvNetInfo>;

  int _UpdateNicInfo(QuvNetInfo server_nic_info);
  int _delTaskInfo(QuvNetInfo* nic);
  // 0 when the scan shows the expected state, -1 otherwise; sets cur_status.
  int _GetCurrentNicStatus(QuvNetInfo& check_source_list, const ScanIndex& scan);
  // Runs the link probe when the scan did not confirm the expected state.
  int _CheckNicStatus(QuvNetInfo& check_source_list, int get_status_result);
  // Scan rule and probe for one entry; an entry with malformed addresses is
  // not available without touching the host.
  void _ComputeStatus(QuvNetInfo& entry, const ScanIndex& scan);
  // The entry's address with its mask on the scanned adapter `adapter`.
  bool _CompareNicIp(const QuvNetInfo& task_nic_info, const ScanIndex& scan, size_t adapter);
  // The entry's gateway is "0.0.0.0" or routed on any scanned adapter.
  bool _CompareNicGatewayByNicList(const QuvNetInfo& task_nic_info, const ScanIndex& scan);
  bool _CompareNicGateway(const QuvNetInfo& task_nic_info,
                          const std::vector<bl::GatewayInfo>& local_gateway_list);

  Sleeper _sleep;
  std::vector<Entry> _task_nic_list;
  QuvRevisions _revisions;
};

}  // namespace quv

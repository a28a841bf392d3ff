// iSCSI-target manager: logs the targets of HA tasks in and out through the
// host's initiator, answers the server's status requests and reports, on the
// periodic check, the targets whose state differs from the expected one.
//
// Every target is reached at one address, the server address of the shared
// client-agent file, read once by the constructor, and at the port the task
// gives as "socket"; the task's own "ip_addr" is never used to reach it.
//
// Owns: the task list (_task_iscsi_node_list), the targets the server has
// added to this host's tasks, in order of first addition (added by name,
// deleted by name and port); guarded by the base's metadata lock.
// Threads: task-pool workers (requests), the framework client thread
// (clearTaskList on a new link), the monitor (checkLoaclResIsNormal) and the
// quorum-disk command thread (stopAllRes). Task changes and stop-all wait for
// the lock; the periodic check only tries it and skips when it is busy, holds
// it only to copy the list and to write its findings back
// (quv_agent_task_entry.h), and runs iscsiadm on the copy; start, stop and
// status work on the message's own list and take no lock.
// Failure: 6056 (a login), 6057 (a logout) or the message reader's code; a
// target whose name is not an iqn./eui./naa. name or whose port is outside
// 1-65535 is handled as one without a name: it cannot be logged in or out and
// is not available (3) to the checks, and it reaches no command. Nothing
// already done is undone. A start waits 5000 ms after its logins.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bl_iscsi.h"
#include "quv_agent_res_manager.h"
#include "quv_agent_task_entry.h"
#include "quv_common_define.h"

namespace quv {

class QuvISCSINodeMgr : public QuvAgentResMgr {
 public:
  // Blocks the calling thread for the given milliseconds.
  using Sleeper = std::function<void(int)>;

  // Takes the target address from the shared client-agent file.
  QuvISCSINodeMgr();
  // The target address, the wait after a start (default: a sleep that the
  // agent's stop request cuts short) and the
  // initiator's node folder given by the caller (empty: the host's own).
  QuvISCSINodeMgr(const std::string& target_ip_addr, Sleeper sleeper,
                  const std::string& node_dir = std::string());
  ~QuvISCSINodeMgr() override;

  int scanAllRes(void* msg) override;
  int StartRes(void* msg) override;
  int StopRes(void* msg) override;
  void clearTaskList() override;
  int addTaskRes(void* msg) override;
  int delTaskRes(void* msg) override;
  int checkResIsNormal(void* msg) override;
  int checkLoaclResIsNormal(void* msg) override;
  int stopAllRes() override;

  // 0 logged in or already online towards the target address; 1 or -1 failure.
  int LogInIscsiNode(QuvIScsiTgtInfo node);
  // 0 logged out, offline or unknown to the initiator; 1 failure.
  int LogOutIscsiNode(QuvIScsiTgtInfo node);
  // Sets ip_addr to the target address and current_status from the
  // initiator's state; -1 when a listing or the discovery failed.
  int checkOneIscsiNodeStatus(QuvIScsiTgtInfo& node);
  int checkIscsiStatusFromLocalList(QuvIScsiTgtInfo& node, const std::vector<bl::iscsiInfo>& list, bool* found);
  // Checks the given entries (a copy of the task list) in place; appends
  // copies of the abnormal ones.
  int CheckIscsiNodesStatus(std::vector<QuvIScsiTgtInfo>& entries, std::vector<QuvIScsiTgtInfo>& abnormal);
  int requestIscsiNodesStatus(std::vector<QuvIScsiTgtInfo>& list);
  void AddTaskIscsiNode(QuvIScsiTgtInfo node);
  // True when an entry of that name and port was removed.
  bool DeleteTaskIscsiNode(QuvIScsiTgtInfo node);
  int GetTaskIscsiNodeListSize();
  // Logs out every task entry without taking the lock; 0 or 6057.
  int logoutAllNodeInList();

  // A copy of the task list, taken under the lock.
  std::vector<QuvIScsiTgtInfo> TaskList();
  const std::string& TargetAddress() const { return _target_ip_addr; }

 private:
  using Entry = QuvTaskEntry<QuvIScsiTgtInfo>;

  int _addTaskRes(const std::vector<QuvIScsiTgtInfo>& list);
  // Runs `step` on the targets in order; the first failure logs `failure` and
  // answers `failure_code`, the rest are not tried.
  int _eachTarget(const std::vector<QuvIScsiTgtInfo>& list, int (QuvISCSINodeMgr::*step)(QuvIScsiTgtInfo),
                  const char* failure, int failure_code);
  int _getIscsiNodeSourceStatus(int node_status);
  int _modifyDiskInfoAndOffline(const std::vector<int>& disk_list);
  int _discoveryIscsiNodes(const std::string& ip_addr, int port, std::vector<QuvIScsiTgtInfo>& list);
  int _checkTargetDiskListSignature(QuvIScsiTgtInfo& node);

  std::vector<Entry> _task_iscsi_node_list;
  QuvRevisions _revisions;
  std::string _target_ip_addr;
  bl::iscsi_manager _iscis_mgt;
  Sleeper _sleep;
};

}  // namespace quv

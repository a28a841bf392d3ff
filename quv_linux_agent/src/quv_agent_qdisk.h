// The quorum-disk manager: the agent's single owner of the quorum disk. It
// answers the server's check, add and delete requests, owns the heartbeat
// thread from the moment a disk is assigned until it is removed, runs the
// command thread while the server link is down, and answers the monitor's
// status question.
//
// Owns the assigned path and offset and the two thread objects. Called from
// task-pool workers (control codes 2 to 4, link loss), the framework client
// thread (handshake: delete, then link back) and the monitor thread (status).
// One mutex serialises every operation that reads or changes the state; it is
// held while threads are stopped and joined, and the status check only tries
// it (a busy manager counts as healthy for that pass). The disk search and
// check run outside it.
// Failure: the codes of the quorum-disk requests (250, 6047, 6048, 6049, a
// scan's code, -1 when a thread cannot start); a failed add for a new disk
// leaves the manager unset with the earlier threads stopped.
#ifndef QUV_AGENT_QDISK_H
#define QUV_AGENT_QDISK_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bl_mutex.h"
#include "quv_agent_qdisk_cmd.h"
#include "quv_agent_qdisk_timer.h"

namespace quv {

class QUVAgentQdiskMgr {
 public:
  // stop_all: the handler's stop of every task resource, run by the command
  // thread; period_ms: both threads' period (kQdiskPeriodMs in the agent).
  QUVAgentQdiskMgr(QUVAgentQdiskCmd::StopAll stop_all, int period_ms);
  ~QUVAgentQdiskMgr();
  QUVAgentQdiskMgr(const QUVAgentQdiskMgr&) = delete;
  QUVAgentQdiskMgr& operator=(const QUVAgentQdiskMgr&) = delete;

  // msg: the request's QuvMessage.
  int checkQdisk(void* msg);
  int addQdisk(void* msg);
  int delQdisk();
  // 0, 6048 (an assigned disk without a path) or -1 (heartbeat writes fail).
  int checkQdiskStatus();
  // The server link is down: 0, 1 (no disk) or -1 (the command thread cannot start).
  int heatbeatDownProc();
  int heatbeatRecoverProc();
  bool is_init();
  // 0 when the device opens for direct read-write, else 6049.
  int verifyQdisk(const std::string& qdisk_path);

 private:
  // The callers below hold _lock.
  int init(const std::string& disk_path, uint64_t ofs);
  int initTimer(const std::string& disk_path, uint64_t ofs);
  int initCmd(const std::string& disk_path, uint64_t ofs);
  int destoryAll();
  void forget();

  bl::BlMutex _lock;
  std::string _disk_path;
  uint64_t _offset;
  bool _init_flag;
  std::unique_ptr<QUVAgentQdiskTimer> _pTimer;
  std::unique_ptr<QUVAgentQdiskCmd> _pCmd;
  bool _cmd_running;
  QUVAgentQdiskCmd::StopAll _stop_all;
  int _period_ms;
};

}  // namespace quv

#endif  // QUV_AGENT_QDISK_H

// The quorum-disk manager: the agent's single owner of the quorum disk. It
// answers the server's check, add and delete requests, owns the heartbeat
// thread from the moment a disk is assigned until it is removed, runs the
// command thread while the server link is down, and answers the monitor's
// status question.
//
// Owns the assigned path and offset and the two thread objects. Called from
// task-pool workers (control codes 2 to 4, link loss), the framework client
// thread (handshake: delete, then link back) and the monitor thread (status).
// One lock serialises every operation that reads or changes the state; it is
// held only for the state change itself (never during disk I/O or a wait for
// a thread), and every taker waits for it at most the lock bound. The disk
// search and the open test run outside it; the open test waits for the
// device's lock at most the lock bound too.
//
// A disk whose path is lost keeps a transfer in the kernel for ever. Removing
// the disk (delete, reconnection, stop, a failed add) therefore asks the
// threads to stop and waits for them at most the join bound; a thread still
// stuck then is logged and left behind: its object goes to QuvQdiskKeeper,
// which frees it once the transfer returns and the thread ends. Such a thread
// does nothing more (no further transfer, no stop-all) and touches only its
// own object, the device locks and the log, none of which is freed before the
// process exits. A stop-all from the disk that is still running when the owner
// shuts down is the one exception: shutdown tells the owner to leave the
// resource managers it walks in place. A later add does not wait for a left
// thread, nor re-points a heartbeat that is inside a write: the new disk gets
// a heartbeat thread of its own.
//
// Each outage gets a new command object, which starts at sequence 0: a block
// still on the disk runs again at the next outage. The command objects share
// a QuvQdiskCmdGate with the manager, so that two stop-alls from the disk
// never run at once: while one still runs (in a thread left behind), a new
// object leaves the block for a later poll. waitStopAll lets the handshake of
// a reconnection wait for one under way.
//
// Failure: the codes of the quorum-disk requests (250, 6047, 6048, 6049, a
// scan's code); check and add answer 6049 when the device or the manager stays
// busy past the lock bound (a busy device changes nothing: the disk assigned
// and its heartbeat stay); delete (and link back) answer -1 when the manager
// stays busy or a thread had to be left behind (the disk, or the command
// thread, is forgotten all the same); the status is -1 while the heartbeat
// fails or the manager stays busy; -1 also when a thread cannot start. An add
// for a new disk that fails its open test leaves the manager unset with the
// earlier threads stopped.
#ifndef QUV_AGENT_QDISK_H
#define QUV_AGENT_QDISK_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quv_qdisk_basic_linux.h"
#include "quv_agent_qdisk_cmd.h"
#include "quv_agent_qdisk_timer.h"

namespace quv {

class QUVAgentQdiskMgr {
 public:
  // stop_all: the handler's stop of every task resource, run by the command
  // thread; period_ms: both threads' period (kQdiskPeriodMs in the agent);
  // lock_wait_ms and join_wait_ms: the lock and join bounds; pace: when the
  // heartbeat writes (null: once a period).
  QUVAgentQdiskMgr(QUVAgentQdiskCmd::StopAll stop_all, int period_ms, int lock_wait_ms = kQdiskLockWaitMs,
                   int join_wait_ms = kQdiskJoinWaitMs, std::shared_ptr<QuvQdiskPace> pace = nullptr);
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
  // The server link is back: asks the command thread to stop and waits until
  // no stop-all from the disk runs (each of its steps is bounded); false when
  // the owner's stop (closeStopAll) ended the wait first.
  bool waitStopAll();
  // Refuses every later stop-all from the disk and ends waitStopAll's wait.
  void closeStopAll();
  // The owner's stop: closeStopAll, then the disk removed as by delete, its
  // threads and a stop-all under way waited for until `deadline`, together;
  // false when a stop-all still runs then (in a thread left behind), so that
  // what it reaches must stay in place.
  bool shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  typedef std::unique_ptr<QUVAgentQdiskCmd> CmdPtr;
  typedef std::unique_ptr<QUVAgentQdiskTimer> TimerPtr;

  // verifyQdisk; *busy tells a device whose lock stayed held from one that
  // fails to open.
  int Verify(const std::string& qdisk_path, bool* busy);
  // delQdisk, its threads waited for at most wait_ms.
  int Remove(int wait_ms);
  // The callers below hold _lock; destoryAll and a failed init hand the
  // thread objects over in *cmd and *timer, to be stopped after _lock.
  int init(const std::string& disk_path, uint64_t ofs, CmdPtr* cmd, TimerPtr* timer);
  int initTimer(const std::string& disk_path, uint64_t ofs);
  int initCmd(const std::string& disk_path, uint64_t ofs);
  int destoryAll(CmdPtr* cmd, TimerPtr* timer);
  void forget();
  // Without _lock: asks the objects to stop and waits for both with one bound
  // of wait_ms, leaving a thread that does not end to the keeper; true when none was.
  bool stopThreads(CmdPtr cmd, TimerPtr timer, int wait_ms);

  QuvQdiskTimedLock _lock;
  std::string _disk_path;
  uint64_t _offset;
  bool _init_flag;
  std::unique_ptr<QUVAgentQdiskTimer> _pTimer;
  std::unique_ptr<QUVAgentQdiskCmd> _pCmd;
  bool _cmd_running;
  std::shared_ptr<QuvQdiskCmdGate> _gate;
  QUVAgentQdiskCmd::StopAll _stop_all;
  int _period_ms;
  int _lock_wait_ms;
  int _join_wait_ms;
  std::shared_ptr<QuvQdiskPace> _pace;
};

}  // namespace quv

#endif  // QUV_AGENT_QDISK_H

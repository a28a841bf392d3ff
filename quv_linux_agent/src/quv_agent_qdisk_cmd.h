// The quorum disk's command thread: while the server link is down it reads the
// server's command block once a period (2000 ms); a block with the right magic
// and a non-zero sequence number other than the last one accepted is
// remembered, executed once (1: stop all resources of the host's tasks; any
// other command is answered with -1) and answered in the answer sector.
//
// Owned by the quorum-disk manager, which makes one object per outage, starts
// it and stops and destroys it when the link is back or the disk is removed.
// Each object starts at sequence 0, so a block still on the disk from an
// earlier outage runs again at the next one. The objects of one manager share
// a QuvQdiskCmdGate, so that one command runs at a time: a block read while an
// earlier object's command still runs is not accepted (neither remembered nor
// answered) and is read again at the next poll. Everything but the stop
// request runs on the object's own thread, including the stop-all, which takes
// the resource managers' own locks. Each disk transfer holds the device's
// lock, waited for at most the lock bound; the stop-all runs without it. An
// unreadable or unaccepted block is logged and nothing is written; a failed
// answer write is logged and the command is not repeated; a command refused
// because the owner stops is answered -1. A command read after a stop request
// is neither run nor answered: an object left behind stuck in a transfer
// (QuvQdiskKeeper) never reaches the resource managers once its transfer
// returns. The destructor stops the thread and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quv_agent_qdisk_thread.h"

namespace quv {

// What the command threads of one owner share: whether a command from the
// disk runs now, so that two never run at once and the owner can wait for the
// one under way. Once closed (the owner stops) none begins.
//
// Held by the owner and by each command object, so it outlives the owner for
// a thread left behind. Any thread; one mutex guards it all; nothing fails.
class QuvQdiskCmdGate {
 public:
  enum Pass { kPassed, kStopping, kClosed, kBusy };

  // Lets `caller`'s command begin (kPassed; Leave when it has run), unless
  // the caller was asked to stop, the gate is closed or another one runs. The
  // caller's stop flag is read under the gate's mutex: a command whose thread
  // is asked to stop before WaitIdle looks never begins after it.
  Pass Enter(const bl::BlThread& caller);
  void Leave();
  // Waits until no command runs; false when the gate was closed first.
  bool WaitIdle();
  // Closes the gate, then waits until `deadline` for the command under way;
  // true when none runs.
  bool Close(std::chrono::steady_clock::time_point deadline);

 private:
  bl::BlMutex _mutex;
  bl::BlCond _left;
  bool _inside = false;
  bool _closed = false;
};

class QUVAgentQdiskCmd : public QuvQdiskThread {
 public:
  // Stops every resource of the host's tasks; its result is the answer's.
  typedef std::function<int()> StopAll;

  // ofs: the disk's start offset. The agent passes its handler's stopAllTask.
  // lock_wait_ms: how long a transfer waits for the device (kQdiskLockWaitMs).
  // gate: shared with the owner's other command objects; without one the
  // object runs its commands unchecked.
  QUVAgentQdiskCmd(const std::string& disk_path, uint64_t ofs, StopAll stop_all, int period_ms = kQdiskPeriodMs,
                   int lock_wait_ms = kQdiskLockWaitMs, std::shared_ptr<QuvQdiskCmdGate> gate = nullptr);
  ~QUVAgentQdiskCmd() override;

  int init(const std::string& disk_path, uint64_t ofs);
  bool Run() override;
  // One poll; 0 when an answer was written, -1 otherwise.
  int doCheckCmd();
  // Reads the block and checks it with verfyCmd; 0 when it is a new command.
  int getCmd(qdisk_data_server* block);
  // 0 when the block has the right magic and a non-zero sequence other than
  // the last one accepted; the poll remembers it once the gate lets it in.
  int verfyCmd(const qdisk_data_server& block);
  int procCmd(int cmd);
  int sendCmd(const qdisk_data_client& answer);
  bool is_init() const { return _init_flag; }

 private:
  std::string _disk_path;
  uint64_t _read_offset;
  uint64_t _write_offset;
  uint32_t _magic_number;
  int _time_val;
  uint32_t _sequence;
  bool _init_flag;
  StopAll _stop_all;
  std::shared_ptr<QuvQdiskCmdGate> _gate;
  const int _period_ms;
  const int _lock_wait_ms;
};

}  // namespace quv

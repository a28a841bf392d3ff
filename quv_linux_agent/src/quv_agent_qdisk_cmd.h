// The quorum disk's command thread: while the server link is down it reads the
// server's command block once a period (2000 ms); a block with the right magic
// and a new non-zero sequence number is remembered, executed once (1: stop all
// resources of the host's tasks; any other command is answered with -1) and
// answered in the answer sector.
//
// Owned by the quorum-disk manager, which makes one object per outage (so its
// last sequence number starts at 0), starts it and stops and destroys it when
// the link is back or the disk is removed. Everything but the stop request runs
// on the object's own thread, including the stop-all, which takes the resource
// managers' own locks. Each disk transfer holds the device's lock, waited for
// at most the lock bound; the stop-all runs without it. An unreadable or
// unaccepted block is logged and nothing is written; a failed answer write is
// logged and the command is not repeated. A command read after a stop request
// is not run: an object left behind stuck in a transfer (QuvQdiskKeeper) never
// reaches the resource managers once its transfer returns. The destructor stops
// the thread and joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "quv_agent_qdisk_thread.h"

namespace quv {

class QUVAgentQdiskCmd : public QuvQdiskThread {
 public:
  // Stops every resource of the host's tasks; its result is the answer's.
  typedef std::function<int()> StopAll;

  // ofs: the disk's start offset. The agent passes its handler's stopAllTask.
  // lock_wait_ms: how long a transfer waits for the device (kQdiskLockWaitMs).
  QUVAgentQdiskCmd(const std::string& disk_path, uint64_t ofs, StopAll stop_all, int period_ms = kQdiskPeriodMs,
                   int lock_wait_ms = kQdiskLockWaitMs);
  ~QUVAgentQdiskCmd() override;

  int init(const std::string& disk_path, uint64_t ofs);
  bool Run() override;
  // One poll; 0 when an answer was written, -1 otherwise.
  int doCheckCmd();
  int getCmd(qdisk_data_server* block);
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
  const int _period_ms;
  const int _lock_wait_ms;
};

}  // namespace quv

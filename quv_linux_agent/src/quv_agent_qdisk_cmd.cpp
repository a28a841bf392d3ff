/*
 * Polls the quorum disk's command block on the object's own thread and runs each new command at
 * most once per object. Run waits a period and then calls doCheckCmd. doCheckCmd reads and checks
 * the block through getCmd and verfyCmd, asks the shared QuvQdiskCmdGate to let it in, records the
 * sequence, runs procCmd, leaves the gate and writes the answer with sendCmd. The gate is one
 * mutex, one condition variable and two flags: _inside marks a running command and _closed refuses
 * new ones. Leave, WaitIdle and Close all signal or wait on that same condition. _sequence is the
 * only state carried from one poll to the next.
 */
#include "quv_agent_qdisk_cmd.h"

#include <cstdio>
#include <cstring>

#include "bl_wire_magic.h"

namespace quv {

namespace {
// The only code procCmd passes to _stop_all.
const int kCmdStopAll = 1;
}  // namespace

QuvQdiskCmdGate::Pass QuvQdiskCmdGate::Enter(const bl::BlThread& caller) {
  bl::BlAutoLocker guard(&_mutex);
  // The stop flag is tested first, so a stopping caller gets kStopping even when the gate is also
  // closed or busy.
  if (caller.CheckStop()) return kStopping;
  if (_closed) return kClosed;
  if (_inside) return kBusy;
  // This flag is set only on kPassed. Until the caller calls Leave, every other Enter returns
  // kBusy, and WaitIdle blocks unless Close is called.
  _inside = true;
  return kPassed;
}

void QuvQdiskCmdGate::Leave() {
  bl::BlAutoLocker guard(&_mutex);
  _inside = false;
  // Wakes both WaitIdle and Close.
  _left.Broadcast();
}

bool QuvQdiskCmdGate::WaitIdle() {
  bl::BlAutoLocker guard(&_mutex);
  if (_inside && !_closed) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "INFO: a cmd from the quorum disk still runs, waiting for it\n");
  }
  while (_inside && !_closed) _left.Wait(_mutex);
  // The loop ends when no command runs or the gate is closed. Closed with a command still inside
  // gives false; closed after it has left gives true.
  return !_inside;
}

bool QuvQdiskCmdGate::Close(std::chrono::steady_clock::time_point deadline) {
  bl::BlAutoLocker guard(&_mutex);
  // Set before waiting, so no Enter can pass while Close waits. The broadcast releases WaitIdle
  // callers blocked on the same condition.
  _closed = true;
  _left.Broadcast();
  return QuvQdiskWaitUntil(_left, _mutex, deadline, [this]() { return !_inside; });
}

QUVAgentQdiskCmd::QUVAgentQdiskCmd(const std::string& disk_path, uint64_t ofs, StopAll stop_all, int period_ms,
                                   int lock_wait_ms, std::shared_ptr<QuvQdiskCmdGate> gate)
    : _read_offset(0),
      _write_offset(0),
      _magic_number(0),
      _time_val(period_ms),
      _sequence(0),
      _init_flag(false),
      _stop_all(std::move(stop_all)),
      _gate(std::move(gate)),
      _period_ms(period_ms),
      _lock_wait_ms(lock_wait_ms) {
  // Called in the body, after every member, including _period_ms, has been initialised, because
  // init copies _period_ms into _time_val.
  init(disk_path, ofs);
}

QUVAgentQdiskCmd::~QUVAgentQdiskCmd() {
  // StopThread wakes WaitPeriod, so the join waits only for a poll already under way.
  StopThread();
  JoinThread();
}

int QUVAgentQdiskCmd::init(const std::string& disk_path, uint64_t ofs) {
  if (_init_flag) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "warnning:the quorum disk cmd has already been init,init again\n");
  }
  _disk_path = disk_path;
  _time_val = _period_ms;
  _read_offset = ofs;
  _write_offset = ofs + kQdiskAnswerOffset;
  _magic_number = QUV_QDISK_MAGIC_NUM;
  // A block still on the disk from an earlier outage runs again.
  _sequence = 0;
  _init_flag = true;
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "init cmd :disk(%s) read_ofs(%lld) write_ofs(%lld) success\n",
                _disk_path.c_str(), static_cast<long long>(_read_offset), static_cast<long long>(_write_offset));
  return 0;
}

bool QUVAgentQdiskCmd::Run() {
  EndMark end(this);
  // The first poll comes one full period after the start. The loop ends only when WaitPeriod
  // reports a stop request.
  while (WaitPeriod(_time_val)) {
    std::printf("INFO: CMD RUNNING\n");
    std::fflush(stdout);
    doCheckCmd();
  }
  return false;
}

int QUVAgentQdiskCmd::doCheckCmd() {
  qdisk_data_server block;
  std::memset(&block, 0, sizeof(block));
  // An unreadable or refused block leaves before the gate: nothing is recorded or written.
  if (getCmd(&block) != 0) return -1;
  const QuvQdiskCmdGate::Pass pass =
      _gate ? _gate->Enter(*this) : (CheckStop() ? QuvQdiskCmdGate::kStopping : QuvQdiskCmdGate::kPassed);
  if (pass == QuvQdiskCmdGate::kStopping) {
    // Asked to stop while the read was under way (the disk was removed or
    // the link came back): the command belongs to an outage that is over.
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "INFO:cmd(%u) seq(%u) not run, the cmd thread is stopping\n", block.cmd,
                  block.r_seq);
    return -1;
  }
  if (pass == QuvQdiskCmdGate::kBusy) {
    // An earlier object's command still runs (a thread left behind): this
    // block runs once that one has ended, so it is not taken yet.
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN,
                  "INFO:a cmd from the quorum disk still runs, cmd(%u) seq(%u) is read again at the next poll\n",
                  block.cmd, block.r_seq);
    return -1;
  }
  // Remembered before it runs: whatever happens next, it runs only once.
  _sequence = block.r_seq;
  int result = -1;
  if (pass == QuvQdiskCmdGate::kPassed) {
    result = procCmd(static_cast<int>(block.cmd));
    // Leave comes before the answer write, so another object's command can begin while this answer
    // is being written.
    if (_gate) _gate->Leave();
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "INFO:cmd(%d) proc ret = %d\n", static_cast<int>(block.cmd), result);
  } else {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the agent is stopping, cmd(%u) seq(%u) is not run\n", block.cmd,
                  block.r_seq);
  }
  qdisk_data_client answer;
  std::memset(&answer, 0, sizeof(answer));
  answer.a_seq = _sequence;
  // A failed command's -1 is written as 4294967295.
  answer.result = static_cast<uint32_t>(result);
  int ret = sendCmd(answer);
  if (ret != 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "INFO:send cmd (%d) proc ret = %d\n", result, ret);
    return -1;
  }
  return 0;
}

int QUVAgentQdiskCmd::getCmd(qdisk_data_server* block) {
  int ret = -1;
  {
    QuvQdiskDeviceHold disk(_disk_path, _lock_wait_ms);
    // If the device lock is not obtained within _lock_wait_ms, ret stays -1 and this counts as a
    // failed read.
    if (disk.held()) ret = qdisk_read(_disk_path, _read_offset, block, sizeof(*block));
  }
  if (ret != 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:can not read disk %s offset(%lld)\n", _disk_path.c_str(),
                  static_cast<long long>(_read_offset));
    return -1;
  }
  if (verfyCmd(*block) != 0) return -1;
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "get magic(%u),cmd(%u),seq(%u)\n", block->magic_num, block->cmd,
                block->r_seq);
  return 0;
}

int QUVAgentQdiskCmd::verfyCmd(const qdisk_data_server& block) {
  if (block.magic_num != _magic_number) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR: the magic number(%u) is invalid\n", block.magic_num);
    return -1;
  }
  // Only equality with the last accepted sequence is refused. Example: after 5, a block with 5 is
  // refused, while 6 or 4 is accepted. r_seq 0 is always refused.
  if (block.r_seq == 0 || block.r_seq == _sequence) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the seq(%u) is invalid or equal last seq(%u)\n", block.r_seq,
                  _sequence);
    return -1;
  }
  return 0;
}

int QUVAgentQdiskCmd::procCmd(int cmd) {
  if (cmd != kCmdStopAll) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:unkown cmd\n");
    return -1;
  }
  // Without a callback the answer is -1 and nothing is stopped.
  const int ret = _stop_all ? _stop_all() : -1;
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "INFO:stop all resource, ret = %d\n", ret);
  return ret;
}

int QUVAgentQdiskCmd::sendCmd(const qdisk_data_client& answer) {
  int ret = -1;
  {
    QuvQdiskDeviceHold disk(_disk_path, _lock_wait_ms);
    if (disk.held()) ret = qdisk_write(_disk_path, _write_offset, &answer, sizeof(answer));
  }
  // There is no retry: the next poll reads the same sequence, which verfyCmd now refuses, so the
  // command is neither run nor answered again.
  if (ret != 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:can not write disk %s offset(%lld)\n", _disk_path.c_str(),
                  static_cast<long long>(_write_offset));
    return -1;
  }
  return 0;
}

}  // namespace quv

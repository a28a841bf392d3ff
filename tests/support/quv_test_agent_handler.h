// The agent's connection handler with what it sends kept for the test instead of
// handed to a framework client: each packet's sequence number and the message
// type, length and text of its envelope. Any thread may send; the test's thread
// takes what was sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quv_agent_handler.h"

namespace quvtest {

struct SentPacket {
  uint64_t seq = 0;
  int type = 0;
  int len = 0;
  std::string text;
};

class RecordingAgentHandler : public quv::QUVAgentHandler {
 public:
  RecordingAgentHandler(const ResMgrTable& managers, quv::QuvAgentMonitor::Tick tick, int period_ms,
                        int qdisk_period_ms = quv::kQdiskPeriodMs, int qdisk_lock_wait_ms = quv::kQdiskLockWaitMs,
                        int qdisk_join_wait_ms = quv::kQdiskJoinWaitMs,
                        std::shared_ptr<quv::QuvQdiskPace> qdisk_pace = nullptr);
  // Everything sent since the last call.
  std::vector<SentPacket> Take();
  // Runs one control text through the handler's dispatch; its reply's "error_code".
  int Ask(const std::string& text);

 protected:
  bool _Deliver(uint64_t sequence, const void* data, int len) override;

 private:
  std::mutex _mu;
  std::vector<SentPacket> _sent;
};

}  // namespace quvtest

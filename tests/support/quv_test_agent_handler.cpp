/*
 * Keeps each packet the agent's handler would send: _Deliver opens its envelope and appends it
 * under _mu, and Take hands the collected packets to the test. Ask feeds one control text through
 * the handler's own dispatch and reads the numeric "error_code" of the JSON reply.
 */
#include "quv_test_agent_handler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <utility>

#include "quv_agent_envelope.h"

namespace quvtest {

RecordingAgentHandler::RecordingAgentHandler(const ResMgrTable& managers, quv::QuvAgentMonitor::Tick tick,
                                             int period_ms, int qdisk_period_ms, int qdisk_lock_wait_ms,
                                             int qdisk_join_wait_ms, std::shared_ptr<quv::QuvQdiskPace> qdisk_pace)
    : QUVAgentHandler(managers, std::move(tick), period_ms, qdisk_period_ms, qdisk_lock_wait_ms, qdisk_join_wait_ms,
                      std::move(qdisk_pace)) {}

std::vector<SentPacket> RecordingAgentHandler::Take() {
  std::lock_guard<std::mutex> g(_mu);
  std::vector<SentPacket> out;
  out.swap(_sent);
  return out;
}

int RecordingAgentHandler::Ask(const std::string& text) {
  std::string reply;
  std::string body = text;
  // The length counts one byte past the text, so the terminating NUL that std::string keeps after
  // its last character goes in too.
  ctlMsgHandler(&body[0], static_cast<int>(body.size()) + 1, &reply);
  Json::Value v;
  std::istringstream(reply) >> v;
  return v["error_code"].asInt();
}

bool RecordingAgentHandler::_Deliver(uint64_t sequence, const void* data, int len) {
  SentPacket s;
  s.seq = sequence;
  // A packet that fails to open still gets recorded, with the fields the envelope reader left, and
  // marks the test failed.
  EXPECT_TRUE(quv::QuvOpenEnvelope(data, len, &s.type, &s.len, &s.text));
  std::lock_guard<std::mutex> g(_mu);
  _sent.push_back(std::move(s));
  return true;
}

}  // namespace quvtest

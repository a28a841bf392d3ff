// Control requests sent to the agent through the simulated HA server, numbered
// one after the other, with each reply parsed. Used on the test's own thread.
#ifndef QUV_TEST_ASK_H_
#define QUV_TEST_ASK_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "quv_hasim_server.h"
#include "quv_test_e2e.h"

namespace quvtest {

class ServerAsk {
 public:
  ServerAsk(quv::QuvHaSimServer& server, std::chrono::milliseconds wait) : _server(server), _wait(wait) {}

  // The reply's JSON; null, and a failure on the current test, when none came in time.
  Json::Value operator()(const std::string& text) {
    quv::QuvHaSimPacket reply;
    if (!_server.Request(text, ++_seq, _wait, &reply)) {
      ADD_FAILURE() << "no reply to " << text;
      return Json::Value();
    }
    return ParseJson(reply.Text());
  }

 private:
  quv::QuvHaSimServer& _server;
  std::chrono::milliseconds _wait;
  uint64_t _seq = 0;
};

}  // namespace quvtest

#endif  // QUV_TEST_ASK_H_

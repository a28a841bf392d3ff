// Control requests sent to the agent through the simulated HA server, numbered
// one after the other, with each reply parsed. Used on the test's own thread.
// Also the run of the agent against that server in a PID namespace of its own.
#ifndef QUV_TEST_ASK_H_
#define QUV_TEST_ASK_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "bl_test_support.h"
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

// In a PID namespace of its own (a kill by file system ends nothing outside
// it): the simulated server, the agent connected to it, then `body` once the
// handshake came. After a body that returned 0, the agent must still live and
// stop with 0 on SIGTERM. The result: 0 when nothing failed, 90 no server, 91
// no handshake, 1 a failed expectation, the body's own code, or 137 when the
// test's own process was killed.
inline int RunAgentInPrivatePidNamespace(const std::function<int(quv::QuvHaSimServer&, ServerAsk&)>& body) {
  return RunInPrivatePidNamespace([&]() {
    quv::QuvHaSimServer server{quv::QuvHaSimConfig()};
    if (!server.Start()) return 90;
    AgentSetup s;
    s.port = server.Port();
    WriteAgentConfig(s);
    AgentRun agent({});
    if (!server.WaitForHandshake(std::chrono::seconds(20))) return 91;
    ServerAsk ask(server, std::chrono::seconds(90));
    const int rc = body(server, ask);
    if (rc != 0) return rc;
    EXPECT_EQ(0, kill(agent.pid(), 0)) << "the agent lives";
    int status = 0;
    EXPECT_GE(agent.Terminate(&status), 0.0);
    EXPECT_EQ(0, status);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

}  // namespace quvtest

#endif  // QUV_TEST_ASK_H_

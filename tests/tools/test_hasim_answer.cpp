// The simulated HA server answering the requests a client waits on: the answer's
// framing, the message-type filter, a late answer, and the local-socket listener
// that names the client's own socket file. Checked with the raw peer of the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bl_test_support.h"
#include "bl_wire_magic.h"
#include "hasim_test_client.h"
#include "quv_hasim_server.h"

using namespace hasim_test;
using quv::QuvHaSimServer;
using std::chrono::milliseconds;

namespace {

const std::string kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

TEST(HaSimAnswer, DataRequestsAnsweredOthersNot) {
  QuvHaSimServer server;
  ASSERT_TRUE(server.Start()) << server.LastError();
  quv::QuvHaSimAnswerRule rule;
  rule.enabled = true;
  rule.delays = {milliseconds(0), milliseconds(1500)};
  server.SetAnswerRule(rule);
  Client c;
  ASSERT_TRUE(c.Connect(server.Port()));
  // The handshake (type 1) and a heartbeat get no answer of the rule.
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, Envelope(1, "{}"))));
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));
  Received r;
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.BodyLen(), 0);
  const Bytes first = Envelope(4, "first");
  ASSERT_TRUE(c.Send(Packet(kUuid, 21, fw::FW_PACKET_MAGIC_NUM, 0, first)));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.seq, 21u);
  EXPECT_EQ(r.magic, fw::FW_PACKET_MAGIC_NUM);
  EXPECT_EQ(r.uuid, kUuid);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "answer:" + std::string(first.begin(), first.end()));

  // The second answer is late: nothing for a second, then the answer.
  ASSERT_TRUE(c.Send(Packet(kUuid, 22, fw::FW_PACKET_MAGIC_NUM, 0, Envelope(4, "second"))));
  EXPECT_TRUE(c.Quiet(1000));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.seq, 22u);
}

TEST(HaSimAnswer, LocalSocketListener) {
  quvtest::TempDir dir;
  quv::QuvHaSimConfig config;
  config.listen_path = dir / "server.sock";
  {
    QuvHaSimServer server(config);
    ASSERT_TRUE(server.Start()) << server.LastError();
    EXPECT_EQ(server.Port(), 0);
    quv::QuvHaSimAnswerRule rule;
    rule.enabled = true;
    rule.request_type = 0;
    rule.prefix = "re:";
    server.SetAnswerRule(rule);
    Client c;
    ASSERT_TRUE(c.ConnectLocal(config.listen_path, dir / "client.sock"));
    ASSERT_TRUE(c.Send(Packet("", 0, fw::FW_PACKET_MAGIC_NUM, 0, Bytes{'r', 'a', 'w'})));
    Received r;
    ASSERT_TRUE(c.Read(&r));
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "re:raw");
    auto links = server.Links();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].peer_address, dir / "client.sock");
  }
  EXPECT_NE(access(config.listen_path.c_str(), F_OK), 0);
}

TEST(HaSimAnswer, LocalSocketPathTooLong) {
  quv::QuvHaSimConfig config;
  config.listen_path = "/tmp/" + std::string(120, 'x');
  QuvHaSimServer server(config);
  EXPECT_FALSE(server.Start());
  EXPECT_NE(server.LastError().find("too long"), std::string::npos);
}

}  // namespace

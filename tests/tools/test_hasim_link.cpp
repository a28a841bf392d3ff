// The simulated HA server over loopback without authentication: request
// framing, acknowledgements matched out of order, heartbeat answers, the double
// link tied by UUID, and the link faults.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bl_wire_magic.h"
#include "hasim_test_client.h"
#include "quv_hasim_server.h"

using namespace hasim_test;
using quv::QuvHaSimPacket;
using quv::QuvHaSimServer;
using std::chrono::milliseconds;

namespace {

const std::string kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";  // 36 characters
const milliseconds kWait{5000};

// A default config has no key file, so no link authenticates and every packet is in clear. A
// nonzero port shows a TCP listener.
struct Fixture : ::testing::Test {
  void SetUp() override {
    quv::QuvHaSimConfig config;
    server = std::make_unique<QuvHaSimServer>(config);
    ASSERT_TRUE(server->Start()) << server->LastError();
    ASSERT_NE(server->Port(), 0);
  }
  // Connects and sends the handshake, as the agent does first.
  void Handshake(Client& c, uint32_t flags = 0, const char* local = nullptr) {
    ASSERT_TRUE(c.Connect(server->Port(), "127.0.0.1", local));
    ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, flags,
                              Envelope(1, "{\"control_type\":1,\"control_code\":0}"))));
  }
  std::unique_ptr<QuvHaSimServer> server;
};

using HaSimLink = Fixture;

TEST_F(HaSimLink, RequestFramingAndAcksMatchedOutOfOrder) {
  Client c;
  Handshake(c);
  QuvHaSimPacket hs;
  ASSERT_TRUE(server->WaitForHandshake(kWait, &hs));
  EXPECT_EQ(hs.header.uuid, kUuid);
  EXPECT_EQ(hs.Text(), "{\"control_type\":1,\"control_code\":0}");
  EXPECT_TRUE(hs.magic_ok);

  const std::string a = "{\"control_type\":4,\"control_code\":10}";
  const std::string b = "{\"control_type\":4,\"control_code\":1}";
  ASSERT_TRUE(server->SendRequest(a, 7));
  // A sequence above 32 bits checks that the full 64-bit field is carried.
  ASSERT_TRUE(server->SendRequest(b, 0x100000008ull));

  // Check the request bytes as they arrived.
  Received r1, r2;
  ASSERT_TRUE(c.Read(&r1));
  ASSERT_TRUE(c.Read(&r2));
  EXPECT_EQ(r1.uuid, kUuid);
  EXPECT_EQ(r1.seq, 7u);
  EXPECT_EQ(r1.magic, fw::FW_PACKET_MAGIC_NUM);
  EXPECT_EQ(r1.Flags(), 0u);  // no key: never encrypted
  // For the 36-character a: 32 bytes before the text, 36 of text and 1 NUL make 69 in all. The
  // word at offset 20 counts the 45 bytes after offset 24, 9 + 36.
  ASSERT_EQ(r1.BodyLen(), static_cast<int32_t>(33 + a.size()));
  EXPECT_EQ(Get32(&r1.body[0]), 1u);                      // module version
  EXPECT_EQ(r1.body[4], 7);                               // module type HA
  EXPECT_EQ(r1.body[5], 7);                               // source: HA server
  EXPECT_EQ(Get32(&r1.body[20]), 9u + a.size());          // rest of the envelope
  EXPECT_EQ(r1.MsgType(), 2);                             // control
  EXPECT_EQ(Get32(&r1.body[28]), a.size() + 1);           // text with its NUL
  EXPECT_EQ(r1.body.back(), 0);
  EXPECT_EQ(r1.Text(), a);
  EXPECT_EQ(r2.seq, 0x100000008ull);
  EXPECT_EQ(r2.Text(), b);

  // Answer the second request first.
  ASSERT_TRUE(c.Send(Packet(kUuid, 0x100000008ull, fw::FW_PACKET_MAGIC_NUM, 0,
                            Envelope(3, "{\"error_code\":8}"))));
  ASSERT_TRUE(c.Send(Packet(kUuid, 7, fw::FW_PACKET_MAGIC_NUM, 0, Envelope(3, "{\"error_code\":7}"))));
  QuvHaSimPacket ack7, ack8;
  // WaitForAck matches by sequence, not by order of arrival.
  ASSERT_TRUE(server->WaitForAck(7, kWait, &ack7));
  ASSERT_TRUE(server->WaitForAck(0x100000008ull, kWait, &ack8));
  EXPECT_EQ(ack7.Text(), "{\"error_code\":7}");
  EXPECT_EQ(ack8.Text(), "{\"error_code\":8}");
  // `index` records arrival order, and the answer to 0x100000008 was sent first.
  EXPECT_GT(ack7.index, ack8.index);
  EXPECT_EQ(ack7.link_id, hs.link_id);

  // A second request with a number already used matches only a newer answer.
  ASSERT_TRUE(server->SendRequest(a, 7));
  ASSERT_TRUE(c.Read(&r1));
  EXPECT_FALSE(server->WaitForAck(7, milliseconds(100)));
  ASSERT_TRUE(c.Send(Packet(kUuid, 7, fw::FW_PACKET_MAGIC_NUM, 0, Envelope(3, "{\"again\":1}"))));
  ASSERT_TRUE(server->WaitForAck(7, kWait, &ack7));
  EXPECT_EQ(ack7.Text(), "{\"again\":1}");
}

// A link is usable for requests only after a handshake; a heartbeat alone is not enough.
TEST_F(HaSimLink, RequestsWaitForTheHandshake) {
  Client c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));  // heartbeat only
  quv::QuvHaSimSendOptions options;
  options.wait = milliseconds(200);
  // `wait` bounds how long SendRequest waits for a handshaken link before failing.
  EXPECT_FALSE(server->SendRequest("{}", 1, options));
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, Envelope(1, "{}"))));
  EXPECT_TRUE(server->SendRequest("{}", 1));
}

// A request file must be JSON with nothing after it; a good file is sent exactly as read, trailing
// newline included.
TEST_F(HaSimLink, RequestFilesAreSentAsTheyAre) {
  TempDir dir;
  std::string good = dir.File("good.json");
  std::string bad = dir.File("bad.json");
  const std::string text = "{ \"control_type\": 4, \"control_code\": 2 }\n";
  FILE* f = fopen(good.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
  f = fopen(bad.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fputs("{\"control_type\": 4} trailing", f);
  fclose(f);

  Client c;
  Handshake(c);
  // Neither rejected file sends anything, so the first packet read is sequence 2.
  EXPECT_FALSE(server->SendRequestFile(bad, 1));
  EXPECT_NE(server->LastError().find("is not JSON"), std::string::npos);
  EXPECT_FALSE(server->SendRequestFile(dir.path() + "/none.json", 1));
  ASSERT_TRUE(server->SendRequestFile(good, 2));
  Received r;
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.seq, 2u);
  EXPECT_EQ(r.Text(), text);
}

TEST_F(HaSimLink, HeartbeatsAnsweredUnlessSilent) {
  Client c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));
  Received r;
  ASSERT_TRUE(c.Read(&r));
  // The answer is a header with no flags and an empty body.
  EXPECT_EQ(r.word, 0u);  // header only, no flags
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(r.magic, fw::FW_PACKET_MAGIC_NUM);
  EXPECT_EQ(r.uuid, kUuid);

  // A negative length counts as a heartbeat too.
  Bytes negative = Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {});
  // The word at offset 52 holds the length. With bit 27 set, as 0x0FFFFFF0 has, the server reads a
  // negative length, the same effect the crafted kBit27Set case shows on the other side.
  Put32(negative, 52, 0x0FFFFFF0u);
  ASSERT_TRUE(c.Send(negative));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.word, 0u);

  QuvHaSimPacket hb;
  ASSERT_TRUE(server->WaitForPacket(
      [](const QuvHaSimPacket& p) { return p.from_agent && p.header.body_len < 0; }, kWait, &hb));
  EXPECT_TRUE(hb.IsHeartbeat());

  // While silent, heartbeats get no answer; turning it off restores them.
  server->SetSilent(true);
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));
  EXPECT_TRUE(c.Quiet(300));
  server->SetSilent(false);
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));
  EXPECT_TRUE(c.Read(&r));
}

// The master sends its handshake with flag 8, and the slave sends only a heartbeat with flags 8
// and 1. The server groups the two by UUID, and the different source addresses tell them apart.
TEST_F(HaSimLink, DoubleLinkTiedByUuid) {
  Client master, slave;
  Handshake(master, 8, "127.0.0.2");
  ASSERT_TRUE(slave.Connect(server->Port(), "127.0.0.1", "127.0.0.3"));
  ASSERT_TRUE(slave.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 8 | 1, {})));
  Received r;
  ASSERT_TRUE(slave.Read(&r));  // heartbeat answer
  ASSERT_TRUE(server->WaitForHandshake(kWait));

  auto links = server->LinksOf(kUuid);
  ASSERT_EQ(links.size(), 2u);
  // The order LinksOf returns is not relied on; the peer address picks each role.
  const auto& m = links[0].peer_address == "127.0.0.2" ? links[0] : links[1];
  const auto& s = links[0].peer_address == "127.0.0.2" ? links[1] : links[0];
  EXPECT_EQ(s.peer_address, "127.0.0.3");
  EXPECT_TRUE(m.double_seen);
  EXPECT_FALSE(m.slave_seen);
  EXPECT_TRUE(m.handshake_seen);
  EXPECT_TRUE(s.double_seen);
  EXPECT_TRUE(s.slave_seen);

  // Requests go over the master link while it is up...
  ASSERT_TRUE(server->SendRequest("{\"n\":1}", 1));
  ASSERT_TRUE(master.Read(&r));
  EXPECT_EQ(r.Text(), "{\"n\":1}");
  EXPECT_TRUE(slave.Quiet(100));

  // ...and over the slave once the master is closed, with no new handshake.
  ASSERT_TRUE(server->CloseLink(m.id));
  EXPECT_TRUE(master.SeesClose());
  ASSERT_TRUE(server->WaitForLink([&](const quv::QuvHaSimLinkInfo& l) { return l.id == m.id && !l.open; },
                                  kWait));
  ASSERT_TRUE(server->SendRequest("{\"n\":2}", 2));
  ASSERT_TRUE(slave.Read(&r));
  EXPECT_EQ(r.Text(), "{\"n\":2}");
  ASSERT_TRUE(slave.Send(Packet(kUuid, 2, fw::FW_PACKET_MAGIC_NUM, 8 | 1, Envelope(3, "{}"))));
  QuvHaSimPacket ack;
  ASSERT_TRUE(server->WaitForAck(2, kWait, &ack));
  // The slave's answer keeps flags 8 and 1, and the ack records the link it came on.
  EXPECT_TRUE(ack.IsSlave());
  EXPECT_TRUE(ack.IsDouble());
  EXPECT_EQ(ack.link_id, s.id);

  // A total outage forgets the handshake: nothing is sent until a new one.
  server->CloseAllLinks();
  EXPECT_TRUE(slave.SeesClose());
  quv::QuvHaSimSendOptions options;
  options.wait = milliseconds(100);
  EXPECT_FALSE(server->SendRequest("{}", 3, options));
}

// A connection from the refused source address is reset and marked refused. Other addresses are
// still served, and passing false lifts the refusal.
TEST_F(HaSimLink, RefusedLocalAddressIsReset) {
  server->RefuseLocalAddress("127.0.0.2");
  Client refused;
  ASSERT_TRUE(refused.Connect(server->Port(), "127.0.0.1", "127.0.0.2"));
  EXPECT_TRUE(refused.SeesClose());
  ASSERT_TRUE(server->WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return l.refused; }, kWait));

  Client other;
  ASSERT_TRUE(other.Connect(server->Port(), "127.0.0.1", "127.0.0.3"));
  ASSERT_TRUE(other.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));
  Received r;
  EXPECT_TRUE(other.Read(&r));

  server->RefuseLocalAddress("127.0.0.2", false);
  Client again;
  ASSERT_TRUE(again.Connect(server->Port(), "127.0.0.1", "127.0.0.2"));
  ASSERT_TRUE(again.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));
  EXPECT_TRUE(again.Read(&r));
}

TEST_F(HaSimLink, CraftedHeaders) {
  Client c;
  Handshake(c);
  ASSERT_TRUE(server->WaitForHandshake(kWait));
  Received r;

  // Each crafted packet carries the sequence given, so the server's record can be counted below.
  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kWrongMagic, 11));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_NE(r.magic, fw::FW_PACKET_MAGIC_NUM);
  EXPECT_EQ(r.seq, 11u);
  EXPECT_EQ(r.MsgType(), 2);

  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kBit27Set, 12));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.word, 0x08000010u);
  EXPECT_LT(r.BodyLen(), 0);

  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kShortEncrypted, 13));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.Flags(), 2u);
  EXPECT_EQ(r.BodyLen(), 40);

  ASSERT_TRUE(server->SendCrafted(quv::QuvHaSimCraft::kHugeLength, 14));
  // Only the 56-byte header is taken raw; Read would try to take the whole announced body.
  uint8_t h[56];
  ASSERT_TRUE(c.Recv(h, sizeof(h)));
  EXPECT_EQ(Get32(h + 52), 0x07FFFFFFu);
  uint8_t some[64];
  // At least 64 body bytes follow the huge length.
  EXPECT_TRUE(c.Recv(some, sizeof(some)));

  auto packets = server->Packets();
  int crafted = 0;
  for (const auto& p : packets) crafted += !p.from_agent && p.header.sequence >= 11;
  // Four packets went to the agent with sequence 11 or more, one per crafted kind.
  EXPECT_EQ(crafted, 4);
}

TEST_F(HaSimLink, MalformedAgentPacketBreaksTheLink) {
  Client c;
  Handshake(c);
  ASSERT_TRUE(server->WaitForHandshake(kWait));
  // Flag 2 on a body shorter than its encrypted part.
  ASSERT_TRUE(c.Send(Packet(kUuid, 5, fw::FW_PACKET_MAGIC_NUM, 2, Envelope(3, "{}"))));
  EXPECT_TRUE(c.SeesClose());
  QuvHaSimPacket p;
  ASSERT_TRUE(server->WaitForPacket([](const QuvHaSimPacket& q) { return q.header.sequence == 5; },
                                    kWait, &p));
  // The header is recorded, but no envelope is parsed from the body.
  EXPECT_FALSE(p.has_envelope);
}

TEST(HaSimServer, ListensOnIpv6AndStopsWithOpenLinks) {
  quv::QuvHaSimConfig config;
  config.listen_address = "::1";
  QuvHaSimServer server(config);
  ASSERT_TRUE(server.Start()) << server.LastError();
  Client c1, c2;
  ASSERT_TRUE(c1.Connect(server.Port(), "::1"));
  ASSERT_TRUE(c2.Connect(server.Port(), "::1"));
  ASSERT_TRUE(c1.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));
  Received r;
  ASSERT_TRUE(c1.Read(&r));
  // Links are numbered from 1; the second is accepted on the server's own thread.
  ASSERT_TRUE(server.WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return l.id >= 2; }, kWait));
  auto links = server.Links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].peer_address, "::1");
  // A 60-second delay keeps a reader thread waiting; Stop must end it and close both links.
  server.SetAnswerDelay(milliseconds(60000));
  ASSERT_TRUE(c1.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));  // reader now waits
  server.Stop();  // must not wait for the delay
  EXPECT_TRUE(c1.SeesClose());
  EXPECT_TRUE(c2.SeesClose());
  // A second Stop on a stopped server must return without error.
  server.Stop();
}

// A child forked while the server ran (a test's helper process) holds copies
// of its sockets; the stopped server still refuses every connection, so an
// agent sees the outage a test means.
TEST(HaSimServer, StoppedServerRefusesConnectionsThatAForkedChildCouldTake) {
  QuvHaSimServer server{quv::QuvHaSimConfig()};
  ASSERT_TRUE(server.Start()) << server.LastError();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child only sleeps, holding its copies of the server's sockets until it is killed.
    for (;;) pause();
  }
  server.Stop();
  Client c;
  // Connect must fail even though the child still holds copies of the listening socket.
  EXPECT_FALSE(c.Connect(server.Port())) << "a connection completed after the stop";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(HaSimServer, OversizedBodyBreaksTheLinkWithoutReadingIt) {
  quv::QuvHaSimConfig config;
  config.max_body_len = 1000;
  QuvHaSimServer server(config);
  ASSERT_TRUE(server.Start()) << server.LastError();
  Client c;
  ASSERT_TRUE(c.Connect(server.Port()));
  Bytes header = Packet(kUuid, 9, fw::FW_PACKET_MAGIC_NUM, 0, {});
  // Announces 2000 bytes, twice max_body_len; the link is closed before any body is read.
  Put32(header, 52, 2000);
  ASSERT_TRUE(c.Send(header));
  EXPECT_TRUE(c.SeesClose());
  QuvHaSimPacket p;
  ASSERT_TRUE(server.WaitForPacket([](const QuvHaSimPacket& q) { return q.header.sequence == 9; }, kWait, &p));
  // The header is recorded with its announced length and an empty body.
  EXPECT_EQ(p.header.body_len, 2000);
  EXPECT_TRUE(p.body.empty());
}

TEST(HaSimServer, RejectsBadListenAddress) {
  quv::QuvHaSimConfig config;
  // Only a literal IP address is accepted; host names and any extra text are rejected.
  config.listen_address = "localhost; true";
  QuvHaSimServer server(config);
  EXPECT_FALSE(server.Start());
  EXPECT_NE(server.LastError().find("not an IP address"), std::string::npos);
}

}  // namespace

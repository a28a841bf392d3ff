// The receiver's step for one packet (fw::BfRecvPacket) on a local socket pair:
// streams written at the wire offsets by hand, read packet by packet up to the
// end of the stream.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bf_client_recv.h"
#include "bf_packet.h"
#include "bl_aes_encrypt.h"
#include "bl_network.h"
#include "quv_test_link_key.h"

namespace {

// A 56-byte header: the sequence number at 40, the magic at 48, the length word at 52.
std::string Header(uint64_t sequence, uint32_t len_word) {
  std::string h(56, '\0');
  std::memcpy(&h[40], &sequence, 8);
  const uint32_t magic = 0x1234;
  std::memcpy(&h[48], &magic, 4);
  std::memcpy(&h[52], &len_word, 4);
  return h;
}

std::string Packet(uint64_t sequence, const std::string& body, uint32_t flags = 0) {
  return Header(sequence, static_cast<uint32_t>(body.size()) | (flags << 28)) + body;
}

// What one call gave: the result, and the sequence and body of a packet or the
// reason of a break.
struct Step {
  fw::BfRecvResult result;
  uint64_t sequence;
  std::string body;  // for a break: its reason
  bool operator==(const Step& o) const {
    return result == o.result && sequence == o.sequence && body == o.body;
  }
};

void PrintTo(const Step& s, std::ostream* os) {
  *os << "{" << s.result << ", " << s.sequence << ", " << testing::PrintToString(s.body) << "}";
}

// Writes the stream, closes the sending end and reads until the stream breaks.
std::vector<Step> ReadAll(const std::string& stream, bool decrypt) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_EQ(send(sv[1], stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
  close(sv[1]);
  bl::BlNetwork net(sv[0]);
  std::vector<Step> steps;
  for (int i = 0; i < 20; ++i) {
    void* packet = reinterpret_cast<void*>(1);
    const char* failure = "unset";
    const fw::BfRecvResult result = fw::BfRecvPacket(net, decrypt, &packet, &failure);
    if (result == fw::BF_RECV_PACKET) {
      EXPECT_EQ(failure, nullptr);
      const fw::FwPacketHeader* header = fw::FwPacketGetHeader(packet);
      const int32_t len = header->GetBodyLen();
      const char* body = reinterpret_cast<const char*>(fw::FwPacketGetBody(packet));
      EXPECT_EQ(body[len], '\0');  // the zero byte behind the body
      steps.push_back({result, header->sequence_num, std::string(body, static_cast<size_t>(len))});
      fw::FwPacketFree(packet);
      continue;
    }
    EXPECT_EQ(packet, nullptr);
    if (result == fw::BF_RECV_NOTHING) {
      EXPECT_EQ(failure, nullptr);
      steps.push_back({result, 0, ""});
      continue;
    }
    steps.push_back({result, 0, failure != nullptr ? failure : "(none)"});
    break;
  }
  return steps;
}

const Step kEnd = {fw::BF_RECV_BROKEN, 0, "[BfClientRecv] recv header error"};
const Step kNothing = {fw::BF_RECV_NOTHING, 0, ""};

TEST(BfRecvPacket, ReadsAStreamPacketByPacket) {
  const std::string body40(40, 'b');
  struct Case {
    const char* what;
    std::string stream;
    bool decrypt;
    std::vector<Step> steps;
  } cases[] = {
      {"empty stream", "", false, {kEnd}},
      {"heartbeat, then a packet", Header(1, 0) + Packet(2, "hello"), false,
       {kNothing, {fw::BF_RECV_PACKET, 2, "hello"}, kEnd}},
      {"negative length is a heartbeat", Header(3, 0x0FFFFFFF) + Packet(4, "x"), false,
       {kNothing, {fw::BF_RECV_PACKET, 4, "x"}, kEnd}},
      {"header cut short", Packet(5, "ok") + std::string(30, 'h'), false, {{fw::BF_RECV_PACKET, 5, "ok"}, kEnd}},
      {"body cut short", Header(6, 10) + "abcd", false, {{fw::BF_RECV_BROKEN, 0, "[BfClientRecv] recv body error"}}},
      {"short encrypted body dropped in step", Packet(7, body40, 2) + Packet(8, "next"), true,
       {kNothing, {fw::BF_RECV_PACKET, 8, "next"}, kEnd}},
      {"flag 2 passed on as it is without encryption", Packet(9, body40, 2), false,
       {{fw::BF_RECV_PACKET, 9, body40}, kEnd}},
      {"a body with zero bytes", Packet(10, std::string("a\0b\0", 4)), false,
       {{fw::BF_RECV_PACKET, 10, std::string("a\0b\0", 4)}, kEnd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadAll(c.stream, c.decrypt), c.steps);
  }
}

TEST(BfRecvPacket, DecryptsTheFirst48BytesOnlyWhenAsked) {
  ASSERT_TRUE(QuvTestInstallKey());
  std::string plain;
  for (int i = 0; i < 70; ++i) plain += static_cast<char>('A' + i % 26);
  const std::string sent = QuvTestAesEcb(QuvTestKeyText(), plain.substr(0, 48), true) + plain.substr(48);
  ASSERT_NE(sent, plain);
  EXPECT_EQ(ReadAll(Packet(11, sent, 2), true), (std::vector<Step>{{fw::BF_RECV_PACKET, 11, plain}, kEnd}));
  EXPECT_EQ(ReadAll(Packet(12, sent, 2), false), (std::vector<Step>{{fw::BF_RECV_PACKET, 12, sent}, kEnd}));
  // Without flag 2 nothing is decrypted.
  EXPECT_EQ(ReadAll(Packet(13, sent), true), (std::vector<Step>{{fw::BF_RECV_PACKET, 13, sent}, kEnd}));
  BlAesUnInit();
}

}  // namespace

// The product's authentication and packet framing against the simulated HA server's
// independent code (its own offsets and its own OpenSSL use), both under the fixture key.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bf_packet.h"
#include "bl_aes_encrypt.h"
#include "bl_auth.h"
#include "quv_hasim_auth.h"
#include "quv_hasim_crypto.h"
#include "quv_hasim_wire.h"
#include "quv_test_link_key.h"

namespace {

class AgainstHaSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QuvTestInstallKey());
    std::string error;
    ASSERT_TRUE(_key.LoadFile(QuvTestKeyFile(), &error)) << error;
  }
  void TearDown() override {
    BlAesUnInit();
    BlAesClearDefaultKey();
  }
  quv::QuvHaSimKey _key;
};

// Each answer, and why a refused one was refused (the operator's report of the link).
TEST_F(AgainstHaSim, AuthenticationAnswers) {
  using namespace bl::BlAuth;
  struct Case {
    quv::QuvHaSimAuthFault fault;
    bool ok;
    AuthFault why;
  } cases[] = {
      {quv::QuvHaSimAuthFault::kNone, true, AUTH_FAULT_NONE},
      {quv::QuvHaSimAuthFault::kWrongMagic, false, AUTH_FAULT_FOREIGN},
      {quv::QuvHaSimAuthFault::kLengthTooLong, false, AUTH_FAULT_FOREIGN},
      {quv::QuvHaSimAuthFault::kLengthNegative, false, AUTH_FAULT_FOREIGN},
      {quv::QuvHaSimAuthFault::kLengthNotBlock, false, AUTH_FAULT_FOREIGN},
      {quv::QuvHaSimAuthFault::kChallengeNotEchoed, false, AUTH_FAULT_MISMATCH},
      {quv::QuvHaSimAuthFault::kTimestampNotEchoed, false, AUTH_FAULT_MISMATCH},
      {quv::QuvHaSimAuthFault::kClearAnswer, false, AUTH_FAULT_FOREIGN},
      {quv::QuvHaSimAuthFault::kShortAnswer, false, AUTH_FAULT_CLOSED},
      {quv::QuvHaSimAuthFault::kSilence, false, AUTH_FAULT_NO_ANSWER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quv::QuvHaSimAuthFaultName(c.fault));
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    uint32_t server_magic = 0;
    std::thread server([&] {
      uint8_t request[32];
      if (recv(sv[1], request, sizeof(request), MSG_WAITALL) != 32) return;
      quv::QuvHaSimAuthRequest parsed;
      std::string error;
      if (!quv::QuvHaSimParseAuthRequest(request, _key, &parsed, &error)) return;
      uint8_t answer[32];
      size_t len = 0;
      if (!quv::QuvHaSimBuildAuthAnswer(parsed, _key, c.fault, answer, &len, &server_magic)) return;
      if (len > 0) send(sv[1], answer, len, MSG_NOSIGNAL);
      if (c.fault == quv::QuvHaSimAuthFault::kShortAnswer) shutdown(sv[1], SHUT_RDWR);
    });
    uint32_t magic = 1;
    AuthFault why = AUTH_FAULT_LOCAL;
    bool ok = RequestAuth(sv[0], magic, AUTH_CRYPTO_AES, 1, &why);
    server.join();
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.why, why);
    EXPECT_EQ(c.ok ? server_magic : 1u, magic);
    close(sv[0]);
    close(sv[1]);
  }
}

TEST_F(AgainstHaSim, PacketsBothWays) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += static_cast<char>(i * 3);

  // Product to server: the header read at the server's offsets, the body decrypted
  // with the server's key.
  void* packet = fw::FwPacketCreate("0f8fad5b-d9cb-469f-a165-70867728950e", 42, body.data(), 100, true);
  ASSERT_NE(nullptr, packet);
  fw::FwPacketGetHeader(packet)->AddFlag(fw::FW_PACKET_FLAG_DOUBLE_LINK);
  const uint8_t* raw = static_cast<const uint8_t*>(packet);
  quv::QuvHaSimHeader h = quv::QuvHaSimDecodeHeader(raw);
  EXPECT_EQ("0f8fad5b-d9cb-469f-a165-70867728950e", h.uuid);
  EXPECT_EQ(42u, h.sequence);
  EXPECT_EQ(fw::FW_PACKET_MAGIC_NUM, h.magic);
  EXPECT_EQ(100, h.body_len);
  EXPECT_EQ(quv::kQuvHaSimFlagCrypt | quv::kQuvHaSimFlagDouble, h.flags);
  std::vector<uint8_t> got(raw + 56, raw + 156);
  ASSERT_TRUE(_key.DecryptBlocks(got.data(), 48));
  EXPECT_EQ(body, std::string(got.begin(), got.end()));
  void* p = packet;
  fw::FwPacketFree(p);

  // Server to product: a header written at the server's offsets with an encrypted body.
  std::vector<uint8_t> wire(56 + 100);
  quv::QuvHaSimEncodeHeader(wire.data(), "server", 7, fw::FW_PACKET_MAGIC_NUM, 100, quv::kQuvHaSimFlagCrypt);
  memcpy(wire.data() + 56, body.data(), 100);
  ASSERT_TRUE(_key.EncryptBlocks(wire.data() + 56, 48));
  fw::FwPacketHeader* header = fw::FwPacketGetHeader(wire.data());
  EXPECT_EQ(100, header->GetBodyLen());
  EXPECT_EQ(7u, header->sequence_num);
  ASSERT_TRUE(fw::FwPacketDecryptBody(wire.data(), 100));
  EXPECT_EQ(body, std::string(wire.begin() + 56, wire.end()));

  // A crafted header with bit 27 set reads as a negative length on both sides.
  quv::QuvHaSimEncodeHeaderRaw(wire.data(), "server", 0, fw::FW_PACKET_MAGIC_NUM, 0x08000010u);
  EXPECT_LT(header->GetBodyLen(), 0);
  EXPECT_EQ(quv::QuvHaSimDecodeHeader(wire.data()).body_len, header->GetBodyLen());
}

}  // namespace

// Link packet header layout (golden bytes written out by hand), the length-and-flag
// word, and the partial payload encryption checked against OpenSSL directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bf_packet.h"
#include "bl_aes_encrypt.h"
#include "quv_test_link_key.h"

namespace {

using fw::FwPacketHeader;

struct PacketHolder {
  void* p = nullptr;
  ~PacketHolder() { fw::FwPacketFree(p); }
};

std::vector<uint8_t> HeaderBytes(const void* packet) {
  const uint8_t* b = static_cast<const uint8_t*>(packet);
  return std::vector<uint8_t>(b, b + 56);
}

// uuid text, zero padding to 40 bytes, then the three numbers little-endian.
std::vector<uint8_t> Golden(const std::string& uuid, std::vector<uint8_t> seq8, std::vector<uint8_t> magic4,
                            std::vector<uint8_t> word4) {
  std::vector<uint8_t> out(uuid.begin(), uuid.end());
  out.resize(40, 0);
  out.insert(out.end(), seq8.begin(), seq8.end());
  out.insert(out.end(), magic4.begin(), magic4.end());
  out.insert(out.end(), word4.begin(), word4.end());
  return out;
}

TEST(BfPacketHeader, GoldenBytes) {
  ASSERT_EQ(0x5A51C0DEu, fw::FW_PACKET_MAGIC_NUM);
  const std::vector<uint8_t> magic = {0xDE, 0xC0, 0x51, 0x5A};

  // A 36-character UUID is followed by four zero bytes; length 100 with flags 2 and 8
  // is the word 0xA0000064.
  {
    std::string body(100, 'b');
    PacketHolder h;
    h.p = fw::FwPacketCreate("0f8fad5b-d9cb-469f-a165-70867728950e", 0x0102030405060708ull, body.data(), 100, false);
    ASSERT_NE(nullptr, h.p);
    FwPacketHeader* hdr = fw::FwPacketGetHeader(h.p);
    hdr->AddFlag(fw::FW_PACKET_FLAG_ENCRYPTED);
    hdr->AddFlag(fw::FW_PACKET_FLAG_DOUBLE_LINK);
    EXPECT_EQ(Golden("0f8fad5b-d9cb-469f-a165-70867728950e", {8, 7, 6, 5, 4, 3, 2, 1}, magic, {0x64, 0, 0, 0xA0}),
              HeaderBytes(h.p));
    EXPECT_EQ(0xA0000064u, hdr->len_and_flag);
    EXPECT_EQ(100, hdr->GetBodyLen());
    EXPECT_EQ(10u, hdr->GetFlag());
    EXPECT_EQ(0, memcmp(body.data(), fw::FwPacketGetBody(h.p), 100));
  }
  // A 40-character UUID fills the field with no NUL; a longer one is cut at 40.
  for (const std::string& uuid : {std::string(40, 'U'), std::string(40, 'U') + "tail"}) {
    PacketHolder h;
    h.p = fw::FwPacketCreate(uuid, 7, "x", 1, false);
    ASSERT_NE(nullptr, h.p);
    EXPECT_EQ(Golden(std::string(40, 'U'), {7, 0, 0, 0, 0, 0, 0, 0}, magic, {1, 0, 0, 0}), HeaderBytes(h.p));
  }
  // A heartbeat sent by the slave link in double-link mode: 0x90000000.
  {
    PacketHolder h;
    h.p = fw::FwPacketCreate("id", 0, nullptr, 0, true);
    ASSERT_NE(nullptr, h.p);
    FwPacketHeader* hdr = fw::FwPacketGetHeader(h.p);
    hdr->AddFlag(fw::FW_PACKET_FLAG_DOUBLE_LINK);
    hdr->AddFlag(fw::FW_PACKET_FLAG_SLAVE_LINK);
    EXPECT_EQ(Golden("id", {0, 0, 0, 0, 0, 0, 0, 0}, magic, {0, 0, 0, 0x90}), HeaderBytes(h.p));
    EXPECT_EQ(0, hdr->GetBodyLen());
  }
}

TEST(BfPacketHeader, LengthAndFlagWord) {
  struct Case {
    uint32_t word;
    int32_t body_len;
    uint32_t flag;
  } cases[] = {
      {0x00000000u, 0, 0},
      {0xA0000064u, 100, 10},
      {0x90000000u, 0, 9},
      {0x07FFFFFFu, (1 << 27) - 1, 0},
      // Bit 27 set: a negative length, treated like a heartbeat by receivers.
      {0x08000000u, -(1 << 27), 0},
      {0x0FFFFFFFu, -1, 0},
      {0xF8000010u, -(1 << 27) + 16, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    FwPacketHeader h{};
    h.len_and_flag = c.word;
    EXPECT_EQ(c.body_len, h.GetBodyLen());
    EXPECT_EQ(c.flag, h.GetFlag());
    // Writing the length back keeps the flags and gives the same word.
    h.SetBodyLen(c.body_len);
    EXPECT_EQ(c.word, h.len_and_flag);
  }
  FwPacketHeader h{};
  h.SetBodyLen(5);
  h.AddFlag(8);
  EXPECT_TRUE(h.HasFlag(8));
  EXPECT_FALSE(h.HasFlag(2));
  h.AddFlag(1);
  h.SetBodyLen(6);
  EXPECT_EQ(0x90000006u, h.len_and_flag);
}

TEST(BfPacketCreate, RefusedBodies) {
  std::string one(1, 'x');
  EXPECT_EQ(nullptr, fw::FwPacketCreate("id", 0, one.data(), -1, false));
  EXPECT_EQ(nullptr, fw::FwPacketCreate("id", 0, nullptr, 5, false));
  // One byte more than the 28-bit length allows.
  EXPECT_EQ(nullptr, fw::FwPacketCreate("id", 0, one.data(), fw::FW_MAX_BODY_LEN + 1, false));
}

class BfPacketCrypt : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QuvTestInstallKey()); }
  void TearDown() override {
    BlAesUnInit();
    BlAesClearDefaultKey();
  }
};

TEST_F(BfPacketCrypt, FortyEightClearFortyNineEncrypted) {
  const std::string key = QuvTestKeyText();
  std::string body;
  for (int i = 0; i < 49; ++i) body += static_cast<char>('A' + i % 26);

  PacketHolder clear;
  clear.p = fw::FwPacketCreate("id", 1, body.data(), 48, true);
  ASSERT_NE(nullptr, clear.p);
  EXPECT_FALSE(fw::FwPacketGetHeader(clear.p)->HasFlag(fw::FW_PACKET_FLAG_ENCRYPTED));
  EXPECT_EQ(0, memcmp(body.data(), fw::FwPacketGetBody(clear.p), 48));

  PacketHolder enc;
  enc.p = fw::FwPacketCreate("id", 1, body.data(), 49, true);
  ASSERT_NE(nullptr, enc.p);
  FwPacketHeader* hdr = fw::FwPacketGetHeader(enc.p);
  EXPECT_TRUE(hdr->HasFlag(fw::FW_PACKET_FLAG_ENCRYPTED));
  EXPECT_EQ(49, hdr->GetBodyLen());
  std::string got(reinterpret_cast<char*>(fw::FwPacketGetBody(enc.p)), 49);
  EXPECT_EQ(QuvTestHex(QuvTestAesEcb(key, body.substr(0, 48), true)), QuvTestHex(got.substr(0, 48)));
  EXPECT_EQ(body[48], got[48]);

  // Encryption off: a long body goes in clear without the flag.
  PacketHolder off;
  off.p = fw::FwPacketCreate("id", 1, body.data(), 49, false);
  EXPECT_FALSE(fw::FwPacketGetHeader(off.p)->HasFlag(fw::FW_PACKET_FLAG_ENCRYPTED));

  // The receiver restores the body.
  ASSERT_TRUE(fw::FwPacketDecryptBody(enc.p, 49));
  EXPECT_EQ(0, memcmp(body.data(), fw::FwPacketGetBody(enc.p), 49));
}

TEST_F(BfPacketCrypt, ReceiverNeverDecryptsPastAShortBody) {
  // Flag 2 on a 20-byte body: refused, the bytes are left as they are.
  std::string body(20, 'z');
  PacketHolder h;
  h.p = fw::FwPacketCreate("id", 1, body.data(), 20, false);
  fw::FwPacketGetHeader(h.p)->AddFlag(fw::FW_PACKET_FLAG_ENCRYPTED);
  EXPECT_FALSE(fw::FwPacketDecryptBody(h.p, 20));
  EXPECT_EQ(0, memcmp(body.data(), fw::FwPacketGetBody(h.p), 20));
  EXPECT_FALSE(fw::FwPacketDecryptBody(h.p, -5));

  // Without flag 2 nothing is decrypted.
  PacketHolder plain;
  std::string long_body(60, 'p');
  plain.p = fw::FwPacketCreate("id", 1, long_body.data(), 60, false);
  EXPECT_TRUE(fw::FwPacketDecryptBody(plain.p, 60));
  EXPECT_EQ(0, memcmp(long_body.data(), fw::FwPacketGetBody(plain.p), 60));
}

TEST_F(BfPacketCrypt, NoKeyMeansNoEncryptedPacket) {
  BlAesUnInit();
  std::string body(64, 'k');
  EXPECT_EQ(nullptr, fw::FwPacketCreate("id", 1, body.data(), 64, true));
  PacketHolder h;
  h.p = fw::FwPacketCreate("id", 1, body.data(), 48, true);
  EXPECT_NE(nullptr, h.p);
}

}  // namespace

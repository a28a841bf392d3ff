// The simulated HA server with a key file: the authentication answer checked
// with OpenSSL, encrypted bodies in both directions, the wrong answers it can
// give, and key-file errors.
#include <gtest/gtest.h>
#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "bl_wire_magic.h"
#include "hasim_test_client.h"
#include "quv_hasim_server.h"

using namespace hasim_test;
using quv::QuvHaSimAuthFault;
using quv::QuvHaSimPacket;
using quv::QuvHaSimServer;
using std::chrono::milliseconds;

namespace {

// Same 36-character UUID form as the other server tests; it fills the UUID field of every packet
// this file sends.
const std::string kUuid = "a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f";
// Upper bound for each WaitFor call and for the close check after a silent connect; five times the
// fixture's one-second authentication deadline, so that deadline fires well inside it.
const milliseconds kWait{5000};

// The 32-byte request as the agent builds it: header (magic, random, type,
// length), then challenge, timestamp and two fillers, encrypted when asked.
struct AuthRequest {
  // Kept in clear so a check can compare it with the echo found at offset 16 of the decrypted
  // answer.
  uint32_t challenge = 0;
  // Seconds from time(); the answer echoes it at offset 28, and ExpectedMagic seeds with it.
  uint32_t timestamp = 0;
  // The 32 bytes as sent, with offsets 16 to 31 already encrypted when the request was built
  // encrypted.
  Bytes bytes;
};

// Four random words: words[0] is the challenge, words[1] the header's random field, words[2] both
// filler 24 and the length slot of a clear request, and words[3] filler 28. The magic parameter
// lets a case send a wrong header magic.
AuthRequest MakeRequest(const std::string& key, bool encrypt, uint32_t magic = BL_AUTH_MAGIC) {
  AuthRequest r;
  uint32_t words[4];
  // A short read is recorded as a test failure, but the request is still built and returned.
  EXPECT_EQ(getrandom(words, sizeof(words), 0), static_cast<ssize_t>(sizeof(words)));
  r.challenge = words[0];
  r.timestamp = static_cast<uint32_t>(time(nullptr));
  // Zero-filled to the full 32 bytes first, so each Put32 below writes inside the buffer.
  r.bytes.assign(32, 0);
  Put32(r.bytes, 0, magic);
  Put32(r.bytes, 4, words[1]);
  // Type 4 marks an encrypted request and 1 a clear one; the answer carries the same type, as
  // AnswersAndEncrypts and ClearRequestGetsClearAnswer check.
  Put32(r.bytes, 8, encrypt ? 4 : 1);
  Put32(r.bytes, 12, encrypt ? 16 : words[2]);
  Put32(r.bytes, 16, r.challenge);
  Put32(r.bytes, 20, r.timestamp);
  Put32(r.bytes, 24, words[2]);
  Put32(r.bytes, 28, words[3]);
  if (encrypt) {
    // Only the 16-byte block from offset 16 (challenge, timestamp, two fillers) is encrypted; the
    // 16-byte header stays clear.
    EXPECT_TRUE(Aes(key, &r.bytes[16], 16, true));
  }
  return r;
}

// What the answering end must put in `packet_magic`: the first draw after
// seeding the system generator with the request's timestamp, plus the base.
uint32_t ExpectedMagic(uint32_t timestamp) {
  // Seeding random() with the timestamp and taking its first draw reproduces the server's pick for
  // the same seed; this also reseeds the process-wide generator.
  srandom(timestamp);
  return static_cast<uint32_t>(random()) + BL_PACKET_MAGIC_BASE;
}

// Each test gets a fresh key in its own directory and a server reading that key file, with a
// one-second deadline for the authentication request.
struct HaSimAuth : ::testing::Test {
  void SetUp() override {
    // Fills `key` with the key the file holds and returns the file's path; an empty path means the
    // file could not be made.
    key_file = MakeKeyFile(dir.path(), &key);
    ASSERT_FALSE(key_file.empty());
    quv::QuvHaSimConfig config;
    config.key_file = key_file;
    // The deadline NoRequestBeforeTheDeadlineClosesTheLink waits out.
    config.auth_timeout = milliseconds(1000);
    server = std::make_unique<QuvHaSimServer>(config);
    ASSERT_TRUE(server->Start()) << server->LastError();
  }
  // Declared first, so it is destroyed last, after the server that read its key file is gone.
  TempDir dir;
  std::string key;
  std::string key_file;
  std::unique_ptr<QuvHaSimServer> server;
};

// One full exchange: authentication, a partly encrypted handshake carrying the negotiated magic, a
// heartbeat with the default magic, and two server requests on either side of the 48-byte
// encryption rule.
TEST_F(HaSimAuth, AnswersAndEncryptsWithTheKeyFile) {
  Client c;
  ASSERT_TRUE(c.Connect(server->Port()));
  AuthRequest req = MakeRequest(key, true);
  ASSERT_TRUE(c.Send(req.bytes));
  uint8_t ans[32];
  // Reads exactly 32 bytes, the size of the request.
  ASSERT_TRUE(c.Recv(ans, sizeof(ans)));
  EXPECT_EQ(Get32(ans), BL_AUTH_MAGIC);
  EXPECT_EQ(Get32(ans + 8), 4u);
  EXPECT_EQ(Get32(ans + 12), 16u);
  // Decrypts the answer's tail in place. The tail holds the challenge at 16, the new packet magic
  // at 24 and the timestamp at 28.
  ASSERT_TRUE(Aes(key, ans + 16, 16, false));
  EXPECT_EQ(Get32(ans + 16), req.challenge);
  EXPECT_EQ(Get32(ans + 28), req.timestamp);
  // The magic the agent must stamp on its packets from now on.
  uint32_t magic = Get32(ans + 24);
  EXPECT_EQ(magic, ExpectedMagic(req.timestamp));

  quv::QuvHaSimLinkInfo link;
  // Polls the server's link list until a link matches the predicate or kWait runs out, and copies
  // that link into `link`.
  ASSERT_TRUE(server->WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return l.authenticated; }, kWait,
                                  &link));
  EXPECT_EQ(link.packet_magic, magic);

  // The agent stamps the negotiated magic; the server keeps the default.
  Bytes hs = Envelope(1, "{\"control_type\":1,\"control_code\":0,\"client_name\":\"node-a\"}");
  // Guards that the envelope is longer than the 48 bytes flag 2 encrypts, so the whole encrypted
  // part exists.
  ASSERT_GT(hs.size(), 48u);
  Bytes clear_hs = hs;
  ASSERT_TRUE(Aes(key, hs.data(), 48, true));
  // Flag 2 marks the first 48 body bytes as encrypted, and the header carries the negotiated
  // magic.
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, magic, 2, hs)));
  QuvHaSimPacket got;
  ASSERT_TRUE(server->WaitForHandshake(kWait, &got));
  EXPECT_TRUE(got.magic_ok);
  EXPECT_TRUE(got.IsEncrypted());
  // The server stores the body decrypted, so it equals the clear copy.
  EXPECT_EQ(got.body, clear_hs);
  EXPECT_EQ(got.Text(), "{\"control_type\":1,\"control_code\":0,\"client_name\":\"node-a\"}");

  // A packet with the default magic on an authenticated link is flagged.
  ASSERT_TRUE(c.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0, {})));
  Received hb;
  // Read with the key decrypts only bodies flagged as encrypted; this heartbeat answer has an
  // empty body.
  ASSERT_TRUE(c.Read(&hb, key));
  EXPECT_EQ(hb.magic, fw::FW_PACKET_MAGIC_NUM);
  ASSERT_TRUE(server->WaitForPacket(
      [](const QuvHaSimPacket& p) { return p.from_agent && p.IsHeartbeat(); }, kWait, &got));
  // An authenticated link's packets must carry the negotiated magic; the default one is recorded
  // as a mismatch but still answered.
  EXPECT_FALSE(got.magic_ok);

  // Requests longer than 48 bytes leave with their first 48 bytes encrypted.
  const std::string text = "{\"control_type\":4,\"control_code\":10,\"task_id\":\"t1\"}";
  // A body is 33 bytes plus the text: this 51-character text makes 84, over 48, so flag 2 is set;
  // the 7-character one below makes 40 and stays clear.
  ASSERT_TRUE(server->SendRequest(text, 21));
  Received req21;
  ASSERT_TRUE(c.Read(&req21, key));
  EXPECT_EQ(req21.Flags(), 2u);
  EXPECT_EQ(req21.magic, fw::FW_PACKET_MAGIC_NUM);
  EXPECT_EQ(req21.Text(), text);
  // A short one stays in clear.
  ASSERT_TRUE(server->SendRequest("{\"a\":1}", 22));
  Received req22;
  // No key passed: a flag-0 body is read as it came.
  ASSERT_TRUE(c.Read(&req22));
  EXPECT_EQ(req22.Flags(), 0u);
  EXPECT_EQ(req22.Text(), "{\"a\":1}");
}

// A type-1 request is answered in type 1 with no encrypted part, yet the magic follows the same
// timestamp rule.
TEST_F(HaSimAuth, ClearRequestGetsClearAnswer) {
  Client c;
  ASSERT_TRUE(c.Connect(server->Port()));
  AuthRequest req = MakeRequest(key, false);
  ASSERT_TRUE(c.Send(req.bytes));
  uint8_t ans[32];
  ASSERT_TRUE(c.Recv(ans, sizeof(ans)));
  EXPECT_EQ(Get32(ans + 8), 1u);
  EXPECT_EQ(Get32(ans + 16), req.challenge);
  EXPECT_EQ(Get32(ans + 24), ExpectedMagic(req.timestamp));
}

// Each case closes its link without an answer, and the reason is kept on the link.
TEST_F(HaSimAuth, BadRequestsCloseTheLink) {
  struct Case {
    const char* name;
    uint32_t magic;
    int32_t len;
    const char* error;
  } cases[] = {
      {"wrong magic", ~BL_AUTH_MAGIC, 16, "bad auth request"},
      {"length 17", BL_AUTH_MAGIC, 17, "bad request length:17"},
      {"length -16", BL_AUTH_MAGIC, -16, "bad request length:-16"},
      {"length 8", BL_AUTH_MAGIC, 8, "decrypt request data failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c;
    ASSERT_TRUE(c.Connect(server->Port()));
    // Only the first case passes a wrong magic; the others keep the right one.
    AuthRequest req = MakeRequest(key, true, tc.magic);
    // Overwrites the length 16 that MakeRequest set; the cast keeps the bit pattern of -16.
    Put32(req.bytes, 12, static_cast<uint32_t>(tc.len));
    ASSERT_TRUE(c.Send(req.bytes));
    EXPECT_TRUE(c.SeesClose());
  }
  auto links = server->Links();
  // Links are listed in connection order, so index i matches cases[i]; the fixture's fresh server
  // has no other links.
  ASSERT_EQ(links.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(links[i].auth_error, cases[i].error);
    EXPECT_FALSE(links[i].authenticated);
  }
}

// Each case arms one kind of wrong answer for a single reply, then checks the raw 32 bytes that
// came back.
TEST_F(HaSimAuth, WrongAnswersOnRequest) {
  struct Case {
    QuvHaSimAuthFault fault;
    void (*check)(const uint8_t* ans, const AuthRequest& req, const std::string& key);
  } cases[] = {
      {QuvHaSimAuthFault::kWrongMagic,
       [](const uint8_t* a, const AuthRequest&, const std::string&) { EXPECT_NE(Get32(a), BL_AUTH_MAGIC); }},
      {QuvHaSimAuthFault::kLengthTooLong,
       [](const uint8_t* a, const AuthRequest&, const std::string&) { EXPECT_EQ(Get32(a + 12), 17u); }},
      {QuvHaSimAuthFault::kLengthNegative,
       [](const uint8_t* a, const AuthRequest&, const std::string&) {
         EXPECT_EQ(static_cast<int32_t>(Get32(a + 12)), -16);
       }},
      {QuvHaSimAuthFault::kLengthNotBlock,
       [](const uint8_t* a, const AuthRequest&, const std::string&) { EXPECT_EQ(Get32(a + 12), 8u); }},
      {QuvHaSimAuthFault::kChallengeNotEchoed,
       [](const uint8_t* a, const AuthRequest& r, const std::string& k) {
         // A copy, because the answer is const and Aes decrypts in place. Copy offsets 0 and 12
         // are answer offsets 16 and 28.
         uint8_t rec[16];
         std::memcpy(rec, a + 16, 16);
         ASSERT_TRUE(Aes(k, rec, 16, false));
         EXPECT_NE(Get32(rec), r.challenge);
         EXPECT_EQ(Get32(rec + 12), r.timestamp);
       }},
      {QuvHaSimAuthFault::kTimestampNotEchoed,
       [](const uint8_t* a, const AuthRequest& r, const std::string& k) {
         uint8_t rec[16];
         std::memcpy(rec, a + 16, 16);
         ASSERT_TRUE(Aes(k, rec, 16, false));
         EXPECT_EQ(Get32(rec), r.challenge);
         EXPECT_NE(Get32(rec + 12), r.timestamp);
       }},
      {QuvHaSimAuthFault::kClearAnswer,
       [](const uint8_t* a, const AuthRequest& r, const std::string&) {
         // Type 1 with readable fields, though the request was encrypted.
         EXPECT_EQ(Get32(a + 8), 1u);
         EXPECT_EQ(Get32(a + 16), r.challenge);  // in clear
         EXPECT_EQ(Get32(a + 28), r.timestamp);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(quv::QuvHaSimAuthFaultName(tc.fault));
    // The count 1 limits the wrong answer to the next reply only.
    server->SetAuthFault(tc.fault, 1);
    Client c;
    ASSERT_TRUE(c.Connect(server->Port()));
    AuthRequest req = MakeRequest(key, true);
    ASSERT_TRUE(c.Send(req.bytes));
    uint8_t ans[32];
    ASSERT_TRUE(c.Recv(ans, sizeof(ans)));
    tc.check(ans, req, key);
  }
  // None of the wrong answers leaves its link authenticated on the server's side.
  for (const auto& l : server->Links()) EXPECT_FALSE(l.authenticated);

  // The fault was for one answer each: the next one is right again.
  Client good;
  ASSERT_TRUE(good.Connect(server->Port()));
  AuthRequest req = MakeRequest(key, true);
  ASSERT_TRUE(good.Send(req.bytes));
  uint8_t ans[32];
  ASSERT_TRUE(good.Recv(ans, sizeof(ans)));
  ASSERT_TRUE(Aes(key, ans + 16, 16, false));
  EXPECT_EQ(Get32(ans + 16), req.challenge);
}

TEST_F(HaSimAuth, ShortAnswerSilenceAndDelay) {
  server->SetAuthFault(QuvHaSimAuthFault::kShortAnswer, 1);
  Client shorty;
  ASSERT_TRUE(shorty.Connect(server->Port()));
  ASSERT_TRUE(shorty.Send(MakeRequest(key, true).bytes));
  uint8_t part[20];
  ASSERT_TRUE(shorty.Recv(part, sizeof(part)));
  // Only 20 of the 32 bytes come; then the link closes.
  EXPECT_TRUE(shorty.SeesClose());

  server->SetAuthFault(QuvHaSimAuthFault::kSilence, 1);
  Client silent;
  ASSERT_TRUE(silent.Connect(server->Port()));
  ASSERT_TRUE(silent.Send(MakeRequest(key, true).bytes));
  // No answer at all within 300 ms.
  EXPECT_TRUE(silent.Quiet(300));

  // Delays the answer by 300 ms: nothing arrives in the first 100 ms, then the whole answer comes.
  server->SetAnswerDelay(milliseconds(300));
  Client slow;
  ASSERT_TRUE(slow.Connect(server->Port()));
  ASSERT_TRUE(slow.Send(MakeRequest(key, true).bytes));
  EXPECT_TRUE(slow.Quiet(100));
  uint8_t ans[32];
  EXPECT_TRUE(slow.Recv(ans, sizeof(ans)));
  EXPECT_EQ(Get32(ans), BL_AUTH_MAGIC);
}

TEST_F(HaSimAuth, NoRequestBeforeTheDeadlineClosesTheLink) {
  Client c;
  ASSERT_TRUE(c.Connect(server->Port()));
  // The 1000 ms deadline closes the link; kWait only bounds how long the client watches.
  EXPECT_TRUE(c.SeesClose(kWait.count()));
  auto links = server->Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].auth_error, "no authentication request");
}

// Each bad key file makes Start fail with an error that names the file's path.
TEST(HaSimKeyFile, MissingOrMalformedKeyFailsStartNamingTheFile) {
  TempDir dir;
  struct Case {
    const char* name;
    // The rest of the key file is never echoed back in an error.
    const char* content;  // null: no file
    const char* error;
  } cases[] = {
      {"absent.key", nullptr, "cannot open key file"},
      {"short.key", "0123456789abcdef0123\n", "malformed key file"},
      {"empty.key", "", "malformed key file"},
      {"two-lines.key", "0123456789abcdef\n0123456789abcdef\n", "malformed key file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A path inside the temporary directory; the file is created only when the case gives content.
    std::string path = dir.File(tc.name);
    if (tc.content) {
      // "e" opens the stream with O_CLOEXEC (a glibc extension).
      FILE* f = fopen(path.c_str(), "we");
      ASSERT_NE(f, nullptr);
      fputs(tc.content, f);
      fclose(f);
    }
    quv::QuvHaSimConfig config;
    config.key_file = path;
    QuvHaSimServer server(config);
    EXPECT_FALSE(server.Start());
    EXPECT_NE(server.LastError().find(tc.error), std::string::npos) << server.LastError();
    EXPECT_NE(server.LastError().find(path), std::string::npos);
    if (tc.content && *tc.content) {
      // Every non-empty content starts with this text, so finding it would mean the error echoed
      // the file's contents.
      EXPECT_EQ(server.LastError().find("0123456789abcdef"), std::string::npos);
    }
  }
}

}  // namespace

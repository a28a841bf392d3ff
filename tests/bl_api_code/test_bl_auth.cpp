// Connection authentication against a scripted answering side over a socketpair: a
// table of good and bad answers, the deadline for the whole exchange, the request's
// wire form, and the product's own answering side.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "bl_aes_encrypt.h"
#include "bl_auth.h"
#include "quv_test_link_key.h"

namespace {

using namespace std::chrono_literals;
using bl::BlAuth::AuthData;

// Tests BlAuth's connection handshake. A ScriptedPeer owns the far end of a Unix socketpair and,
// on its own thread, reads the 32-byte request: a 16-byte header of magic, a word, the crypto type
// and the data length, then a 16-byte record with challenge and timestamp, AES-ECB encrypted with
// the test key when the type is 4. It then builds an answer whose fields an Answer chooses, so
// each case bends one field. The fixture installs the test key before each test and clears it
// afterwards. kAnswerMagic sits at record offset 8 of every answer, so finding it in RequestAuth's
// out-parameter shows the answer was accepted.
const uint32_t kAnswerMagic = 0x13572468u;

// What the scripted peer sends back.
struct Answer {
  // The defaults make an answer that RequestAuth accepts: type 4, a 16-byte record, all 32 bytes
  // sent.
  uint32_t auth_magic = BL_AUTH_MAGIC;
  uint32_t crypto_type = 4;
  int32_t data_len = 16;
  bool echo_challenge = true;
  bool echo_timestamp = true;
  int send_len = 32;      // bytes of the answer actually sent
  bool close_after = false;  // otherwise stays silent with the socket open
};

// Plays the answering end with its own framing (fixed offsets) and OpenSSL directly.
class ScriptedPeer {
 public:
  // The test uses client_fd while the thread serves _peer_fd. Serve starts at once and blocks in
  // recv until the client writes.
  explicit ScriptedPeer(Answer answer) : _answer(answer) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    client_fd = sv[0];
    _peer_fd = sv[1];
    _thread = std::thread([this] { Serve(); });
  }
  // Shutting down the client end makes a Serve still blocked in recv see end of stream, so join
  // cannot hang when nothing was sent. _peer_fd is closed here only if Serve has not already
  // closed it.
  ~ScriptedPeer() {
    _done = true;
    shutdown(client_fd, SHUT_RDWR);
    _thread.join();
    close(client_fd);
    if (_peer_fd >= 0) close(_peer_fd);
  }

  int client_fd;
  std::string request;  // the raw 32 bytes received
  std::string request_record_clear;
  std::atomic<bool> served{false};

 private:
  static uint32_t U32(const std::string& s, size_t off) {
    uint32_t v;
    memcpy(&v, s.data() + off, 4);
    return v;
  }
  static void Put(std::string& s, size_t off, uint32_t v) { memcpy(&s[off], &v, 4); }

  // The loop is needed because a stream recv may return fewer than 32 bytes. Any error or end of
  // stream abandons the exchange without answering.
  void Serve() {
    char buf[32];
    size_t got = 0;
    while (got < 32) {
      ssize_t n = recv(_peer_fd, buf + got, 32 - got, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    request.assign(buf, 32);
    const std::string key = QuvTestKeyText();
    std::string record = request.substr(16, 16);
    // The third header word is the type, and only type 4 carries an encrypted record.
    if (U32(request, 8) == 4) record = QuvTestAesEcb(key, record, false);
    request_record_clear = record;
    uint32_t challenge = U32(record, 0), timestamp = U32(record, 4);

    std::string answer(32, '\0');
    Put(answer, 0, _answer.auth_magic);
    Put(answer, 4, 0xdeadbeef);
    Put(answer, 8, _answer.crypto_type);
    Put(answer, 12, static_cast<uint32_t>(_answer.data_len));
    std::string resp(16, '\0');
    // Turning an echo off shifts the value by one, so it differs from what was sent.
    Put(resp, 0, _answer.echo_challenge ? challenge : challenge + 1);
    Put(resp, 4, 0x01010101);
    Put(resp, 8, kAnswerMagic);
    Put(resp, 12, _answer.echo_timestamp ? timestamp : timestamp - 1);
    // The answer record is encrypted according to the answer's own type, not the request's, so the
    // "clear answer" case sends a clear record to an encrypted request.
    if (_answer.crypto_type == 4) resp = QuvTestAesEcb(key, resp, true);
    answer.replace(16, 16, resp);
    // A send_len below 32 truncates the answer, and 0 sends nothing, which leaves the client
    // waiting.
    send(_peer_fd, answer.data(), static_cast<size_t>(_answer.send_len), MSG_NOSIGNAL);
    served = true;
    if (_answer.close_after) {
      close(_peer_fd);
      _peer_fd = -1;
    }
  }

  Answer _answer;
  int _peer_fd;
  std::atomic<bool> _done{false};
  std::thread _thread;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QuvTestInstallKey()); }
  void TearDown() override {
    // Drops the cipher state and default key, so each test starts from its own SetUp.
    BlAesUnInit();
    BlAesClearDefaultKey();
  }
};

struct AnswerCase {
  const char* name;
  std::function<void(Answer&)> change;
  bool ok;
  const char* message;  // expected log text on failure
};

TEST_F(AuthTest, AnswersToAnEncryptedRequest) {
  // Lengths 0, 8 and 15 pass the length check but fail decryption, while 17 and -16 are rejected
  // as lengths. Each expected message is searched for as a substring of the captured stdout and
  // stderr.
  const AnswerCase cases[] = {
      {"good", [](Answer&) {}, true, ""},
      {"wrong magic", [](Answer& a) { a.auth_magic = BL_AUTH_MAGIC + 1; }, false, "bad auth response"},
      {"length 0", [](Answer& a) { a.data_len = 0; }, false, "decrypt auth data failed"},
      {"length 8", [](Answer& a) { a.data_len = 8; }, false, "decrypt auth data failed"},
      {"length 15", [](Answer& a) { a.data_len = 15; }, false, "decrypt auth data failed"},
      {"length 17", [](Answer& a) { a.data_len = 17; }, false, "bad response length:17"},
      {"length -16", [](Answer& a) { a.data_len = -16; }, false, "bad response length:-16"},
      {"challenge not echoed", [](Answer& a) { a.echo_challenge = false; }, false, "bad auth response"},
      {"timestamp not echoed", [](Answer& a) { a.echo_timestamp = false; }, false, "bad auth response"},
      {"clear answer", [](Answer& a) { a.crypto_type = 1; }, false, "bad auth response, crypto type:1"},
      {"short answer", [](Answer& a) {
         a.send_len = 20;
         a.close_after = true;
       },
       false, "Recv auth response failed"},
      {"silence", [](Answer& a) { a.send_len = 0; }, false, "Recv auth response failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    c.change(answer);
    ScriptedPeer peer(answer);
    uint32_t magic = 77;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    bool ok = bl::BlAuth::RequestAuth(peer.client_fd, magic, bl::BlAuth::AUTH_CRYPTO_AES, 1);
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.ok, ok);
    // On failure, the caller's magic must keep its earlier value of 77.
    EXPECT_EQ(c.ok ? kAnswerMagic : 77u, magic);
    if (!c.ok) {
      EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    }
  }
}

// The real-time clock's seconds as the request stamps them. time() reads the
// kernel's coarse clock, which lags behind by up to a tick: just after a second
// begins it still gives the one before.
uint32_t RealtimeSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

// Two full exchanges with the default answer check header words 0, 2 and 3. They also check that
// the clear timestamp falls between clock readings taken before and after.
TEST_F(AuthTest, RequestWireForm) {
  const uint32_t before = RealtimeSeconds();
  std::string challenges[2];
  for (auto& challenge : challenges) {
    ScriptedPeer peer(Answer{});
    uint32_t magic = 0;
    ASSERT_TRUE(bl::BlAuth::RequestAuth(peer.client_fd, magic, bl::BlAuth::AUTH_CRYPTO_AES, 2));
    uint32_t v[4];
    memcpy(v, peer.request.data(), 16);
    EXPECT_EQ(BL_AUTH_MAGIC, v[0]);
    EXPECT_EQ(4u, v[2]);
    EXPECT_EQ(16u, v[3]);
    uint32_t timestamp;
    memcpy(&timestamp, peer.request_record_clear.data() + 4, 4);
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, RealtimeSeconds());
    // The record on the wire is not the clear record.
    EXPECT_NE(peer.request.substr(16), peer.request_record_clear);
    challenge = peer.request_record_clear.substr(0, 4);
  }
  // Two requests within one second still draw different challenges.
  EXPECT_NE(challenges[0], challenges[1]);
}

// A type-1 request puts 1 in header word 2, and an answer that is also clear (type 1) is accepted.
TEST_F(AuthTest, ClearRequestAcceptsAClearAnswer) {
  Answer answer;
  answer.crypto_type = 1;
  ScriptedPeer peer(answer);
  uint32_t magic = 0;
  ASSERT_TRUE(bl::BlAuth::RequestAuth(peer.client_fd, magic, bl::BlAuth::AUTH_CRYPTO_RAW, 2));
  EXPECT_EQ(kAnswerMagic, magic);
  uint32_t type;
  memcpy(&type, peer.request.data() + 8, 4);
  EXPECT_EQ(1u, type);
}

// With the key removed, RequestAuth must fail before the peer answers, and magic stays 5.
TEST_F(AuthTest, NoKeyNoRequest) {
  BlAesUnInit();
  BlAesClearDefaultKey();
  ScriptedPeer peer(Answer{});
  uint32_t magic = 5;
  EXPECT_FALSE(bl::BlAuth::RequestAuth(peer.client_fd, magic, bl::BlAuth::AUTH_CRYPTO_AES, 1));
  EXPECT_EQ(5u, magic);
  EXPECT_FALSE(peer.served);
}

// A peer that trickles one byte at a time never lets a per-receive time-out expire;
// the deadline covers the whole exchange.
TEST_F(AuthTest, DeadlineCoversTheWholeExchange) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  std::atomic<bool> stop{false};
  // The trickler reads the whole 32-byte request, then sends an answer with the right magic one
  // byte every 200 ms until stop is set.
  std::thread trickler([&] {
    char buf[32];
    recv(sv[1], buf, sizeof(buf), MSG_WAITALL);
    uint32_t magic = BL_AUTH_MAGIC;
    std::string bytes(reinterpret_cast<char*>(&magic), 4);
    bytes.resize(32, '\0');
    for (size_t i = 0; i < bytes.size() && !stop; ++i) {
      send(sv[1], &bytes[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  uint32_t magic = 0;
  EXPECT_FALSE(bl::BlAuth::RequestAuth(sv[0], magic, bl::BlAuth::AUTH_CRYPTO_AES, 1));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);  // 32 bytes at 200 ms each would take over 6 s
  // Setting stop ends the trickle loop, so join does not wait for the remaining bytes.
  stop = true;
  trickler.join();
  close(sv[0]);
  close(sv[1]);
}

// Pairs RequestAuth with the real ResponseAuth on a second thread, for clear (1) and encrypted (4)
// requests. Both sides must succeed and agree on the magic.
TEST_F(AuthTest, ProductAnsweringSide) {
  for (uint32_t type : {1u, 4u}) {
    SCOPED_TRACE(type);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    uint32_t server_magic = 0;
    std::atomic<bool> server_ok{false};
    std::thread server([&] { server_ok = bl::BlAuth::ResponseAuth(sv[1], server_magic, 2); });
    uint32_t client_magic = 0;
    EXPECT_TRUE(bl::BlAuth::RequestAuth(sv[0], client_magic, type, 2));
    server.join();
    EXPECT_TRUE(server_ok);
    EXPECT_EQ(server_magic, client_magic);
    close(sv[0]);
    close(sv[1]);
  }
}

// The second header word (9) is not checked. A clear header reports a 16-byte body whatever its
// length field says, while an encrypted one uses its length field (8). A 15-byte buffer is too
// short, and a wrong magic or a null buffer fails; on failure body_len stays -1.
TEST(AuthHeader, Parse) {
  EXPECT_EQ(16, bl::BlAuth::AuthHeaderLen());
  struct Case {
    const char* name;
    uint32_t magic, type;
    int32_t data_len;
    int len;
    bool ok;
    int body_len;
  } cases[] = {
      {"fifteen bytes", BL_AUTH_MAGIC, 1, 16, 15, false, -1},
      {"clear", BL_AUTH_MAGIC, 1, 1234, 16, true, 16},
      {"encrypted", BL_AUTH_MAGIC, 4, 16, 16, true, 16},
      {"encrypted, odd length", BL_AUTH_MAGIC, 4, 8, 32, true, 8},
      {"wrong magic", 0x1, 4, 16, 16, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t words[4] = {c.magic, 9, c.type, static_cast<uint32_t>(c.data_len)};
    char buf[32] = {};
    memcpy(buf, words, 16);
    uint32_t type = 0;
    int body_len = -1;
    EXPECT_EQ(c.ok, bl::BlAuth::ParseAuthHeader(buf, c.len, type, body_len));
    EXPECT_EQ(c.body_len, body_len);
  }
  uint32_t type;
  int body_len;
  EXPECT_FALSE(bl::BlAuth::ParseAuthHeader(nullptr, 16, type, body_len));
}

}  // namespace

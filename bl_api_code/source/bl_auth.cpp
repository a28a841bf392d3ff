/*
 * Runs the handshake by which the two ends of a link agree on a packet magic. The requester sends
 * a header and a 16-byte record holding a random challenge and its clock time, AES-encrypted when
 * asked; the answerer echoes both, adds a magic drawn at random, and encrypts the answer the same
 * way. The requester accepts the magic only when the answer's magic number, length, encryption and
 * echo all check. Spare fields carry random words, and deadlines run on the monotonic clock.
 * ParseAuthHeader and ResponseAuthWithRequest serve an answerer that reads the header itself.
 */
#include "bl_auth.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "bl_aes_encrypt.h"
#include "bl_log.h"
#include "bl_network.h"
#include "bl_time.h"

#define AUTH_LOG(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace bl {
namespace BlAuth {

namespace {

// Size of the request and response record, which is encrypted as one AES block without padding.
const int kRecordLen = 16;
// A receive failing within this many milliseconds of the deadline counts as no answer.
const int64_t kDeadlineSlackMs = 50;

// Fills `words` from the kernel's random source.
bool RandomWords(uint32_t* words, size_t count) {
  char* p = reinterpret_cast<char*>(words);
  size_t left = count * sizeof(uint32_t);
  while (left > 0) {
    // getrandom may fill fewer bytes than asked, so the loop continues; an interrupted call is
    // retried.
    ssize_t n = getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      AUTH_LOG("getrandom failed, err:%d", errno);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

BlTime DeadlineAfter(unsigned seconds) {
  return BlTime::Now(BlTime::MONOTONIC) + BlTime::Seconds(static_cast<int64_t>(seconds));
}

void Wipe(AuthData* data) { std::memset(data, 0, sizeof(*data)); }

}  // namespace

bool RequestAuth(int sockfd, uint32_t& packet_magic, uint32_t crypto_type, unsigned timeout_seconds,
                 AuthFault* fault) {
  AuthFault ignored;
  // The fault pointer is optional; why is moved at each stage so a failure reports how far the
  // exchange got.
  AuthFault& why = fault != nullptr ? *fault : ignored;
  why = AUTH_FAULT_LOCAL;
  BlAesDefaultInit();
  const BlTime deadline = DeadlineAfter(timeout_seconds);
  // The clock time is cut to 32 bits; the answer must echo exactly this value.
  const uint32_t timestamp = static_cast<uint32_t>(BlTime::Now(BlTime::REALTIME).ToSeconds());
  // Challenge, header filler, header length filler, two request fillers.
  uint32_t draws[5];
  if (!RandomWords(draws, 5)) return false;
  const uint32_t challenge = draws[0];
  const bool encrypted = crypto_type == AUTH_CRYPTO_AES;

  AuthData data;
  Wipe(&data);
  data.header.auth_magic = BL_AUTH_MAGIC;
  data.header.rand_factor = draws[1];
  data.header.crypto_type = AUTH_CRYPTO_RAW;
  // In clear mode the length field holds a random filler; readers then use kRecordLen instead.
  data.header.data_len = static_cast<int32_t>(draws[2]);
  data.request.rand_factor = challenge;
  data.request.timestamp = timestamp;
  data.request.rand_reserved1 = draws[3];
  data.request.rand_reserved2 = draws[4];
  if (encrypted) {
    uint8_t* record = reinterpret_cast<uint8_t*>(&data.request);
    if (BlAesEncryptWithNoPadding(record, kRecordLen, record) != static_cast<size_t>(kRecordLen)) {
      AUTH_LOG("Encrypt auth data failed");
      return false;
    }
    data.header.crypto_type = AUTH_CRYPTO_AES;
    data.header.data_len = kRecordLen;
  }
  // The whole AuthData goes out in either mode; only the record's bytes differ.
  if (BlNetwork::NetSendUntil(sockfd, sizeof(data), reinterpret_cast<const char*>(&data), deadline) != 0) {
    why = AUTH_FAULT_SEND;
    AUTH_LOG("Send auth request failed");
    return false;
  }

  Wipe(&data);
  const int received = BlNetwork::NetRecvUntil(sockfd, sizeof(data), reinterpret_cast<char*>(&data), deadline);
  if (received != 0) {
    // The wait ends on whole milliseconds, a hair before the deadline itself.
    const bool late =
        received == -1 && BlTime::Now(BlTime::MONOTONIC) + BlTime::MilliSeconds(kDeadlineSlackMs) >= deadline;
    // Only a -1 result near the deadline means no answer; every other failure counts as a closed
    // link.
    why = late ? AUTH_FAULT_NO_ANSWER : AUTH_FAULT_CLOSED;
    AUTH_LOG("Recv auth response failed");
    return false;
  }
  // From here a failed check means the answer does not follow this protocol.
  why = AUTH_FAULT_FOREIGN;
  if (data.header.auth_magic != BL_AUTH_MAGIC) {
    AUTH_LOG("bad auth response");
    return false;
  }
  const bool answer_encrypted = data.header.crypto_type == AUTH_CRYPTO_AES;
  int len = answer_encrypted ? data.header.data_len : kRecordLen;
  // A negative length, or one past the record, is refused before the record is decrypted in place.
  if (len > kRecordLen || len < 0) {
    AUTH_LOG("bad response length:%d", len);
    return false;
  }
  // An answer in clear would let anyone without the key pick the link's magic.
  if (encrypted && !answer_encrypted) {
    AUTH_LOG("bad auth response, crypto type:%u", data.header.crypto_type);
    return false;
  }
  if (answer_encrypted) {
    uint8_t* record = reinterpret_cast<uint8_t*>(&data.response);
    // Decryption must give back a whole 16-byte record.
    if (BlAesDecryptWithNoPadding(record, static_cast<size_t>(len), record) != static_cast<size_t>(kRecordLen)) {
      AUTH_LOG("decrypt auth data failed");
      return false;
    }
  }
  // A wrong echo means the answer is not one to this request.
  if (data.response.req_rand_factor != challenge || data.response.req_timestamp != timestamp) {
    why = AUTH_FAULT_MISMATCH;
    AUTH_LOG("bad auth response");
    return false;
  }
  why = AUTH_FAULT_NONE;
  packet_magic = data.response.packet_magic;
  return true;
}

// Answers one request on sockfd: reads the whole AuthData, bounds its length, and leaves the rest
// to ResponseAuthWithRequest.
bool ResponseAuth(int sockfd, uint32_t& packet_magic, unsigned timeout_seconds) {
  AuthData data;
  Wipe(&data);
  if (BlNetwork::NetRecvUntil(sockfd, sizeof(data), reinterpret_cast<char*>(&data), DeadlineAfter(timeout_seconds)) !=
      0) {
    return false;
  }
  if (data.header.auth_magic != BL_AUTH_MAGIC) {
    AUTH_LOG("bad auth request");
    return false;
  }
  int len = data.header.crypto_type == AUTH_CRYPTO_AES ? data.header.data_len : kRecordLen;
  if (len > kRecordLen || len < 0) {
    AUTH_LOG("bad request length:%d", len);
    return false;
  }
  return ResponseAuthWithRequest(sockfd, reinterpret_cast<char*>(&data.request), len, packet_magic,
                                 data.header.crypto_type);
}

bool ResponseAuthWithRequest(int sockfd, char* request_buf, int buf_len, uint32_t& packet_magic,
                             uint32_t crypto_type) {
  BlAesDefaultInit();
  // buf_len must lie in [0, 16]; it comes from the peer's header when encrypted.
  if (request_buf == nullptr || buf_len < 0 || buf_len > kRecordLen) {
    AUTH_LOG("bad request length:%d", buf_len);
    return false;
  }
  const bool encrypted = crypto_type == AUTH_CRYPTO_AES;
  if (encrypted) {
    uint8_t* record = reinterpret_cast<uint8_t*>(request_buf);
    if (BlAesDecryptWithNoPadding(record, static_cast<size_t>(buf_len), record) != static_cast<size_t>(kRecordLen)) {
      AUTH_LOG("decrypt request data failed");
      return false;
    }
  } else if (buf_len != kRecordLen) {
    // A clear record must be whole; its fields are read below.
    AUTH_LOG("bad request length:%d", buf_len);
    return false;
  }
  AuthRequest request;
  // The record is copied into a struct so its fields are read from properly aligned storage.
  std::memcpy(&request, request_buf, sizeof(request));

  // Magic draw, header filler, header length filler, response filler.
  uint32_t draws[4];
  if (!RandomWords(draws, 4)) return false;
  // Unsigned addition, so the sum wraps modulo 2^32.
  const uint32_t magic = draws[0] + BL_PACKET_MAGIC_BASE;

  AuthData data;
  Wipe(&data);
  data.header.auth_magic = BL_AUTH_MAGIC;
  data.header.crypto_type = AUTH_CRYPTO_RAW;
  data.header.rand_factor = draws[1];
  data.header.data_len = static_cast<int32_t>(draws[2]);
  data.response.req_rand_factor = request.rand_factor;
  data.response.req_timestamp = request.timestamp;
  data.response.rand_factor = draws[3];
  data.response.packet_magic = magic;
  if (encrypted) {
    uint8_t* record = reinterpret_cast<uint8_t*>(&data.response);
    if (BlAesEncryptWithNoPadding(record, kRecordLen, record) != static_cast<size_t>(kRecordLen)) {
      AUTH_LOG("encrypt response data failed");
      return false;
    }
    data.header.crypto_type = AUTH_CRYPTO_AES;
    data.header.data_len = kRecordLen;
  }
  // This send uses BL_NETWORK_AUTH_TIMEOUT, not the request's timeout.
  if (BlNetwork::NetSendUntil(sockfd, sizeof(data), reinterpret_cast<const char*>(&data),
                              DeadlineAfter(BL_NETWORK_AUTH_TIMEOUT)) != 0) {
    return false;
  }
  // The magic is given to the caller only after the answer has been sent.
  packet_magic = magic;
  return true;
}

bool ParseAuthHeader(const char* header_buf, int buf_len, uint32_t& crypto_type, int& body_len) {
  if (header_buf == nullptr || buf_len < static_cast<int>(sizeof(AuthHeader))) {
    AUTH_LOG("Bad auth header length[%d]", buf_len);
    return false;
  }
  AuthHeader header;
  std::memcpy(&header, header_buf, sizeof(header));
  if (header.auth_magic != BL_AUTH_MAGIC) {
    AUTH_LOG("Bad auth magic[%u]", header.auth_magic);
    return false;
  }
  crypto_type = header.crypto_type;
  // For AES the body length comes straight from the header, unchecked here;
  // ResponseAuthWithRequest bounds it.
  body_len = header.crypto_type == AUTH_CRYPTO_AES ? header.data_len : kRecordLen;
  return true;
}

// Bytes a caller reads before calling ParseAuthHeader.
int AuthHeaderLen() { return static_cast<int>(sizeof(AuthHeader)); }

}  // namespace BlAuth
}  // namespace bl

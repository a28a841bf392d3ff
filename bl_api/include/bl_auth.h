// Connection authentication of the server link: one 32-byte request from the client,
// one 32-byte answer from the answering end, right after connecting.
//
// Stateless free functions; each call works on its own record and on a descriptor no
// other thread uses during the exchange. The record of each direction is AES-encrypted
// with the process-wide key (bl_aes_encrypt.h) when the crypto type is 4; a client
// whose request went out encrypted accepts only an encrypted answer. The challenge and
// the filler words come from getrandom. The whole exchange ends by one deadline (15 s
// by default), however the peer trickles its bytes; the descriptor's own time-outs are
// not touched. Failures are logged through TraceLog and returned as false; the socket
// is never closed here and the caller's packet magic changes only on success.
#pragma once

#include <cstdint>

#include "bl_wire_magic.h"

namespace bl {
namespace BlAuth {

enum AUTH_CRYPTO_TYPE {
  AUTH_CRYPTO_RAW = 1,
  AUTH_CRYPTO_DIGEST = 2,
  AUTH_CRYPTO_AES = 4,
};

// Seconds either end waits for the other's record.
const unsigned BL_NETWORK_AUTH_TIMEOUT = 15;

// Wire records: 32-bit fields in host byte order, no gaps.
struct AuthHeader {
  uint32_t auth_magic;   // BL_AUTH_MAGIC
  uint32_t rand_factor;  // random, read by no end
  uint32_t crypto_type;  // AUTH_CRYPTO_RAW or AUTH_CRYPTO_AES for the record that follows
  int32_t data_len;      // 16 when encrypted, else random
};

struct AuthRequest {
  uint32_t rand_factor;  // the client's challenge
  uint32_t timestamp;    // the client's real-time clock, whole seconds
  uint32_t rand_reserved1;
  uint32_t rand_reserved2;
};

struct AuthResponse {
  uint32_t req_rand_factor;  // the challenge, echoed
  uint32_t rand_factor;      // random, read by no end
  uint32_t packet_magic;     // the magic the client's link sends with from now on
  uint32_t req_timestamp;    // the timestamp, echoed
};

struct AuthData {
  AuthHeader header;
  union {
    AuthRequest request;
    AuthResponse response;
  };
};

static_assert(sizeof(AuthHeader) == 16, "auth header is 16 bytes");
static_assert(sizeof(AuthRequest) == 16 && sizeof(AuthResponse) == 16, "auth records are 16 bytes");
static_assert(sizeof(AuthData) == 32, "auth message is 32 bytes");

// Why the client side failed, for the operator's report of the link.
enum AuthFault {
  AUTH_FAULT_NONE = 0,
  AUTH_FAULT_LOCAL,      // the request could not be built (random source, cipher)
  AUTH_FAULT_SEND,       // the request could not be sent
  AUTH_FAULT_CLOSED,     // the server closed the connection (or it failed) before answering
  AUTH_FAULT_NO_ANSWER,  // no whole answer by the deadline
  AUTH_FAULT_FOREIGN,    // not an answer of this exchange: magic, length or an answer in clear
  AUTH_FAULT_MISMATCH,   // an answer that does not echo the challenge: the two ends' keys differ
};

// Client side on a connected descriptor; on true `packet_magic` holds the answer's
// magic. Both callers pass AUTH_CRYPTO_AES. On false `fault` (when given) says why.
bool RequestAuth(int sockfd, uint32_t& packet_magic, uint32_t crypto_type,
                 unsigned timeout_seconds = BL_NETWORK_AUTH_TIMEOUT, AuthFault* fault = nullptr);
// Answering side: reads a request and answers it.
bool ResponseAuth(int sockfd, uint32_t& packet_magic, unsigned timeout_seconds = BL_NETWORK_AUTH_TIMEOUT);
// Answers a request whose header was already read; `request_buf` holds its 16-byte
// record (decrypted in place when crypto_type is 4).
bool ResponseAuthWithRequest(int sockfd, char* request_buf, int buf_len, uint32_t& packet_magic,
                             uint32_t crypto_type);
// Checks a received header; body_len is the number of record bytes that follow.
bool ParseAuthHeader(const char* header_buf, int buf_len, uint32_t& crypto_type, int& body_len);
int AuthHeaderLen();

}  // namespace BlAuth
}  // namespace bl

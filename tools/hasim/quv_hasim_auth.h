// The answering side of the connection authentication, as the HA server plays
// it, with the wrong answers the tests need. Pure functions over 32-byte
// records: the caller does the socket work. Thread-safe: the random draws use a
// generator state of their own per call, never the process-wide one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quv_hasim_crypto.h"

namespace quv {

// How to answer an authentication request.
enum class QuvHaSimAuthFault {
  kNone,                // the correct answer
  kWrongMagic,          // header magic is not the auth magic
  kLengthTooLong,       // encrypted answer announcing 17 bytes
  kLengthNegative,      // encrypted answer announcing -16 bytes
  kLengthNotBlock,      // encrypted answer announcing 8 bytes
  kChallengeNotEchoed,  // challenge off by one
  kTimestampNotEchoed,  // timestamp off by one
  kClearAnswer,         // answer in clear (type 1) whatever the request was
  kShortAnswer,         // only the first 20 bytes, then the link is closed
  kSilence,             // nothing at all; the link stays open
};

const char* QuvHaSimAuthFaultName(QuvHaSimAuthFault fault);

// What a request said.
struct QuvHaSimAuthRequest {
  uint32_t crypto_type = 0;
  uint32_t challenge = 0;
  uint32_t timestamp = 0;
};

// Checks and (for type 4) decrypts a received 32-byte request. False with
// `error` set for a wrong magic, a length outside 0..16 or a failed decryption.
bool QuvHaSimParseAuthRequest(const uint8_t* record, const QuvHaSimKey& key,
                              QuvHaSimAuthRequest* out, std::string* error);

// The packet magic the answering side gives a client whose request carried
// `timestamp`: the first draw after seeding with it, plus the packet magic base.
uint32_t QuvHaSimPacketMagicFor(uint32_t timestamp);

// Builds the answer into `out` (32 bytes); `out_len` is how many bytes to send
// (0 for silence, 20 for a short answer). `packet_magic` is the magic the
// answer carries. False only when the encryption fails.
bool QuvHaSimBuildAuthAnswer(const QuvHaSimAuthRequest& request, const QuvHaSimKey& key,
                             QuvHaSimAuthFault fault, uint8_t* out, size_t* out_len,
                             uint32_t* packet_magic);

}  // namespace quv

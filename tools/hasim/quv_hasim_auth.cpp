/*
 * Parses an authentication request and builds the answer the HA server would give, optionally with
 * one deliberate fault. Every random value comes from a private generator seeded with the
 * request's timestamp. So for the same timestamp, the packet magic from QuvHaSimPacketMagicFor
 * matches the one QuvHaSimBuildAuthAnswer puts in its answer. Encryption and decryption go through
 * the given key, and no socket is touched here.
 */
#include "quv_hasim_auth.h"

#include <cstdlib>
#include <cstring>

#include "bl_wire_magic.h"
#include "quv_hasim_wire.h"

namespace quv {
namespace {

// The system library's generator with a state of its own: seeded like
// srandom() and drawing like random(), without touching the shared one.
class Draws {
 public:
  explicit Draws(uint32_t seed) {
    // initstate_r writes into any earlier state it finds in random_data, so the struct must start
    // zeroed.
    std::memset(&_data, 0, sizeof(_data));
    initstate_r(seed, _state, sizeof(_state), &_data);
  }
  uint32_t Next() {
    int32_t v = 0;
    random_r(&_data, &v);
    // random_r yields 0..2^31-1, so the result never has its top bit set.
    return static_cast<uint32_t>(v);
  }

 private:
  char _state[128];
  random_data _data;
};

}  // namespace

const char* QuvHaSimAuthFaultName(QuvHaSimAuthFault fault) {
  switch (fault) {
    case QuvHaSimAuthFault::kNone: return "none";
    case QuvHaSimAuthFault::kWrongMagic: return "wrong magic";
    case QuvHaSimAuthFault::kLengthTooLong: return "length 17";
    case QuvHaSimAuthFault::kLengthNegative: return "length -16";
    case QuvHaSimAuthFault::kLengthNotBlock: return "length 8";
    case QuvHaSimAuthFault::kChallengeNotEchoed: return "challenge not echoed";
    case QuvHaSimAuthFault::kTimestampNotEchoed: return "timestamp not echoed";
    case QuvHaSimAuthFault::kClearAnswer: return "clear answer";
    case QuvHaSimAuthFault::kShortAnswer: return "short answer";
    case QuvHaSimAuthFault::kSilence: return "silence";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

bool QuvHaSimParseAuthRequest(const uint8_t* record, const QuvHaSimKey& key,
                              QuvHaSimAuthRequest* out, std::string* error) {
  if (QuvHaSimGetU32(record + kQuvHaSimAuthMagicOff) != BL_AUTH_MAGIC) {
    *error = "bad auth request";
    return false;
  }
  uint32_t type = QuvHaSimGetU32(record + kQuvHaSimAuthTypeOff);
  int32_t len = 16;
  // Only an encrypted request carries its own length; a clear one always counts as 16 bytes.
  if (type == kQuvHaSimAuthAes) len = static_cast<int32_t>(QuvHaSimGetU32(record + kQuvHaSimAuthDataLenOff));
  if (len < 0 || len > 16) {
    *error = "bad request length:" + std::to_string(len);
    return false;
  }
  uint8_t body[16];
  // All 16 body bytes are copied whatever the length; only the first len of them are decrypted.
  std::memcpy(body, record + kQuvHaSimAuthRecordOff, sizeof(body));
  if (type == kQuvHaSimAuthAes && !key.DecryptBlocks(body, static_cast<size_t>(len))) {
    *error = "decrypt request data failed";
    return false;
  }
  out->crypto_type = type;
  out->challenge = QuvHaSimGetU32(body + kQuvHaSimReqChallengeOff);
  out->timestamp = QuvHaSimGetU32(body + kQuvHaSimReqTimestampOff);
  return true;
}

uint32_t QuvHaSimPacketMagicFor(uint32_t timestamp) {
  Draws draws(timestamp);
  return draws.Next() + BL_PACKET_MAGIC_BASE;
}

bool QuvHaSimBuildAuthAnswer(const QuvHaSimAuthRequest& request, const QuvHaSimKey& key,
                             QuvHaSimAuthFault fault, uint8_t* out, size_t* out_len,
                             uint32_t* packet_magic) {
  Draws draws(request.timestamp);
  // The draws must stay in this order: the first is the packet magic, matching
  // QuvHaSimPacketMagicFor, then the header random field, the header length field and the answer
  // random field.
  uint32_t magic = draws.Next() + BL_PACKET_MAGIC_BASE;
  std::memset(out, 0, kQuvHaSimAuthLen);
  QuvHaSimPutU32(out + kQuvHaSimAuthMagicOff,
                 fault == QuvHaSimAuthFault::kWrongMagic ? ~BL_AUTH_MAGIC : BL_AUTH_MAGIC);
  QuvHaSimPutU32(out + kQuvHaSimAuthTypeOff, kQuvHaSimAuthClear);
  QuvHaSimPutU32(out + kQuvHaSimAuthRandOff, draws.Next());
  // For a clear answer this draw stays as the length field; an encrypted answer overwrites it
  // below.
  QuvHaSimPutU32(out + kQuvHaSimAuthDataLenOff, draws.Next());

  uint8_t* rec = out + kQuvHaSimAuthRecordOff;
  uint32_t challenge = request.challenge;
  uint32_t timestamp = request.timestamp;
  if (fault == QuvHaSimAuthFault::kChallengeNotEchoed) ++challenge;
  if (fault == QuvHaSimAuthFault::kTimestampNotEchoed) ++timestamp;
  QuvHaSimPutU32(rec + kQuvHaSimAnsChallengeOff, challenge);
  QuvHaSimPutU32(rec + kQuvHaSimAnsRandOff, draws.Next());
  QuvHaSimPutU32(rec + kQuvHaSimAnsMagicOff, magic);
  QuvHaSimPutU32(rec + kQuvHaSimAnsTimestampOff, timestamp);

  if (request.crypto_type == kQuvHaSimAuthAes && fault != QuvHaSimAuthFault::kClearAnswer) {
    // The whole 16-byte record, with both echoes and the magic, is encrypted in place before the
    // header is switched to the encrypted type.
    if (!key.EncryptBlocks(rec, 16)) return false;
    int32_t len = 16;
    if (fault == QuvHaSimAuthFault::kLengthTooLong) len = 17;
    if (fault == QuvHaSimAuthFault::kLengthNegative) len = -16;
    if (fault == QuvHaSimAuthFault::kLengthNotBlock) len = 8;
    QuvHaSimPutU32(out + kQuvHaSimAuthTypeOff, kQuvHaSimAuthAes);
    QuvHaSimPutU32(out + kQuvHaSimAuthDataLenOff, static_cast<uint32_t>(len));
  }
  *out_len = fault == QuvHaSimAuthFault::kSilence      ? 0
             : fault == QuvHaSimAuthFault::kShortAnswer ? 20
                                                        : kQuvHaSimAuthLen;
  *packet_magic = magic;
  return true;
}

}  // namespace quv

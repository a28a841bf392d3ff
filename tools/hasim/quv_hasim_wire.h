// Byte layouts the simulated HA server speaks: the 56-byte link packet header,
// the control-message envelope (module header, message header, text) and the
// 32-byte authentication record. Every field is written and read at an offset
// spelled out here, byte by byte in little-endian order, so nothing depends on
// how the agent declares its structures.
// Pure functions; no state, no locks; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quv {

// Link packet header.
constexpr size_t kQuvHaSimHeaderLen = 56;
constexpr size_t kQuvHaSimUuidOff = 0;
constexpr size_t kQuvHaSimUuidLen = 40;
constexpr size_t kQuvHaSimSeqOff = 40;
constexpr size_t kQuvHaSimMagicOff = 48;
constexpr size_t kQuvHaSimLenWordOff = 52;
constexpr uint32_t kQuvHaSimLenMask = 0x0FFFFFFFu;
constexpr uint32_t kQuvHaSimLenSignBit = 0x08000000u;
constexpr unsigned kQuvHaSimFlagShift = 28;
constexpr uint32_t kQuvHaSimFlagSlave = 1;
constexpr uint32_t kQuvHaSimFlagCrypt = 2;
constexpr uint32_t kQuvHaSimFlagDouble = 8;
constexpr size_t kQuvHaSimCryptLen = 48;
constexpr int32_t kQuvHaSimMaxBodyLen = 0x07FFFFFF;

// Control-message envelope.
constexpr size_t kQuvHaSimModuleHeaderLen = 24;
constexpr size_t kQuvHaSimEnvelopeLen = 32;
constexpr size_t kQuvHaSimModVersionOff = 0;
constexpr size_t kQuvHaSimModTypeOff = 4;
constexpr size_t kQuvHaSimModSourceOff = 5;
constexpr size_t kQuvHaSimModDestOff = 6;
constexpr size_t kQuvHaSimModOpIdOff = 8;
constexpr size_t kQuvHaSimModBodyLenOff = 20;
constexpr size_t kQuvHaSimMsgTypeOff = 24;
constexpr size_t kQuvHaSimMsgLenOff = 28;
constexpr size_t kQuvHaSimTextOff = 32;

// Message types and module-header values.
constexpr int32_t kQuvHaSimMsgHandshake = 1;
constexpr int32_t kQuvHaSimMsgControl = 2;
constexpr int32_t kQuvHaSimMsgAck = 3;
constexpr int32_t kQuvHaSimMsgData = 4;
constexpr uint32_t kQuvHaSimModuleVersion = 1;
constexpr uint8_t kQuvHaSimModuleTypeHa = 7;
constexpr uint8_t kQuvHaSimComponentAgent = 6;
constexpr uint8_t kQuvHaSimComponentServer = 7;

// Authentication record: 16-byte header, then the 16-byte request or answer.
constexpr size_t kQuvHaSimAuthLen = 32;
constexpr size_t kQuvHaSimAuthMagicOff = 0;
constexpr size_t kQuvHaSimAuthRandOff = 4;
constexpr size_t kQuvHaSimAuthTypeOff = 8;
constexpr size_t kQuvHaSimAuthDataLenOff = 12;
constexpr size_t kQuvHaSimAuthRecordOff = 16;
// Request record (offsets inside the record).
constexpr size_t kQuvHaSimReqChallengeOff = 0;
constexpr size_t kQuvHaSimReqTimestampOff = 4;
// Answer record (offsets inside the record).
constexpr size_t kQuvHaSimAnsChallengeOff = 0;
constexpr size_t kQuvHaSimAnsRandOff = 4;
constexpr size_t kQuvHaSimAnsMagicOff = 8;
constexpr size_t kQuvHaSimAnsTimestampOff = 12;
constexpr uint32_t kQuvHaSimAuthClear = 1;
constexpr uint32_t kQuvHaSimAuthAes = 4;

void QuvHaSimPutU32(uint8_t* at, uint32_t v);
void QuvHaSimPutU64(uint8_t* at, uint64_t v);
uint32_t QuvHaSimGetU32(const uint8_t* at);
uint64_t QuvHaSimGetU64(const uint8_t* at);

// One decoded link packet header.
struct QuvHaSimHeader {
  std::string uuid;         // up to the first NUL, at most 40 bytes
  uint64_t sequence = 0;
  uint32_t magic = 0;
  uint32_t len_word = 0;    // the raw length-and-flags word
  int32_t body_len = 0;     // signed 28-bit length
  uint32_t flags = 0;       // high 4 bits
};

// Writes a header into 56 bytes. `body_len` is masked to 28 bits, `flags` to 4.
void QuvHaSimEncodeHeader(uint8_t* out, const std::string& uuid, uint64_t sequence,
                          uint32_t magic, int32_t body_len, uint32_t flags);
// Writes a header with a length word taken as it is (for crafted headers).
void QuvHaSimEncodeHeaderRaw(uint8_t* out, const std::string& uuid, uint64_t sequence,
                             uint32_t magic, uint32_t len_word);
QuvHaSimHeader QuvHaSimDecodeHeader(const uint8_t* in);

// One envelope: the module header is returned as read, the text up to the first
// NUL or the end of the body.
struct QuvHaSimEnvelope {
  uint32_t module_version = 0;
  uint8_t module_type = 0;
  uint8_t source = 0;
  uint8_t destination = 0;
  int32_t module_body_len = 0;
  int32_t msg_type = 0;
  int32_t msg_len = 0;
  std::string text;
  bool text_has_nul = false;
};

// Builds the server's envelope around `text` (NUL appended and counted).
std::vector<uint8_t> QuvHaSimEncodeEnvelope(int32_t msg_type, const std::string& text);
// False when the body is shorter than the two headers.
bool QuvHaSimDecodeEnvelope(const uint8_t* body, size_t len, QuvHaSimEnvelope* out);

}  // namespace quv

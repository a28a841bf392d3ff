/*
 * Encodes and decodes the link packet header and the control-message envelope at fixed offsets,
 * writing every integer byte by byte, least significant first. The header encoder packs a 28-bit
 * length and a 4-bit flag nibble into one word, while the raw variant writes the word unchanged.
 * Decoding reverses this, sign-extending the length from bit 27. The envelope encoder lays out the
 * module header, the message header and NUL-terminated text; the decoder reads those fields back
 * without validating them.
 */
#include "quv_hasim_wire.h"

#include <cstring>

namespace quv {

// Little-endian: byte 0 takes the lowest 8 bits.
void QuvHaSimPutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void QuvHaSimPutU64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t QuvHaSimGetU32(const uint8_t* at) {
  uint32_t v = 0;
  // Builds from the highest byte down, so at[0] ends up lowest.
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

uint64_t QuvHaSimGetU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

void QuvHaSimEncodeHeaderRaw(uint8_t* out, const std::string& uuid, uint64_t sequence,
                             uint32_t magic, uint32_t len_word) {
  std::memset(out, 0, kQuvHaSimHeaderLen);
  // The UUID is cut to 40 bytes; a shorter one keeps the zero padding from memset, and a 40-byte
  // one has no NUL.
  std::memcpy(out + kQuvHaSimUuidOff, uuid.data(),
              uuid.size() < kQuvHaSimUuidLen ? uuid.size() : kQuvHaSimUuidLen);
  QuvHaSimPutU64(out + kQuvHaSimSeqOff, sequence);
  QuvHaSimPutU32(out + kQuvHaSimMagicOff, magic);
  QuvHaSimPutU32(out + kQuvHaSimLenWordOff, len_word);
}

void QuvHaSimEncodeHeader(uint8_t* out, const std::string& uuid, uint64_t sequence,
                          uint32_t magic, int32_t body_len, uint32_t flags) {
  // Example: body_len 100 and flags 2 give 0x20000064; body_len -1 masks to 0x0FFFFFFF.
  uint32_t word = (static_cast<uint32_t>(body_len) & kQuvHaSimLenMask) |
                  ((flags & 0xFu) << kQuvHaSimFlagShift);
  QuvHaSimEncodeHeaderRaw(out, uuid, sequence, magic, word);
}

QuvHaSimHeader QuvHaSimDecodeHeader(const uint8_t* in) {
  QuvHaSimHeader h;
  size_t n = 0;
  while (n < kQuvHaSimUuidLen && in[kQuvHaSimUuidOff + n] != 0) ++n;
  h.uuid.assign(reinterpret_cast<const char*>(in + kQuvHaSimUuidOff), n);
  h.sequence = QuvHaSimGetU64(in + kQuvHaSimSeqOff);
  h.magic = QuvHaSimGetU32(in + kQuvHaSimMagicOff);
  h.len_word = QuvHaSimGetU32(in + kQuvHaSimLenWordOff);
  uint32_t low = h.len_word & kQuvHaSimLenMask;
  // Sign-extends the 28-bit length: low 0x08000010 gives 0x08000010 - 0x10000000 = -134217712.
  h.body_len = (low & kQuvHaSimLenSignBit) ? static_cast<int32_t>(low) - 0x10000000
                                           : static_cast<int32_t>(low);
  h.flags = h.len_word >> kQuvHaSimFlagShift;
  return h;
}

std::vector<uint8_t> QuvHaSimEncodeEnvelope(int32_t msg_type, const std::string& text) {
  // Zero-filled, so the trailing NUL and any field not written below stay zero.
  std::vector<uint8_t> out(kQuvHaSimEnvelopeLen + text.size() + 1, 0);
  QuvHaSimPutU32(&out[kQuvHaSimModVersionOff], kQuvHaSimModuleVersion);
  out[kQuvHaSimModTypeOff] = kQuvHaSimModuleTypeHa;
  out[kQuvHaSimModSourceOff] = kQuvHaSimComponentServer;
  out[kQuvHaSimModDestOff] = kQuvHaSimComponentAgent;
  QuvHaSimPutU32(&out[kQuvHaSimModBodyLenOff],
                 static_cast<uint32_t>(out.size() - kQuvHaSimModuleHeaderLen));
  QuvHaSimPutU32(&out[kQuvHaSimMsgTypeOff], static_cast<uint32_t>(msg_type));
  QuvHaSimPutU32(&out[kQuvHaSimMsgLenOff], static_cast<uint32_t>(text.size() + 1));
  if (!text.empty()) std::memcpy(&out[kQuvHaSimTextOff], text.data(), text.size());
  return out;
}

bool QuvHaSimDecodeEnvelope(const uint8_t* body, size_t len, QuvHaSimEnvelope* out) {
  // A body shorter than 32 bytes leaves `out` untouched.
  if (len < kQuvHaSimEnvelopeLen) return false;
  out->module_version = QuvHaSimGetU32(body + kQuvHaSimModVersionOff);
  out->module_type = body[kQuvHaSimModTypeOff];
  out->source = body[kQuvHaSimModSourceOff];
  out->destination = body[kQuvHaSimModDestOff];
  out->module_body_len = static_cast<int32_t>(QuvHaSimGetU32(body + kQuvHaSimModBodyLenOff));
  out->msg_type = static_cast<int32_t>(QuvHaSimGetU32(body + kQuvHaSimMsgTypeOff));
  out->msg_len = static_cast<int32_t>(QuvHaSimGetU32(body + kQuvHaSimMsgLenOff));
  const uint8_t* text = body + kQuvHaSimTextOff;
  size_t avail = len - kQuvHaSimEnvelopeLen;
  const void* nul = std::memchr(text, 0, avail);
  // Without a NUL, the text runs to the end of the body.
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - text) : avail;
  out->text.assign(reinterpret_cast<const char*>(text), n);
  out->text_has_nul = nul != nullptr;
  return true;
}

}  // namespace quv

/*
 * Builds, decrypts and frees wire packets, each one calloc block holding the fixed header and then
 * the body. FwPacketCreate fills the UUID, sequence, magic and length, copies the body, and on
 * request encrypts only its first FW_CRYPT_LEN bytes in place and sets the encrypted flag;
 * FwPacketDecryptBody undoes that only when the flag is set.
 */
#include "bf_packet.h"

#include <cstdlib>
#include <cstring>

#include "bl_aes_encrypt.h"

namespace fw {

// The field is zero-filled and the ID truncated to fit, so a shorter ID leaves trailing zeros and
// an ID that fills the field has no terminator.
void FwPacketHeader::SetUUID(const std::string& id) {
  std::memset(uuid, 0, sizeof(uuid));
  std::memcpy(uuid, id.data(), id.size() < sizeof(uuid) ? id.size() : sizeof(uuid));
}

void* FwPacketCreate(const std::string& uuid, uint64_t sequence, const void* data, int len, bool encrypt) {
  // Rejects a negative or too long body and null data with a nonzero length; null data with length
  // 0 gives a header-only packet.
  if (len < 0 || len > FW_MAX_BODY_LEN || (data == nullptr && len > 0)) return nullptr;
  size_t total = FW_PACKET_HEADER_LEN + static_cast<size_t>(len);
  // calloc leaves every header field not set below at zero.
  void* packet = std::calloc(1, total);
  if (packet == nullptr) return nullptr;
  FwPacketHeader* header = FwPacketGetHeader(packet);
  header->SetUUID(uuid);
  header->sequence_num = sequence;
  header->magic_num = FW_PACKET_MAGIC_NUM;
  header->SetBodyLen(len);
  uint8_t* body = FwPacketGetBody(packet);
  if (len > 0) std::memcpy(body, data, static_cast<size_t>(len));
  // Only a body strictly longer than FW_CRYPT_LEN is encrypted, and only its leading FW_CRYPT_LEN
  // bytes; a shorter or equal body goes out in clear and unflagged.
  if (encrypt && static_cast<size_t>(len) > FW_CRYPT_LEN) {
    if (BlAesEncryptWithNoPadding(body, FW_CRYPT_LEN, body) != FW_CRYPT_LEN) {
      std::free(packet);
      return nullptr;
    }
    header->AddFlag(FW_PACKET_FLAG_ENCRYPTED);
  }
  return packet;
}

bool FwPacketDecryptBody(void* packet, int32_t body_len) {
  if (packet == nullptr) return false;
  FwPacketHeader* header = FwPacketGetHeader(packet);
  // A packet without the flag counts as decrypted and is left untouched.
  if (!header->HasFlag(FW_PACKET_FLAG_ENCRYPTED)) return true;
  if (body_len < 0 || static_cast<size_t>(body_len) < FW_CRYPT_LEN) return false;
  uint8_t* body = FwPacketGetBody(packet);
  return BlAesDecryptWithNoPadding(body, FW_CRYPT_LEN, body) == FW_CRYPT_LEN;
}

// Nulling the caller's pointer makes a second call free null, which does nothing.
void FwPacketFree(void*& packet) {
  std::free(packet);
  packet = nullptr;
}

}  // namespace fw

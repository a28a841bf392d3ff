// Link packets of the server link: the 56-byte header, its length-and-flag word, the
// packet magic and the partial payload encryption.
//
// A packet lives in one heap block (std::malloc): the header, then body_len bytes of
// body. Whoever holds the pointer owns the block; FwPacketFree releases it (it is the
// release function of every SockEventQueue). All fields are in host byte order.
// The functions are stateless and callable from any thread; failures are returned
// (null or false), never logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bl_wire_magic.h"

namespace fw {

constexpr size_t FW_PACKET_HEADER_LEN = 56;
constexpr size_t FW_PACKET_UUID_LEN = 40;
// Bytes at the front of a body that are encrypted when encryption is on.
constexpr size_t FW_CRYPT_LEN = 48;
// The body length is a signed 28-bit field.
constexpr int32_t FW_MAX_BODY_LEN = (1 << 27) - 1;

// Flag values as seen in the 4-bit flag field (bits 28 to 31 of the word).
constexpr uint32_t FW_PACKET_FLAG_SLAVE_LINK = 1;   // left over the slave link
constexpr uint32_t FW_PACKET_FLAG_ENCRYPTED = 2;    // first 48 body bytes encrypted
constexpr uint32_t FW_PACKET_FLAG_DOUBLE_LINK = 8;  // the client runs two links

constexpr uint32_t FW_PACKET_LEN_MASK = 0x0FFFFFFFu;
constexpr uint32_t FW_PACKET_LEN_SIGN = 0x08000000u;
constexpr unsigned FW_PACKET_FLAG_SHIFT = 28;

struct FwPacketHeader {
  char uuid[FW_PACKET_UUID_LEN];  // client UUID, NUL-padded, no NUL when 40 long
  uint64_t sequence_num;
  uint32_t magic_num;
  uint32_t len_and_flag;  // bits 0-27 body_len (signed), bits 28-31 flag

  // The signed 28-bit body length; 0 or negative means no body (a heartbeat).
  int32_t GetBodyLen() const {
    uint32_t v = len_and_flag & FW_PACKET_LEN_MASK;
    if (v & FW_PACKET_LEN_SIGN) v |= ~FW_PACKET_LEN_MASK;
    return static_cast<int32_t>(v);
  }
  // Stores the low 28 bits of `len`; the flag bits are kept.
  void SetBodyLen(int32_t len) {
    len_and_flag = (len_and_flag & ~FW_PACKET_LEN_MASK) | (static_cast<uint32_t>(len) & FW_PACKET_LEN_MASK);
  }
  uint32_t GetFlag() const { return len_and_flag >> FW_PACKET_FLAG_SHIFT; }
  // Flag bits are only ever added.
  void AddFlag(uint32_t flag) { len_and_flag |= (flag & 0xFu) << FW_PACKET_FLAG_SHIFT; }
  bool HasFlag(uint32_t flag) const { return (GetFlag() & flag) == flag; }
  // Copies at most 40 bytes of `uuid`; the rest of the field becomes zero.
  void SetUUID(const std::string& uuid);
};

static_assert(sizeof(FwPacketHeader) == FW_PACKET_HEADER_LEN, "link packet header is 56 bytes");
static_assert(offsetof(FwPacketHeader, sequence_num) == 40, "sequence number at offset 40");
static_assert(offsetof(FwPacketHeader, magic_num) == 48, "packet magic at offset 48");
static_assert(offsetof(FwPacketHeader, len_and_flag) == 52, "length word at offset 52");

inline FwPacketHeader* FwPacketGetHeader(void* packet) { return static_cast<FwPacketHeader*>(packet); }
inline uint8_t* FwPacketGetBody(void* packet) { return static_cast<uint8_t*>(packet) + FW_PACKET_HEADER_LEN; }

// A new packet: zeroed header with the UUID, the sequence number, the default magic
// fw::FW_PACKET_MAGIC_NUM and the body length, followed by a copy of the body.
// With `encrypt`, a body longer than 48 bytes has its first 48 bytes encrypted with
// the process-wide AES key and flag 2 is set. Null when `len` is negative or above
// FW_MAX_BODY_LEN, `data` is null with a positive length, the allocation fails or
// the encryption fails.
void* FwPacketCreate(const std::string& uuid, uint64_t sequence, const void* data, int len, bool encrypt);

// Receiving side: decrypts the first 48 body bytes of a packet that carries flag 2.
// `body_len` is the number of body bytes actually held behind the header. A packet
// without flag 2 is left alone (true). False when the body is shorter than 48 bytes
// (nothing is read or written) or the AES function fails.
bool FwPacketDecryptBody(void* packet, int32_t body_len);

// Frees a packet block; the item-release function of the link queues.
void FwPacketFree(void*& packet);

}  // namespace fw

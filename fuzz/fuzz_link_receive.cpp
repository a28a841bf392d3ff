// The link receiver's path for bytes from the server: a stream of packets
// (56-byte header, the 28-bit signed length, the flags), each body read into
// one block with a zero byte behind it, the first 48 bytes decrypted when flag
// 2 is set, then the control-message envelope opened in place and its text
// handed to the control-message reader. The body buffer is exactly as large
// as the header says, so AddressSanitizer sees any read past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bf_packet.h"
#include "fuzz_support.h"
#include "bl_aes_encrypt.h"
#include "quv_agent_envelope.h"
#include "quv_message.h"

namespace {

bool InstallKey() {
  // A fixed key of the right form; the fuzz target never meets the real one.
  uint8_t key[32];
  std::memset(key, 'k', sizeof(key));
  BlAesInit(key, sizeof(key));
  return BlAesHasKey();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool key_ready = InstallKey();
  size_t pos = 0;
  while (size - pos >= fw::FW_PACKET_HEADER_LEN) {
    fw::FwPacketHeader header;
    std::memcpy(&header, data + pos, fw::FW_PACKET_HEADER_LEN);
    pos += fw::FW_PACKET_HEADER_LEN;
    const int32_t body_len = header.GetBodyLen();
    if (body_len <= 0) continue;  // a heartbeat
    // The receiver would wait for the rest of a longer body.
    if (static_cast<size_t>(body_len) > size - pos) break;
    void* packet = std::malloc(fw::FW_PACKET_HEADER_LEN + static_cast<size_t>(body_len) + 1);
    std::memcpy(packet, &header, fw::FW_PACKET_HEADER_LEN);
    std::memcpy(fw::FwPacketGetBody(packet), data + pos, static_cast<size_t>(body_len));
    fw::FwPacketGetBody(packet)[body_len] = 0;
    pos += static_cast<size_t>(body_len);
    bool usable = true;
    if (key_ready && header.HasFlag(fw::FW_PACKET_FLAG_ENCRYPTED)) {
      usable = fw::FwPacketDecryptBody(packet, body_len);
    }
    if (usable) {
      int type = 0, len = 0;
      const char* text = nullptr;
      size_t text_len = 0;
      bool terminated = false;
      if (quv::QuvViewEnvelope(fw::FwPacketGetBody(packet), body_len, &type, &len, &text, &text_len, &terminated)) {
        QuvMessage message;
        message.pushMessage(terminated ? std::string(text) : std::string(text, text_len));
        if (message.praseCtrlMsgHead() == 0) message.quvagentInitMsg();
      }
    }
    fw::FwPacketFree(packet);
  }
  return 0;
}

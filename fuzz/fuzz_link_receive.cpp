// The link receiver's path for bytes from the server, driven through the
// receiver's own per-packet step (fw::BfRecvPacket) on a real socket: the input
// is what the server wrote before it closed the connection. Each packet read is
// compared with the bytes it came from, then its control-message envelope is
// opened in place and the text handed to the control-message reader, as the
// handler does. The body block is exactly as large as the header says, so
// AddressSanitizer sees any read past it.
//
// Input: one byte of options (bit 0: this side's encryption is on), then the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bf_client_recv.h"
#include "bf_packet.h"
#include "bl_aes_encrypt.h"
#include "bl_network.h"
#include "fuzz_support.h"
#include "quv_agent_envelope.h"
#include "quv_message.h"

namespace {

// Well inside a local stream socket's buffer, so the whole input is written
// before the first read.
const size_t kMaxStream = 64 * 1024;

bool InstallKey() {
  // A fixed key of the right form; the fuzz target never meets the real one.
  uint8_t key[32];
  std::memset(key, 'k', sizeof(key));
  BlAesInit(key, sizeof(key));
  return BlAesHasKey();
}

// The server's side: writes the stream and closes, so the receiver meets the end.
bool ServerWrites(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// Header and body of the packet whose header starts at `at`.
size_t PacketSize(const uint8_t* at) {
  fw::FwPacketHeader header;
  std::memcpy(&header, at, fw::FW_PACKET_HEADER_LEN);
  const int32_t body_len = header.GetBodyLen();
  return fw::FW_PACKET_HEADER_LEN + (body_len > 0 ? static_cast<size_t>(body_len) : 0);
}

void HandleBody(void* packet, int32_t body_len) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool key_ready = InstallKey();
  if (size < 1) return 0;
  const bool decrypt = key_ready && (data[0] & 1) != 0;
  const uint8_t* stream = data + 1;
  const size_t stream_size = size - 1 < kMaxStream ? size - 1 : kMaxStream;

  // A body announced longer than any input could carry is read (and broken off)
  // like a shorter cut one, only after a large allocation that would slow the
  // search down: such inputs are left out of the corpus.
  for (size_t at = 0; at + fw::FW_PACKET_HEADER_LEN <= stream_size; at += PacketSize(stream + at)) {
    if (PacketSize(stream + at) > kMaxStream) return -1;
  }

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (!ServerWrites(sv[1], stream, stream_size)) std::abort();
  bl::BlNetwork net(sv[0]);  // owns the receiving end from here on

  size_t pos = 0;  // where the next header starts in the stream
  for (;;) {
    void* packet = nullptr;
    const char* failure = nullptr;
    const fw::BfRecvResult result = fw::BfRecvPacket(net, decrypt, &packet, &failure);
    const size_t left = stream_size - pos;
    if (result == fw::BF_RECV_BROKEN) {
      if (failure == nullptr || packet != nullptr) quvfuzz::Contradiction("broken without a reason");
      // Only the end of the stream breaks it: the key is always there.
      if (left >= fw::FW_PACKET_HEADER_LEN && PacketSize(stream + pos) <= left) {
        quvfuzz::Contradiction("a whole packet broke the stream");
      }
      break;
    }
    if (left < fw::FW_PACKET_HEADER_LEN) quvfuzz::Contradiction("a packet from less than a header");
    fw::FwPacketHeader header;
    std::memcpy(&header, stream + pos, fw::FW_PACKET_HEADER_LEN);
    const int32_t body_len = header.GetBodyLen();
    const size_t whole = PacketSize(stream + pos);
    if (whole > left) quvfuzz::Contradiction("a packet longer than the stream");
    if (result == fw::BF_RECV_NOTHING) {
      if (packet != nullptr) quvfuzz::Contradiction("nothing came with a packet");
      const bool dropped = decrypt && header.HasFlag(fw::FW_PACKET_FLAG_ENCRYPTED) &&
                           body_len < static_cast<int32_t>(fw::FW_CRYPT_LEN);
      if (body_len > 0 && !dropped) quvfuzz::Contradiction("a body was lost");
      pos += whole;
      continue;
    }
    if (packet == nullptr || body_len <= 0) quvfuzz::Contradiction("a packet without a body");
    // The block holds the header and the body as sent (but for the decrypted
    // front) and a zero byte behind it.
    const uint8_t* block = static_cast<const uint8_t*>(packet);
    const size_t clear_from = decrypt && header.HasFlag(fw::FW_PACKET_FLAG_ENCRYPTED) ? fw::FW_CRYPT_LEN : 0;
    if (std::memcmp(block, stream + pos, fw::FW_PACKET_HEADER_LEN) != 0 ||
        std::memcmp(block + fw::FW_PACKET_HEADER_LEN + clear_from, stream + pos + fw::FW_PACKET_HEADER_LEN + clear_from,
                    static_cast<size_t>(body_len) - clear_from) != 0 ||
        block[whole] != 0) {
      quvfuzz::Contradiction("the packet differs from the bytes sent");
    }
    HandleBody(packet, body_len);
    fw::FwPacketFree(packet);
    pos += whole;
  }
  return 0;
}

/*
 * Builds and reads the envelope of a link packet body. QuvFrameEnvelope writes a zeroed module
 * header, the message header and the payload into one buffer. QuvViewEnvelope finds the text
 * behind both headers without copying it, and QuvOpenEnvelope copies that view into a string.
 */
#include "quv_agent_envelope.h"

#include <cstring>

#include "zq_common_define.h"
#include "zq_common_struct.h"
#include "zq_packet.h"

namespace quv {

bool QuvFrameEnvelope(int type, const void* data, int data_len, std::vector<char>* out) {
  out->clear();
  if (data_len < 0 || (data == nullptr && data_len > 0)) return false;
  // The buffer starts zeroed, so header bytes left unset go out as zeros; a 6-byte payload gives
  // 38 bytes.
  out->assign(QUV_ENVELOPE_HEAD_LEN + static_cast<size_t>(data_len), 0);
  ZqModuleHeader module;
  std::memset(&module, 0, sizeof(module));
  module.module_version = ZQ_MV_0_1;
  module.module_type = ZQ_MT_HA;
  module.source = ZQ_CT_HA_AGENT;
  // Counts everything after the module header: the message header plus the payload.
  module.body_len = static_cast<int32_t>(sizeof(ZqMsgHeader)) + data_len;
  ZqMsgHeader header;
  header.type = type;
  header.len = data_len;
  std::memcpy(out->data(), &module, sizeof(module));
  std::memcpy(out->data() + sizeof(module), &header, sizeof(header));
  if (data_len > 0) std::memcpy(out->data() + QUV_ENVELOPE_HEAD_LEN, data, static_cast<size_t>(data_len));
  return true;
}

bool QuvViewEnvelope(const void* body, int body_len, int* type, int* len, const char** text, size_t* text_len,
                     bool* terminated) {
  if (body == nullptr || body_len < static_cast<int>(QUV_ENVELOPE_HEAD_LEN)) return false;
  const char* bytes = static_cast<const char*>(body);
  ZqMsgHeader header;
  std::memcpy(&header, bytes + sizeof(ZqModuleHeader), sizeof(header));
  *type = header.type;
  *len = header.len;
  *text = bytes + QUV_ENVELOPE_HEAD_LEN;
  // strnlen stops at the body's end, so text without a NUL is never read past it; terminated is
  // true only when a NUL lies inside.
  size_t room = static_cast<size_t>(body_len) - QUV_ENVELOPE_HEAD_LEN;
  *text_len = strnlen(*text, room);
  *terminated = *text_len < room;
  return true;
}

bool QuvOpenEnvelope(const void* body, int body_len, int* type, int* len, std::string* text) {
  text->clear();
  const char* start = nullptr;
  size_t size = 0;
  bool terminated = false;
  if (!QuvViewEnvelope(body, body_len, type, len, &start, &size, &terminated)) return false;
  text->assign(start, size);
  return true;
}

}  // namespace quv

/*
 * Converts bytes to base64 text and back, in the standard alphabet and in a variant with '-' and
 * '_' in place of '+' and '/'. Encode packs every three bytes into four 6-bit indices into
 * base64_chars and pads a short tail with '='; Decode reverses this group by group. Encode2 and
 * Decode2 only swap those two characters around Encode and Decode, so both keep the '=' padding.
 */
#include "bl_base64.h"

#include <cstdint>

namespace bl {

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_base64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string BlBase64::Encode(const char* bytes_to_encode, int in_len) {
  std::string out;
  if (bytes_to_encode == nullptr || in_len <= 0) return out;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes_to_encode);
  out.reserve((static_cast<size_t>(in_len) + 2) / 3 * 4);
  int i = 0;
  for (; i + 2 < in_len; i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += base64_chars[(v >> 18) & 0x3f];
    out += base64_chars[(v >> 12) & 0x3f];
    out += base64_chars[(v >> 6) & 0x3f];
    out += base64_chars[v & 0x3f];
  }
  int rest = in_len - i;
  // Two leftover bytes give three characters and one '=': "Ma" packs to 0x4D6100, read as indices
  // 19, 22 and 4, hence "TWE=".
  if (rest > 0) {
    uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out += base64_chars[(v >> 18) & 0x3f];
    out += base64_chars[(v >> 12) & 0x3f];
    out += rest == 2 ? base64_chars[(v >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

int BlBase64::Decode(const std::string& encoded_string, char* buffer, int len) {
  // With no buffer or a non-positive len nothing is stored and the decoded length is still
  // returned, so a caller can size a buffer first.
  const bool count_only = buffer == nullptr || len <= 0;
  int written = 0;
  unsigned char group[4];
  int n = 0;
  auto emit = [&](unsigned char byte) {
    if (!count_only) {
      if (written >= len) return false;
      buffer[written] = static_cast<char>(byte);
    }
    ++written;
    return true;
  };
  for (unsigned char c : encoded_string) {
    // Decoding ends at the first character outside the alphabet, '=' padding included, and ignores
    // the rest.
    if (!is_base64(c)) break;
    group[n++] = static_cast<unsigned char>(base64_chars.find(static_cast<char>(c)));
    if (n == 4) {
      if (!emit((group[0] << 2) | (group[1] >> 4)) || !emit(((group[1] & 0xf) << 4) | (group[2] >> 2)) ||
          !emit(((group[2] & 0x3) << 6) | group[3])) {
        return -1;
      }
      n = 0;
    }
  }
  // Three leftover characters give two bytes, two give one, and a single one gives none.
  if (n >= 2 && !emit((group[0] << 2) | (group[1] >> 4))) return -1;
  if (n == 3 && !emit(((group[1] & 0xf) << 4) | (group[2] >> 2))) return -1;
  return written;
}

std::string BlBase64::Encode2(const char* buffer, int buffer_len) {
  std::string out = Encode(buffer, buffer_len);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

int BlBase64::Decode2(const std::string& input, char* out_buffer, int buffer_len) {
  std::string copy = input;
  for (char& c : copy) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return Decode(copy, out_buffer, buffer_len);
}

}  // namespace bl

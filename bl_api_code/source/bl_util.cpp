#include "bl_util.h"

#include <cstdio>

namespace bl {

std::string BlUtil::BlUrlEncode(const std::string& input) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size() * 3);
  for (unsigned char c : input) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string BlUtil::BlPathEscape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') break;
    if (c == ' ' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

std::string BlUtil::BlHexToString(const unsigned char* hex_buffer, size_t hex_len, bool is_upper) {
  std::string out;
  if (hex_buffer == nullptr) return out;
  out.reserve(hex_len * 2);
  char digits[3];
  for (size_t i = 0; i < hex_len; ++i) {
    snprintf(digits, sizeof(digits), is_upper ? "%02X" : "%02x", hex_buffer[i]);
    out += digits;
  }
  return out;
}

std::string BlUtil::BlToUUID2(const std::string& uuid) {
  std::string out;
  for (char c : uuid) {
    if (c != '-') out += c;
  }
  return out;
}

}  // namespace bl

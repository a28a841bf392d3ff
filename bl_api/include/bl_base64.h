// Base64 of RFC 4648 in the standard alphabet (Encode/Decode) and in the URL- and
// file-name-safe alphabet (Encode2/Decode2). Stateless and reentrant; the alphabet is
// only read after start-up. Failures are results (empty text, -1), nothing is logged.
#pragma once

#include <string>

namespace bl {

extern const std::string base64_chars;

// An ASCII letter or digit, '+' or '/'.
bool is_base64(unsigned char c);

class BlBase64 {
 public:
  // Padded with "=", no line breaks; empty for a length of 0 or less.
  static std::string Encode(const char* bytes_to_encode, int in_len);
  // Decodes up to the end, a "=" or the first character outside the alphabet. With a
  // null buffer or len <= 0 only counts; otherwise writes and returns the byte count,
  // or -1 as soon as one more byte would not fit.
  static int Decode(const std::string& encoded_string, char* buffer, int len);
  static std::string Encode2(const char* buffer, int buffer_len);
  static int Decode2(const std::string& input, char* out_buffer, int buffer_len);
};

}  // namespace bl

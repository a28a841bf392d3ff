// Number-text conversions used by every reader of configuration values and message
// fields, and a few encoders. Stateless and reentrant.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

namespace bl {

class BlUtil {
 public:
  // One value extracted with the text stream's rules: leading blanks skipped, digits
  // read up to the first character that cannot continue the number, the type's limit
  // on overflow, 0 when the text holds no number. For std::string: the first
  // blank-delimited word.
  template <class T>
  static T BlStringToNum(const std::string& s) {
    std::istringstream stream(s);
    T value{};
    stream >> value;
    return value;
  }

  // Strict form for settings: the whole text (blanks around it allowed) is an
  // optional sign and decimal digits whose value lies in [min, max]. False, and
  // *value unchanged, for anything else ("12abc", "", "abc", overflow).
  static bool BlParseInt(const std::string& text, long long min, long long max, long long* value);

  template <class T>
  static std::string BlNumToString(T n) {
    std::ostringstream stream;
    stream << n;
    return stream.str();
  }

  static std::string BlUrlEncode(const std::string& input);
  static std::string BlPathEscape(const std::string& path);
  static std::string BlHexToString(const unsigned char* hex_buffer, size_t hex_len, bool is_upper);
  static std::string BlToUUID2(const std::string& uuid);

  // Decrypts a Base64 secret stored under the SHA-256 of the endpoint text
  // ("ip:port/bucket", or "ip/bucket" for port 0) with AES-256-CBC; empty on failure.
  static std::string S3Decode(const std::string& secret_key, const std::string& ip, int port,
                              const std::string& bucket);
};

}  // namespace bl

/*
 * Provides string helpers: whole-text integer parsing with a range check, form-style URL encoding,
 * escaping of spaces and colons in paths, byte-to-hex text and dash removal. S3Decode builds an
 * endpoint text from host, port and bucket, hashes it with SHA-256 into an AES key, and decrypts a
 * base64 secret with it in CBC mode.
 */
#include "bl_util.h"

#include <climits>
#include <cstdio>
#include <vector>

#include "bl_aes.h"
#include "bl_base64.h"
#include "bl_log.h"
#include "bl_md5.h"

namespace bl {

// Blanks around the number and one leading sign are allowed, and at least one digit is needed;
// inner blanks or any other character fail. On failure `value` is left unchanged, and a null
// `value` only checks the text.
bool BlUtil::BlParseInt(const std::string& text, long long min, long long max, long long* value) {
  const char* const kBlanks = " \t\r\n";
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return false;
  size_t end = text.find_last_not_of(kBlanks) + 1;
  size_t pos = begin;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos == end) return false;
  // Accumulated as a negative number so the type's lowest value still fits.
  long long acc = 0;
  for (; pos < end; ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // C division truncates toward zero, so this is the smallest `acc` for which acc * 10 - digit
    // stays at or above LLONG_MIN. For "-9223372036854775808", the last step has acc
    // -922337203685477580 and digit 8, passes, and ends at LLONG_MIN.
    if (acc < (LLONG_MIN + digit) / 10) return false;
    acc = acc * 10 - digit;
  }
  // "9223372036854775808" also reaches LLONG_MIN, but its negation does not fit, so it fails.
  if (!negative && acc == LLONG_MIN) return false;
  long long result = negative ? acc : -acc;
  if (result < min || result > max) return false;
  if (value != nullptr) *value = result;
  return true;
}

std::string BlUtil::BlUrlEncode(const std::string& input) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size() * 3);
  for (unsigned char c : input) {
    // Only ASCII letters and digits pass unchanged, and whitespace becomes '+'. Every other byte,
    // including '-', '.', '_', '~' and bytes from 0x80 up, becomes %XX; for example "a b/" gives
    // "a+b%2F".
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
    // Text after an embedded NUL is dropped.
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
    // Three bytes hold two hex digits and the terminator; an unsigned char never needs more.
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

std::string BlUtil::S3Decode(const std::string& secret_key, const std::string& ip, int port,
                             const std::string& bucket) {
  std::string endpoint = ip;
  // A zero port is left out; "host", 443, "bk" gives "host:443/bk".
  if (port != 0) endpoint += ":" + std::to_string(port);
  endpoint += "/" + bucket;

  BlMdGenerator gen(endpoint.data(), endpoint.size(), "sha256");
  if (gen.length() == 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "gen get failed");
    return std::string();
  }
  // The call with a null buffer only asks for the decoded size; the second call must fill exactly
  // that many bytes.
  int size = BlBase64::Decode(secret_key, nullptr, 0);
  if (size <= 0) return std::string();
  std::vector<char> cipher_text(static_cast<size_t>(size));
  if (BlBase64::Decode(secret_key, cipher_text.data(), size) != size) return std::string();

  // The key is set explicitly, so the pass-phrase setting is not needed here.
  BlAES aes("");
  // The key is the endpoint's digest, so the secret decrypts only with the same host, port and
  // bucket.
  aes.SetKey(std::string(gen.get(), gen.length()));
  if (!aes.Decrypt(reinterpret_cast<const unsigned char*>(cipher_text.data()), cipher_text.size(), "cbc")) {
    return std::string();
  }
  return std::string(aes.Get(), static_cast<size_t>(aes.Len()));
}

}  // namespace bl

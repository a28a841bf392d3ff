// Base64 against the RFC 4648 vectors, the decoder's stopping rules and limits, and
// the URL-safe alphabet.
#include <gtest/gtest.h>

#include <string>

#include "bl_base64.h"

namespace {

using bl::BlBase64;

std::string DecodeAll(const std::string& text) {
  int n = BlBase64::Decode(text, nullptr, 0);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    EXPECT_EQ(n, BlBase64::Decode(text, &out[0], n));
  }
  return out;
}

TEST(BlBase64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(v.second, BlBase64::Encode(v.first.data(), static_cast<int>(v.first.size())));
    EXPECT_EQ(v.first, DecodeAll(v.second));
  }
  EXPECT_EQ("", BlBase64::Encode("abc", -1));
  EXPECT_EQ("", BlBase64::Encode(nullptr, 3));
}

TEST(BlBase64, BinaryRoundTrip) {
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
  for (size_t len : {1u, 2u, 3u, 100u, 256u}) {
    std::string in = bytes.substr(0, len);
    EXPECT_EQ(in, DecodeAll(BlBase64::Encode(in.data(), static_cast<int>(len)))) << len;
    EXPECT_EQ(in, [&] {
      std::string enc = BlBase64::Encode2(in.data(), static_cast<int>(len));
      std::string out(len, '\0');
      EXPECT_EQ(static_cast<int>(len), BlBase64::Decode2(enc, &out[0], static_cast<int>(len)));
      return out;
    }()) << len;
  }
}

TEST(BlBase64, DecodingStopsAndCounts) {
  // text, bytes it decodes to
  const std::pair<std::string, std::string> cases[] = {
      {"Zm8", "fo"},            // no padding: same as padded
      {"Zm 9vYmFy", "f"},       // a blank ends the text
      {"Zm9v\nYmFy", "foo"},    // so does a line break
      {"Zm9v=YmFy", "foo"},     // and a "="
      {"Zm9vY", "foo"},         // a single final character gives nothing
      {"!!!!", ""},             // nothing from the alphabet
      {"Zm9v*Zm9v", "foo"},     // a character outside the alphabet
      {"Zm9vYg==Zm9v", "foob"}, // what follows the padding is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, DecodeAll(c.first)) << c.first;
}

TEST(BlBase64, DecodeIntoShortBuffer) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(-1, BlBase64::Decode("Zm9v", buf, 2));
  EXPECT_EQ(3, BlBase64::Decode("Zm9v", nullptr, 2));
  EXPECT_EQ(3, BlBase64::Decode("Zm9v", buf, 0));
  EXPECT_EQ(-1, BlBase64::Decode("Zm9vYg", buf, 3));
  EXPECT_EQ(3, BlBase64::Decode("Zm9v", buf, 3));
  EXPECT_EQ('x', buf[3]);
}

TEST(BlBase64, UrlSafeAlphabetKeepsPadding) {
  // 0xfb 0xff encodes to "+/8=" in the standard alphabet.
  const char bytes[] = {static_cast<char>(0xfb), static_cast<char>(0xff)};
  EXPECT_EQ("+/8=", BlBase64::Encode(bytes, 2));
  EXPECT_EQ("-_8=", BlBase64::Encode2(bytes, 2));
  char out[2];
  ASSERT_EQ(2, BlBase64::Decode2("-_8=", out, 2));
  EXPECT_EQ(std::string(bytes, 2), std::string(out, 2));
  EXPECT_TRUE(bl::is_base64('+'));
  EXPECT_FALSE(bl::is_base64('-'));
  EXPECT_FALSE(bl::is_base64('='));
}

}  // namespace

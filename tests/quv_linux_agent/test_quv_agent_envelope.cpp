/*
 * Tests the envelope layout that QuvFrameEnvelope writes and QuvOpenEnvelope reads. A 20-byte
 * first header (int32 1, bytes 7 and 6, then zeros) is followed by a 12-byte second header at
 * offset 20, holding the remaining length, the type and the text length. The text and its NUL
 * start at offset 32, so n characters frame into 33+n bytes. Opening honours the given buffer
 * length rather than the NUL.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quv_agent_envelope.h"

namespace {

// Reads an int32 in host byte order through memcpy, so the offset need not be aligned.
int32_t I32(const std::vector<char>& b, size_t off) {
  int32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(QuvAgentEnvelope, FramesTextBehindBothHeaders) {
  for (const std::string& text : {std::string(), std::string("{\"a\":1}\n"), std::string(5000, 'x')}) {
    std::vector<char> out;
    ASSERT_TRUE(quv::QuvFrameEnvelope(3, text.c_str(), static_cast<int>(text.size()) + 1, &out));
    const size_t n = text.size();
    ASSERT_EQ(33 + n, out.size());
    EXPECT_EQ(1, I32(out, 0));
    EXPECT_EQ(7, out[4]);
    EXPECT_EQ(6, out[5]);
    for (size_t i = 6; i < 20; ++i) EXPECT_EQ(0, out[i]) << i;
    // The remaining length is 9+n: type and text length (8 bytes), the text, and its NUL. For
    // "hello" it is 14.
    EXPECT_EQ(static_cast<int32_t>(9 + n), I32(out, 20));
    EXPECT_EQ(3, I32(out, 24));
    EXPECT_EQ(static_cast<int32_t>(n + 1), I32(out, 28));
    EXPECT_EQ(text, std::string(out.data() + 32, n));
    EXPECT_EQ('\0', out.back());
  }
  std::vector<char> out;
  EXPECT_FALSE(quv::QuvFrameEnvelope(3, nullptr, 4, &out));
  EXPECT_FALSE(quv::QuvFrameEnvelope(3, "x", -1, &out));
  // Refused calls leave the output vector untouched.
  EXPECT_TRUE(out.empty());
}

TEST(QuvAgentEnvelope, OpensBodiesWithinTheirLength) {
  std::vector<char> framed;
  ASSERT_TRUE(quv::QuvFrameEnvelope(2, "hello", 6, &framed));
  int type = 0, len = 0;
  std::string text;
  ASSERT_TRUE(quv::QuvOpenEnvelope(framed.data(), static_cast<int>(framed.size()), &type, &len, &text));
  EXPECT_EQ(2, type);
  EXPECT_EQ(6, len);
  EXPECT_EQ("hello", text);

  // Without a NUL the text ends with the body.
  ASSERT_TRUE(quv::QuvOpenEnvelope(framed.data(), 35, &type, &len, &text));
  EXPECT_EQ("hel", text);
  // Exactly the headers: empty text.
  ASSERT_TRUE(quv::QuvOpenEnvelope(framed.data(), 32, &type, &len, &text));
  EXPECT_EQ("", text);
  // Shorter than the headers: refused, nothing read.
  EXPECT_FALSE(quv::QuvOpenEnvelope(framed.data(), 31, &type, &len, &text));
  EXPECT_FALSE(quv::QuvOpenEnvelope(nullptr, 40, &type, &len, &text));
}

}  // namespace

// Digests against the published vectors (RFC 1321, FIPS 180) and against the
// "openssl" tool for files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "bl_function.h"
#include "bl_md5.h"
#include "bl_test_support.h"

namespace {

using bl::BlMd5;

// Two lower-case digits per byte, high nibble first; for example, byte 0xA5 gives "a5".
std::string Hex(const char* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    // The cast to unsigned char keeps bytes above 0x7F from shifting as negative values.
    unsigned char c = static_cast<unsigned char>(data[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string Upper(std::string s) {
  // std::toupper needs a value representable as unsigned char, hence the lambda's parameter type.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// MD5 of a file as the openssl tool computes it, upper case.
std::string ToolMd5(const std::string& path) {
  bl::BlExecResult run;
  // With -r, openssl prints the digest first and then the path, so the first 32 characters are the
  // hex digest.
  EXPECT_TRUE(bl::BlFunction::ExeArgv({"openssl", "dgst", "-md5", "-r", path}, &run));
  return Upper(run.output.substr(0, 32));
}

struct Md5Vector {
  std::string text;
  std::string md5;
};

const Md5Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(BlMd5, Rfc1321VectorsInBothImplementationsAndCases) {
  for (const auto& v : kRfc1321) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(v.md5, BlMd5::GetStringMd5(v.text));
    // GetStringMd5 returns lower case and GetDataMd5 upper case for the same input.
    EXPECT_EQ(Upper(v.md5), BlMd5::GetDataMd5(v.text.data(), static_cast<int>(v.text.size())));
    BlMdGenerator gen(v.text.data(), v.text.size(), "md5");
    // The empty vector is skipped because BlMdGenerator refuses a zero size, as
    // RefusesBadArguments shows.
    if (!v.text.empty()) {
      EXPECT_EQ(v.md5, Hex(gen.get(), gen.length()));
    }
  }
}

TEST(BlMd5, StringMd5AcrossBlockBoundariesAndInPieces) {
  // Lengths around the 56-byte padding limit and the 64-byte block.
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string text(len, 'x');
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(Upper(BlMd5::GetStringMd5(text)), BlMd5::GetDataMd5(text.data(), static_cast<int>(len))) << len;
    StringMD5 pieces("");
    // Two init calls feed the text as 7 bytes and then the rest; the digest must equal the
    // one-shot result.
    pieces.init(reinterpret_cast<const unsigned char*>(text.data()), 7);
    pieces.init(reinterpret_cast<const unsigned char*>(text.data()) + 7, len - 7);
    EXPECT_EQ(BlMd5::GetStringMd5(text), pieces.toStr()) << len;
    EXPECT_EQ(pieces.toStr(), pieces.toStr());  // finished once, stored
  }
}

TEST(BlMd5, Sha256Fips180VectorsAndShortBuffer) {
  const struct {
    std::string text;
    std::string sha;
  } vectors[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& v : vectors) {
    char out[40];
    // The buffer has 40 bytes but only 32 are offered; 0 means the digest was written.
    ASSERT_EQ(0, BlMd5::GetDataSha256(v.text.data(), static_cast<int>(v.text.size()), out, 32));
    EXPECT_EQ(v.sha, Hex(out, 32)) << v.text;
    if (!v.text.empty()) {
      BlMdGenerator gen(v.text.data(), v.text.size(), "sha256");
      EXPECT_EQ(v.sha, Hex(gen.get(), gen.length()));
    }
  }
  char small[31];
  std::fill(small, small + sizeof(small), 'z');
  // With room for only 31 bytes, the call returns the 32 it needs and writes nothing, so every
  // byte of small is still 'z'.
  EXPECT_EQ(32, BlMd5::GetDataSha256("abc", 3, small, 31));
  EXPECT_EQ(std::string(31, 'z'), std::string(small, 31));
}

TEST(BlMd5, FileAndDirectoryDigestsMatchTheTool) {
  quvtest::TempDir dir;
  std::string binary(3000, '\0');
  // i * 7 wraps in char, giving bytes across the whole range, including NUL.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  quvtest::WriteFile(dir / "a.bin", binary);
  ASSERT_EQ(0, ::mkdir((dir / "sub").c_str(), 0700));
  quvtest::WriteFile(dir / "sub/b.txt", "hello\n");

  const std::string a = BlMd5::GetFileMd5(dir / "a.bin");
  const std::string b = BlMd5::GetFileMd5(dir / "sub/b.txt");
  EXPECT_EQ(ToolMd5(dir / "a.bin"), a);
  EXPECT_EQ(ToolMd5(dir / "sub/b.txt"), b);
  // A missing file gives an empty string, not a digest.
  EXPECT_EQ("", BlMd5::GetFileMd5(dir / "missing"));

  // A directory's own files come before its subdirectories'.
  const std::string joined = a + b;
  // The directory digest is the MD5, upper-cased, of its files' upper-case digests joined in
  // order: a.bin before sub/b.txt.
  EXPECT_EQ(Upper(BlMd5::GetStringMd5(joined)), BlMd5::GetDirMd5(dir.path()));
  // A missing directory gives the digest of empty input, the first RFC 1321 vector in upper case.
  EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", BlMd5::GetDirMd5(dir / "sub/none"));
}

TEST(BlMdGenerator, RefusesBadArguments) {
  const char data[] = "abc";
  const struct {
    const void* buf;
    size_t size;
    const char* name;
  } cases[] = {
      {data, 3, nullptr}, {nullptr, 3, "md5"}, {data, 0, "md5"}, {data, 3, "no-such-digest"}, {data, 3, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid 32-byte SHA-256 result, so a refused set must also reset the
    // length to 0.
    BlMdGenerator gen(data, 3, "sha256");
    ASSERT_EQ(32u, gen.length());
    EXPECT_FALSE(gen.set(c.buf, c.size, c.name));
    EXPECT_EQ(0u, gen.length()) << (c.name != nullptr ? c.name : "(null)");
  }
}

}  // namespace

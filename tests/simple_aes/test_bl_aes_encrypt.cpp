// AES block functions: FIPS-197 known answers, agreement with the openssl command
// line under the fixture key, length rules, key installation and the padded pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_aes_encrypt.h"
#include "quv_test_link_key.h"

namespace {

// Decodes hexadecimal text with QuvTestFromHex and copies the resulting bytes into a vector, so
// test vectors can be written as text but passed to the byte-pointer API.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::string raw = QuvTestFromHex(hex);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Wraps n bytes at p in a std::string and hexes them, so outputs are compared as text and a
// failing expectation prints readable digits instead of raw bytes.
std::string Hex(const uint8_t* p, size_t n) { return QuvTestHex(std::string(reinterpret_cast<const char*>(p), n)); }

// Uninstalls first because BlAesInit does not replace a key that is already installed
// (FirstInstallationWinsUntilUninstalled). The ASSERT inside this void helper returns only from
// the helper: the failure is recorded, but the calling test keeps running.
void InstallRaw(const std::string& key_hex) {
  BlAesUnInit();
  std::vector<uint8_t> key = Bytes(key_hex);
  BlAesInit(key.data(), key.size());
  ASSERT_TRUE(BlAesHasKey());
}

// Every test built on this fixture ends by dropping both the installed key and the default key
// text, so no key carries over from one test into the next.
class AesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    BlAesUnInit();
    BlAesClearDefaultKey();
  }
};

// One known-answer case: a key of one size and the cipher block it must produce for the plain
// block that every case shares.
struct Fips197Case {
  const char* name;
  const char* key;
  const char* cipher;
};

// Runs the Appendix C vectors for all three key sizes through one code path. Each case encrypts
// into a separate buffer, then decrypts with input and output both pointing at the same buffer.
TEST_F(AesTest, Fips197AppendixC) {
  const Fips197Case cases[] = {
      {"AES-128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  // InstallRaw uninstalls before each installation, so each case really runs under its own key
  // rather than the first case's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRaw(c.key);
    std::vector<uint8_t> plain = Bytes("00112233445566778899aabbccddeeff");
    std::vector<uint8_t> out(16);
    ASSERT_EQ(16u, BlAesEncryptWithNoPadding(plain.data(), 16, out.data()));
    EXPECT_EQ(c.cipher, Hex(out.data(), 16));
    // In place, back to the plain text.
    ASSERT_EQ(16u, BlAesDecryptWithNoPadding(out.data(), 16, out.data()));
    EXPECT_EQ("00112233445566778899aabbccddeeff", Hex(out.data(), 16));
  }
}

TEST_F(AesTest, FortyEightBytesMatchOpensslCommandUnderFixtureKey) {
  // QuvTestInstallKey installs the fixture key text, whose 32 characters make this AES-256.
  ASSERT_TRUE(QuvTestInstallKey());
  std::string key_text = QuvTestKeyText();
  ASSERT_EQ(32u, key_text.size());

  // Blocks 0 and 2 equal: without chaining their cipher blocks are equal too.
  std::string plain = "0123456789abcdefTHE-MIDDLE-BLOCK0123456789abcdef";
  ASSERT_EQ(48u, plain.size());
  // mkdtemp rewrites the XXXXXX in place, so after the call dir_tmpl names the directory it
  // created.
  char dir_tmpl[] = "/tmp/quv_aes_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_tmpl));
  std::string dir = dir_tmpl;
  { std::ofstream(dir + "/in", std::ios::binary) << plain; }
  // The key goes to openssl as the hexadecimal of the key text's own bytes.
  std::string cmd = "openssl enc -aes-256-ecb -nopad -K " + QuvTestHex(key_text) + " -in " + dir + "/in -out " +
                    dir + "/out 2>/dev/null";
  // rc is checked only after the output is read and the directory removed, so a failing openssl
  // still leaves no temporary files behind.
  int rc = std::system(cmd.c_str());
  std::ifstream in(dir + "/out", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string expected = ss.str();
  std::system(("rm -rf " + dir).c_str());
  ASSERT_EQ(0, rc);
  // A missing or short openssl output fails here, before any comparison of ciphertexts.
  ASSERT_EQ(48u, expected.size());

  std::vector<uint8_t> buf(plain.begin(), plain.end());
  std::vector<uint8_t> out(48);
  ASSERT_EQ(48u, BlAesEncryptWithNoPadding(buf.data(), 48, out.data()));
  EXPECT_EQ(QuvTestHex(expected), Hex(out.data(), 48));
  EXPECT_EQ(Hex(out.data(), 16), Hex(out.data() + 32, 16));
  // Decrypting in place over the ciphertext must give back the exact 48 text bytes.
  ASSERT_EQ(48u, BlAesDecryptWithNoPadding(out.data(), 48, out.data()));
  EXPECT_EQ(plain, std::string(out.begin(), out.end()));
}

// A known key is told by its digest (the one sha256sum prints for the key
// text), in either case; another key, a digest of another length or no key at
// all is not that key.
TEST_F(AesTest, KeyDigestTellsAKnownKey) {
  const std::string text = QuvTestKeyText();
  std::string digest = QuvTestSha256Hex(text);
  ASSERT_EQ(64u, digest.size());
  // With no key installed, even the correct digest is refused.
  EXPECT_FALSE(BlAesKeyDigestIs(digest)) << "no key installed";
  ASSERT_TRUE(QuvTestInstallKey());
  EXPECT_TRUE(BlAesKeyDigestIs(digest));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(BlAesKeyDigestIs(upper));
  // One hex digit short: a digest of another length never matches.
  EXPECT_FALSE(BlAesKeyDigestIs(digest.substr(0, 63)));
  // Hashing the text plus a line feed gives a different digest, so the match is on the key text's
  // exact bytes and not on a file holding it.
  EXPECT_FALSE(BlAesKeyDigestIs(QuvTestSha256Hex(text + "\n")));
  // After switching to an unrelated key, the fixture digest no longer matches.
  InstallRaw("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_FALSE(BlAesKeyDigestIs(digest));
}

// Both refusals return 0 and write nothing. The 0xee fill of out is the sentinel that proves no
// byte was touched.
TEST_F(AesTest, PartialBlocksAndMissingKeyWriteNothing) {
  std::vector<uint8_t> in(64, 0x5a);
  std::vector<uint8_t> out(64, 0xee);
  // No key installed.
  EXPECT_EQ(0u, BlAesEncryptWithNoPadding(in.data(), 48, out.data()));
  EXPECT_EQ(0u, BlAesDecryptWithNoPadding(in.data(), 48, out.data()));
  EXPECT_EQ(std::vector<uint8_t>(64, 0xee), out);

  ASSERT_TRUE(QuvTestInstallKey());
  // Lengths on either side of one and three blocks (15/17, 47/49), plus 0 and 1; none is a
  // multiple of 16.
  for (size_t len : {0u, 1u, 15u, 17u, 47u, 49u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(0u, BlAesEncryptWithNoPadding(in.data(), len, out.data()));
    EXPECT_EQ(0u, BlAesDecryptWithNoPadding(in.data(), len, out.data()));
  }
  EXPECT_EQ(std::vector<uint8_t>(64, 0xee), out);
  // With the same buffers, a length that is a multiple of 16 succeeds, so the refusals above were
  // caused by length alone.
  EXPECT_EQ(64u, BlAesEncryptWithNoPadding(in.data(), 64, out.data()));
}

TEST_F(AesTest, FirstInstallationWinsUntilUninstalled) {
  std::vector<uint8_t> plain = Bytes("00112233445566778899aabbccddeeff");
  std::vector<uint8_t> out(16);
  InstallRaw("000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> other = Bytes("ffeeddccbbaa99887766554433221100");
  // This second installation is ignored: the output below is still the AES-128 vector for the
  // first key.
  BlAesInit(other.data(), other.size());
  ASSERT_EQ(16u, BlAesEncryptWithNoPadding(plain.data(), 16, out.data()));
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", Hex(out.data(), 16));

  // A default key does not displace an installed one either.
  ASSERT_TRUE(BlAesSetDefaultKey(QuvTestKeyText(), nullptr));
  // BlAesDefaultInit reports success but leaves the installed key in place, as the unchanged
  // cipher block shows.
  EXPECT_TRUE(BlAesDefaultInit());
  ASSERT_EQ(16u, BlAesEncryptWithNoPadding(plain.data(), 16, out.data()));
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", Hex(out.data(), 16));

  // A 20-byte key is AES-128 on its first 16 bytes.
  BlAesUnInit();
  std::vector<uint8_t> key20 = Bytes("000102030405060708090a0b0c0d0e0f10111213");
  // Only the first 16 of the 20 bytes are used: the output equals the AES-128 vector for the
  // 16-byte key.
  BlAesInit(key20.data(), key20.size());
  ASSERT_EQ(16u, BlAesEncryptWithNoPadding(plain.data(), 16, out.data()));
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", Hex(out.data(), 16));

  // Too short a key installs nothing.
  BlAesUnInit();
  // Eight bytes is below the smallest accepted key length, so no key is installed.
  BlAesInit(key20.data(), 8);
  EXPECT_FALSE(BlAesHasKey());
  // Without a default key text, the default installation has nothing to install.
  BlAesClearDefaultKey();
  EXPECT_FALSE(BlAesDefaultInit());
}

// Eight threads each run 200 encrypt/decrypt rounds over 4096 bytes (256 blocks) under one shared
// key, comparing every result with a single-threaded reference.
TEST_F(AesTest, ThreadsEncryptConcurrentlyWithOneKey) {
  ASSERT_TRUE(QuvTestInstallKey());
  std::vector<uint8_t> plain(4096);
  // The value i*7 is truncated to a byte, so the pattern repeats every 256 bytes but differs
  // within every block.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> expected(plain.size());
  ASSERT_EQ(plain.size(), BlAesEncryptWithNoPadding(plain.data(), plain.size(), expected.data()));

  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the results need no lock.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(plain.size());
      int good = 1;
      for (int round = 0; round < 200; ++round) {
        // Short-circuit evaluation stops at the first failing step. Any failure sets good to 0,
        // and later successful rounds never reset it.
        if (BlAesEncryptWithNoPadding(plain.data(), plain.size(), buf.data()) != plain.size() || buf != expected ||
            BlAesDecryptWithNoPadding(buf.data(), buf.size(), buf.data()) != plain.size() || buf != plain) {
          good = 0;
        }
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(8, 1), ok);
}

TEST_F(AesTest, PaddedPair) {
  ASSERT_TRUE(QuvTestInstallKey());
  // The padded length is (len/16 + 1) * 16, so a full block always gains a whole pad block: 0→16,
  // 5→16, 16→32, 17→32.
  EXPECT_EQ(16u, BlAesGetEncryptWithPadingOutLen(0));
  EXPECT_EQ(16u, BlAesGetEncryptWithPadingOutLen(5));
  EXPECT_EQ(32u, BlAesGetEncryptWithPadingOutLen(16));
  EXPECT_EQ(32u, BlAesGetEncryptWithPadingOutLen(17));
  // The decrypt bound is simply the input length, 40 for 40. No check that 40 is a multiple of 16
  // happens here.
  EXPECT_EQ(40u, BlAesGetDecryptWithPadingOutLen(40));

  std::vector<uint8_t> in(17);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(0x30 + i);
  struct Case {
    size_t len, padded;
  } cases[] = {{0, 16}, {5, 16}, {16, 32}, {17, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<uint8_t> enc(32, 0);
    ASSERT_EQ(c.padded, BlAesEncryptWithPadding(in.data(), c.len, enc.data(), enc.size()));
    // The raw final block holds the pad bytes.
    std::vector<uint8_t> raw(c.padded);
    // Decrypting without padding exposes the pad bytes. Each pad byte equals the pad count: len 5
    // leaves 11 bytes of value 11, and len 16 leaves a whole block of 16s.
    ASSERT_EQ(c.padded, BlAesDecryptWithNoPadding(enc.data(), c.padded, raw.data()));
    size_t pad = c.padded - c.len;
    for (size_t i = c.len; i < c.padded; ++i) EXPECT_EQ(pad, raw[i]);
    EXPECT_EQ(0, memcmp(in.data(), raw.data(), c.len));

    std::vector<uint8_t> dec(32, 0xaa);
    // The return value is the plain length. Bytes from len up to the padded length are zeroed by
    // the call, which the 0xaa prefill makes visible.
    ASSERT_EQ(c.len, BlAesDecryptWithPadding(enc.data(), c.padded, dec.data(), dec.size()));
    EXPECT_EQ(0, memcmp(in.data(), dec.data(), c.len));
    for (size_t i = c.len; i < c.padded; ++i) EXPECT_EQ(0, dec[i]);
  }

  std::vector<uint8_t> small(15);
  // The declared capacity of 31 is less than the 32 bytes that 16 input bytes need, so the call is
  // refused.
  EXPECT_EQ(0u, BlAesEncryptWithPadding(in.data(), 16, small.data(), small.size() + 16));
  std::vector<uint8_t> enc(32);
  // Refused cases: zero length, 20 bytes (not a whole number of blocks), and 32 bytes into a
  // declared capacity of 16.
  EXPECT_EQ(0u, BlAesDecryptWithPadding(enc.data(), 0, enc.data(), 32));
  EXPECT_EQ(0u, BlAesDecryptWithPadding(enc.data(), 20, enc.data(), 32));
  EXPECT_EQ(0u, BlAesDecryptWithPadding(enc.data(), 32, small.data(), 16));
}

// BlAesDePadding works on one block and returns the remaining length. A pad byte of 0 or 17 is
// impossible, so it returns 16 and leaves the block unchanged, as block[14] shows. A pad byte of
// 16 returns 0 and zeroes the whole block.
TEST_F(AesTest, DePaddingRejectsImpossiblePadLengths) {
  uint8_t block[16];
  memset(block, 7, sizeof(block));
  block[15] = 0;
  EXPECT_EQ(16u, BlAesDePadding(block));
  block[15] = 17;
  EXPECT_EQ(16u, BlAesDePadding(block));
  EXPECT_EQ(7, block[14]);
  block[15] = 16;
  EXPECT_EQ(0u, BlAesDePadding(block));
  for (uint8_t b : block) EXPECT_EQ(0, b);
}

// Each test gets a fresh temporary directory. It is removed before the base TearDown clears the
// keys.
class KeyFileTest : public AesTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quv_key_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    _dir = tmpl;
  }
  void TearDown() override {
    std::system(("rm -rf " + _dir).c_str());
    AesTest::TearDown();
  }
  std::string Write(const std::string& content) {
    // The path is the same for every case and opened with trunc, so each case fully replaces the
    // previous content.
    std::string path = _dir + "/quvagent.key";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::string _dir;
};

// The reason a load failed, for the log: none of the words the log drops.
void ExpectLoggable(const std::string& fault) {
  // The check is done on a lower-cased copy, so a forbidden word in any case fails. Because "key"
  // is forbidden, the fault text itself can never say "key file": that prefix appears only in the
  // error string.
  std::string lower = fault;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"pass", "key", "token", "pwd"}) EXPECT_EQ(std::string::npos, lower.find(word)) << fault;
}

TEST_F(KeyFileTest, AcceptedAndRefusedFiles) {
  const std::string key = QuvTestKeyText();
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    const char* fault;  // BlAesKeyFileFault afterwards
  } cases[] = {
      {"line feed", key + "\n", true, ""},
      {"carriage return and line feed", key + "\r\n", true, ""},
      {"no line end", key, true, ""},
      {"sixteen characters", key.substr(0, 16), true, ""},
      {"twenty-four characters", key.substr(0, 24), true, ""},
      {"empty", "", false, "is empty"},
      {"only a line end", "\n", false, "is empty"},
      {"five characters", key.substr(0, 5) + "\n", false,
       "is too short: 5 characters where 16, 24 or 32 are needed"},
      {"one character short", key.substr(0, 31) + "\n", false,
       "is malformed: 31 characters where 16, 24 or 32 are needed"},
      {"one character long", key + "x\n", false, "is too long: more than 32 characters where 16, 24 or 32 are needed"},
      {"blank inside", key.substr(0, 15) + " " + key.substr(16) + "\n", false,
       "is malformed: it holds a blank, a control or a non-ASCII character"},
      {"second line", key + "\n" + key + "\n", false,
       "is too long: more than 32 characters where 16, 24 or 32 are needed"},
      {"leading blank", " " + key.substr(1) + "\n", false,
       "is malformed: it holds a blank, a control or a non-ASCII character"},
  };
  // Clearing both the installed and the default key before each case keeps a key loaded by an
  // earlier case from passing BlAesDefaultInit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlAesUnInit();
    BlAesClearDefaultKey();
    std::string path = Write(c.content);
    std::string error;
    ASSERT_EQ(c.ok, BlAesLoadKeyFile(path, &error));
    // BlAesDefaultInit installs the loaded text after a successful load and has nothing to install
    // after a refused one.
    EXPECT_EQ(c.ok, BlAesDefaultInit());
    EXPECT_EQ(c.fault, BlAesKeyFileFault());
    ExpectLoggable(BlAesKeyFileFault());
    if (!c.ok) {
      // The error string is "the key file ", the path, a space, then the fault. It must never echo
      // even the first 16 characters of the key.
      EXPECT_EQ("the key file " + path + " " + c.fault, error);
      EXPECT_EQ(std::string::npos, error.find(key.substr(0, 16))) << error;
    }
  }
}

// A missing path reports "is missing". A directory reports the system's text for EISDIR after
// "cannot be read: ".
TEST_F(KeyFileTest, MissingOrUnreadableFileIsNamed) {
  const struct {
    std::string path;
    const char* fault;
  } cases[] = {
      {_dir + "/absent/quvagent.key", "is missing"},
      {_dir, "cannot be read: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(BlAesLoadKeyFile(c.path, &error));
    EXPECT_EQ("the key file " + c.path + " " + c.fault, error);
    EXPECT_EQ(c.fault, BlAesKeyFileFault());
    ExpectLoggable(BlAesKeyFileFault());
    EXPECT_FALSE(BlAesDefaultInit());
  }
}

TEST_F(KeyFileTest, InstalledFileKeyEqualsFixtureKey) {
  std::ifstream a(std::string(QUV_SOURCE_DIR) + "/conf/quvagent.key"), b(QuvTestKeyFile());
  std::stringstream sa, sb;
  sa << a.rdbuf();
  sb << b.rdbuf();
  // The emptiness check keeps two unreadable files, which would both read as empty, from passing
  // as equal.
  EXPECT_FALSE(sa.str().empty());
  EXPECT_EQ(sa.str(), sb.str());
}

}  // namespace

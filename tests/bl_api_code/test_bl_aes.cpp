// The AES cipher object over OpenSSL and its "openssl"-tool variant, each checked
// against the real tool, plus S3Decode against a secret made by the tool alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bl_aes.h"
#include "bl_function.h"
#include "bl_test_support.h"
#include "bl_util.h"

namespace {

using bl::BlAES;

// Exercises the BlAES cipher in two forms and checks each against the openssl command-line tool
// run through bash. The byte-oriented Encrypt/Decrypt take a raw key of 16, 24 or 32 characters,
// and their result is the IV followed by the ciphertext. The string-oriented Encrypt/Decrypt seal
// Base64 text with a pass phrase, the way `openssl aes-256-cbc -k ... -base64 -md md5` does. Each
// object is built with a pass-phrase file path, empty in most tests, and may then get a key
// through SetKey; results are read back through Get and Len. Bash hands every value over as a
// positional argument, so quotes in keys or texts never become shell code. A final test seals a
// secret with the tool alone and checks that BlUtil::S3Decode opens it only for the matching
// endpoint.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Runs a bash script with positional arguments; its output, or "<failed>".
std::string Bash(const std::string& script, const std::vector<std::string>& args) {
  // bash -c takes the next word, "bash", as $0, so the appended args become $1, $2 and so on. set
  // -euo pipefail stops the script at the first failing command, unset variable or failing pipe
  // stage.
  std::vector<std::string> argv = {"bash", "-c", "set -euo pipefail\n" + script, "bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  bl::BlExecResult run;
  if (!bl::BlFunction::ExeArgv(argv, &run)) return "<failed>";
  return run.output;
}

// A pass phrase and a text that a shell would act on.
const std::string kNastyPass = "p'a\"s s$(touch /tmp/blaes_pwned)`id`;|&*\\";
// Both strings hold quotes, command substitution, backticks, separators and backslashes. If any of
// them ran as shell code, the touch would create /tmp/blaes_pwned, and the tool-variant test
// checks that this file does not exist.
const std::string kNastyText = "it's $(touch /tmp/blaes_pwned) `id` ; rm -rf x | \"q\" \\n *";

// Keys of 16, 24 and 32 characters are crossed with five modes and with lengths around the 16-byte
// block (0, 1, 15, 16, 17, 100). The plain bytes i*31+7 change at every position and pass 127 from
// i=4, which gives 131.
TEST(BlAES, OpenSslRoundTripOverKeySizesModesAndLengths) {
  const std::string keys[] = {"0123456789abcdef", "0123456789abcdef01234567", "0123456789abcdef0123456789abcdef"};
  for (const std::string& key : keys) {
    for (const char* mode : {"cbc", "ecb", "cfb", "ofb", "ctr"}) {
      for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
        std::string plain(len, '\0');
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 31 + 7);
        BlAES enc("");
        enc.SetKey(key);
        ASSERT_TRUE(enc.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), len, mode))
            << key.size() << mode << len;
        // The sealed bytes may contain zeros, so they are copied by length rather than read as a C
        // string.
        std::string sealed(enc.Get(), enc.Len());
        BlAES dec("");
        dec.SetKey(key);
        ASSERT_TRUE(dec.Decrypt(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), mode));
        EXPECT_EQ(plain, std::string(dec.Get(), dec.Len())) << key.size() << mode << len;
      }
    }
  }
}

// Pins the output layout. The 44-character CBC text pads to 48 bytes of ciphertext behind the
// 16-byte IV, and openssl enc, given the key in hex through -K and that IV through -iv, must
// decrypt the remainder.
TEST(BlAES, OpenSslResultIsIvThenCiphertextAsTheToolReadsIt) {
  const std::string key = "k3y-0f-32-characters-for-aes256!";
  const std::string plain = "a secret of some length, more than one block";
  BlAES aes("");
  aes.SetKey(key);
  ASSERT_TRUE(aes.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), "cbc"));
  std::string sealed(aes.Get(), aes.Len());
  ASSERT_EQ(16u + 48u, sealed.size());
  quvtest::TempDir dir;
  quvtest::WriteFile(dir / "ct", sealed.substr(16));
  EXPECT_EQ(plain, Bash("openssl enc -d -aes-256-cbc -K \"$1\" -iv \"$2\" -in \"$3\"",
                        {Hex(key), Hex(sealed.substr(0, 16)), dir / "ct"}));
}

TEST(BlAES, OpenSslBadInputsFail) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string plain = "attack at dawn";
  BlAES good("");
  good.SetKey(key);
  ASSERT_TRUE(good.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), "cbc"));
  const std::string sealed(good.Get(), good.Len());

  const struct {
    const char* what;
    std::string key;
    const char* mode;
    std::string input;
    bool decrypt;
  } cases[] = {
      {"unknown mode", key, "nosuch", plain, false},
      {"unknown mode on decrypt", key, "nosuch", sealed, true},
      {"key of no AES size", "0123456789", "cbc", plain, false},
      {"wrong key", "fedcba9876543210fedcba9876543210", "cbc", sealed, true},
      {"shorter than the IV", key, "cbc", sealed.substr(0, 10), true},
      {"cut ciphertext", key, "cbc", sealed.substr(0, sealed.size() - 5), true},
  };
  // Each case uses a fresh object, and a failure must also leave Len() at 0, so no partial output
  // remains. Ten bytes are shorter than the 16-byte IV. Dropping 5 bytes leaves a ciphertext that
  // is not a whole number of blocks.
  for (const auto& c : cases) {
    BlAES aes("");
    aes.SetKey(c.key);
    const auto* in = reinterpret_cast<const unsigned char*>(c.input.data());
    EXPECT_FALSE(c.decrypt ? aes.Decrypt(in, c.input.size(), c.mode) : aes.Encrypt(in, c.input.size(), c.mode))
        << c.what;
    EXPECT_EQ(0, aes.Len()) << c.what;
  }
}

TEST(BlAES, DefaultPassPhraseComesFromTheSettingAndNamesNoCipher) {
  quvtest::TempDir dir;
  // A path a shell would act on must reach the tool unchanged.
  const std::string sub = dir / "d $(touch x);'q'";
  ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
  const std::string pass_file = sub + "/pass";
  // The pass-phrase file lives under a directory whose name holds shell syntax, so it is the path
  // that must reach the tool intact.
  quvtest::WriteFile(pass_file, quvtest::ReadFile(QUV_SOURCE_DIR "/conf/quvagent_cipher.pass"));

  BlAES aes(pass_file);
  // The standard pass phrase has 18 characters: aes-144-<mode> names no cipher.
  for (const char* mode : {"cbc", "ecb", "cfb", "ofb", "ctr", "gcm"}) {
    EXPECT_FALSE(aes.Encrypt(reinterpret_cast<const unsigned char*>("x"), 1, mode)) << mode;
  }
  // The string form uses the same file as its pass phrase. The tool's decrypt with -pass file: and
  // the check for no newline together show that the result matches the tool's format on a single
  // line.
  const std::string sealed = aes.Encrypt(std::string("hello"));
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ("hello", Bash("printf '%s\\n' \"$1\" | openssl aes-256-cbc -d -pass \"file:$2\" -base64 -md md5",
                          {sealed, pass_file}));
  EXPECT_EQ(std::string::npos, sealed.find('\n'));

  // Without the setting there is no key: everything fails.
  BlAES none(dir / "missing");
  // A missing settings file gives no key, so the string form returns an empty string and the byte
  // form returns false.
  EXPECT_EQ("", none.Encrypt(std::string("hello")));
  EXPECT_FALSE(none.Decrypt(reinterpret_cast<const unsigned char*>("0123456789abcdef0123"), 20, "cbc"));
}

// The marker file is removed first, so the final access() check only sees a file created during
// this test.
TEST(BlAES, ToolVariantsPassValuesUnchangedBothWays) {
  ::unlink("/tmp/blaes_pwned");
  BlAES aes("");
  aes.SetKey(kNastyPass);
  const std::string sealed = aes.Encrypt(kNastyText);
  ASSERT_FALSE(sealed.empty());
  // The tool, given the same pass phrase on its own, opens it...
  EXPECT_EQ(kNastyText + "\n",
            Bash("printf '%s\\n' \"$1\" | openssl aes-256-cbc -d -k \"$2\" -base64 -md md5 2>/dev/null; echo",
                 {sealed, kNastyPass}));
  // ...and what the tool sealed, the object opens.
  const std::string by_tool = Bash("printf '%s' \"$1\" | openssl aes-256-cbc -k \"$2\" -base64 -md md5 2>/dev/null",
                                   {kNastyText, kNastyPass});
  ASSERT_NE("<failed>", by_tool);
  // The tool's Base64 output ends in a newline, and substr drops it before Decrypt.
  EXPECT_EQ(kNastyText, aes.Decrypt(by_tool.substr(0, by_tool.size() - 1)));
  EXPECT_EQ(kNastyText, aes.Decrypt(sealed));
  // A long text comes out of the tool in several Base64 lines and still goes back.
  const std::string long_text(500, 'L');
  // 500 bytes pad to 512, and with the tool's 16-byte salt header that makes 528 bytes, which is
  // 704 Base64 characters.
  EXPECT_EQ(long_text, aes.Decrypt(aes.Encrypt(long_text)));
  // The marker must still be absent, showing that no shell syntax in the pass phrase or text was
  // run.
  EXPECT_NE(0, ::access("/tmp/blaes_pwned", F_OK));
}

// Both keys contain "pass-phrase", so searching for that substring in the captured standard output
// catches either key if it were printed.
TEST(BlAES, ToolVariantFailuresPrintTheCommandButNoPassPhrase) {
  BlAES aes("");
  aes.SetKey("right-pass-phrase");
  const std::string sealed = aes.Encrypt(std::string("payload"));
  ASSERT_FALSE(sealed.empty());
  BlAES wrong("");
  wrong.SetKey("wrong-pass-phrase");
  quvtest::CaptureFd out(1);
  // A wrong pass phrase fails unless the garbage happens to end in valid padding.
  EXPECT_NE("payload", wrong.Decrypt(sealed));
  // Input that is not Base64 makes the tool fail, so Decrypt returns an empty string.
  EXPECT_EQ("", wrong.Decrypt("not base64 at all!"));
  const std::string printed = out.Stop();
  EXPECT_NE(std::string::npos, printed.find("ExeSystem failed:openssl aes-256-cbc -d")) << printed;
  EXPECT_EQ(std::string::npos, printed.find("pass-phrase")) << printed;
}

// Seals `plain` as S3Decode expects, using only the tool: SHA-256 of the endpoint as
// the key, a random IV in front, Base64 of the whole.
std::string SealForEndpoint(const std::string& endpoint, const std::string& plain) {
  quvtest::TempDir dir;
  // $3 is the temporary directory holding the IV and ciphertext. od turns the 16 random IV bytes
  // into hex for -iv, and base64 -A keeps the output on one line.
  std::string out = Bash(
      "key=$(printf '%s' \"$1\" | openssl dgst -sha256 -r | cut -d' ' -f1)\n"
      "openssl rand 16 > \"$3/iv\"\n"
      "iv=$(od -An -tx1 \"$3/iv\" | tr -d ' \\n')\n"
      "printf '%s' \"$2\" | openssl enc -aes-256-cbc -K \"$key\" -iv \"$iv\" > \"$3/ct\"\n"
      "cat \"$3/iv\" \"$3/ct\" | openssl base64 -A",
      {endpoint, plain, dir.path()});
  return out;
}

TEST(BlUtilS3Decode, OpensSecretsSealedByTheTool) {
  const std::string secret = "AKIA/secret+key=with:odd chars";
  const std::string with_port = SealForEndpoint("10.1.2.3:9000/backup", secret);
  const std::string without_port = SealForEndpoint("10.1.2.3/backup", secret);
  ASSERT_NE("<failed>", with_port);
  ASSERT_NE("<failed>", without_port);

  EXPECT_EQ(secret, bl::BlUtil::S3Decode(with_port, "10.1.2.3", 9000, "backup"));
  // Port 0 matches an endpoint sealed without a ":port" part.
  EXPECT_EQ(secret, bl::BlUtil::S3Decode(without_port, "10.1.2.3", 0, "backup"));

  const struct {
    const char* what;
    std::string sealed;
    int port;
    std::string bucket;
  } bad[] = {
      {"other port", with_port, 9001, "backup"},
      {"port given, none used", without_port, 9000, "backup"},
      {"other bucket", with_port, 9000, "backups"},
      {"not Base64", "!!!!", 9000, "backup"},
      {"empty", "", 9000, "backup"},
      {"cut short", with_port.substr(0, 16), 9000, "backup"},
  };
  // Only inequality with the secret is asserted: a wrong key may still decode to some bytes, and
  // only their differing from the secret is required.
  for (const auto& c : bad) {
    std::string got = bl::BlUtil::S3Decode(c.sealed, "10.1.2.3", c.port, c.bucket);
    EXPECT_NE(secret, got) << c.what;
  }
}

}  // namespace

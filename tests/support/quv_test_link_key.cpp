/*
 * Finds the fixture link key from this file's compile-time path, reads its text or loads it into
 * the product's AES layer, and gives independent SHA-256, hex and AES-ECB helpers that call
 * OpenSSL directly.
 */
#include "quv_test_link_key.h"

#include <fstream>

#include <openssl/evp.h>

#include "bl_aes_encrypt.h"

std::string QuvTestSourceDir() {
  // This file lies in <source>/tests/support/.
  std::string path = __FILE__;
  // Each pass cuts at the last '/': <source>/tests/support/quv_test_link_key.cpp loses the file
  // name, then support, then tests.
  for (int i = 0; i < 3; ++i) path = path.substr(0, path.rfind('/'));
  return path;
}

std::string QuvTestKeyFile() { return QuvTestSourceDir() + "/tests/fixtures/quvagent.key"; }

std::string QuvTestKeyText() {
  std::ifstream in(QuvTestKeyFile());
  std::string line;
  // Only the first line counts; a missing file leaves the string empty.
  std::getline(in, line);
  return line;
}

bool QuvTestInstallKey() {
  // Unloading first makes the load a replacement; the result is true only when both loading and
  // default init succeed.
  BlAesUnInit();
  std::string error;
  return BlAesLoadKeyFile(QuvTestKeyFile(), &error) && BlAesDefaultInit();
}

std::string QuvTestSha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return std::string();
  return QuvTestHex(std::string(reinterpret_cast<const char*>(digest), len));
}

std::string QuvTestHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xa5 gives "a5".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string QuvTestFromHex(const std::string& hex) {
  std::string out;
  // A trailing odd digit is dropped: "a5f" gives the single byte 0xa5.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string QuvTestAesEcb(const std::string& key, const std::string& data, bool encrypt) {
  // A 32-byte key selects AES-256, a 24-byte key AES-192, and any other length AES-128.
  const EVP_CIPHER* cipher =
      key.size() == 32 ? EVP_aes_256_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_128_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size(), '\0');
  int n = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n, reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

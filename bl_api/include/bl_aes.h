// bl::BlAES: AES over OpenSSL's cipher interface (the result is the IV followed by the
// ciphertext) and a variant that runs the "openssl" command-line tool with a pass
// phrase (aes-256-cbc, MD5 key derivation, Base64 text).
//
// Owns its cipher context and its last result. One object belongs to one thread at a
// time. The pass phrase is never built in: a new object takes it from the pass-phrase
// file (BL_AES_PASS_FILE, read when the object is made; missing or unreadable means no
// key, and every operation then fails). Neither the key nor the pass phrase is ever
// logged or printed; the command-line variants hand the pass phrase to the tool in a
// private file, never on its command line. Failures: false or an empty text, with the
// messages "EVP_get_cipherbyname failed with modename %s", "EVP_EncryptUpdate failed",
// "EVP_EncryptFinal_ex failed", "decrypt error" (TraceLog) and "ExeSystem failed:%s"
// (standard output).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

// The pass-phrase file: its first line is the pass phrase.
#define BL_AES_PASS_FILE "/etc/zq_agent/vornask_quvagent/quvagent_cipher.pass"

namespace bl {

class BlAES {
 public:
  BlAES();
  // As BlAES(), with the pass phrase read from `pass_file`.
  explicit BlAES(const std::string& pass_file);
  virtual ~BlAES();
  BlAES(const BlAES&) = delete;
  BlAES& operator=(const BlAES&) = delete;

  // Replaces the key; an empty key is ignored.
  void SetKey(const std::string& key);

  // Cipher "aes-<key length * 8>-<mode>" with the key text as the raw key.
  bool Encrypt(const unsigned char* msg, size_t msg_len, const char* mode);
  bool Decrypt(const unsigned char* msg, size_t msg_len, const char* mode);
  const char* Get() const { return reinterpret_cast<const char*>(_result); }
  int Len() const { return _len; }

  // Through the "openssl" tool with the key as pass phrase; empty text on failure.
  std::string Encrypt(const std::string& data);
  std::string Decrypt(const std::string& base64_data);

 private:
  void _ResetResult();
  std::string _RunTool(const std::string& input, bool decrypt);

  EVP_CIPHER_CTX* ctx_;
  std::string _key;
  int _len;
  unsigned char* _result;
};

}  // namespace bl

// Digests: MD5 and SHA-256 over Crypto++ (bl::BlMd5), a self-contained RFC 1321 MD5
// over a string (StringMD5), and any digest OpenSSL knows by name (BlMdGenerator).
//
// bl::BlMd5 is stateless and reentrant. A StringMD5 or BlMdGenerator object belongs
// to one thread at a time and owns only its own state (the OpenSSL context of a
// BlMdGenerator, freed by its destructor). Nothing here logs or throws: failures are
// results (an empty text, a length of 0, false, or the size needed).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bl {

class BlMd5 {
 public:
  // 32 upper-case hexadecimal digits.
  static std::string GetDataMd5(const char* data, int data_len);
  // 32 upper-case hexadecimal digits of the file's content; empty when the file
  // cannot be read.
  static std::string GetFileMd5(const std::string& file_path);
  // MD5 of the joined file digests of every file below the directory.
  static std::string GetDirMd5(const std::string& dir_path);
  // The raw 32-byte SHA-256 into out_put and 0; 32 (the size needed) when out_len is
  // smaller, with nothing written.
  static int GetDataSha256(const char* data, int data_len, char* out_put, int out_len);
  // 32 lower-case hexadecimal digits.
  static std::string GetStringMd5(const std::string& str);
};

}  // namespace bl

class StringMD5 {
 public:
  explicit StringMD5(const std::string& message);
  // Absorbs more bytes.
  void init(const unsigned char* input, size_t len);
  // Finishes on the first call; the 16 digest bytes.
  const unsigned char* getDigest();
  std::string toStr();

  static const char HEX_NUMBERS[17];

 private:
  void transform(const unsigned char block[64]);
  static void encode(const uint32_t* input, unsigned char* output, size_t length);
  static void decode(const unsigned char* input, uint32_t* output, size_t length);

  bool finished;
  uint32_t state[4];
  uint32_t count[2];
  unsigned char buffer[64];
  unsigned char digest[16];
};

class BlMdGenerator {
 public:
  BlMdGenerator(const void* buf, size_t size, const char* name);
  ~BlMdGenerator();
  BlMdGenerator(const BlMdGenerator&) = delete;
  BlMdGenerator& operator=(const BlMdGenerator&) = delete;

  // Digest of the buffer with the OpenSSL digest `name` (md5, sha256, ...); false and
  // a length of 0 for a null buffer or name, a size of 0, an unknown name or a
  // failing step.
  bool set(const void* buf, size_t size, const char* name);
  const char* get() const { return reinterpret_cast<const char*>(_result); }
  size_t length() const { return _len; }

 private:
  EVP_MD_CTX* _ctx;
  unsigned char _result[65];
  uint32_t _len;
};

#include "bl_aes_encrypt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "bl_simple_memory.h"

namespace {

constexpr size_t kMaxKeyLen = 32;

// The installed key. Written only by installation and BlAesUnInit (main thread,
// before or after the link threads); read by every thread that enciphers.
uint8_t g_key[kMaxKeyLen];
size_t g_key_len = 0;
// 0 while no key is installed; a new value for every installation, so that each
// thread re-keys its cipher contexts once after a change.
std::atomic<uint64_t> g_key_generation{0};
uint64_t g_next_generation = 1;

// The default key text from the key file.
uint8_t g_default_key[kMaxKeyLen];
size_t g_default_key_len = 0;
// Why the last load of the key file failed (BlAesKeyFileFault); written with
// the default key text.
std::string g_key_file_fault;

const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return EVP_aes_128_ecb();
  }
}

// One encrypting and one decrypting context per thread, keyed with the installed key.
struct ThreadCipher {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  uint64_t generation = 0;

  ~ThreadCipher() { Free(); }

  void Free() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    enc = nullptr;
    dec = nullptr;
    generation = 0;
  }

  // The context for one direction, keyed with the current key; null without a key.
  EVP_CIPHER_CTX* Get(bool encrypt) {
    uint64_t current = g_key_generation.load(std::memory_order_acquire);
    if (current == 0) return nullptr;
    if (current != generation) {
      Free();
      enc = EVP_CIPHER_CTX_new();
      dec = EVP_CIPHER_CTX_new();
      const EVP_CIPHER* cipher = CipherFor(g_key_len);
      if (enc == nullptr || dec == nullptr ||
          EVP_CipherInit_ex(enc, cipher, nullptr, g_key, nullptr, 1) != 1 ||
          EVP_CipherInit_ex(dec, cipher, nullptr, g_key, nullptr, 0) != 1 ||
          EVP_CIPHER_CTX_set_padding(enc, 0) != 1 || EVP_CIPHER_CTX_set_padding(dec, 0) != 1) {
        Free();
        return nullptr;
      }
      generation = current;
    }
    return encrypt ? enc : dec;
  }
};

thread_local ThreadCipher t_cipher;

size_t Crypt(bool encrypt, uint8_t* in_data, size_t in_data_len, uint8_t* out_data) {
  if (in_data == nullptr || out_data == nullptr || in_data_len == 0 ||
      in_data_len % BL_AES_BLOCK_SIZE != 0) {
    return 0;
  }
  EVP_CIPHER_CTX* ctx = t_cipher.Get(encrypt);
  if (ctx == nullptr) return 0;
  // ECB without padding keeps no state between whole blocks, so the context is
  // reused as it is; large buffers go in chunks that fit the int length.
  constexpr size_t kChunk = (static_cast<size_t>(INT_MAX) / BL_AES_BLOCK_SIZE) * BL_AES_BLOCK_SIZE;
  size_t done = 0;
  while (done < in_data_len) {
    size_t n = in_data_len - done < kChunk ? in_data_len - done : kChunk;
    int out_len = 0;
    if (EVP_CipherUpdate(ctx, out_data + done, &out_len, in_data + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(out_len) != n) {
      t_cipher.Free();
      return 0;
    }
    done += n;
  }
  return in_data_len;
}

// Why the text cannot be a key, as the end of a sentence about it, in words
// the log does not drop; empty when it can be one.
std::string KeyTextFault(const std::string& text) {
  const size_t n = text.size();
  const std::string wanted = " characters where 16, 24 or 32 are needed";
  if (n == 0) return "is empty";
  if (n < 16) return "is too short: " + std::to_string(n) + wanted;
  if (n > kMaxKeyLen) return "is too long: more than 32" + wanted;
  if (n != 16 && n != 24 && n != 32) return "is malformed: " + std::to_string(n) + wanted;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return "is malformed: it holds a blank, a control or a non-ASCII character";
  }
  return std::string();
}

// The system's text of a failed open or read, or its number for the errors
// whose text holds a word the log drops ("Required key not available").
std::string ReadFault(int err) {
  if (err == ENOENT) return "is missing";
  if (err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED || err == EKEYREJECTED) {
    return "cannot be read: error " + std::to_string(err);
  }
  return std::string("cannot be read: ") + std::strerror(err);
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

void BlAesInit(uint8_t* key, size_t key_size) {
  if (g_key_generation.load(std::memory_order_acquire) != 0) return;
  if (key == nullptr || key_size < 16) return;
  size_t len = (key_size == 24 || key_size == 32) ? key_size : 16;
  std::memcpy(g_key, key, len);
  g_key_len = len;
  g_key_generation.store(g_next_generation++, std::memory_order_release);
}

bool BlAesDefaultInit() {
  if (g_key_generation.load(std::memory_order_acquire) == 0 && g_default_key_len != 0) {
    BlAesInit(g_default_key, g_default_key_len);
  }
  return BlAesHasKey();
}

void BlAesUnInit() {
  g_key_generation.store(0, std::memory_order_release);
  OPENSSL_cleanse(g_key, sizeof(g_key));
  g_key_len = 0;
  t_cipher.Free();
}

bool BlAesHasKey() { return g_key_generation.load(std::memory_order_acquire) != 0; }

bool BlAesKeyDigestIs(const std::string& sha256_hex) {
  if (!BlAesHasKey() || sha256_hex.size() != 64) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(g_key, g_key_len, digest, &digest_len, EVP_sha256(), nullptr) != 1 || digest_len != 32) {
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < digest_len; ++i) {
    const char high = static_cast<char>(std::tolower(static_cast<unsigned char>(sha256_hex[2 * i])));
    const char low = static_cast<char>(std::tolower(static_cast<unsigned char>(sha256_hex[2 * i + 1])));
    if (high != kHex[digest[i] >> 4] || low != kHex[digest[i] & 0xf]) return false;
  }
  return true;
}

bool BlAesSetDefaultKey(const std::string& key_text, std::string* error) {
  const std::string fault = KeyTextFault(key_text);
  if (!fault.empty()) {
    SetError(error, "the key text " + fault);
    return false;
  }
  BlAesClearDefaultKey();
  std::memcpy(g_default_key, key_text.data(), key_text.size());
  g_default_key_len = key_text.size();
  return true;
}

bool BlAesLoadKeyFile(const std::string& path, std::string* error) {
  // Every failure names the file in *error; the fault alone stays for the log.
  auto fail = [&path, error](const std::string& fault) {
    g_key_file_fault = fault;
    SetError(error, "the key file " + path + " " + fault);
    return false;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ReadFault(errno));
  // A valid file holds at most 32 characters and a line end; reading one byte more
  // than that is enough to see an oversized file.
  char buf[64];
  size_t got = 0;
  bool read_ok = true;
  int read_errno = 0;
  while (got < sizeof(buf)) {
    ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_ok = false;
      read_errno = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!read_ok) {
    OPENSSL_cleanse(buf, sizeof(buf));
    return fail(ReadFault(read_errno));
  }
  std::string text(buf, got);
  OPENSSL_cleanse(buf, sizeof(buf));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const std::string fault = KeyTextFault(text);
  const bool ok = fault.empty() && BlAesSetDefaultKey(text, nullptr);
  OPENSSL_cleanse(&text[0], text.size());
  if (!ok) return fail(fault);
  g_key_file_fault.clear();
  return true;
}

std::string BlAesKeyFileFault() { return g_key_file_fault; }

void BlAesClearDefaultKey() {
  OPENSSL_cleanse(g_default_key, sizeof(g_default_key));
  g_default_key_len = 0;
}

size_t BlAesEncryptWithNoPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data) {
  return Crypt(true, in_data, in_data_len, out_data);
}

size_t BlAesDecryptWithNoPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data) {
  return Crypt(false, in_data, in_data_len, out_data);
}

size_t BlAesGetEncryptWithPadingOutLen(size_t in_data_len) {
  return in_data_len - (in_data_len % BL_AES_BLOCK_SIZE) + BL_AES_BLOCK_SIZE;
}

size_t BlAesGetDecryptWithPadingOutLen(size_t in_data_len) { return in_data_len; }

void BlAesPadding(uint8_t* in_data, size_t remainder_data_len, uint8_t* out_data) {
  if (remainder_data_len >= BL_AES_BLOCK_SIZE || out_data == nullptr) return;
  uint8_t block[BL_AES_BLOCK_SIZE];
  BlSimpleCopyBuf(block, in_data, remainder_data_len);
  BlSimpleSetBuf(block + remainder_data_len, static_cast<uint8_t>(BL_AES_BLOCK_SIZE - remainder_data_len),
                 BL_AES_BLOCK_SIZE - remainder_data_len);
  BlAesEncryptWithNoPadding(block, BL_AES_BLOCK_SIZE, out_data);
  OPENSSL_cleanse(block, sizeof(block));
}

size_t BlAesDePadding(uint8_t* out_data) {
  size_t pad = out_data[BL_AES_BLOCK_SIZE - 1];
  if (pad == 0 || pad > BL_AES_BLOCK_SIZE) return BL_AES_BLOCK_SIZE;
  BlSimpleZeroBuf(out_data + BL_AES_BLOCK_SIZE - pad, pad);
  return BL_AES_BLOCK_SIZE - pad;
}

size_t BlAesEncryptWithPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data,
                               size_t out_data_len) {
  size_t padded = BlAesGetEncryptWithPadingOutLen(in_data_len);
  if (out_data == nullptr || out_data_len < padded || !BlAesHasKey()) return 0;
  if (in_data == nullptr && in_data_len != 0) return 0;
  size_t whole = in_data_len - in_data_len % BL_AES_BLOCK_SIZE;
  if (whole != 0 && BlAesEncryptWithNoPadding(in_data, whole, out_data) != whole) return 0;
  BlAesPadding(in_data + whole, in_data_len - whole, out_data + whole);
  return padded;
}

size_t BlAesDecryptWithPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data,
                               size_t out_data_len) {
  if (in_data_len == 0 || in_data_len % BL_AES_BLOCK_SIZE != 0 || out_data_len < in_data_len) {
    return 0;
  }
  if (BlAesDecryptWithNoPadding(in_data, in_data_len, out_data) != in_data_len) return 0;
  size_t last = in_data_len - BL_AES_BLOCK_SIZE;
  return last + BlAesDePadding(out_data + last);
}

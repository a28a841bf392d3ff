/*
 * Holds the link key as the raw bytes of its text plus a length, and runs AES over whole blocks in
 * place. LoadFile reads the file, strips one line end and passes the text to SetText, which checks
 * the length and replaces the key. EncryptBlocks and DecryptBlocks both go through _Run, which
 * picks AES-128, 192 or 256 from the key length and builds a fresh OpenSSL context on every call.
 * Old key bytes and the file buffer are cleared with OPENSSL_cleanse.
 */
#include "quv_hasim_crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quv {

QuvHaSimKey::~QuvHaSimKey() { _Wipe(); }

// The default member initializers zero _key and _len before the assignment copies the other key
// in.
QuvHaSimKey::QuvHaSimKey(const QuvHaSimKey& other) { *this = other; }

QuvHaSimKey& QuvHaSimKey::operator=(const QuvHaSimKey& other) {
  if (this != &other) {
    // All 32 bytes are copied whatever _len is, so the unused tail stays zero as in the source.
    std::memcpy(_key, other._key, sizeof(_key));
    _len = other._len;
  }
  return *this;
}

void QuvHaSimKey::_Wipe() {
  OPENSSL_cleanse(_key, sizeof(_key));
  _len = 0;
}

bool QuvHaSimKey::SetText(const std::string& text) {
  // The length is checked before anything is wiped, so rejected text leaves the previous key in
  // place.
  if (text.size() != 16 && text.size() != 24 && text.size() != 32) return false;
  _Wipe();
  std::memcpy(_key, text.data(), text.size());
  _len = text.size();
  return true;
}

bool QuvHaSimKey::LoadFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open key file " + path + ": " + std::strerror(errno);
    return false;
  }
  // No accepted key is longer than 32 characters, so a file that fills all 130 bytes can only fail
  // the length check.
  char buf[130];
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read key file " + path + ": " + std::strerror(errno);
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof(buf));
      return false;
    }
    // Stops at end of file or when the buffer is full; reads shorter than asked simply loop again.
    if (n == 0 || got + static_cast<size_t>(n) == sizeof(buf)) {
      got += static_cast<size_t>(n);
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  size_t len = got;
  // Only one trailing line end is dropped, LF then CR: "abc\r\n" becomes "abc", while "abc\n\n"
  // keeps one newline and is rejected below.
  if (len > 0 && buf[len - 1] == '\n') --len;
  if (len > 0 && buf[len - 1] == '\r') --len;
  // A newline or NUL inside the text means more than one line or binary data, and either rejects
  // the file.
  bool ok = std::memchr(buf, '\n', len) == nullptr && std::memchr(buf, '\0', len) == nullptr &&
            SetText(std::string(buf, len));
  OPENSSL_cleanse(buf, sizeof(buf));
  if (!ok) *error = "malformed key file " + path + " (expected one line of 16, 24 or 32 characters)";
  return ok;
}

bool QuvHaSimKey::_Run(uint8_t* data, size_t len, bool encrypt) const {
  // With no key, an empty buffer or a partial block, the call fails and the data is left
  // untouched.
  if (_len == 0 || len == 0 || len % 16 != 0) return false;
  const EVP_CIPHER* cipher = _len == 32   ? EVP_aes_256_ecb()
                             : _len == 24 ? EVP_aes_192_ecb()
                                          : EVP_aes_128_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, _key, nullptr, encrypt ? 1 : 0) != 1) return false;
  // Padding is off, so EVP_CipherFinal_ex adds nothing and the output length equals the input
  // length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out_len = 0;
  if (EVP_CipherUpdate(ctx.get(), data, &out_len, data, static_cast<int>(len)) != 1) return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), data + out_len, &tail) != 1) return false;
  // For len 48, the Update call yields 48 and Final yields 0, so the sum matches.
  return static_cast<size_t>(out_len + tail) == len;
}

bool QuvHaSimKey::EncryptBlocks(uint8_t* data, size_t len) const { return _Run(data, len, true); }
bool QuvHaSimKey::DecryptBlocks(uint8_t* data, size_t len) const { return _Run(data, len, false); }

}  // namespace quv

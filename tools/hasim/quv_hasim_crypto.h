// The link key of the simulated HA server and its AES block functions.
// Owns a copy of the key bytes (wiped on destruction). The key is the text of
// the key file as it is (32 characters give AES-256), never hex-decoded; each
// 16-byte block is enciphered on its own (AES-ECB, no padding) through OpenSSL.
// Loaded once before the server's threads start, then only read: any thread may
// encrypt or decrypt at the same time (each call has its own cipher context).
// Failures are returned as false with a message that names the file but never
// shows key bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quv {

class QuvHaSimKey {
 public:
  QuvHaSimKey() = default;
  ~QuvHaSimKey();
  QuvHaSimKey(const QuvHaSimKey& other);
  QuvHaSimKey& operator=(const QuvHaSimKey& other);

  // Reads the key text from `path`: one line of 16, 24 or 32 characters; a
  // trailing line end is not part of the key. On failure `error` says why.
  bool LoadFile(const std::string& path, std::string* error);
  // Installs key text given directly (tests).
  bool SetText(const std::string& text);
  bool Loaded() const { return _len != 0; }

  // Whole 16-byte blocks in place; false for a length that is not a positive
  // multiple of 16, without a key, or when OpenSSL fails.
  bool EncryptBlocks(uint8_t* data, size_t len) const;
  bool DecryptBlocks(uint8_t* data, size_t len) const;

 private:
  bool _Run(uint8_t* data, size_t len, bool encrypt) const;
  void _Wipe();

  uint8_t _key[32] = {};
  size_t _len = 0;
};

}  // namespace quv

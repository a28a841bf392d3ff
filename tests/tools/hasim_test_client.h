// A minimal agent-side peer for the simulated server's tests: raw sockets and
// OpenSSL, with the packet and envelope layouts written out here again so that
// the tests check the simulator against an independent reading of the wire.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace hasim_test {

using Bytes = std::vector<uint8_t>;

// Host-order copies through memcpy, so offsets need no alignment; the caller keeps the offset plus
// the width within the buffer.
inline void Put32(Bytes& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
inline void Put64(Bytes& b, size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); }
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// 56-byte header: uuid[40], u64 seq, u32 magic, u32 length(28 bits)|flags(4 bits).
inline Bytes Packet(const std::string& uuid, uint64_t seq, uint32_t magic, uint32_t flags,
                    const Bytes& body) {
  Bytes out(56 + body.size(), 0);
  // A longer uuid is cut to 40 bytes; a shorter one stays NUL-padded, which Read relies on to find
  // its end.
  std::memcpy(out.data(), uuid.data(), uuid.size() < 40 ? uuid.size() : 40);
  Put64(out, 40, seq);
  Put32(out, 48, magic);
  // Flags 2 and a 100-byte body give the word 0x20000064.
  Put32(out, 52, static_cast<uint32_t>(body.size()) | (flags << 28));
  if (!body.empty()) std::memcpy(&out[56], body.data(), body.size());
  return out;
}

// Module header (24 bytes) + message header (8 bytes) + text + NUL, as the agent writes it.
inline Bytes Envelope(int32_t type, const std::string& text) {
  Bytes out(32 + text.size() + 1, 0);
  Put32(out, 0, 1);
  out[4] = 7;
  out[5] = 6;
  // For text "{}" the envelope is 35 bytes: offset 20 holds 11, the bytes after the module header,
  // and offset 28 holds 3, the text with its NUL.
  Put32(out, 20, static_cast<uint32_t>(out.size() - 24));
  Put32(out, 24, static_cast<uint32_t>(type));
  Put32(out, 28, static_cast<uint32_t>(text.size() + 1));
  std::memcpy(&out[32], text.data(), text.size());
  return out;
}

// Ciphers in place with AES-256 in ECB mode and no padding, so len must be a multiple of 16 and
// the key must supply 32 bytes; true only when every byte came out.
inline bool Aes(const std::string& key, uint8_t* data, size_t len, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                                     reinterpret_cast<const uint8_t*>(key.data()), nullptr,
                                     encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, data, &n, data, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(ctx, data + n, &m) == 1 && static_cast<size_t>(n + m) == len;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// A fresh 32-character key written to `dir`/quvagent.key with mode 0600.
inline std::string MakeKeyFile(const std::string& dir, std::string* key) {
  static const char kHex[] = "0123456789abcdef";
  uint8_t raw[32];
  if (getrandom(raw, sizeof(raw), 0) != sizeof(raw)) return "";
  key->clear();
  // Each random byte gives one hex digit from its low four bits, so 32 bytes make 32 characters.
  for (uint8_t b : raw) key->push_back(kHex[b & 0xF]);
  std::string path = dir + "/quvagent.key";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // An empty path means failure; if open or write fails, *key already holds the new key.
  if (fd < 0) return "";
  std::string line = *key + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? path : "";
}

struct Received {
  std::string uuid;
  uint64_t seq = 0;
  uint32_t magic = 0;
  uint32_t word = 0;
  Bytes body;
  // The low 28 bits read as a signed 28-bit number: 0x0FFFFFFF is -1 and 0x08000000 is -134217728.
  int32_t BodyLen() const {
    int32_t v = static_cast<int32_t>(word & 0x0FFFFFFF);
    return (v & 0x08000000) ? v - 0x10000000 : v;
  }
  uint32_t Flags() const { return word >> 28; }
  // Offsets 24 and 32 are the message header and text that Envelope lays out; Text stops at the
  // first NUL.
  int32_t MsgType() const { return static_cast<int32_t>(Get32(&body[24])); }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(&body[32])); }
};

class Client {
 public:
  Client() = default;
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(uint16_t port, const char* server = "127.0.0.1", const char* local = nullptr) {
    // Drops any earlier connection; server must be a numeric IPv4 or IPv6 address, as no name
    // lookup is done.
    Close();
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, server, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof(*v4);
    } else if (inet_pton(AF_INET6, server, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof(*v6);
    } else {
      return false;
    }
    _fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) return false;
    if (local) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      inet_pton(AF_INET, local, &l.sin_addr);
      // Binding with port 0 leaves the port to the kernel; on a failed bind the descriptor stays
      // open until Close.
      if (::bind(_fd, reinterpret_cast<sockaddr*>(&l), sizeof(l)) != 0) return false;
    }
    return ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }

  // Connects to a local stream socket, bound first to `own_path` when given.
  bool ConnectLocal(const std::string& path, const std::string& own_path = "") {
    Close();
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!own_path.empty()) {
      // Binding a path gives the client a named address the server can see; paths longer than
      // sun_path allows are cut.
      std::strncpy(addr.sun_path, own_path.c_str(), sizeof(addr.sun_path) - 1);
      if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    }
    // Cleared so that no byte of a longer own_path is left after the server path.
    std::memset(addr.sun_path, 0, sizeof(addr.sun_path));
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }

  void Close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

  bool Send(const Bytes& b) {
    // One send call; a partial send counts as failure, and MSG_NOSIGNAL turns a closed peer into
    // an error rather than SIGPIPE.
    return ::send(_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }

  // Exactly `len` bytes within `timeout_ms`; false on time-out, error or close.
  bool Recv(uint8_t* buf, size_t len, int timeout_ms = 5000) {
    size_t got = 0;
    while (got < len) {
      pollfd p{_fd, POLLIN, 0};
      // The time-out applies to each wait for more bytes, so a slow trickle can take longer in
      // total.
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t n = ::recv(_fd, buf + got, len - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // True when the peer closed (or reset) the connection within `timeout_ms`.
  bool SeesClose(int timeout_ms = 5000) {
    uint8_t b;
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    // Pending data makes this false and consumes one byte of it.
    return ::recv(_fd, &b, 1, 0) <= 0;
  }

  // Nothing arrives within `ms`.
  bool Quiet(int ms) {
    pollfd p{_fd, POLLIN, 0};
    // A poll error also gives false.
    return ::poll(&p, 1, ms) == 0;
  }

  // One packet; with a key, flag 2 bodies are decrypted (first 48 bytes).
  bool Read(Received* out, const std::string& key = "", int timeout_ms = 5000) {
    uint8_t h[56];
    if (!Recv(h, sizeof(h), timeout_ms)) return false;
    size_t n = 0;
    while (n < 40 && h[n]) ++n;
    out->uuid.assign(reinterpret_cast<char*>(h), n);
    out->seq = Get64(h + 40);
    out->magic = Get32(h + 48);
    out->word = Get32(h + 52);
    out->body.clear();
    // A zero or negative length means a header-only packet.
    if (out->BodyLen() <= 0) return true;
    out->body.resize(static_cast<size_t>(out->BodyLen()));
    if (!Recv(out->body.data(), out->body.size(), timeout_ms)) return false;
    if (!key.empty() && (out->Flags() & 2) && out->body.size() >= 48) {
      // Only the first 48 bytes are deciphered; the rest of the body stays as received, and
      // shorter bodies are not touched.
      return Aes(key, out->body.data(), 48, false);
    }
    return true;
  }

  int fd() const { return _fd; }

 private:
  int _fd = -1;
};

// A temporary directory removed with the files named through File().
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hasim_test.XXXXXX";
    // mkdtemp fills in the X's of tmpl in place; the path is empty when it fails.
    _path = mkdtemp(tmpl) ? tmpl : "";
    // Registered up front so that a key file written by MakeKeyFile into this directory is removed
    // too.
    _files.push_back(_path + "/quvagent.key");
  }
  ~TempDir() {
    for (const auto& f : _files) ::unlink(f.c_str());
    // Files go first because rmdir removes only an empty directory; a file not named through File
    // keeps the directory in place.
    if (!_path.empty()) ::rmdir(_path.c_str());
  }
  const std::string& path() const { return _path; }
  std::string File(const std::string& name) {
    _files.push_back(_path + "/" + name);
    return _files.back();
  }

 private:
  std::string _path;
  std::vector<std::string> _files;
};

}  // namespace hasim_test

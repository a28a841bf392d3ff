/*
 * Encrypts and decrypts with AES in two ways: in process through OpenSSL's EVP calls, leaving the
 * result in a buffer the object owns and replaces on each call, or by running the "openssl"
 * command-line tool on Base64 text. Both use the key read from the first line of the pass file
 * unless SetKey replaces it. In process, the cipher is picked from the key's length and the
 * caller's mode, and the ciphertext carries its IV in front. The tool form writes the pass phrase
 * and input into a private scratch folder that is removed when the call returns.
 */
#include "bl_aes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bl_function.h"
#include "bl_log.h"

#define AES_LOG(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace bl {

namespace {

// The IV of the OpenSSL variant: every byte holds this value. It travels in front of
// the ciphertext, so a reader never needs to know it.
const unsigned char kIvByte = 0x00;

// The first line of the file, or an empty text.
std::string ReadPassFile(const std::string& path) {
  // A missing or unreadable file gives an empty key, which Decrypt and the tool forms refuse.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  char chunk[256];
  ssize_t n;
  while (text.size() < 4096 && (n = ::read(fd, chunk, sizeof(chunk))) > 0) text.append(chunk, n);
  ::close(fd);
  // Reading stops a chunk past 4096 bytes; only the text before the first CR or LF is kept.
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

bool WriteAll(const std::string& path, const std::string& data) {
  // O_EXCL requires a fresh file, and mode 0600 keeps the pass phrase readable by the owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A failed or zero-length write ends the copy as a failure; a short write just continues from
    // where it stopped.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A failing close also fails the write, since data may not have reached the file.
  return ::close(fd) == 0;
}

// A private directory (0700) for the tool's input and pass phrase, removed with its
// files when the run is over.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/blaes.XXXXXX";
    // mkdtemp makes the folder with mode 0700; on failure the path stays empty and _RunTool gives
    // up.
    if (::mkdtemp(tmpl) != nullptr) _path = tmpl;
  }
  ~ScratchDir() {
    if (_path.empty()) return;
    // Only the two names _RunTool creates are removed, so rmdir succeeds once they are gone.
    for (const char* name : {"/in", "/pass"}) ::unlink((_path + name).c_str());
    ::rmdir(_path.c_str());
  }
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

std::string CipherName(size_t key_len, const char* mode) {
  char name[64];
  // The bit count is the key length times 8: a 32-byte key with "cbc" gives "aes-256-cbc", a
  // 16-byte key "aes-128-cbc".
  snprintf(name, sizeof(name), "aes-%d-%s", static_cast<int>(key_len * 8), mode != nullptr ? mode : "");
  return name;
}

}  // namespace

BlAES::BlAES() : BlAES(BL_AES_PASS_FILE) {}

BlAES::BlAES(const std::string& pass_file)
    : ctx_(EVP_CIPHER_CTX_new()), _key(ReadPassFile(pass_file)), _len(0), _result(nullptr) {}

BlAES::~BlAES() {
  _ResetResult();
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(&_key[0], _key.size());
}

void BlAES::SetKey(const std::string& key) {
  // An empty key is ignored, so the pass-file key stays; the old key is wiped before it is
  // replaced.
  if (key.empty()) return;
  OPENSSL_cleanse(&_key[0], _key.size());
  _key = key;
}

void BlAES::_ResetResult() {
  delete[] _result;
  _result = nullptr;
  _len = 0;
}

bool BlAES::Encrypt(const unsigned char* msg, size_t msg_len, const char* mode) {
  // The previous result is freed first, so a failed Encrypt leaves no result and _len at 0.
  _ResetResult();
  std::string name = CipherName(_key.size(), mode);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.c_str());
  if (cipher == nullptr) {
    AES_LOG("EVP_get_cipherbyname failed with modename %s", name.c_str());
    return false;
  }
  // A null message is accepted only with length 0.
  if (ctx_ == nullptr || (msg == nullptr && msg_len > 0)) {
    AES_LOG("EVP_EncryptUpdate failed");
    return false;
  }
  int iv_len = EVP_CIPHER_iv_length(cipher);
  // Room for the IV, the message and the padding: with a 16-byte IV and 20 message bytes, 68 are
  // allocated and 16 + 32 = 48 are used.
  unsigned char* out = new unsigned char[msg_len + iv_len + 32];
  memset(out, kIvByte, iv_len);
  int update_len = 0;
  int final_len = 0;
  EVP_CIPHER_CTX_reset(ctx_);
  // The IV bytes just written at the head of the output are also the IV given to the cipher, so
  // the output carries it.
  if (EVP_EncryptInit_ex(ctx_, cipher, nullptr, reinterpret_cast<const unsigned char*>(_key.data()), out) != 1 ||
      EVP_EncryptUpdate(ctx_, out + iv_len, &update_len, msg, static_cast<int>(msg_len)) != 1) {
    AES_LOG("EVP_EncryptUpdate failed");
    delete[] out;
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx_, out + iv_len + update_len, &final_len) != 1) {
    AES_LOG("EVP_EncryptFinal_ex failed");
    delete[] out;
    return false;
  }
  _result = out;
  _len = iv_len + update_len + final_len;
  return true;
}

bool BlAES::Decrypt(const unsigned char* msg, size_t msg_len, const char* mode) {
  // Unlike Encrypt, an empty key returns before the previous result is freed, leaving it in place.
  if (_key.empty()) return false;
  _ResetResult();
  std::string name = CipherName(_key.size(), mode);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.c_str());
  if (cipher == nullptr) {
    AES_LOG("EVP_get_cipherbyname failed with modename %s", name.c_str());
    return false;
  }
  size_t iv_len = static_cast<size_t>(EVP_CIPHER_iv_length(cipher));
  // A message shorter than the IV cannot carry its IV.
  if (ctx_ == nullptr || msg == nullptr || msg_len < iv_len) {
    AES_LOG("decrypt error");
    return false;
  }
  size_t body_len = msg_len - iv_len;
  // Decrypted text is never longer than the body plus one block; one byte more is spare.
  unsigned char* out = new unsigned char[body_len + EVP_CIPHER_block_size(cipher) + 1];
  int update_len = 0;
  int final_len = 0;
  EVP_CIPHER_CTX_reset(ctx_);
  // The message's first iv_len bytes serve as the IV and the rest is the body; a wrong key or
  // damaged body usually fails the padding check in EVP_DecryptFinal_ex.
  if (EVP_DecryptInit_ex(ctx_, cipher, nullptr, reinterpret_cast<const unsigned char*>(_key.data()), msg) != 1 ||
      EVP_DecryptUpdate(ctx_, out, &update_len, msg + iv_len, static_cast<int>(body_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx_, out + update_len, &final_len) != 1) {
    AES_LOG("decrypt error");
    delete[] out;
    return false;
  }
  _result = out;
  // The length counts the plain text only, without the IV.
  _len = update_len + final_len;
  return true;
}

std::string BlAES::Encrypt(const std::string& data) { return _RunTool(data, false); }

std::string BlAES::Decrypt(const std::string& base64_data) {
  // The tool reads Base64 line by line and wants the last line ended.
  return _RunTool(base64_data + "\n", true);
}

std::string BlAES::_RunTool(const std::string& input, bool decrypt) {
  // The tool takes the pass phrase as the first line of its pass file.
  if (_key.empty() || _key.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return std::string();
  ScratchDir dir;
  if (dir.path().empty()) return std::string();
  const std::string in_path = dir.path() + "/in";
  const std::string pass_path = dir.path() + "/pass";
  // One argument per word and per path, so the folder name is never parsed by a shell.
  std::vector<std::string> argv = {"openssl", "aes-256-cbc"};
  if (decrypt) argv.push_back("-d");
  argv.insert(argv.end(), {"-pass", "file:" + pass_path, "-base64", "-md", "md5", "-in", in_path});

  std::string command;
  // The joined command serves only the failure message.
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;

  BlExecResult run;
  // Files are written before the tool runs; the steps stop at the first failure and ScratchDir
  // removes whatever was written.
  bool ok = WriteAll(pass_path, _key) && WriteAll(in_path, input) &&
            BlFunction::ExeArgv(argv, &run, false, kBL_TOOL_LIMIT_QUERY_MS);
  // Empty output fails encryption only; decrypting may give empty text.
  if (!ok || (!decrypt && run.output.empty())) {
    printf("ExeSystem failed:%s\n", command.c_str());
    fflush(stdout);
    return std::string();
  }
  std::string out = run.output;
  // One trailing newline from the tool is dropped.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace bl

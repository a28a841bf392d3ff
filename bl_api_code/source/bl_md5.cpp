/*
 * Computes message digests in three ways. Crypto++ gives MD5 of a buffer, a file or a directory,
 * and SHA-256 of a buffer. StringMD5 is a self-contained MD5 used for string digests.
 * BlMdGenerator digests a buffer through OpenSSL by algorithm name. StringMD5 keeps a running
 * state, a bit count split over two 32-bit words and a 64-byte block buffer: init feeds bytes,
 * transform folds each full block into the state, getDigest pads once and caches the result, and
 * toStr hex-encodes it. BlMdGenerator holds one EVP context from construction to destruction, and
 * each set call recomputes _result and _len in it.
 */
#include "bl_md5.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <vector>

#include "bl_file.h"
#include "bl_util.h"

namespace bl {

std::string BlMd5::GetDataMd5(const char* data, int data_len) {
  CryptoPP::Weak::MD5 md5;
  unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  // A null pointer or a length of 0 or less feeds nothing, so the result is the digest of empty
  // input rather than an error.
  if (data != nullptr && data_len > 0) md5.Update(reinterpret_cast<const CryptoPP::byte*>(data), data_len);
  md5.Final(digest);
  return BlUtil::BlHexToString(digest, sizeof(digest), true);
}

// The file is pumped whole through the hash and a hex encoder whose second argument asks Crypto++
// for uppercase digits, so this text is uppercase, unlike the lowercase text of GetStringMd5.
std::string BlMd5::GetFileMd5(const std::string& file_path) {
  std::string out;
  // Crypto++ reports an unreadable file by throwing; here it is an empty text.
  try {
    CryptoPP::Weak::MD5 md5;
    CryptoPP::FileSource source(
        file_path.c_str(), true,
        new CryptoPP::HashFilter(md5, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), true)));
  } catch (const std::exception&) {
    return std::string();
  }
  return out;
}

// The result depends on the order in which BlGetFileNameList returns the names, since the per-file
// digests are joined in that order before hashing; an empty directory gives the digest of empty
// input.
std::string BlMd5::GetDirMd5(const std::string& dir_path) {
  std::vector<std::string> files;
  BlDirectory::BlGetFileNameList(dir_path, files);
  std::string joined;
  // An unreadable file adds nothing to the joined text, because GetFileMd5 returns an empty string
  // for it.
  for (const std::string& file : files) joined += GetFileMd5(file);
  return GetDataMd5(joined.data(), static_cast<int>(joined.size()));
}

// Writes the 32 raw digest bytes into out_put and returns 0; when out_put is null or too small,
// nothing is written and the needed size is returned, e.g. out_len 16 returns 32.
int BlMd5::GetDataSha256(const char* data, int data_len, char* out_put, int out_len) {
  if (out_put == nullptr || out_len < static_cast<int>(CryptoPP::SHA256::DIGESTSIZE)) {
    return CryptoPP::SHA256::DIGESTSIZE;
  }
  CryptoPP::SHA256 sha;
  if (data != nullptr && data_len > 0) sha.Update(reinterpret_cast<const CryptoPP::byte*>(data), data_len);
  sha.Final(reinterpret_cast<CryptoPP::byte*>(out_put));
  return 0;
}

std::string BlMd5::GetStringMd5(const std::string& str) { return StringMD5(str).toStr(); }

}  // namespace bl

// ---- RFC 1321 ----

namespace {

// The four MD5 round functions; Rotl is only called with shifts from 4 to 23, so neither shift
// count reaches 32.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One MD5 operation: a is updated in place while b, c and d are only read, so the callers rotate
// which register plays each role from step to step.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + Fn(b, c, d) + x + ac, s) + b;
}

// Only the first byte is 0x80; aggregate initialisation zero-fills the other 63, which getDigest
// uses as padding.
const unsigned char kPadding[64] = {0x80};

}  // namespace

const char StringMD5::HEX_NUMBERS[17] = "0123456789abcdef";

// Loads the fixed MD5 start values, clears the counters and buffers, and hashes the whole message
// at once; padding and output are left to getDigest.
StringMD5::StringMD5(const std::string& message) : finished(false) {
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  count[0] = count[1] = 0;
  memset(buffer, 0, sizeof(buffer));
  memset(digest, 0, sizeof(digest));
  init(reinterpret_cast<const unsigned char*>(message.data()), message.size());
}

// Despite its name this is the update step. index is the number of bytes already waiting in
// buffer, taken from the bit count. Example: with 10 bytes buffered and len 100, part is 54, so 54
// bytes complete the block and are transformed, no further full block fits (54+63 is not below
// 100), and the last 46 bytes go to buffer[0].
void StringMD5::init(const unsigned char* input, size_t len) {
  if (input == nullptr || len == 0) return;
  size_t index = (count[0] >> 3) & 0x3f;
  uint64_t bits = static_cast<uint64_t>(len) << 3;
  uint32_t low = static_cast<uint32_t>(bits);
  count[0] += low;
  // The low word wrapped around, so the carry goes into the high word.
  if (count[0] < low) ++count[1];
  count[1] += static_cast<uint32_t>(bits >> 32);

  size_t part = 64 - index;
  size_t i = 0;
  if (len >= part) {
    memcpy(&buffer[index], input, part);
    transform(buffer);
    // The test i + 63 < len admits a block only when all 64 of its bytes are in input.
    for (i = part; i + 63 < len; i += 64) transform(&input[i]);
    index = 0;
  }
  memcpy(&buffer[index], &input[i], len - i);
}

const unsigned char* StringMD5::getDigest() {
  if (!finished) {
    unsigned char bits[8];
    // The length is captured before padding because the init calls below also advance count.
    encode(count, bits, 8);
    size_t index = (count[0] >> 3) & 0x3f;
    // Padding brings the buffered length to 56 mod 64, leaving room for the 8 length bytes.
    // Example: index 10 pads 46 bytes; index 60 pads 60 bytes, reaching 120, which is 56 mod 64.
    size_t pad_len = index < 56 ? 56 - index : 120 - index;
    init(kPadding, pad_len);
    init(bits, 8);
    encode(state, digest, 16);
    // Later calls return the cached digest without padding again.
    finished = true;
  }
  return digest;
}

// Each byte becomes two lowercase hex digits, high nibble first, giving 32 characters.
std::string StringMD5::toStr() {
  const unsigned char* d = getDigest();
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out += HEX_NUMBERS[d[i] >> 4];
    out += HEX_NUMBERS[d[i] & 0x0f];
  }
  return out;
}

// Four rounds of 16 steps, each round with its own function, shift set and word order, so every
// message word is used once per round.
void StringMD5::transform(const unsigned char block[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
  decode(block, x, 64);

  Step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  Step<F>(c, d, a, b, x[2], 17, 0x242070db);
  Step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  Step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  Step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  Step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  Step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  Step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  Step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  Step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  Step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  Step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  Step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  Step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  Step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  Step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  Step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  Step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  Step<G>(d, a, b, c, x[10], 9, 0x02441453);
  Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  Step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  Step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  Step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  Step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  Step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  Step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  Step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  Step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  Step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  Step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  Step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  Step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  Step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  Step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  Step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  Step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  Step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  Step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  Step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  Step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  // The block's result is added to the state it started from, not stored over it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Little-endian packing: length is in bytes and a multiple of 4, e.g. 0x67452301 becomes 01 23 45
// 67.
void StringMD5::encode(const uint32_t* input, unsigned char* output, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    output[j] = static_cast<unsigned char>(input[i] & 0xff);
    output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
    output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
    output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
  }
}

// Inverse of encode: each group of 4 bytes becomes one word, lowest byte first.
void StringMD5::decode(const unsigned char* input, uint32_t* output, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
  }
}

// ---- OpenSSL digests ----

BlMdGenerator::BlMdGenerator(const void* buf, size_t size, const char* name) : _ctx(EVP_MD_CTX_new()), _len(0) {
  // The result starts zeroed and _len stays 0 when set fails, including when EVP_MD_CTX_new
  // returned null; the constructor ignores set's return value, so callers must read _len to tell
  // success.
  memset(_result, 0, sizeof(_result));
  set(buf, size, name);
}

BlMdGenerator::~BlMdGenerator() { EVP_MD_CTX_free(_ctx); }

// _len is cleared first so any early return leaves it 0. Empty input is rejected, and a digest
// wider than _result is refused before hashing. The one context is reinitialised on every call;
// for example "sha256" yields 32 bytes and _len 32.
bool BlMdGenerator::set(const void* buf, size_t size, const char* name) {
  _len = 0;
  if (_ctx == nullptr || buf == nullptr || size == 0 || name == nullptr) return false;
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (md == nullptr || EVP_MD_size(md) > static_cast<int>(sizeof(_result))) return false;
  unsigned int out_len = 0;
  if (EVP_DigestInit_ex(_ctx, md, nullptr) != 1 || EVP_DigestUpdate(_ctx, buf, size) != 1 ||
      EVP_DigestFinal_ex(_ctx, _result, &out_len) != 1) {
    return false;
  }
  _len = out_len;
  return true;
}

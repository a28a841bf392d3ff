/*
 * Implements a text holder on a vector<char> whose last element each mutator keeps '\0', so C
 * library functions run directly on GetString(). Searches return byte offsets or kNotFound.
 * Editing methods either build a temporary buffer and swap it in, or erase and insert in place.
 * Null pointer arguments count as empty text, or make the call do nothing or report false or not
 * found.
 */
#include "bl_string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bl {

namespace {
// The largest size_t value, which no real offset can reach.
const size_t kNotFound = static_cast<size_t>(-1);
}

// Even an empty string holds its terminator, so GetString is always a valid C string.
BlString::BlString() : m_buffer(1, '\0') {}

BlString::BlString(const char* string) : m_buffer(1, '\0') { BlString::SetString(string); }

BlString::BlString(const BlString& other) : m_buffer(other.m_buffer) {}

BlString& BlString::operator=(const BlString& other) {
  if (this != &other) m_buffer = other.m_buffer;
  return *this;
}

BlString::~BlString() = default;

void BlString::SetString(const char* string) {
  if (string == nullptr) string = "";
  size_t len = strlen(string);
  // The copy includes the terminator, so the buffer is length + 1 bytes.
  m_buffer.assign(string, string + len + 1);
}

bool BlString::EndsWith(char c) const { return !IsEmpty() && m_buffer[GetLength() - 1] == c; }

bool BlString::BeginsWith(char c) const { return !IsEmpty() && m_buffer[0] == c; }

bool BlString::StartWith(const char* prefix) const {
  // An empty prefix is never a match, nor is one longer than the text; "abc" starts with "ab".
  if (IsEmpty() || prefix == nullptr || prefix[0] == '\0') return false;
  size_t len = strlen(prefix);
  if (len > GetLength()) return false;
  return memcmp(m_buffer.data(), prefix, len) == 0;
}

// endIndex is inclusive and both ends are clamped to the text: "hello" with 1 and 3 gives "ell",
// and a start past the end gives an empty result.
void BlString::GetSubstring(BlString& substr, size_t startIndex, size_t endIndex) const {
  size_t length = GetLength();
  size_t end = endIndex + 1;  // -1 wraps to 0: an empty text
  size_t start = startIndex;
  if (start > length) start = length;
  if (end > length) end = length;
  if (end < start) end = start;
  BufferType piece(m_buffer.begin() + static_cast<std::ptrdiff_t>(start),
                   m_buffer.begin() + static_cast<std::ptrdiff_t>(end));
  piece.push_back('\0');
  substr.m_buffer.swap(piece);
}

void BlString::AppendString(const char* string) {
  if (string == nullptr) return;
  size_t len = strlen(string);
  // The old terminator is dropped, and the appended text brings its own.
  m_buffer.pop_back();
  m_buffer.insert(m_buffer.end(), string, string + len + 1);
}

BlString& BlString::operator+=(const char* string) {
  AppendString(string);
  return *this;
}

void BlString::AppendChar(char c) {
  // A NUL would end the text early, so it is ignored; otherwise the terminator slot takes c and a
  // new terminator follows.
  if (c == '\0') return;
  m_buffer.back() = c;
  m_buffer.push_back('\0');
}

void BlString::QuoteSelf() {
  // The copy is needed because Format replaces m_buffer while it still reads the argument.
  BlString copy(*this);
  Format("\"%s\"", copy.GetString());
}

bool BlString::IsEqualTo(const char* string) const {
  if (string == nullptr) return false;
  return strcmp(GetString(), string) == 0;
}

bool BlString::IsEqualTo(const BlString* string) const {
  if (string == nullptr) return false;
  return strcmp(GetString(), string->GetString()) == 0;
}

bool BlString::operator<(const BlString& string) const { return strcmp(GetString(), string.GetString()) < 0; }

// Every delimiter ends a piece, so "a,,b" with "," gives "a", "", "b" and a count of 3. With
// stringArray null only the count is returned. Running out of capacity returns false with
// arrayLength unchanged, though earlier entries are already written.
bool BlString::Split(const char* delimiters, BlString* stringArray, size_t* arrayLength) const {
  if (IsEmpty()) {
    if (arrayLength != nullptr) *arrayLength = 0;
    return true;
  }
  const char* text = GetString();
  if (delimiters == nullptr || strpbrk(text, delimiters) == nullptr) {
    // With no delimiter in the text, one piece is reported only when arrayLength is given and
    // either no array is passed or its capacity is nonzero.
    if (arrayLength != nullptr && (stringArray == nullptr || *arrayLength != 0)) {
      *arrayLength = 1;
      if (stringArray != nullptr) stringArray[0].SetString(text);
      return true;
    }
    return false;
  }
  if (arrayLength == nullptr) return false;
  size_t capacity = *arrayLength;
  size_t count = 0;
  const char* piece = text;
  for (;;) {
    size_t len = strcspn(piece, delimiters);
    if (stringArray != nullptr) {
      if (count >= capacity) return false;
      std::vector<char> part(piece, piece + len);
      part.push_back('\0');
      stringArray[count].SetString(part.data());
    }
    ++count;
    if (piece[len] == '\0') break;
    piece += len + 1;
  }
  *arrayLength = count;
  return true;
}

size_t BlString::FindChar(char c) const {
  const char* p = strchr(GetString(), c);
  // strchr would find the terminator for '\0', so that case is reported as not found.
  return p == nullptr || c == '\0' ? kNotFound : static_cast<size_t>(p - GetString());
}

size_t BlString::FindLast(char c) const {
  const char* p = strrchr(GetString(), c);
  return p == nullptr || c == '\0' ? kNotFound : static_cast<size_t>(p - GetString());
}

size_t BlString::FindOneOf(const char* chars) const {
  if (chars == nullptr) return kNotFound;
  const char* p = strpbrk(GetString(), chars);
  return p == nullptr ? kNotFound : static_cast<size_t>(p - GetString());
}

const char* BlString::Find(const char* substr) const {
  if (substr == nullptr) return nullptr;
  return strstr(GetString(), substr);
}

// count is the number of bytes of badCharacters examined, so the set needs no terminator, e.g.
// RemoveChars(" \t", 2) drops spaces and tabs.
void BlString::RemoveChars(const char* badCharacters, size_t count) {
  if (badCharacters == nullptr || count == 0) return;
  BufferType kept;
  kept.reserve(m_buffer.size());
  for (size_t i = 0; i < GetLength(); ++i) {
    if (memchr(badCharacters, m_buffer[i], count) == nullptr) kept.push_back(m_buffer[i]);
  }
  kept.push_back('\0');
  m_buffer.swap(kept);
}

bool BlString::Remove(size_t startIndex, size_t count) {
  // The subtraction form avoids overflow in startIndex + count; count 0 succeeds without change.
  if (startIndex > GetLength() || count > GetLength() - startIndex) return false;
  auto first = m_buffer.begin() + static_cast<std::ptrdiff_t>(startIndex);
  m_buffer.erase(first, first + static_cast<std::ptrdiff_t>(count));
  return true;
}

// Drops count characters from the end, e.g. "hello" and 2 give "hel"; a larger count empties the
// text.
void BlString::Truncate(size_t count) {
  size_t length = GetLength();
  if (count > length) count = length;
  m_buffer.resize(length - count);
  m_buffer.push_back('\0');
}

void BlString::ToLowerCase() {
  for (size_t i = 0; i < GetLength(); ++i) {
    unsigned char c = static_cast<unsigned char>(m_buffer[i]);
    // Only ASCII bytes are changed, so bytes of multibyte UTF-8 characters pass through untouched.
    if (c < 0x80) m_buffer[i] = static_cast<char>(tolower(c));
  }
}

void BlString::ToUpperCase() {
  for (size_t i = 0; i < GetLength(); ++i) {
    unsigned char c = static_cast<unsigned char>(m_buffer[i]);
    if (c < 0x80) m_buffer[i] = static_cast<char>(toupper(c));
  }
}

// The first pass only measures, using a 1024-byte scratch buffer; the second writes into a buffer
// sized exactly needed + 1. A format error leaves the text empty.
void BlString::Format(const char* format, ...) {
  if (format == nullptr) {
    SetString("");
    return;
  }
  va_list args;
  va_start(args, format);
  va_list again;
  // The first pass consumes the list; the second one needs its own copy.
  va_copy(again, args);
  char scratch[1024] = {0};
  int needed = vsnprintf(scratch, sizeof(scratch), format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    SetString("");
    return;
  }
  BufferType text(static_cast<size_t>(needed) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  m_buffer.swap(text);
}

// Only bytes before the terminator are replaced, so the text stays NUL-terminated.
void BlString::ReplaceChar(char oldChar, char newChar) {
  for (size_t i = 0; i < GetLength(); ++i) {
    if (m_buffer[i] == oldChar) m_buffer[i] = newChar;
  }
}

bool BlString::ReplaceSubStr(const char* old_str, const char* new_str) {
  if (old_str == nullptr || old_str[0] == '\0') return false;
  if (new_str == nullptr) new_str = "";
  // Each pass searches again from the start, so a replacement containing old_str would be found
  // forever; it is refused instead. "aXbX" with "X" to "yy" gives "ayybyy", and true is returned
  // even when nothing matched.
  if (strstr(new_str, old_str) != nullptr) return false;
  size_t old_len = strlen(old_str);
  size_t new_len = strlen(new_str);
  for (;;) {
    const char* hit = strstr(GetString(), old_str);
    if (hit == nullptr) break;
    auto first = m_buffer.begin() + (hit - GetString());
    first = m_buffer.erase(first, first + static_cast<std::ptrdiff_t>(old_len));
    m_buffer.insert(first, new_str, new_str + new_len);
  }
  return true;
}

void BlString::ResizeBuffer(size_t newSize) {
  // The buffer is never empty: a size of 0 keeps the terminating NUL.
  m_buffer.resize(newSize == 0 ? 1 : newSize, '\0');
  // A shrink cuts off the old terminator, so the last byte becomes one; "abcdef" resized to 4
  // reads "abc".
  m_buffer.back() = '\0';
}

}  // namespace bl

// A NUL-terminated text buffer with printf-style formatting, search, split, replace
// and case operations.
//
// The buffer always holds the text plus one terminating NUL (an empty text is a lone
// NUL). An object is used by one thread at a time. Nothing here throws on bad input
// beyond what the standard containers throw on allocation failure; operations that
// can fail return bool.
#pragma once

#include <cstddef>
#include <vector>

namespace bl {

class BlString {
 public:
  typedef std::vector<char> BufferType;

  BlString();
  BlString(const char* string);  // NOLINT: implicit like the text it holds
  BlString(const BlString& other);
  BlString& operator=(const BlString& other);
  virtual ~BlString();

  // Null counts as an empty text.
  virtual void SetString(const char* string);

  const char* GetString() const { return m_buffer.data(); }
  operator const char*() const { return m_buffer.data(); }
  size_t GetLength() const { return m_buffer.size() - 1; }
  size_t GetSize() const { return m_buffer.size(); }
  bool IsEmpty() const { return GetLength() == 0; }

  bool EndsWith(char c) const;
  bool BeginsWith(char c) const;
  bool StartWith(const char* prefix) const;
  // Characters startIndex..endIndex inclusive, clamped to the text.
  void GetSubstring(BlString& substr, size_t startIndex, size_t endIndex) const;

  void AppendString(const char* string);
  BlString& operator+=(const char* string);
  void AppendChar(char c);
  void QuoteSelf();

  bool IsEqualTo(const char* string) const;
  bool IsEqualTo(const BlString* string) const;
  bool operator==(const char* string) const { return IsEqualTo(string); }
  bool operator==(const BlString& string) const { return IsEqualTo(&string); }
  bool operator<(const BlString& string) const;
  char& operator[](int n) { return m_buffer[static_cast<size_t>(n)]; }
  char operator[](int n) const { return m_buffer[static_cast<size_t>(n)]; }

  // Pieces between delimiter characters. `stringArray` may be null (count only);
  // `arrayLength` holds the capacity on entry and the piece count on return. False
  // when a piece does not fit.
  bool Split(const char* delimiters, BlString* stringArray, size_t* arrayLength) const;

  // Indexes are -1 (the largest size_t) when absent.
  size_t FindChar(char c) const;
  size_t FindLast(char c) const;
  size_t FindOneOf(const char* chars) const;
  const char* Find(const char* substr) const;

  void RemoveChars(const char* badCharacters, size_t count);
  // startIndex + count must not exceed the length; false otherwise.
  bool Remove(size_t startIndex, size_t count);
  void Truncate(size_t count);

  void ToLowerCase();
  void ToUpperCase();

  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ReplaceChar(char oldChar, char newChar);
  // Replaces every occurrence, searching again from the start after each one. An
  // empty `old_str`, or a `new_str` that contains `old_str` (which would never
  // end), leaves the text unchanged and gives false.
  bool ReplaceSubStr(const char* old_str, const char* new_str);
  void ResizeBuffer(size_t newSize);

 private:
  BufferType m_buffer;
};

}  // namespace bl

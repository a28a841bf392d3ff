/*
 * Checks the UTF-8 text inside JSON values and repairs it where it is not well formed. SequenceAt
 * measures one well-formed sequence; IsValid walks a string with it, and TextsValid applies that
 * to every string and object member name in a value tree. ValidUtf8 rebuilds a string with each
 * byte that starts no sequence replaced by U+FFFD, MakeValidUtf8 does this in place through a
 * tree, and StyledString prints a value, repairing a copy only when something is invalid.
 */
#include "bl_json_text.h"

#include <cstddef>
#include <vector>

namespace bl {
namespace BlJson {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool IsTail(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at text[pos] (RFC 3629), 0 when none starts there.
size_t SequenceAt(const std::string& text, size_t pos) {
  const size_t left = text.size() - pos;
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return 1;
  const unsigned char b1 = left > 1 ? static_cast<unsigned char>(text[pos + 1]) : 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && IsTail(b1) ? 2 : 0;
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len = 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // ED A0 80 would encode a surrogate: with hi = 0x9F the second byte A0 fails and 0 is returned.
  // left < len is tested before the loop reads past the second byte.
  if (left < len || b1 < lo || b1 > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!IsTail(static_cast<unsigned char>(text[pos + i]))) return 0;
  }
  return len;
}

bool IsValid(const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t len = SequenceAt(text, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

bool TextsValid(const Json::Value& value) {
  if (value.isString()) return IsValid(value.asString());
  if (value.isArray() || value.isObject()) {
    for (Json::ValueConstIterator it = value.begin(); it != value.end(); ++it) {
      // Array members have no name, so only object members have theirs checked.
      if (value.isObject() && !IsValid(it.name())) return false;
      if (!TextsValid(*it)) return false;
    }
  }
  return true;
}

}  // namespace

std::string ValidUtf8(const std::string& text) {
  if (IsValid(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t pos = 0; pos < text.size();) {
    const size_t len = SequenceAt(text, pos);
    if (len == 0) {
      out += kReplacement;
      // Only one byte is skipped, so a cut-off sequence E2 82 becomes two replacement characters,
      // since 82 alone starts nothing.
      ++pos;
    } else {
      out.append(text, pos, len);
      pos += len;
    }
  }
  return out;
}

bool MakeValidUtf8(Json::Value& value) {
  bool changed = false;
  if (value.isString()) {
    const std::string text = value.asString();
    if (!IsValid(text)) {
      value = Json::Value(ValidUtf8(text));
      changed = true;
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) changed = MakeValidUtf8(value[i]) || changed;
  } else if (value.isObject()) {
    // The names are copied first because renaming a member below removes and re-adds members of
    // the object being walked.
    const std::vector<std::string> names = value.getMemberNames();
    for (const std::string& name : names) {
      changed = MakeValidUtf8(value[name]) || changed;
      // The value was repaired just above, so the member moved under its new name is already
      // valid.
      if (!IsValid(name)) {
        Json::Value member;
        value.removeMember(name, &member);
        value[ValidUtf8(name)] = member;
        changed = true;
      }
    }
  }
  return changed;
}

std::string StyledString(const Json::Value& value) {
  if (TextsValid(value)) return value.toStyledString();
  Json::Value copy = value;
  MakeValidUtf8(copy);
  return copy.toStyledString();
}

}  // namespace BlJson
}  // namespace bl

// JSON text for peers and files: jsoncpp's styled rendering of a value whose texts
// are made valid UTF-8 first.
//
// jsoncpp writes every character above ASCII as a \u escape and decodes the bytes
// as UTF-8 to do so without checking them: a byte that starts no character takes
// the next byte with it ("\xd2" then "2" comes out as U+04B2), so a host name, a
// path or a serial with one stray byte reaches the peer with a character lost.
// Here each byte that belongs to no well-formed UTF-8 character becomes U+FFFD on
// its own before the writer sees the text; valid text, the layout and the escapes
// stay exactly as jsoncpp writes them, so the peer reads the same kind of text.
// Stateless functions; any thread; nothing fails or throws beyond allocation.
#pragma once

#include <json/json.h>

#include <string>

namespace bl {
namespace BlJson {

// `text` with every byte that is not part of a well-formed UTF-8 sequence (a stray
// continuation byte, a cut or overlong sequence, a surrogate, a value above
// U+10FFFF) replaced by U+FFFD; valid text and NUL bytes are kept as they are.
std::string ValidUtf8(const std::string& text);

// Applies ValidUtf8 to every text of `value`, member names included, at any
// depth. True when something was replaced.
bool MakeValidUtf8(Json::Value& value);

// Json::Value::toStyledString of `value` with its texts made valid first; the
// value itself is not changed.
std::string StyledString(const Json::Value& value);

}  // namespace BlJson
}  // namespace bl

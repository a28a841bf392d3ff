// JSON text with host data that is not valid UTF-8: every stray byte becomes one
// U+FFFD, the characters around it survive, and valid text is written exactly as
// jsoncpp writes it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "bl_json_text.h"

namespace {

// The UTF-8 bytes of U+FFFD. Each expected output below holds one copy per refused input byte.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Parses with jsoncpp's default reader. A parse failure is a non-fatal failure that prints the
// reader's errors and the text, and the root is still returned, so the caller's checks run on
// whatever was read.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << text;
  return root;
}

// One case: `what` labels the SCOPED_TRACE, `in` holds the raw bytes and `out` is the expected
// cleaned text. When `in` equals `out`, the input counts as valid.
struct Utf8Case {
  const char* what;
  std::string in;
  std::string out;
};

// The counts show that every byte of a cut or refused sequence gets its own replacement. For
// example, "\xE2\x82" then "A" gives two U+FFFD and the "A". In "\xC3\xC3\xA9", only the first
// lead byte is replaced, because the second starts a valid character. Literals such as "\xD2" "2"
// are split so the hex escape stops before the digit. The NUL case is built with an explicit
// length of 6 so the NUL and "z" are kept.
const Utf8Case kCases[] = {
    {"ASCII", "host-01 /data", "host-01 /data"},
    {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"the highest and a NUL", std::string("\xF4\x8F\xBF\xBF\0z", 6), std::string("\xF4\x8F\xBF\xBF\0z", 6)},
    {"lead byte before ASCII", "\xD2" "2", R + "2"},
    {"cut three-byte sequence before ASCII", "\xE2\x82" "A", R + R + "A"},
    {"cut four-byte sequence before ASCII", "\xF0\x9F\x98!", R + R + R + "!"},
    {"lead byte at the end", "ab\xC3", "ab" + R},
    {"stray continuation bytes", "\x80x\xBF", R + "x" + R},
    {"overlong slash", "\xC0\xAF/", R + R + "/"},
    {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
    {"surrogate", "\xED\xA0\x80", R + R + R},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
    {"bytes never used", "\xFE\xFF", R + R},
    {"lead before a lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
    {"Latin-1 name", "J\xF6rg", "J" + R + "rg"},
};

// Checks the cleaning function on its own, case by case.
TEST(BlJsonText, EachInvalidByteBecomesOneReplacement) {
  for (const Utf8Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bl::BlJson::ValidUtf8(c.in), c.out);
  }
}

// Puts the same text into a member, an array element and a nested member, writes it with
// StyledString and parses it back. Every position must hold the cleaned text, and the integer must
// be unharmed.
TEST(BlJsonText, StyledTextReadsBackWithEveryValidCharacter) {
  for (const Utf8Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Json::Value root;
    root["name"] = c.in;
    root["list"].append(c.in);
    root["list"].append(Json::Value(7));
    root["nested"]["path"] = c.in;
    const std::string text = bl::BlJson::StyledString(root);
    const Json::Value back = Parse(text);
    EXPECT_EQ(back["name"].asString(), c.out);
    EXPECT_EQ(back["list"][0].asString(), c.out);
    EXPECT_EQ(back["list"][1].asInt(), 7);
    EXPECT_EQ(back["nested"]["path"].asString(), c.out);
    if (c.in == c.out) {
      // Valid text: byte for byte what jsoncpp writes.
      EXPECT_EQ(text, root.toStyledString());
    }
    // StyledString cleans only its output; the Json::Value passed to it keeps the raw bytes.
    EXPECT_EQ(root["name"].asString(), c.in);  // the value itself is left alone
  }
}

// MakeValidUtf8 works in place and cleans member names at every depth as well as string values. It
// returns true only when it replaced something, so a second pass returns false.
TEST(BlJsonText, MemberNamesAreMadeValidToo) {
  Json::Value root;
  root["ok"] = "v";
  root["k\xD2" "2"]["inner\xFF"] = "x\xE2\x82" "A";
  EXPECT_TRUE(bl::BlJson::MakeValidUtf8(root));
  EXPECT_EQ(root["ok"].asString(), "v");
  ASSERT_TRUE(root.isMember("k" + R + "2"));
  EXPECT_EQ(root["k" + R + "2"]["inner" + R].asString(), "x" + R + R + "A");
  // The renamed member takes the place of the old name; the raw name does not remain as a second
  // member.
  EXPECT_FALSE(root.isMember("k\xD2" "2"));
  EXPECT_FALSE(bl::BlJson::MakeValidUtf8(root));  // nothing left to replace
}

}  // namespace

// Text buffer operations, as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bl_string.h"

namespace {

const size_t kNone = static_cast<size_t>(-1);

// An empty BlString has length 0 but size 1, and "abc" has length 3 and size 4, so GetSize is
// expected to be the length plus one. Building from null and calling SetString(nullptr) both give
// an empty string.
TEST(BlStringTest, ConstructionAndInvariants) {
  bl::BlString empty;
  EXPECT_EQ(empty.GetLength(), 0u);
  EXPECT_EQ(empty.GetSize(), 1u);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_STREQ(empty.GetString(), "");
  bl::BlString from_null(nullptr);
  EXPECT_TRUE(from_null.IsEmpty());
  bl::BlString s("abc");
  EXPECT_EQ(s.GetLength(), 3u);
  EXPECT_EQ(s.GetSize(), 4u);
  // The copy must have a buffer of its own: appending 'd' to it leaves s as "abc".
  bl::BlString copy(s);
  copy.AppendChar('d');
  EXPECT_STREQ(s.GetString(), "abc");
  EXPECT_STREQ(copy.GetString(), "abcd");
  s = copy;
  EXPECT_TRUE(s == "abcd");
  s.SetString(nullptr);
  EXPECT_TRUE(s.IsEmpty());
}

// Format must take results of any length (here 5000 characters) and must replace the old contents
// rather than append to them.
TEST(BlStringTest, FormatOfAnyLength) {
  bl::BlString s;
  std::string big(5000, 'x');
  s.Format("%s", big.c_str());
  EXPECT_EQ(s.GetLength(), 5000u);
  EXPECT_EQ(std::string(s.GetString()), big);
  // Several arguments after the first pass: the second pass must see them again.
  std::string mid(1500, 'y');
  // The expected text is 3 + 1500 + 6 + 2 = 1511 characters.
  s.Format("%d|%s|%s|%d", 42, mid.c_str(), "tail", -7);
  EXPECT_EQ(std::string(s.GetString()), "42|" + mid + "|tail|-7");
  // An empty result must leave the string empty, with nothing left over from the previous Format.
  s.Format("%s", "");
  EXPECT_TRUE(s.IsEmpty());
  s.SetString("in");
  // QuoteSelf wraps the current contents in double quotes, so the length goes from 2 to 4.
  s.QuoteSelf();
  EXPECT_STREQ(s.GetString(), "\"in\"");
}

// The 31 high bytes 0xC0 to 0xDE follow the ASCII part and must come through both case changes
// unchanged.
TEST(BlStringTest, CaseChangesOnlyAsciiLetters) {
  std::string text = "AZaz09-";
  for (int c = 0xC0; c <= 0xDE; ++c) text += static_cast<char>(c);
  bl::BlString lower(text.c_str());
  lower.ToLowerCase();
  bl::BlString upper(text.c_str());
  upper.ToUpperCase();
  // substr(7) skips the seven ASCII characters "AZaz09-", so only those are expected to change.
  std::string want_lower = "azaz09-" + text.substr(7);
  std::string want_upper = "AZAZ09-" + text.substr(7);
  EXPECT_EQ(std::string(lower.GetString()), want_lower);
  EXPECT_EQ(std::string(upper.GetString()), want_upper);
}

// Replacing with '\0' ends the C string at the first newline, but GetLength still reports 12, so
// the stored length and strlen can differ afterwards.
TEST(BlStringTest, ReplaceCharByNulKeepsTheLength) {
  bl::BlString s("first\nsecond");
  s.ReplaceChar('\n', '\0');
  EXPECT_STREQ(s.GetString(), "first");
  EXPECT_EQ(s.GetLength(), 12u);
}

TEST(BlStringTest, ReplaceSubStr) {
  struct Case {
    const char* text;
    const char* old_str;
    const char* new_str;
    bool ok;
    const char* want;
  } cases[] = {
      {"a-b-c", "-", "+", true, "a+b+c"},
      {"aaaa", "aa", "b", true, "bb"},
      {"abcabc", "abc", "", true, ""},
      {"xyz", "q", "r", true, "xyz"},
      {"aXbXXXXc", "XX", "X", true, "aXbXc"},  // searched again from the start
      {"abc", "b", "bb", false, "abc"},  // replacement holds the search text
      {"abc", "", "z", false, "abc"},  // empty search text
      {"abc", nullptr, "z", false, "abc"},
      {"a.b", ".", nullptr, true, "ab"},
  };
  // Each row also checks GetLength against strlen of the result. "aXbXXXXc" shrinks to "aXbXXc"
  // and then to "aXbXc" because the search restarts after each replacement. The call is refused
  // when the replacement contains the search text, or when the search text is empty or null. A
  // null replacement acts as empty, so "a.b" becomes "ab".
  for (const auto& c : cases) {
    bl::BlString s(c.text);
    EXPECT_EQ(s.ReplaceSubStr(c.old_str, c.new_str), c.ok) << c.text;
    EXPECT_STREQ(s.GetString(), c.want) << c.text;
    EXPECT_EQ(s.GetLength(), strlen(c.want));
  }
}

// Each character of ",;" splits the text. Empty fields are kept, so "a,,b" gives three pieces, a
// trailing delimiter adds an empty last piece, and empty text gives none. The call fails when the
// pieces do not fit: "a,b,c" needs 3 with capacity 2.
TEST(BlStringTest, SplitAtDelimiters) {
  struct Case {
    const char* text;
    size_t capacity;
    bool ok;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b", 8, true, {"a", "", "b"}},
      {"a,b,", 8, true, {"a", "b", ""}},
      {"whole", 8, true, {"whole"}},
      {"", 8, true, {}},
      {"a,b,c", 2, false, {}},
      {"whole", 0, false, {}},
      {"a;b,c", 8, true, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    bl::BlString s(c.text);
    bl::BlString pieces[8];
    // n goes in as the capacity of pieces and comes back as the number of pieces.
    size_t n = c.capacity;
    EXPECT_EQ(s.Split(",;", pieces, &n), c.ok) << c.text;
    if (!c.ok) continue;
    ASSERT_EQ(n, c.pieces.size()) << c.text;
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(std::string(pieces[i].GetString()), c.pieces[i]) << c.text;
  }
  // Counting only.
  bl::BlString s("1,2,3,4");
  // With a null array Split only counts the pieces, even from a capacity of 0.
  size_t n = 0;
  EXPECT_TRUE(s.Split(",", nullptr, &n));
  EXPECT_EQ(n, 4u);
  n = 0;
  EXPECT_TRUE(bl::BlString("solo").Split(",", nullptr, &n));
  EXPECT_EQ(n, 1u);
}

// The end index is inclusive: {0,2} gives "abc" and {5,5} gives "f". An end past the text is
// clamped, so {2,100} gives "cdef". A start past the text, a start after the end, or kNone as the
// end gives an empty result. In every case the old "old" is replaced.
TEST(BlStringTest, GetSubstringClampsItsIndexes) {
  struct Case {
    size_t start, end;
    const char* want;
  } cases[] = {
      {0, 2, "abc"}, {2, 100, "cdef"}, {100, 200, ""}, {3, 1, ""}, {0, kNone, ""}, {5, 5, "f"},
  };
  bl::BlString s("abcdef");
  for (const auto& c : cases) {
    bl::BlString sub("old");
    s.GetSubstring(sub, c.start, c.end);
    EXPECT_STREQ(sub.GetString(), c.want) << c.start << ".." << c.end;
  }
}

// The Find* methods return zero-based indexes, or kNone when nothing matches. Find returns a
// pointer into the text at the match, or null. StartWith is false for an empty prefix, a null
// prefix or a prefix longer than the text. BeginsWith and EndsWith are false on an empty string,
// even for '\0'.
TEST(BlStringTest, SearchAndCompare) {
  bl::BlString s("path/to/file.txt");
  EXPECT_EQ(s.FindChar('/'), 4u);
  EXPECT_EQ(s.FindLast('/'), 7u);
  EXPECT_EQ(s.FindChar('#'), kNone);
  EXPECT_EQ(s.FindOneOf(".#"), 12u);
  EXPECT_EQ(s.FindOneOf("#!"), kNone);
  EXPECT_STREQ(s.Find("to"), "to/file.txt");
  EXPECT_EQ(s.Find("zz"), nullptr);
  EXPECT_TRUE(s.StartWith("path/"));
  EXPECT_FALSE(s.StartWith(""));
  EXPECT_FALSE(s.StartWith(nullptr));
  EXPECT_FALSE(bl::BlString("ab").StartWith("abc"));
  EXPECT_TRUE(s.BeginsWith('p'));
  EXPECT_TRUE(s.EndsWith('t'));
  EXPECT_FALSE(bl::BlString().BeginsWith('\0'));
  EXPECT_FALSE(bl::BlString().EndsWith('\0'));
  // The cast picks the const char* overload of IsEqualTo, because there is also an overload taking
  // a BlString pointer.
  EXPECT_FALSE(s.IsEqualTo(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(s.IsEqualTo("path/to/file.txt"));
  bl::BlString other("path/to/file.txt");
  EXPECT_TRUE(s.IsEqualTo(&other));
  EXPECT_TRUE(bl::BlString("abc") < bl::BlString("abd"));
  EXPECT_FALSE(bl::BlString("abd") < bl::BlString("abc"));
  EXPECT_EQ(s[0], 'p');
}

TEST(BlStringTest, EditingOperations) {
  bl::BlString s("a b\tc");
  s.RemoveChars(" \t", 2);
  EXPECT_STREQ(s.GetString(), "abc");
  s.AppendString("de");
  // Appending null and appending '\0' must both leave "abcdef" unchanged.
  s += nullptr;
  s += "f";
  s.AppendChar('\0');
  EXPECT_STREQ(s.GetString(), "abcdef");
  // Remove(1, 2) drops "bc" from "abcdef". Remove(3, 2) on "adef" fails because only one character
  // starts at index 3. A zero count at index 4, the end, succeeds.
  EXPECT_TRUE(s.Remove(1, 2));
  EXPECT_STREQ(s.GetString(), "adef");
  EXPECT_FALSE(s.Remove(3, 2));
  EXPECT_TRUE(s.Remove(4, 0));
  // Truncate removes characters from the end: one from "adef" leaves "ade", and a count above the
  // length empties the string.
  s.Truncate(1);
  EXPECT_STREQ(s.GetString(), "ade");
  s.Truncate(10);
  EXPECT_TRUE(s.IsEmpty());
  s.SetString("abc");
  s.ResizeBuffer(8);
  EXPECT_EQ(s.GetSize(), 8u);
  EXPECT_STREQ(s.GetString(), "abc");
  // A 2-byte buffer holds one character and its terminator, so only "a" remains.
  s.ResizeBuffer(2);
  EXPECT_STREQ(s.GetString(), "a");
}

}  // namespace

// Number-text conversions, encoders, regular expressions and time texts. The time
// zone is fixed (central European rules written out, so no zone database is needed).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>
#include <string>

#include "bl_regex.h"
#include "bl_time.h"
#include "bl_util.h"

namespace {

using bl::BlUtil;

// BlStringToNum reads a leading number after blanks and stops at the first non-digit, giving 0
// when there is none; ints out of range clamp to INT_MAX or INT_MIN, "-1" read as unsigned long
// wraps to ULONG_MAX, and for std::string it returns the first blank-separated word, or an empty
// text for blanks alone.
TEST(BlUtilTest, StringToNum) {
  struct Case {
    const char* text;
    int want;
  } ints[] = {{" 42 ", 42}, {"42abc", 42}, {"abc", 0}, {"", 0}, {"   ", 0}, {"-17", -17},
              {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"+5", 5}};
  for (const auto& c : ints) EXPECT_EQ(BlUtil::BlStringToNum<int>(c.text), c.want) << c.text;
  EXPECT_EQ(BlUtil::BlStringToNum<unsigned long>("18446744073709551615"), ULONG_MAX);
  EXPECT_EQ(BlUtil::BlStringToNum<unsigned long>("-1"), ULONG_MAX);
  EXPECT_EQ(BlUtil::BlStringToNum<unsigned long long>(" 123456789012"), 123456789012ULL);
  EXPECT_EQ(BlUtil::BlStringToNum<std::string>("  first second"), "first");
  EXPECT_EQ(BlUtil::BlStringToNum<std::string>("   "), "");
}

// Unlike BlStringToNum, BlParseInt accepts only an optional sign and digits with blanks around
// them, inside [min, max] inclusive: "0" fails against min 1, "65536" against max 65535, trailing
// text or inner blanks fail, and LLONG_MAX parses while one more overflows; on each failure value
// stays 0.
TEST(BlUtilTest, ParseIntTakesOnlyWholeNumbersInRange) {
  const struct {
    const char* text;
    long long min, max;
    bool ok;
    long long value;
  } cases[] = {
      {"9000", 1, 65535, true, 9000},       {" 42\t", 0, 100, true, 42},
      {"+7", 0, 10, true, 7},               {"-3", -5, 5, true, -3},
      {"0", 1, 65535, false, 0},            {"65536", 1, 65535, false, 0},
      {"abc", 0, 10, false, 0},             {"12abc", 0, 100, false, 0},
      {"1 2", 0, 100, false, 0},            {"", 0, 10, false, 0},
      {"-", -5, 5, false, 0},               {" ", 0, 10, false, 0},
      {"9223372036854775807", 0, LLONG_MAX, true, LLONG_MAX},
      {"9223372036854775808", 0, LLONG_MAX, false, 0},
      {"-9223372036854775808", LLONG_MIN, 0, true, LLONG_MIN},
      {"99999999999999999999", 0, LLONG_MAX, false, 0},
  };
  for (const auto& c : cases) {
    long long value = 0;
    EXPECT_EQ(c.ok, bl::BlUtil::BlParseInt(c.text, c.min, c.max, &value)) << c.text;
    EXPECT_EQ(c.value, value) << c.text;
  }
}

TEST(BlUtilTest, NumToString) {
  EXPECT_EQ(BlUtil::BlNumToString<int>(-7), "-7");
  EXPECT_EQ(BlUtil::BlNumToString<int>(0), "0");
  EXPECT_EQ(BlUtil::BlNumToString<long>(-9000000000L), "-9000000000");
  EXPECT_EQ(BlUtil::BlNumToString<unsigned long>(ULONG_MAX), "18446744073709551615");
  EXPECT_EQ(BlUtil::BlNumToString<unsigned long long>(1234567ULL), "1234567");
}

// BlUrlEncode turns a space and each of tab, LF, CR, VT and FF into '+', and writes other bytes,
// including '-', '_' and '.', as uppercase %XX; BlPathEscape puts a backslash before blanks and
// colons; BlHexToString gives two digits per byte in the case chosen by its flag; BlToUUID2 drops
// the dashes.
TEST(BlUtilTest, Encoders) {
  EXPECT_EQ(BlUtil::BlUrlEncode("a b/c"), "a+b%2Fc");
  EXPECT_EQ(BlUtil::BlUrlEncode("x\t\n\r\v\fy"), "x+++++y");
  EXPECT_EQ(BlUtil::BlUrlEncode("\xC3\xA9-_."), "%C3%A9%2D%5F%2E");
  EXPECT_EQ(BlUtil::BlPathEscape("/mnt/my disk:1"), "/mnt/my\\ disk\\:1");
  const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
  EXPECT_EQ(BlUtil::BlHexToString(bytes, 4, false), "00ab7fff");
  EXPECT_EQ(BlUtil::BlHexToString(bytes, 4, true), "00AB7FFF");
  EXPECT_EQ(BlUtil::BlHexToString(bytes, 0, true), "");
  EXPECT_EQ(BlUtil::BlToUUID2("12345678-9abc-def0-1234-56789abcdef0"), "123456789abcdef0123456789abcdef0");
}

// Unanchored patterns match anywhere in the text; malformed patterns such as an unclosed group or
// brace give false rather than an error.
TEST(BlRegexTest, MatchConent) {
  struct Case {
    const char* content;
    const char* pattern;
    bool want;
  } cases[] = {
      {"abc123", "[0-9]+", true},  {"abc", "^[0-9]+$", false}, {"eth0:1", "^eth[0-9]+(:[0-9]+)?$", true},
      {"abc", "(ab", false},        {"", "^$", true},           {"x", "a{1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bl::BlRegex::MatchConent(c.content, c.pattern), c.want) << c.pattern;
}

// The POSIX TZ rule gives UTC+1, and summer time one hour more from the last Sunday of March at
// 02:00 to the last Sunday of October at 03:00; tzset re-reads TZ, and TearDown restores or unsets
// it so that later tests see the original zone.
class BlTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    _had_tz = old != nullptr;
    if (_had_tz) _old_tz = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (_had_tz) {
      setenv("TZ", _old_tz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, so TearDown unsets rather than setting an empty value.
  bool _had_tz = false;
  std::string _old_tz;
};

// Conversions truncate toward zero: 1999 µs is 1 ms and -1500 ms is -1 s. Then 2 s + 500 ms - 250
// ms is 2250 ms, and dividing one time by another gives a double ratio (2250 / 1125 = 2.0).
TEST_F(BlTimeTest, UnitsAndTruncation) {
  EXPECT_EQ(bl::BlTime::MicroSeconds(1999).ToMilliSeconds(), 1);
  EXPECT_EQ(bl::BlTime::MilliSeconds(-1500).ToSeconds(), -1);
  EXPECT_EQ(bl::BlTime::Seconds(3).ToMicroSeconds(), 3000000);
  EXPECT_EQ(bl::BlTime::MilliSeconds(7).ToMicroSeconds(), 7000);
  bl::BlTime t = bl::BlTime::Seconds(2);
  t += bl::BlTime::MilliSeconds(500);
  t -= bl::BlTime::MilliSeconds(250);
  EXPECT_EQ(t.ToMilliSeconds(), 2250);
  EXPECT_EQ((-t).ToMilliSeconds(), -2250);
  EXPECT_DOUBLE_EQ(t / bl::BlTime::MilliSeconds(1125), 2.0);
  EXPECT_EQ((t * 2).ToMilliSeconds(), 4500);
  EXPECT_EQ((t * 0.5).ToMilliSeconds(), 1125);
  // The cast selects the integer division overload: 2250 / 3 = 750 ms, and then 2250 × 4 / 2.0 =
  // 4500.
  EXPECT_EQ((t / static_cast<int64_t>(3)).ToMilliSeconds(), 750);
  t *= 4;
  t /= 2.0;
  EXPECT_EQ(t.ToMilliSeconds(), 4500);
  EXPECT_TRUE(bl::BlTime(1) < bl::BlTime(2));
  EXPECT_TRUE(bl::BlTime(2) >= bl::BlTime(2));
  EXPECT_TRUE(bl::BlTime(2) != bl::BlTime(3));
  EXPECT_EQ(bl::BlTime().ToMicroSeconds(), 0);
}

TEST_F(BlTimeTest, ClocksAdvance) {
  // Just after the real-time clock's second has ticked, where the whole-second
  // local time (read from the kernel's coarse clock) most often still shows the
  // second before.
  const int64_t start = bl::BlTime::Now(bl::BlTime::REALTIME).ToSeconds();
  // Polls in 1 ms sleeps until the real-time seconds change, so the readings below begin just
  // after a tick.
  while (bl::BlTime::Now(bl::BlTime::REALTIME).ToSeconds() == start) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  bl::BlTime mono1 = bl::BlTime::Now(bl::BlTime::MONOTONIC);
  bl::BlTime real = bl::BlTime::Now(bl::BlTime::REALTIME);
  // Divided by 10,000,000 to compare in seconds, so GetLocalTime counts 100 ns units.
  const int64_t local = static_cast<int64_t>(bl::BlTime::GetLocalTime() / 10000000);
  const int64_t real_after = bl::BlTime::Now(bl::BlTime::REALTIME).ToSeconds();
  bl::BlTime mono2 = bl::BlTime::Now(5);  // any non-zero value is the monotonic clock
  EXPECT_GT(mono1.ToMicroSeconds(), 0);
  EXPECT_GE(mono2, mono1);
  // 1600000000 seconds is a bound that a wall clock passes, and the next check expects the
  // monotonic reading to be below the wall clock's.
  EXPECT_GT(real.ToSeconds(), 1600000000);
  EXPECT_LT(mono2.ToSeconds(), real.ToSeconds());
  std::string now = bl::BlTime::GetTimeString();
  ASSERT_EQ(now.size(), 19u);
  EXPECT_EQ(now[10], ' ');
  EXPECT_TRUE(bl::BlRegex::MatchConent(now, "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"));
  // Compared with 99 times the real-time microseconds, which a count in 100 ns units passes with
  // slack.
  EXPECT_GT(bl::BlTime::GetUtcTime(), static_cast<uint64_t>(real.ToMicroSeconds()) * 99);
  // Whichever of the two clocks ticks first, they agree within a second.
  EXPECT_GE(local, real.ToSeconds() - 1);
  EXPECT_LE(local, real_after + 1);
}

// Adding 999999 µs shows that date texts truncate the fraction; 0 s reads 01:00 local in winter
// and 1719792000 (00:00 UTC) reads 02:00 in summer. Str2Time parses the local text back to whole
// seconds, and FormatTime of the seconds equals ToUtcTime of the local text, so FormatTime writes
// UTC.
TEST_F(BlTimeTest, DateTexts) {
  struct Case {
    int64_t seconds;
    const char* local;
    int day;
  } cases[] = {
      {0, "1970-01-01 01:00:00", 1},
      {1719792000, "2024-07-01 02:00:00", 1},     // summer time
      {1735689599, "2025-01-01 00:59:59", 1},     // winter time
      {1709251199, "2024-03-01 00:59:59", 1},
      {1709164800, "2024-02-29 01:00:00", 29},
  };
  for (const auto& c : cases) {
    bl::BlTime t = bl::BlTime::Seconds(c.seconds) + bl::BlTime::MicroSeconds(999999);
    EXPECT_EQ(t.ToDateTime(), c.local) << c.seconds;
    EXPECT_EQ(t.ToMilliDateTime(), c.local);
    EXPECT_EQ(t.GetDay(), c.day) << c.seconds;
    EXPECT_EQ(bl::BlTime::Str2Time(c.local, "%Y-%m-%d %H:%M:%S"), static_cast<uint64_t>(c.seconds));
    EXPECT_EQ(bl::BlTime::FormatTime(static_cast<uint64_t>(c.seconds), "%Y-%m-%d %H:%M:%S"),
              bl::BlTime::ToUtcTime(c.local));
  }
  EXPECT_EQ(bl::BlTime::ToUtcTime("2024-07-01 02:00:00"), "2024-07-01 00:00:00");
  EXPECT_EQ(bl::BlTime::ToUtcTime("2024-12-31 23:30:00"), "2024-12-31 22:30:00");
  EXPECT_EQ(bl::BlTime::FormatTime(86400, "%d/%m/%Y"), "02/01/1970");
  // An empty text gives 0.
  EXPECT_EQ(bl::BlTime::Str2Time("", "%Y"), 0u);
  // Midnight of 1 February 2024 local is 23:00 UTC on 31 January: 1706745600 - 3600 = 1706742000.
  EXPECT_EQ(bl::BlTime::Str2Time("01.02.2024", "%d.%m.%Y"), 1706742000u);
  // Text that does not match the format still gives one defined value every time.
  EXPECT_EQ(bl::BlTime::ToUtcTime("garbage"), bl::BlTime::ToUtcTime("garbage"));
}

}  // namespace

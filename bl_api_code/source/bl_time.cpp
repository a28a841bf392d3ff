/*
 * Converts between microsecond time values, local and UTC date text, and epoch seconds, using the
 * C library's reentrant conversions. Now reads either the wall clock or the monotonic clock as
 * microseconds. The date-text methods take whole seconds from that value and print them with the
 * shared kDateFormat. Parsing goes through ParseLocal, which reads the text as local time.
 */
#include "bl_time.h"

#include <sys/time.h>
#include <time.h>

#include <cstring>

namespace bl {

namespace {

const char kDateFormat[] = "%Y-%m-%d %H:%M:%S";

std::string LocalDateText(time_t seconds) {
  struct tm tm_value;
  memset(&tm_value, 0, sizeof(tm_value));
  char buffer[32] = {0};
  // If the seconds cannot be converted, the result is an empty string.
  if (localtime_r(&seconds, &tm_value) == nullptr) return std::string();
  strftime(buffer, sizeof(buffer), kDateFormat, &tm_value);
  return buffer;
}

// Parses at most the first 127 characters of `text` as local time. The fields are
// zeroed first so that text not matching the format gives a defined value.
time_t ParseLocal(const std::string& text, const char* format) {
  std::string head = text.substr(0, 127);
  struct tm tm_value;
  memset(&tm_value, 0, sizeof(tm_value));
  strptime(head.c_str(), format, &tm_value);
  // With -1, mktime works out for that date whether daylight saving applies, rather than taking
  // standard time from the zeroed field.
  tm_value.tm_isdst = -1;
  return mktime(&tm_value);
}

}  // namespace

// Any clock other than REALTIME reads the monotonic clock, whose count starts from an unspecified
// point, not the epoch. A failed read gives -1.
BlTime BlTime::Now(int clock) {
  if (clock == REALTIME) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return BlTime(-1);
    return BlTime(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec);
  }
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return BlTime(-1);
  // The nanoseconds are truncated; 1 s and 999,999 ns gives 1,000,999 µs.
  return BlTime(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

std::string BlTime::GetTimeString() { return Now(REALTIME).ToDateTime(); }

// Integer division drops the sub-second part and truncates toward zero, so -1.5 s prints as -1 s.
std::string BlTime::ToDateTime() const { return LocalDateText(static_cast<time_t>(_usec / 1000000)); }

std::string BlTime::ToMilliDateTime() const { return ToDateTime(); }

int BlTime::GetDay() const {
  time_t seconds = static_cast<time_t>(_usec / 1000000);
  struct tm tm_value;
  memset(&tm_value, 0, sizeof(tm_value));
  if (localtime_r(&seconds, &tm_value) == nullptr) return 0;
  return tm_value.tm_mday;
}

uint64_t BlTime::GetUtcTime() { return static_cast<uint64_t>(Now(REALTIME).ToMicroSeconds()) * 100; }

uint64_t BlTime::GetLocalTime() {
  time_t now = time(nullptr);
  struct tm tm_value;
  memset(&tm_value, 0, sizeof(tm_value));
  localtime_r(&now, &tm_value);
  // mktime undoes localtime_r here, so the result is the current epoch seconds times 10,000,000.
  return static_cast<uint64_t>(mktime(&tm_value)) * 10000000;
}

std::string BlTime::ToUtcTime(const std::string& local_time) {
  // The text is read as local time and printed in UTC; in a zone one hour ahead, 10:00:00 becomes
  // 09:00:00.
  time_t seconds = ParseLocal(local_time, kDateFormat);
  struct tm tm_value;
  memset(&tm_value, 0, sizeof(tm_value));
  char buffer[64] = {0};
  if (gmtime_r(&seconds, &tm_value) == nullptr) return std::string();
  strftime(buffer, sizeof(buffer), kDateFormat, &tm_value);
  return buffer;
}

std::string BlTime::FormatTime(uint64_t time, const std::string& format) {
  time_t seconds = static_cast<time_t>(time);
  struct tm tm_value;
  memset(&tm_value, 0, sizeof(tm_value));
  if (gmtime_r(&seconds, &tm_value) == nullptr) return std::string();
  char buffer[128] = {0};
  // Output longer than the 128-byte buffer, and empty output, both give an empty string.
  if (strftime(buffer, sizeof(buffer), format.c_str(), &tm_value) == 0) return std::string();
  return buffer;
}

uint64_t BlTime::Str2Time(const std::string& time, const std::string& formart) {
  if (time.empty()) return 0;
  // Text that does not match leaves zeroed fields, which mktime normalizes. A mktime result of -1
  // becomes the largest uint64_t value through the cast.
  time_t seconds = ParseLocal(time, formart.c_str());
  return static_cast<uint64_t>(seconds);
}

}  // namespace bl

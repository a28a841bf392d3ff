// A point or span of time in microseconds, with the clocks and date texts the logs,
// the link's time-outs and its send limits use.
//
// A plain value, copied freely; all calendar conversions use the thread-safe forms
// of the system library. Local-time conversions follow the process's TZ.
#pragma once

#include <cstdint>
#include <string>

namespace bl {

class BlTime {
 public:
  enum Clock { REALTIME = 0, MONOTONIC = 1 };

  BlTime() : _usec(0) {}
  explicit BlTime(int64_t usec) : _usec(usec) {}

  // -1 microseconds when the clock cannot be read. Any value other than REALTIME
  // reads the monotonic clock.
  static BlTime Now(int clock = REALTIME);
  static BlTime Seconds(int64_t t) { return BlTime(t * 1000000); }
  static BlTime MilliSeconds(int64_t t) { return BlTime(t * 1000); }
  static BlTime MicroSeconds(int64_t t) { return BlTime(t); }

  int64_t ToSeconds() const { return _usec / 1000000; }
  int64_t ToMilliSeconds() const { return _usec / 1000; }
  int64_t ToMicroSeconds() const { return _usec; }

  // Current local time as "%Y-%m-%d %H:%M:%S".
  static std::string GetTimeString();
  std::string ToDateTime() const;
  std::string ToMilliDateTime() const;
  // Local day of the month, 1 to 31.
  int GetDay() const;

  static uint64_t GetUtcTime();
  static uint64_t GetLocalTime();
  // The UTC date text of the instant a local date text names.
  static std::string ToUtcTime(const std::string& local_time);
  // UTC calendar time of `time` seconds under a strftime format; empty on failure.
  static std::string FormatTime(uint64_t time, const std::string& format);
  // Seconds since the epoch of a local time text under a strptime format; 0 for
  // an empty text.
  static uint64_t Str2Time(const std::string& time, const std::string& formart);

  BlTime operator-() const { return BlTime(-_usec); }
  BlTime operator-(const BlTime& t) const { return BlTime(_usec - t._usec); }
  BlTime operator+(const BlTime& t) const { return BlTime(_usec + t._usec); }
  BlTime& operator+=(const BlTime& t) {
    _usec += t._usec;
    return *this;
  }
  BlTime& operator-=(const BlTime& t) {
    _usec -= t._usec;
    return *this;
  }
  bool operator<(const BlTime& t) const { return _usec < t._usec; }
  bool operator<=(const BlTime& t) const { return _usec <= t._usec; }
  bool operator>(const BlTime& t) const { return _usec > t._usec; }
  bool operator>=(const BlTime& t) const { return _usec >= t._usec; }
  bool operator==(const BlTime& t) const { return _usec == t._usec; }
  bool operator!=(const BlTime& t) const { return _usec != t._usec; }
  double operator/(const BlTime& t) const { return static_cast<double>(_usec) / static_cast<double>(t._usec); }
  BlTime operator*(int n) const { return BlTime(_usec * n); }
  BlTime operator*(int64_t n) const { return BlTime(_usec * n); }
  BlTime operator*(double n) const { return BlTime(static_cast<int64_t>(static_cast<double>(_usec) * n)); }
  BlTime operator/(int n) const { return BlTime(_usec / n); }
  BlTime operator/(int64_t n) const { return BlTime(_usec / n); }
  BlTime operator/(double n) const { return BlTime(static_cast<int64_t>(static_cast<double>(_usec) / n)); }
  BlTime& operator*=(int n) { return *this = *this * n; }
  BlTime& operator*=(int64_t n) { return *this = *this * n; }
  BlTime& operator*=(double n) { return *this = *this * n; }
  BlTime& operator/=(int n) { return *this = *this / n; }
  BlTime& operator/=(int64_t n) { return *this = *this / n; }
  BlTime& operator/=(double n) { return *this = *this / n; }

 private:
  int64_t _usec;
};

}  // namespace bl

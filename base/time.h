// Wall-clock time as the saved files and the API show it: an instant with nanoseconds and the
// zone offset it is shown in. The zero value is the year-1 instant in UTC, written
// "0001-01-01T00:00:00Z", and reads back as zero.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  Time() = default;

  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time FromUnixNanos(std::int64_t nanos);
  // Parses RFC 3339 with optional fractional seconds ("2026-03-05T14:07:00.5+01:00").
  static Result<Time> Parse(std::string_view text);

  bool isZero() const { return sec_ == 0 && nsec_ == 0; }
  std::int64_t unix() const;      // whole seconds since 1970, floored
  std::int64_t unixNanos() const; // saturates outside about 1678..2262
  std::int32_t nanos() const { return nsec_; }
  int offsetSeconds() const { return offset_; }

  // The same instant shown in the machine's local zone, in UTC, or at a fixed offset.
  Time local() const;
  Time utc() const;
  Time inOffset(int offsetSeconds) const;

  // Calendar fields in the shown zone.
  int hour() const;
  std::string date() const;  // "YYYY-MM-DD"
  // hh:mm:ss on the shown date plus `days`, in the same shown zone.
  Time atClock(int days, int hour, int minute = 0, int second = 0) const;

  Time add(Duration d) const;
  Duration sub(const Time& earlier) const;  // saturating

  // RFC 3339 with nanoseconds, trailing zeros dropped, "Z" for UTC (the saved-file form).
  std::string rfc3339() const;
  // "YYYY-MM-DD HH:MM" in the shown zone.
  std::string dateMinute() const;
  // "YYYY/MM/DD HH:MM:SS" in the shown zone (the process log prefix).
  std::string logStamp() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  bool before(const Time& o) const { return *this < o; }
  bool after(const Time& o) const { return *this > o; }

 private:
  std::int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;  // 0..999,999,999
  std::int32_t offset_ = 0;  // shown zone, seconds east of UTC
};

// The source of wall-clock time. Everything with a time rule asks a Clock, so tests can move
// time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

// The real clock; times come out in the local zone.
Clock& systemClock();


// Compact duration text: "15s", "1m0s", "1m30s", "1h2m3s", "42.5s", "1.5ms", "0s".
std::string formatDuration(Duration d);

}  // namespace base

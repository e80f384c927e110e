#include "base/time.h"

#include <cmath>

#include <fmt/format.h>

#include "base/platform/zone.h"

namespace base {
namespace {

using namespace std::chrono;

constexpr std::int64_t kUnixToInternal = 62135596800;  // seconds from year 1 to 1970
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil civil(std::int64_t internalSeconds, int offset) {
  std::int64_t s = internalSeconds - kUnixToInternal + offset;
  // Rounds down, where plain division would round towards zero: s = -1 gives day -1 and rem 86399,
  // which is 23:59:59 on 31 December 1969.
  std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  std::int64_t rem = s - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
               unsigned(rem / 3600), unsigned(rem / 60 % 60), unsigned(rem % 60)};
}

// Checks its own bounds, so a text that is too short yields false. After a failure, out may hold
// part of the number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  // Brings nanos into 0 to 999,999,999 and carries the rest: 5 seconds and -1 nanosecond become 4
  // seconds and 999,999,999.
  seconds += nanos / kNanosPerSec;
  nanos %= kNanosPerSec;
  if (nanos < 0) {
    nanos += kNanosPerSec;
    --seconds;
  }
  t.sec_ = seconds + kUnixToInternal;
  t.nsec_ = nanos;
  return t;
}

Time Time::FromUnixNanos(std::int64_t nanos) {
  std::int64_t s = nanos / kNanosPerSec;
  // Negative for times before 1970, as the remainder takes the sign of nanos; FromUnix corrects
  // that.
  std::int64_t n = nanos % kNanosPerSec;
  return FromUnix(s, static_cast<std::int32_t>(n));
}

std::int64_t Time::unix() const { return sec_ - kUnixToInternal; }

std::int64_t Time::unixNanos() const {
  std::int64_t s = unix();
  // One second short of the limit, so adding nsec_ cannot overflow. Times beyond it are pinned to
  // the ends of the range.
  constexpr std::int64_t kMax = INT64_MAX / kNanosPerSec - 1;
  if (s > kMax) return INT64_MAX;
  if (s < -kMax) return INT64_MIN;
  return s * kNanosPerSec + nsec_;
}

Time Time::local() const {
  Time t = *this;
  t.offset_ = isZero() ? 0 : platform::localOffsetSeconds(unix());
  return t;
}

Time Time::utc() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::inOffset(int offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

int Time::hour() const { return static_cast<int>(civil(sec_, offset_).hour); }

std::string Time::date() const {
  Civil c = civil(sec_, offset_);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

Time Time::atClock(int days, int h, int m, int s) const {
  std::int64_t local = sec_ + offset_;
  // Counts days in local time, rounding down as civil() does. At offset 3600, 23:30 UTC is already
  // 00:30 of the next day, so atClock(0, 8, 0, 0) gives 08:00 of that next day, or 07:00 UTC. The
  // offset is kept, not looked up again for the new day.
  std::int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  Time t;
  t.sec_ = (day + days) * 86400 + h * 3600 + m * 60 + s - offset_;
  t.offset_ = offset_;
  return t;
}

Time Time::add(Duration d) const {
  Time t = *this;
  std::int64_t n = d.count();
  t.sec_ += n / kNanosPerSec;
  // Both terms are under a second in size, so one carry is enough: 200,000,000 less half a second
  // is -300,000,000, which becomes 700,000,000 with one second fewer.
  std::int64_t ns = t.nsec_ + n % kNanosPerSec;
  if (ns >= kNanosPerSec) {
    ns -= kNanosPerSec;
    ++t.sec_;
  } else if (ns < 0) {
    ns += kNanosPerSec;
    --t.sec_;
  }
  t.nsec_ = static_cast<std::int32_t>(ns);
  return t;
}

Duration Time::sub(const Time& earlier) const {
  std::int64_t ds = sec_ - earlier.sec_;
  // Differences too large for a Duration end at its maximum or minimum instead of overflowing.
  constexpr std::int64_t kMax = INT64_MAX / kNanosPerSec - 1;
  if (ds > kMax) return Duration::max();
  if (ds < -kMax) return Duration::min();
  return Duration(ds * kNanosPerSec + (nsec_ - earlier.nsec_));
}

namespace {

// Writes `value` as `width` decimal digits at `p`, with leading zeros; returns the end.
char* putDigits(char* p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
  return p + width;
}

}  // namespace

std::string Time::rfc3339() const {
  Civil c = civil(sec_, offset_);
  // Written by hand for the years of four digits: the assistant writes every chat's time in
  // this form at each of its passes, and the formatting library cost more than the walk.
  if (c.year >= 0 && c.year <= 9999 && offset_ > -100 * 3600 && offset_ < 100 * 3600) {
    char buf[40];
    char* p = putDigits(buf, static_cast<unsigned>(c.year), 4);
    *p++ = '-';
    p = putDigits(p, c.month, 2);
    *p++ = '-';
    p = putDigits(p, c.day, 2);
    *p++ = 'T';
    p = putDigits(p, c.hour, 2);
    *p++ = ':';
    p = putDigits(p, c.minute, 2);
    *p++ = ':';
    p = putDigits(p, c.second, 2);
    if (nsec_ != 0) {
      *p++ = '.';
      char* fraction = p;
      p = putDigits(p, static_cast<unsigned>(nsec_), 9);
      while (p[-1] == '0' && p > fraction) --p;
    }
    if (offset_ == 0) {
      *p++ = 'Z';
    } else {
      const int off = offset_ < 0 ? -offset_ : offset_;
      *p++ = offset_ < 0 ? '-' : '+';
      p = putDigits(p, static_cast<unsigned>(off / 3600), 2);
      *p++ = ':';
      p = putDigits(p, static_cast<unsigned>(off / 60 % 60), 2);
    }
    return std::string(buf, p);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09d}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string Time::dateMinute() const {
  Civil c = civil(sec_, offset_);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute);
}

std::string Time::logStamp() const {
  Civil c = civil(sec_, offset_);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\": not RFC 3339", s); };
  int y, mo, d, h, mi, se;
  // The size check must come before the fixed positions are read; 20 characters is the shortest
  // form, with no fraction and a "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
      s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() refuses dates such as 30 February. A leap second, written as 60, is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100,000,000, so ".5" gives 500,000,000. After nine digits scale
      // is 0, and further digits are accepted but dropped.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // Local time less the offset is UTC: 12:00 at +02:00 is 10:00 UTC. The offset is stored
  // afterwards, so rfc3339() writes the same zone again.
  std::int64_t unixSec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  Time t = FromUnix(unixSec, static_cast<std::int32_t>(nanos));
  t.offset_ = offset;
  return t;
}

namespace {
class SystemClock : public Clock {
 public:
  Time now() const override {
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return Time::FromUnixNanos(ns).local();
  }
};
}  // namespace

Clock& systemClock() {
  // Built on first use, so it is ready even for code that runs before main.
  static SystemClock clock;
  return clock;
}

std::string formatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating the smallest 64-bit value would overflow, so one is added before the negation and
  // again after it.
  std::uint64_t u = n < 0 ? std::uint64_t(-(n + 1)) + 1 : std::uint64_t(n);
  auto fraction = [](std::uint64_t whole, std::uint64_t part, int width) {
    std::string out = fmt::format("{}", whole);
    if (part != 0) {
      // Padding to width keeps leading zeros: whole 1, part 5 and width 3 give "1.005".
      std::string f = fmt::format("{:0{}d}", part, width);
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  // Below one second a single unit is used, the largest with a non-zero whole part: 1,500,000
  // gives "1.5ms".
  if (u < 1'000) return sign + fmt::format("{}ns", u);
  if (u < 1'000'000) return sign + fraction(u / 1'000, u % 1'000, 3) + "µs";
  if (u < 1'000'000'000) return sign + fraction(u / 1'000'000, u % 1'000'000, 6) + "ms";
  std::uint64_t secs = u / 1'000'000'000;
  // From here larger units are put in front as needed: 90.5 seconds give "1m30.5s" and 5400
  // seconds give "1h30m0s".
  std::string s = fraction(secs % 60, u % 1'000'000'000, 9) + "s";
  std::uint64_t mins = secs / 60;
  if (mins == 0) return sign + s;
  std::string m = fmt::format("{}m", mins % 60) + s;
  std::uint64_t hours = mins / 60;
  if (hours == 0) return sign + m;
  return sign + fmt::format("{}h", hours) + m;
}

}  // namespace base

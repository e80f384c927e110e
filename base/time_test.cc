#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroTimeTextRoundTrips) {
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
  auto t = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isZero());
  EXPECT_TRUE(Time().local().isZero());
}

TEST(Time, ParseAndFormatKeepOffsetAndNanos) {
  struct Case {
    std::string_view in, out;
    std::int64_t unix;
  } cases[] = {
      {"2026-03-05T14:07:00+01:00", "2026-03-05T14:07:00+01:00", 1772716020},
      {"2026-03-05T13:07:00.123456789Z", "2026-03-05T13:07:00.123456789Z", 1772716020},
      {"2026-03-05T13:07:00.500Z", "2026-03-05T13:07:00.5Z", 1772716020},
      {"1969-12-31T23:59:59-00:30", "1969-12-31T23:59:59-00:30", 1799},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->rfc3339(), c.out);
    EXPECT_EQ(t->unix(), c.unix) << c.in;
  }
  EXPECT_EQ(*Time::Parse("2026-03-05T14:07:00+01:00"), *Time::Parse("2026-03-05T13:07:00Z"));
  // Past four digits of year the text grows rather than losing the first one.
  EXPECT_EQ(Time::FromUnix(253402300800).rfc3339(), "10000-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(253402300799, 1).rfc3339(), "9999-12-31T23:59:59.000000001Z");
}

TEST(Time, ParseRejectsMalformed) {
  for (std::string_view bad : {"", "2026-03-05", "2026-13-05T00:00:00Z", "2026-02-30T00:00:00Z",
                               "2026-03-05T14:07:00", "2026-03-05T14:07:00.Z",
                               "2026-03-05T14:07:00Zjunk"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

TEST(Time, ArithmeticAcrossSecondBoundary) {
  Time t = Time::FromUnix(100, 900'000'000);
  EXPECT_EQ(t.add(200ms), Time::FromUnix(101, 100'000'000));
  EXPECT_EQ(t.add(-1s).sub(t), -1s);
  // Year 1 to 1970 spans about 62 billion seconds, but 64-bit nanoseconds reach only about 9.2
  // billion.
  EXPECT_EQ(Time::FromUnix(0).sub(Time()), Duration::max()) << "saturates instead of wrapping";
}

TEST(Time, CalendarFieldsFollowTheShownZone) {
  Time t = *Time::Parse("2026-03-05T23:30:00+01:00");
  EXPECT_EQ(t.hour(), 23);
  EXPECT_EQ(t.date(), "2026-03-05");
  EXPECT_EQ(t.utc().hour(), 22);
  EXPECT_EQ(t.atClock(1, 9).rfc3339(), "2026-03-06T09:00:00+01:00");
  EXPECT_EQ(t.atClock(0, 9).rfc3339(), "2026-03-05T09:00:00+01:00");
  // 23:00 UTC plus 3600 seconds is midnight, so the shown date moves into the next year.
  EXPECT_EQ(Time::Parse("2026-12-31T23:00:00Z")->inOffset(3600).date(), "2027-01-01");
}

TEST(Time, CompactDurationText) {
  struct Case {
    Duration d;
    std::string_view text;
  } cases[] = {
      {15s, "15s"},         {60s, "1m0s"},          {90s, "1m30s"},
      {42500ms, "42.5s"},   {0s, "0s"},             {3723s, "1h2m3s"},
      {1500us, "1.5ms"},    {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
}

}  // namespace
}  // namespace base

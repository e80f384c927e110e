/*
 * Checks the parsers at the edges of their ranges and on malformed text, including the exact error
 * wording.
 */
#include "corvane/types/number.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(NumberTest, ParseIntBoundsAndSyntax) {
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt("+12").value(), 12);
  // One above INT64_MAX; the same digits with a minus are INT64_MIN and parse.
  EXPECT_EQ(ParseInt("9223372036854775808").error().text(),
            "parsing \"9223372036854775808\": value out of range");
  // A sign alone leaves no digits, and a trailing space is not skipped.
  EXPECT_EQ(ParseInt("-").error().text(), "parsing \"-\": invalid syntax");
  EXPECT_EQ(ParseInt("1 ").error().text(), "parsing \"1 \": invalid syntax");
}

TEST(NumberTest, ParseUintRespectsTheWidth) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  // 2^64, one past the widest unsigned value.
  EXPECT_FALSE(ParseUint("18446744073709551616").has_value());
  EXPECT_EQ(ParseUint("255", 8).value(), 255u);
  EXPECT_EQ(ParseUint("256", 8).error().text(), "parsing \"256\": value out of range");
  EXPECT_EQ(ParseUint("-1").error().text(), "parsing \"-1\": invalid syntax");
}

TEST(NumberTest, ParseBoolAcceptsExactlyTheUsualTexts) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value()) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f).value()) << f;
  // Case matters in every letter: tRUE is not one of the accepted spellings.
  for (auto bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

}  // namespace
}  // namespace corvane

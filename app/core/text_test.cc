#include "app/core/text.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

// The category boundaries are where counted texts went wrong: 11 and above take the singular
// in the accusative, and the hundreds start over at 100-102.
TEST(Counted, ArabicNounAgreesWithEveryPluralCategory) {
  struct Case {
    long long n;
    PluralCategory category;
    std::string customers;
    std::string seconds;
  };
  const Case cases[] = {
      {0, PluralCategory::kZero, "0 زبون", "0 ثانية"},
      {1, PluralCategory::kOne, "زبون واحد", "ثانية واحدة"},
      {2, PluralCategory::kTwo, "زبونين", "ثانيتين"},
      {3, PluralCategory::kFew, "3 زبائن", "3 ثوانٍ"},
      {10, PluralCategory::kFew, "10 زبائن", "10 ثوانٍ"},
      {11, PluralCategory::kMany, "11 زبونًا", "11 ثانية"},
      {99, PluralCategory::kMany, "99 زبونًا", "99 ثانية"},
      {100, PluralCategory::kOther, "100 زبون", "100 ثانية"},
      {101, PluralCategory::kOther, "101 زبون", "101 ثانية"},
      {102, PluralCategory::kOther, "102 زبون", "102 ثانية"},
      {103, PluralCategory::kFew, "103 زبائن", "103 ثوانٍ"},
      {111, PluralCategory::kMany, "111 زبونًا", "111 ثانية"},
      {1000, PluralCategory::kOther, "1000 زبون", "1000 ثانية"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arabicPluralCategory(c.n), c.category) << c.n;
    EXPECT_EQ(counted(c.n, kCustomersCounted), c.customers) << c.n;
    EXPECT_EQ(counted(c.n, kSecondsCounted), c.seconds) << c.n;
  }
}

}  // namespace
}  // namespace velkor

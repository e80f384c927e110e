#include "app/start.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Start, TokensAreFreshLowercaseHex) {
  auto a = makeToken(), b = makeToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace velkor

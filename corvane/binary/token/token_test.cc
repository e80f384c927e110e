/*
 * Checks the single-byte and double-byte token tables together with the functions that search
 * them. Texts go through the lookups to a position, and positions go back to the text, so a
 * misplaced entry shows up in either direction. The remaining tests cover what must fail: empty or
 * unknown texts, and positions outside the tables. The expected positions are written out as
 * literals, so a reordered table fails even when its lookups still agree with it.
 */
#include "corvane/binary/token/token.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "corvane/service.h"

namespace corvane::token {
namespace {

TEST(TokenTest, DictionariesHaveTheirFixedSizesAndNoDuplicates) {
  EXPECT_EQ(kSingleByteTokens[0], "");
  std::set<std::string_view> seen;
  // Starts at 1 because slot 0 holds the empty string. The same set then serves the double-byte
  // tables too, so a text present in both kinds also fails.
  for (std::size_t i = 1; i < kSingleByteTokens.size(); ++i) {
    EXPECT_FALSE(kSingleByteTokens[i].empty()) << i;
    EXPECT_TRUE(seen.insert(kSingleByteTokens[i]).second) << kSingleByteTokens[i];
  }
  for (const auto& dictionary : kDoubleByteTokens) {
    for (std::string_view entry : dictionary) {
      EXPECT_FALSE(entry.empty());
      EXPECT_TRUE(seen.insert(entry).second) << entry;
    }
  }
  // Slot 0 is not in the set, so 235 stands for a single-byte table of 236 slots. With 4 * 256 =
  // 1024 double-byte entries the set must hold 1259 texts.
  EXPECT_EQ(seen.size(), 235u + 4u * 256u);
}

TEST(TokenTest, SingleByteEntriesSitAtTheirWirePositions) {
  struct Case {
    std::string_view text;
    int index;
  } cases[] = {
      {"xmlstreamstart", 1}, {DefaultUserServer, 3}, {"type", 4},   {GroupServer, 28},
      {"0", 45},             {"1", 85},              {"00", 176},   {MediaFallbackHost, 134},
      {MediaHost, 139},      {"screen_height", 235},
  };
  for (const auto& c : cases) {
    auto index = IndexOfSingleToken(c.text);
    ASSERT_TRUE(index.has_value()) << c.text;
    EXPECT_EQ(*index, c.index) << c.text;
    EXPECT_EQ(kSingleByteTokens[static_cast<std::size_t>(c.index)], c.text);
  }
}

TEST(TokenTest, EmptyAndUnknownTextsAreNotTokens) {
  // Slot 0 does hold the empty text, yet the lookup must report nothing rather than index 0.
  EXPECT_FALSE(IndexOfSingleToken("").has_value());
  EXPECT_FALSE(IndexOfDoubleByteToken("").has_value());
  EXPECT_FALSE(IndexOfSingleToken("no-such-token").has_value());
  EXPECT_FALSE(IndexOfDoubleByteToken("no-such-token").has_value());
  // A double-byte entry is not found among the single-byte ones and vice versa.
  EXPECT_FALSE(IndexOfSingleToken("read-self").has_value());
  EXPECT_FALSE(IndexOfDoubleByteToken("xmlstreamstart").has_value());
}

TEST(TokenTest, DoubleByteEntriesSitAtTheirWirePositions) {
  struct Case {
    std::string_view text;
    int dictionary;
    int index;
  } cases[] = {
      {"read-self", 0, 0},    {"mute_v2", 0, 255},          {OTPCopyURL, 0, 200},
      {"reject", 1, 0},       {OTPCodeURL, 1, 15},          {"u_aud_limit_sil_restarts_test1", 1, 255},
      {"64", 2, 0},           {DictionaryAccessKey, 2, 62}, {"1537", 2, 255},
      {"1724", 3, 0},         {"1961", 3, 255},
  };
  for (const auto& c : cases) {
    auto token = IndexOfDoubleByteToken(c.text);
    ASSERT_TRUE(token.has_value()) << c.text;
    EXPECT_EQ(token->dictionary, c.dictionary) << c.text;
    EXPECT_EQ(token->index, c.index) << c.text;
    auto back = GetDoubleToken(c.dictionary, c.index);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.text);
  }
  EXPECT_EQ(DictionaryAccessKey.size(), 39u);
}

// The round trip over all 1024 positions works only without repeated texts, since a repeated one
// could map back to just one of its places.
TEST(TokenTest, EveryDoubleBytePositionDecodesAndMapsBack) {
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 256; ++i) {
      auto text = GetDoubleToken(d, i);
      ASSERT_TRUE(text.has_value()) << d << "/" << i;
      auto token = IndexOfDoubleByteToken(*text);
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(token->dictionary, d);
      EXPECT_EQ(token->index, i);
    }
  }
}

TEST(TokenTest, GetDoubleTokenRejectsPositionsOutsideTheLists) {
  // Dictionary 2 exists, so the index check is what answers; 256 is the first index past the end.
  auto beyond = GetDoubleToken(2, 256);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(), "index out of double byte token index 256 bounds 256");
  EXPECT_FALSE(GetDoubleToken(0, -1).has_value());
  // Index 0 is valid, which leaves the dictionary number as the cause: 3 is the last one.
  auto badDictionary = GetDoubleToken(4, 0);
  ASSERT_FALSE(badDictionary.has_value());
  EXPECT_EQ(badDictionary.error().text(), "invalid double byte dictionary 4");
}

}  // namespace
}  // namespace corvane::token

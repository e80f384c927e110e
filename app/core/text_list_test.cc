#include "app/core/text_list.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/text.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

// Texts at the edges of the packed forms: one case of hex digits and an even length are kept as
// bytes, up to a length; anything near them must come back exactly as it went in, and must not
// be taken for a neighbour that packs to the same bytes.
TEST(TextList, EveryTextReadsBackExactlyAndIsFoundOnlyAsItself) {
  const std::vector<std::string> texts = {
      "",
      "m1",
      textHash("مرحبا"),                    // lowercase hex, 32 digits
      "3EB0C4F2A9D1B7E6",                   // uppercase hex
      "3eb0c4f2a9d1b7e6",                   // the same bytes, lowercase
      "3Eb0",                               // mixed case: kept as it is
      "abc",                                // odd length
      "0123",                               // digits only
      std::string(126, 'f'),                // the longest lowercase hex that packs
      std::string(128, 'e'),                // one byte over: kept as it is, and over 127 bytes
      std::string(124, 'F'),                // the longest uppercase hex that packs
      std::string(126, 'E'),                // one byte over
      std::string(127, 'x'),                // the longest short text
      std::string(300, 'y'),
      std::string("a\0b", 3),
      "السلام عليكم",
  };
  TextList list;
  for (const std::string& t : texts) list.push_back(t);
  EXPECT_EQ(list, texts);
  EXPECT_EQ(list.size(), texts.size());
  EXPECT_EQ(list.front(), texts.front());
  EXPECT_EQ(list.back(), texts.back());
  for (const std::string& t : texts) EXPECT_TRUE(list.contains(t)) << t;
  for (const std::string_view absent : {"M1", "3eB0", "3EB0C4F2A9D1B7E", "ab", "0123 ", "x"})
    EXPECT_FALSE(list.contains(absent)) << absent;

  // Its JSON form is the plain list's, and reads back the same.
  json plain = texts;
  json j = list;
  EXPECT_EQ(j.dump(), plain.dump());
  TextList back;
  from_json(plain, back);
  EXPECT_EQ(back, list);
  EXPECT_EQ(TextList(back), list);
}

TEST(TextList, KeepingAndErasingTakeTheRightEntries) {
  TextList list = {"a", "b", "a", "c", "a"};
  TextList newest = list;
  newest.keepLast(2);
  EXPECT_EQ(newest, (std::vector<std::string>{"c", "a"}));
  newest.keepLast(5);
  EXPECT_EQ(newest, (std::vector<std::string>{"c", "a"}));

  TextList last = list;
  last.eraseLast("a");
  EXPECT_EQ(last, (std::vector<std::string>{"a", "b", "a", "c"}));
  last.eraseLast("zz");
  EXPECT_EQ(last, (std::vector<std::string>{"a", "b", "a", "c"}));

  TextList all = list;
  all.eraseAll("a");
  EXPECT_EQ(all, (std::vector<std::string>{"b", "c"}));
  all.eraseAll("b");
  all.eraseAll("c");
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(all.begin(), all.end());

  TextList joined = {"x"};
  joined.append(list);
  EXPECT_EQ(joined, (std::vector<std::string>{"x", "a", "b", "a", "c", "a"}));
}

TEST(TextList, NullReadsEmptyAndWrongTypesThrow) {
  TextList list = {"a"};
  from_json(json(nullptr), list);
  EXPECT_TRUE(list.empty());
  for (const char* wrong : {R"("a")", R"({"a": "b"})", R"(["a", 1])", R"([null])", "7"}) {
    TextList l;
    EXPECT_THROW(from_json(json::parse(wrong), l), json::type_error) << wrong;
  }
}

}  // namespace
}  // namespace velkor

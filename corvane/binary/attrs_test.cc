/*
 * Exercises AttrUtility against one hand-built node whose attributes mix text, an address, a
 * native integer and an empty value. Three tests take a reader from that node, call getters on it
 * and then look at OK(), Error() or the recorded list. Errors pile up in a reader and stay there,
 * so the order of calls and checks within a test matters. The last test builds an ErrorList
 * directly and checks only its printed form.
 */
#include "corvane/binary/attrs.h"

#include <functional>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Numbers are stored as text, which the numeric getters parse; "local" alone holds a native
// integer. "absent" is a key that exists with an empty value, so it gives a type error even for an
// optional read, unlike "missing", which is not in the map at all.
Node sample() {
  return Node{"message",
              {{"id", "ABC"},
               {"from", NewJID("1", DefaultUserServer)},
               {"t", "1734250000"},
               {"ms", "1734250000123"},
               {"neg", "-1500"},
               {"zero", "0"},
               {"big", "18446744073709551615"},
               {"flag", "true"},
               {"bad", "x1"},
               {"local", std::int64_t{5}},
               {"absent", std::monostate{}}},
              {}};
}

TEST(AttrUtilityTest, ReadsPresentAttributes) {
  Node node = sample();
  AttrUtility ag = node.AttrGetter();
  EXPECT_EQ(ag.String("id"), "ABC");
  EXPECT_EQ(ag.JID("from"), NewJID("1", DefaultUserServer));
  EXPECT_EQ(ag.Int("t"), 1734250000);
  EXPECT_EQ(ag.Uint64("big"), UINT64_MAX);
  EXPECT_TRUE(ag.Bool("flag"));
  EXPECT_EQ(ag.UnixTime("t"), base::Time::FromUnix(1734250000));
  EXPECT_EQ(ag.UnixMilli("ms"), base::Time::FromUnix(1734250000, 123'000'000));
  // -1500 ms rounds down to -2 s plus 500,000,000 ns, so the nanosecond part stays positive before
  // the epoch too.
  EXPECT_EQ(ag.UnixMilli("neg"), base::Time::FromUnix(-2, 500'000'000));
  EXPECT_TRUE(ag.UnixTime("zero").isZero());
  EXPECT_TRUE(ag.OK());
  EXPECT_FALSE(ag.Error().has_value());
}

TEST(AttrUtilityTest, OptionalGettersRecordNothingWhenAbsent) {
  Node node = sample();
  AttrUtility ag = node.AttrGetter();
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_FALSE(ag.OptionalJID("missing").has_value());
  EXPECT_TRUE(ag.OptionalJIDOrEmpty("missing").IsZero());
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_FALSE(ag.OptionalBool("missing"));
  EXPECT_TRUE(ag.OptionalUnixTime("missing").isZero());
  EXPECT_EQ(ag.OptionalJID("from"), NewJID("1", DefaultUserServer));
  // This has to come before the malformed read below, whose error would stay in the reader.
  EXPECT_TRUE(ag.OK());
  // Present but malformed is still an error for an optional getter.
  EXPECT_EQ(ag.OptionalInt("bad"), 0);
  EXPECT_FALSE(ag.OK());
}

// One reader runs through all the cases, so a failed read must neither stop the next one nor
// disturb what is already recorded.
TEST(AttrUtilityTest, CollectsEveryProblemInOrder) {
  Node node = sample();
  AttrUtility ag = node.AttrGetter();
  struct Case {
    std::function<bool(AttrUtility&)> read;  // returns ok
    std::string error;
  } cases[] = {
      {[](AttrUtility& a) { return a.GetString("missing", Presence::kRequired).second; },
       "didn't find required attribute 'missing'"},
      {[](AttrUtility& a) { return a.GetJID("missing", Presence::kRequired).second; },
       "didn't find required JID attribute 'missing'"},
      {[](AttrUtility& a) { return a.GetString("from", Presence::kRequired).second; },
       "expected attribute 'from' to be string, but was JID"},
      {[](AttrUtility& a) { return a.GetString("local", Presence::kRequired).second; },
       "expected attribute 'local' to be string, but was int64"},
      {[](AttrUtility& a) { return a.GetString("absent", Presence::kOptional).second; },
       "expected attribute 'absent' to be string, but was nil"},
      {[](AttrUtility& a) { return a.GetJID("id", Presence::kOptional).second; },
       "expected attribute 'id' to be JID, but was string"},
      {[](AttrUtility& a) { return a.GetInt64("bad", Presence::kRequired).second; },
       "failed to parse int in attribute 'bad': parsing \"x1\": invalid syntax"},
      {[](AttrUtility& a) { return a.GetUint64("neg", Presence::kRequired).second; },
       "failed to parse uint in attribute 'neg': parsing \"-1500\": invalid syntax"},
      {[](AttrUtility& a) { return a.GetBool("id", Presence::kRequired).second; },
       "failed to parse bool in attribute 'id': parsing \"ABC\": invalid syntax"},
      {[](AttrUtility& a) { return a.GetUnixTime("big", Presence::kRequired).second; },
       "failed to parse int in attribute 'big': parsing \"18446744073709551615\": value out of "
       "range"},
  };
  std::vector<std::string> expected;
  for (auto& c : cases) {
    EXPECT_FALSE(c.read(ag)) << c.error;
    expected.push_back(c.error);
  }
  // A missing optional attribute adds nothing.
  EXPECT_FALSE(ag.GetString("missing", Presence::kOptional).second);

  // A fatal check, because the loop below indexes Errors by the expected count. It also proves
  // that the optional miss added no entry.
  ASSERT_EQ(ag.Errors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ag.Errors[i].text(), expected[i]);

  auto error = ag.Error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text().front(), '[');
  EXPECT_EQ(error->text().back(), ']');
  // The first two errors must stand next to each other, parted by a single space.
  EXPECT_NE(error->text().find("didn't find required attribute 'missing' didn't find required JID"),
            std::string::npos);
  const auto* list = error->As<ErrorList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->errors.size(), expected.size());
}

TEST(AttrUtilityTest, ErrorListText) {
  // The second error contains a space itself, so the printed list cannot be split back into its
  // errors.
  ErrorList list{{base::Error("a"), base::Error("b c")}};
  EXPECT_EQ(list.text(), "[a b c]");
  EXPECT_EQ(ErrorList{}.text(), "[]");
}

}  // namespace
}  // namespace corvane

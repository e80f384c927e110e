/*
 * Checks number parsing, list parsing, name filling and stop-word matching through the public
 * functions alone. The tests share no state, and most run a table of inputs whose failing entry is
 * printed with the failure.
 */
#include "app/campaign/recipients.h"

#include <gtest/gtest.h>


namespace velkor {
namespace {

// Valid spellings of one mobile number must all give 213661234567. The near misses fix the
// borders: seven and sixteen digits are refused, and 461234567 passes unchanged because nine
// digits gain 213 only when they start with 5, 6 or 7.
TEST(Recipients, NormalizePhone) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"0661 23-45-67", "213661234567"},
      {"(0661) 23.45.67", "213661234567"},
      {" +213 661 234 567 ", "213661234567"},
      {"00213661234567", "213661234567"},
      {"2130661234567", "213661234567"},
      {"661234567", "213661234567"},
      {"461234567", "461234567"},
      {"+33612345678", "33612345678"},
      {"0661/23/45/67", "213661234567"},
      {"1234567", std::nullopt},
      {"1234567890123456", std::nullopt},
      // Arabic-Indic and Persian digits, as an Arabic keyboard types them, alone or mixed.
      {"٠٦٦١٢٣٤٥٦٧", "213661234567"},
      {"۰۶۶۱۲۳۴۵۶۷", "213661234567"},
      {"٠٦٦١ 23-45-67", "213661234567"},
      {"+٢١٣٦٦١٢٣٤٥٦٧", "213661234567"},
      {"٠٦٦١٢٣٤٥٦ب", std::nullopt},
      // A leading 0 that is not a 10-digit national number is a typo, never international.
      {"06612345678", std::nullopt},
      {"066123456", std::nullopt},
      {"0213661234567", std::nullopt},
      {"+0661234567", "213661234567"},
      {"06612345a7", std::nullopt},
      {"+00213661234567", "213661234567"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePhone(c.in), c.out) << c.in;
}

TEST(Recipients, ParseLinesNamesDuplicatesAndStops) {
  std::string text =
      "أمين، 0661234567\r\n"
      "0771234567; سارة\n"
      "\n"
      "كريم 0551234567\n"
      "0661234567, 0771234567\n"
      "+213771234567\n"
      "0555000111,,;\tNadia\n"
      "0699000111\n"
      "0699000111\n";
  // The opt-out is given in canonical form, while the list has it as 0699000111; they match only
  // after normalizing.
  ParsedList p = parseRecipients(text, {"213699000111"});
  // ASSERT ends the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(p.recipients.size(), 3u);
  EXPECT_EQ(p.recipients[0].Phone, "213661234567");
  EXPECT_EQ(p.recipients[0].Name, "أمين");
  EXPECT_EQ(p.recipients[1].Phone, "213771234567");
  EXPECT_EQ(p.recipients[1].Name, "سارة");
  EXPECT_EQ(p.recipients[2].Phone, "213555000111");
  EXPECT_EQ(p.recipients[2].Name, "Nadia");
  // A space does not separate fields, so name and number form one field, whose letters make it no
  // number.
  EXPECT_EQ(p.invalid, (std::vector<std::string>{"كريم 0551234567"}));
  EXPECT_EQ(p.invalidLines, (std::vector<int>{4})) << "the empty line is counted";
  EXPECT_EQ(p.duplicates, 3) << "0661 again, +213771 again, and the stopped number's repeat";
  EXPECT_EQ(p.duplicateLines, (std::vector<int>{5, 6, 9}));
  EXPECT_EQ(p.stopped, 1);
}

// The second number is kept as typed, since a name is not normalized.
TEST(Recipients, SecondNumberOnALineIsTheName) {
  ParsedList p = parseRecipients("0661234567, 0771234567", {});
  ASSERT_EQ(p.recipients.size(), 1u);
  EXPECT_EQ(p.recipients[0].Phone, "213661234567");
  EXPECT_EQ(p.recipients[0].Name, "0771234567");
}

TEST(Recipients, Personalize) {
  struct Case {
    std::string_view text, name, out;
  } cases[] = {
      {"مرحبا {الاسم}، عندنا عرض", "", "مرحبا، عندنا عرض"},
      {"مرحبا {الاسم}، عندنا عرض", "  أمين ", "مرحبا أمين، عندنا عرض"},
      {"a   b", "", "a  b"},
      {"  {الاسم}  ", "", ""},
      {"{الاسم} و {الاسم}", "X", "X و X"},
  };
  for (const auto& c : cases) EXPECT_EQ(personalize(c.text, c.name), c.out) << c.text;
}

TEST(Recipients, StopWords) {
  // These cover marks on both sides, two-byte quotation marks and capital accented letters.
  for (std::string_view yes : {"STOP!", "  «توقف»  ", "Arrêt.", "stop svp", "ARRÊT", "قف",
                               "لا تراسلني؟", "'stop'", "إلغاء", "الغاء", "ستوب", "توقّف"}) {
    EXPECT_TRUE(isOptOut(yes)) << yes;
  }
  // A stop word inside a longer sentence, or with one extra letter, must not unsubscribe anyone.
  for (std::string_view no : {"stop please", "من فضلك توقف عن الرسائل", "bonjour", "", "stopp"}) {
    EXPECT_FALSE(isOptOut(no)) << no;
  }
}

}  // namespace
}  // namespace velkor

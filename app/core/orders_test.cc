#include "app/core/orders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/platform/zone.h"
#include "base/testing/scoped_env.h"

namespace velkor {
namespace {

// The customer's name gives the position in the list: "c1" is the oldest, "c" followed by n the
// newest.
std::vector<Order> numbered(int n) {
  std::vector<Order> orders;
  for (int i = 1; i <= n; ++i) {
    orders.push_back(Order{base::Time::FromUnix(1772700000 + i), "whatsapp",
                           "c" + std::to_string(i), "", "", "item", ""});
  }
  return orders;
}

TEST(Orders, EmptyLedgerIsOnePageWithHeaderOnlyCSV) {
  auto page = ordersPage({}, 1);
  EXPECT_EQ(page.dump(), R"({"orders":[],"page":1,"pages":1,"total":0,"hasAddress":false})");
  EXPECT_EQ(*ordersCSV({}),
            "\xEF\xBB\xBF"
            "التاريخ,القناة,الزبون,الهاتف,العنوان,المطلوب,ملاحظات\n");
}

TEST(Orders, PagesAreNewestFirstAndClamped) {
  // One order more than a page holds, so page 2 has a single entry that is both its first and its
  // last.
  auto orders = numbered(21);
  struct Case {
    long long asked, shown;
    std::vector<std::string> first, last;
  } cases[] = {
      {1, 1, {"c21"}, {"c2"}},
      {2, 2, {"c1"}, {"c1"}},
      {3, 2, {"c1"}, {"c1"}},
      {0, 1, {"c21"}, {"c2"}},
      {-5, 1, {"c21"}, {"c2"}},
  };
  for (const auto& c : cases) {
    auto page = ordersPage(orders, c.asked);
    EXPECT_EQ(page["page"], c.shown) << c.asked;
    EXPECT_EQ(page["pages"], 2);
    EXPECT_EQ(page["total"], 21);
    EXPECT_EQ(page["orders"].front()["customer"], c.first[0]);
    EXPECT_EQ(page["orders"].back()["customer"], c.last[0]);
  }
  EXPECT_EQ(ordersPage(orders, 1)["orders"].size(), 20u);
}

TEST(Orders, HasAddressLooksAtWholeList) {
  auto orders = numbered(25);
  orders[0].Address = "Oran";  // the oldest, not on page 1
  // The newest order is on page 1, but its address is only white space and must not count.
  orders[24].Address = " \n";
  EXPECT_TRUE(ordersPage(orders, 1)["hasAddress"]);
  orders[0].Address = "\t";
  EXPECT_FALSE(ordersPage(orders, 1)["hasAddress"]);
}

// Only the first byte decides, so " =x" passes through unchanged.
TEST(Orders, CSVSafeGuardsFormulaStarts) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"=SUM(A1)", "'=SUM(A1)"}, {"+213555", "'+213555"}, {"-1", "'-1"},
               {"@x", "'@x"},            {"\tx", "'\tx"},          {"\rx", "'\rx"},
               {"Amine", "Amine"},        {"", ""},                 {" =x", " =x"}};
  for (const auto& c : cases) EXPECT_EQ(csvSafe(c.in), c.out) << c.in;
}

// A national number's leading zero, and an international number written without "+", survive
// a spreadsheet only as text.
TEST(Orders, CSVPhoneKeepsNumbersAsText) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"0661203040", "'0661203040"},     {"213661203040", "'213661203040"},
               {"+213661203040", "'+213661203040"}, {"=1+2", "'=1+2"},
               {"0661 20 30 40", "0661 20 30 40"},  {"06612030x", "06612030x"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(csvPhone(c.in), c.out) << c.in;
}

// The minute of the instant `utc` as the file must show it. On POSIX systems the zone is TZ,
// which the test sets to Africa/Algiers (UTC+1 all year): the minute is `inAlgiers`. Windows
// takes its zone from the system's settings, which a test cannot change: there it is the
// instant moved by the offset the system gives for it (scripts/test-windows runs the tests in
// Algiers' zone under wine, so a file written in UTC fails there too).
std::string localMinute([[maybe_unused]] std::string_view utc,
                        [[maybe_unused]] std::string_view inAlgiers) {
#ifdef _WIN32
  const base::Time t = *base::Time::Parse(utc);
  return t.inOffset(base::platform::localOffsetSeconds(t.unix())).dateMinute();
#else
  return std::string(inAlgiers);
#endif
}

TEST(Orders, CSVRowsQuoteAndUseLocalMinutes) {
  base::testing::ScopedEnv env;
  env.set("TZ", "Africa/Algiers");  // UTC+1 all year
  tzset();
  std::vector<Order> orders = {{*base::Time::Parse("2026-03-05T13:07:59Z"), "whatsapp", "=Amine",
                                "+213555", "Oran, centre", "2 pairs\nsize 42", "say \"hi\""},
                               {*base::Time::Parse("2026-12-31T23:30:00Z"), "whatsapp", " Sara",
                                "", "", "x", ""},
                               {*base::Time::Parse("2027-01-02T08:00:00Z"), "whatsapp", "Amine",
                                "0661203040", "", "x", ""}};
  const std::string first = localMinute("2026-03-05T13:07:59Z", "2026-03-05 14:07");
  const std::string second = localMinute("2026-12-31T23:30:00Z", "2027-01-01 00:30");
  const std::string third = localMinute("2027-01-02T08:00:00Z", "2027-01-02 09:00");
  std::string csv = *ordersCSV(orders);
  std::string rows = csv.substr(csv.find('\n') + 1);
  EXPECT_EQ(rows,
            first + ",واتساب,'=Amine,'+213555,\"Oran, centre\",\"2 pairs\nsize 42\","
            "\"say \"\"hi\"\"\"\n" +
            second + ",واتساب,\" Sara\",,,x,\n" +
            third + ",واتساب,Amine,'0661203040,,x,\n");

  // The semicolon copy quotes a field for a semicolon where the comma file quotes for a comma.
  orders[0].Address = "Oran; centre, rue 3";
  orders[1].Address = "Oran, centre";
  std::string semi = *ordersCSV(orders, CSVSeparator::kSemicolon);
  EXPECT_TRUE(semi.starts_with("\xEF\xBB\xBFالتاريخ;القناة;"));
  EXPECT_EQ(semi.substr(semi.find('\n') + 1),
            first + ";واتساب;'=Amine;'+213555;\"Oran; centre, rue 3\";\"2 pairs\nsize 42\";"
            "\"say \"\"hi\"\"\"\n" +
            second + ";واتساب;\" Sara\";;Oran, centre;x;\n" +
            third + ";واتساب;Amine;'0661203040;;x;\n");
  env.set("TZ", std::nullopt);
  tzset();
}

}  // namespace
}  // namespace velkor

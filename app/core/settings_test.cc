#include "app/core/settings.h"

#include <string>

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Migrate, FoldsLegacyFieldsInOrderWithLabels) {
  struct Case {
    StoreInfo in;
    std::string catalog;
  };
  const Case cases[] = {
      // Empty catalogue and a payment note: one line, no leading line feed.
      {{.Catalog = "", .Payment = "نقدًا عند الاستلام"}, "الدفع: نقدًا عند الاستلام"},
      {{.Catalog = "أحذية", .About = " متجر عائلي ", .Delivery = "48 ساعة\n", .Returns = "7 أيام"},
       "أحذية\nنبذة: متجر عائلي\nالتوصيل: 48 ساعة\nالإرجاع: 7 أيام"},
      // Blank legacy values add nothing, and an untouched catalogue keeps its white space.
      {{.Catalog = "أحذية\n", .About = " \n ", .Payment = ""}, "أحذية\n"},
      {{.Catalog = "  \n", .Delivery = "x"}, "التوصيل: x"},
  };
  for (const Case& c : cases) {
    StoreInfo s = c.in;
    migrate(s);
    EXPECT_EQ(s.Catalog, c.catalog);
    EXPECT_EQ(s.About, "");
    EXPECT_EQ(s.Delivery, "");
    EXPECT_EQ(s.Payment, "");
    EXPECT_EQ(s.Returns, "");
    EXPECT_EQ(s.Name, c.in.Name);
  }
}

}  // namespace
}  // namespace velkor

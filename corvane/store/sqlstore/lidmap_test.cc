// The shared LID map and its two caches.
#include "corvane/store/sqlstore/lidmap.h"

#include <gtest/gtest.h>

#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"

namespace corvane::sqlstore {
namespace {

base::Context bg() { return base::Context::Background(); }

// GoogleTest builds a new fixture for each test, so no cache entries or lookup counts carry over
// between tests.
class LIDMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::OpenContainer(dir);
    ASSERT_TRUE(c) << c.error().text();
    container = *c;
    lids = container->lidMap();
  }
  // Reads the table directly, past the caches, so a test can check the stored rows separately from
  // the answers of the map.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    EXPECT_TRUE(container->db().Query(bg(), "SELECT lid || '=' || pn FROM corvane_lid_map ORDER BY lid",
                                      {}, [&](const Row& r) -> base::Status {
                                        out.push_back(r.text(0));
                                        return {};
                                      }));
    return out;
  }
  // Declared first, hence destroyed last, after the container opened in it and the map.
  testing::DeviceDir dir;
  std::shared_ptr<Container> container;
  std::shared_ptr<LIDMap> lids;
  JID pn = NewJID("111", DefaultUserServer);
  JID lid = NewJID("900", HiddenUserServer);
};

TEST_F(LIDMapTest, MissingMappingIsAskedOnceThenCached) {
  auto first = lids->GetLIDForPN(bg(), pn);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsZero());
  auto second = lids->GetLIDForPN(bg(), pn);
  ASSERT_TRUE(second);
  // The first call finds no row and caches "" for 111, which answers the second call without a
  // query.
  EXPECT_EQ(lids->databaseLookups(), 1);
}

TEST_F(LIDMapTest, MappingAnswersBothWaysWithTheAskingDevice) {
  ASSERT_TRUE(lids->PutLIDMapping(bg(), lid, pn));
  JID pnDevice = pn;
  pnDevice.Device = 7;
  EXPECT_EQ(lids->GetLIDForPN(bg(), pnDevice)->String(), "900:7@lid");
  JID lidDevice = lid;
  lidDevice.Device = 3;
  EXPECT_EQ(lids->GetPNForLID(bg(), lidDevice)->String(), "111:3@s.whatsapp.net");

  // A fresh map (another process) reads the same from the table and caches both ways.
  LIDMap fresh(std::shared_ptr<DB>(container, &container->db()), noopLogger());
  EXPECT_EQ(fresh.GetPNForLID(bg(), lid)->String(), "111@s.whatsapp.net");
  EXPECT_EQ(fresh.GetLIDForPN(bg(), pn)->String(), "900@lid");
  // The lookup by LID also cached 111 to 900, so the lookup by number needed no query.
  EXPECT_EQ(fresh.databaseLookups(), 1);
}

TEST_F(LIDMapTest, RemappingANumberLeavesOneRowAndNoStaleReverseEntry) {
  ASSERT_TRUE(lids->PutLIDMapping(bg(), lid, pn));
  EXPECT_EQ(lids->GetPNForLID(bg(), lid)->User, "111");
  JID newLID = NewJID("901", HiddenUserServer);
  // The row 900=111 is deleted before 901=111 goes in, and the cached entry for 900 is dropped
  // with it, so asking for 900 below finds nothing.
  ASSERT_TRUE(lids->PutLIDMapping(bg(), newLID, pn));
  EXPECT_EQ(rows(), std::vector<std::string>{"901=111"});
  EXPECT_EQ(lids->GetLIDForPN(bg(), pn)->User, "901");
  EXPECT_TRUE(lids->GetPNForLID(bg(), lid)->IsZero());

  // The same LID moving to another number.
  JID otherPN = NewJID("222", DefaultUserServer);
  // Here the LID conflicts, so its row is updated in place, and the cached entry for 111 has to
  // go.
  ASSERT_TRUE(lids->PutLIDMapping(bg(), newLID, otherPN));
  EXPECT_EQ(rows(), std::vector<std::string>{"901=222"});
  EXPECT_TRUE(lids->GetLIDForPN(bg(), pn)->IsZero());
}

TEST_F(LIDMapTest, WrongServersAreRefusedWithTheirTexts) {
  auto a = lids->GetLIDForPN(bg(), lid);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "invalid GetLIDForPN call with non-PN JID 900@lid");
  auto b = lids->GetPNForLID(bg(), pn);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "invalid GetPNForLID call with non-LID JID 111@s.whatsapp.net");
  // The arguments are swapped on purpose; the text prints them in call order, so the phone number
  // comes first.
  auto c = lids->PutLIDMapping(bg(), pn, lid);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "invalid PutLIDMapping call 111@s.whatsapp.net/900@lid");
  EXPECT_TRUE(rows().empty());
}

TEST_F(LIDMapTest, BatchSkipsInvalidAndDuplicateEntriesAndManyLookupMixesCacheAndTable) {
  JID group = NewJID("1-2", GroupServer);
  // Of the four entries, the repeated pair is dropped silently and the group JID is skipped with a
  // warning, leaving two rows.
  ASSERT_TRUE(lids->PutManyLIDMappings(
      bg(), {{lid, pn}, {lid, pn}, {group, pn}, {NewJID("902", HiddenUserServer), NewJID("333", DefaultUserServer)}}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"900=111", "902=333"}));

  // This shared_ptr points at the DB but shares ownership of the container, which therefore lives
  // at least as long as the map.
  LIDMap fresh(std::shared_ptr<DB>(container, &container->db()), noopLogger());
  ASSERT_TRUE(fresh.GetLIDForPN(bg(), pn));  // cached now
  JID unknown = NewJID("444", DefaultUserServer);
  // 111 comes from the cache, 333 and 444 go into one query, and the group is ignored. With the
  // single lookup before it, that makes two queries; 444 has no mapping and is missing from the
  // result.
  auto many = fresh.GetManyLIDsForPNs(bg(), {pn, NewJID("333", DefaultUserServer), unknown, group});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 2u);
  EXPECT_EQ(many->at(pn).User, "900");
  EXPECT_EQ(many->at(NewJID("333", DefaultUserServer)).User, "902");
  EXPECT_EQ(fresh.databaseLookups(), 2);
  ASSERT_TRUE(fresh.GetLIDForPN(bg(), unknown));
  EXPECT_EQ(fresh.databaseLookups(), 2) << "absence is cached too";
}

}  // namespace
}  // namespace corvane::sqlstore

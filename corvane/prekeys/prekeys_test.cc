/*
 * Tests the prekey node conversions on hand-built nodes, and the upload rules on a Manager with a
 * real device store, a fake server connection and a fake clock. The test sets the count that the
 * fake server reports, and the fake records the size of each batch sent. The upload test is one
 * long sequence: its steps depend on the batches and the clock time left by the steps before.
 */
#include "corvane/prekeys/prekeys.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/testing/fake_timers.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"

namespace corvane::prekeys {
namespace {

using namespace std::chrono_literals;

// With the default fill a 3-byte ID reads as 0x010101, the value the bundle test expects.
Node bytesNode(std::string tag, std::size_t n, std::uint8_t fill = 1) {
  return Node{.Tag = std::move(tag), .Content = base::Bytes(n, fill)};
}

// Builds a user entry in the layout with a "keys" child. A `skeyIDSize` other than 3 spoils the
// signed prekey alone, and `withKey` false leaves out the optional one-time key.
Node userNode(bool withKey, std::size_t skeyIDSize = 3) {
  std::vector<Node> keys{bytesNode("identity", 32)};
  if (withKey) {
    keys.push_back(Node{.Tag = "key", .Content = std::vector<Node>{bytesNode("id", 3),
                                                                   bytesNode("value", 32)}});
  }
  keys.push_back(Node{.Tag = "skey", .Content = std::vector<Node>{bytesNode("id", skeyIDSize),
                                                                  bytesNode("value", 32),
                                                                  bytesNode("signature", 64)}});
  return Node{.Tag = "user",
              .Attrs = {{"jid", NewADJID("1", 0, 7)}},
              .Content = std::vector<Node>{
                  Node{.Tag = "registration", .Content = base::Bytes{0, 0, 1, 2}},
                  Node{.Tag = "keys", .Content = std::move(keys)}}};
}

TEST(PreKeyNodes, KeyIDTravelsAsItsLowThreeBytes) {
  Node n = PreKeyToNode(PreKey{.KeyID = 0x01020304});
  EXPECT_EQ(std::get<base::Bytes>(n.GetChildByTag("id").Content), (base::Bytes{2, 3, 4}));
}

TEST(PreKeyNodes, BundlesWithAndWithoutOneTimeKeyAndTheirErrors) {
  auto with = NodeToPreKeyBundle(7, userNode(true));
  ASSERT_TRUE(with) << with.error().text();
  // The registration bytes 0, 0, 1, 2 read big-endian: 1 * 256 + 2 = 258.
  EXPECT_EQ(with->RegistrationID, 258u);
  EXPECT_EQ(with->DeviceID, 7u);
  EXPECT_EQ(with->PreKeyID, 0x010101u);
  EXPECT_EQ(with->SignedPreKeyID, 0x010101u);

  auto without = NodeToPreKeyBundle(7, userNode(false));
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_FALSE(without->PreKeyID);
  EXPECT_FALSE(without->PreKeyPub);

  // The one-time key is still well formed and is read first, so the error must name the signed
  // prekey.
  auto shortID = NodeToPreKeyBundle(7, userNode(true, 2));
  ASSERT_FALSE(shortID);
  EXPECT_EQ(shortID.error().text(),
            "invalid signed prekey in prekey response: prekey ID has unexpected number of bytes "
            "(2, expected 3)");

  // Replaces the registration and keys with the error child. The expected message shows that the
  // error is noticed before the missing registration.
  Node failed = userNode(true);
  failed.Content = std::vector<Node>{Node{.Tag = "error", .Attrs = {{"code", std::string("404")}}}};
  auto err = NodeToPreKeyBundle(7, failed);
  ASSERT_FALSE(err);
  // rfind from position 0 tests for a prefix, so the rest of the printed node is free to vary.
  EXPECT_EQ(err.error().text().rfind("got error getting prekeys: <error", 0), 0u)
      << err.error().text();
}

// Answers count queries with `count` and records uploads.
class FakeRequester : public Requester {
 public:
  // Anything that is not a count query is taken for an upload, whose fourth child must be the key
  // list. The index 3 depends on the order in which UploadPreKeys builds its content; a request
  // with fewer children would read past the end.
  base::Result<Node> SendIQ(const base::Context&, InfoQuery q) override {
    const auto* children = std::get_if<std::vector<Node>>(&q.Content);
    if (q.Type == "get" && children && !children->empty() && (*children)[0].Tag == "count") {
      ++countQueries;
      return Node{.Tag = "iq",
                  .Content = std::vector<Node>{
                      Node{.Tag = "count", .Attrs = {{"value", std::to_string(count)}}}}};
    }
    uploaded.push_back((*children)[3].GetChildren().size());
    return Node{.Tag = "iq"};
  }
  base::Status SendNode(const base::Context&, const Node&) override { return {}; }

  // Set by the test; uploads do not raise it.
  int count = 0;
  int countQueries = 0;
  std::vector<std::size_t> uploaded;
};

TEST(PreKeyUpload, FirstBatchThenThresholdAndTenMinuteRule) {
  testing::DeviceDir dir;
  auto db = testing::DeviceDB::Open(dir, NewADJID("123", 0, 3));
  ASSERT_TRUE(db);
  FakeRequester req;
  base::testing::FakeTimers timers;
  Manager m(req, db->device, nullptr, timers);
  const auto ctx = base::Context::Background();

  m.CheckAfterLogin(ctx);  // nothing anywhere: the first batch
  // Database and server both start at 0, which selects the first batch of 812.
  ASSERT_EQ(req.uploaded, (std::vector<std::size_t>{812}));
  EXPECT_TRUE(m.PreKeysUploaded().isSet());
  EXPECT_EQ(*db->device->PreKeys->UploadedPreKeyCount(ctx), 812);

  req.count = 5;  // at the minimum: no upload
  m.HandleCountNotification(ctx, Node{.Tag = "notification",
                                      .Content = std::vector<Node>{Node{
                                          .Tag = "count", .Attrs = {{"value", std::string("5")}}}}});
  EXPECT_EQ(req.uploaded.size(), 1u);

  // Below it, within 10 minutes of the last upload: cancelled while the server has 50 ...
  req.count = 50;
  // 4 is below the minimum of 5, so the notification reaches UploadPreKeys and the guard there
  // decides.
  Node four{.Tag = "notification",
            .Content = std::vector<Node>{
                Node{.Tag = "count", .Attrs = {{"value", std::string("4")}}}}};
  m.HandleCountNotification(ctx, four);
  EXPECT_EQ(req.uploaded.size(), 1u);
  // ... and sent while it has 49.
  req.count = 49;
  m.HandleCountNotification(ctx, four);
  ASSERT_EQ(req.uploaded.size(), 2u);
  // A later batch is 50 keys, since a notification never asks for the initial size.
  EXPECT_EQ(req.uploaded[1], 50u);
  // Ten minutes later no count is asked first.
  timers.advance(10min);
  // The clock has stood still since the second upload, so exactly 10 minutes have passed. That is
  // no longer less than the guard, and the upload goes out without a count query although the
  // server still reports 49.
  const int queries = req.countQueries;
  m.UploadPreKeys(ctx, false);
  EXPECT_EQ(req.countQueries, queries);
  EXPECT_EQ(req.uploaded.size(), 3u);

  // A notification without a value uploads nothing.
  m.HandleCountNotification(ctx, Node{.Tag = "notification",
                                      .Content = std::vector<Node>{Node{.Tag = "count"}}});
  EXPECT_EQ(req.uploaded.size(), 3u);
}

}  // namespace
}  // namespace corvane::prekeys

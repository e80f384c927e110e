#include "corvane/user/users.h"

#include <utility>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/testing/fake_timers.h"
#include "corvane/iq/errors.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/util/hashutil.h"

namespace corvane::user {
namespace {

using namespace std::chrono_literals;

// In seconds, like the Unix times they are combined with; kWeek equals the token period of 604 800
// s.
constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kWeek = 7 * kDay;

// A malformed literal marks the test as failed and yields an empty JID. ASSERT_TRUE is not
// possible here, since it returns without a value.
JID jid(std::string_view text) {
  auto j = ParseJID(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : JID{};
}

base::Context bg() { return base::Context::Background(); }

// The span owns nothing, so the node must outlive it.
std::span<const Node> kids(const Node& n) { return n.GetChildren(); }

// Absent and empty attributes both come back as an empty string; where the difference matters, the
// test has to check for the node or the key itself.
std::string attr(const Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : AttrValueText(it->second);
}

// An iq answer carrying a usync list with `users`.
Node usyncAnswer(std::vector<Node> users) {
  // Nests iq, usync and list. With no users the list is still there, which makes it a valid answer
  // about nobody, unlike an answer lacking the list.
  return Node{.Tag = "iq",
              .Content = std::vector<Node>{Node{
                  .Tag = "usync",
                  .Content = std::vector<Node>{Node{.Tag = "list", .Content = std::move(users)}}}}};
}

// The client as the user layer sees it: iq requests are answered by `answer` and recorded,
// stanzas and events are recorded, tasks run inline.
class FakeClient final : public ClientPort {
 public:
  FakeClient(std::shared_ptr<Device> d, base::Time wallStart)
      : device_(std::move(d)), timers_(wallStart) {}

  base::Result<Node> SendIQ(const base::Context&, InfoQuery q) override {
    base::MutexLock lock(mu_);
    queries.push_back(q);
    if (!answer) return usyncAnswer({});
    return answer(q);
  }
  base::Status SendNode(const base::Context&, const Node& node) override {
    base::MutexLock lock(mu_);
    sent.push_back(node);
    return {};
  }
  std::shared_ptr<Device> device() override { return device_; }
  std::shared_ptr<Logger> log() override { return noopLogger(); }
  base::Timers& timers() override { return timers_; }
  base::Context backgroundContext() override { return bg(); }
  std::string GenerateRequestID() override { return "sid-" + std::to_string(++ids_); }
  std::chrono::seconds serverTimeOffset() override { return 0s; }
  bool DispatchEvent(const Event& event) override {
    base::MutexLock lock(mu_);
    events.push_back(event);
    return false;
  }
  bool spawn(std::function<void()> fn) override {
    if (deferTasks) {
      deferred.push_back(std::move(fn));
    } else {
      fn();
    }
    return true;
  }
  // Runs the tasks held back while deferTasks was set, as if they ran only now.
  void runDeferred() {
    for (auto& fn : std::exchange(deferred, {})) fn();
  }
  void setActive(bool a) override { active = a; }

  base::testing::FakeTimers& fakeTimers() { return timers_; }

  std::function<base::Result<Node>(const InfoQuery&)> answer;
  // Written by the code under test on the test's own thread (tasks run inline).
  std::vector<InfoQuery> queries;
  std::vector<Node> sent;
  std::vector<Event> events;
  std::optional<bool> active;
  // Holds tasks back until runDeferred: a task of the client's may run after the stanzas that
  // follow the one that started it.
  bool deferTasks = false;
  std::vector<std::function<void()>> deferred;

 private:
  std::shared_ptr<Device> device_;
  base::testing::FakeTimers timers_;
  base::Mutex mu_;
  int ids_ = 0;
};

// {3} is an ordinary device and {2, true} a hosted one. Id 0 is the account's first device, whose
// JID is written without a device part.
struct DeviceEntry {
  int id;
  bool hosted = false;
};

Node userWithDevices(const std::string& account, std::vector<DeviceEntry> devices) {
  std::vector<Node> list;
  for (const auto& d : devices) {
    Node n{.Tag = "device", .Attrs = {{"id", std::to_string(d.id)}}};
    // The attribute is written for hosted devices only, so the ordinary ones also test that its
    // absence means not hosted.
    if (d.hosted) n.Attrs["is_hosted"] = std::string("true");
    list.push_back(std::move(n));
  }
  return Node{.Tag = "user",
              .Attrs = {{"jid", jid(account)}},
              .Content = std::vector<Node>{Node{
                  .Tag = "devices",
                  .Content = std::vector<Node>{
                      Node{.Tag = "device-list", .Content = std::move(list)}}}}};
}

// The accounts a usync query asked about, as the text of their jid or contact.
std::vector<std::string> askedUsers(const InfoQuery& q) {
  std::vector<std::string> out;
  // std::get and at(0) throw when the query has no child nodes, so a malformed query fails the
  // test at this point.
  const Node& usync = std::get<std::vector<Node>>(q.Content).at(0);
  for (const Node& user : usync.GetChildByTag("list").GetChildren()) {
    // Accounts looked up by number have no jid attribute; their text stands in a contact child.
    if (user.Attrs.contains("jid")) {
      out.push_back(attr(user, "jid"));
    } else {
      out.push_back(std::get<std::string>(user.GetChildByTag("contact").Content));
    }
  }
  return out;
}

// The reference points into the query. When `q` is an element of `queries`, another request may
// move the elements, so fetch it again after further calls.
const Node& usyncOf(const InfoQuery& q) { return std::get<std::vector<Node>>(q.Content).at(0); }

class UsersTest : public ::testing::Test {
 protected:
  // This instant lies 115 200 s, or 32 hours, after the start of token period 2976, so times up to
  // 32 hours back fall in the same period.
  void SetUp() override { open(base::Time::FromUnix(1'800'000'000)); }

  // Sets up the own account as 1000, device 5, with the LID 9000. Can be called again within a
  // test to start at another time: manager and client are new, with empty caches, but the
  // directory and what was stored in it remain.
  void open(base::Time wallStart) {
    auto db = corvane::testing::DeviceDB::Open(dir, jid("1000:5@s.whatsapp.net"));
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    db_.device->LID = jid("9000@lid");
    db_.device->PushName = "Velkor shop";
    // The manager holds a reference to the client, so it has to go before the client is replaced.
    users_.reset();
    client_ = std::make_unique<FakeClient>(db_.device, wallStart);
    users_ = std::make_unique<Manager>(*client_);
  }

  Device& device() { return *db_.device; }
  base::Time now() { return client_->fakeTimers().wallNow(); }

  // The devices GetUserDevices gives for `account` and whether it had to ask the server.
  std::pair<std::vector<JID>, bool> devicesOf(const std::string& account) {
    // Comparing the number of queries before and after is how the cache is made visible. When the
    // account is asked for and no answer is set, the list comes back empty, and then only the flag
    // is of interest.
    const std::size_t before = client_->queries.size();
    auto got = users_->GetUserDevices(bg(), {jid(account)});
    EXPECT_TRUE(got) << got.error().text();
    return {got ? *got : std::vector<JID>{}, client_->queries.size() != before};
  }

  // Caches `devices` for `account` through a first lookup.
  void cache(const std::string& account, std::vector<DeviceEntry> devices) {
    // Works only if the account is not cached yet: otherwise no query is made and the old list
    // stays. The lambda copies its arguments because it is stored in the client.
    client_->answer = [=](const InfoQuery&) {
      return usyncAnswer({userWithDevices(account, devices)});
    };
    ASSERT_TRUE(users_->GetUserDevices(bg(), {jid(account)}));
    // Removed again so that a later query cannot return these devices and pass for a cache hit.
    client_->answer = nullptr;
  }

  // Takes the node by value to fill in the tag and a default id. It enters through
  // HandleNotification, so `sent` also gains an acknowledgement.
  void notify(Node n) {
    n.Tag = "notification";
    if (!n.Attrs.contains("id")) n.Attrs["id"] = std::string("n1");
    users_->HandleNotification(bg(), n);
  }

  // Acknowledgements, telemetry and presence all end up in `sent`; the filter lets a test look at
  // one kind without counting the others.
  std::vector<Node> sentWithTag(const std::string& tag) {
    std::vector<Node> out;
    for (const auto& n : client_->sent) {
      if (n.Tag == tag) out.push_back(n);
    }
    return out;
  }

  // Event is a variant: get_if passes over the other kinds, and the matches come back in the order
  // they were dispatched.
  template <class T>
  std::vector<T> eventsOf() {
    std::vector<T> out;
    for (const auto& e : client_->events) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the manager goes first, then the client it refers
  // to, then the database, and the directory last.
  corvane::testing::DeviceDir dir;
  corvane::testing::DeviceDB db_;
  std::unique_ptr<FakeClient> client_;
  std::unique_ptr<Manager> users_;
};

// ---- the usync query ----

TEST_F(UsersTest, USyncWritesEachUserFormAndTheQuery) {
  client_->answer = [](const InfoQuery&) { return usyncAnswer({}); };
  USyncExtra extra;
  // Only one of the two bot numbers below gets a persona, so that both forms of the profile
  // element appear in one query.
  extra.BotPersonaIDs[jid("13135550002@s.whatsapp.net")] = "persona-7";
  // One account of each form: phone number, LID, old-style number on c.us, bot with a persona and
  // bot without.
  auto list = users_->USync(bg(),
                            {jid("2000@s.whatsapp.net"), jid("3000@lid"), jid("+2135550@c.us"),
                             jid("13135550002@s.whatsapp.net"), jid("13135550003@s.whatsapp.net")},
                            "query", "message", {Node{.Tag = "devices"}}, extra);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(client_->queries.size(), 1u);
  const InfoQuery& q = client_->queries[0];
  EXPECT_EQ(q.Namespace, "usync");
  EXPECT_EQ(q.Type, "get");
  EXPECT_EQ(q.To, NewJID("", DefaultUserServer));
  const Node& usync = usyncOf(q);
  // The whole map is compared, so an attribute too many fails as well as a missing one.
  EXPECT_EQ(usync.Attrs, (AttrMap{{"sid", std::string("sid-1")},
                                  {"mode", std::string("query")},
                                  {"last", std::string("true")},
                                  {"index", std::string("0")},
                                  {"context", std::string("message")}}));
  ASSERT_EQ(kids(usync).size(), 2u);
  EXPECT_EQ(kids(usync)[0], (Node{.Tag = "query", .Content = std::vector<Node>{Node{.Tag = "devices"}}}));
  const auto& users = kids(kids(usync)[1]);
  ASSERT_EQ(users.size(), 5u);
  EXPECT_EQ(users[0], (Node{.Tag = "user", .Attrs = {{"jid", jid("2000@s.whatsapp.net")}}}));
  EXPECT_EQ(users[1], (Node{.Tag = "user", .Attrs = {{"jid", jid("3000@lid")}}}));
  // The number on c.us is sent as contact text and has no jid attribute, unlike the two accounts
  // before it.
  EXPECT_EQ(users[2], (Node{.Tag = "user",
                            .Content = std::vector<Node>{
                                Node{.Tag = "contact", .Content = std::string("+2135550@c.us")}}}));
  EXPECT_EQ(attr(users[3].GetChildByTag("bot", "profile"), "persona_id"), "persona-7");
  // Looks for the element itself, because attr gives an empty string both for a profile without
  // persona and for no profile at all.
  const auto bare = users[4].GetOptionalChildByTag("bot", "profile");
  ASSERT_TRUE(bare.found);
  EXPECT_EQ(attr(bare.node, "persona_id"), "");
}

// Each case names the exact error text and whether a request went out. An address on a server that
// has no users is rejected before anything is sent.
TEST_F(UsersTest, USyncErrors) {
  struct Case {
    std::string name;
    JID account;
    std::function<base::Result<Node>(const InfoQuery&)> answer;
    std::string error;
    bool sent;
  };
  const std::vector<Case> cases{
      {"group server", jid("123-456@g.us"), nullptr, "unknown user server 'g.us'", false},
      {"answer without list", jid("2000@s.whatsapp.net"),
       [](const InfoQuery&) {
         return Node{.Tag = "iq", .Content = std::vector<Node>{Node{.Tag = "usync"}}};
       },
       "missing <list> element in response to usync query", true},
      {"send failure", jid("2000@s.whatsapp.net"),
       [](const InfoQuery&) -> base::Result<Node> { return base::Fail(kErrIQTimedOut); },
       "failed to send usync query: info query timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that the count below belongs to this case alone.
    client_->queries.clear();
    client_->answer = c.answer;
    auto got = users_->USync(bg(), {c.account}, "query", "message", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(client_->queries.size(), c.sent ? 1u : 0u);
  }
  // The texts are checked above; from here on the cause must stay recognisable through the added
  // wording, as a sentinel with Is and as a type with As.
  client_->answer = [](const InfoQuery&) -> base::Result<Node> { return base::Fail(kErrIQTimedOut); };
  auto wrapped = users_->USync(bg(), {jid("2000@s.whatsapp.net")}, "query", "message", {});
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().Is(kErrIQTimedOut));
  client_->answer = [](const InfoQuery&) {
    return Node{.Tag = "iq", .Content = std::vector<Node>{Node{.Tag = "usync"}}};
  };
  auto missing = users_->USync(bg(), {jid("2000@s.whatsapp.net")}, "query", "message", {});
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().As<ElementMissingError>(), nullptr);
}

// ---- device lists ----

TEST_F(UsersTest, GetUserDevicesAsksOnceForAllUncachedAccountsThenUsesTheCache) {
  // Covers a phone-number account and a LID with a hosted device in one answer.
  client_->answer = [](const InfoQuery&) {
    return usyncAnswer({userWithDevices("2000@s.whatsapp.net", {{0}, {3}}),
                        userWithDevices("3000@lid", {{0}, {2, true}})});
  };
  auto first = users_->GetUserDevices(bg(), {jid("2000@s.whatsapp.net"), jid("3000@lid")});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(client_->queries.size(), 1u);
  // Both accounts were missing from the cache and share a single query, in the order in which they
  // were asked for.
  EXPECT_EQ(askedUsers(client_->queries[0]),
            (std::vector<std::string>{"2000@s.whatsapp.net", "3000@lid"}));
  EXPECT_EQ(attr(usyncOf(client_->queries[0]), "context"), "message");
  EXPECT_EQ(attr(usyncOf(client_->queries[0]).GetChildByTag("query", "devices"), "version"), "2");
  // Device 0 becomes the bare account. The hosted device of a LID moves to the server "hosted.lid"
  // and keeps its number.
  const std::vector<JID> want{jid("2000@s.whatsapp.net"), jid("2000:3@s.whatsapp.net"),
                              jid("3000@lid"), jid("3000:2@hosted.lid")};
  EXPECT_EQ(*first, want);

  auto again = users_->GetUserDevices(bg(), {jid("2000@s.whatsapp.net"), jid("3000@lid")});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
  // Still one query, so the second result came from the cache.
  EXPECT_EQ(client_->queries.size(), 1u);

  // A hosted device of a phone-number account sits on "hosted"; a forgotten list is asked again.
  users_->ForgetDevices(jid("2000:3@s.whatsapp.net"));
  client_->answer = [](const InfoQuery&) {
    return usyncAnswer({userWithDevices("2000@s.whatsapp.net", {{0}, {4, true}})});
  };
  auto [devices, asked] = devicesOf("2000@s.whatsapp.net");
  EXPECT_TRUE(asked);
  EXPECT_EQ(devices, (std::vector<JID>{jid("2000@s.whatsapp.net"), jid("2000:4@hosted")}));
}

TEST(ParticipantListHash, KnownValuesAndOrderDoesNotMatter) {
  // An empty list is valid input and has a hash of its own.
  EXPECT_EQ(ParticipantListHash({}), "2:47DEQpj8");
  // The texts sort as strings: device 12 before device 3.
  const std::vector<JID> list{NewADJID("1000", 0, 0), NewADJID("1000", 0, 3),
                              NewADJID("1000", 0, 12)};
  // The same three devices in another order must give the same hash, so callers need not sort.
  const std::vector<JID> shuffled{list[2], list[0], list[1]};
  EXPECT_EQ(ParticipantListHash(list), "2:XrzadrBZ");
  EXPECT_EQ(ParticipantListHash(shuffled), "2:XrzadrBZ");
}

// `hash` describes the list as it should be after the change, not before it. The two LID arguments
// are optional, and when they are empty their attributes are left out rather than sent empty.
Node deviceChange(const std::string& tag, const std::string& device, const std::string& hash,
                  const std::string& deviceLID = "", const std::string& lidHash = "") {
  Node d{.Tag = "device", .Attrs = {{"jid", jid(device)}}};
  if (!deviceLID.empty()) d.Attrs["lid"] = jid(deviceLID);
  Node change{.Tag = tag, .Attrs = {{"device_hash", hash}}, .Content = std::vector<Node>{d}};
  if (!lidHash.empty()) change.Attrs["device_lid_hash"] = lidHash;
  return change;
}

// The sender is fixed to account 2000. `lid` names that account's LID and is what lets the manager
// record the pair.
Node devicesNotification(std::vector<Node> changes, const std::string& lid = "") {
  Node n{.Tag = "notification",
         .Attrs = {{"type", std::string("devices")}, {"from", jid("2000@s.whatsapp.net")}},
         .Content = std::move(changes)};
  if (!lid.empty()) n.Attrs["lid"] = jid(lid);
  return n;
}

// Computes the expected value with the function under test. Its correctness is pinned separately
// by the literal values in KnownValuesAndOrderDoesNotMatter.
std::string hashOf(std::initializer_list<std::string_view> devices) {
  std::vector<JID> list;
  for (auto d : devices) list.push_back(jid(d));
  return ParticipantListHash(list);
}

// The cache holds devices 0 and 3 before each case. The change is applied and the result hashed:
// adding 7 gives {0, 3, 7}, which is kept if the notice carries that hash. A notice with the hash
// of {0, 7} shows that the two sides disagree, so the list is dropped.
TEST_F(UsersTest, DeviceNotificationsKeepTheListOnlyWhenTheHashMatches) {
  const std::string a0 = "2000@s.whatsapp.net";
  const std::string a3 = "2000:3@s.whatsapp.net";
  const std::string a7 = "2000:7@s.whatsapp.net";
  struct Case {
    std::string name;
    std::vector<Node> changes;
    std::optional<std::vector<std::string>> kept;  // nullopt: dropped, asked again
  };
  const std::vector<Case> cases{
      {"add, hash matches", {deviceChange("add", a7, hashOf({a0, a3, a7}))},
       std::vector<std::string>{a0, a3, a7}},
      {"add, hash differs", {deviceChange("add", a7, hashOf({a0, a7}))}, std::nullopt},
      {"remove, hash matches", {deviceChange("remove", a3, hashOf({a0}))},
       std::vector<std::string>{a0}},
      {"update", {Node{.Tag = "update", .Attrs = {{"hash", std::string("x")}}}}, std::nullopt},
      {"unknown tag", {Node{.Tag = "shuffle"}}, std::vector<std::string>{a0, a3}},
      {"device without jid", {Node{.Tag = "add", .Attrs = {{"device_hash", std::string("2:x")}},
                                   .Content = std::vector<Node>{Node{.Tag = "device"}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed because a list kept by the previous case would let cache() succeed without a query,
    // and this case would start from the wrong devices.
    users_->ForgetDevices(jid(a0));
    cache(a0, {{0}, {3}});
    notify(devicesNotification(c.changes));
    auto [devices, asked] = devicesOf(a0);
    if (c.kept) {
      // Checked along with the content: the same list fetched anew would not prove that the cache
      // was kept.
      EXPECT_FALSE(asked);
      std::vector<JID> want;
      for (const auto& d : *c.kept) want.push_back(jid(d));
      EXPECT_EQ(devices, want);
    } else {
      // Only the query matters here, since no answer is set and the list returned is empty.
      EXPECT_TRUE(asked);
    }
  }
}

TEST_F(UsersTest, DeviceNotificationWithoutCachedListOnlyRecordsTheLIDPair) {
  // The hash would match a list of just this one device, but no list is cached to apply it to.
  // Creating one from the change would claim that device 7 is the only one.
  notify(devicesNotification({deviceChange("add", "2000:7@s.whatsapp.net",
                                           hashOf({"2000:7@s.whatsapp.net"}))},
                             "7000@lid"));
  auto lid = device().LIDs->GetLIDForPN(bg(), jid("2000@s.whatsapp.net"));
  ASSERT_TRUE(lid);
  EXPECT_EQ(*lid, jid("7000@lid"));
  // A query is needed, so no list was created from the notification.
  EXPECT_TRUE(devicesOf("2000@s.whatsapp.net").second);
}

TEST_F(UsersTest, DeviceNotificationUpdatesTheLIDListBesideThePhoneNumberList) {
  // Both addresses of the same contact start with device 0, each with a list of its own.
  cache("2000@s.whatsapp.net", {{0}});
  cache("7000@lid", {{0}});
  notify(devicesNotification(
      {deviceChange("add", "2000:4@s.whatsapp.net",
                    hashOf({"2000@s.whatsapp.net", "2000:4@s.whatsapp.net"}), "7000:4@lid",
                    hashOf({"7000@lid", "7000:4@lid"}))},
      "7000@lid"));
  auto [lidDevices, asked] = devicesOf("7000@lid");
  // The LID list took the change from the "lid" and "device_lid_hash" attributes without a new
  // query.
  EXPECT_FALSE(asked);
  EXPECT_EQ(lidDevices, (std::vector<JID>{jid("7000@lid"), jid("7000:4@lid")}));

  // A LID hash that does not match drops the LID list but keeps the matching phone-number one.
  notify(devicesNotification(
      {deviceChange("remove", "2000:4@s.whatsapp.net", hashOf({"2000@s.whatsapp.net"}),
                    "7000:4@lid", "2:wrong")},
      "7000@lid"));
  // Looked up after the second notification, whose LID hash cannot match, so this list has to be
  // asked for again.
  EXPECT_TRUE(devicesOf("7000@lid").second);
  auto [pnDevices, pnAsked] = devicesOf("2000@s.whatsapp.net");
  EXPECT_FALSE(pnAsked);
  EXPECT_EQ(pnDevices, (std::vector<JID>{jid("2000@s.whatsapp.net")}));
}

// Sends to a phone number go to its LID, so the list a reply uses is often cached under the LID
// alone. A notification naming the phone number must still reach that list: updated where the
// change says how the LID list looks now, dropped (asked again at the next send) where it does
// not, and never rebuilt for an account that had no cached list.
TEST_F(UsersTest, DeviceNotificationByPhoneNumberReachesTheListCachedUnderTheLID) {
  const std::string pn0 = "2000@s.whatsapp.net";
  const std::string pn4 = "2000:4@s.whatsapp.net";
  const std::string lid0 = "7000@lid";
  const std::string lid4 = "7000:4@lid";
  ASSERT_TRUE(device().LIDs->PutLIDMapping(bg(), jid(lid0), jid(pn0)));
  struct Case {
    std::string name;
    bool pnCached;
    std::string lidAttr;  // the notification's lid attribute
    Node change;
    std::optional<std::vector<std::string>> lidKept;  // nullopt: dropped, asked again
  };
  const std::vector<Case> cases{
      {"lid named, LID hash matches", false, lid0,
       deviceChange("add", pn4, hashOf({pn4}), lid4, hashOf({lid0, lid4})),
       std::vector<std::string>{lid0, lid4}},
      {"lid named, LID hash differs", false, lid0,
       deviceChange("add", pn4, hashOf({pn4}), lid4, "2:wrong"), std::nullopt},
      {"lid named, no LID hash", false, lid0, deviceChange("add", pn4, hashOf({pn4}), lid4),
       std::nullopt},
      {"lid known only from the map", false, "", deviceChange("add", pn4, hashOf({pn4})),
       std::nullopt},
      {"both cached, device without its LID", true, lid0,
       deviceChange("add", pn4, hashOf({pn0, pn4})), std::nullopt},
      {"update", false, lid0, Node{.Tag = "update", .Attrs = {{"hash", std::string("x")}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users_->ForgetDevices(jid(pn0));
    users_->ForgetDevices(jid(lid0));
    cache(lid0, {{0}});
    if (c.pnCached) cache(pn0, {{0}});
    notify(devicesNotification({c.change}, c.lidAttr));
    auto [lidDevices, lidAsked] = devicesOf(lid0);
    if (c.lidKept) {
      EXPECT_FALSE(lidAsked);
      std::vector<JID> want;
      for (const auto& d : *c.lidKept) want.push_back(jid(d));
      EXPECT_EQ(lidDevices, want);
    } else {
      EXPECT_TRUE(lidAsked);
    }
    if (!c.pnCached) {
      EXPECT_TRUE(devicesOf(pn0).second) << "no list is made up from a change";
    }
  }
}

// The sender is on the notification, the hash and the devices are on its child, as
// handleAccountSync passes them on.
Node ownDevices(const std::string& from, const std::vector<std::string>& devices,
                const std::string& dhash) {
  std::vector<Node> list;
  for (const auto& d : devices) list.push_back(Node{.Tag = "device", .Attrs = {{"jid", jid(d)}}});
  return Node{.Tag = "notification",
              .Attrs = {{"type", std::string("account_sync")}, {"from", jid(from)}},
              .Content = std::vector<Node>{Node{.Tag = "devices",
                                                .Attrs = {{"dhash", dhash}},
                                                .Content = std::move(list)}}};
}

TEST_F(UsersTest, OwnDeviceListReplacesBothOwnAccountsOrDropsBoth) {
  const std::vector<std::string> list{"1000@s.whatsapp.net", "1000:5@s.whatsapp.net",
                                      "1000:9@s.whatsapp.net"};
  const std::string dhash =
      hashOf({"1000@s.whatsapp.net", "1000:5@s.whatsapp.net", "1000:9@s.whatsapp.net"});
  // Neither own address is cached yet, so this also shows that the full list is stored without an
  // earlier lookup.
  notify(ownDevices("1000@s.whatsapp.net", list, dhash));
  auto [pn, pnAsked] = devicesOf("1000@s.whatsapp.net");
  EXPECT_FALSE(pnAsked);
  EXPECT_EQ(pn.size(), 3u);
  auto [lid, lidAsked] = devicesOf("9000@lid");
  EXPECT_FALSE(lidAsked);
  // The notice names phone-number devices only. The LID list is formed by putting the same numbers
  // 0, 5 and 9 under the own LID 9000.
  EXPECT_EQ(lid, (std::vector<JID>{jid("9000@lid"), jid("9000:5@lid"), jid("9000:9@lid")}));

  // From a stranger: nothing changes.
  notify(ownDevices("4444@s.whatsapp.net", {"4444@s.whatsapp.net"}, "2:whatever"));
  // Served without a query, so a sender that is not one of the own two addresses leaves the lists
  // in place.
  EXPECT_FALSE(devicesOf("1000@s.whatsapp.net").second);

  // From the own LID with a hash that does not match: both lists go.
  notify(ownDevices("9000@lid", {"9000@lid"}, dhash));
  // The hash belongs to the three phone-number devices, while the notice lists one LID device.
  // Although it came from the LID, the phone-number list is dropped as well.
  EXPECT_TRUE(devicesOf("1000@s.whatsapp.net").second);
  EXPECT_TRUE(devicesOf("9000@lid").second);
}

// ---- identity changes ----

TEST_F(UsersTest, IdentityChangeForgetsEveryDeviceOfThatUserAndReissuesTheToken) {
  // Addresses have the form user, colon, device. Account 3000 is the control that must survive.
  const keys::Key key{1};
  for (const char* address : {"2000:0", "2000:3", "3000:1"}) {
    ASSERT_TRUE(device().Identities->PutIdentity(bg(), address, key));
    ASSERT_TRUE(device().Sessions->PutSession(bg(), address, base::Bytes{1, 2, 3}));
  }
  // Two days back falls into the previous token period but well after the cutoff, so the stored
  // time still counts as a known issue and the token is sent again.
  const base::Time issued = now().add(-std::chrono::seconds(2 * kDay));
  ASSERT_TRUE(device().PrivacyTokens->PutPrivacyTokens(
      bg(), {PrivacyToken{.User = jid("2000@s.whatsapp.net"),
                          .Token = {9},
                          .Timestamp = now().add(-std::chrono::seconds(kDay)),
                          .SenderTimestamp = issued}}));

  notify(Node{.Attrs = {{"type", std::string("encrypt")},
                        {"from", jid("2000@s.whatsapp.net")},
                        {"t", std::string("1799999999")}},
              .Content = std::vector<Node>{Node{.Tag = "identity"}}});

  // Asking with a different key is what separates the cases: while the old identity is stored this
  // key is refused. The stored key itself would be accepted either way.
  const keys::Key other{2};
  for (const auto& [address, gone] :
       std::vector<std::pair<std::string, bool>>{{"2000:0", true}, {"2000:3", true}, {"3000:1", false}}) {
    SCOPED_TRACE(address);
    auto has = device().Sessions->HasSession(bg(), address);
    ASSERT_TRUE(has);
    EXPECT_EQ(*has, !gone);
    // Without a stored identity any key is trusted.
    auto trusted = device().Identities->IsTrustedIdentity(bg(), address, other);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(*trusted, gone);
  }
  auto changes = eventsOf<events::IdentityChange>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].JID, jid("2000@s.whatsapp.net"));
  EXPECT_EQ(changes[0].Timestamp, base::Time::FromUnix(1'799'999'999));
  EXPECT_FALSE(changes[0].Implicit);

  // The only request is the renewed token; forgetting sessions needs none.
  ASSERT_EQ(client_->queries.size(), 1u);
  const Node& token = std::get<std::vector<Node>>(client_->queries[0].Content)[0].GetChildByTag("token");
  // The original issue time is sent, not the time of the identity change, so the renewal does not
  // start a new period.
  EXPECT_EQ(attr(token, "t"), std::to_string(issued.unix()));
}

TEST_F(UsersTest, IdentityChangeByPhoneNumberAlsoForgetsTheSessionsKeptUnderTheLID) {
  // Sessions move to the LID once it is known; a notice naming the phone number must reach them.
  ASSERT_TRUE(device().LIDs->PutLIDMapping(bg(), jid("2500@lid"), jid("2000@s.whatsapp.net")));
  // The signal user of a LID account has the suffix "_1", so deleting by the bare number 2500
  // would miss these entries. The sessions of 2600 must remain.
  for (const char* address : {"2500_1:0", "2500_1:4", "2600_1:0"}) {
    ASSERT_TRUE(device().Sessions->PutSession(bg(), address, base::Bytes{1}));
  }
  notify(Node{.Attrs = {{"type", std::string("encrypt")},
                        {"from", jid("2000@s.whatsapp.net")},
                        {"t", std::string("1799999999")}},
              .Content = std::vector<Node>{Node{.Tag = "identity"}}});
  // The notice names only the phone number, so the two entries can have been reached only through
  // the stored mapping.
  for (const auto& [address, gone] : std::vector<std::pair<std::string, bool>>{
           {"2500_1:0", true}, {"2500_1:4", true}, {"2600_1:0", false}}) {
    SCOPED_TRACE(address);
    auto has = device().Sessions->HasSession(bg(), address);
    ASSERT_TRUE(has);
    EXPECT_EQ(*has, !gone);
  }
}

TEST_F(UsersTest, IdentityChangeIsDoneBeforeTheNextStanzaIsHandled) {
  ASSERT_TRUE(device().Sessions->PutSession(bg(), "2000:0", base::Bytes{1}));
  client_->deferTasks = true;
  notify(Node{.Attrs = {{"type", std::string("encrypt")},
                        {"from", jid("2000@s.whatsapp.net")},
                        {"t", std::string("1799999999")}},
              .Content = std::vector<Node>{Node{.Tag = "identity"}}});
  // The next stanza is the contact's first prekey message under its new keys: the session it
  // starts is what later messages need.
  ASSERT_TRUE(device().Sessions->PutSession(bg(), "2000:0", base::Bytes{2}));
  client_->runDeferred();
  auto session = device().Sessions->GetSession(bg(), "2000:0");
  ASSERT_TRUE(session);
  ASSERT_TRUE(*session) << "the new session was deleted by the identity change";
  EXPECT_EQ(**session, base::Bytes{2});
  EXPECT_EQ(eventsOf<events::IdentityChange>().size(), 1u);
}

// ---- privacy tokens ----

TEST_F(UsersTest, TokenReceivedTwentyTwoDaysAgoExpiresWithTheCutoff) {
  // The cutoff is three periods before the current one: 21 + d days back when the current
  // period began d days ago.
  const std::int64_t periodStart = (1'800'000'000 / kWeek) * kWeek;
  struct Case {
    std::string name;
    std::int64_t intoPeriod;
    bool attached;
  };
  // In the first case the cutoff lies 21 + 1.5 = 22.5 days back and a token 22 days old is still
  // inside. In the second it lies 21.5 days back, and the same age is too old.
  for (const auto& c : std::vector<Case>{{"period began 1.5 days ago", kDay + kDay / 2, true},
                                         {"period began 0.5 days ago", kDay / 2, false}}) {
    SCOPED_TRACE(c.name);
    // The manager is reopened because the wall clock is fixed when the fake client is created.
    open(base::Time::FromUnix(periodStart + c.intoPeriod));
    // One contact per case: the database outlives the reopened manager.
    const JID contact = NewJID(std::to_string(2000 + c.intoPeriod), DefaultUserServer);
    ASSERT_TRUE(device().PrivacyTokens->PutPrivacyTokens(
        bg(), {PrivacyToken{.User = contact,
                            .Token = {7, 7},
                            .Timestamp = now().add(-std::chrono::seconds(22 * kDay))}}));
    auto token = users_->TokenFor(bg(), contact);
    ASSERT_TRUE(token) << token.error().text();
    // An expired token is not an error; the result is merely empty.
    EXPECT_EQ(token->has_value(), c.attached);
    if (c.attached) {
      EXPECT_EQ(**token, (base::Bytes{7, 7}));
    }
  }
}

TEST_F(UsersTest, TokenIsIssuedOncePerPeriodUnderTheContactsLID) {
  const JID contact = jid("2000@s.whatsapp.net");
  // With the pair known, calls naming the phone number must work on the record kept under
  // 7000@lid. The token stored next gives the issue time a record to be written to.
  ASSERT_TRUE(device().LIDs->PutLIDMapping(bg(), jid("7000@lid"), contact));
  ASSERT_TRUE(device().PrivacyTokens->PutPrivacyTokens(
      bg(), {PrivacyToken{.User = jid("7000@lid"), .Token = {5}, .Timestamp = now()}}));

  // Nothing is remembered yet, and an unknown issue time counts as due.
  ASSERT_TRUE(users_->ShouldIssueToken(bg(), contact));
  users_->IssueTokenInBackground(contact, now());
  ASSERT_EQ(client_->queries.size(), 1u);
  const InfoQuery& q = client_->queries[0];
  EXPECT_EQ(q.Namespace, "privacy");
  EXPECT_EQ(q.Type, "set");
  // The call named the phone number, but the request carries the LID.
  EXPECT_EQ(std::get<std::vector<Node>>(q.Content)[0],
            (Node{.Tag = "tokens",
                  .Content = std::vector<Node>{
                      Node{.Tag = "token",
                           .Attrs = {{"jid", jid("7000@lid")},
                                     {"t", std::to_string(now().unix())},
                                     {"type", std::string("trusted_contact")}}}}}));
  auto stored = device().PrivacyTokens->GetPrivacyToken(bg(), jid("7000@lid"));
  ASSERT_TRUE(stored && *stored);
  // Compared in whole seconds, the precision in which the time is sent and stored.
  EXPECT_EQ((*stored)->SenderTimestamp, base::Time::FromUnix(now().unix()));

  EXPECT_FALSE(users_->ShouldIssueToken(bg(), contact));
  // Both addresses lead to the same entry, so a contact written to by LID is not issued a second
  // token.
  EXPECT_FALSE(users_->ShouldIssueToken(bg(), jid("7000@lid")));
  // One full week leads into the next period wherever in the current one the clock stands.
  client_->fakeTimers().advance(std::chrono::seconds(kWeek));
  EXPECT_TRUE(users_->ShouldIssueToken(bg(), contact));

  // A failed issue is not remembered.
  client_->answer = [](const InfoQuery&) -> base::Result<Node> { return base::Fail(kErrIQTimedOut); };
  users_->IssueTokenInBackground(contact, now());
  // The request failed before the new time was recorded, so last week's entry still stands and the
  // token remains due.
  EXPECT_TRUE(users_->ShouldIssueToken(bg(), contact));
}

TEST_F(UsersTest, IssueTimeComesBackFromTheStoredSenderTimestamp) {
  // As after a restart: the store remembers when a token was last issued.
  const JID contact = jid("2000@s.whatsapp.net");
  ASSERT_TRUE(device().PrivacyTokens->PutPrivacyTokens(
      bg(), {PrivacyToken{.User = contact, .Token = {5}, .Timestamp = now(), .SenderTimestamp = now()}}));
  // Due at first, because only memory is consulted and this manager has not read the record yet.
  EXPECT_TRUE(users_->ShouldIssueToken(bg(), contact));
  // The lookup that precedes a send also brings the stored issue time into memory, which turns the
  // next answer around.
  ASSERT_TRUE(users_->TokenFor(bg(), contact));
  EXPECT_FALSE(users_->ShouldIssueToken(bg(), contact));
}

TEST_F(UsersTest, UserZeroAndBotsNeverGetTokens) {
  // A salt, and a stored token for each address, are provided on purpose, so that a refusal can
  // come only from the check of the recipient and not from missing data.
  ASSERT_TRUE(device().NCTSalt->PutNCTSalt(bg(), base::Bytes{1, 2, 3}));
  for (const char* text : {"0@s.whatsapp.net", "0@lid", "13135550002@s.whatsapp.net"}) {
    SCOPED_TRACE(text);
    const JID to = jid(text);
    ASSERT_TRUE(device().PrivacyTokens->PutPrivacyTokens(
        bg(), {PrivacyToken{.User = to, .Token = {5}, .Timestamp = now()}}));
    EXPECT_FALSE(users_->QualifiesForTokens(to));
    auto token = users_->TokenFor(bg(), to);
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->has_value());
    EXPECT_FALSE(users_->CSTokenFor(bg(), to).has_value());
    EXPECT_FALSE(users_->ShouldIssueToken(bg(), to));
    users_->IssueTokenInBackground(to, now());
  }
  // IssueTokenInBackground returns nothing, so its refusal shows only in the absence of requests.
  EXPECT_TRUE(client_->queries.empty());
}

TEST_F(UsersTest, CSTokenIsTheSaltedMacOfTheLID) {
  // Carries a device part to show that the lookup and the MAC use the bare account.
  const JID contact = jid("2000:3@s.whatsapp.net");
  EXPECT_FALSE(users_->CSTokenFor(bg(), contact).has_value()) << "no salt";
  const base::Bytes salt{4, 5, 6};
  // The preconditions are added one at a time: after the salt the LID is still missing, and
  // without it there is nothing to compute the MAC over.
  ASSERT_TRUE(device().NCTSalt->PutNCTSalt(bg(), salt));
  EXPECT_FALSE(users_->CSTokenFor(bg(), contact).has_value()) << "no LID known";
  ASSERT_TRUE(device().LIDs->PutLIDMapping(bg(), jid("7000@lid"), jid("2000@s.whatsapp.net")));
  const auto mac = hashutil::HMACSHA256(salt, base::asBytes(std::string_view("7000@lid")));
  EXPECT_EQ(users_->CSTokenFor(bg(), contact), base::Bytes(mac.begin(), mac.end()));
  // A LID with device 2 gives the same value as the phone number with device 3, so the contact has
  // one token for all its devices.
  EXPECT_EQ(users_->CSTokenFor(bg(), jid("7000:2@lid")), base::Bytes(mac.begin(), mac.end()));
}

TEST_F(UsersTest, PrivacyTokenNotificationIsStoredUnderTheSendersLID) {
  // The sender is named by phone number and no mapping is stored, so only "sender_lid" can lead to
  // the record under the LID.
  Node n{.Attrs = {{"type", std::string("privacy_token")},
                   {"from", jid("2000@s.whatsapp.net")},
                   {"sender_lid", jid("7000@lid")}},
         .Content = std::vector<Node>{Node{
             .Tag = "tokens",
             .Content = std::vector<Node>{
                 Node{.Tag = "token",
                      .Attrs = {{"type", std::string("trusted_contact")},
                                {"t", std::to_string(now().unix())}},
                      .Content = base::Bytes{8, 8}},
                 Node{.Tag = "token",
                      .Attrs = {{"type", std::string("other")}, {"t", std::string("1")}},
                      .Content = base::Bytes{1}}}}}};
  notify(n);
  auto stored = device().PrivacyTokens->GetPrivacyToken(bg(), jid("7000@lid"));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->has_value());
  // The second token has another type and comes later for the same address. Had it been accepted,
  // its single byte would have replaced these two.
  EXPECT_EQ((*stored)->Token, (base::Bytes{8, 8}));
  EXPECT_EQ((*stored)->Timestamp, base::Time::FromUnix(now().unix()));
  // Dated now, the token can be attached at once.
  auto token = users_->TokenFor(bg(), jid("7000@lid"));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, base::Bytes({8, 8}));
}

// ---- lookups ----

TEST_F(UsersTest, IsOnWhatsAppAnswersWithTheLIDWhenGivenAndStoresThePair) {
  // Four answers: one with both addresses, one with the number only, one for a number that is not
  // registered, and one with no address at all.
  client_->answer = [](const InfoQuery&) {
    auto contact = [](const std::string& text, const std::string& type) {
      return Node{.Tag = "contact", .Attrs = {{"type", type}}, .Content = text};
    };
    return usyncAnswer({
        Node{.Tag = "user",
             .Attrs = {{"jid", jid("7000@lid")}, {"pn_jid", jid("2135550@s.whatsapp.net")}},
             .Content = std::vector<Node>{contact("+2135550@c.us", "in")}},
        Node{.Tag = "user",
             .Attrs = {{"pn_jid", jid("2135551@s.whatsapp.net")}},
             .Content = std::vector<Node>{contact("+2135551@c.us", "in")}},
        Node{.Tag = "user",
             .Attrs = {{"pn_jid", jid("2135552@s.whatsapp.net")}},
             .Content = std::vector<Node>{contact("+2135552@c.us", "out")}},
        Node{.Tag = "user", .Content = std::vector<Node>{contact("+2135553@c.us", "out")}},
    });
  };
  auto got = users_->IsOnWhatsApp(bg(), {"+2135550", "+2135551", "+2135552", "+2135553"});
  ASSERT_TRUE(got) << got.error().text();
  const InfoQuery& q = client_->queries.at(0);
  EXPECT_EQ(attr(usyncOf(q), "mode"), "query");
  // The context differs from the "message" of device lookups; the query list below differs too.
  EXPECT_EQ(attr(usyncOf(q), "context"), "interactive");
  std::vector<std::string> queryTags;
  for (const Node& n : kids(usyncOf(q).GetChildByTag("query"))) queryTags.push_back(n.Tag);
  EXPECT_EQ(queryTags,
            (std::vector<std::string>{"contact", "business", "disappearing_mode", "username"}));
  EXPECT_EQ(askedUsers(q)[0], "+2135550@c.us");

  ASSERT_EQ(got->size(), 3u) << "an answer without jid or pn_jid is skipped";
  // The number comes back as the caller wrote it, without the c.us ending used in the query.
  EXPECT_EQ((*got)[0].Query, "+2135550");
  EXPECT_EQ((*got)[0].JID, jid("7000@lid"));
  EXPECT_EQ((*got)[0].PhoneNumber, jid("2135550@s.whatsapp.net"));
  EXPECT_TRUE((*got)[0].IsIn);
  EXPECT_EQ((*got)[1].JID, jid("2135551@s.whatsapp.net"));
  // Without a LID the phone number serves as the account too, so JID is filled either way.
  EXPECT_EQ((*got)[1].JID, (*got)[1].PhoneNumber);
  EXPECT_TRUE((*got)[1].IsIn);
  EXPECT_FALSE((*got)[2].IsIn);
  // The pair is stored as a side effect of the lookup, so later token and session handling can use
  // the LID.
  auto lid = device().LIDs->GetLIDForPN(bg(), jid("2135550@s.whatsapp.net"));
  ASSERT_TRUE(lid);
  EXPECT_EQ(*lid, jid("7000@lid"));
}

TEST_F(UsersTest, GetUserInfoReadsDevicesLIDStatusAndPictureAndCarriesTheToken) {
  const JID contact = jid("2000@s.whatsapp.net");
  // Stored beforehand because the query is expected to carry it for the contact.
  ASSERT_TRUE(device().PrivacyTokens->PutPrivacyTokens(
      bg(), {PrivacyToken{.User = contact, .Token = {3, 3}, .Timestamp = now()}}));
  client_->answer = [](const InfoQuery&) {
    Node user = userWithDevices("2000@s.whatsapp.net", {{0}, {6}});
    // Added next to the devices that userWithDevices put in, so one answer holds all the parts.
    auto& children = std::get<std::vector<Node>>(user.Content);
    children.push_back(Node{.Tag = "status", .Content = std::string("Open 9 to 5")});
    children.push_back(Node{.Tag = "picture", .Attrs = {{"id", std::string("pic-1")}}});
    children.push_back(Node{.Tag = "lid", .Attrs = {{"val", jid("7000@lid")}}});
    return usyncAnswer({user});
  };
  auto got = users_->GetUserInfo(bg(), {contact});
  ASSERT_TRUE(got) << got.error().text();
  const InfoQuery& q = client_->queries.at(0);
  EXPECT_EQ(attr(usyncOf(q), "mode"), "full");
  EXPECT_EQ(attr(usyncOf(q), "context"), "background");
  const Node& user = kids(usyncOf(q).GetChildByTag("list"))[0];
  EXPECT_EQ(user.GetChildByTag("tctoken").Content, NodeContent(base::Bytes{3, 3}));

  ASSERT_EQ(got->size(), 1u);
  // The result is keyed by the address that was asked for, not by the LID that the answer reveals.
  const UserInfo& info = got->at(contact);
  EXPECT_EQ(info.Devices, (std::vector<JID>{contact, jid("2000:6@s.whatsapp.net")}));
  EXPECT_EQ(info.LID, jid("7000@lid"));
  EXPECT_EQ(info.Status, "Open 9 to 5");
  EXPECT_EQ(info.PictureID, "pic-1");
  // No verified name was in the answer, and it stays unset instead of becoming an empty one.
  EXPECT_FALSE(info.VerifiedName.has_value());
  auto lid = device().LIDs->GetLIDForPN(bg(), contact);
  ASSERT_TRUE(lid);
  EXPECT_EQ(*lid, jid("7000@lid"));
  // The devices of a full lookup are not cached.
  EXPECT_TRUE(devicesOf("2000@s.whatsapp.net").second);
}

// ---- presence ----

TEST_F(UsersTest, SendPresenceNeedsThePushNameAndSetsTheActiveFlag) {
  device().PushName.clear();
  auto nameless = users_->SendPresence(bg(), "available");
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(nameless.error().Is(kErrNoPushName));
  EXPECT_EQ(nameless.error().text(), "can't send presence without PushName set");
  // The refusal comes before any effect: no telemetry, no stanza, and the flag has not been
  // touched.
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_FALSE(client_->active.has_value());

  device().PushName = "Velkor shop";
  ASSERT_TRUE(users_->SendPresence(bg(), "available"));
  EXPECT_EQ(client_->active, true);
  // 1 800 000 000 s plus three days, in milliseconds, modulo one week.
  EXPECT_EQ(sentWithTag("ib"),
            (std::vector<Node>{Node{.Tag = "ib",
                                    .Content = std::vector<Node>{Node{
                                        .Tag = "unified_session",
                                        .Attrs = {{"id", std::string("374400000")}}}}}}));
  // The latest one is taken, since presence stanzas accumulate during the test.
  EXPECT_EQ(sentWithTag("presence").back(),
            (Node{.Tag = "presence",
                  .Attrs = {{"type", std::string("available")},
                            {"name", std::string("Velkor shop")}}}));

  ASSERT_TRUE(users_->SendPresence(bg(), "unavailable"));
  EXPECT_EQ(client_->active, false);
  // The count is still the one from before, so going away sends no telemetry.
  EXPECT_EQ(sentWithTag("ib").size(), 1u);
  EXPECT_EQ(attr(sentWithTag("presence").back(), "type"), "unavailable");
}

TEST_F(UsersTest, SendChatPresenceForms) {
  struct Case {
    std::string state, media;
    Node child;
  };
  // The last case passes media with "paused" and expects it to be dropped.
  const std::vector<Case> cases{
      {"composing", "", Node{.Tag = "composing"}},
      {"composing", "audio", Node{.Tag = "composing", .Attrs = {{"media", std::string("audio")}}}},
      {"paused", "audio", Node{.Tag = "paused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + "/" + c.media);
    client_->sent.clear();
    ASSERT_TRUE(users_->SendChatPresence(bg(), jid("2000@s.whatsapp.net"), c.state, c.media));
    ASSERT_EQ(client_->sent.size(), 1u);
    // Compares the whole node, so a leftover media attribute would be noticed.
    EXPECT_EQ(client_->sent[0], (Node{.Tag = "chatstate",
                                      .Attrs = {{"to", jid("2000@s.whatsapp.net")}},
                                      .Content = std::vector<Node>{c.child}}));
  }
}

TEST_F(UsersTest, IncomingPresenceBecomesEvents) {
  struct Case {
    std::string name;
    AttrMap attrs;
    std::optional<events::Presence> want;
  };
  const JID from = jid("2000@s.whatsapp.net");
  // A case without an expected event stands for a stanza that must be swallowed. "deny" and "soon"
  // are both no times, but the first is a known word and the event goes out without a last-seen
  // time, while the second discards it.
  const std::vector<Case> cases{
      {"away with last seen",
       {{"from", from}, {"type", std::string("unavailable")}, {"last", std::string("1700000000")}},
       events::Presence{.From = from, .Unavailable = true,
                        .LastSeen = base::Time::FromUnix(1'700'000'000)}},
      {"last seen hidden", {{"from", from}, {"last", std::string("deny")}},
       events::Presence{.From = from}},
      {"unknown type still dispatched", {{"from", from}, {"type", std::string("probe")}},
       events::Presence{.From = from}},
      {"no sender", {{"type", std::string("unavailable")}}, std::nullopt},
      {"bad last seen", {{"from", from}, {"last", std::string("soon")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the events of earlier cases would be counted again.
    client_->events.clear();
    users_->HandlePresence(bg(), Node{.Tag = "presence", .Attrs = c.attrs});
    auto got = eventsOf<events::Presence>();
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].From, c.want->From);
    EXPECT_EQ(got[0].Unavailable, c.want->Unavailable);
    EXPECT_EQ(got[0].LastSeen, c.want->LastSeen);
  }

  users_->HandleChatState(
      bg(), Node{.Tag = "chatstate",
                 .Attrs = {{"from", from}},
                 .Content = std::vector<Node>{
                     Node{.Tag = "composing", .Attrs = {{"media", std::string("audio")}}}}});
  auto typing = eventsOf<events::ChatPresence>();
  ASSERT_EQ(typing.size(), 1u);
  // In a one-to-one chat the contact is both the chat and the sender.
  EXPECT_EQ(typing[0].Source.Chat, from);
  EXPECT_EQ(typing[0].Source.Sender, from);
  EXPECT_FALSE(typing[0].Source.IsFromMe);
  EXPECT_EQ(typing[0].State, "composing");
  EXPECT_EQ(typing[0].Media, "audio");

  users_->HandleChatState(bg(), Node{.Tag = "chatstate",
                                     .Attrs = {{"from", from}},
                                     .Content = std::vector<Node>{Node{.Tag = "paused"},
                                                                  Node{.Tag = "composing"}}});
  // The count includes the event from the stanza before, as the list was not cleared in between.
  EXPECT_EQ(eventsOf<events::ChatPresence>().size(), 1u) << "two children: no event";
}

// ---- the notification handler ----

TEST_F(UsersTest, EveryNotificationIsAcknowledgedOnceAndFirst) {
  int preKeyCounts = 0;
  int regRefreshes = 0;
  // Set here so that the calls can be counted. No handler is set for server_sync, whose
  // notification must be acknowledged all the same.
  users_->PreKeyCountNotification = [&](const base::Context&, const Node&) { ++preKeyCounts; };
  users_->CompanionRegRefresh = [&](const base::Context&, const Node&) { ++regRefreshes; };
  const JID server = NewJID("", DefaultUserServer);
  const JID contact = jid("2000@s.whatsapp.net");
  struct Case {
    std::string type;
    JID from;
    std::vector<Node> children;
  };
  // Mixes types handled at once, in a task, by a handler, deliberately ignored and unknown, some
  // of them without usable content. The acknowledgement must not depend on any of this.
  const std::vector<Case> cases{
      {"something_new", contact, {}},
      {"devices", contact, {}},
      {"privacy_token", contact, {}},
      {"server_sync", server, {}},
      {"w:gp2", jid("123-456@g.us"), {}},
      {"account_sync", jid("1000@s.whatsapp.net"), {Node{.Tag = "blocklist"}}},
      {"encrypt", server, {Node{.Tag = "count", .Attrs = {{"value", std::string("3")}}}}},
      {"companion_reg_refresh", server, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    client_->sent.clear();
    notify(Node{.Attrs = {{"id", std::string("n-" + c.type)}, {"type", c.type}, {"from", c.from}},
                .Content = c.children});
    // One stanza in all: the acknowledgement is neither repeated nor joined by another reply.
    ASSERT_EQ(client_->sent.size(), 1u);
    EXPECT_EQ(client_->sent[0], (Node{.Tag = "ack",
                                      .Attrs = {{"class", std::string("notification")},
                                                {"id", std::string("n-" + c.type)},
                                                {"to", c.from},
                                                {"type", c.type}}}));
  }
  // Each handler ran for its own type only, and the pre-key one needed both the server as sender
  // and the count child.
  EXPECT_EQ(preKeyCounts, 1);
  EXPECT_EQ(regRefreshes, 1);

  // Even one without a type.
  client_->sent.clear();
  // HandleNotification gives up on this one after a warning, but by then the acknowledgement has
  // been handed over.
  notify(Node{.Attrs = {{"id", std::string("n-bare")}, {"from", contact}}});
  ASSERT_EQ(sentWithTag("ack").size(), 1u);
  EXPECT_EQ(attr(client_->sent[0], "id"), "n-bare");
}

}  // namespace
}  // namespace corvane::user

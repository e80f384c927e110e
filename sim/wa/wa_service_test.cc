// The autonomous service over a real connection, driven by the stand-in's own test client: the
// login answers, queries answered and silenced, the fault switches and pushes, dial times.
#include "base/testing/loopback.h"
#include "sim/wa/wa_service.h"

#include <gtest/gtest.h>

#include "corvane/proto/client_payload.pb.h"
#include "sim/wa/testing/payloads.h"
#include "sim/wa/testing/test_client.h"

namespace velkor::sim::wa {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;

using base::testing::kLoopbackWait;
constexpr auto kSilent = 300ms; // how long "nothing comes" is watched

// The optional children go into the content only when there are some, so a query without them
// keeps the content a fresh stanza has. Tests that compare or match stanzas rely on the id, the
// xmlns and the type being set here.
Stanza query(std::string id, std::string xmlns, std::string type, std::vector<Stanza> children = {}) {
  Stanza s{.tag = "iq"};
  s.attrs["id"] = std::move(id);
  s.attrs["xmlns"] = std::move(xmlns);
  s.attrs["type"] = std::move(type);
  s.attrs["to"] = ServerAddress();
  if (!children.empty()) s.content = std::move(children);
  return s;
}
Stanza ping(std::string id) { return query(std::move(id), "w:p", "get"); }
// The xmlns "encrypt" matters beyond the query itself: ScriptNextQuery and DropOnNextQuery pick
// their target by it, while ping uses "w:p" and so passes them by.
Stanza countQuery(std::string id) { return query(std::move(id), "encrypt", "get", {Stanza{.tag = "count"}}); }

class ServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may use server and device
  // without checking them. Phone 123 with device 3 has to match the LoginPayload(123, 3) used
  // below, or the login is refused.
  void SetUp() override {
    auto s = WaServer::Start({.answering = Answering::kAutonomous});
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    auto d = service().Provision({.phone = "123", .device = 3});
    ASSERT_TRUE(d) << d.error().text();
    device = *d;
  }
  WaService& service() { return server->service(); }

  std::unique_ptr<TestClient> connect(base::Bytes payload) {
    auto c = TestClient::Connect({.port = server->port(), .payload = std::move(payload)});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // A logged-in client of the provisioned device.
  std::unique_ptr<TestClient> login() {
    auto c = connect(testing::Encode(testing::LoginPayload(123, 3)));
    if (!c) return nullptr;
    auto success = c->Recv(kLoopbackWait);
    EXPECT_TRUE(success && success->tag == "success") << (success ? success->Text() : success.error().text());
    return c;
  }

  std::unique_ptr<WaServer> server;
  LinkedDevice device;
};

TEST_F(ServiceTest, KnownDeviceLogsInAndItsPayloadIsRecorded) {
  auto c = connect(testing::Encode(testing::LoginPayload(123, 3)));
  ASSERT_TRUE(c);
  auto success = c->Recv(kLoopbackWait);
  ASSERT_TRUE(success) << success.error().text();
  EXPECT_EQ(success->tag, "success");
  EXPECT_EQ(success->attr("lid"), device.lid);
  const auto t = std::stoll(success->attr("t"));
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(std::time(nullptr)), 5);

  ASSERT_TRUE(service().WaitLogins([](const auto& l) { return l.size() == 1; }, kLoopbackWait));
  const auto record = service().Logins()[0];
  EXPECT_EQ(record.payload.kind, PayloadKind::kLogin);
  EXPECT_TRUE(record.payload.mismatches.empty());
  EXPECT_EQ(record.payload.fields.at("username"), "123");
  EXPECT_EQ(record.answer, *success);

  auto pong = c->Query(ping("p1"), kLoopbackWait);
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(*pong, IqResult("p1"));
  auto count = c->Query(countQuery("c1"), kLoopbackWait);
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(count->child("count")->attr("value"), "0");
}

TEST_F(ServiceTest, LoginRefusals) {
  struct Case {
    const char* name;
    std::optional<LoginFailure> scripted;
    std::uint64_t user;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"unknown device", std::nullopt, 555, {{"reason", "401"}}},
      {"ban", LoginFailure{.reason = 402, .code = "101", .expire = "3600"}, 123,
       {{"reason", "402"}, {"code", "101"}, {"expire", "3600"}}},
      {"primary logged out",
       LoginFailure{.reason = 403, .logoutHeader = "Logged out", .logoutSubtext = "Link again"},
       123,
       {{"reason", "403"}, {"logout_message_header", "Logged out"},
        {"logout_message_subtext", "Link again"}}},
      {"unavailable", LoginFailure{.reason = 503, .message = "try later"}, 123,
       {{"reason", "503"}, {"message", "try later"}}},
  };
  for (const auto& c : cases) {
    if (c.scripted) service().QueueLoginFailure(*c.scripted);
    auto client = connect(testing::Encode(testing::LoginPayload(c.user, 3)));
    ASSERT_TRUE(client);
    auto failure = client->Recv(kLoopbackWait);
    ASSERT_TRUE(failure) << c.name << ": " << failure.error().text();
    EXPECT_EQ(failure->tag, "failure") << c.name;
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : failure->attrs) got[k] = failure->attr(k);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(client->WaitClosed(kLoopbackWait)) << c.name << ": the stream must end";
  }
  // The scripted failures were used up: the next login succeeds.
  EXPECT_TRUE(login());
}

TEST_F(ServiceTest, RegistrationIsRecordedAndGetsPairDeviceUnlessScripted) {
  auto identity = *NewCurveKeyPair();
  auto c = connect(testing::Encode(testing::RegistrationPayload(identity)));
  ASSERT_TRUE(c);
  ASSERT_TRUE(service().WaitLogins([](const auto& l) { return l.size() == 1; }, kLoopbackWait));
  EXPECT_EQ(service().Logins()[0].payload.kind, PayloadKind::kRegistration);
  EXPECT_TRUE(service().Logins()[0].payload.mismatches.empty());
  auto pairDeviceByDefault = c->Recv(kLoopbackWait);
  ASSERT_TRUE(pairDeviceByDefault) << pairDeviceByDefault.error().text();
  EXPECT_NE(pairDeviceByDefault->child("pair-device"), nullptr) << *pairDeviceByDefault;
  // Keep-alives are still answered on a pairing connection.
  EXPECT_TRUE(c->Query(ping("p1"), kLoopbackWait));

  Stanza pairDevice{.tag = "iq"};
  pairDevice.attrs["type"] = std::string("set");
  service().SetRegistrationAnswer(pairDevice);
  auto second = connect(testing::Encode(testing::RegistrationPayload(identity)));
  ASSERT_TRUE(second);
  auto got = second->Recv(kLoopbackWait);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, pairDevice);
  EXPECT_FALSE(second->Recv(kSilent)) << "the scripted answer replaces pair-device";
}

TEST_F(ServiceTest, SilenceDelayAndScriptedAnswers) {
  auto c = login();
  ASSERT_TRUE(c);
  service().SetSilence(Silence::kKeepAlives);
  EXPECT_FALSE(c->Query(ping("p1"), kSilent));
  EXPECT_TRUE(c->Query(countQuery("c1"), kLoopbackWait)) << "other queries are still answered";
  service().SetSilence(Silence::kAllQueries);
  EXPECT_FALSE(c->Query(countQuery("c2"), kSilent));
  service().SetSilence(Silence::kNone);

  service().SetQueryDelay(200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->Query(ping("p2"), kLoopbackWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  service().SetQueryDelay(0ms);

  service().ScriptNextQuery("encrypt", IqError("ignored", 500, "internal-server-error"));
  auto scripted = c->Query(countQuery("c3"), kLoopbackWait);
  ASSERT_TRUE(scripted) << scripted.error().text();
  EXPECT_EQ(*scripted, IqError("c3", 500, "internal-server-error"));
  auto normal = c->Query(countQuery("c4"), kLoopbackWait);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->attr("type"), "result") << "a scripted answer is used once";

  ASSERT_TRUE(service().WaitQueries([](const auto& q) { return q.size() == 6; }, kLoopbackWait));
  const auto queries = service().Queries();
  EXPECT_FALSE(queries[0].answer) << "the silenced keep-alive";
  EXPECT_TRUE(queries[1].answer);
  EXPECT_FALSE(queries[2].answer);
}

TEST_F(ServiceTest, DropOnNextQueryLeavesItPending) {
  auto c = login();
  ASSERT_TRUE(c);
  service().DropOnNextQuery("encrypt");
  EXPECT_TRUE(c->Query(ping("p1"), kLoopbackWait)) << "another xmlns is answered";
  EXPECT_FALSE(c->Query(countQuery("c1"), kLoopbackWait));
  EXPECT_TRUE(c->WaitClosed(kLoopbackWait));
  ASSERT_TRUE(service().WaitQueries([](const auto& q) { return q.size() == 2; }, kLoopbackWait));
  EXPECT_FALSE(service().Queries()[1].answer);
}

TEST_F(ServiceTest, PushedFaultsArriveAsBuilt) {
  auto c = login();
  ASSERT_TRUE(c);
  const Stanza pushes[] = {
      StreamErrorStanza("401", Conflict::kDeviceRemoved),
      StreamErrorStanza("", Conflict::kReplaced),
      StreamErrorStanza("515"),
      StreamEndStanza(),
      OfflinePreviewStanza(5, 1, 2, 1, 1),
      OfflineStanza(5),
      DirtyStanza("account_sync", 1700000000),
      DowngradeWebclientStanza(),
      EncryptCountStanza(4, "n1"),
      StrayAckStanza("never-sent"),
      UnknownTagStanza(),
  };
  for (const auto& p : pushes) {
    ASSERT_TRUE(service().Push(p));
    auto got = c->Recv(kLoopbackWait);
    ASSERT_TRUE(got) << p << ": " << got.error().text();
    EXPECT_EQ(*got, p);
  }
  EXPECT_EQ(pushes[0].child("conflict")->attr("type"), "device_removed");
  ASSERT_TRUE(service().Push(StreamErrorStanza("503"), AfterPush::kClose));
  EXPECT_TRUE(c->Recv(kLoopbackWait));
  EXPECT_TRUE(c->WaitClosed(kLoopbackWait));
}

TEST_F(ServiceTest, PushWithoutALoggedInConnectionFails) {
  EXPECT_FALSE(service().Push(StreamEndStanza(), AfterPush::kKeepOpen, 100ms));
}

TEST_F(ServiceTest, UploadOverTheWireThenLogoutEndsLogins) {
  auto c = login();
  ASSERT_TRUE(c);
  Stanza remove{.tag = "remove-companion-device"};
  remove.attrs["jid"] = *ParseAddress(device.jid);
  remove.attrs["reason"] = std::string("user_initiated");
  auto out = c->Query(query("l1", "md", "set", {remove}), kLoopbackWait);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, IqResult("l1"));
  auto again = connect(testing::Encode(testing::LoginPayload(123, 3)));
  ASSERT_TRUE(again);
  auto failure = again->Recv(kLoopbackWait);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->tag, "failure");
  EXPECT_EQ(failure->attr("reason"), "401");
}

TEST_F(ServiceTest, DialTimesAreRecordedInOrder) {
  EXPECT_TRUE(server->DialTimes().empty());
  const auto before = std::chrono::steady_clock::now();
  auto first = login();
  // Starts after the first login has finished, so the first dial is already recorded and the gap
  // to the second is at least the full 50ms.
  std::this_thread::sleep_for(50ms);
  auto second = login();
  const auto times = server->DialTimes();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0], before);
  EXPECT_GE(times[1] - times[0], 50ms);
  EXPECT_LE(times[1], std::chrono::steady_clock::now());
}

TEST(ServiceByTest, ScriptedServersLeaveConnectionsToTheTest) {
  auto server = *WaServer::Start();
  ASSERT_TRUE(server->service().Provision({.phone = "123", .device = 3}));
  auto c = TestClient::Connect(
      {.port = server->port(), .payload = testing::Encode(testing::LoginPayload(123, 3))});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE((*c)->Recv(kSilent)) << "no login answer without the autonomous service";
  auto session = server->NextSession(kLoopbackWait);
  ASSERT_TRUE(session);
  ASSERT_TRUE((*c)->Send(ping("p1")));
  auto got = (*session)->RecvStanza(kLoopbackWait);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->attr("id"), "p1");
  EXPECT_EQ(server->DialTimes().size(), 1u);
}

}  // namespace
}  // namespace velkor::sim::wa

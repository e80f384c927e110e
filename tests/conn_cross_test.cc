// The client's connection life against the stand-in's WhatsApp endpoint over loopback: login
// answers, stream errors, reconnect delays, requests over a broken connection, the keep-alive
// and the login payload. The server side is scripted here through the stand-in's sessions; time
// moves by hand on fake timers.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/testing/fake_timers.h"
#include "base/testing/loopback.h"
#include "corvane/binary/attrs.h"
#include "corvane/client.h"
#include "corvane/conn/payload.h"
#include "corvane/proto/client_payload.pb.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/event_log.h"
#include "corvane/testing/device_dir.h"
#include "sim/wa/pairing.h"
#include "sim/wa/wa_server.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using sim::wa::Session;
using sim::wa::Stanza;
using sim::wa::StanzaAddress;
using sim::wa::WaServer;

using base::testing::kLoopbackWait;
// Real time, not the fake clock: a check that passes because nothing came spends the full 700 ms,
// so each silent check adds that much to the run.
constexpr auto kQuiet = 700ms;   // how long "nothing happens" is watched

const corvane::JID kOwnID{.User = "123", .Device = 3, .Server = "s.whatsapp.net"};

StanzaAddress server() { return StanzaAddress{.server = "s.whatsapp.net"}; }

// The id is copied from the request because that is how the client finds the call that waits for
// the answer. With no children the content stays unset instead of holding an empty list.
Stanza result(const Stanza& iq, std::vector<Stanza> children = {}) {
  Stanza out{.tag = "iq", .attrs = {{"id", iq.attr("id")}, {"type", "result"}, {"from", server()}}};
  if (!children.empty()) out.content = std::move(children);
  return out;
}

class ConnTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this method early with client still null, which is why TearDown checks
  // it. Some tests call TearDown and SetUp again by hand to start over in the middle of a loop.
  void SetUp() override {
    auto s = WaServer::Start();
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    auto db = corvane::testing::DeviceDB::Open(dir, kOwnID);
    ASSERT_TRUE(db) << db.error().text();
    container = db->container;
    device = db->device;
    makeClient();
  }

  // A client on the fake timers reaching the stand-in, with `adjust` applied to its settings.
  void makeClient(const std::function<void(corvane::ClientOptions&)>& adjust = {}) {
    corvane::ClientOptions options{.Service = srv->serviceConfig(), .Timers = &timers};
    if (adjust) adjust(options);
    client = corvane::NewClient(device, std::move(options));
    events.attach(*client);
  }

  // The client goes first, while the log, the server and the timers still exist. Plain member
  // destruction would remove events before client, since events is declared later.
  void TearDown() override {
    if (client) client->Disconnect();
    client.reset();
  }

  std::shared_ptr<Session> nextSession(std::chrono::nanoseconds wait = kLoopbackWait) {
    auto s = srv->NextSession(wait);
    if (!s) return nullptr;
    EXPECT_TRUE((*s)->WaitHandshake(kLoopbackWait));
    return *s;
  }

  // The next stanza from the client that the script does not answer by itself: the prekey
  // count query (answered with `serverCount`), uploads and the passive iq are answered here.
  std::optional<Stanza> next(Session& s, std::chrono::nanoseconds wait = kLoopbackWait) {
    for (;;) {
      auto st = s.RecvStanza(wait);
      if (!st) return std::nullopt;
      if (st->tag == "iq" && st->attr("xmlns") == "encrypt" && st->attr("type") == "get" &&
          st->child("count")) {
        EXPECT_TRUE(s.SendStanza(
            result(*st, {Stanza{.tag = "count", .attrs = {{"value", std::to_string(serverCount)}}}})));
        continue;
      }
      if (answerPings && st->tag == "iq" && st->attr("xmlns") == "w:p") {
        EXPECT_TRUE(s.SendStanza(result(*st)));
        continue;
      }
      if (st->tag == "iq" && (st->attr("xmlns") == "passive" ||
                              (st->attr("xmlns") == "encrypt" && st->attr("type") == "set"))) {
        if (st->attr("xmlns") == "encrypt") ++uploads;
        EXPECT_TRUE(s.SendStanza(result(*st)));
        continue;
      }
      return std::move(*st);
    }
  }

  // Accepts the login and serves the steps after it until Connected.
  void login(Session& s) {
    // The fake wall clock starts at 1800000000, so this time puts the server 100 s ahead, and the
    // lid becomes the device's 999@lid.
    ASSERT_TRUE(s.SendStanza(Stanza{
        .tag = "success",
        .attrs = {{"t", "1800000100"}, {"lid", StanzaAddress{.user = "999", .server = "lid"}}}}));
    // The client's requests after the login need answers while this thread waits for Connected, so
    // they are served on another one. That reader stops after kQuiet of silence, or at the first
    // stanza it does not answer, which is then discarded. A test that cares about such a stanza
    // must not use login.
    auto served = std::async(std::launch::async, [&] { next(s, kQuiet); });
    expectEvent<corvane::events::Connected>();
    served.wait();
  }

  // EXPECT is used because ASSERT cannot return from a function with a result. A null session
  // tells the caller that no connection came; a failed login is recorded but still returns the
  // session.
  std::shared_ptr<Session> connectAndLogin() {
    EXPECT_TRUE(client->Connect());
    auto s = nextSession();
    if (s) login(*s);
    return s;
  }

  template <class T>
  std::optional<T> waitEvent(std::chrono::nanoseconds wait = kLoopbackWait) {
    return events.wait<T>(wait);
  }
  template <class T>
  T expectEvent() {
    auto e = waitEvent<T>();
    EXPECT_TRUE(e) << "no " << typeid(T).name();
    return e.value_or(T{});
  }

  // The client keeps a pointer to these timers, so they are declared before it and destroyed after
  // it.
  base::testing::FakeTimers timers;
  corvane::testing::DeviceDir dir;
  std::unique_ptr<WaServer> srv;
  std::shared_ptr<corvane::sqlstore::Container> container;
  std::shared_ptr<corvane::Device> device;
  std::unique_ptr<corvane::Client> client;
  corvane::testing::EventLog events;
  int serverCount = 50;
  // Raised inside next, also on login's helper thread, whose end login waits for before a test
  // reads it. SetUp does not reset it, so a test that counts uploads after the login must set it
  // to 0 first.
  int uploads = 0;
  bool answerPings = true;
};

TEST_F(ConnTest, LoginReachesConnectedAndLearnsLIDAndClockSkew) {
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  EXPECT_TRUE(client->IsLoggedIn());
  EXPECT_EQ(device->LID.String(), "999@lid");
  EXPECT_EQ(client->ServerTimeOffset(), 100s);  // fake wall clock starts at 1800000000
  // The fixture's database holds no uploaded prekeys, so a normal batch goes up.
  EXPECT_EQ(uploads, 1);
}

TEST_F(ConnTest, WithoutServiceRootConnectFailsClearly) {
  client.reset();
  makeClient([](corvane::ClientOptions& o) { o.Service = corvane::defaultServiceConfig(); });
  auto st = client->Connect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(corvane::kErrNoServiceRoot)) << st.error().text();
}

// What the client does with each refusal or stream error: the event, whether the device is
// deleted, whether it reconnects.
struct FaultCase {
  std::string name;
  Stanza fault;
  int event;  // index in corvane::Event, -1 for none
  // Checked twice: the Deleted flag must match, and the device's ID must be gone exactly when this
  // is true.
  bool deleted;
  bool reconnects;
};

Stanza failure(int reason) {
  return Stanza{.tag = "failure", .attrs = {{"reason", std::to_string(reason)}}};
}
// An empty code leaves the attribute out, as in the "replaced" case, where the conflict child
// alone tells the client what happened. For code 401 the child makes the difference between a
// logout and a plain stream error.
Stanza streamError(std::string code, std::string conflict = "") {
  Stanza s{.tag = "stream:error"};
  if (!code.empty()) s.attrs["code"] = code;
  if (!conflict.empty()) {
    s.content = std::vector<Stanza>{Stanza{.tag = "conflict", .attrs = {{"type", conflict}}}};
  }
  return s;
}

// The index comes from a variant built with a default T, so the tables below stay right when the
// order of the event types changes. It is an int to leave room for -1.
template <class T>
constexpr int eventIndex() {
  return static_cast<int>(corvane::Event(T{}).index());
}

TEST_F(ConnTest, FaultMatrix) {
  using namespace corvane::events;
  Stanza ban = failure(402);
  ban.attrs["code"] = "101";
  ban.attrs["expire"] = "3600";
  const std::vector<FaultCase> cases = {
      {"stream 515", streamError("515"), -1, false, true},
      {"stream 503", streamError("503"), -1, false, true},
      {"stream 401 device_removed", streamError("401", "device_removed"), eventIndex<LoggedOut>(),
       true, false},
      {"stream 401 alone", streamError("401"), eventIndex<StreamError>(), false, true},
      {"stream replaced", streamError("", "replaced"), eventIndex<StreamReplaced>(), false, false},
      {"stream unknown 999", streamError("999"), eventIndex<StreamError>(), false, true},
      {"failure 401", failure(401), eventIndex<LoggedOut>(), true, false},
      {"failure 402", ban, eventIndex<TemporaryBan>(), false, false},
      {"failure 403", failure(403), eventIndex<LoggedOut>(), true, false},
      {"failure 405", failure(405), eventIndex<ClientOutdated>(), false, false},
      {"failure 406", failure(406), eventIndex<LoggedOut>(), true, false},
      {"failure 409", failure(409), eventIndex<ConnectFailure>(), false, false},
      {"failure 413", failure(413), -1, false, true},
      {"failure 500", failure(500), -1, false, true},
      {"failure 503", failure(503), -1, false, true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto s = connectAndLogin();
    ASSERT_TRUE(s);
    events.clear();
    ASSERT_TRUE(s->SendStanza(c.fault));
    if (c.event >= 0) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kLoopbackWait);
      std::optional<corvane::Event> got;
      while ((got = events.arrivals().recv(ctx)) && static_cast<int>(got->index()) != c.event) {
      }
      cancel();
      ASSERT_TRUE(got) << "expected event " << c.event;
      if (auto* lo = std::get_if<LoggedOut>(&*got)) {
        EXPECT_EQ(lo->OnConnect, c.fault.tag == "failure");
        EXPECT_EQ(lo->Reason.Code, c.fault.tag == "failure" ? std::stoi(c.fault.attr("reason")) : 401);
      }
      if (auto* tb = std::get_if<TemporaryBan>(&*got)) {
        EXPECT_EQ(tb->Code.Code, 101);
        EXPECT_EQ(tb->Expire, 3600s);
      }
      if (auto* cf = std::get_if<ConnectFailure>(&*got)) {
        EXPECT_EQ(cf->Reason.Code, 409);
      }
    } else {
      std::this_thread::sleep_for(200ms);  // the client handles the stanza
    }
    if (c.fault.attr("code") != "515") s->Close(0);
    auto again = nextSession(c.reconnects ? kLoopbackWait : kQuiet);
    EXPECT_EQ(again != nullptr, c.reconnects);
    EXPECT_EQ(device->Deleted, c.deleted);
    EXPECT_EQ(device->ID.has_value(), !c.deleted);
    if (again) {
      login(*again);
      EXPECT_TRUE(client->IsLoggedIn());
    }
    EXPECT_FALSE(waitEvent<Disconnected>(0s).has_value() && !c.reconnects);
  }
}

// The service says why it ends the connection and closes it at once: the stream error is the
// last frame the client reads. It must still be handled as such (its event, no reconnect), not
// taken for a plain drop; the close racing the frame's handling is what the rounds exercise. A
// text child makes the frame take longer to open and decode, which widens that race.
TEST_F(ConnTest, StreamErrorRightBeforeTheCloseIsNeverTakenForADrop) {
  using namespace corvane::events;
  struct Case {
    std::string name;
    Stanza fault;
    int event;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"replaced", streamError("", "replaced"), eventIndex<StreamReplaced>(), false},
      {"device_removed", streamError("401", "device_removed"), eventIndex<LoggedOut>(), true},
  };
  constexpr int kRounds = 50;
  for (Case c : cases) {
    std::get<std::vector<Stanza>>(c.fault.content)
        .push_back(Stanza{.tag = "text", .content = base::Bytes(64 << 10, 'x')});
    int missedEvent = 0, reconnected = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      TearDown();
      SetUp();
      auto s = connectAndLogin();
      ASSERT_TRUE(s);
      events.clear();
      ASSERT_TRUE(s->SendStanza(c.fault));
      s->Close(0);
      bool seen = false, dropped = false;
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kLoopbackWait);
      while (auto e = events.arrivals().recv(ctx)) {
        if (std::holds_alternative<Disconnected>(*e)) dropped = true;
        if (static_cast<int>(e->index()) == c.event) {
          seen = true;
          break;
        }
      }
      cancel();
      // A reconnect after a drop dials at once (the first delay is 0 s).
      const bool again = nextSession(300ms) != nullptr;
      while (auto e = events.arrivals().try_recv()) {
        if (std::holds_alternative<Disconnected>(*e)) dropped = true;
      }
      missedEvent += seen ? 0 : 1;
      reconnected += (again || dropped) ? 1 : 0;
      EXPECT_TRUE(seen) << "no event " << c.event;
      EXPECT_FALSE(again) << "the client reconnected";
      EXPECT_FALSE(dropped) << "the client reported a drop";
      EXPECT_EQ(device->Deleted, c.deleted);
    }
    EXPECT_EQ(missedEvent, 0) << c.name << ": event missed in " << missedEvent << " of " << kRounds;
    EXPECT_EQ(reconnected, 0) << c.name << ": reconnected in " << reconnected << " of " << kRounds;
  }
}

TEST_F(ConnTest, ReconnectDelaysGrowByTwoSeconds) {
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  srv->RejectUpgrades(503);
  s->Close(0);
  expectEvent<corvane::events::Disconnected>();
  // The first attempt dials at once and is refused.
  for (int i = 0; i < 100 && srv->RefusedConnections() < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv->RefusedConnections(), 1);
  for (int delay : {2, 4}) {
    ASSERT_TRUE(timers.waitForAlarmIn(std::chrono::seconds(delay))) << delay;
    const int before = srv->RefusedConnections();
    timers.advance(std::chrono::seconds(delay) - 1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(srv->RefusedConnections(), before) << "dialled before " << delay << " s";
    timers.advance(1ms);
    for (int i = 0; i < 100 && srv->RefusedConnections() == before; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(srv->RefusedConnections(), before + 1);
  }
  srv->RejectUpgrades(0);
  ASSERT_TRUE(timers.waitForAlarmIn(6s));
  timers.advance(6s);
  auto again = nextSession();
  ASSERT_TRUE(again);
  login(*again);
  EXPECT_EQ(client->AutoReconnectErrors(), 0);
}

TEST_F(ConnTest, RequestOverADropIsResentOnceWithTheSameBytes) {
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  // SendIQ blocks until an answer or an error, so it runs on its own thread while this one plays
  // the server.
  auto pending = std::async(std::launch::async, [&] {
    return client->SendIQ(base::Context::Background(),
                          corvane::InfoQuery{.Namespace = "test", .Type = "get",
                                             .To = corvane::NewJID("", "s.whatsapp.net")});
  });
  auto first = next(*s);
  ASSERT_TRUE(first);
  // Read right after next, while the request is still the last frame of the transcript.
  const auto firstPlain = s->Transcript().back().plain;
  s->Close(0);
  auto s2 = nextSession();
  ASSERT_TRUE(s2);
  // Only the success is sent, without login: its background reader could take the re-sent request
  // and discard it. The next call below answers the login steps and returns the request.
  ASSERT_TRUE(s2->SendStanza(Stanza{.tag = "success", .attrs = {{"t", "1800000100"}}}));
  auto resent = next(*s2);
  ASSERT_TRUE(resent);
  EXPECT_EQ(*resent, *first);
  bool sameBytes = false;
  // The request can stand anywhere among the frames of the login steps, so all are searched. Equal
  // stanzas alone would not show that the bytes are the same, since one stanza can be encoded in
  // more than one way.
  for (const auto& f : s2->Transcript()) {
    if (f.plain == firstPlain) sameBytes = true;
  }
  EXPECT_TRUE(sameBytes);
  ASSERT_TRUE(s2->SendStanza(result(*resent)));
  auto answer = pending.get();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->AttrGetter().OptionalString("id"), first->attr("id"));

  // A second drop while the re-sent request waits fails it.
  auto pending2 = std::async(std::launch::async, [&] {
    return client->SendIQ(base::Context::Background(),
                          corvane::InfoQuery{.Namespace = "test", .Type = "get",
                                             .To = corvane::NewJID("", "s.whatsapp.net")});
  });
  auto q = next(*s2);
  ASSERT_TRUE(q);
  s2->Close(0);
  auto s3 = nextSession();
  ASSERT_TRUE(s3);
  ASSERT_TRUE(s3->SendStanza(Stanza{.tag = "success", .attrs = {{"t", "1800000100"}}}));
  auto q2 = next(*s3);
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->attr("id"), q->attr("id"));
  // The request has now been sent on s2 and s3. This drop must end the call with an error instead
  // of a third attempt; the word "retry" in the text tells it from a failure on the first
  // connection.
  s3->Close(0);
  auto failed = pending2.get();
  ASSERT_FALSE(failed);
  const auto* de = failed.error().As<corvane::DisconnectedError>();
  ASSERT_NE(de, nullptr) << failed.error().text();
  EXPECT_EQ(failed.error().text(),
            "websocket disconnected before info query (retry) returned response");
}

TEST_F(ConnTest, RequestTimesOutAfter75Seconds) {
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  auto pending = std::async(std::launch::async, [&] {
    return client->SendIQ(base::Context::Background(),
                          corvane::InfoQuery{.Namespace = "test", .Type = "get"});
  });
  // The request is taken from the wire and left unanswered, which also proves that it was sent
  // before the clock moves.
  ASSERT_TRUE(next(*s));
  ASSERT_TRUE(timers.waitForAlarmIn(75s));
  timers.advance(75s);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(corvane::kErrIQTimedOut));
}

TEST_F(ConnTest, KeepAliveTimeoutsRestoreOnceAndResetAfter180Seconds) {
  // Set before the login so that every ping reaches the test instead of being answered by next.
  answerPings = false;
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  // Waits until the keep-alive sleeps (20 to 30 s), then wakes it.
  auto ping = [&](bool answer) {
    bool sleeping = false;
    for (int i = 0; i < 250 && !sleeping; ++i) {
      // The client picks its pause within this range, so any pending alarm from 20 s to below 30 s
      // is taken as the keep-alive's. Advancing by 30 s then wakes it whatever pause was chosen.
      for (auto d : timers.pending()) sleeping = sleeping || (d >= 20s && d < 30s);
      if (!sleeping) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(sleeping);
    timers.advance(30s);
    auto p = next(*s);
    if (!p) return false;
    EXPECT_EQ(p->attr("xmlns"), "w:p");
    if (answer) {
      EXPECT_TRUE(s->SendStanza(result(*p)));
    } else {
      // An unanswered ping runs into its own 10 s limit, so such a round moves the clock by 30 +
      // 10 = 40 s, an answered one by 30 s.
      EXPECT_TRUE(timers.waitForAlarmIn(10s));
      timers.advance(10s);
    }
    return true;
  };
  for (int n : {1, 2}) {
    ASSERT_TRUE(ping(false));
    auto e = expectEvent<corvane::events::KeepAliveTimeout>();
    EXPECT_EQ(e.ErrorCount, n);
  }
  ASSERT_TRUE(ping(true));
  expectEvent<corvane::events::KeepAliveRestored>();
  // A second answered ping in a row must not report a restore again, as nothing had failed in
  // between.
  ASSERT_TRUE(ping(true));
  ASSERT_TRUE(timers.waitForAlarms(1));
  EXPECT_FALSE(waitEvent<corvane::events::KeepAliveRestored>(kQuiet));
  // 5 unanswered rounds of 40 s pass the 180 s limit: the connection is built again.
  for (int n = 1; n <= 5; ++n) {
    // After four rounds 160 s have passed, still under the limit; the fifth makes 200 s. The count
    // starts at 1 again because the answered pings cleared it.
    ASSERT_TRUE(ping(false)) << n;
    EXPECT_EQ(expectEvent<corvane::events::KeepAliveTimeout>().ErrorCount, n);
  }
  expectEvent<corvane::events::Disconnected>();
  EXPECT_TRUE(nextSession());
}

TEST_F(ConnTest, LoginPayloadCarriesTheLinkedDevice) {
  ASSERT_TRUE(client->Connect());
  auto s = nextSession();
  ASSERT_TRUE(s);
  // The payload arrives with the handshake, which nextSession has waited for, so no success stanza
  // is needed.
  const auto raw = s->ClientPayload();
  corvane::proto::ClientPayload p;
  ASSERT_TRUE(p.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  EXPECT_EQ(p.username(), 123u);
  EXPECT_EQ(p.device(), 3u);
  EXPECT_TRUE(p.passive());
  EXPECT_TRUE(p.pull());
  EXPECT_TRUE(p.liddbmigrated());
  EXPECT_EQ(p.lc(), 1u);
  EXPECT_FALSE(p.has_devicepairingdata());
  EXPECT_EQ(p.useragent().platform(), corvane::proto::ClientPayload::UserAgent::WEB);
  EXPECT_EQ(p.useragent().appversion().primary(), 2u);
  EXPECT_EQ(p.useragent().appversion().secondary(), 3000u);
  EXPECT_EQ(p.useragent().appversion().tertiary(), 1054751086u);
  EXPECT_EQ(p.useragent().mcc(), "000");
  EXPECT_EQ(p.useragent().mnc(), "000");
  EXPECT_EQ(p.useragent().osversion(), "0.1");
  // Presence is checked apart from the value: the getter returns an empty string both for an unset
  // field and for one set to empty.
  EXPECT_TRUE(p.useragent().has_manufacturer());
  EXPECT_EQ(p.useragent().manufacturer(), "");
  EXPECT_EQ(p.useragent().device(), "Desktop");
  EXPECT_EQ(p.useragent().osbuildnumber(), "0.1");
  EXPECT_TRUE(p.useragent().has_releasechannel());
  EXPECT_EQ(p.useragent().localelanguageiso6391(), "en");
  EXPECT_EQ(p.useragent().localecountryiso31661alpha2(), "US");
  EXPECT_TRUE(p.webinfo().has_websubplatform());
  EXPECT_EQ(p.connecttype(), corvane::proto::ClientPayload::WIFI_UNKNOWN);
  EXPECT_EQ(p.connectreason(), corvane::proto::ClientPayload::USER_ACTIVATED);
  const auto stat = s->ClientStatic();
  // The static key the server saw in the handshake must be the public half of the device's own
  // noise key.
  EXPECT_EQ(base::Bytes(device->NoiseKey.Pub.begin(), device->NoiseKey.Pub.end()), stat);
}

TEST_F(ConnTest, RegistrationPayloadCarriesTheKeysOfAFreshDevice) {
  // The old client must go before the device is replaced; it has not connected, so there is
  // nothing to disconnect.
  client.reset();
  auto fresh = container->NewDevice();
  ASSERT_TRUE(fresh);
  device = *fresh;
  makeClient();
  ASSERT_TRUE(client->Connect());
  auto s = nextSession();
  ASSERT_TRUE(s);
  const auto raw = s->ClientPayload();
  corvane::proto::ClientPayload p;
  ASSERT_TRUE(p.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  EXPECT_FALSE(p.has_username());
  EXPECT_FALSE(p.passive());
  EXPECT_FALSE(p.pull());
  ASSERT_TRUE(p.has_devicepairingdata());
  const auto& reg = p.devicepairingdata();
  const auto id = device->RegistrationID;
  // The id travels as four bytes, highest first: 0x01020304 would give 01 02 03 04. The braced
  // list keeps zero bytes, which a C string would cut off.
  EXPECT_EQ(reg.eregid(), std::string({char(id >> 24), char(id >> 16), char(id >> 8), char(id)}));
  EXPECT_EQ(reg.ekeytype(), std::string("\x05", 1));
  EXPECT_EQ(reg.eident(), std::string(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end()));
  // The length is given because the text starts with a zero byte and would otherwise be read as
  // empty.
  EXPECT_EQ(reg.eskeyid(), std::string("\x00\x00\x01", 3));
  EXPECT_EQ(reg.eskeysig().size(), 64u);
  const auto hash = corvane::kClientVersion.Hash();
  EXPECT_EQ(reg.buildhash(), std::string(hash.begin(), hash.end()));
  EXPECT_EQ(corvane::kClientVersion.String(), "2.3000.1054751086");
  corvane::proto::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
  EXPECT_EQ(props.os(), "corvane");
  EXPECT_EQ(props.version().secondary(), 1u);
  EXPECT_EQ(props.historysyncconfig().storagequotamb(), 10240u);
  EXPECT_EQ(props.historysyncconfig().thumbnailsyncdayslimit(), 60u);
  EXPECT_TRUE(props.historysyncconfig().supporthatchhistory());
  EXPECT_FALSE(props.historysyncconfig().has_supportmessageassociation() == false);
  // A success on a pairing connection is ignored.
  ASSERT_TRUE(s->SendStanza(Stanza{.tag = "success", .attrs = {{"t", "1800000100"}}}));
  EXPECT_FALSE(waitEvent<corvane::events::Connected>(kQuiet));
  EXPECT_FALSE(client->IsLoggedIn());
}

// Linux lists one entry per thread of the process here. The count includes the server's and the
// test's own threads, so it means something only when compared with an earlier count.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ConnTest, LogoutUnlinksAndKeepsOnlyLIDMapAndPrivacyTokens) {
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  const auto ctx = base::Context::Background();
  // Stored before the logout so that there is a token row whose survival can be checked.
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(
      ctx, {corvane::PrivacyToken{.User = corvane::NewJID("555", "s.whatsapp.net"),
                                  .Token = {1, 2},
                                  .Timestamp = timers.wallNow()}}));
  // Logout waits for the server's answer, so the test answers from this thread and only then looks
  // at the device.
  auto out = std::async(std::launch::async, [&] { return client->Logout(ctx); });
  auto req = next(*s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->attr("xmlns"), "md");
  EXPECT_EQ(req->attr("type"), "set");
  const Stanza* remove = req->child("remove-companion-device");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->attr("jid"), "123:3@s.whatsapp.net");
  EXPECT_EQ(remove->attr("reason"), "user_initiated");
  ASSERT_TRUE(s->SendStanza(result(*req)));
  auto st = out.get();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(device->Deleted);
  EXPECT_FALSE(device->ID);
  auto rows = [&](std::string_view table) {
    // Starting at -1 keeps a failed query from looking like an empty table. The table name is
    // formatted into the text because SQL cannot bind it as a parameter.
    std::int64_t n = -1;
    auto q = container->db().Query(ctx, fmt::format("SELECT COUNT(*) FROM {}", table), {},
                                   [&](const corvane::sqlstore::Row& r) {
                                     n = r.integer(0);
                                     return base::Status{};
                                   });
    EXPECT_TRUE(q) << q.error().text();
    return n;
  };
  EXPECT_EQ(rows("corvane_device"), 0);
  EXPECT_EQ(rows("corvane_pre_keys"), 0);
  // This row comes from the lid in the login's success stanza.
  EXPECT_EQ(rows("corvane_lid_map"), 1);
  EXPECT_EQ(rows("corvane_privacy_tokens"), 1);
  EXPECT_FALSE(nextSession(kQuiet));
  EXPECT_FALSE(waitEvent<corvane::events::Disconnected>(0s));
  // A deleted device never connects again.
  auto again = client->Connect();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(corvane::kErrInvalidUseOfDeletedDevice));
}

TEST_F(ConnTest, BadStanzasAreDroppedAndTheQueueGoesOn) {
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  // Raw frames go through Send, because SendStanza encodes a proper stanza and could not produce
  // these bytes.
  ASSERT_TRUE(s->Send({base::Bytes{0, 241}}));  // does not decode
  ASSERT_TRUE(s->Send({base::Bytes{2, 1, 2, 3}}));  // compressed flag, no zlib stream
  ASSERT_TRUE(s->SendStanza(Stanza{.tag = "iq", .attrs = {{"id", "nobody"}, {"type", "result"}}}));
  ASSERT_TRUE(s->SendStanza(Stanza{.tag = "bogus"}));
  ASSERT_TRUE(s->SendStanza(Stanza{.tag = "failure"}));  // no reason
  ASSERT_TRUE(s->SendStanza(Stanza{.tag = "ack", .attrs = {{"id", "x"}}}));
  // The good children come last on purpose: their events show that the client got past every bad
  // stanza before them, including the dirty child without attributes.
  ASSERT_TRUE(s->SendStanza(Stanza{
      .tag = "ib",
      .content = std::vector<Stanza>{
          Stanza{.tag = "dirty"},
          Stanza{.tag = "offline_preview",
                 .attrs = {{"count", "9"}, {"appdata", "1"}, {"message", "5"},
                           {"notification", "2"}, {"receipt", "1"}}},
          Stanza{.tag = "offline", .attrs = {{"count", "9"}}}}}));
  auto preview = expectEvent<corvane::events::OfflineSyncPreview>();
  EXPECT_EQ(preview.Total, 9);
  EXPECT_EQ(preview.AppDataChanges, 1);
  EXPECT_EQ(preview.Messages, 5);
  EXPECT_EQ(preview.Notifications, 2);
  EXPECT_EQ(preview.Receipts, 1);
  EXPECT_EQ(expectEvent<corvane::events::OfflineSyncCompleted>().Count, 9);
  EXPECT_TRUE(client->IsLoggedIn());
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ConnTest, EncryptNotificationFromTheServerUploadsBelowFive) {
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  // The login already uploaded one batch, which must not count here.
  uploads = 0;
  // The jump also wakes the keep-alive; next answers its ping while it waits for the
  // acknowledgement.
  timers.advance(10min);  // past the guard of the upload at login
  auto notify = [&](std::string value, StanzaAddress from) {
    ASSERT_TRUE(s->SendStanza(Stanza{
        .tag = "notification",
        .attrs = {{"type", "encrypt"}, {"from", from}, {"id", "n" + value}},
        .content = std::vector<Stanza>{Stanza{.tag = "count", .attrs = {{"value", value}}}}}));
    // Every notification is acknowledged, whoever sent it.
    auto ack = next(*s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tag, "ack");
    EXPECT_EQ(ack->attr("class"), "notification");
    EXPECT_EQ(ack->attr("id"), "n" + value);
    EXPECT_EQ(ack->attr("type"), "encrypt");
  };
  // Five is the boundary and must not trigger an upload; four, sent by the server itself, must.
  notify("5", server());
  notify("4", StanzaAddress{.user = "777", .server = "s.whatsapp.net"});  // another user's
  // An upload is counted only while next reads the session, so this read has to come before the
  // counter is checked.
  EXPECT_FALSE(next(*s, kQuiet));
  EXPECT_EQ(uploads, 0);
  notify("4", server());
  EXPECT_FALSE(next(*s, kQuiet));
  EXPECT_EQ(uploads, 1);
}

// A handler that blocks must not stall reading nor lose or reorder stanzas, and a flood beyond
// the queue must not start a task per stanza.
TEST_F(ConnTest, FloodWhileAHandlerBlocksKeepsOrderAndBoundedTasks) {
  // Taken before the connection exists, so the last check demands that all tasks of the connection
  // have ended.
  const int before = threadCount();
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  base::Event gate;
  std::atomic<int> seen{0};
  std::atomic<bool> ordered{true};
  client->AddEventHandler([&](const corvane::Event& e) {
    if (const auto* done = std::get_if<corvane::events::OfflineSyncCompleted>(&e)) {
      // The stanzas are numbered from 0, so each number must equal the count of those already
      // handled. One lost, doubled or swapped stanza breaks the match.
      if (done->Count != seen.load()) ordered = false;
      ++seen;
      if (done->Count == 0) gate.wait(base::Context::Background(), 30s);
    }
  });
  // 2000 more than the queue and its overflow can hold together, so the client is pushed past its
  // limit while the first handler blocks.
  constexpr int kFlood = static_cast<int>(corvane::kHandlerQueueSize +
                                          corvane::kHandlerOverflowSize) + 2000;
  // Sending may stall once the client is full, so it must not hold up the thread that opens the
  // gate.
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < kFlood; ++i) {
      if (!s->SendStanza(Stanza{.tag = "ib",
                                .content = std::vector<Stanza>{Stanza{
                                    .tag = "offline", .attrs = {{"count", std::to_string(i)}}}}})) {
        return false;
      }
    }
    return true;
  });
  for (int i = 0; i < 250 && seen.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  // Exactly one: handlers run one stanza after another, so the second waits until the gate opens.
  ASSERT_EQ(seen.load(), 1);
  std::this_thread::sleep_for(1s);  // the queue and its overflow fill up
  EXPECT_LT(threadCount(), before + 40) << "a task per stanza";
  // An answer still reaches its request once the handlers catch up.
  gate.set();
  ASSERT_TRUE(sender.get());
  for (int i = 0; i < 1500 && seen.load() < kFlood; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen.load(), kFlood);
  EXPECT_TRUE(ordered.load());
  client->Disconnect();
  for (int i = 0; i < 100 && threadCount() > before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(threadCount(), before) << "tasks left running after Disconnect";
}

TEST_F(ConnTest, SlowHandlerIsLeftBehindAfterFiveMinutes) {
  // Five minutes without keep-alive answers must not rebuild the connection meanwhile.
  client.reset();
  makeClient([](corvane::ClientOptions& o) { o.EnableAutoReconnect = false; });
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  auto gate = std::make_shared<base::Event>();
  client->AddEventHandler([gate](const corvane::Event& e) {
    if (const auto* done = std::get_if<corvane::events::OfflineSyncCompleted>(&e);
        done && done->Count == 1) {
      gate->wait(base::Context::Background(), 30s);
    }
  });
  auto offline = [&](int n) {
    return s->SendStanza(Stanza{
        .tag = "ib",
        .content = std::vector<Stanza>{Stanza{.tag = "offline",
                                              .attrs = {{"count", std::to_string(n)}}}}});
  };
  ASSERT_TRUE(offline(1));
  ASSERT_EQ(expectEvent<corvane::events::OfflineSyncCompleted>().Count, 1);
  ASSERT_TRUE(offline(2));
  for (int round = 0; round < 9; ++round) {
    ASSERT_TRUE(timers.waitForAlarmIn(30s)) << round;
    timers.advance(30s);
  }
  EXPECT_FALSE(waitEvent<corvane::events::OfflineSyncCompleted>(kQuiet)) << "moved on too early";
  ASSERT_TRUE(timers.waitForAlarmIn(30s));
  timers.advance(30s);
  EXPECT_EQ(expectEvent<corvane::events::OfflineSyncCompleted>().Count, 2);
  EXPECT_TRUE(client->IsConnected());
  gate->set();
}

TEST_F(ConnTest, DisconnectNeitherReportsNorReconnects) {
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  client->Disconnect();
  EXPECT_EQ(s->WaitClosed(kLoopbackWait), 1000);
  EXPECT_FALSE(nextSession(kQuiet));
  EXPECT_FALSE(waitEvent<corvane::events::Disconnected>(0s));
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ConnTest, InitialFailureRetriesInTheBackgroundOnlyWhenAskedUntilTheHookSaysNo) {
  srv->RejectUpgrades(503);
  auto st = client->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(srv->RefusedConnections(), 1);

  std::atomic<int> hookCalls{0};
  client.reset();
  makeClient([&](corvane::ClientOptions& o) {
    o.AutoReconnectHook = [&](const base::Error&) { return ++hookCalls < 2; };
    o.InitialAutoReconnect = true;
  });
  ASSERT_TRUE(client->Connect());  // the failure is left to the background
  expectEvent<corvane::events::Disconnected>();
  for (int i = 0; i < 250 && hookCalls < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv->RefusedConnections(), 3);  // the first background attempt dials at once
  ASSERT_TRUE(timers.waitForAlarmIn(2s));
  timers.advance(2s);
  for (int i = 0; i < 250 && hookCalls < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hookCalls, 2);
  timers.advance(1min);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(srv->RefusedConnections(), 4) << "dialled after the hook said no";
}

TEST_F(ConnTest, SilentServerTimesTheHandshakeOutAfter20Seconds) {
  srv->SetHandshakeFault(sim::wa::HandshakeFault::kSilence);
  auto pending = std::async(std::launch::async, [&] { return client->Connect(); });
  ASSERT_TRUE(timers.waitForAlarmIn(20s));
  timers.advance(20s - 1ms);
  EXPECT_EQ(pending.wait_for(kQuiet), std::future_status::timeout);
  timers.advance(1ms);
  ASSERT_EQ(pending.wait_for(kLoopbackWait), std::future_status::ready);
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(corvane::kErrHandshakeTimedOut)) << st.error().text();
  EXPECT_EQ(st.error().text(), "noise handshake failed: timed out waiting for handshake response");
}

TEST_F(ConnTest, EventHandlerFailureAndPanicStopTheRest) {
  int calls = 0;
  const auto first = client->AddEventHandlerWithSuccessStatus([&](const corvane::Event&) {
    ++calls;
    return false;
  });
  client->AddEventHandler([&](const corvane::Event&) { ++calls; });
  // True means that a handler failed. The first returns false, so the second is not called and
  // calls stays at 1.
  EXPECT_TRUE(client->DispatchEvent(corvane::events::KeepAliveRestored{}));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(client->RemoveEventHandler(first));
  EXPECT_FALSE(client->RemoveEventHandler(first));
  const auto thrower = client->AddEventHandler([](const corvane::Event&) {
    throw std::runtime_error("boom");
  });
  // An exception must be caught inside DispatchEvent and reported like a returned false, not reach
  // the caller.
  EXPECT_TRUE(client->DispatchEvent(corvane::events::KeepAliveRestored{}));
  EXPECT_TRUE(client->RemoveEventHandler(thrower));
  EXPECT_FALSE(client->DispatchEvent(corvane::events::KeepAliveRestored{}));
}

TEST_F(ConnTest, RequestIDsCarryThePrefixAndCount) {
  const std::string a = client->GenerateRequestID();
  const std::string b = client->GenerateRequestID();
  // The ids are one prefix followed by a counter. Comparing the last character works because this
  // client has made no request yet, so the counter gives the single digits 1 and 2.
  ASSERT_EQ(a.back(), '1');
  EXPECT_EQ(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1));
  EXPECT_EQ(b.back(), '2');
  EXPECT_NE(a.find('-'), std::string::npos);
}

}  // namespace
}  // namespace velkor

namespace velkor {
namespace {

// A pairing request is for a fresh device. One reaching a linked device used to clear what lets
// its next login through (pair-device) or to disconnect it for good (a pair-success failing its
// checks): the device stayed offline until a restart. It is refused and changes nothing.
TEST_F(ConnTest, PairingRequestsToALinkedDeviceAreRefusedAndChangeNothing) {
  Stanza pairSuccess{.tag = "iq",
                     .attrs = {{"from", server()}, {"id", "ps-9"}, {"type", "result"}},
                     .content = std::vector<Stanza>{Stanza{
                         .tag = "pair-success",
                         .content = std::vector<Stanza>{
                             Stanza{.tag = "device-identity", .content = base::toBytes("junk")},
                             Stanza{.tag = "device",
                                    .attrs = {{"jid", StanzaAddress{.user = "777", .device = 4,
                                                                    .server = "s.whatsapp.net"}},
                                              {"lid", StanzaAddress{.user = "888", .device = 4,
                                                                    .server = "lid"}}}}}}}};
  const struct {
    std::string name;
    Stanza request;
  } cases[] = {
      {"pair-device", sim::wa::PairDeviceStanza("pd-9", {"ref-a", "ref-b"})},
      {"pair-success", pairSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connectAndLogin();
    ASSERT_TRUE(s);
    const auto adv = device->AdvSecretKey;

    ASSERT_TRUE(s->SendStanza(c.request));
    auto answer = next(*s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tag, "iq");
    EXPECT_EQ(answer->attr("type"), "error") << *answer;
    EXPECT_EQ(answer->attr("id"), c.request.attr("id"));
    const Stanza* err = answer->child("error");
    EXPECT_TRUE(err) << *answer;
    if (err) {
      EXPECT_EQ(err->attr("code"), "409");
      EXPECT_EQ(err->attr("text"), "already-linked");
    }

    EXPECT_FALSE(waitEvent<corvane::events::QR>(kQuiet));
    EXPECT_FALSE(waitEvent<corvane::events::PairError>(0s));
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(client->IsLoggedIn());
    ASSERT_TRUE(device->ID);
    EXPECT_EQ(*device->ID, kOwnID);
    EXPECT_EQ(device->AdvSecretKey, adv);
    auto reopened = corvane::testing::OpenContainer(dir);
    ASSERT_TRUE(reopened);
    auto stored = (*reopened)->GetFirstDevice(base::Context::Background());
    ASSERT_TRUE(stored && *stored);
    ASSERT_TRUE((*stored)->ID);
    EXPECT_EQ(*(*stored)->ID, kOwnID);

    // The connection still carries stanzas, and the login after a drop is taken.
    ASSERT_TRUE(s->SendStanza(Stanza{
        .tag = "ib", .content = std::vector<Stanza>{Stanza{.tag = "offline", .attrs = {{"count", "3"}}}}}));
    EXPECT_EQ(expectEvent<corvane::events::OfflineSyncCompleted>().Count, 3);
    s->Close(0);
    expectEvent<corvane::events::Disconnected>();
    auto again = nextSession();
    ASSERT_TRUE(again);
    login(*again);
    EXPECT_TRUE(client->IsLoggedIn());
    client->Disconnect();
    events.clear();
  }
}

// Once a frame has begun, its next byte must come within the stall deadline. A frame header
// that announces 16 MiB and then silence used to hold the connection, taken for connected, until
// the keep-alive gave up minutes later.
TEST_F(ConnTest, StalledFrameEndsTheConnectionAndTheClientReconnects) {
  constexpr auto kStall = 400ms;
  client.reset();
  makeClient([&](corvane::ClientOptions& o) { o.FrameStallTimeout = kStall; });
  const struct {
    std::string name;
    base::Bytes start;  // what of a frame arrives before the silence
  } cases[] = {
      {"header of 16 MiB", base::Bytes{0xFF, 0xFF, 0xFF}},
      {"header and some of the body", base::Bytes{0x00, 0x10, 0x00, 1, 2, 3, 4}},
      {"part of a header", base::Bytes{0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connectAndLogin();
    ASSERT_TRUE(s);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(s->SendRaw(c.start));
    ASSERT_TRUE(waitEvent<corvane::events::Disconnected>());
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, kStall);
    EXPECT_LT(took, kStall + kLoopbackWait);
    // Reconnects as after any lost connection.
    auto again = nextSession();
    ASSERT_TRUE(again);
    login(*again);
    EXPECT_TRUE(client->IsLoggedIn());
    client->Disconnect();
    events.clear();
  }
}

// The deadline is for a stall, not for the whole frame: a frame that arrives in pieces with gaps
// shorter than the deadline is taken even though it takes several deadlines to complete.
TEST_F(ConnTest, SlowButMovingFrameIsNotCut) {
  constexpr auto kStall = 500ms;
  constexpr auto kGap = 100ms;
  client.reset();
  makeClient([&](corvane::ClientOptions& o) { o.FrameStallTimeout = kStall; });
  auto s = connectAndLogin();
  ASSERT_TRUE(s);
  auto frame = s->SealStanza(Stanza{
      .tag = "ib", .content = std::vector<Stanza>{Stanza{.tag = "offline", .attrs = {{"count", "7"}}}}});
  ASSERT_TRUE(frame) << frame.error().text();
  // One byte of the length first, then the rest in twelve pieces: 1.3 s in all.
  std::vector<std::size_t> cuts{0, 1};
  for (std::size_t i = 1; i <= 12; ++i) cuts.push_back(1 + (frame->size() - 1) * i / 12);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i < cuts.size(); ++i) {
    if (i > 1) std::this_thread::sleep_for(kGap);
    ASSERT_TRUE(s->SendRaw(base::Bytes(frame->begin() + static_cast<std::ptrdiff_t>(cuts[i - 1]),
                                       frame->begin() + static_cast<std::ptrdiff_t>(cuts[i]))));
  }
  ASSERT_GT(std::chrono::steady_clock::now() - started, 2 * kStall);
  EXPECT_EQ(expectEvent<corvane::events::OfflineSyncCompleted>().Count, 7);
  EXPECT_FALSE(waitEvent<corvane::events::Disconnected>(kStall + kQuiet));
  EXPECT_TRUE(client->IsLoggedIn());
}

}  // namespace
}  // namespace velkor

// The keep-alive on fake time: when pings go out, what an unanswered one reports, and when
// failures force a new connection.
#include <gtest/gtest.h>

#include "corvane/testing/client_fixture.h"

namespace corvane {
namespace {

using namespace corvane::testing;

class KeepAliveTest : public ClientTest {
 protected:
  // Wakes the keep-alive's sleep and returns the ping it sends, after checking the sleep is
  // within the interval (and, with `early`, that nothing goes out a moment before it ends).
  // `slept` gets the length of the sleep.
  enum class Early { kCheck, kSkip };
  std::optional<Node> nextPing(ServiceConn& conn, base::Duration* slept = nullptr,
                               Early early = Early::kSkip) {
    auto d = pendingIn(kKeepAliveIntervalMin, kKeepAliveIntervalMax);
    EXPECT_TRUE(d) << "the keep-alive never slept";
    if (!d) return std::nullopt;
    EXPECT_LT(*d, base::Duration(kKeepAliveIntervalMax));
    if (slept) *slept = *d;
    if (early == Early::kCheck) {
      timers.advance(*d - 1ms);
      EXPECT_FALSE(conn.Next(kQuiet)) << "pinged before the sleep ended";
      timers.advance(1ms);
    } else {
      timers.advance(*d);
    }
    auto ping = conn.Next(kWait);
    EXPECT_TRUE(ping) << "no ping after the sleep";
    return ping;
  }

  // Lets the ping's answer deadline pass.
  void missAnswer() {
    ASSERT_TRUE(timers.waitForAlarmIn(kKeepAliveResponseDeadline));
    timers.advance(kKeepAliveResponseDeadline);
  }
};

TEST_F(KeepAliveTest, PingsGoOutAfter20To30SecondsOfSilence) {
  makeClient();
  auto* conn = connect();
  ASSERT_TRUE(conn);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto ping = nextPing(*conn, nullptr, Early::kCheck);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Tag, "iq");
    EXPECT_EQ(attr(*ping, "xmlns"), "w:p");
    EXPECT_EQ(attr(*ping, "type"), "get");
    EXPECT_EQ(AttrValueText(ping->Attrs.at("to")), "s.whatsapp.net");
    EXPECT_FALSE(attr(*ping, "id").empty());
    ASSERT_TRUE(conn->Answer(*ping));
  }
  EXPECT_EQ(conn->Undecodable(), 0);
}

// Each unanswered ping is reported with the count so far and the time of the last answer, the
// next ping still comes, and the first answer after failures (an error iq counts) restores.
TEST_F(KeepAliveTest, MissedAnswersAreCountedUntilAnyAnswerRestores) {
  makeClient([](ClientOptions& o) { o.EnableAutoReconnect = false; });
  auto* conn = connect();
  ASSERT_TRUE(conn);
  const base::Time connectedAt = timers.wallNow();

  for (int n : {1, 2}) {
    ASSERT_TRUE(nextPing(*conn));
    ASSERT_TRUE(timers.waitForAlarmIn(kKeepAliveResponseDeadline));
    timers.advance(kKeepAliveResponseDeadline - 1ms);
    EXPECT_FALSE(waitEvent<events::KeepAliveTimeout>(kQuiet)) << "reported before the deadline";
    timers.advance(1ms);
    auto e = waitEvent<events::KeepAliveTimeout>();
    ASSERT_TRUE(e) << n;
    EXPECT_EQ(e->ErrorCount, n);
    EXPECT_EQ(e->LastSuccess, connectedAt);
  }

  auto ping = nextPing(*conn);
  ASSERT_TRUE(ping);
  ASSERT_TRUE(conn->Answer(*ping, 500));
  EXPECT_TRUE(waitEvent<events::KeepAliveRestored>());

  // Answered in a row: nothing to restore, and the count starts again from one.
  ping = nextPing(*conn);
  ASSERT_TRUE(ping);
  ASSERT_TRUE(conn->Answer(*ping));
  ASSERT_TRUE(nextPing(*conn));
  EXPECT_FALSE(waitEvent<events::KeepAliveRestored>(kQuiet));
  missAnswer();
  auto e = waitEvent<events::KeepAliveTimeout>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ErrorCount, 1);
  EXPECT_GT(e->LastSuccess, connectedAt);
}

// Failures for more than 180 s since the last answer (or the connect) drop the connection and
// build a new one at once, but only when the client reconnects by itself; otherwise it keeps
// the connection and keeps pinging.
TEST_F(KeepAliveTest, FailingFor180SecondsReconnectsOnlyWithAutoReconnect) {
  for (bool autoReconnect : {true, false}) {
    SCOPED_TRACE(autoReconnect ? "auto-reconnect on" : "auto-reconnect off");
    remakeClient([&](ClientOptions& o) { o.EnableAutoReconnect = autoReconnect; });
    auto* conn = connect();
    ASSERT_TRUE(conn);
    const int dials = service.Dials();

    base::Duration failingFor{0};
    int failures = 0;
    while (failingFor <= base::Duration(kKeepAliveMaxFailTime) || failures < 8) {
      base::Duration slept{};
      ASSERT_TRUE(nextPing(*conn, &slept)) << failures;
      missAnswer();
      failingFor += slept + kKeepAliveResponseDeadline;
      auto e = waitEvent<events::KeepAliveTimeout>();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->ErrorCount, ++failures);
      if (failingFor > base::Duration(kKeepAliveMaxFailTime) && autoReconnect) break;
      EXPECT_FALSE(conn->Ended()) << "dropped after " << failingFor.count() / 1'000'000 << " ms";
    }

    if (autoReconnect) {
      EXPECT_TRUE(conn->WaitEnded(kWait));
      EXPECT_TRUE(waitEvent<events::Disconnected>());
      ASSERT_TRUE(accept());
      EXPECT_EQ(service.Dials(), dials + 1);
    } else {
      EXPECT_FALSE(conn->Ended());
      EXPECT_FALSE(waitEvent<events::Disconnected>(kQuiet));
      EXPECT_EQ(service.Dials(), dials);
      EXPECT_TRUE(client->IsConnected());
    }
  }
}

}  // namespace
}  // namespace corvane

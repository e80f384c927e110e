// Reconnecting on fake time: after a drop by the service, the delays between failed attempts
// and what stops them, the server's 515, and the ends after which the client stays away.
#include <gtest/gtest.h>

#include "corvane/testing/client_fixture.h"
#include "corvane/store/device.h"

namespace corvane {
namespace {

using namespace corvane::testing;

Node streamError(std::string code, std::string conflict = "") {
  Node n{.Tag = "stream:error"};
  if (!code.empty()) n.Attrs["code"] = std::move(code);
  if (!conflict.empty()) {
    n.Content = std::vector<Node>{Node{.Tag = "conflict", .Attrs = {{"type", std::move(conflict)}}}};
  }
  return n;
}

Node failure(int reason) {
  return Node{.Tag = "failure", .Attrs = {{"reason", std::to_string(reason)}}};
}

class ReconnectTest : public ClientTest {};

TEST_F(ReconnectTest, ADropByTheServiceReconnectsAtOnceOnlyWithAutoReconnect) {
  for (bool autoReconnect : {true, false}) {
    SCOPED_TRACE(autoReconnect ? "auto-reconnect on" : "auto-reconnect off");
    remakeClient([&](ClientOptions& o) { o.EnableAutoReconnect = autoReconnect; });
    auto* conn = connect();
    ASSERT_TRUE(conn);
    const int dials = service.Dials();
    conn->Close();
    EXPECT_TRUE(waitEvent<events::Disconnected>());
    if (autoReconnect) {
      // No time passes: the first attempt has no delay.
      ASSERT_TRUE(accept());
      EXPECT_EQ(service.Dials(), dials + 1);
      EXPECT_EQ(client->AutoReconnectErrors(), 1);
    } else {
      std::this_thread::sleep_for(kQuiet);
      EXPECT_EQ(service.Dials(), dials);
      EXPECT_FALSE(client->IsConnected());
    }
  }
}

// Every failed attempt is handed to the hook with its error, and the next one waits two seconds
// longer than the last; the hook saying no ends the attempts.
TEST_F(ReconnectTest, FailedAttemptsBackOffByTwoSecondsUntilTheHookSaysNo) {
  std::atomic<int> hookCalls{0};
  std::atomic<int> hookErrorsNotRefused{0};
  makeClient([&](ClientOptions& o) {
    o.AutoReconnectHook = [&](const base::Error& err) {
      if (!err.Is(FakeService::kErrRefused)) ++hookErrorsNotRefused;
      return ++hookCalls < 4;
    };
  });
  auto* conn = connect();
  ASSERT_TRUE(conn);
  service.Refuse(true);
  conn->Close();
  ASSERT_TRUE(waitDials(2));  // the immediate attempt, refused

  int dials = 2;
  for (auto delay : {2s, 4s, 6s}) {
    SCOPED_TRACE(delay.count());
    ASSERT_TRUE(timers.waitForAlarmIn(delay));
    timers.advance(delay - 1ms);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(service.Dials(), dials) << "dialled before the delay";
    timers.advance(1ms);
    ASSERT_TRUE(waitDials(++dials));
  }
  // The fourth failure was the hook's last: no further attempt, however long we wait.
  for (auto end = std::chrono::steady_clock::now() + kWait;
       hookCalls < 4 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(hookCalls, 4);
  EXPECT_EQ(hookErrorsNotRefused, 0);
  service.Refuse(false);
  timers.advance(1h);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(service.Dials(), dials);
  EXPECT_TRUE(timers.pending().empty());
}

// The server's 515 asks for a fresh connection: the client builds it at once, without a
// Disconnected event, or leaves it to the program when told to.
TEST_F(ReconnectTest, RestartRequiredReconnectsAtOnceUnlessLeftToTheProgram) {
  for (bool leftToProgram : {false, true}) {
    SCOPED_TRACE(leftToProgram ? "login reconnect disabled" : "login reconnect enabled");
    remakeClient([&](ClientOptions& o) { o.DisableLoginAutoReconnect = leftToProgram; });
    auto* conn = connect();
    ASSERT_TRUE(conn);
    const int dials = service.Dials();
    ASSERT_TRUE(conn->Send(streamError("515")));
    if (leftToProgram) {
      EXPECT_TRUE(waitEvent<events::ManualLoginReconnect>());
      std::this_thread::sleep_for(kQuiet);
      EXPECT_EQ(service.Dials(), dials);
      EXPECT_FALSE(conn->Ended());
    } else {
      EXPECT_TRUE(conn->WaitEnded(kWait));
      ASSERT_TRUE(accept());
      EXPECT_EQ(service.Dials(), dials + 1);
      EXPECT_FALSE(waitEvent<events::Disconnected>(kQuiet));
      EXPECT_TRUE(client->IsConnected());
    }
  }
}

// What the server says before it closes decides whether the client comes back: a logout, a
// removed device or a replaced stream keep it away; a 503 or a 500 refusal do not.
TEST_F(ReconnectTest, ComesBackAfterTheCloseOnlyWhenTheLastWordAllowsIt) {
  struct Case {
    const char* name;
    Node last;
    bool reconnects;
    bool deletesDevice;
  };
  const Case cases[] = {
      {"stream replaced", streamError("", "replaced"), false, false},
      {"stream 401 device_removed", streamError("401", "device_removed"), false, true},
      {"failure 401", failure(401), false, true},
      {"stream 503", streamError("503"), true, false},
      {"failure 500", failure(500), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remakeClient({}, /*freshDevice=*/true);
    auto* conn = connect();
    ASSERT_TRUE(conn);
    const int dials = service.Dials();
    ASSERT_TRUE(conn->Send(c.last));
    // The service closes a moment later, as it does after its last word.
    std::this_thread::sleep_for(kStep);
    conn->Close();
    if (c.reconnects) {
      EXPECT_TRUE(waitEvent<events::Disconnected>());
      EXPECT_TRUE(accept());
    } else {
      // A reconnect would have no delay: it would dial within this wait.
      EXPECT_FALSE(waitEvent<events::Disconnected>(kQuiet));
      EXPECT_EQ(service.Dials(), dials);
    }
    EXPECT_EQ(device->Deleted, c.deletesDevice);
  }
}

}  // namespace
}  // namespace corvane

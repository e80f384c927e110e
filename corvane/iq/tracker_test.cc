#include "corvane/iq/tracker.h"

#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/testing/fake_timers.h"
#include "corvane/binary/attrs.h"

namespace corvane::iq {
namespace {

using namespace std::chrono_literals;

base::Context bg() { return base::Context::Background(); }

std::string attr(const Node& n, const char* key) { return n.AttrGetter().OptionalString(key); }

// The connection as a test drives it: stanzas written are recorded and can be awaited; frames
// written again likewise; whether a next connection comes is set by the test.
class FakeLink final : public Link {
 public:
  base::Result<base::Bytes> WriteNode(const base::Context&, const Node& node) override {
    if (writeError) return base::Fail(*writeError);
    base::MutexLock lock(mu_);
    const base::Bytes frame{0xF0, static_cast<std::uint8_t>(++writes_)};
    written_.try_send(node);
    return frame;
  }
  base::Status WriteFrame(const base::Context&, std::span<const std::uint8_t> frame) override {
    rewritten_.try_send(base::Bytes(frame.begin(), frame.end()));
    return {};
  }
  bool WaitForConnection(std::chrono::nanoseconds) override { return reconnects.load(); }

  // The next stanza written, or nothing within 5 s.
  std::optional<Node> nextWritten() { return within(written_); }
  std::optional<base::Bytes> nextRewritten() { return within(rewritten_); }
  bool nothingRewritten() { return !rewritten_.try_recv().has_value(); }

  std::optional<base::Error> writeError;
  std::atomic<bool> reconnects{true};

 private:
  template <class T>
  static std::optional<T> within(base::Chan<T>& ch) {
    auto [ctx, cancel] = base::Context::WithTimeout(bg(), 5s);
    auto v = ch.recv(ctx);
    cancel();
    return v;
  }

  base::Mutex mu_;
  int writes_ GUARDED_BY(mu_) = 0;
  base::Chan<Node> written_{16};
  base::Chan<base::Bytes> rewritten_{16};
};

class TrackerTest : public ::testing::Test {
 protected:
  std::future<base::Result<Node>> query(InfoQuery q = {.Namespace = "w:p", .Type = "get"}) {
    return std::async(std::launch::async, [this, q] { return tracker_.SendIQ(bg(), q); });
  }
  // The id of the next stanza written.
  std::string written() {
    auto n = link_.nextWritten();
    EXPECT_TRUE(n) << "nothing was written";
    return n ? attr(*n, "id") : "";
  }
  static Node result(const std::string& id) {
    return Node{.Tag = "iq", .Attrs = {{"id", id}, {"type", std::string("result")}}};
  }

  base::testing::FakeTimers timers_;
  FakeLink link_;
  Tracker tracker_{link_, timers_, nullptr, "7.9-"};
};

TEST_F(TrackerTest, WritesTheQueryAndReturnsItsResult) {
  auto answer = std::async(std::launch::async, [&] {
    return tracker_.SendIQ(bg(), InfoQuery{.Namespace = "usync",
                                           .Type = "get",
                                           .To = ServerJID(),
                                           .SMaxID = "3",
                                           .Content = std::vector<Node>{Node{.Tag = "usync"}}});
  });
  auto stanza = link_.nextWritten();
  ASSERT_TRUE(stanza);
  EXPECT_EQ(stanza->Tag, "iq");
  EXPECT_EQ(attr(*stanza, "id"), "7.9-1") << "generated from the prefix and a counter";
  EXPECT_EQ(attr(*stanza, "xmlns"), "usync");
  EXPECT_EQ(attr(*stanza, "type"), "get");
  EXPECT_EQ(attr(*stanza, "smax_id"), "3");
  EXPECT_EQ(stanza->AttrGetter().OptionalJIDOrEmpty("to"), ServerJID());
  EXPECT_FALSE(stanza->Attrs.contains("target")) << "an unset target is left out";
  EXPECT_EQ(stanza->GetChildren().size(), 1u);

  EXPECT_FALSE(tracker_.Deliver(result("7.9-99"))) << "nobody waits for another id";
  EXPECT_FALSE(tracker_.Deliver(Node{.Tag = "message", .Attrs = {{"id", std::string("7.9-1")}}}))
      << "only an iq or ack answers";
  ASSERT_TRUE(tracker_.Deliver(result("7.9-1")));
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(attr(*got, "id"), "7.9-1");
  EXPECT_FALSE(tracker_.Deliver(result("7.9-1"))) << "an answer is taken once";
}

TEST_F(TrackerTest, AnswersThatAreNoResultFailWithIQError) {
  struct Case {
    const char* name;
    Node answer;  // its id is set below
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"error iq",
       Node{.Tag = "iq",
            .Attrs = {{"type", std::string("error")}},
            .Content = std::vector<Node>{Node{
                .Tag = "error",
                .Attrs = {{"code", std::string("404")}, {"text", std::string("item-not-found")}}}}},
       404, "info query returned status 404: item-not-found"},
      {"error iq without its error",
       Node{.Tag = "iq", .Attrs = {{"type", std::string("error")}}}, 0,
       "info query returned unexpected response: <iq id=\"ID\" type=\"error\"/>"},
      {"ack instead of an iq", Node{.Tag = "ack"}, 0,
       "info query returned unexpected response: <ack id=\"ID\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = query();
    const std::string id = written();
    Node n = c.answer;
    n.Attrs["id"] = id;
    ASSERT_TRUE(tracker_.Deliver(n));
    auto got = answer.get();
    ASSERT_FALSE(got);
    const auto* err = got.error().As<IQError>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code, c.code);
    std::string want = c.text;
    if (auto at = want.find("ID"); at != std::string::npos) want.replace(at, 2, id);
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST_F(TrackerTest, TimesOutOnTheClockAndForgetsTheRequest) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;  // the query's
    std::chrono::nanoseconds waited;   // what the tracker waits
  };
  const std::vector<Case> cases = {
      {"default", 0s, kDefaultRequestTimeout},
      {"its own", 3s, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = query({.Namespace = "w:p", .Type = "get", .Timeout = c.timeout});
    const std::string id = written();
    ASSERT_TRUE(timers_.waitForAlarmIn(c.waited));
    timers_.advance(c.waited - 1ms);
    EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout) << "not yet";
    timers_.advance(1ms);
    auto got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrIQTimedOut));
    EXPECT_FALSE(tracker_.Deliver(result(id))) << "a late answer is no longer expected";
  }
}

TEST_F(TrackerTest, ABrokenConnectionWritesTheSameFrameOnceMore) {
  auto answer = query();
  const std::string id = written();
  tracker_.EndAll(StreamEndNode());
  auto again = link_.nextRewritten();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (base::Bytes{0xF0, 1})) << "the frame first written, not a new stanza";
  ASSERT_TRUE(tracker_.Deliver(result(id)));
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().text();

  // The connection after the re-send breaks too: no third write.
  auto twice = query();
  written();
  tracker_.EndAll(StreamEndNode());
  ASSERT_TRUE(link_.nextRewritten());
  tracker_.EndAll(StreamEndNode());
  auto failed = twice.get();
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().As<DisconnectedError>(), nullptr);
  EXPECT_EQ(failed.error().text(),
            "websocket disconnected before info query (retry) returned response");
  EXPECT_TRUE(link_.nothingRewritten());
}

TEST_F(TrackerTest, ABrokenConnectionFailsWithoutRewriteWhenRetryCannotHelp) {
  const Node replaced{.Tag = "stream:error",
                      .Content = std::vector<Node>{
                          Node{.Tag = "conflict", .Attrs = {{"type", std::string("replaced")}}}}};
  const Node removed{.Tag = "stream:error",
                     .Content = std::vector<Node>{Node{
                         .Tag = "conflict", .Attrs = {{"type", std::string("device_removed")}}}}};
  struct Case {
    const char* name;
    bool noRetry;
    bool reconnects;
    Node breaking;
  };
  const std::vector<Case> cases = {
      {"NoRetry", true, true, StreamEndNode()},
      {"no connection comes back", false, false, StreamEndNode()},
      {"logged out (401)",
       false, true, Node{.Tag = "stream:error", .Attrs = {{"code", std::string("401")}}}},
      {"replaced", false, true, replaced},
      {"device removed", false, true, removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_.reconnects = c.reconnects;
    auto answer = query({.Namespace = "w:p", .Type = "get", .NoRetry = c.noRetry});
    written();
    tracker_.EndAll(c.breaking);
    auto got = answer.get();
    ASSERT_FALSE(got);
    const auto* err = got.error().As<DisconnectedError>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Action, "info query");
    ASSERT_TRUE(err->Node);
    EXPECT_EQ(err->Node->Tag, c.breaking.Tag);
    EXPECT_TRUE(link_.nothingRewritten());
  }
}

TEST_F(TrackerTest, AFailedWriteOrAnEndedContextLeavesNothingWaiting) {
  link_.writeError = kErrNotConnected;
  auto unsent = tracker_.SendIQ(bg(), InfoQuery{.Namespace = "w:p", .Type = "get", .ID = "x1"});
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(unsent.error().Is(kErrNotConnected));
  EXPECT_FALSE(tracker_.Deliver(result("x1")));
  link_.writeError.reset();

  auto [ctx, cancel] = base::Context::WithCancel(bg());
  auto answer = std::async(std::launch::async, [&, ctx = ctx] {
    return tracker_.SendIQ(ctx, InfoQuery{.Namespace = "w:p", .Type = "get", .ID = "x2"});
  });
  written();
  cancel();
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(kErrIQTimedOut)) << "the context's own error";
  EXPECT_FALSE(tracker_.Deliver(result("x2")));
}

TEST_F(TrackerTest, AWaitWithoutLimitOutlastsTheDefault) {
  auto node = Node{.Tag = "message", .Attrs = {{"id", std::string("m1")}}};
  auto pending = tracker_.Send(bg(), node);
  ASSERT_TRUE(pending);
  auto answer = std::async(std::launch::async, [&] {
    return (*pending)->Wait(bg(), AwaitOptions{.Action = "message send", .TimedOut = kErrIQTimedOut});
  });
  written();
  timers_.advance(kDefaultRequestTimeout * 10);
  EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(tracker_.Deliver(Node{.Tag = "ack", .Attrs = {{"id", std::string("m1")}}}));
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Tag, "ack");
}

}  // namespace
}  // namespace corvane::iq

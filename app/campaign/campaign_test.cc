#include "app/campaign/campaign.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/campaign/runner.h"
#include "app/core/core.h"
#include "app/core/text.h"
#include "app/testing/assistant_world.h"
#include "app/testing/core_fixture.h"
#include "app/testing/fake_sender.h"
#include "base/files.h"
#include "base/tasks.h"
#include "base/testing/fake_clock.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using testing::FakeSender;

// The text must be a valid time with its offset, since the parse result is dereferenced unchecked.
base::Time at(std::string_view text) { return *base::Time::Parse(text); }

class RunnerTest : public testing::CoreFixture {
 protected:
  void SetUp() override {
    clock_.set(at("2026-03-05T10:00:00+01:00"));
    ASSERT_NO_FATAL_FAILURE(open());
    tasks_ = std::make_unique<base::TaskGroup>();
    makeRunner(*sender_);
  }

  void makeRunner(Sender& sender) {
    runner_ = std::make_unique<CampaignRunner>(*core_, sender, *tasks_);
    runner_->TEST_setRandomInt([this](int lo, int hi) {
      draws_.push_back({lo, hi});
      return hi;
    });
    // Waiting moves the test clock; a hook may look at the campaign or end the run.
    runner_->TEST_setWait([this](base::Duration d, const base::Event& stop, const base::Context&) {
      waits_.push_back(d);
      {
        Core::Locked locked(*core_);
        auto camp = runner_->TEST_campaign(locked);
        statusDuringWaits_.push_back(camp ? camp->Status : "");
        nextAtDuringWaits_.push_back(camp ? camp->NextAt : base::Time());
      }
      clock_.advance(d);
      if (onWait && !onWait(waits_.size())) return false;
      return !stop.isSet();
    });
  }

  // Runner threads end before the runner they work for.
  void TearDown() override { tasks_->stop(); }

  void startWith(std::vector<std::string> phones, std::string speed = "normal",
                 std::string text = "مرحبا {الاسم}، عرض اليوم") {
    auto c = std::make_shared<Campaign>();
    c->ID = "1";
    c->Text = std::move(text);
    c->Speed = speedOf(speed);
    for (auto& p : phones) c->Recipients.push_back(Recipient{.Phone = p, .Name = "Ali"});
    c->Running = true;
    c->Started = clock_.now();
    Core::Locked locked(*core_);
    runner_->TEST_setCampaign(locked, c);
  }

  // Runs the runner on this thread, as the one whose stop signal the campaign holds.
  void run() {
    auto stop = std::make_shared<base::Event>();
    holdStop(stop);
    runner_->runCampaign(base::Context::Background(), stop);
  }
  void holdStop(std::shared_ptr<base::Event> stop) {
    Core::Locked locked(*core_);
    runner_->TEST_adoptStop(locked, std::move(stop));
  }

  std::shared_ptr<Campaign> current() {
    Core::Locked locked(*core_);
    return runner_->TEST_campaign(locked);
  }
  void setCampaign(std::shared_ptr<Campaign> c) {
    Core::Locked locked(*core_);
    runner_->TEST_setCampaign(locked, std::move(c));
  }

  Campaign campaign() {
    Core::Locked locked(*core_);
    return *runner_->TEST_campaign(locked);
  }

  std::unique_ptr<FakeSender> sender_ = std::make_unique<FakeSender>();
  std::unique_ptr<base::TaskGroup> tasks_;
  std::unique_ptr<CampaignRunner> runner_;
  std::vector<std::pair<int, int>> draws_;
  std::vector<base::Duration> waits_;
  std::vector<std::string> statusDuringWaits_;
  std::vector<base::Time> nextAtDuringWaits_;
  std::function<bool(std::size_t)> onWait;
};

// Covers the first and last second of the window and times on both sides, where the next opening
// is either today's or tomorrow's.
TEST(NightRule, SendingWindowIsNineToTwentyOneLocal) {
  struct Case {
    std::string_view now, next;
    bool allowed;
  } cases[] = {
      {"2026-03-05T20:59:59+01:00", "2026-03-05T20:59:59+01:00", true},
      {"2026-03-05T09:00:00+01:00", "2026-03-05T09:00:00+01:00", true},
      {"2026-03-05T21:00:00+01:00", "2026-03-06T09:00:00+01:00", false},
      {"2026-03-05T23:30:00+01:00", "2026-03-06T09:00:00+01:00", false},
      {"2026-03-05T08:59:00+01:00", "2026-03-05T09:00:00+01:00", false},
      {"2026-03-05T02:00:00+01:00", "2026-03-05T09:00:00+01:00", false},
  };
  for (const auto& c : cases) {
    auto [next, allowed] = nextSendingTime(at(c.now));
    EXPECT_EQ(allowed, c.allowed) << c.now;
    // Comparing the text checks the zone offset as well as the instant.
    EXPECT_EQ(next.rfc3339(), c.next) << c.now;
  }
}

TEST_F(RunnerTest, SendsEveryoneWithPausesAndFinishes) {
  startWith({"213661234567", "213771234567"});
  run();
  ASSERT_EQ(sender_->sent.size(), 2u);
  EXPECT_EQ(sender_->sent[0].text, "مرحبا Ali، عرض اليوم");
  EXPECT_EQ(draws_, (std::vector<std::pair<int, int>>{{20, 45}, {20, 45}}));
  EXPECT_EQ(waits_, (std::vector<base::Duration>{45s, 45s}));
  Campaign c = campaign();
  EXPECT_TRUE(c.Done);
  EXPECT_FALSE(c.Running);
  EXPECT_EQ(c.Status, "انتهى الإرسال.");
  EXPECT_TRUE(c.NextAt.isZero());
  EXPECT_EQ(c.Recipients[0].Result, "sent");
  Core::Locked locked(*core_);
  EXPECT_EQ(locked.state().SentToday, 2);
  EXPECT_EQ(locked.logs().back().Text, "انتهى الإرسال: أُرسلت 2، فشلت 0، تُخطّيت 0 من 2");
  // The broadcast is marked as the program's own, so the assistant is not paused by it.
  auto& cs = locked.state().Convs.at("213661234567@s.whatsapp.net");
  EXPECT_EQ(cs.CampaignHashes.back(), textHash("مرحبا Ali، عرض اليوم"));
  std::string saved = *base::readFile(core_->campaignPath());
  EXPECT_NE(saved.find("\"done\": true"), std::string::npos);
}

TEST_F(RunnerTest, SafeSpeedPausesLonger) {
  // One recipient is enough, because a pause is drawn even after the last message.
  startWith({"213661234567"}, "safe");
  run();
  EXPECT_EQ(draws_, (std::vector<std::pair<int, int>>{{45, 90}}));
}

TEST_F(RunnerTest, NightPauseUntilNineThenContinues) {
  clock_.set(at("2026-03-05T21:00:00+01:00"));
  startWith({"213661234567"});
  run();
  // At least one wait is required first: max_element on an empty list returns its end, which must
  // not be dereferenced, and index 0 is read below.
  ASSERT_GE(waits_.size(), 1u);
  EXPECT_EQ(*std::max_element(waits_.begin(), waits_.end()), 1min)
      << "the clock is looked at every minute";
  EXPECT_EQ(statusDuringWaits_[0],
            "لا نرسل ليلًا لحماية رقمك (من 9 صباحًا إلى 9 مساءً فقط). يتابع وحده الساعة 9 صباحًا.");
  EXPECT_EQ(nextAtDuringWaits_[0].rfc3339(), "2026-03-06T09:00:00+01:00");
  EXPECT_EQ(sender_->sent.size(), 1u);
  // Sent at 09:00:00 exactly, so the short waits neither begin early nor run past the opening.
  EXPECT_EQ(campaign().Recipients[0].At.rfc3339(), "2026-03-06T09:00:00+01:00");
}

TEST_F(RunnerTest, DailyCeilings) {
  struct Case {
    long long setting;
    std::string speed;
    long long cap;
  } cases[] = {{0, "normal", 200}, {0, "safe", 50}, {30, "normal", 30},
               {30, "safe", 30},   {500, "safe", 50}, {500, "normal", 500}};
  for (const auto& c : cases) {
    sender_->sent.clear();
    waits_.clear();
    statusDuringWaits_.clear();
    nextAtDuringWaits_.clear();
    {
      Core::Locked locked(*core_);
      locked.cfg().DailyCap = c.setting;
      locked.state().SendDay = clock_.now().date();
      locked.state().SentToday = c.cap - 1;
    }
    startWith({"213661234567", "213771234567"}, c.speed);
    // The pause after the message has no status; the run ends at the ceiling's wait.
    onWait = [&](std::size_t) { return statusDuringWaits_.back().empty(); };
    run();
    EXPECT_EQ(sender_->sent.size(), 1u) << c.setting << c.speed;
    EXPECT_EQ(statusDuringWaits_.back(),
              fmt::format("بلغت حد {} رسالة اليوم لحماية رقمك. يتابع وحده غدًا الساعة 9 صباحًا.", c.cap))
        << c.setting << c.speed;
    EXPECT_EQ(nextAtDuringWaits_.back().rfc3339(), clock_.now().atClock(1, 9).rfc3339())
        << "09:00 of the next day";
    EXPECT_EQ(campaign().Next, 1);
  }
}

// A new link starts low whatever the owner's ceiling, and the owner's lower ceiling always holds.
TEST(Ramp, CeilingGrowsWithTheDaysOfTheLink) {
  const base::Time linked = at("2026-03-01T18:00:00+01:00");
  struct Case {
    base::Time link;
    std::chrono::hours since;
    long long owner, want;
  } cases[] = {
      {base::Time(), 0h, 1000, 1000},  // no date known: an earlier link
      {linked, 0h, 1000, 50},     {linked, 47h, 1000, 50},    {linked, 48h, 1000, 200},
      {linked, 119h, 1000, 200},  {linked, 120h, 1000, 500},  {linked, 239h, 1000, 500},
      {linked, 240h, 1000, 1000}, {linked, 0h, 30, 30},       {linked, 100h, 150, 150},
      {linked, -30h, 1000, 50},  // a clock set back before the link
  };
  for (const Case& c : cases) {
    base::Time now = linked.add(c.since);
    EXPECT_EQ(rampedCap(c.link, now, c.owner), c.want) << c.since.count() << "h, owner " << c.owner;
  }
}

TEST_F(RunnerTest, ANewLinksCeilingStopsTheDayEarly) {
  {
    Core::Locked locked(*core_);
    locked.state().LinkedAt = clock_.now().add(-30h);
    locked.state().SendDay = clock_.now().date();
    locked.state().SentToday = 49;
  }
  startWith({"213661234567", "213771234567"});
  onWait = [&](std::size_t) { return statusDuringWaits_.back().empty(); };
  run();
  EXPECT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(statusDuringWaits_.back(),
            "بلغت حد 50 رسالة اليوم لحماية رقمك. يتابع وحده غدًا الساعة 9 صباحًا.");
  EXPECT_EQ(runner_->overview()["todayCap"], 50);
  {
    Core::Locked locked(*core_);
    locked.cfg().NoRamp = true;
  }
  EXPECT_EQ(runner_->overview()["todayCap"], 200) << "the owner knows the number is established";
}

// The failures are counted among the runner's latest twenty sends: five of them pause the
// campaign with its reason right after the fifth, and a failure that has left the window no longer
// counts.
TEST_F(RunnerTest, FiveFailuresAmongTheLastTwentySendsPauseTheCampaign) {
  struct Case {
    std::vector<int> failing;  // indexes of the recipients whose send fails
    long long pausedAt;        // Next when paused; -1: never paused
  } cases[] = {
      {{0, 1, 2, 3, 4}, 5},
      {{0, 5, 10, 15, 19}, 20},
      {{0, 5, 10, 15, 20}, -1},
      {{2, 3, 4, 5}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.failing));
    std::vector<std::string> phones;
    for (int i = 0; i < 25; ++i) phones.push_back(fmt::format("2136612345{:02d}", i));
    int attempt = 0;
    sender_->onSend = [&] {
      bool fails = std::find(c.failing.begin(), c.failing.end(), attempt++) != c.failing.end();
      sender_->sendError = fails ? std::optional(base::Error("refused")) : std::nullopt;
    };
    startWith(phones);
    run();
    Campaign after = campaign();
    if (c.pausedAt < 0) {
      EXPECT_TRUE(after.Done);
      continue;
    }
    EXPECT_FALSE(after.Running);
    EXPECT_FALSE(after.Done);
    EXPECT_EQ(after.Next, c.pausedAt);
    EXPECT_EQ(after.Status, fmt::format(fmt::runtime(kFailureSpikeStatus), 5,
                                        counted(std::min<long long>(c.pausedAt, kFailureWindow),
                                                kMessagesCounted)));
    auto saved = base::readFile(core_->campaignPath());
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\"running\": false"), std::string::npos) << "the pause is saved";
  }
}

// A rate limit or a block is no failed recipient: the recipient stays next, nothing is counted,
// and the campaign pauses at once instead of going on through the list.
TEST_F(RunnerTest, ARefusalOfTheAccountPausesWithTheRecipientStillNext) {
  sender_->sendError = base::Wrapf(kErrSendsRefused, "server returned error 429");
  startWith({"213661234567", "213771234567"});
  run();
  Campaign c = campaign();
  EXPECT_FALSE(c.Running);
  EXPECT_EQ(c.Next, 0);
  EXPECT_TRUE(c.Recipients[0].Result.empty());
  EXPECT_EQ(c.Status, fmt::format(fmt::runtime(kRefusedStatus), "server returned error 429"));
  EXPECT_EQ(sender_->keys.size(), 1u);
  Core::Locked locked(*core_);
  EXPECT_EQ(locked.state().SentToday, 0);
}

// The rule the check applied holds at each recipient's turn: a need opened or a campaign received
// since the start leaves the number out then; the campaign's own message (a send taken up again
// after a crash) does not, nor does a paused chat when paused chats are not left out.
TEST_F(RunnerTest, LeftOutAtTheirTurnByTheRulesTheStartChose) {
  const base::Time current = clock_.now();
  {
    Core::Locked locked(*core_);
    locked.state().Needs.push_back(
        Need{.ConversationID = "213661000001@s.whatsapp.net", .Name = "Karim", .At = current});
    ConvState& recent = locked.state().Convs["213661000002@s.whatsapp.net"];
    recent.CampaignAt = current.add(-48h);
    recent.CampaignID = "0";
    ConvState& old = locked.state().Convs["213661000003@s.whatsapp.net"];
    old.CampaignAt = current.add(-8 * 24h);
    old.CampaignID = "0";
    ConvState& own = locked.state().Convs["213661000004@s.whatsapp.net"];
    own.CampaignAt = current.add(-1min);
    own.CampaignID = "1";
    locked.state().Convs["213661000005@s.whatsapp.net"].PausedUntil = current.add(2h);
  }
  startWith({"213661000001", "213661000002", "213661000003", "213661000004", "213661000005"});
  {
    Core::Locked locked(*core_);
    runner_->TEST_campaign(locked)->Leave = {.needs = true, .recent = true};
  }
  run();
  Campaign c = campaign();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Recipient& r : c.Recipients) got.emplace_back(r.Result, r.Note);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"skipped", "ينتظر ردّك على طلب مفتوح"},
                     {"skipped", "وصلته رسالة جماعية قبل أيام"},
                     {"sent", ""},
                     {"sent", ""},
                     {"sent", ""}}));
  Core::Locked locked(*core_);
  const ConvState& sent = locked.state().Convs.at("213661000003@s.whatsapp.net");
  EXPECT_EQ(sent.CampaignID, "1");
  EXPECT_EQ(sent.CampaignAt.rfc3339(), c.Recipients[2].At.rfc3339());
}

TEST_F(RunnerTest, CeilingWaitEndsWithTheNewDay) {
  clock_.set(at("2026-03-05T20:00:00+01:00"));
  {
    Core::Locked locked(*core_);
    locked.state().SendDay = "2026-03-05";
    locked.state().SentToday = 200;
  }
  startWith({"213661234567"});
  run();
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(campaign().Recipients[0].At.rfc3339(), "2026-03-06T09:00:00+01:00");
  Core::Locked locked(*core_);
  EXPECT_EQ(locked.state().SendDay, "2026-03-06");
  EXPECT_EQ(locked.state().SentToday, 1);
}

TEST_F(RunnerTest, SkippedAndFailedNeedNoPauseAndDoNotCount) {
  core_->addOptOut("213771234567");
  startWith({"213991234567", "213771234567", "213661234567"});
  sender_->sendError = base::Error("server refused");
  run();
  Campaign c = campaign();
  EXPECT_EQ(c.Recipients[0].Result, "skipped");
  EXPECT_EQ(c.Recipients[0].Note, "ليس على واتساب");
  EXPECT_EQ(c.Recipients[1].Result, "skipped");
  EXPECT_EQ(c.Recipients[1].Note, "طلب التوقف");
  EXPECT_EQ(c.Recipients[2].Result, "failed");
  EXPECT_EQ(c.Recipients[2].Note, "server refused");
  EXPECT_EQ(sender_->resolved, (std::vector<std::string>{"213991234567", "213661234567"}))
      << "an opted-out number is not even looked up";
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(draws_.empty());
  Core::Locked locked(*core_);
  EXPECT_EQ(locked.state().SentToday, 0);
}

// The service may name a recipient by LID. A stop recorded under the LID's digits (from a chat
// whose number was unknown) still keeps the campaign away, and the campaign's own message is
// noted under the chat's phone number, the key the assistant reads it by.
TEST_F(RunnerTest, ARecipientResolvedToAStoppedLIDIsSkippedAndOwnMessagesGoByPhone) {
  sender_->lidOf = {{"213661234567", "100200300"}, {"213771234567", "100200400"}};
  core_->addOptOut("100200300");
  startWith({"213661234567", "213771234567"});
  run();
  Campaign c = campaign();
  EXPECT_EQ(c.Recipients[0].Result, "skipped");
  EXPECT_EQ(c.Recipients[0].Note, "طلب التوقف");
  EXPECT_EQ(c.Recipients[1].Result, "sent");
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(sender_->sent[0].user, "100200400");
  Core::Locked locked(*core_);
  EXPECT_TRUE(locked.state().Convs.contains("213771234567@s.whatsapp.net"));
  EXPECT_FALSE(locked.state().Convs.contains("100200400@lid"));
}

TEST_F(RunnerTest, DisconnectedRecordsNothingThenResumes) {
  // An opted-out recipient ends in "skipped" with no pause, so any waits counted below come from
  // the lost connection alone.
  core_->addOptOut("213661234567");
  int checks = 0;
  // False on the first two checks and true from the third, which makes two waits.
  sender_->connected = [&] { return ++checks > 2; };
  startWith({"213661234567"});
  run();
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[0], 10s);
  EXPECT_EQ(statusDuringWaits_[0], "واتساب غير متصل. يتابع الإرسال وحده عند عودة الاتصال.");
  EXPECT_EQ(campaign().Recipients[0].Result, "skipped");
}

// The wait for WhatsApp ends as soon as it is connected again, not ten seconds later: a restart
// or a reconnect goes on sending at once.
TEST_F(RunnerTest, AReturningConnectionEndsTheWaitAtOnce) {
  runner_->TEST_setWait(nullptr);  // real waits
  std::atomic<bool> up{false};
  sender_->connected = [&] { return up.load(); };
  startWith({"213661234567"});
  {
    Core::Locked locked(*core_);
    runner_->TEST_start(locked);
  }
  std::this_thread::sleep_for(1s);
  up = true;
  const auto back = std::chrono::steady_clock::now();
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() - back < 20s) {
    std::this_thread::sleep_for(10ms);
    Core::Locked locked(*core_);
    sent = runner_->TEST_campaign(locked)->Next == 1;
  }
  ASSERT_TRUE(sent);
  EXPECT_LT(std::chrono::steady_clock::now() - back, 5s) << "the full ten-second wait was kept";
  tasks_->stop();
}

TEST_F(RunnerTest, TemporaryFailuresRetryTheSameRecipientAfterAMinute) {
  sender_->resolveError = base::Error("usync timed out");
  onWait = [&](std::size_t n) {
    if (n == 1) {
      sender_->resolveError.reset();
      sender_->sendError = kErrNotLinked;
    }
    if (n == 2) sender_->sendError.reset();
    return true;
  };
  startWith({"213661234567"});
  run();
  EXPECT_EQ(statusDuringWaits_[0], "تعذّر الإرسال مؤقتًا (usync timed out). نعيد المحاولة بعد دقيقة.");
  EXPECT_EQ(waits_[0], 60s);
  EXPECT_EQ(waits_[1], 60s);
  EXPECT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(campaign().Recipients[0].Result, "sent");
  // The send that failed and the one that went out are the same message.
  ASSERT_EQ(sender_->keys.size(), 2u);
  EXPECT_EQ(sender_->keys[0], sender_->keys[1]);
  EXPECT_EQ(sender_->keys[0], "campaign/" + campaign().ID + "/0");
}

TEST_F(RunnerTest, LateOptOutIsHonoured) {
  // The opt-out arrives in the pause after the first message, when the campaign is already under
  // way, so it counts only if the list is looked at again for each recipient.
  onWait = [&](std::size_t) {
    core_->addOptOut("213771234567");
    return true;
  };
  startWith({"213661234567", "213771234567"});
  run();
  EXPECT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(campaign().Recipients[1].Note, "طلب التوقف");
}

TEST_F(RunnerTest, ReplacedCampaignGetsNoOutcome) {
  startWith({"213661234567", "213771234567"});
  auto replacement = std::make_shared<Campaign>();
  replacement->ID = "2";
  sender_->onSend = [&] {
    Core::Locked locked(*core_);
    runner_->TEST_setCampaign(locked, replacement);
  };
  std::shared_ptr<Campaign> old = current();
  run();
  EXPECT_TRUE(old->Recipients[0].Result.empty());
  EXPECT_EQ(old->Next, 0);
  EXPECT_TRUE(replacement->Recipients.empty());
}

TEST_F(RunnerTest, StopDuringRealPauseEndsRunnerAtOnce) {
  runner_->TEST_setWait(nullptr);  // real waits
  startWith({"213661234567", "213771234567"});
  {
    Core::Locked locked(*core_);
    runner_->TEST_start(locked);
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      Core::Locked locked(*core_);
      if (runner_->TEST_campaign(locked)->Next == 1) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    Core::Locked locked(*core_);
    ASSERT_EQ(runner_->TEST_campaign(locked)->Next, 1);
    runner_->TEST_stop(locked);
    EXPECT_FALSE(runner_->TEST_campaign(locked)->Running);
  }
  auto before = std::chrono::steady_clock::now();
  tasks_->stop();  // joins the runner, which is in a 45-second pause
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(sender_->sent.size(), 1u);
}

// The owner stops the campaign while a message is on its way (the stop endpoint: stop, then
// the stopped text, saved). What was sent is recorded; the stopped state is left as it is.
TEST_F(RunnerTest, StopDuringASendKeepsTheStoppedState) {
  const std::string stopped = "متوقف. اضغط «تابع الإرسال» للمواصلة من حيث توقفت.";
  struct Case {
    std::optional<base::Error> sendError;
    std::string result;  // empty: nothing recorded
  } cases[] = {{std::nullopt, "sent"}, {kErrNotLinked, ""}, {base::Error("refused"), "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    sender_->sendError = c.sendError;
    startWith({"213661234567", "213771234567"});
    sender_->onSend = [&] {
      runner_->stop();
    };
    run();
    Campaign camp = campaign();
    EXPECT_FALSE(camp.Running);
    EXPECT_EQ(camp.Status, stopped);
    EXPECT_TRUE(camp.NextAt.isZero());
    EXPECT_EQ(camp.Recipients[0].Result, c.result);
    EXPECT_EQ(camp.Next, c.result.empty() ? 0 : 1);
    EXPECT_TRUE(camp.Recipients[1].Result.empty());
    std::string saved = *base::readFile(core_->campaignPath());
    EXPECT_NE(saved.find(stopped), std::string::npos);
    EXPECT_EQ(saved.find("nextAt"), std::string::npos);
  }
}

// A sender that several runners may call at once; the test thread's first send can be held.
class SharedSender : public Sender {
 public:
  bool Connected() override { return true; }
  base::Result<std::pair<corvane::JID, bool>> Resolve(const base::Context&,
                                                      const std::string& phone) override {
    return std::pair{corvane::NewJID(phone, corvane::DefaultUserServer), true};
  }
  base::Status SendTo(const base::Context&, const corvane::JID& to, const std::string&,
                      const base::Bytes&, const std::string&, const std::string&) override {
    bool first;
    {
      base::MutexLock lock(mu);
      sent.push_back(to.User);
      first = sent.size() == 1;
    }
    if (first && duringFirstSend) duringFirstSend();
    return {};
  }
  std::vector<std::string> sends() {
    base::MutexLock lock(mu);
    return sent;
  }
  std::function<void()> duringFirstSend;

 private:
  base::Mutex mu;
  std::vector<std::string> sent GUARDED_BY(mu);
};

class StopResumeTest : public RunnerTest {
 protected:
  // The owner stops and resumes while the first message is on its way: the old runner is
  // still sending when the new one starts. Returns when the campaign is done.
  void stopAndResumeDuringFirstSend(std::vector<std::string> phones) {
    makeRunner(shared_);
    base::Event newRunnerPaused, oldRunnerEnded;
    runner_->TEST_setWait([&](base::Duration d, const base::Event& stop, const base::Context&) {
      if (stop.isSet()) return false;
      newRunnerPaused.set();
      oldRunnerEnded.wait(base::Context::Background(), 10s);
      clock_.advance(d);
      return !stop.isSet();
    });
    shared_.duringFirstSend = [&] {
      {
        Core::Locked locked(*core_);
        runner_->TEST_stop(locked);
        runner_->TEST_start(locked);
      }
      // Give the new runner time to go ahead, as it would during a slow send.
      newRunnerPaused.wait(base::Context::Background(), 1500ms);
    };
    startWith(std::move(phones));
    run();
    oldRunnerEnded.set();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !campaign().Done)
      std::this_thread::sleep_for(1ms);
    tasks_->stop();
  }

  SharedSender shared_;
};

TEST_F(StopResumeTest, StopAndResumeDuringASendSendsEachRecipientOnce) {
  std::vector<std::string> phones = {"213661234501", "213661234502", "213661234503"};
  stopAndResumeDuringFirstSend(phones);
  EXPECT_EQ(shared_.sends(), phones);
  Campaign c = campaign();
  EXPECT_TRUE(c.Done);
  EXPECT_EQ(c.Next, 3);
  for (const Recipient& r : c.Recipients) EXPECT_EQ(r.Result, "sent") << r.Phone;
  Core::Locked locked(*core_);
  EXPECT_EQ(locked.state().SentToday, 3);
}

// With one recipient, a second recorded outcome would take Next to 2, past the end of the list.
TEST_F(StopResumeTest, StopAndResumeDuringTheLastSendStaysWithinTheList) {
  stopAndResumeDuringFirstSend({"213661234501"});
  EXPECT_EQ(shared_.sends(), (std::vector<std::string>{"213661234501"}));
  Campaign c = campaign();
  EXPECT_TRUE(c.Done);
  EXPECT_EQ(c.Next, 1);
  EXPECT_EQ(c.Recipients[0].Result, "sent");
}

// The machine sleeps (lid closed) during the night wait: sending resumes at 09:00 by the wall
// clock, not hours later by a timer that stood still while the machine slept.
TEST_F(RunnerTest, NightWaitEndsAtNineAfterTheMachineSlept) {
  clock_.set(at("2026-03-05T21:00:00+01:00"));
  onWait = [&](std::size_t n) {
    // The jump comes on top of the wait itself. A runner that added up its waits would still have
    // nearly twelve hours to go and would send in the late afternoon.
    if (n == 1) clock_.advance(8h);  // asleep from 21:00 to about 05:00
    return true;
  };
  startWith({"213661234567"});
  run();
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(campaign().Recipients[0].At.rfc3339(), "2026-03-06T09:00:00+01:00");
}

// After a restart during the pause between two messages, the pause is kept; a pause time far
// ahead (the clock was set back) holds sending no longer than the campaign's longest pause.
TEST_F(RunnerTest, RestartKeepsThePauseBetweenMessages) {
  struct Case {
    base::Duration ahead, held;
  } cases[] = {{30s, 30s}, {5h, 45s}, {-1h, 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::formatDuration(c.ahead));
    waits_.clear();
    sender_->sent.clear();
    startWith({"213661234567"});
    // Taken anew for each case, because the clock keeps moving from one to the next.
    base::Time start = clock_.now();
    // Stands in for the pause time read back after a restart. No runner is active yet, so writing
    // through the shared pointer is fine here.
    current()->NextAt = start.add(c.ahead);
    // Lets the waits before the message pass and ends the run at the first one after it.
    onWait = [&](std::size_t) { return sender_->sent.empty(); };  // end at the pause after it
    run();
    ASSERT_EQ(sender_->sent.size(), 1u);
    EXPECT_EQ(campaign().Recipients[0].At.rfc3339(), start.add(c.held).rfc3339());
  }
}

// A file is never overwritten at load: a good one stays where it is, a damaged one is set aside
// byte for byte.
TEST_F(RunnerTest, LoadCampaignResumesOnlyRunningFiles) {
  // In order: broken JSON, an empty ID, Next below zero, Next past a list of one, a number in
  // local form, an unknown result, and a good file. The good one leaves out most keys, which then
  // keep their defaults.
  struct Case {
    std::string content;
    bool present;
  } cases[] = {
      {"{broken", false},
      {R"({"id": "", "running": true})", false},
      {R"({"id": "5", "running": true, "next": -1, "recipients": [{"phone": "213661234567"}]})",
       false},
      {R"({"id": "5", "running": false, "next": 2, "recipients": [{"phone": "213661234567"}]})",
       false},
      {R"({"id": "5", "running": false, "recipients": [{"phone": "0661234567"}]})", false},
      {R"({"id": "5", "running": false, "recipients": [{"phone": "213661234567", "result": "x"}]})",
       false},
      {R"({"id": "5", "running": false, "recipients": [{"phone": "213661234567"}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The clock stands still, so every damaged file is set aside under the same name; a leftover
    // from the previous case could pass for this one's.
    for (const auto& e : std::filesystem::directory_iterator(core_->campaignPath().parent_path()))
      if (e.path().filename().string().starts_with("campaign.json.")) std::filesystem::remove(e);
    ASSERT_TRUE(base::writeFileAtomic(core_->campaignPath(), c.content));
    // Clears the last case's campaign, so whatever is there afterwards came from this load.
    setCampaign(nullptr);
    runner_->loadCampaign();
    EXPECT_EQ(current() != nullptr, c.present);
    auto aside = core_->campaignPath();
    aside += ".damaged-20260305T100000";  // the fake clock's local time
    const auto kept = c.present ? core_->campaignPath() : aside;
    ASSERT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(*base::readFile(kept), c.content);
    EXPECT_EQ(std::filesystem::exists(core_->campaignPath()), c.present);
  }
}

TEST(CampaignJSON, RoundTripsWithOmittedFields) {
  Campaign c;
  c.ID = "1772700000000000000";
  c.Text = "t";
  c.Image = {1, 2, 3};
  c.ImageMime = "image/png";
  c.Speed = CampaignSpeed::kSafe;
  c.Recipients = {{.Phone = "213661234567"},
                  {.Phone = "213771234567", .Name = "Ali", .Result = "sent",
                   .At = at("2026-03-05T10:00:00.5+01:00")}};
  c.Next = 2;
  c.Started = at("2026-03-05T09:59:00+01:00");
  nlohmann::ordered_json j = c;
  EXPECT_EQ(j.dump(),
            R"({"id":"1772700000000000000","text":"t","image":"AQID","imageMime":"image/png","speed":"safe","recipients":[{"phone":"213661234567"},{"phone":"213771234567","name":"Ali","result":"sent","at":"2026-03-05T10:00:00.5+01:00"}],"next":2,"running":false,"done":false,"status":"","started":"2026-03-05T09:59:00+01:00"})");
  Campaign back;
  from_json(j, back);
  EXPECT_EQ(back.Image, c.Image);
  EXPECT_EQ(back.Recipients[1].At, c.Recipients[1].At);
}

// A campaign beside the assistant in one customer's chat: the runner's sends through the fake
// sender, the assistant's through the fake inbox, on one clock.
class CampaignBesideAssistantTest : public ::testing::Test {
 protected:
  static constexpr const char* kPhone = "213661234567";
  static constexpr const char* kChat = "213661234567@s.whatsapp.net";

  void SetUp() override {
    auto st = w_.open();
    ASSERT_TRUE(st) << st.error().text();
    runner_ = std::make_unique<CampaignRunner>(*w_.core, sender_, tasks_);
    runner_->TEST_setRandomInt([](int, int hi) { return hi; });
    runner_->TEST_setWait([this](base::Duration d, const base::Event& stop, const base::Context&) {
      w_.clock.advance(d);
      ++waits_;
      if (onWait) onWait(waits_);
      return !stop.isSet();
    });
    w_.inbox.addChat(kChat);
  }
  void TearDown() override { tasks_.stop(); }

  // The customer writes and, once the quiet time is over, the assistant answers.
  void customerWritesAndIsAnswered(const std::string& id, const std::string& reply) {
    w_.inbox.customer(kChat, id, "سؤال " + id);
    w_.gemini.push(sim::GeminiReply::Answer({{"reply", reply}, {"action", "answer"},
                                             {"reason", ""}, {"order", nlohmann::json::object()}}));
    w_.clock.advance(9s);
    w_.tick();
  }

  // Runs a one-recipient campaign to the customer on this thread until its outcome is recorded.
  void runCampaign(const std::string& text) {
    auto c = std::make_shared<Campaign>();
    c->ID = "7";
    c->Text = text;
    c->Speed = CampaignSpeed::kNormal;
    c->Recipients.push_back(Recipient{.Phone = kPhone});
    c->Running = true;
    c->Started = w_.clock.now();
    auto stop = std::make_shared<base::Event>();
    {
      Core::Locked locked(*w_.core);
      runner_->TEST_setCampaign(locked, c);
      runner_->TEST_adoptStop(locked, stop);
    }
    runner_->runCampaign(base::Context::Background(), stop);
  }

  ConvState conv() {
    Core::Locked locked(*w_.core);
    return locked.state().Convs[kChat];
  }

  testing::AssistantWorld w_;
  FakeSender sender_;
  base::TaskGroup tasks_;
  std::unique_ptr<CampaignRunner> runner_;
  std::size_t waits_ = 0;
  std::function<void(std::size_t)> onWait;
};

// Forty sends that time out, tried again a minute apart, then one that goes out: the chat keeps
// one copy of the broadcast's fingerprint, the assistant's earlier reply is still known as its
// own, and the customer's next message is answered.
TEST_F(CampaignBesideAssistantTest, RetriedSendsDoNotMakeTheAssistantsReplyLookLikeTheOwners) {
  customerWritesAndIsAnswered("m1", "أهلا بك، نعم متوفر");
  ASSERT_EQ(w_.inbox.sent.size(), 1u);

  sender_.sendError = base::kErrDeadlineExceeded;
  onWait = [&](std::size_t n) {
    if (n == 40) sender_.sendError.reset();
  };
  sender_.onSend = [&] {
    if (!sender_.sendError)
      w_.inbox.owner(kChat, "camp1", "تخفيضات اليوم");  // the broadcast as the chat lists it
  };
  runCampaign("تخفيضات اليوم");
  ASSERT_EQ(sender_.keys.size(), 41u);
  ASSERT_EQ(sender_.sent.size(), 1u);

  ConvState cs = conv();
  EXPECT_EQ(std::count(cs.CampaignHashes.begin(), cs.CampaignHashes.end(), textHash("تخفيضات اليوم")), 1);
  EXPECT_TRUE(cs.sentByUs(textHash("أهلا بك، نعم متوفر")));

  customerWritesAndIsAnswered("m2", "التوصيل خلال يومين");
  cs = conv();
  EXPECT_TRUE(cs.PausedUntil.isZero()) << "paused until " << cs.PausedUntil.rfc3339();
  ASSERT_EQ(w_.inbox.sent.size(), 2u);
  EXPECT_EQ(w_.inbox.sent[1].text, "التوصيل خلال يومين");
}

// Whatever becomes of a broadcast's attempts, the chat remembers it at most once, and never at
// the cost of the assistant's replies.
TEST_F(CampaignBesideAssistantTest, EachOutcomeLeavesAtMostOneFingerprint) {
  struct Case {
    const char* name;
    const char* phone;  // the list's number; "21399..." is not on WhatsApp
    std::optional<base::Error> sendError;
    int tries;  // sends attempted before the outcome is recorded
    std::size_t fingerprints;
  };
  const Case cases[] = {
      {"sent", kPhone, std::nullopt, 1, 1},
      {"retry then sent", kPhone, base::kErrDeadlineExceeded, 5, 1},
      {"failed", kPhone, base::Error("rejected by the server"), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Core::Locked locked(*w_.core);
      locked.state().Convs.erase(kChat);
      locked.state().Convs[kChat].rememberSent(textHash("رد سابق"));
    }
    sender_.keys.clear();
    sender_.sendError = c.sendError;
    waits_ = 0;
    onWait = [&](std::size_t n) {
      if (c.tries > 1 && n == static_cast<std::size_t>(c.tries - 1)) sender_.sendError.reset();
    };
    runCampaign("عرض خاص");
    EXPECT_EQ(sender_.keys.size(), static_cast<std::size_t>(c.tries));
    ConvState cs = conv();
    EXPECT_EQ(cs.CampaignHashes.size(), c.fingerprints);
    EXPECT_EQ(cs.SentHashes, std::vector<std::string>{textHash("رد سابق")});
  }
  // Not on WhatsApp, or asked to stop: nothing is sent and nothing remembered.
  for (const char* phone : {"213991234567", "213661234568"}) {
    SCOPED_TRACE(phone);
    if (std::string_view(phone) == "213661234568") w_.core->addOptOut(phone);
    auto c = std::make_shared<Campaign>();
    sender_.keys.clear();
    sender_.sendError.reset();
    {
      Core::Locked locked(*w_.core);
      c->ID = "8";
      c->Text = "عرض خاص";
      c->Recipients.push_back(Recipient{.Phone = phone});
      c->Running = true;
      c->Started = w_.clock.now();
      runner_->TEST_setCampaign(locked, c);
    }
    auto stop = std::make_shared<base::Event>();
    {
      Core::Locked locked(*w_.core);
      runner_->TEST_adoptStop(locked, stop);
    }
    runner_->runCampaign(base::Context::Background(), stop);
    EXPECT_TRUE(sender_.keys.empty());
    EXPECT_EQ(c->Recipients[0].Result, "skipped");
    Core::Locked locked(*w_.core);
    EXPECT_FALSE(locked.state().Convs.contains(std::string(phone) + "@s.whatsapp.net"));
  }
}

}  // namespace
}  // namespace velkor

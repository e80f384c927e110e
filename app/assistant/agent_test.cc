#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/assistant/agent.h"
#include "app/core/loops.h"
#include "app/testing/assistant_world.h"
#include "app/testing/fake_inbox.h"
#include "app/testing/lost_seal.h"
#include "app/core/seal.h"
#include "base/files.h"
#include "base/testing/fake_clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "sim/gemini_sim.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using sim::GeminiReply;
using base::testing::ScopedEnv;
using base::testing::TempDir;

using testing::FakeInbox;

// Builds the JSON object the model is asked to write, with the same four keys that decodeAnswer
// reads. The defaults describe an ordinary reply: action "answer", no reason and an empty order.
nlohmann::ordered_json answer(std::string reply, std::string action = "answer",
                              std::string reason = "",
                              nlohmann::ordered_json order = nlohmann::ordered_json::object()) {
  return {{"reply", std::move(reply)}, {"action", std::move(action)},
          {"reason", std::move(reason)}, {"order", std::move(order)}};
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works on a world that did
    // not open.
    auto st = w_.open();
    ASSERT_TRUE(st) << st.error().text();
  }

  void tick() { w_.tick(); }
  void advance(base::Duration d) { clock_.advance(d); }
  ConvState conv(const std::string& id) {
    Core::Locked locked(core());
    return locked.state().Convs[id];
  }
  std::vector<Need> needs() {
    Core::Locked locked(core());
    return locked.state().Needs;
  }

  Core& core() { return *w_.core; }

  // Must stay declared before the three members below: they are bound to parts of w_, and members
  // are initialised in declaration order.
  testing::AssistantWorld w_;
  base::testing::FakeClock& clock_ = w_.clock;
  sim::GeminiSim& sim_ = w_.gemini;
  FakeInbox* const inbox_ = &w_.inbox;
};

// The second value equals the first because surrounding white space is trimmed before hashing.
// CampaignMessagesDoNotPause depends on that, as its chat message ends in a space that the
// remembered text lacks.
TEST(Hashes, KnownValues) {
  EXPECT_EQ(textHash("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(textHash("  abc \n"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(hashOf({"a", "b"}), "59b271ae1bbcb1d31d41929817f4b16f");
}

// A pass says when the first chat it left waiting is due, so that the loop runs the next one
// then and not at its next tick: the end of the quiet time, or of the wait for a photo.
TEST_F(AgentTest, APassSaysWhenTheFirstWaitingChatIsDue) {
  tick();
  EXPECT_EQ(w_.assistant->untilDue(), kNoPassDue) << "no chat";

  inbox_->addChat("quiet");
  inbox_->customer("quiet", "q1", "السلام عليكم");
  advance(3s);
  tick();
  EXPECT_EQ(w_.assistant->untilDue(), 5s + 5ms) << "eight seconds after the message, and a little";

  inbox_->addChat("photo");
  inbox_->add("photo", Message{.ID = "p1", .Text = "بكم هذا؟", .Direction = MessageDirection::kIncoming,
                               .Attachments = {{.Type = "image", .MimeType = "image/jpeg", .Pending = true}}});
  advance(9s);
  sim_.push(GeminiReply::Answer(answer("وعليكم السلام")));
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u) << "the quiet chat was answered";
  EXPECT_EQ(w_.assistant->untilDue(), 66s + 5ms) << "the photo is waited for 75 s";

  inbox_->fetched("photo", "p1", {});
  sim_.push(GeminiReply::Answer(answer("4500 دج")));
  tick();
  ASSERT_EQ(inbox_->sent.size(), 2u);
  EXPECT_EQ(w_.assistant->untilDue(), kNoPassDue) << "nothing left waiting";
}

TEST_F(AgentTest, BurstOfThreeGetsOneReplyOnceQuiet) {
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "السلام عليكم");
  advance(2s);
  inbox_->customer("c1", "m2", "عندكم أحذية؟");
  advance(2s);
  inbox_->customer("c1", "m3", "مقاس 42");
  sim_.push(GeminiReply::Answer(answer("نعم، متوفر")));

  advance(7s);
  tick();
  EXPECT_TRUE(inbox_->sent.empty()) << "the newest message is only 7 seconds old";
  advance(1s);
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  EXPECT_EQ(inbox_->sent[0].text, "نعم، متوفر");
  EXPECT_EQ(inbox_->sent[0].key, hashOf({"c1", "m3"}));
  EXPECT_EQ(conv("c1").AnsweredIDs, (std::vector<std::string>{"m1", "m2", "m3"}));

  advance(10s);
  tick();
  tick();
  EXPECT_EQ(inbox_->sent.size(), 1u) << "the agent's own reply neither pauses nor repeats";
  EXPECT_EQ(sim_.generateRequests().size(), 1u);
  Core::Locked locked(core());
  EXPECT_EQ(locked.state().Sent, 1);
  EXPECT_EQ(locked.logs().back().Text, "رد على Amine (واتساب): نعم، متوفر");
}

// Passes over settled chats write nothing, while a pass that only learns something (the owner
// wrote, so the chat is paused and settled without a reply) still saves it at once.
TEST_F(AgentTest, SettledPassesWriteNothingButEveryChangeIsSaved) {
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hi");
  sim_.push(GeminiReply::Answer(answer("أهلا")));
  advance(9s);
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  advance(3s);
  tick();  // sees its own reply and settles the chat

  const auto statePath = core().statePath();
  ASSERT_TRUE(std::filesystem::remove(statePath));
  for (int i = 0; i < 3; ++i) {
    advance(3s);
    tick();
  }
  EXPECT_FALSE(std::filesystem::exists(statePath)) << "idle passes write nothing";

  base::Time ownerAt = clock_.now();
  inbox_->owner("c1", "o1", "سأرد بنفسي");
  advance(3s);
  tick();
  auto reloaded = Core::Open(core().dir(), clock_);
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  Core::Locked locked(**reloaded);
  const ConvState& saved = locked.state().Convs.at("c1");
  EXPECT_EQ(saved.PausedUntil, ownerAt.add(12h));
  EXPECT_EQ(saved.Settled, settledMark((*inbox_->Conversations(base::Context::Background()))->at(0)));
  EXPECT_EQ(inbox_->sent.size(), 1u);
}

// A pass finds each chat's record a step past the previous chat's when both run in ID order.
// Records of chats no longer listed sit between them, some runs longer than that step, and the
// chats with new messages are the first, one after a long run, and the last.
TEST_F(AgentTest, EachChatIsMatchedWithItsOwnRecordAmongRecordsOfUnlistedChats) {
  std::vector<std::string> chats;
  for (int i = 0; i < 12; ++i) chats.push_back(fmt::format("c{:02}", i));
  for (const std::string& id : chats) {
    inbox_->addChat(id);
    inbox_->customer(id, "m-" + id, "hi");
  }
  {
    auto convs = inbox_->Conversations(base::Context::Background());
    Core::Locked locked(core());
    for (const Conversation& c : **convs) locked.state().Convs[c.ID].Settled = settledMark(c);
    for (int gap = 0; gap < 9; ++gap)
      locked.state().Convs[fmt::format("c03-{}", gap)].Settled = "2026-03-05T10:00:00Z";
    locked.state().Convs["c07-gone"].Settled = "2026-03-05T10:00:00Z";
  }
  const std::vector<std::string> written = {"c00", "c04", "c08", "c11"};
  for (const std::string& id : written) inbox_->customer(id, "new-" + id, "بكم؟");
  advance(9s);
  tick();
  std::vector<std::string> answered;
  for (const auto& s : inbox_->sent) answered.push_back(s.chat);
  EXPECT_EQ(answered, written);
}

TEST_F(AgentTest, OldOrPreFloorMessagesAreNeverAnswered) {
  inbox_->addChat("before");
  inbox_->add("before", Message{.ID = "m1", .Text = "hi", .Direction = MessageDirection::kIncoming,
                                .CreatedAt = clock_.now().add(-2h).utc()});
  inbox_->addChat("stale");
  {
    Core::Locked locked(core());
    locked.state().Floor = clock_.now().add(-1h);
    locked.state().AccountFloors["whatsapp"] = clock_.now().add(-3h);  // earlier: no effect
  }
  advance(13h);
  inbox_->customer("stale", "s0", "recent");  // makes the chat change now
  inbox_->add("stale", Message{.ID = "s1", .Text = "old", .Direction = MessageDirection::kIncoming,
                               .CreatedAt = clock_.now().add(-12h).utc()});
  // Only s0 qualifies in "stale"; nothing in "before".
  advance(9s);
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  EXPECT_EQ(inbox_->sent[0].chat, "stale");
  EXPECT_EQ(conv("stale").AnsweredIDs, (std::vector<std::string>{"s0"}));
}

// An owner's message pauses the chat for 12 hours from the time it was written. Customer messages
// that arrive meanwhile are held back, not dropped, and are answered afterwards if they are still
// young enough.
TEST_F(AgentTest, OwnerTypingPausesTwelveHours) {
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "كم السعر؟");
  advance(1s);
  base::Time ownerAt = clock_.now();
  inbox_->owner("c1", "o1", "2000 دج");
  advance(1h);
  inbox_->customer("c1", "m2", "وين المحل؟");
  advance(10s);
  tick();
  EXPECT_TRUE(inbox_->sent.empty());
  EXPECT_EQ(conv("c1").PausedUntil, ownerAt.add(12h));

  advance(11h);  // 12 h and 10 s after the owner's message
  inbox_->customer("c1", "m3", "مازلتم؟");
  advance(9s);
  // The pause ended 19 seconds ago. m2 came 1 hour after the owner's message and is 11 hours and
  // 19 seconds old, so it still counts; m1 came before the owner wrote and is left out.
  sim_.push(GeminiReply::Answer(answer("نعم")));
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  EXPECT_EQ(conv("c1").AnsweredIDs, (std::vector<std::string>{"m2", "m3"}))
      << "answers what came after the owner and is under 12 hours old, in one reply";
}

// Passes that found nothing to do are skipped while the inbox's list stays the same; a change
// to the state alone (the owner resumes a paused chat from the page) must end that.
TEST_F(AgentTest, ResumedChatIsAnsweredWithoutANewMessage) {
  inbox_->addChat("c1");
  inbox_->owner("c1", "o1", "سأرد بنفسي");
  advance(1s);
  inbox_->customer("c1", "m1", "متى؟");
  advance(9s);
  tick();
  tick();  // idle: the chat is paused and settled
  ASSERT_TRUE(inbox_->sent.empty());
  {
    Core::Locked locked(core());
    ConvState& cs = locked.state().Convs["c1"];
    cs.PausedUntil = base::Time();
    cs.Settled.clear();
    cs.IgnoreOwnerTill = clock_.now();
    locked.persist();
  }
  sim_.push(GeminiReply::Answer(answer("غدًا")));
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  EXPECT_EQ(inbox_->sent[0].text, "غدًا");
}

TEST_F(AgentTest, CampaignMessagesDoNotPause) {
  inbox_->addChat("c1");
  {
    Core::Locked locked(core());
    locked.state().Convs["c1"].SentHashes.push_back(textHash("عرض خاص اليوم"));
  }
  inbox_->owner("c1", "camp", "عرض خاص اليوم ");
  advance(1min);
  inbox_->customer("c1", "m1", "بكم؟");
  advance(9s);
  tick();
  EXPECT_EQ(inbox_->sent.size(), 1u);
}

TEST_F(AgentTest, LostSealKeySendsNothingAndSaysWhy) {
  testing::loseSealKey(core());
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hello");
  advance(9s);
  tick();
  EXPECT_TRUE(sim_.generateRequests().empty()) << "no request without a key that opens";
  EXPECT_TRUE(inbox_->sent.empty());
  Core::Locked locked(core());
  EXPECT_EQ(locked.status(), kKeyLostStatus);
}

// A 500 is transient, so each pass tries the same message again and adds one to FailCount. After
// two passes the count is 2 and nobody is called; the third failure raises a need for the owner
// and pauses the chat for 24 hours, so the fourth pass sends no request.
TEST_F(AgentTest, ThreeFailuresOnOneMessageHandOff) {
  sim_.setDefault(GeminiReply::Error(500, "internal"));
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hello");
  advance(9s);
  tick();
  tick();
  EXPECT_TRUE(needs().empty());
  EXPECT_EQ(conv("c1").FailCount, 2);
  tick();
  ASSERT_EQ(needs().size(), 1u);
  EXPECT_TRUE(needs()[0].Reason.starts_with("تعذّر توليد رد: ")) << needs()[0].Reason;
  EXPECT_EQ(needs()[0].URL, "https://wa.me/c1");
  EXPECT_EQ(conv("c1").PausedUntil, clock_.now().add(24h));
  tick();
  EXPECT_EQ(sim_.generateRequests().size(), 3u) << "paused after the third failure";
  EXPECT_TRUE(inbox_->sent.empty());
}

// The count belongs to the message named in FailMessageID. Two failures on m1 followed by one on
// m2 leave the count at 1 rather than 3, so no need is raised.
TEST_F(AgentTest, FailureOnAnotherMessageRestartsCount) {
  sim_.setDefault(GeminiReply::Error(500, "internal"));
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hello");
  advance(9s);
  tick();
  tick();
  inbox_->customer("c1", "m2", "anyone?");
  advance(9s);
  tick();
  EXPECT_EQ(conv("c1").FailMessageID, "m2");
  EXPECT_EQ(conv("c1").FailCount, 1);
  EXPECT_TRUE(needs().empty());
}

// A 401 is classified as rejected, and trying again would not help. The need is raised at a count
// of 1, where a 500 takes three failures.
TEST_F(AgentTest, RejectedKeyHandsOffAtOnce) {
  sim_.push(GeminiReply::Error(401, "unauthenticated"));
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hello");
  advance(9s);
  tick();
  EXPECT_EQ(needs().size(), 1u);
  EXPECT_EQ(conv("c1").FailCount, 1);
}

// With the action "handoff" an empty reply is no failure: a fixed note goes to the customer
// instead. A blank reason is replaced by a general one, and a chat without a name gets a fallback
// name in the need. Both cases run in one world, so the lists of sent replies and needs grow by
// one each round.
TEST_F(AgentTest, HandoffWithEmptyReplySendsPoliteNoteAndRaisesNeed) {
  struct Case {
    std::string reason, expected;
  } cases[] = {{"يريد خصمًا", "يريد خصمًا"}, {"  ", "طلب تدخّل صاحب النشاط"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string chat = "c" + std::to_string(++n);
    inbox_->addChat(chat, "");
    inbox_->customer(chat, chat + "m", "أريد المدير");
    advance(9s);
    sim_.push(GeminiReply::Answer(answer("", "handoff", c.reason)));
    tick();
    ASSERT_EQ(inbox_->sent.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(inbox_->sent.back().text, "شكرًا لتواصلك، سيرد عليك أحد من فريقنا قريبًا.");
    auto list = needs();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(list.back().Reason, c.expected);
    EXPECT_EQ(list.back().Name, "زبون");
    EXPECT_EQ(conv(chat).PausedUntil, clock_.now().add(24h));
  }
}

TEST_F(AgentTest, SameOrderConfirmedTwiceIsRecordedOnce) {
  nlohmann::ordered_json order = {{"customer", "=Amine"}, {"phone", "0555"},
                                  {"address", "Oran"},    {"items", "2 pairs, size 42"},
                                  {"notes", ""}};
  // The model writes the same order again with other spacing.
  nlohmann::ordered_json respaced = {{"customer", "=Amine"}, {"phone", " 0555"},
                                     {"address", "Oran\n"},  {"items", "2 pairs,  size 42 "},
                                     {"notes", ""}};
  inbox_->addChat("c1");
  for (std::string id : {"m1", "m2", "m3"}) {
    inbox_->customer("c1", id, "أكد");
    advance(9s);
    sim_.push(GeminiReply::Answer(
        answer("تم تسجيل طلبك " + id, "order", "", id == "m3" ? respaced : order)));
    tick();
  }
  ASSERT_EQ(inbox_->sent.size(), 3u);
  Core::Locked locked(core());
  ASSERT_EQ(locked.state().Orders.size(), 1u);
  EXPECT_EQ(locked.state().Orders[0].Customer, "=Amine");
  std::string csv = *base::readFile(core().ordersPath());
  EXPECT_NE(csv.find("'=Amine,'0555,Oran,\"2 pairs, size 42\","), std::string::npos) << csv;
}

TEST_F(AgentTest, OrderWithoutItemsBecomesNeed) {
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "أكد");
  advance(9s);
  sim_.push(GeminiReply::Answer(answer("تم", "order", "", {{"items", " "}})));
  tick();
  ASSERT_EQ(needs().size(), 1u);
  EXPECT_EQ(needs()[0].Reason, "أكّد الزبون طلبًا لكن تفاصيله لم تُستخرج، راجع المحادثة");
  Core::Locked locked(core());
  EXPECT_TRUE(locked.state().Orders.empty());
}

// One pass covers the whole recovery: the 404 is classified as a vanished model, PickModel finds
// the only one listed, and the question is asked again. The new name is written to the
// configuration so that it outlives the process.
TEST_F(AgentTest, VanishedModelIsPickedAgainAndSaved) {
  sim_.setModels({{"models/gemini-3.7-flash"}});  // the configured model is not listed: 404
  // PickModel sends a probe to this model before the question is repeated, so the reply is tied to
  // the model's name rather than queued for a single request.
  sim_.setModelReply("gemini-3.7-flash", GeminiReply::Answer(answer("أهلا")));
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hello");
  advance(9s);
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  EXPECT_EQ(inbox_->sent[0].text, "أهلا");
  std::string saved = *base::readFile(core().configPath());
  EXPECT_NE(saved.find("\"model\": \"gemini-3.7-flash\""), std::string::npos) << saved;
}

TEST_F(AgentTest, BadRequestRetriesWithoutMedia) {
  inbox_->addChat("c1");
  inbox_->add("c1", Message{.ID = "m1", .Text = "شوف الصورة", .Direction = MessageDirection::kIncoming,
                            .Attachments = {{.Type = "image", .MimeType = "image/jpeg; q=1",
                                             .Data = base::toBytes("\xff\xd8jpeg")}}});
  advance(9s);
  sim_.push(GeminiReply::Error(400, "bad image"));
  sim_.push(GeminiReply::Answer(answer("جميلة")));
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  auto calls = sim_.generateRequests();
  ASSERT_EQ(calls.size(), 2u);
  std::string first = calls[0].body, second = calls[1].body;
  EXPECT_NE(first.find("image/jpeg"), std::string::npos);
  EXPECT_EQ(second.find("image/jpeg"), std::string::npos);
  EXPECT_NE(second.find("[الزبون أرسل مرفقًا من نوع image]"), std::string::npos);
}

// A photo still being fetched holds its answer past the quiet time: it is answered with the
// bytes once they are in, with its type alone when the fetch failed, and with its type alone
// when the fetch has not reported 75 seconds after the photo came.
TEST_F(AgentTest, APendingPhotoIsWaitedForThenAnsweredWithWhatIsKnown) {
  enum class Fetch { kArrives, kFails, kNeverReports };
  const struct {
    std::string name;
    Fetch fetch;
    base::Duration answeredAfter;
    bool bytesToModel;
  } cases[] = {
      {"arrives after 30 s", Fetch::kArrives, 30s, true},
      {"fails after 30 s", Fetch::kFails, 30s, false},
      {"never reports", Fetch::kNeverReports, 75s, false},
  };
  const base::Bytes jpeg = base::toBytes("\xff\xd8jpeg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "c-" + c.name;
    inbox_->addChat(chat);
    inbox_->add(chat, Message{.ID = "p1", .Text = "بكم هذا؟",
                              .Direction = MessageDirection::kIncoming,
                              .Attachments = {{.Type = "image", .MimeType = "image/jpeg",
                                               .Pending = true}}});
    const std::size_t sentBefore = inbox_->sent.size();
    const std::size_t askedBefore = sim_.generateRequests().size();
    sim_.push(GeminiReply::Answer(answer("4500 دج")));
    base::Duration waited{0};
    for (; waited < c.answeredAfter; waited += 5s) {
      tick();
      ASSERT_EQ(inbox_->sent.size(), sentBefore) << "answered after "
          << std::chrono::duration_cast<std::chrono::seconds>(waited).count() << " s";
      advance(5s);
    }
    if (c.fetch == Fetch::kArrives) inbox_->fetched(chat, "p1", jpeg);
    if (c.fetch == Fetch::kFails) inbox_->fetched(chat, "p1", {});
    tick();
    ASSERT_EQ(inbox_->sent.size(), sentBefore + 1);
    auto calls = sim_.generateRequests();
    ASSERT_EQ(calls.size(), askedBefore + 1);
    const std::string& body = calls.back().body;
    EXPECT_EQ(body.find(base::base64Encode(jpeg)) != std::string::npos, c.bytesToModel);
    EXPECT_EQ(body.find("[الزبون أرسل مرفقًا من نوع image]") != std::string::npos,
              !c.bytesToModel);
  }
}

TEST_F(AgentTest, LongReplyIsCutTo900CodePoints) {
  std::string reply;
  for (int i = 0; i < 1000; ++i) reply += "ب";
  sim_.push(GeminiReply::Answer(answer(reply)));
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hello");
  advance(9s);
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  // The limit counts code points while substr counts bytes. The letter takes 2 bytes in UTF-8, so
  // 900 letters are 1800 of the 2000 bytes.
  EXPECT_EQ(inbox_->sent[0].text, reply.substr(0, 900 * 2));
}

TEST_F(AgentTest, EmptyReplyCountsAsFailure) {
  sim_.push(GeminiReply::Answer(answer("   ")));
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hello");
  advance(9s);
  tick();
  EXPECT_TRUE(inbox_->sent.empty());
  EXPECT_EQ(conv("c1").FailCount, 1);
  Core::Locked locked(core());
  EXPECT_EQ(locked.logs().back().Text, "Amine: الرد المولَّد فارغ");
}

TEST_F(AgentTest, RateLimitEndsPassAndBacksOff) {
  sim_.push(GeminiReply::RateLimited("42.5s"));
  inbox_->addChat("a");
  inbox_->addChat("b");
  inbox_->customer("a", "m1", "hello");
  inbox_->customer("b", "m2", "hello");
  advance(9s);
  tick();
  EXPECT_EQ(sim_.generateRequests().size(), 1u) << "the second chat waits for the next pass";
  {
    EXPECT_EQ(w_.assistant->backoffUntil(), clock_.now().add(42s)) << "whole seconds of the delay";
    Core::Locked locked(core());
    EXPECT_EQ(locked.status(),
              "بلغت حدّ Gemini المجاني مؤقتًا. سيعود المساعد تلقائيًا بعد 42 ثانية، والرسائل لن تضيع.");
  }
  tick();
  EXPECT_EQ(sim_.generateRequests().size(), 1u) << "no pass before the backoff ends";
  advance(43s);
  tick();
  EXPECT_EQ(inbox_->sent.size(), 2u) << "nothing was lost";
}

TEST_F(AgentTest, NotLinkedSetsStatusWithoutBackoff) {
  inbox_->linked = false;
  tick();
  EXPECT_TRUE(w_.assistant->backoffUntil().isZero());
  Core::Locked locked(core());
  EXPECT_EQ(locked.status(),
            "واتساب غير متصل الآن. تحقق من الربط في الأعلى، والرسائل الجديدة ستُجاب بعد عودة "
            "الاتصال.");
}

// A reply that could not be sent leaves its messages in PendingIDs and counts as one failure. The
// next pass goes through without the clock moving, and m1 is then listed as answered.
TEST_F(AgentTest, SendFailureKeepsPendingAndRetries) {
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "hello");
  advance(9s);
  inbox_->sendError = base::Error("network down");
  tick();
  EXPECT_EQ(conv("c1").PendingIDs, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(conv("c1").FailCount, 1);
  inbox_->sendError.reset();
  tick();
  EXPECT_EQ(inbox_->sent.size(), 1u);
  EXPECT_EQ(conv("c1").AnsweredIDs, (std::vector<std::string>{"m1"}));
}

// A reply whose send failed is pending; only that reply showing up in the chat may settle it.
// An earlier reply with the same words (the fixed handoff text, a greeting) must not: the
// customer would be left unanswered and a handoff would raise no need.
TEST_F(AgentTest, FailedSendIsNotSettledByAnEarlierReplyWithTheSameText) {
  struct Case {
    std::string action, reply;
  } cases[] = {{"answer", "مرحبا بك"}, {"handoff", ""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::string chat = "c" + std::to_string(++n);
    std::size_t sentBefore = inbox_->sent.size();
    inbox_->addChat(chat);
    inbox_->customer(chat, chat + "m1", "السلام عليكم");
    advance(9s);
    sim_.push(GeminiReply::Answer(answer(c.reply, c.action, "يريد المدير")));
    tick();
    ASSERT_EQ(inbox_->sent.size(), sentBefore + 1);
    advance(3s);
    tick();
    {
      // The owner resumes the chat from the page: the first need is gone.
      Core::Locked locked(core());
      ConvState& cs = locked.state().Convs[chat];
      cs.PausedUntil = base::Time();
      cs.Settled.clear();
      cs.FailCount = 0;
      cs.IgnoreOwnerTill = clock_.now();
      std::erase_if(locked.state().Needs, [&](const Need& x) { return x.ConversationID == chat; });
    }

    inbox_->customer(chat, chat + "m2", "مازلتم؟");
    advance(9s);
    sim_.push(GeminiReply::Answer(answer(c.reply, c.action, "يريد المدير")));
    inbox_->sendError = base::Error("network down");
    tick();
    inbox_->sendError.reset();
    ASSERT_EQ(inbox_->sent.size(), sentBefore + 1);
    EXPECT_EQ(conv(chat).PendingIDs, (std::vector<std::string>{chat + "m2"}));

    sim_.push(GeminiReply::Answer(answer(c.reply, c.action, "يريد المدير")));
    advance(3s);
    tick();
    advance(3s);
    tick();
    EXPECT_EQ(inbox_->sent.size(), sentBefore + 2) << "m2 is answered for real";
    EXPECT_EQ(conv(chat).AnsweredIDs, (std::vector<std::string>{chat + "m1", chat + "m2"}));
    if (c.action == "handoff") {
      auto list = needs();
      EXPECT_EQ(std::count_if(list.begin(), list.end(),
                              [&](const Need& x) { return x.ConversationID == chat; }),
                1);
    }
  }
}

// A send reported as failed (a time-out after the message left) whose reply shows up in the
// chat all the same: the handoff or order it announced to the customer still follows.
TEST_F(AgentTest, ReplyThatArrivedDespiteAFailedSendStillHandsOffOrOrders) {
  nlohmann::ordered_json order = {{"customer", "Amine"}, {"phone", "0555"},
                                  {"address", "Oran"},   {"items", "2 pairs"}, {"notes", ""}};
  struct Case {
    std::string action, reply;
  } cases[] = {{"handoff", "سيتصل بك صاحب المحل"}, {"order", "تم تسجيل طلبك"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::string chat = "c" + std::to_string(++n);
    inbox_->addChat(chat);
    inbox_->customer(chat, chat + "m1", "أريد طلب زوجين");
    advance(9s);
    sim_.push(GeminiReply::Answer(answer(c.reply, c.action, "يريد التوصيل غدًا", order)));
    inbox_->sendError = base::Error("context deadline exceeded");
    tick();
    inbox_->sendError.reset();
    inbox_->owner(chat, chat + "out", c.reply);  // it did leave, and is listed
    advance(3s);
    tick();
    EXPECT_EQ(conv(chat).AnsweredIDs, (std::vector<std::string>{chat + "m1"}));
    EXPECT_EQ(sim_.generateRequests().size(), static_cast<std::size_t>(n)) << "not asked again";
    Core::Locked locked(core());
    if (c.action == "handoff") {
      ASSERT_EQ(locked.state().Needs.size(), 1u);
      EXPECT_EQ(locked.state().Needs[0].Reason, "يريد التوصيل غدًا");
      EXPECT_EQ(locked.state().Convs[chat].PausedUntil, clock_.now().add(24h));
    } else {
      ASSERT_EQ(locked.state().Orders.size(), 1u);
      EXPECT_EQ(locked.state().Orders[0].Items, "2 pairs");
    }
  }
}

// The clock jumps two months ahead for a while and is then set right. What the assistant
// remembers of a chat it answered minutes ago must survive: its reply would otherwise be taken
// for the owner's and silence the chat for 12 hours.
TEST_F(AgentTest, ClockAheadForAWhileForgetsNoRecentChat) {
  inbox_->addChat("c1");
  inbox_->customer("c1", "m1", "السلام عليكم");
  advance(9s);
  sim_.push(GeminiReply::Answer(answer("أهلا")));
  tick();
  advance(3s);
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);

  base::Time right = clock_.now();
  // 61 days ahead makes the chat look long abandoned to the passes that run meanwhile, which is
  // when its record might be cleared away.
  clock_.set(right.add(61 * 24h));
  for (int i = 0; i < 3; ++i) {
    clock_.advance(3s);
    tick();
  }
  clock_.set(right.add(1min));
  inbox_->customer("c1", "m2", "متى تفتحون؟");
  advance(9s);
  sim_.push(GeminiReply::Answer(answer("الساعة 9")));
  tick();
  ASSERT_EQ(inbox_->sent.size(), 2u);
  EXPECT_EQ(inbox_->sent[1].text, "الساعة 9");
}

// Attempts whose send failed must not crowd the remembered hashes: a reply still in the chat
// whose hash was pushed out would be taken for the owner's and pause the chat for 12 hours.
TEST_F(AgentTest, FailedAttemptsDoNotPushOutTheHashesOfSentReplies) {
  inbox_->addChat("c1");
  constexpr int kRounds = 16;  // 32 chat messages, within the 40 a chat keeps
  for (int i = 1; i <= kRounds; ++i) {
    SCOPED_TRACE(i);
    std::string id = "m" + std::to_string(i);
    inbox_->customer("c1", id, "سؤال " + std::to_string(i));
    advance(9s);
    inbox_->sendError = base::Error("network down");
    // Two failed sends a round are as many as the test can afford: failed sends count towards
    // FailCount, and a third on the same message would hand the chat to the owner.
    for (std::string attempt : {"a", "b"}) {
      sim_.push(GeminiReply::Answer(answer("جواب " + std::to_string(i) + attempt)));
      tick();
    }
    inbox_->sendError.reset();
    sim_.push(GeminiReply::Answer(answer("جواب " + std::to_string(i))));
    tick();
    advance(3s);
    tick();
    ASSERT_EQ(inbox_->sent.size(), static_cast<std::size_t>(i));
    ASSERT_TRUE(conv("c1").PausedUntil.isZero());
  }
  ConvState cs = conv("c1");
  EXPECT_NE(std::find(cs.SentHashes.begin(), cs.SentHashes.end(), textHash("جواب 1")),
            cs.SentHashes.end());
  EXPECT_EQ(std::find(cs.SentHashes.begin(), cs.SentHashes.end(), textHash("جواب 1a")),
            cs.SentHashes.end())
      << "a reply that was never sent is not remembered as sent";
}

TEST(Attachments, FallbackNoteUnlessUsableMedia) {
  base::Bytes png = base::toBytes("\x89PNG");
  struct Case {
    bool download;
    std::string type, mime;
    base::Bytes data;
    bool media;
  } cases[] = {
      {true, "image", "image/png", png, true},
      {true, "image", " image/png ; x=y", png, true},
      {false, "image", "image/png", png, false},
      {true, "image", "audio/ogg", png, false},
      {true, "video", "video/mp4", png, true},
      {true, "image", "image/png", {}, false},  // not fetched by the inbox
      {true, "file", "", {}, false},
  };
  for (const auto& c : cases) {
    Part p = attachmentPart(c.download, c.type, c.mime, c.data);
    if (c.media) {
      EXPECT_EQ(p.Data, c.data);
      EXPECT_EQ(p.Mime, c.mime == "video/mp4" ? "video/mp4" : "image/png");
    } else {
      EXPECT_EQ(p.Text, "[الزبون أرسل مرفقًا من نوع " + c.type + "]") << c.type;
      EXPECT_TRUE(p.Data.empty());
    }
  }
}

TEST(Turns, SidesMergeAndMediaOnlyForNewMessages) {
  std::vector<Message> all = {
      {.ID = "1", .Text = " a ", .Direction = MessageDirection::kIncoming},
      {.ID = "2", .Text = "b", .Direction = MessageDirection::kIncoming,
       .Attachments = {{.Type = "image", .MimeType = "image/png", .Data = {1}}}},
      {.ID = "3", .Text = "reply", .Direction = MessageDirection::kOutgoing},
      {.ID = "4", .Text = "  ", .Direction = MessageDirection::kOutgoing},
      {.ID = "5", .Text = "c", .Direction = MessageDirection::kIncoming,
       .Attachments = {{.Type = "image", .MimeType = "image/png", .Data = {2}}}},
  };
  std::vector<Message> fresh = {all[4]};
  auto turns = buildTurns(all, fresh, true);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_TRUE(turns[0].Customer);
  ASSERT_EQ(turns[0].Parts.size(), 3u);
  EXPECT_EQ(turns[0].Parts[0].Text, "a");
  EXPECT_EQ(turns[0].Parts[2].Text, "[الزبون أرسل مرفقًا من نوع image]") << "old media: note";
  EXPECT_FALSE(turns[1].Customer);
  ASSERT_EQ(turns[1].Parts.size(), 1u) << "a blank message is dropped";
  EXPECT_EQ(turns[2].Parts[1].Data, base::Bytes{2});
}


std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// One contact's long messages: each is cut to its start, and however many came, the text of one
// request stays within its budget with the newest message in it.
TEST(Turns, LongTextsAreCutAndOldHistoryLeftOut) {
  const struct {
    std::string name, text, shown;
  } cases[] = {
      {"at the limit", repeat("ب", kMaxMessageCodePoints), repeat("ب", kMaxMessageCodePoints)},
      {"one code point over", repeat("ب", kMaxMessageCodePoints + 1),
       repeat("ب", kMaxMessageCodePoints) + "…"},
      {"a mebibyte of ASCII", std::string(1 << 20, 'x'),
       std::string(kMaxMessageCodePoints, 'x') + "…"},
      {"stray continuation bytes", std::string(1 << 20, '\x80'),
       std::string(4 * kMaxMessageCodePoints, '\x80') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> one = {{.ID = "1", .Text = c.text}};
    auto turns = buildTurns(one, one, true);
    ASSERT_EQ(turns.size(), 1u);
    ASSERT_EQ(turns[0].Parts.size(), 1u);
    EXPECT_EQ(turns[0].Parts[0].Text, c.shown);
  }

  std::vector<Message> all;
  for (int i = 0; i < 40; ++i) {
    all.push_back({.ID = std::to_string(i), .Text = std::to_string(i) + std::string(1 << 20, 'y'),
                   .Direction = i % 2 ? MessageDirection::kOutgoing : MessageDirection::kIncoming});
  }
  std::vector<Message> fresh = {{.ID = "new", .Text = "وكم التوصيل؟"}};
  all.push_back(fresh[0]);
  auto turns = buildTurns(all, fresh, true);
  std::size_t bytes = 0;
  for (const Turn& t : turns)
    for (const Part& p : t.Parts) bytes += p.Text.size();
  EXPECT_LE(bytes, kMaxHistoryBytes);
  ASSERT_FALSE(turns.empty());
  EXPECT_EQ(turns.back().Parts.back().Text, "وكم التوصيل؟");
  EXPECT_TRUE(turns.back().Customer);
  ASSERT_GE(turns.size(), 2u);
  EXPECT_TRUE(turns[turns.size() - 2].Parts.back().Text.starts_with("39y")) << "newest history kept";
}

TEST_F(AgentTest, DailyModelCallsRunOutIntoANeedUntilTomorrow) {
  {
    Core::Locked locked(core());
    locked.cfg().DailyModelCalls = 2;
  }
  sim_.setDefault(GeminiReply::Answer(answer("أهلا")));
  inbox_->addChat("c1");
  auto burst = [&](const std::string& id) {
    inbox_->customer("c1", id, "سؤال " + id);
    advance(9s);
    tick();
  };
  burst("m1");
  burst("m2");
  EXPECT_EQ(sim_.generateRequests().size(), 2u);
  EXPECT_TRUE(needs().empty());
  burst("m3");
  burst("m4");
  EXPECT_EQ(sim_.generateRequests().size(), 2u) << "no call past the day's ceiling";
  EXPECT_EQ(inbox_->sent.size(), 2u);
  ASSERT_EQ(needs().size(), 1u);
  EXPECT_EQ(needs()[0].Reason,
            "بلغت هذه المحادثة الحدّ اليومي لطلبات المساعد (2 في اليوم)، فلن يرد عليها حتى الغد. "
            "رُدّ على الزبون بنفسك.");
  EXPECT_EQ(conv("c1").CallsToday, 2);

  advance(24h);
  burst("m5");
  EXPECT_EQ(sim_.generateRequests().size(), 3u) << "a new day, new calls";
  EXPECT_EQ(inbox_->sent.size(), 3u);
  EXPECT_EQ(conv("c1").CallsToday, 1);
}

TEST_F(AgentTest, AnsweredMessagesLetTheInboxDropTheirMedia) {
  inbox_->addChat("c1");
  inbox_->add("c1", Message{.ID = "p1", .Direction = MessageDirection::kIncoming,
                            .Attachments = {{.Type = "image", .MimeType = "image/jpeg",
                                             .Data = base::toBytes("\xff\xd8jpeg")}}});
  inbox_->customer("c1", "m2", "بكم؟");
  sim_.push(GeminiReply::Answer(answer("4500 دج")));
  advance(9s);
  tick();
  ASSERT_EQ(inbox_->sent.size(), 1u);
  ASSERT_EQ(inbox_->answered.size(), 1u);
  EXPECT_EQ(inbox_->answered[0].first, "c1");
  EXPECT_EQ(inbox_->answered[0].second, (std::vector<std::string>{"p1", "m2"}));
}

}  // namespace
}  // namespace velkor

// The conversations API over loopback: a real App with an in-memory inbox on the test's clock and
// the Gemini stand-in, the assistant's passes run by hand.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/core/seal.h"
#include "app/testing/api_fixture.h"
#include "app/testing/fake_inbox.h"
#include "app/core/text.h"
#include "app/http/chat_view.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using sim::GeminiReply;
using testing::FakeInbox;
using testing::kToken;

json answer(std::string reply, std::string action = "answer", std::string reason = "",
            json order = json::object()) {
  return {{"reply", std::move(reply)}, {"action", std::move(action)},
          {"reason", std::move(reason)}, {"order", std::move(order)}};
}

class ChatApiTest : public testing::ApiFixture {
 protected:
  ChatApiTest() { inbox_ = fake_; }

  void SetUp() override {
    ApiFixture::SetUp();
    if (HasFatalFailure()) return;
    channel_->connected = true;
    Core::Locked locked(app_->core());
    locked.cfg().Enabled = true;
    locked.cfg().GeminiKeySealed = *seal("test-key");
    locked.cfg().Model = "gemini-3.6-flash";
    locked.cfg().Store.Name = "Shop";
    locked.state().Floor = clock_.now().add(-1h);
  }

  // A customer's message, then the quiet time the assistant waits for, then a pass.
  void customerWritesAndPassRuns(const std::string& chat, const std::string& id,
                                 const std::string& text) {
    fake_->customer(chat, id, text);
    clock_.advance(10s);
    app_->assistant().tick(base::Context::Background());
  }

  json summary(const std::string& id) {
    auto r = get("/api/chats/one?id=" + id);
    EXPECT_EQ(r->status, 200) << r->body;
    return jsonOf(r)["chat"];
  }
  json messages(const std::string& id) { return jsonOf(get("/api/chats/one?id=" + id))["messages"]; }
  std::string in(base::Duration d) { return clock_.now().add(d).utc().rfc3339(); }

  std::shared_ptr<FakeInbox> fake_ = std::make_shared<FakeInbox>(clock_);
};

TEST_F(ChatApiTest, PagesNewestFirstAndSearchesNameOrNumberDigits) {
  for (int i = 0; i < 62; ++i) {
    fake_->addChat(fmt::format("2136610{:05d}", i), "Amine");
    clock_.advance(1s);
  }
  fake_->addChat("213555123456", "Karim Benali");
  clock_.advance(1s);
  fake_->addChat("33612345678", "كريمة");
  clock_.advance(1s);
  fake_->customer("213661000000", "m1", "still there?");  // the oldest chat becomes the newest

  auto first = jsonOf(get("/api/chats"));
  EXPECT_EQ(first["page"], 1);
  EXPECT_EQ(first["pages"], 3);
  EXPECT_EQ(first["total"], 64);
  ASSERT_EQ(first["chats"].size(), 30u);
  EXPECT_EQ(first["chats"][0]["id"], "213661000000");
  EXPECT_EQ(first["chats"][0]["last"]["by"], "customer");
  EXPECT_EQ(first["chats"][0]["last"]["text"], "still there?");
  EXPECT_EQ(first["chats"][1]["id"], "33612345678");
  EXPECT_EQ(first["chats"][1]["phone"], "+33612345678");
  EXPECT_TRUE(first["chats"][1]["last"].is_null()) << "a chat without messages has no last";

  std::set<std::string> seen;
  std::string previous = "9999";
  for (int page = 1; page <= 3; ++page) {
    json p = jsonOf(get(fmt::format("/api/chats?page={}", page)));
    for (const json& c : p["chats"]) {
      EXPECT_TRUE(seen.insert(c["id"].get<std::string>()).second) << "listed twice: " << c["id"];
      EXPECT_LE(c["at"].get<std::string>(), previous) << "newest activity first";
      previous = c["at"].get<std::string>();
    }
  }
  EXPECT_EQ(seen.size(), 64u);
  json past = jsonOf(get("/api/chats?page=4"));
  EXPECT_TRUE(past["chats"].empty());
  EXPECT_EQ(past["page"], 4);
  EXPECT_EQ(past["pages"], 3);

  struct Case {
    std::string q;
    std::size_t total;
    std::string first;
  } cases[] = {
      {"0555 12", 1, "213555123456"},      // national form: the leading 0 is dropped
      {"+213555 12", 1, "213555123456"},   // international form, spaced
      {"(0)5551-23", 1, "213555123456"},   // punctuation compares as nothing
      {"0033 6123", 1, "33612345678"},     // international 00 prefix
      {"KARIM", 1, "213555123456"},        // case-insensitive
      {"benal", 1, "213555123456"},
      {"كريم", 1, "33612345678"},          // a part of an Arabic name
      {"amine", 62, "213661000000"},
      {"karim 0555", 0, ""},               // text: only the names are compared
      {"999999", 0, ""},
      {"  ", 64, "213661000000"},          // blank is no search
  };
  for (const Case& c : cases) {
    json r = jsonOf(get("/api/chats?q=" + httplib::detail::encode_query_param(c.q)));
    EXPECT_EQ(r["total"], c.total) << c.q;
    EXPECT_EQ(r["pages"], std::max<std::size_t>(1, (c.total + 29) / 30)) << c.q;
    if (c.total > 0) {
      EXPECT_EQ(r["chats"][0]["id"], c.first) << c.q;
    }
  }
}

TEST_F(ChatApiTest, BadInputAndUnknownChatsAreRefused) {
  fake_->addChat("213555123456", "Karim");
  const std::string arabic4096 = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "ب";
    return s;
  }();
  struct Case {
    const char* name;
    std::string method, path;
    json body;
    int status;
  } cases[] = {
      {"page 0", "GET", "/api/chats?page=0", nullptr, 400},
      {"page not a number", "GET", "/api/chats?page=2x", nullptr, 400},
      {"negative page", "GET", "/api/chats?page=-1", nullptr, 400},
      {"query over 100 characters", "GET", "/api/chats?q=" + std::string(101, 'a'), nullptr, 400},
      {"query of 100 Arabic letters", "GET",
       "/api/chats?q=" + httplib::detail::encode_query_param(arabic4096.substr(0, 200)), nullptr, 200},
      {"one without id", "GET", "/api/chats/one", nullptr, 404},
      {"one unknown", "GET", "/api/chats/one?id=nobody", nullptr, 404},
      {"pause without id", "POST", "/api/chats/pause", json{{"hours", 12}}, 400},
      {"pause 721 hours", "POST", "/api/chats/pause", json{{"id", "213555123456"}, {"hours", 721}}, 400},
      {"pause negative", "POST", "/api/chats/pause", json{{"id", "213555123456"}, {"hours", -1}}, 400},
      {"pause hours as text", "POST", "/api/chats/pause", json{{"id", "213555123456"}, {"hours", "12"}}, 400},
      {"pause unknown", "POST", "/api/chats/pause", json{{"id", "nobody"}, {"hours", 12}}, 404},
      {"resume unknown", "POST", "/api/chats/resume", json{{"id", "nobody"}}, 404},
      {"resume id not text", "POST", "/api/chats/resume", json{{"id", 5}}, 400},
      {"done without a need", "POST", "/api/chats/done", json{{"id", "213555123456"}}, 404},
      {"reply empty", "POST", "/api/chats/reply", json{{"id", "213555123456"}, {"text", ""}}, 400},
      {"reply blank", "POST", "/api/chats/reply", json{{"id", "213555123456"}, {"text", " \n\t "}}, 400},
      {"reply 4097 characters", "POST", "/api/chats/reply",
       json{{"id", "213555123456"}, {"text", arabic4096 + "ب"}}, 400},
      {"reply without text", "POST", "/api/chats/reply", json{{"id", "213555123456"}}, 400},
      {"reply unknown", "POST", "/api/chats/reply", json{{"id", "nobody"}, {"text", "hi"}}, 404},
  };
  for (const Case& c : cases) {
    auto r = c.method == "GET" ? get(c.path) : post(c.path, c.body.dump());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.status != 200) {
      EXPECT_FALSE(errorOf(r).empty()) << c.name << ": an Arabic error";
    }
  }
  EXPECT_TRUE(fake_->sent.empty()) << "nothing refused was sent";

  // A 64 KiB reply is over the body limit: no more of it is read than the limit, which does
  // not decode.
  auto big = post("/api/chats/reply", json{{"id", "213555123456"}, {"text", std::string(64 << 10, 'a')}}.dump());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_TRUE(fake_->sent.empty());
  // 4096 Arabic letters (8 KiB) are within both limits.
  auto longest = postJSON("/api/chats/reply", json{{"id", "213555123456"}, {"text", arabic4096}});
  EXPECT_EQ(longest.first, 200) << longest.second.dump();
  ASSERT_EQ(fake_->sent.size(), 1u);

  // Not linked, or linked but the send fails.
  channel_->connected = false;
  auto r = postJSON("/api/chats/reply", json{{"id", "213555123456"}, {"text", "hi"}});
  EXPECT_EQ(r.first, 409);
  EXPECT_NE(r.second["error"].get<std::string>().find("واتساب غير متصل"), std::string::npos);
  channel_->connected = true;
  fake_->sendError = base::Error("stanza refused");
  r = postJSON("/api/chats/reply", json{{"id", "213555123456"}, {"text", "hi"}});
  EXPECT_EQ(r.first, 502);
  EXPECT_NE(r.second["error"].get<std::string>().find("stanza refused"), std::string::npos);
  fake_->sendError = kErrNotLinked;
  EXPECT_EQ(postJSON("/api/chats/reply", json{{"id", "213555123456"}, {"text", "hi"}}).first, 409)
      << "a connection lost during the send is the not-linked answer";
}

TEST_F(ChatApiTest, GuardStandsBeforeEveryChatRoute) {
  fake_->addChat("213555123456", "Karim");
  const std::string cookie = "velkor_session=" + std::string(kToken);
  const std::string origin = "http://" + host();
  const std::string body = json{{"id", "213555123456"}, {"hours", 12}, {"text", "hi"}}.dump();
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/chats"},          {"GET", "/api/chats/one?id=213555123456"},
      {"POST", "/api/chats/pause"},   {"POST", "/api/chats/resume"},
      {"POST", "/api/chats/done"},    {"POST", "/api/chats/reply"},
  };
  struct Refusal {
    const char* name;
    httplib::Headers headers;
  } refusals[] = {
      {"no session", {{"Host", host()}, {"Origin", origin}}},
      {"wrong session", {{"Host", host()}, {"Cookie", "velkor_session=" + std::string(64, 'f')}, {"Origin", origin}}},
      {"foreign host", {{"Host", "evil.example:" + std::to_string(port_)}, {"Cookie", cookie}, {"Origin", origin}}},
      {"foreign origin", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}},
  };
  for (const auto& [method, path] : routes) {
    for (const Refusal& f : refusals) {
      // Only a change is bound to the page's Origin, as on every other route.
      if (method == "GET" && std::string_view(f.name) == "foreign origin") continue;
      auto r = method == "GET" ? client().Get(path, f.headers)
                               : client().Post(path, f.headers, body, "application/json");
      ASSERT_TRUE(r) << path << " " << f.name;
      EXPECT_EQ(r->status, 403) << path << " " << f.name;
    }
  }
  EXPECT_TRUE(fake_->sent.empty());
  Core::Locked locked(app_->core());
  EXPECT_FALSE(locked.state().Convs.contains("213555123456")) << "no refused request changed a thing";
}

TEST_F(ChatApiTest, PauseAndResumeDecideWhetherTheNextMessageIsAnswered) {
  fake_->addChat("213555123456", "Karim");
  auto paused = postJSON("/api/chats/pause", json{{"id", "213555123456"}, {"hours", 12}});
  ASSERT_EQ(paused.first, 200) << paused.second.dump();
  EXPECT_EQ(paused.second["ok"], true);
  EXPECT_EQ(paused.second["chat"]["state"], "paused");
  EXPECT_EQ(paused.second["chat"]["until"], in(12h));

  gemini_.push(GeminiReply::Answer(answer("أهلا بك")));
  customerWritesAndPassRuns("213555123456", "m1", "سلام");
  EXPECT_TRUE(fake_->sent.empty()) << "a message after a pause is not answered";

  auto resumed = postJSON("/api/chats/resume", json{{"id", "213555123456"}});
  ASSERT_EQ(resumed.first, 200);
  EXPECT_EQ(resumed.second["chat"]["state"], "answering");
  EXPECT_EQ(resumed.second["chat"]["until"], "");
  customerWritesAndPassRuns("213555123456", "m2", "هل أنتم هنا؟");
  ASSERT_EQ(fake_->sent.size(), 1u) << "after resume it is";
  EXPECT_EQ(fake_->sent[0].text, "أهلا بك");
  json s = summary("213555123456");
  EXPECT_EQ(s["last"]["by"], "assistant");
  EXPECT_EQ(s["last"]["text"], "أهلا بك");

  // Until resumed: no end shown, and still quiet a month on.
  auto forever = postJSON("/api/chats/pause", json{{"id", "213555123456"}, {"hours", 0}});
  EXPECT_EQ(forever.second["chat"]["state"], "paused");
  EXPECT_EQ(forever.second["chat"]["until"], "");
  auto reread = base::Time::Parse(pausedUntilResumed().rfc3339());
  ASSERT_TRUE(reread) << "the saved form reads back";
  EXPECT_EQ(*reread, pausedUntilResumed());
  clock_.advance(24h * 30);
  customerWritesAndPassRuns("213555123456", "m3", "؟");
  EXPECT_EQ(fake_->sent.size(), 1u);
  EXPECT_EQ(summary("213555123456")["state"], "paused");
}

TEST_F(ChatApiTest, OwnersReplyGoesOutAsTheOwnersAndPausesTheAssistant) {
  fake_->addChat("213555123456", "Karim");
  fake_->customer("213555123456", "m1", "بكم هذا؟");
  auto r = postJSON("/api/chats/reply", json{{"id", "213555123456"}, {"text", "  سأتصل بك الآن  "}});
  ASSERT_EQ(r.first, 200) << r.second.dump();
  ASSERT_EQ(fake_->sent.size(), 1u);
  EXPECT_EQ(fake_->sent[0].text, "سأتصل بك الآن") << "trimmed";
  EXPECT_EQ(fake_->sent[0].key, "") << "no reply key: the message is the owner's";
  EXPECT_EQ(r.second["chat"]["state"], "paused");
  EXPECT_EQ(r.second["chat"]["until"], in(12h));
  EXPECT_EQ(r.second["chat"]["last"]["by"], "owner");

  // The pass that follows leaves the customer to the owner, and counts nothing.
  gemini_.push(GeminiReply::Answer(answer("رد المساعد")));
  customerWritesAndPassRuns("213555123456", "m2", "حسنًا");
  EXPECT_EQ(fake_->sent.size(), 1u);
  Core::Locked locked(app_->core());
  EXPECT_EQ(locked.state().Sent, 0);
  EXPECT_TRUE(locked.state().Convs.at("213555123456").CampaignHashes.empty());
  EXPECT_TRUE(locked.state().Convs.at("213555123456").SentHashes.empty());
}

TEST_F(ChatApiTest, SummariesCarryHandoffsOrdersFailuresOptOutsAndMedia) {
  // A handoff: its reason on the reply and in the badge, its need counted.
  fake_->addChat("213555000001", "Handoff");
  gemini_.push(GeminiReply::Answer(answer("سيتصل بك صاحب المحل", "handoff", "يطلب تخفيضًا خاصًا")));
  customerWritesAndPassRuns("213555000001", "h1", "أريد تخفيضًا");
  json list = jsonOf(get("/api/chats"));
  EXPECT_EQ(list["needs"], 1);
  json s = summary("213555000001");
  EXPECT_EQ(s["state"], "need");
  EXPECT_EQ(s["reason"], "يطلب تخفيضًا خاصًا");
  json ms = messages("213555000001");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0]["by"], "customer");
  EXPECT_EQ(ms[0]["reason"], "");
  EXPECT_EQ(ms[1]["by"], "assistant");
  EXPECT_EQ(ms[1]["reason"], "يطلب تخفيضًا خاصًا");
  EXPECT_TRUE(ms[1]["order"].is_null());

  // Done: the need goes, the assistant stays quiet for 12 h (the handoff's 24 h are longer).
  auto done = postJSON("/api/chats/done", json{{"id", "213555000001"}});
  ASSERT_EQ(done.first, 200);
  EXPECT_EQ(done.second["chat"]["state"], "paused");
  EXPECT_EQ(done.second["chat"]["until"], in(24h));
  EXPECT_EQ(jsonOf(get("/api/chats"))["needs"], 0);
  EXPECT_EQ(postJSON("/api/chats/done", json{{"id", "213555000001"}}).first, 404);

  // An order: recorded with the reply that made it.
  fake_->addChat("213555000002", "Order");
  gemini_.push(GeminiReply::Answer(answer(
      "تم تسجيل طلبك", "order", "أكد الزبون العنوان",
      json{{"customer", "Sami"}, {"phone", "0555"}, {"address", "Oran"}, {"items", "2 x tee"}, {"notes", ""}})));
  customerWritesAndPassRuns("213555000002", "o1", "أكّد");
  ms = messages("213555000002");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[1]["reason"], "أكد الزبون العنوان");
  EXPECT_EQ(ms[1]["order"]["items"], "2 x tee");
  EXPECT_EQ(ms[1]["order"]["address"], "Oran");
  EXPECT_EQ(summary("213555000002")["state"], "answering");

  // A failed answer: the badge carries why, until a reply goes out.
  fake_->addChat("213555000003", "Failure");
  gemini_.push(GeminiReply::Error(500, "backend exploded"));
  customerWritesAndPassRuns("213555000003", "f1", "مرحبا");
  s = summary("213555000003");
  EXPECT_EQ(s["state"], "failed");
  EXPECT_NE(s["reason"].get<std::string>().find("backend exploded"), std::string::npos) << s.dump();

  // An opt-out, a broadcast and media.
  fake_->addChat("213555000004", "Stopped");
  {
    Core::Locked locked(app_->core());
    locked.state().Convs["213555000004"].rememberCampaign(textHash("عرض الأسبوع"));
  }
  fake_->add("213555000004", Message{.ID = "c1", .Text = "عرض الأسبوع", .Direction = MessageDirection::kOutgoing});
  fake_->add("213555000004",
             Message{.ID = "p1", .Text = "", .Attachments = {Attachment{.Type = "image",
                                                                        .MimeType = "image/jpeg",
                                                                        .Data = {1, 2, 3},
                                                                        .Thumbnail = {0xFF, 0xD8, 0xFF}}}});
  fake_->add("213555000004",
             Message{.ID = "v1", .Attachments = {Attachment{.Type = "audio", .MimeType = "audio/ogg", .Seconds = 7}}});
  app_->core().addOptOut("213555000004");
  s = summary("213555000004");
  EXPECT_EQ(s["state"], "optedOut");
  EXPECT_EQ(s["last"]["attachment"], "audio");
  ms = messages("213555000004");
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0]["by"], "campaign");
  EXPECT_EQ(ms[1]["attachments"][0]["kind"], "image");
  EXPECT_EQ(ms[1]["attachments"][0]["thumbnail"], "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(ms[2]["attachments"][0]["seconds"], 7);
  EXPECT_EQ(ms[2]["attachments"][0]["thumbnail"], "");

  // The assistant off for the whole shop, or for its WhatsApp account, outranks all but a need.
  for (const bool accountOff : {false, true}) {
    {
      Core::Locked locked(app_->core());
      locked.cfg().Enabled = accountOff;
      if (accountOff) locked.cfg().AccountsOff = {"whatsapp"};
    }
    EXPECT_EQ(summary("213555000002")["state"], "off") << accountOff;
  }
}

}  // namespace
}  // namespace velkor

#include <gtest/gtest.h>

#include "app/testing/api_fixture.h"
#include "base/files.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using CampaignApiTest = testing::ApiFixture;
using json = nlohmann::ordered_json;

// Gives n different phone numbers, one per line, so that the list count equals n: numbers(2) is
// "0661000000\n0661000001\n".
std::string numbers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("0661{:06d}\n", i);
  return out;
}

// `bytes` is the size after base64 decoding, which is what the 5 MB limit is tested against. The
// payload is just the letter p repeated, so these tests depend on the declared type and the size,
// not on real PNG data.
std::string pngDataURL(std::size_t bytes) {
  return "data:image/png;base64," + base::base64Encode(std::string(bytes, 'p'));
}

TEST_F(CampaignApiTest, CheckReportsTheListWithoutStoringIt) {
  EXPECT_EQ(postJSON("/api/campaign/check", {{"numbers", numbers(1000)}}).second["tooMany"], false);
  EXPECT_EQ(postJSON("/api/campaign/check", {{"numbers", numbers(1001)}}).second["tooMany"], true);
  app_->core().addOptOut("213661000002");
  auto [status, body] = postJSON("/api/campaign/check",
                                 {{"numbers", "0661000001, Ali\n0661000001\nabc\n0661000002\n"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"count", 1},
                        {"invalid", {"abc"}},
                        {"invalidLines", {3}},
                        {"duplicates", 1},
                        {"duplicateLines", {2}},
                        {"stopped", 1},
                        {"tooMany", false},
                        {"needs", json::array()},
                        {"recent", json::array()},
                        {"paused", json::array()},
                        {"gapDays", 7},
                        {"leftOut", json::array()},
                        {"preview", nullptr}}));
  EXPECT_EQ(postJSON("/api/campaign/check", {{"numbers", ""}}).second["invalid"], json::array());
  EXPECT_EQ(errorOf(post("/api/campaign/check", "nope")), "طلب غير صالح");
  EXPECT_FALSE(std::filesystem::exists(app_->core().campaignPath()));
}

// A customer with an open need and one a campaign reached two days ago are reported and left
// out by default, a paused chat is reported and kept; each box puts its kind back. The preview is
// the first recipient the campaign would take, personalised and with the footer.
TEST_F(CampaignApiTest, CheckLeavesOutNeedsAndRecentOnesAndPreviewsTheFirstKept) {
  {
    Core::Locked locked(app_->core());
    locked.state().Needs.push_back(Need{.ConversationID = "213661000001@s.whatsapp.net",
                                        .Name = "Karim", .At = clock_.now()});
    ConvState& recent = locked.state().Convs["213661000002@s.whatsapp.net"];
    recent.CampaignAt = clock_.now().add(-48h);
    recent.CampaignID = "1";
    locked.state().Convs["213661000003@s.whatsapp.net"].PausedUntil = clock_.now().add(1h);
  }
  const std::string list = "0661000001, كريم\n0661000002, سارة\n0661000003, ليلى\n0661000004, أمين\n";
  json base = {{"numbers", list}, {"text", "مرحبا {الاسم}"}, {"footer", true}};
  struct Case {
    json leaveOut;
    std::vector<std::string> leftOut;  // reasons, in list order
    std::string first;                 // the previewed recipient
  } cases[] = {
      {nullptr, {"need", "recent"}, "213661000003"},
      {{{"needs", false}}, {"recent"}, "213661000001"},
      {{{"needs", false}, {"recent", false}}, {}, "213661000001"},
      {{{"paused", true}}, {"need", "recent", "paused"}, "213661000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaveOut.dump());
    json body = base;
    body["leaveOut"] = c.leaveOut;
    auto [status, got] = postJSON("/api/campaign/check", body);
    ASSERT_EQ(status, 200) << got.dump();
    EXPECT_EQ(got["needs"], json::array({{{"phone", "213661000001"}, {"name", "كريم"}}}));
    EXPECT_EQ(got["recent"], json::array({{{"phone", "213661000002"}, {"name", "سارة"}}}));
    EXPECT_EQ(got["paused"], json::array({{{"phone", "213661000003"}, {"name", "ليلى"}}}));
    std::vector<std::string> reasons;
    for (const json& l : got["leftOut"]) reasons.push_back(l["reason"]);
    EXPECT_EQ(reasons, c.leftOut);
    EXPECT_EQ(got["count"], 4 - c.leftOut.size());
    EXPECT_EQ(got["preview"]["phone"], c.first);
  }
  auto [status, got] = postJSON("/api/campaign/check", base);
  EXPECT_EQ(got["leftOut"][0], json({{"phone", "213661000001"}, {"name", "كريم"}, {"reason", "need"},
                                     {"note", "ينتظر ردّك على طلب مفتوح"}}));
  EXPECT_EQ(got["preview"]["text"], "مرحبا ليلى\n\nللتوقف عن استلام رسائلنا أرسل: توقف");

  // Start takes the same choices.
  channel_->connected = true;
  auto [started, view] = postJSON("/api/campaign/start",
                                  {{"numbers", list}, {"text", "مرحبا"}, {"speed", "normal"},
                                   {"leaveOut", {{"recent", false}}}});
  ASSERT_EQ(started, 200) << view.dump();
  EXPECT_EQ(view["total"], 3);
  EXPECT_EQ(postJSON("/api/campaign/check", {{"numbers", "0661000001"}, {"leaveOut", 3}}).first, 400);
}

TEST_F(CampaignApiTest, CampaignSettingsAreKeptWithTheOthers) {
  auto [status, view] = postJSON("/api/campaign/settings", {{"gapDays", 3}, {"ramp", false}});
  ASSERT_EQ(status, 200) << view.dump();
  EXPECT_EQ(view["gapDays"], 3);
  EXPECT_EQ(view["ramp"], false);
  EXPECT_EQ(app_->core().config().CampaignGapDays, 3);
  EXPECT_TRUE(app_->core().config().NoRamp);
  for (const json& bad : {json{{"gapDays", 0}}, json{{"gapDays", "7"}}, json{{"ramp", 1}}})
    EXPECT_EQ(postJSON("/api/campaign/settings", bad).first, 400) << bad.dump();
  EXPECT_EQ(app_->core().config().CampaignGapDays, 3);
}

TEST_F(CampaignApiTest, StartRefusals) {
  channel_->connected = true;
  std::string okList = "0661000001";
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"numbers", okList}, {"text", "   "}, {"footer", true}}, "اكتب نص الرسالة."},
      {{{"numbers", okList}, {"text", "hi"}, {"image", "data:image/gif;base64,R0lG"}},
       "الصورة يجب أن تكون JPG أو PNG أو WEBP."},
      {{{"numbers", okList}, {"text", "hi"}, {"image", "no comma"}},
       "الصورة يجب أن تكون JPG أو PNG أو WEBP."},
      {{{"numbers", okList}, {"text", "hi"}, {"image", "data:image/png;base64,@@@@"}},
       "الصورة يجب أن تكون JPG أو PNG أو WEBP."},
      {{{"numbers", okList}, {"text", "hi"}, {"image", pngDataURL((5 << 20) + 1)}},
       "الصورة أكبر من 5 ميغابايت. صغّرها ثم أعد المحاولة."},
      {{{"numbers", "abc\nxyz"}, {"text", "hi"}}, "لا يوجد رقم صالح في القائمة."},
      {{{"numbers", numbers(1001)}, {"text", "hi"}},
       "القائمة فيها أكثر من 1000 رقم. قسّمها على عدة أيام."},
      {{{"numbers", okList}, {"text", 5}}, "الطلب كبير جدًا أو غير صالح. الصورة يجب أن تكون أقل من 5 ميغابايت."},
  };
  for (const auto& c : cases) {
    auto [status, body] = postJSON("/api/campaign/start", c.body);
    EXPECT_EQ(status, 400) << c.error;
    EXPECT_EQ(body["error"], c.error);
  }
  channel_->connected = false;
  EXPECT_EQ(postJSON("/api/campaign/start", {{"numbers", okList}, {"text", "hi"}}).second["error"],
            "اربط واتساب أولًا من أعلى الصفحة.");
  Core::Locked locked(app_->core());
  EXPECT_EQ(app_->campaigns().TEST_campaign(locked), nullptr);
  EXPECT_TRUE(locked.logs().empty() || locked.logs().back().Text.find("بدأ") == std::string::npos);
}

TEST_F(CampaignApiTest, StartWithFooterAndLargestImageThenConflicts) {
  channel_->connected = true;
  auto [status, view] = postJSON(
      "/api/campaign/start", {{"numbers", numbers(1000)}, {"text", " مرحبا {الاسم} "},
                              {"footer", true}, {"image", pngDataURL(5 << 20)},
                              {"speed", "turbo"}});
  ASSERT_EQ(status, 200) << view.dump().substr(0, 200);
  EXPECT_EQ(view["text"], "مرحبا {الاسم}\n\nللتوقف عن استلام رسائلنا أرسل: توقف");
  EXPECT_EQ(view["speed"], "normal");
  EXPECT_EQ(view["total"], 1000);
  EXPECT_TRUE(view["hasImage"]);
  EXPECT_TRUE(view["running"]);
  EXPECT_FALSE(view.contains("safeCap")) << "start answers the bare view";
  EXPECT_TRUE(std::filesystem::exists(app_->core().campaignPath()));

  auto again = postJSON("/api/campaign/start", {{"numbers", "0661000001"}, {"text", "x"}});
  EXPECT_EQ(again.first, 409);
  EXPECT_EQ(again.second["error"], "هناك إرسال جارٍ. أوقفه أولًا أو انتظر انتهاءه.");
  EXPECT_EQ(postJSON("/api/campaign/clear", json::object()).second["error"], "أوقف الإرسال أولًا.");
  EXPECT_EQ(postJSON("/api/campaign/resume", json::object()).second["error"], "لا يوجد إرسال متوقف.");

  EXPECT_EQ(postJSON("/api/campaign/stop", json::object()).second, json({{"ok", true}}));
  json page = jsonOf(get("/api/campaign"));
  EXPECT_FALSE(page["running"]);
  EXPECT_EQ(page["status"], "متوقف. اضغط «تابع الإرسال» للمواصلة من حيث توقفت.");
  EXPECT_EQ(page["nextAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(page["hours"], "9:00–21:00");
  EXPECT_EQ(page["safeCap"], 50);
  EXPECT_EQ(page["dailyCap"], 200);

  auto replaced = postJSON("/api/campaign/start",
                           {{"numbers", "0661000001"}, {"text", "x"}, {"speed", "safe"}});
  EXPECT_EQ(replaced.first, 200) << "a stopped campaign is replaced";
  EXPECT_EQ(replaced.second["total"], 1);
  EXPECT_EQ(replaced.second["dailyCap"], 50);
}

// A stop is the owner's brake: one that cannot be saved still stops the sending, and the
// answer says so rather than "not saved"; pressed again once the folder can be written, it is
// saved.
TEST_F(CampaignApiTest, AStopThatCannotBeSavedStillStops) {
  channel_->connected = true;
  ASSERT_EQ(postJSON("/api/campaign/start", {{"numbers", numbers(5)}, {"text", "hi"}}).first, 200);
  const auto blocked = app_->core().dir() / "campaign.json.tmp";
  std::filesystem::create_directories(blocked / "blocked");
  auto [status, body] = postJSON("/api/campaign/stop", json::object());
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(body.value("error", "").starts_with("أُوقف الإرسال الآن")) << body.dump();
  EXPECT_FALSE(jsonOf(get("/api/campaign"))["running"]);
  std::filesystem::remove_all(blocked);
  EXPECT_EQ(postJSON("/api/campaign/stop", json::object()).first, 200);
  auto saved = base::readFile(app_->core().campaignPath());
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"running\": false"), std::string::npos) << *saved;
}

TEST_F(CampaignApiTest, ResumeAndClearFollowTheState) {
  auto c = std::make_shared<Campaign>();
  c->ID = "9";
  c->Text = "t";
  c->Speed = CampaignSpeed::kNormal;
  c->Recipients = {{.Phone = "213661000001", .Result = "sent"}, {.Phone = "213661000002"}};
  c->Next = 1;
  c->Done = true;
  {
    Core::Locked locked(app_->core());
    app_->campaigns().TEST_setCampaign(locked, c);
  }
  EXPECT_EQ(postJSON("/api/campaign/resume", json::object()).first, 409) << "finished";
  json view = jsonOf(get("/api/campaign"));
  EXPECT_EQ(view["recent"], json::array({{{"phone", "213661000001"}, {"result", "sent"}}}));
  EXPECT_EQ(view["sent"], 1);
  EXPECT_EQ(postJSON("/api/campaign/clear", json::object()).second, json({{"ok", true}}));
  EXPECT_EQ(jsonOf(get("/api/campaign"))["active"], false);
  EXPECT_EQ(postJSON("/api/campaign/clear", json::object()).first, 200) << "nothing to clear";
}

TEST_F(CampaignApiTest, CustomersFromOrdersNewestFirstOncePerPhone) {
  EXPECT_TRUE(jsonOf(get("/api/campaign/customers"))["lines"].is_null());
  {
    Core::Locked locked(app_->core());
    for (auto [customer, phone] : {std::pair{"Old Name", "0661234567"},
                                   std::pair{"Sara, Oran", "+33612345678"},
                                   std::pair{"bad", "12"},
                                   std::pair{"New Name", "+213 661 23 45 67"}}) {
      locked.state().Orders.push_back(
          Order{clock_.now(), "whatsapp", customer, phone, "", "x", ""});
    }
  }
  EXPECT_EQ(jsonOf(get("/api/campaign/customers"))["lines"],
            json::array({"0661234567, New Name", "033612345678, Sara  Oran"}));
}

}  // namespace
}  // namespace velkor

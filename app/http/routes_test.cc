#include "app/http/routes.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/testing/api_fixture.h"
#include "app/testing/conv_rows.h"
#include "app/testing/lost_seal.h"
#include "app/app.h"
#include "app/core/seal.h"
#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "sim/gemini_sim.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using sim::GeminiReply;
using base::testing::ScopedEnv;
using base::testing::TempDir;

using RoutesTest = testing::ApiFixture;
using testing::kToken;

TEST_F(RoutesTest, GuardRefusesWhatThePageWouldNotSend) {
  std::string cookie = "velkor_session=" + std::string(kToken);
  std::string origin = "http://" + host();
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string type;
  } cases[] = {
      {"other host", "GET", "/api/status", {{"Host", "evil.example:" + std::to_string(port_)}, {"Cookie", cookie}}, ""},
      {"host without port", "GET", "/api/status", {{"Host", "127.0.0.1"}, {"Cookie", cookie}}, ""},
      {"no cookie", "GET", "/api/status", {{"Host", host()}}, ""},
      {"wrong cookie", "GET", "/api/status", {{"Host", host()}, {"Cookie", "velkor_session=" + std::string(64, 'f')}}, ""},
      {"t off the root", "GET", "/api/status?t=" + std::string(kToken), {{"Host", host()}}, ""},
      {"page from another host", "GET", "/", {{"Host", "evil.example:" + std::to_string(port_)}}, ""},
      {"post without origin", "POST", "/api/toggle", {{"Host", host()}, {"Cookie", cookie}}, "application/json"},
      {"post from elsewhere", "POST", "/api/toggle", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}, "application/json"},
      {"https origin", "POST", "/api/toggle", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "https://" + host()}}, "application/json"},
      {"text/plain", "POST", "/api/toggle", {{"Host", host()}, {"Cookie", cookie}, {"Origin", origin}}, "text/plain"},
      {"jsonp", "POST", "/api/toggle", {{"Host", host()}, {"Cookie", cookie}, {"Origin", origin}}, "application/jsonp"},
      {"json-seq", "POST", "/api/toggle", {{"Host", host()}, {"Cookie", cookie}, {"Origin", origin}}, "application/json-seq"},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? client().Get(c.path, c.headers)
                               : client().Post(c.path, c.headers, R"({"enabled":false})", c.type);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
    EXPECT_EQ(r->body, "forbidden\n") << c.name;
  }
  // The media type is compared without its parameters and its case.
  auto withCharset = client().Post("/api/toggle", {{"Host", host()}, {"Cookie", cookie}, {"Origin", origin}},
                                   R"({"enabled":false})", "Application/JSON; charset=utf-8");
  ASSERT_TRUE(withCharset);
  EXPECT_EQ(withCharset->status, 200);
  Core::Locked locked(app_->core());
  EXPECT_TRUE(locked.logs().empty()) << "refusals change nothing";
}

TEST_F(RoutesTest, FirstLoadTurnsTokenIntoStrictCookie) {
  auto r = client().Get("/?t=" + std::string(kToken), {{"Host", host()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  EXPECT_EQ(r->get_header_value("Set-Cookie"),
            "velkor_session=" + std::string(kToken) + "; Path=/; HttpOnly; SameSite=Strict");

  // Covers two more accepted forms at once: localhost as the host name, and the session cookie in
  // second place, where a blank precedes its name.
  auto home = client().Get("/", {{"Host", "localhost:" + std::to_string(port_)},
                                 {"Cookie", "a=b; velkor_session=" + std::string(kToken)}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  // The protective headers are set by the guard, so the page itself carries them as the API
  // answers do.
  EXPECT_EQ(home->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(home->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(home->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(home->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(home->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
}

TEST_F(RoutesTest, EmptyTokenNeedsNoCookieButKeepsHostAndOriginChecks) {
  app_->setAccess("", app_->listenPort());
  EXPECT_EQ(get("/api/status", {{"Host", host()}})->status, 200);
  EXPECT_EQ(get("/api/status", {{"Host", "example.com"}})->status, 403);
  EXPECT_EQ(post("/api/toggle", R"({"enabled":false})", {{"Host", host()}})->status, 403);
  EXPECT_EQ(post("/api/toggle", R"({"enabled":false})", {{"Host", host()}, {"Origin", host()}})->status, 200)
      << "an Origin without the scheme is compared as it is";
}

// A tab or a bookmark from an earlier run carries the previous session: the person gets a page
// that says how to get back in, and nothing of the program's.
TEST_F(RoutesTest, PageVisitsWithoutTheSessionGetTheArabicRefusalPage) {
  const std::string stale = "velkor_session=" + std::string(64, 'f');
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
  } cases[] = {
      {"old cookie", "/", {{"Host", host()}, {"Cookie", stale}}},
      {"no cookie", "/", {{"Host", host()}}},
      {"wrong t", "/?t=" + std::string(64, '0'), {{"Host", host()}}},
      {"download", "/orders.csv", {{"Host", host()}, {"Cookie", stale}}},
      {"unknown address", "/nothing-here", {{"Host", host()}}},
  };
  for (const auto& c : cases) {
    auto r = client().Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_NE(r->body.find("افتح Velkor واتساب من قائمة البرامج"), std::string::npos) << c.name;
    EXPECT_EQ(r->body.find("<script"), std::string::npos) << c.name;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << c.name;
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << c.name;
  }
}

// The page reports that it has drawn itself over the API when its window gives it no bridge
// function; the call is the page's own and the guard's like every other.
TEST_F(RoutesTest, AppReadyIsThePagesCall) {
  auto [status, body] = postJSON("/api/app-ready", json::object());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"ok", true}}));
  auto elsewhere = client().Post("/api/app-ready", {{"Host", host()}, {"Origin", "http://evil.example"}},
                                 "{}", "application/json");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 403);
}

TEST_F(RoutesTest, UnknownPathsAndWrongMethods) {
  auto unknown = get("/api/nope");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(post("/api/status", "{}")->status, 405);
  EXPECT_EQ(get("/api/toggle")->status, 405);
  auto page = get("/nothing-here");
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("هذه الصفحة غير موجودة"), std::string::npos);
  EXPECT_NE(page->body.find("<a href=\"/\">"), std::string::npos);
}

// On loopback compression only costs time (brotli at a high quality took ~100 ms per status
// poll): answers go out as they are, whatever the client offers.
TEST_F(RoutesTest, AnswersAreNeverCompressed) {
  httplib::Headers headers = page();
  headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
  httplib::Client c = client();
  // Without this the client could unpack a compressed body itself and hide what was sent.
  c.set_decompress(false);
  auto r = c.Get("/api/status", headers);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
  // Parsing the raw body confirms that it is plain JSON, beyond the missing header.
  EXPECT_TRUE(json::accept(r->body));
}

TEST_F(RoutesTest, StatusCarriesEveryKeyAndNeverTheKey) {
  {
    Core::Locked locked(app_->core());
    locked.cfg().GeminiKeySealed = *seal("AIza-very-secret");
    locked.cfg().Store.Name = "Shop";
    locked.cfg().Model = "gemini-3.6-flash";
    locked.log("info", "hello");
    locked.state().Needs.push_back(Need{"c1", "زبون", "whatsapp", "r", "", clock_.now()});
  }
  auto r = get("/api/status");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body.back(), '\n');
  EXPECT_EQ(r->body.find("AIza"), std::string::npos);
  json s = jsonOf(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "hasGemini", "whatsapp", "enabled",
                                            "model", "store", "status", "lastPoll", "sent",
                                            "needs", "orderCount", "logs", "dataDir", "update",
                                            "updating", "version"}));
  EXPECT_TRUE(s["configured"]);
  EXPECT_EQ(s["whatsapp"]["state"], "unlinked");
  EXPECT_EQ(s["lastPoll"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s["needs"][0]["conversationId"], "c1");
  EXPECT_EQ(s["logs"][0]["text"], "hello");
  EXPECT_TRUE(s["update"].is_null());
  EXPECT_EQ(s["version"], "1.2.0");
  EXPECT_EQ(s["store"]["name"], "Shop");
}

TEST_F(RoutesTest, SetupRefusalsChangeNothing) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "طلب غير صالح"},
      {R"({"geminiKey": 5, "store": {"name": "x"}})", "طلب غير صالح"},
      {R"({"geminiKey": "k"})", "طلب غير صالح"},
      {R"({"geminiKey": "  ", "store": {"name": "Shop"}})", "أدخل مفتاح Gemini"},
      {R"({"geminiKey": "k", "store": {"name": " \n"}})", "أدخل اسم نشاطك"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/setup", c.body);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  gemini_.setKey("good-key");
  auto r = post("/api/setup", R"({"geminiKey": "bad-key", "store": {"name": "Shop"}})");
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(errorOf(r).starts_with("مفتاح Gemini لم يعمل: ")) << errorOf(r);
  EXPECT_FALSE(std::filesystem::exists(app_->core().configPath()));
}

TEST_F(RoutesTest, SetupWithEmptyKeyFieldSavesTheTextsWithoutAskingGemini) {
  gemini_.setKey("good-key");
  auto r = post("/api/setup", R"({"geminiKey": " good-key ", "store": {"name": "Shop",
      "catalog": "أحذية", "lessons": "سطر"}})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(jsonOf(r)["model"], "gemini-3.6-flash");
  std::string saved = *base::readFile(app_->core().configPath());
  EXPECT_EQ(saved.find("good-key"), std::string::npos) << "never stored in clear";
  std::string firstSeal;
  {
    Core::Locked locked(app_->core());
    EXPECT_EQ(unseal(locked.cfg().GeminiKeySealed), "good-key");
    EXPECT_EQ(locked.cfg().Store.Lessons, "سطر");
    EXPECT_FALSE(locked.cfg().Enabled) << "setup does not switch the assistant on";
    firstSeal = locked.cfg().GeminiKeySealed;
  }
  // Gemini now refuses the key and lists another model: a price changed in the texts is saved
  // all the same, with the key and the model as they were.
  gemini_.setKey("another-key");
  gemini_.setModels({{"models/gemini-3.5-flash"}});
  auto again = post("/api/setup", R"({"store": {"name": "Shop 2", "catalog": "أحذية 2500 دج"}})");
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(jsonOf(again)["model"], "gemini-3.6-flash");
  {
    Core::Locked locked(app_->core());
    EXPECT_EQ(locked.cfg().GeminiKeySealed, firstSeal);
    EXPECT_EQ(locked.cfg().Model, "gemini-3.6-flash");
    EXPECT_EQ(locked.cfg().Store.Name, "Shop 2");
    EXPECT_EQ(locked.cfg().Store.Catalog, "أحذية 2500 دج");
    EXPECT_EQ(locked.cfg().Store.Lessons, "") << "the description is stored as sent";
  }

  // Without a saved model the saved key is checked again and a model picked.
  gemini_.setKey("good-key");
  {
    Core::Locked locked(app_->core());
    locked.cfg().Model = "";
  }
  auto picked = post("/api/setup", R"({"store": {"name": "Shop 3"}})");
  ASSERT_EQ(picked->status, 200) << picked->body;
  EXPECT_EQ(jsonOf(picked)["model"], "gemini-3.5-flash");
  Core::Locked locked(app_->core());
  EXPECT_NE(locked.cfg().GeminiKeySealed, firstSeal) << "sealed anew";
  EXPECT_EQ(unseal(locked.cfg().GeminiKeySealed), "good-key");
}

TEST_F(RoutesTest, CheckKeyTexts) {
  gemini_.setKey("good-key");
  EXPECT_EQ(post("/api/check-key", R"({"key": "good-key"})")->body, "{\"ok\":true}\n");
  // A body that is an array, a blank key and a wrong key each get their own text.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"[]", "طلب غير صالح"},
      {R"({"key": " "})", "الصق المفتاح أولًا"},
      {R"({"key": "wrong"})", "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini."},
  };
  for (const auto& c : cases) {
    auto r = post("/api/check-key", c.body);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // Queues one reply for the next model listing, so a good key meets a rate limit.
  gemini_.pushModelsReply(GeminiReply::RateLimited("30s"));
  EXPECT_EQ(errorOf(post("/api/check-key", R"({"key": "good-key"})")),
            "بلغ هذا المفتاح حدّ Gemini مؤقتًا. أعد المحاولة بعد دقيقة.");
  // With the simulator stopped the connection itself fails, which must be told apart from a wrong
  // key.
  gemini_.stop();
  EXPECT_EQ(errorOf(post("/api/check-key", R"({"key": "good-key"})")),
            "تعذّر الاتصال بـ Gemini. تحقق من الإنترنت وأعد المحاولة.");
}

TEST_F(RoutesTest, ToggleRulesAndFloor) {
  auto on = R"({"enabled": true})";
  EXPECT_EQ(errorOf(post("/api/toggle", on)),
            "اربط واتساب أولًا: اضغط «اربط واتساب» وامسح الرمز بهاتفك، ثم أعد المحاولة.");
  channel_->connected = true;
  EXPECT_EQ(errorOf(post("/api/toggle", on)), "أدخل مفتاح Gemini من الإعدادات أولًا.");
  EXPECT_EQ(errorOf(post("/api/toggle", "{}")), "طلب غير صالح");
  EXPECT_EQ(errorOf(post("/api/toggle", R"({"enabled": "yes"})")), "طلب غير صالح");
  app_->assistant().noteFailure(base::Error("offline"));  // backs off for a while
  ASSERT_FALSE(app_->assistant().backoffUntil().isZero());
  {
    Core::Locked locked(app_->core());
    locked.cfg().GeminiKeySealed = *seal("k");
    locked.status() = "old problem";
  }
  auto r = post("/api/toggle", on);
  EXPECT_EQ(r->body, "{\"enabled\":true}\n");
  base::Time firstFloor;
  {
    Core::Locked locked(app_->core());
    firstFloor = locked.state().Floor;
    EXPECT_FALSE(firstFloor.isZero());
    EXPECT_TRUE(locked.status().empty());
  }
  EXPECT_TRUE(app_->assistant().backoffUntil().isZero());
  EXPECT_TRUE(app_->assistant().takePoke()) << "switching on wakes the assistant";
  std::this_thread::sleep_for(5ms);
  post("/api/toggle", on);
  {
    Core::Locked locked(app_->core());
    EXPECT_EQ(locked.state().Floor, firstFloor) << "on while on keeps the floor";
  }
  channel_->connected = false;
  EXPECT_EQ(post("/api/toggle", R"({"enabled": false})")->status, 200) << "off is always accepted";
  Core::Locked locked(app_->core());
  EXPECT_FALSE(locked.cfg().Enabled);
}

TEST_F(RoutesTest, TestChatAnswersWithoutChangingState) {
  {
    Core::Locked locked(app_->core());
    locked.cfg().GeminiKeySealed = *seal("k");
    locked.cfg().Model = "gemini-3.6-flash";
  }
  gemini_.push(GeminiReply::Answer({{"reply", "أهلا"}, {"action", "order"}, {"reason", "r"},
                                    {"order", {{"items", "2"}}}}));
  auto r = post("/api/test-chat", R"({"history": [{"customer": true, "text": " hi "},
      {"customer": false, "text": "hello"}, {"customer": true, "text": "order"}]})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"reply":"أهلا","action":"order","reason":"r","order":{"customer":"","phone":"","address":"","items":"2","notes":""}})" "\n");
  auto sent = gemini_.generateRequests().back().json;
  EXPECT_EQ(sent["contents"][0]["parts"][0]["text"], " hi ") << "texts go as typed";
  EXPECT_EQ(sent["contents"].size(), 3u);

  gemini_.push(GeminiReply::RateLimited("42.5s"));
  auto limited = post("/api/test-chat", R"({"history": [{"customer": true, "text": "hi"}]})");
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(errorOf(limited), "بلغت حد Gemini المجاني مؤقتًا، أعد المحاولة بعد 42 ثانية.");
  gemini_.push(GeminiReply::Error(500, "boom"));
  EXPECT_EQ(post("/api/test-chat", R"({"history": [{"customer": true, "text": "hi"}]})")->status, 502);
  EXPECT_EQ(post("/api/test-chat", R"({"history": []})")->status, 400);

  Core::Locked locked(app_->core());
  EXPECT_TRUE(locked.state().Orders.empty());
  EXPECT_TRUE(locked.logs().empty());
  EXPECT_TRUE(locked.state().Needs.empty());
}

TEST_F(RoutesTest, TeachRefusesBlankAndFullLessons) {
  EXPECT_EQ(errorOf(post("/api/teach", R"({"question": "q", "correction": "  \n"})")),
            "اكتب الرد الصحيح");
  EXPECT_EQ(post("/api/teach", R"({"question": "كم السعر", "correction": "2000 دج"})")->status, 200);
  {
    Core::Locked locked(app_->core());
    EXPECT_FALSE(locked.cfg().Store.Lessons.empty());
    locked.cfg().Store.Lessons = std::string(32760, 'x');
  }
  auto r = post("/api/teach", R"({"question": "", "correction": "a longer correction"})");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(r),
            "امتلأت قائمة ما علّمته للمساعد. احذف بعضها من الإعدادات ثم أعد المحاولة.");
}

TEST_F(RoutesTest, ResumeUnknownConversationStillClearsNeed) {
  {
    Core::Locked locked(app_->core());
    locked.state().Needs.push_back(Need{"ghost", "زبون", "whatsapp", "r", "", clock_.now()});
    locked.state().Needs.push_back(Need{"other", "زبون", "whatsapp", "r", "", clock_.now()});
    ConvState& known = locked.state().Convs["other"];
    known.TouchedAt = clock_.now();
    known.PausedUntil = clock_.now().add(24h);
    known.Settled = "t";
    known.FailCount = 2;
  }
  EXPECT_EQ(post("/api/resume", R"({"conversationId": "other"})")->status, 200);
  {
    Core::Locked locked(app_->core());
    const ConvState& known = locked.state().Convs["other"];
    EXPECT_TRUE(known.PausedUntil.isZero());
    EXPECT_TRUE(known.Settled.empty());
    EXPECT_EQ(known.FailCount, 0);
    EXPECT_EQ(known.IgnoreOwnerTill, clock_.now());
    ASSERT_EQ(locked.state().Needs.size(), 1u);
    locked.state().Needs.push_back(Need{"other", "زبون", "whatsapp", "r", "", clock_.now()});
  }
  EXPECT_EQ(post("/api/resume", R"({"conversationId": "ghost"})")->body, "{\"ok\":true}\n");
  EXPECT_EQ(errorOf(post("/api/resume", "{}")), "طلب غير صالح");
  Core::Locked locked(app_->core());
  ASSERT_EQ(locked.state().Needs.size(), 1u);
  EXPECT_EQ(locked.state().Needs[0].ConversationID, "other");
}

TEST_F(RoutesTest, BodiesOverTheLimitFailDecoding) {
  // The route keeps 4096 bytes, so the 5000 letters are cut inside the string and the JSON is left
  // unfinished.
  std::string padded = R"({"conversationId": ")" + std::string(5000, 'a') + R"("})";
  EXPECT_EQ(errorOf(post("/api/resume", padded)), "طلب غير صالح");
  // The object takes 18 bytes and the limit is 1024, so the cut removes nothing but blanks.
  std::string trailing = R"({"enabled": false})" + std::string(2000, ' ');
  EXPECT_EQ(post("/api/toggle", trailing)->status, 200) << "only the first value is read";
}

TEST_F(RoutesTest, WhatsAppLinkAndUnlink) {
  channel_->linkError = base::Error("no network");
  auto link = post("/api/whatsapp/link", "");
  EXPECT_EQ(link->status, 502);
  EXPECT_EQ(errorOf(link), "تعذّر بدء الربط: no network. تحقق من الإنترنت وأعد المحاولة.");
  channel_->linkError.reset();
  EXPECT_EQ(jsonOf(post("/api/whatsapp/link", ""))["state"], "unlinked");

  channel_->connected = true;
  {
    Core::Locked locked(app_->core());
    locked.cfg().Enabled = true;
  }
  channel_->unlinkError = base::Error("timeout");
  EXPECT_EQ(errorOf(post("/api/whatsapp/unlink", "")), "تعذّر إلغاء الربط: timeout");
  channel_->unlinkError.reset();
  EXPECT_EQ(post("/api/whatsapp/unlink", "")->status, 200);
  Core::Locked locked(app_->core());
  EXPECT_FALSE(locked.cfg().Enabled) << "unlinking switches the assistant off";
}

TEST_F(RoutesTest, OrdersEndpointsServePagesAndCSV) {
  {
    Core::Locked locked(app_->core());
    for (int i = 0; i < 21; ++i)
      locked.state().Orders.push_back(Order{clock_.now(), "whatsapp", "c" + std::to_string(i), "", "", "x", ""});
  }
  struct Case {
    std::string query;
    int page;
  } cases[] = {{"", 1}, {"?page=2", 2}, {"?page=3", 2}, {"?page=0", 1}, {"?page=x", 1}};
  for (const auto& c : cases) EXPECT_EQ(jsonOf(get("/api/orders" + c.query))["page"], c.page) << c.query;

  auto csv = get("/orders.csv");
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=\"orders.csv\"");
  EXPECT_TRUE(csv->body.starts_with("\xEF\xBB\xBF"));
  auto semi = get("/orders.csv?sep=semicolon");
  EXPECT_EQ(semi->status, 200);
  EXPECT_EQ(semi->get_header_value("Content-Disposition"),
            "attachment; filename=\"orders-semicolon.csv\"");
  EXPECT_EQ(semi->body, std::regex_replace(csv->body, std::regex(","), ";"))
      << "no field here holds a comma, so the two differ only in the separator";
}

// A saved key this machine can no longer open (its key file lost, or sealed elsewhere) counts as
// no key: the page is told to ask for it again, with the reason on the status line.
TEST_F(RoutesTest, LostSealKeyAsksForTheKeyAgain) {
  ASSERT_EQ(postJSON("/api/setup", {{"geminiKey", "good-key"}, {"store", {{"name", "Shop"}}}}).first, 200);
  EXPECT_TRUE(jsonOf(get("/api/status"))["hasGemini"]);
  testing::loseSealKey(app_->core());
  json status = jsonOf(get("/api/status"));
  EXPECT_FALSE(status["hasGemini"]);
  EXPECT_FALSE(status["configured"]);
  EXPECT_EQ(status["status"], kKeyLostStatus);
  ASSERT_EQ(postJSON("/api/setup", {{"geminiKey", "good-key"}, {"store", {{"name", "Shop"}}}}).first, 200);
  status = jsonOf(get("/api/status"));
  EXPECT_TRUE(status["hasGemini"]);
  EXPECT_EQ(status["status"], "");
}

// A change that cannot be saved is never confirmed: with a data folder that refuses the files
// (here each file's temporary twin is a folder, so the atomic write fails even for root), every
// change answers 500 with the Arabic reason and the folder.
TEST_F(RoutesTest, ChangesThatCannotBeSavedAnswerAnError) {
  const auto dir = app_->core().dir();
  for (const char* name : {"config.json.tmp", "state.json.tmp", "campaign.json.tmp"})
    std::filesystem::create_directories(dir / name / "blocked");
  channel_->connected = true;
  {
    Core::Locked locked(app_->core());
    locked.state().Convs["c1"].PausedUntil = clock_.now().add(std::chrono::hours(1));
  }
  const struct {
    const char* path;
    json body;
  } changes[] = {
      {"/api/setup", {{"geminiKey", "good-key"}, {"store", {{"name", "Shop"}}}}},
      {"/api/teach", {{"question", "q"}, {"correction", "c"}}},
      {"/api/toggle", {{"enabled", false}}},
      {"/api/resume", {{"conversationId", "c1"}}},
      {"/api/campaign/start", {{"numbers", "0661000001"}, {"text", "x"}}},
  };
  for (const auto& c : changes) {
    auto [status, body] = postJSON(c.path, c.body);
    EXPECT_EQ(status, 500) << c.path;
    std::string error = body.value("error", "");
    EXPECT_TRUE(error.starts_with("لم يُحفظ التغيير: تعذّرت الكتابة في مجلد البيانات")) << c.path << error;
    EXPECT_NE(error.find(dir.string()), std::string::npos) << c.path;
  }
  Core::Locked locked(app_->core());
  EXPECT_EQ(app_->campaigns().TEST_campaign(locked), nullptr)
      << "a campaign that could not be recorded never runs";
}

// A change answered "not saved" is undone: the page never shows it, a later save does not write
// it, and the owner's retry of a lesson adds it once. The unlink, which has already reached
// WhatsApp, is the one change kept: its answer says so.
TEST_F(RoutesTest, AChangeThatCannotBeSavedIsUndone) {
  channel_->connected = true;
  ASSERT_EQ(postJSON("/api/setup", {{"geminiKey", "good-key"}, {"store", {{"name", "Shop"}}}}).first, 200);
  ASSERT_EQ(postJSON("/api/teach", {{"question", "q1"}, {"correction", "first lesson"}}).first, 200);
  const base::Time floor = clock_.now();
  {
    Core::Locked locked(app_->core());
    locked.state().Floor = floor;
    locked.state().Convs["c1"].PausedUntil = clock_.now().add(std::chrono::hours(1));
    locked.state().Needs.push_back(Need{.ConversationID = "c1", .Reason = "asks for the owner"});
    ASSERT_TRUE(locked.persist());
  }
  clock_.advance(std::chrono::minutes(5));
  auto shown = [&] {
    json s = jsonOf(get("/api/status"));
    s.erase("logs");  // gains the save's warning
    return s;
  };
  const json before = shown();

  const auto dir = app_->core().dir();
  // The JSON files cannot be replaced (their temporary names are taken by folders) and the
  // conversations' rows refuse every write.
  auto block = [&](bool on) {
    for (const char* name : {"config.json.tmp", "state.json.tmp"}) {
      if (on) std::filesystem::create_directories(dir / name / "blocked");
      else std::filesystem::remove_all(dir / name);
    }
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      const std::string trigger = std::string("no_") + op;
      ASSERT_TRUE(testing::convSQL(
          app_->core().convsPath(),
          on ? "CREATE TRIGGER " + trigger + " BEFORE " + op +
                   " ON convs BEGIN SELECT RAISE(ABORT, 'refused'); END"
             : "DROP TRIGGER " + trigger));
    }
  };
  block(true);
  const struct {
    const char* path;
    json body;
  } changes[] = {
      {"/api/setup", {{"geminiKey", ""}, {"store", {{"name", "New name"}}}}},
      {"/api/teach", {{"question", "q2"}, {"correction", "second lesson"}}},
      {"/api/toggle", {{"enabled", true}}},
      {"/api/resume", {{"conversationId", "c1"}}},
      {"/api/resume", {{"conversationId", "c2"}}},
  };
  for (const auto& c : changes) {
    auto [status, body] = postJSON(c.path, c.body);
    EXPECT_EQ(status, 500) << c.path << body.dump();
    EXPECT_EQ(shown(), before) << c.path;
  }
  {
    Core::Locked locked(app_->core());
    EXPECT_EQ(locked.state().Floor, floor) << "the switch-on's floor is undone with it";
    EXPECT_FALSE(locked.state().Convs.contains("c2")) << "no record is left for an unknown chat";
  }

  block(false);
  ASSERT_EQ(postJSON("/api/teach", {{"question", "q2"}, {"correction", "second lesson"}}).first, 200);
  auto config = base::readFile(app_->core().configPath());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->find("New name"), std::string::npos);
  EXPECT_NE(config->find("\"name\": \"Shop\""), std::string::npos) << *config;
  EXPECT_NE(config->find("\"enabled\": false"), std::string::npos) << *config;
  std::string lessons = jsonOf(get("/api/status"))["store"]["lessons"];
  std::size_t count = 0;
  for (auto at = lessons.find("second lesson"); at != std::string::npos;
       at = lessons.find("second lesson", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << lessons;
  auto state = base::readFile(app_->core().statePath());
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("asks for the owner"), std::string::npos) << "the need was never resumed";

  // The unlink has happened at WhatsApp: the assistant stays off, and the answer says the change
  // holds and is saved later.
  ASSERT_EQ(postJSON("/api/toggle", {{"enabled", true}}).first, 200);
  block(true);
  auto [status, body] = postJSON("/api/whatsapp/unlink", json::object());
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(body.value("error", "").starts_with("تمّ التغيير")) << body.dump();
  EXPECT_FALSE(jsonOf(get("/api/status"))["enabled"]);
  block(false);
  ASSERT_TRUE(Core::Locked(app_->core()).persistChanged());
  config = base::readFile(app_->core().configPath());
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("\"enabled\": false"), std::string::npos) << *config;
}

}  // namespace
}  // namespace velkor

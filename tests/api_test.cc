// The real program, headless, with the Gemini stand-in, driven over HTTP the way the page does.
#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testing/raw_client.h"
#include "base/testing/temp_dir.h"
#include "sim/gemini_sim.h"
#include "tests/program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using json = nlohmann::ordered_json;
using sim::GeminiReply;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gemini_.start());
    gemini_.setKey("good-key");
    gemini_.setModels({{"models/gemini-3.6-flash"}});
    program_.env()["VELKOR_GEMINI_BASE"] = gemini_.base();
    program_.start();
    auto address = program_.waitRunning(30s);
    ASSERT_TRUE(address) << program_.stderrText();
    // The window's first load: the token becomes the session cookie.
    auto session = openSession(*address);
    ASSERT_TRUE(session) << *address;
    port_ = session->port;
    token_ = session->token;
    host_ = session->host;
    cookie_ = session->cookie;
  }
  void TearDown() override {
    program_.signal(Signal::kTerminate);
    program_.wait(10s);
  }

  // A new client for each request, so no connection carries over from one call to the next.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }
  // What the program demands of the page. The host is the one the session was opened with, and
  // Origin must match it; GuardOfTheRealProgram shows the 403 when a part is missing.
  httplib::Headers headers() {
    return {{"Host", host_}, {"Cookie", cookie_}, {"Origin", "http://" + host_}};
  }
  // Gives null when no answer came and does not look at the HTTP status. A body that is not JSON
  // throws, which fails the test.
  json get(const std::string& path) {
    auto r = client().Get(path, headers());
    EXPECT_TRUE(r);
    return r ? json::parse(r->body) : json();
  }
  // The HTTP status with the parsed body; status 0 means that no answer came.
  std::pair<int, json> post(const std::string& path, const json& body) {
    auto r = client().Post(path, headers(), body.dump(), "application/json");
    EXPECT_TRUE(r);
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body)};
  }

  TempDir home_;
  sim::GeminiSim gemini_;
  Program program_{home_.path()};
  int port_ = 0;
  std::string token_, host_, cookie_;
};

// One long session whose steps build on each other: the key saved by the second setup serves the
// later calls, and the last status shows what all of them left behind.
TEST_F(ApiTest, SetupCheckKeyTeachAndStatusThroughTheRealProgram) {
  EXPECT_EQ(cookie_, "velkor_session=" + token_);
  json status = get("/api/status");
  // WhatsApp's device data opens in the background: "starting" until then.
  for (int i = 0; i < 200 && status["whatsapp"]["state"] == "starting"; ++i) {
    // 200 rounds of 50 ms allow about 10 s; a state still "starting" then fails the check below
    // instead of hanging the test.
    std::this_thread::sleep_for(50ms);
    status = get("/api/status");
  }
  EXPECT_FALSE(status["configured"]);
  EXPECT_EQ(status["whatsapp"]["state"], "unlinked");
  EXPECT_EQ(status["version"], "1.2.0");

  // Nothing is saved yet, so a setup without a key is refused. The same kind of request passes
  // further down, once a key is stored.
  auto [noKey, noKeyBody] = post("/api/setup", {{"store", {{"name", "متجر"}}}});
  EXPECT_EQ(noKey, 400);
  EXPECT_EQ(noKeyBody["error"], "أدخل مفتاح Gemini");

  auto [ok, okBody] = post("/api/setup", {{"geminiKey", "good-key"}, {"store", {{"name", "متجر"}}}});
  ASSERT_EQ(ok, 200) << okBody.dump();
  EXPECT_EQ(okBody["model"], "gemini-3.6-flash");
  auto [again, againBody] = post("/api/setup", {{"store", {{"name", "متجر 2"}}}});
  EXPECT_EQ(again, 200) << "the saved key is used when the field is empty";

  // Read after the key was accepted and used, so its absence means that neither file holds it in
  // plain text.
  std::string config = *base::readFile(program_.dataDir() / "config.json");
  EXPECT_EQ(config.find("good-key"), std::string::npos);
  std::string log = *base::readFile(program_.dataDir() / "velkor.log");
  EXPECT_EQ(log.find("good-key"), std::string::npos);

  EXPECT_EQ(post("/api/check-key", {{"key", "good-key"}}).first, 200);
  EXPECT_EQ(post("/api/check-key", {{"key", "bad"}}).second["error"],
            "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.");

  // The key is set but WhatsApp is still unlinked, so switching on is refused; the final status
  // confirms that `enabled` stayed false.
  auto [toggle, toggleBody] = post("/api/toggle", {{"enabled", true}});
  EXPECT_EQ(toggle, 400);
  EXPECT_EQ(toggleBody["error"],
            "اربط واتساب أولًا: اضغط «اربط واتساب» وامسح الرمز بهاتفك، ثم أعد المحاولة.");

  // Queued before the request that will consume it.
  gemini_.push(GeminiReply::Answer({{"reply", "أهلا بك"}, {"action", "answer"}, {"reason", ""},
                                    {"order", json::object()}}));
  auto [chat, chatBody] =
      post("/api/test-chat", {{"history", {{{"customer", true}, {"text", "سلام"}}}}});
  EXPECT_EQ(chat, 200);
  EXPECT_EQ(chatBody["reply"], "أهلا بك");
  gemini_.push(GeminiReply::RateLimited("7s"));
  auto [limited, limitedBody] =
      post("/api/test-chat", {{"history", {{{"customer", true}, {"text", "سلام"}}}}});
  EXPECT_EQ(limited, 429);
  EXPECT_EQ(limitedBody["error"], "بلغت حد Gemini المجاني مؤقتًا، أعد المحاولة بعد 15 ثانية.");

  // A correction of one space counts as empty.
  EXPECT_EQ(post("/api/teach", {{"question", "كم"}, {"correction", " "}}).second["error"],
            "اكتب الرد الصحيح");
  EXPECT_EQ(post("/api/teach", {{"question", "كم السعر"}, {"correction", "2000 دج"}}).first, 200);
  // Resuming a conversation the program does not know is no error.
  EXPECT_EQ(post("/api/resume", {{"conversationId", "nobody"}}).second, json({{"ok", true}}));

  status = get("/api/status");
  EXPECT_TRUE(status["configured"]);
  EXPECT_TRUE(status["hasGemini"]);
  EXPECT_FALSE(status["enabled"]);
  EXPECT_EQ(status["store"]["name"], "متجر 2");
  EXPECT_NE(status["store"]["lessons"].get<std::string>().find("2000 دج"), std::string::npos);
  EXPECT_EQ(status["orderCount"], 0);
}

// The refused requests each get one thing wrong, and the complete one at the end shows that the
// rest of the request was acceptable.
TEST_F(ApiTest, GuardOfTheRealProgram) {
  auto wrongHost = client().Get("/api/status", {{"Host", "localhost"}, {"Cookie", cookie_}});
  EXPECT_EQ(wrongHost->status, 403);
  auto noCookie = client().Get("/api/status", {{"Host", host_}});
  EXPECT_EQ(noCookie->status, 403);
  // Host and cookie are right here, so the missing Origin alone causes the refusal.
  auto noOrigin = client().Post("/api/toggle", {{"Host", host_}, {"Cookie", cookie_}},
                                R"({"enabled":false})", "application/json");
  EXPECT_EQ(noOrigin->status, 403);
  auto ok = client().Get("/api/status", headers());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("X-Frame-Options"), "DENY");
}

// Any program on the machine can open connections to the page's port without the session
// cookie. Idle ones, half-sent heads and requests whose 10 MB body never comes must not lock the
// owner's page out: its poll is answered at once (the head deadline is 10 s) and the bodyless
// requests are refused from their heads.
TEST_F(ApiTest, OtherProgramsCannotLockThePageOut) {
  // Holding the clients here keeps their sockets open while the page polls.
  std::vector<std::unique_ptr<base::testing::RawClient>> idle, bodiless;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<base::testing::RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected());
    // Every second connection, 30 of the 60, sends a head without the closing blank line, so the
    // server cannot finish reading it; the others send nothing.
    if (i % 2 == 0) idle.back()->send("POST /api/setup HTTP/1.1\r\nHost: " + host_ + "\r\n");
  }
  for (int i = 0; i < 10; ++i) {
    bodiless.push_back(std::make_unique<base::testing::RawClient>(port_));
    // These heads are complete, with the right Host and Origin but no cookie, and announce
    // 10,000,000 bytes that are never sent.
    bodiless.back()->send("POST /api/setup HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" +
                          host_ + "\r\nContent-Type: application/json\r\n"
                          "Content-Length: 10000000\r\n\r\n");
  }
  httplib::Client page("127.0.0.1", port_);
  // Shorter than the 10 s head deadline on purpose: with the 60 s of client(), a poll that waited
  // for the stalled heads to expire would still pass.
  page.set_read_timeout(5, 0);
  auto status = page.Get("/api/status", headers());
  ASSERT_TRUE(status) << "the owner's poll waited behind the other connections";
  EXPECT_EQ(status->status, 200);
  // The 403 has to arrive within 5 s although no body byte was sent, which a server waiting for
  // the body could not do.
  for (auto& c : bodiless) EXPECT_TRUE(c->answer(5s).starts_with("HTTP/1.1 403"));
}

}  // namespace
}  // namespace velkor::testing

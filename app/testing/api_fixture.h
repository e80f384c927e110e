// A running API on loopback over a real App in a temporary folder, with the Gemini stand-in and
// a fake WhatsApp channel, and a client that sends what the page sends.
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/http/routes.h"
#include "app/http/server.h"
#include "base/mutex.h"
#include "app/core/seal.h"
#include "base/testing/fake_clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "sim/gemini_sim.h"

namespace velkor::testing {

using json = nlohmann::ordered_json;
using sim::GeminiReply;

class FakeChannel : public Channel, public Sender {
 public:
  base::Status Start(const base::Context&) override { return {}; }
  json Status() override {
    return {{"state", linkStateName(connected ? LinkState::kConnected : LinkState::kUnlinked)},
            {"problem", ""}};
  }
  bool Connected() override { return connected; }
  base::Status Link() override {
    if (linkError) return base::Fail(*linkError);
    return {};
  }
  base::Status Unlink(const base::Context&) override {
    if (unlinkError) return base::Fail(*unlinkError);
    connected = false;
    return {};
  }
  base::Result<std::pair<corvane::JID, bool>> Resolve(const base::Context&,
                                                      const std::string& phone) override {
    return std::pair{corvane::NewJID(phone, corvane::DefaultUserServer), true};
  }
  base::Status SendTo(const base::Context&, const corvane::JID&, const std::string& text,
                      const base::Bytes&, const std::string&, const std::string&) override {
    base::MutexLock lock(mu);
    sent.push_back(text);
    return {};
  }
  std::atomic<bool> connected = false;
  std::optional<base::Error> linkError, unlinkError;
  base::Mutex mu;
  std::vector<std::string> sent GUARDED_BY(mu);
};

// 64 lower-case hexadecimal characters, the shape makeToken produces, but fixed so that page() can
// send it as the cookie.
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    ASSERT_TRUE(gemini_.start());
    gemini_.setModels({{"models/gemini-3.6-flash"}, {"models/gemini-3.5-flash"}});
    auto created = App::NewApp(tmp_.path() / "data", {.geminiBase = gemini_.base(), .clock = &clock_},
                               {.channel = channel_, .inbox = inbox_, .sender = channel_});
    ASSERT_TRUE(created) << created.error().text();
    app_ = std::move(*created);
    auto port = server_.listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    app_->setAccess(std::string(kToken), std::to_string(port_));
    routes(server_, *app_);
  }
  void TearDown() override { server_.stop(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Headers of a same-origin request with a valid session. hostHeader replaces Host alone, while
  // Origin keeps the real address, so a test can check the Host rule by itself.
  httplib::Headers page(std::string hostHeader = "") const {
    return {{"Host", hostHeader.empty() ? host() : hostHeader},
            {"Cookie", "velkor_session=" + std::string(kToken)},
            {"Origin", "http://" + host()}};
  }

  // Empty headers mean the page's own; to send a request without the cookie, pass at least one
  // other header.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    if (headers.empty()) headers = page();
    return client().Get(path, headers);
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    if (headers.empty()) headers = page();
    return client().Post(path, headers, body, type);
  }
  // Needs a response that arrived: r is dereferenced unchecked, and a body that is not JSON
  // throws.
  json jsonOf(const httplib::Result& r) { return json::parse(r->body); }
  std::pair<int, json> postJSON(const std::string& path, const json& body) {
    auto r = post(path, body.dump());
    // Status 0 stands for no response at all, which no HTTP answer can produce.
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body)};
  }
  std::string errorOf(const httplib::Result& r) { return jsonOf(r).value("error", ""); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }

  base::testing::TempDir tmp_;
  base::testing::ScopedEnv env_;
  base::testing::FakeClock clock_{*base::Time::Parse("2026-03-05T10:00:00Z")};
  sim::GeminiSim gemini_;
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  // The assistant's chats; null: the WhatsApp adapter. A test sets it before SetUp.
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<App> app_;
  HttpServer server_;
  int port_ = 0;
};

}  // namespace velkor::testing

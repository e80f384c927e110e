// The whole product as the owner meets it: the real program, headless, with its own home folder,
// pointed at the WhatsApp stand-in and the Gemini stand-in on loopback. The fixture starts and
// stops the program, drives its page API with a session, and links it by QR code the way the
// owner does (the stand-in's phone reads the image the page shows).
#pragma once

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "corvane/service.h"
#include "sim/gemini_sim.h"
#include "sim/wa/qr_image.h"
#include "sim/wa/service_stanzas.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"
#include "tests/program.h"

namespace velkor::testing {

// A POSIX time zone in which the local time is now about noon: campaigns never send at night,
// and a whole-program test must not depend on the hour it runs at.
inline std::string middayTimeZone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int east = 12 - utc.tm_hour;  // -11 .. 12
  // POSIX counts the offset westwards: "UTC-3" is three hours east of Greenwich.
  return fmt::format("VLK{:+d}", -east);
}

class LinkedProgramTest : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  static constexpr std::string_view kOwnerPhone = "213555000111";
  static constexpr std::string_view kGeminiKey = "good-key";

  void SetUp() override {
    auto server = sim::wa::WaServer::Start({.answering = sim::wa::Answering::kAutonomous});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    serviceFile_ = home_.path() / "service.json";
    std::ofstream(serviceFile_) << corvane::ServiceConfigJSON(server_->serviceConfig());
    ASSERT_TRUE(gemini_.start());
    gemini_.setKey(std::string(kGeminiKey));
    gemini_.setModels({{"models/gemini-3.6-flash"}});
  }
  void TearDown() override { stop(); }

  sim::wa::WaService& service() { return server_->service(); }

  // Starts the program (a fresh one after stop or kill) and opens a page session. `env` adds to
  // or overrides the environment the fixture gives it.
  void start(const std::map<std::string, std::string>& env = {}) {
    program_.emplace(home_.path());
    program_->env()["VELKOR_SERVICE"] = serviceFile_.string();
    program_->env()["VELKOR_GEMINI_BASE"] = gemini_.base();
    program_->env()["TZ"] = middayTimeZone();
    for (const auto& [k, v] : env) program_->env()[k] = v;
    program_->start();
    auto address = program_->waitRunning(std::chrono::seconds(30));
    ASSERT_TRUE(address) << program_->stderrText();
    session_ = openSession(*address);
    ASSERT_TRUE(session_);
  }
  // Ends the program as a window close does (SIGTERM) and expects a clean exit.
  void stop() {
    if (!program_) return;
    program_->signal(Signal::kTerminate);
    EXPECT_EQ(program_->wait(std::chrono::seconds(20)), 0) << program_->stderrText();
    program_.reset();
  }
  // Ends the program without warning, as a power cut does.
  void kill() {
    if (!program_) return;
    program_->signal(Signal::kKill);
    program_->wait(std::chrono::seconds(20));
    program_.reset();
  }

  httplib::Headers headers() const {
    return {{"Host", session_->host}, {"Cookie", session_->cookie},
            {"Origin", "http://" + session_->host}};
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", session_->port);
    c.set_read_timeout(30, 0);
    return c;
  }
  // GET of a page API path: the parsed body, or null on any failure.
  json get(const std::string& path) {
    auto r = client().Get(path, headers());
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }
  // POST of a page API path: (status, parsed body); (0, null) when no answer came.
  std::pair<int, json> post(const std::string& path, const json& body = json::object()) {
    auto r = client().Post(path, headers(), body.dump(), "application/json");
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  json whatsapp() { return get("/api/whatsapp"); }

  // Polls `read` until `pred` holds; a failure names the last value seen.
  json waitFor(const std::function<json()>& read, const std::function<bool(const json&)>& pred,
               std::chrono::seconds timeout, std::string_view what) {
    json last;
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      last = read();
      if (pred(last)) return last;
    }
    ADD_FAILURE() << what << " never came: " << last.dump();
    return last;
  }
  json waitWhatsApp(const std::function<bool(const json&)>& pred, std::chrono::seconds timeout) {
    return waitFor([this] { return whatsapp(); }, pred, timeout, "WhatsApp status");
  }
  json waitState(std::string_view state, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return waitWhatsApp([state](const json& s) { return s.value("state", "") == state; }, timeout);
  }

  // The owner links from the page: asks for a code, the phone reads the image shown.
  void linkByQR() {
    auto [status, body] = post("/api/whatsapp/link");
    ASSERT_EQ(status, 200) << body.dump();
    json shown = waitWhatsApp(
        [](const json& s) { return s.value("state", "") == "qr" && s.contains("qr"); },
        std::chrono::seconds(30));
    ASSERT_TRUE(shown.contains("qr"));
    auto text = sim::wa::ReadQRImage(shown["qr"].get<std::string>());
    ASSERT_TRUE(text) << text.error().text();
    auto scanned = service().ScanQR(
        *text, {.phone = std::string(kOwnerPhone), .businessName = "متجر الأمل"});
    ASSERT_TRUE(scanned) << scanned.error().text();
    device_ = scanned->device.device;
  }
  // A started program linked and connected, with the Gemini key and the shop set up; the
  // assistant switched on when `assistant`.
  void startLinked(bool assistant, const std::map<std::string, std::string>& env = {}) {
    start(env);
    waitState("unlinked");
    linkByQR();
    waitState("connected");
    auto [setup, setupBody] = post(
        "/api/setup", {{"geminiKey", kGeminiKey},
                       {"store", {{"name", "متجر الأمل"}, {"catalog", kShopCatalog}}}});
    ASSERT_EQ(setup, 200) << setupBody.dump();
    if (assistant) {
      auto [toggle, toggleBody] = post("/api/toggle", {{"enabled", true}});
      ASSERT_EQ(toggle, 200) << toggleBody.dump();
    }
  }

  // The Gemini stand-in's next answer in the assistant's JSON shape.
  void answer(const std::string& reply, std::string_view action = "answer",
              const json& order = json::object(), const std::string& reason = "") {
    gemini_.push(sim::GeminiReply::Answer({{"reply", reply},
                                           {"action", std::string(action)},
                                           {"reason", reason},
                                           {"order", order}}));
  }

  std::string logText() {
    std::ifstream in(program_->dataDir() / "velkor.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dataDir() const { return program_->dataDir(); }
  int logins() { return static_cast<int>(service().Logins().size()); }

  // The data folder, also before the program first started (the place Program uses).
  std::filesystem::path dataFolder() const {
    return home_.path() / ".local" / "share" / "VelkorWhatsApp";
  }
  // Settings written before the first start, as an earlier version of the program would have
  // left them (for settings no screen changes, such as the day's campaign ceiling).
  void presetConfig(const json& config) {
    std::filesystem::create_directories(dataFolder());
    std::ofstream(dataFolder() / "config.json") << config.dump(1);
  }
  // campaign.json as the program last saved it; null when it is missing or not JSON.
  json campaignFile() const {
    std::ifstream in(dataFolder() / "campaign.json");
    if (!in) return json();
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }
  json campaign() { return get("/api/campaign"); }
  json waitCampaign(const std::function<bool(const json&)>& pred, std::chrono::seconds timeout) {
    return waitFor([this] { return campaign(); }, pred, timeout, "campaign view");
  }

  // The program's own sends (not its peer messages to the phone) that the stand-in took, by the
  // phone of the contact whose chat they went to (the chat named by phone number or by LID);
  // sends to a chat of no listed contact under "?" followed by the chat's user.
  std::map<std::string, std::vector<sim::wa::Delivery>> deliveriesByPhone(
      const std::vector<std::shared_ptr<sim::wa::Contact>>& contacts) {
    std::map<std::string, std::string> phoneOf;
    for (const auto& c : contacts) {
      phoneOf[c->phone()] = c->phone();
      phoneOf[c->lid()] = c->phone();
    }
    std::map<std::string, std::vector<sim::wa::Delivery>> out;
    for (sim::wa::Delivery& d : service().Deliveries()) {
      if (d.peer) continue;
      auto it = phoneOf.find(d.to.user);
      out[it == phoneOf.end() ? "?" + d.to.user : it->second].push_back(std::move(d));
    }
    return out;
  }

  static constexpr std::string_view kShopCatalog =
      "متجر الأمل للأحذية في وهران. الحذاء الأسود بـ 4500 دج، التوصيل 400 دج لكل الولايات.";

  base::testing::TempDir home_;
  sim::GeminiSim gemini_;
  std::unique_ptr<sim::wa::WaServer> server_;
  std::filesystem::path serviceFile_;
  std::optional<Program> program_;
  std::optional<Session> session_;
  int device_ = 0;
};

}  // namespace velkor::testing

#include "app/app.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/core/loops.h"
#include "app/platform/keep_awake.h"
#include "app/platform/memory.h"
#include "base/files.h"
#include "base/log.h"

#ifndef VELKOR_UPDATE_PUBLIC_KEY
#define VELKOR_UPDATE_PUBLIC_KEY ""
#endif

namespace velkor {

const std::string_view kBuiltInUpdateKey = VELKOR_UPDATE_PUBLIC_KEY;

namespace {

// "LO-HI" with 0 <= LO <= HI <= one day.
std::optional<std::pair<int, int>> parsePauseRange(std::string_view text) {
  // The first dash splits the text: "5-20" gives {5, 20}, while "-5-20" has an empty left side and
  // is refused.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int> {
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it cannot use, so "5s" parses as 5 and only the end
    // check refuses it; a number too large for int sets ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  auto lo = number(text.substr(0, dash)), hi = number(text.substr(dash + 1));
  if (!lo || !hi || *lo < 0 || *lo > *hi || *hi > 86400) return std::nullopt;
  return std::pair{*lo, *hi};
}

}  // namespace

base::Result<AppOptions> appOptionsFromEnv() {
  AppOptions options;
  if (const char* v = std::getenv("VELKOR_GEMINI_BASE"); v && *v) options.geminiBase = v;
  if (const char* v = std::getenv("VELKOR_GEMINI_CA"); v && *v) {
    auto pem = base::readFile(v);
    if (!pem) return base::Fail(base::Wrapf(pem.error(), "VELKOR_GEMINI_CA: {}", pem.error()));
    options.geminiTrustPEM = std::move(*pem);
  }
  if (const char* v = std::getenv("VELKOR_HOME_BASE"); v && *v) options.homeBase = v;
  if (const char* v = std::getenv("VELKOR_HOME_CA"); v && *v) {
    auto pem = base::readFile(v);
    if (!pem) return base::Fail(base::Wrapf(pem.error(), "VELKOR_HOME_CA: {}", pem.error()));
    options.homeTrustPEM = std::move(*pem);
  }
  if (const char* v = std::getenv("VELKOR_UPDATE_KEY"); v && *v) options.updateKey = v;
  if (!options.updateKey.empty() && !validPublicKeyHex(options.updateKey))
    return base::Fail(base::Errorf("update key {:?}: want 64 lower-case hex characters", options.updateKey));
  if (const char* v = std::getenv("VELKOR_TEST_UPDATE_MAX_BYTES"); v && *v) {
    std::int64_t max = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), max);
    if (ec != std::errc() || *end != '\0' || max < kMaxUpdateSize)
      return base::Fail(base::Errorf("VELKOR_TEST_UPDATE_MAX_BYTES {:?}: want a number of bytes of at least {}",
                                     std::string_view(v), kMaxUpdateSize));
    options.updateMaxSize = max;
  }
  if (const char* v = std::getenv("VELKOR_SERVICE"); v && *v) {
    auto text = base::readFile(v);
    if (!text) return base::Fail(base::Wrapf(text.error(), "VELKOR_SERVICE: {}", text.error()));
    auto service = corvane::ParseServiceConfig(*text);
    if (!service) return base::Fail(base::Wrapf(service.error(), "VELKOR_SERVICE {}: {}", v, service.error()));
    options.service = std::move(*service);
  }
  if (const char* v = std::getenv("VELKOR_CAMPAIGN_PAUSE"); v && *v) {
    auto pause = parsePauseRange(v);
    if (!pause) return base::Fail(base::Errorf("VELKOR_CAMPAIGN_PAUSE {:?}: want LO-HI in whole seconds", std::string_view(v)));
    options.campaignPause = *pause;
  }
  return options;
}

base::Result<std::unique_ptr<App>> App::NewApp(const std::filesystem::path& dir,
                                               AppOptions options, Ports ports) {
  auto core = Core::Open(dir, *options.clock);
  if (!core) return base::Fail(core.error());
  if (!ports.channel || !ports.inbox || !ports.sender) {
    // The adapter calls back into the core; the core outlives it (App's member order).
    Core* c = core->get();
    auto wake = std::make_shared<std::function<void()>>();
    auto adapter = std::make_shared<WA>(
        (dir / "whatsapp.db").string(), options.service, [wake] { if (*wake) (*wake)(); },
        [c](const std::string& phone) { c->addOptOut(phone); },
        WA::Options{.onNotice = [c](const std::string& text) { c->log("warn", text); },
                    .onChatMoved = [c](const std::string& from, const std::string& to) {
                      c->moveConv(from, to);
                    },
                    .onLinked = [c] { c->noteLinked(); },
                    .chatsPath = base::asText(dir / "chats.db")});
    if (!ports.channel) ports.channel = adapter;
    if (!ports.inbox) ports.inbox = adapter;
    if (!ports.sender) ports.sender = adapter;
    std::unique_ptr<App> app(new App(std::move(*core), options, std::move(ports)));
    *wake = [a = app.get()] { a->assistant_.poke(); };
    return app;
  }
  return std::unique_ptr<App>(new App(std::move(*core), options, std::move(ports)));
}

App::App(std::unique_ptr<Core> core, const AppOptions& options, Ports ports)
    : geminiBase_(options.geminiBase),
      homeBase_(options.homeBase),
      core_(std::move(core)),
      ports_(std::move(ports)),
      wa_(*ports_.channel),
      inbox_(*ports_.inbox),
      sender_(*ports_.sender),
      assistant_(*core_, inbox_, options.geminiBase,
                 base::HTTPClient(kGeminiTimeout, options.geminiTrustPEM)),
      campaigns_(*core_, sender_, tasks_, options.campaignPause),
      updater_(*core_, tasks_,
               {.homeBase = options.homeBase,
                .publicKeyHex = options.updateKey,
                .trustPEM = options.homeTrustPEM,
                .maxSize = options.updateMaxSize,
                .clock = options.clock}) {}

// The tasks use this object's members, so they are joined before any member is destroyed.
App::~App() { stop(); }

void App::setAccess(std::string token, std::string listenPort) {
  token_ = std::move(token);
  listenPort_ = std::move(listenPort);
}

void App::start() {
  tasks_.spawn([this](const base::Context& ctx) {
    if (auto st = wa_.Start(ctx); !st) base::logf("WhatsApp start: {}", st.error().text());
  });
  campaigns_.loadCampaign();
  tasks_.spawn([this](const base::Context& ctx) { assistant_.agentLoop(ctx); });
  tasks_.spawn([this](const base::Context& ctx) { awakeLoop(ctx); });
  tasks_.spawn([this](const base::Context& ctx) { updater_.removeOldVersion(ctx); });
  tasks_.spawn([this](const base::Context& ctx) { updater_.homeLoop(ctx); });
}

void App::stop() { tasks_.stop(); }

void App::awakeLoop(const base::Context& ctx) {
  auto keeper = systemKeepAwake();
  // The same beat gives back what the last half minute freed (a burst of replies, the link's
  // set-up), so that the idle program's memory does not stay at its busiest.
  runKeepAwake(ctx, *keeper, kAwakeInterval, [&] {
    releaseFreeMemory();
    return core_->enabled();
  }, [&] {
    core_->log("warn",
               "تعذّر منع الحاسوب من النوم: إذا نام الحاسوب توقف المساعد عن الرد حتى يستيقظ. "
               "اضبط إعدادات الطاقة كي لا ينام وهو موصول بالكهرباء.");
  });
}

}  // namespace velkor

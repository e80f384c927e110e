#include "app/app.h"

#include <cstdlib>

#include "app/prompt.h"
#include "base/files.h"
#include "base/json_file.h"

namespace velkor {

namespace {

constexpr std::string_view kSaveFailed = "تعذّر حفظ البيانات: ";

// Writes the file only when its text differs from what was last written there: the assistant's
// pass saves every 3 seconds, and an idle pass changes nothing (with a few hundred chats that
// would be gigabytes of writes a day for the same bytes).
template <class T>
base::Status saveChanged(const std::filesystem::path& path, const T& value, std::string& last) {
  nlohmann::ordered_json j;
  to_json(j, value);
  std::string text = base::encodeJSON(j);
  if (text == last) return {};
  if (auto st = base::writeFileAtomic(path, text); !st) return st;
  last = std::move(text);
  return {};
}

}  // namespace

base::Result<AppOptions> appOptionsFromEnv() {
  AppOptions options;
  if (const char* v = std::getenv("VELKOR_GEMINI_BASE"); v && *v) options.geminiBase = v;
  if (const char* v = std::getenv("VELKOR_HOME_BASE"); v && *v) options.homeBase = v;
  if (const char* v = std::getenv("VELKOR_SERVICE"); v && *v) {
    auto text = base::readFile(v);
    if (!text) return base::Fail(base::Wrapf(text.error(), "VELKOR_SERVICE: {}", text.error()));
    auto service = corvane::ParseServiceConfig(*text);
    if (!service) return base::Fail(base::Wrapf(service.error(), "VELKOR_SERVICE {}: {}", v, service.error()));
    options.service = std::move(*service);
  }
  return options;
}

App::App(std::filesystem::path dir_, const AppOptions& options)
    : dir(std::move(dir_)),
      geminiBase(options.geminiBase),
      homeBase(options.homeBase),
      clock(options.clock),
      randomInt(defaultRandomInt) {}

App::~App() {
  {
    std::lock_guard lock(mu);
    if (campStop) campStop->set();
  }
  std::vector<std::jthread> runners;
  {
    std::lock_guard lock(runnersMu_);
    runners.swap(runners_);
  }
  // jthread joins here, once the runners saw their stop signal.
}

base::Result<std::unique_ptr<App>> App::NewApp(const std::filesystem::path& dir,
                                               AppOptions options) {
  if (auto st = base::makeDirs(dir, 0700); !st) return base::Fail(st.error());
  std::unique_ptr<App> app(new App(dir, options));

  if (auto st = base::loadJSON(app->configPath(), app->cfg); !st) return base::Fail(st.error());
  migrate(app->cfg.Store);

  App* self = app.get();
  auto adapter = std::make_shared<WA>(
      (dir / "whatsapp.db").string(), options.service, [self] { self->poke(); },
      [self](const std::string& phone) { self->addOptOut(phone); });
  app->wa = adapter;
  app->inbox = adapter;
  app->sender = adapter;

  if (auto st = base::loadJSON(app->statePath(), app->state); !st) return base::Fail(st.error());
  return app;
}

void App::persistLocked() {
  base::Time cutoff = now().add(-kConvRetention);
  std::erase_if(state.Convs, [&](const auto& entry) { return entry.second.TouchedAt < cutoff; });

  auto st = saveChanged(configPath(), cfg, savedConfig_);
  if (st) st = saveChanged(statePath(), state, savedState_);
  if (!st) logLocked("warn", std::string(kSaveFailed) + st.error().text());
}

void App::logLocked(std::string_view level, std::string_view text) {
  logs.push_back(LogLine{now(), std::string(level), std::string(text)});
  while (logs.size() > kMaxLogLines) logs.pop_front();
}

}  // namespace velkor

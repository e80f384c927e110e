// The application object: the owner's settings, the assistant's state, the in-app log and the
// status line, all under one mutex, and the handles of the WhatsApp adapter. Every change is
// saved at once (persistLocked); nothing is saved at exit.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/state.h"
#include "app/wa.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace velkor {

inline constexpr std::string_view kDefaultGeminiBase =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kDefaultHomeBase = "https://updates.velkor.app";
inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr auto kConvRetention = std::chrono::hours(24 * 60);

struct AppOptions {
  std::string geminiBase{kDefaultGeminiBase};
  std::string homeBase{kDefaultHomeBase};
  base::Clock* clock = &base::systemClock();
};

// Reads VELKOR_GEMINI_BASE and VELKOR_HOME_BASE over the defaults.
AppOptions appOptionsFromEnv();

class App {
 public:
  // Creates the data folder (0700) if needed and loads config.json and state.json; a file that
  // exists but cannot be read or decoded is an error, and is left untouched.
  static base::Result<std::unique_ptr<App>> NewApp(const std::filesystem::path& dir,
                                                   AppOptions options = {});

  std::filesystem::path configPath() const { return dir / "config.json"; }
  std::filesystem::path statePath() const { return dir / "state.json"; }
  std::filesystem::path ordersPath() const { return dir / "orders.csv"; }
  std::filesystem::path campaignPath() const { return dir / "campaign.json"; }

  // Prunes conversations untouched for 60 days, then saves config.json and state.json.
  // A failure is logged in the in-app log; memory stays as it is. REQUIRES: mu held.
  void persistLocked();
  // Appends an in-app log entry ("info" or "warn"), keeping the newest 200. REQUIRES: mu held.
  void logLocked(std::string_view level, std::string_view text);

  // Wakes the assistant loop now; never blocks.
  void poke();
  // Background loops; each returns when `ctx` ends.
  void agentLoop(const base::Context& ctx);
  void awakeLoop(const base::Context& ctx);
  // One pass of the assistant over the inbox.
  void tick(const base::Context& ctx);

  base::Time now() const { return clock->now(); }

  const std::filesystem::path dir;
  const std::string geminiBase;
  const std::string homeBase;
  base::Clock* const clock;
  std::shared_ptr<WA> wa;

  std::mutex mu;  // the application mutex
  Config cfg;                  // guarded by mu
  State state;                 // guarded by mu
  std::deque<LogLine> logs;    // guarded by mu: newest last
  std::string status;          // guarded by mu
  base::Time lastPoll;         // guarded by mu
  base::Time backoffUntil;     // guarded by mu

  base::Chan<bool> wake{1};  // one pending wake-up at most
  std::string token;         // set once at start; empty: no token check

 private:
  App(std::filesystem::path dir, const AppOptions& options);
};

}  // namespace velkor

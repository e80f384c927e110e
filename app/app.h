// The application object: the owner's settings, the assistant's state, the in-app log and the
// status line, all under one mutex, and the handles of the WhatsApp adapter. Every change is
// saved at once (persistLocked); nothing is saved at exit.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/campaign.h"
#include "app/gemini.h"
#include "app/inbox.h"
#include "app/state.h"
#include "app/wa.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "corvane/service.h"

namespace velkor {

inline constexpr std::string_view kDefaultGeminiBase =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kDefaultHomeBase = "https://updates.velkor.app";
inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr auto kConvRetention = std::chrono::hours(24 * 60);

struct AppOptions {
  std::string geminiBase{kDefaultGeminiBase};
  std::string homeBase{kDefaultHomeBase};
  // Where the WhatsApp client connects and which server certificates it accepts.
  corvane::ServiceConfig service = corvane::defaultServiceConfig();
  base::Clock* clock = &base::systemClock();
};

// Reads VELKOR_GEMINI_BASE, VELKOR_HOME_BASE and the settings file named by VELKOR_SERVICE over
// the defaults. Fails when that file cannot be read or used.
base::Result<AppOptions> appOptionsFromEnv();

class App {
 public:
  // Creates the data folder (0700) if needed and loads config.json and state.json; a file that
  // exists but cannot be read or decoded is an error, and is left untouched.
  static base::Result<std::unique_ptr<App>> NewApp(const std::filesystem::path& dir,
                                                   AppOptions options = {});
  // Stops a running campaign runner and waits for it.
  ~App();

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

  // A Gemini client for a copy of the settings: the key unsealed, the chosen model.
  Gemini gemini(const Config& config) const;

  // Looks at one conversation: answers its new customer messages once they have settled.
  // Returns only errors that end the pass (a rate limit) or that the inbox reported.
  base::Status handle(const base::Context& ctx, Inbox& inbox, Gemini& client,
                      const base::Time& floor, const Config& config, const Conversation& conv);
  // The model's answer to the new messages, re-picking the model once on 404 and retrying
  // without media once on 400.
  base::Result<AgentAnswer> ask(const base::Context& ctx, Gemini& client,
                                std::string_view platform, const std::vector<Message>& all,
                                const Config& config, const std::vector<Message>& fresh);

  // A failed answer for one message: counted, logged, and after three failures (or at once for
  // a permanent one) the chat is paused and handed to the owner.
  void chatFailed(const std::string& messageID, const std::string& text, const base::Error& err,
                  const Conversation& conv);
  // A failure that stops the whole assistant for a while (backoff and status line).
  void noteFailure(const base::Error& err);
  void setStatus(std::string text);
  // REQUIRES: mu held.
  void addNeedLocked(const std::string& reason, const Conversation& conv);
  // REQUIRES: mu held.
  void addOrderLocked(ConvState& cs, const Conversation& conv, const OrderDraft& draft);

  // --- campaigns ---

  // The runner loop: works through the current campaign until it ends, is stopped or replaced.
  void runCampaign(const base::Context& ctx, std::shared_ptr<base::Event> stop);
  // One delivery attempt (lookup and send, 90 s together).
  SendOutcome sendOne(const base::Context& ctx, const std::string& phone, const std::string& text,
                      const std::string& mime, const base::Bytes& image);
  // REQUIRES: mu held and camp set. Fires any old runner's stop and starts a new runner.
  void startCampaignLocked(const base::Context& ctx);
  // REQUIRES: mu held.
  void stopCampaignLocked();
  void setCampaignStatus(std::string text);
  // Writes campaign.json, or deletes it without a campaign. REQUIRES: mu held.
  void saveCampaignLocked();
  // Reads campaign.json at launch and resumes a running campaign.
  void loadCampaign(const base::Context& ctx);
  // The day's count of sent campaign messages, reset on a new local day. REQUIRES: mu held.
  long long sentTodayLocked();
  // The configured day ceiling (200 without a setting). REQUIRES: mu held.
  long long dailyCap() const;
  // The ceiling for the current campaign (at most 50 for "safe"). REQUIRES: mu held.
  long long effectiveCapLocked() const;
  // Notes a broadcast in the chat's state so the assistant never takes it for the owner.
  void markOwnMessage(const corvane::JID& address, const std::string& text);
  // Records a customer's request to stop receiving broadcasts.
  void addOptOut(const std::string& phone);

  base::Time now() const { return clock->now(); }

  const std::filesystem::path dir;
  const std::string geminiBase;
  const std::string homeBase;
  base::Clock* const clock;
  std::shared_ptr<Channel> wa;   // the WhatsApp adapter, as the page drives it
  std::shared_ptr<Inbox> inbox;  // the assistant's chats: the same adapter
  std::shared_ptr<Sender> sender;  // where campaigns send: the same adapter

  std::mutex mu;  // the application mutex
  Config cfg;                  // guarded by mu
  State state;                 // guarded by mu
  std::deque<LogLine> logs;    // guarded by mu: newest last
  std::string status;          // guarded by mu
  base::Time lastPoll;         // guarded by mu
  base::Time backoffUntil;     // guarded by mu

  std::shared_ptr<Campaign> camp;          // guarded by mu
  std::shared_ptr<base::Event> campStop;   // guarded by mu: the running runner's stop signal

  // The runner's waits and pause draws; tests replace them to run without real time.
  // campaignWait returns false when the stop signal or the context ended the wait.
  std::function<bool(base::Duration, const base::Event&, const base::Context&)> campaignWait;
  std::function<int(int, int)> randomInt;

  base::Chan<bool> wake{1};  // one pending wake-up at most
  std::string token;         // set once at start; empty: no token check
  std::string listenPort;    // set once at start: the local server's port, in decimal

 private:
  App(std::filesystem::path dir, const AppOptions& options);
  bool waitCampaign(base::Duration d, const base::Event& stop, const base::Context& ctx);

  std::mutex runnersMu_;
  std::vector<std::jthread> runners_;  // guarded by runnersMu_

  // The texts persistLocked last wrote, so that an unchanged file is not written again.
  std::string savedConfig_;  // guarded by mu
  std::string savedState_;   // guarded by mu
};

}  // namespace velkor

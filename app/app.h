// The program assembled: the core, the assistant, the campaign runner and the WhatsApp adapter
// they talk through, with the background tasks that drive them. The HTTP routes work on an App
// through the parts' operations; App hands out the parts, never its own fields.
//
// Room for what comes next: the desktop shell's state takes its place beside the assistant,
// the runner and the updater below, a part with its own operations.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "app/assistant/agent.h"
#include "app/assistant/inbox.h"
#include "app/campaign/runner.h"
#include "app/campaign/sender.h"
#include "app/core/core.h"
#include "app/update/updater.h"
#include "app/whatsapp/wa.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "corvane/service.h"

namespace velkor {

inline constexpr std::string_view kDefaultGeminiBase =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kDefaultHomeBase = "https://updates.velkor.app";
// The build setting VELKOR_UPDATE_PUBLIC_KEY; empty unless the maker's build sets it.
extern const std::string_view kBuiltInUpdateKey;

struct AppOptions {
  std::string geminiBase{kDefaultGeminiBase};
  // The only certificates trusted for the model service (PEM); empty: the system's store.
  std::string geminiTrustPEM;
  std::string homeBase{kDefaultHomeBase};
  // The only certificates trusted for the update server (PEM); empty: the system's store.
  std::string homeTrustPEM;
  // The maker's Ed25519 public key that update descriptions must be signed with (64 hex
  // characters); empty: no update is ever offered.
  std::string updateKey{kBuiltInUpdateKey};
  // The largest program file an update may bring; raised only by whole-program tests, whose
  // sanitizer builds are larger than any real program.
  std::int64_t updateMaxSize = kMaxUpdateSize;
  // Where the WhatsApp client connects and which server certificates it accepts.
  corvane::ServiceConfig service = corvane::defaultServiceConfig();
  base::Clock* clock = &base::systemClock();
  // Bounds in whole seconds of the pause after each campaign message, instead of the speed's.
  std::optional<std::pair<int, int>> campaignPause;
};

// Reads VELKOR_GEMINI_BASE, VELKOR_GEMINI_CA (a PEM file), VELKOR_HOME_BASE, VELKOR_HOME_CA (a
// PEM file), VELKOR_UPDATE_KEY, the settings file named by VELKOR_SERVICE and
// VELKOR_CAMPAIGN_PAUSE ("LO-HI", seconds) over the defaults. Fails when a file cannot be read
// or used, the key is not 64 lower-case hex characters, or the pause is not two whole numbers
// 0 <= LO <= HI.
base::Result<AppOptions> appOptionsFromEnv();

// The channel's three faces. A port left empty is the WhatsApp adapter; tests put their fakes in.
struct Ports {
  std::shared_ptr<Channel> channel;  // linking, as the page drives it
  std::shared_ptr<Inbox> inbox;      // the assistant's chats
  std::shared_ptr<Sender> sender;    // where campaigns send
};

class App {
 public:
  // Opens the core in `dir` (see Core::Open) and builds the parts around it.
  static base::Result<std::unique_ptr<App>> NewApp(const std::filesystem::path& dir,
                                                   AppOptions options = {}, Ports ports = {});
  // Stops every background task and waits for it.
  ~App();

  // Starts the adapter, resumes a saved running campaign, and starts the assistant's loop, the
  // keep-awake loop, the update check and the removal of a file an update left behind, all as
  // background tasks.
  void start();
  // Ends the background tasks and joins them; the app stays usable for reading.
  void stop();

  // Every interval, holds the machine awake while the assistant is on.
  void awakeLoop(const base::Context& ctx);

  // Sets, once at start and before the routes serve, the page's token (empty: no token check)
  // and the local server's port in decimal.
  void setAccess(std::string token, std::string listenPort);

  Core& core() { return *core_; }
  Channel& wa() { return wa_; }            // the WhatsApp adapter, as the page drives it
  Inbox& inbox() { return inbox_; }        // the assistant's chats
  Sender& sender() { return sender_; }     // where campaigns send
  Assistant& assistant() { return assistant_; }
  CampaignRunner& campaigns() { return campaigns_; }
  Updater& updater() { return updater_; }
  const std::string& geminiBase() const { return geminiBase_; }
  const std::string& homeBase() const { return homeBase_; }
  const std::string& token() const { return token_; }
  const std::string& listenPort() const { return listenPort_; }

 private:
  App(std::unique_ptr<Core> core, const AppOptions& options, Ports ports);

  const std::string geminiBase_;
  const std::string homeBase_;
  const std::unique_ptr<Core> core_;
  base::TaskGroup tasks_;
  const Ports ports_;
  Channel& wa_;
  Inbox& inbox_;
  Sender& sender_;
  Assistant assistant_;
  CampaignRunner campaigns_;
  Updater updater_;
  // The desktop shell goes here, after the parts it works with.

  std::string token_;
  std::string listenPort_;
};

}  // namespace velkor

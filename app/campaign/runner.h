// The campaign runner: works through the current campaign one recipient at a time, with
// random pauses, the day's ceiling and no sending at night, saving its progress after every
// step (campaign.json) and resuming after a restart. The campaign lives under the application
// mutex with the rest of the core.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/campaign/campaign.h"
#include "app/campaign/sender.h"
#include "app/core/core.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velkor {

// A campaign as the owner asks for it, already checked for form: the list as pasted, the text
// (not empty), whether the stop footer follows it, the image with its type (empty: none), the
// speed and whom it leaves out.
struct CampaignRequest {
  std::string numbers;
  std::string text;
  bool footer = false;
  base::Bytes image;
  std::string imageMime;
  CampaignSpeed speed = CampaignSpeed::kNormal;
  LeaveOut leave;
};

// A number of a pasted list that one of the rules concerns.
struct Concerned {
  std::string phone;
  std::string name;
};

// What the check of a pasted list found, as start would read it.
struct CheckResult {
  ParsedList parsed;  // its recipients are those the campaign would take
  // Every accepted number each rule concerns, whether or not it is left out.
  std::vector<Concerned> needs, recent, paused;
  // The numbers the choices leave out, each with its first reason, in list order.
  std::vector<std::pair<Concerned, LeftOut>> leftOut;
  long long gapDays = 0;
};

// Why a campaign paused by itself, as the page shows it.
inline constexpr std::string_view kFailureSpikeStatus =
    "أوقفنا الإرسال تلقائيًا: فشلت {} من آخر {}. قد يكون واتساب يقيّد رقمك؛ انتظر ساعة "
    "على الأقل ثم اضغط «تابع الإرسال».";
inline constexpr std::string_view kRefusedStatus =
    "أوقفنا الإرسال تلقائيًا: رفض واتساب رسائل رقمك ({}). انتظر بضع ساعات قبل أن تضغط «تابع "
    "الإرسال» لحماية رقمك.";
// The failures among the latest sends that pause a campaign.
inline constexpr int kFailureSpike = 5;
inline constexpr int kFailureWindow = 20;

// What a request to start a campaign came to.
enum class Started { kStarted, kAlreadyRunning, kNoRecipients, kTooMany, kNotSaved };
struct StartResult {
  Started outcome;
  std::string view;  // when started: the campaign view as it was then, encoded as JSON
};
// What a request to resume or to clear the campaign came to.
enum class Resumed { kResumed, kNothingStopped, kNotSaved };
enum class Cleared { kCleared, kStillRunning, kNotSaved };

// The most recipients one campaign takes.
inline constexpr std::size_t kMaxRecipients = 1000;

class CampaignRunner {
 public:
  // `core`, `sender` and `tasks` must outlive the runner; runner threads are `tasks`' own.
  // `pauseOverride`, when set, bounds (whole seconds, inclusive) every pause after a sent
  // message instead of the speed's: a setting for demonstrations and whole-program tests.
  CampaignRunner(Core& core, Sender& sender, base::TaskGroup& tasks,
                 std::optional<std::pair<int, int>> pauseOverride = std::nullopt);

  // Builds a campaign from `request` against the saved stop requests, saves it and starts its
  // runner. Refused while one runs, without a valid number, or with more than kMaxRecipients;
  // when it cannot be saved it is not started and the previous campaign stays.
  StartResult start(CampaignRequest request) EXCLUDES(core_.mutex());
  // Stops the runner (a recipient being sent to is still recorded) and saves.
  base::Status stop() EXCLUDES(core_.mutex());
  // Starts a stopped campaign again from where it stopped, and saves; when it cannot be saved
  // it stays stopped.
  Resumed resume() EXCLUDES(core_.mutex());
  // Forgets a campaign that does not run, and deletes its file; when that fails it stays.
  Cleared clear() EXCLUDES(core_.mutex());
  // Checks a pasted list as start would read it with the choices `leave`.
  CheckResult check(std::string_view numbers, const LeaveOut& leave) EXCLUDES(core_.mutex());
  // Sends the message of `request` as its first recipient would receive it (without numbers:
  // with an empty name) to the owner's own number `ownPhone`, through the campaigns' send path
  // but counted nowhere: not in the day's count, not in a campaign, not as a broadcast of the
  // chat. Not linked: kErrNotLinked.
  base::Status sendTest(const base::Context& ctx, const CampaignRequest& request,
                        const std::string& ownPhone) EXCLUDES(core_.mutex());
  // The campaign view (campaignView) with the day's count and the effective ceiling.
  nlohmann::ordered_json view() EXCLUDES(core_.mutex());
  // The view with what the page shows beside it: the safe ceiling, the sending hours and the
  // count of stop requests.
  nlohmann::ordered_json overview() EXCLUDES(core_.mutex());

  // Reads campaign.json at launch and resumes a running campaign. A file whose content does not
  // decode or cannot be run is set aside as campaign.json.damaged-<time>, never dropped (it
  // records who already received the message); one that cannot be read at all stays where it
  // is. Either way the campaign does not resume and the in-app log tells the owner.
  void loadCampaign() EXCLUDES(core_.mutex());

  // The runner loop: works through the current campaign until it ends, is stopped or replaced,
  // or `ctx` ends.
  void runCampaign(const base::Context& ctx, std::shared_ptr<base::Event> stop)
      EXCLUDES(core_.mutex());
  // One delivery attempt (lookup and send, 90 s together); `key` names the delivery
  // (campaignSendKey), the same for every attempt at one recipient.
  SendOutcome sendOne(const base::Context& ctx, const std::string& phone, const std::string& text,
                      const std::string& mime, const base::Bytes& image, const std::string& key)
      EXCLUDES(core_.mutex());
  void setCampaignStatus(std::string text) EXCLUDES(core_.mutex());

  // The runner's waits and pause draws, for tests that run without real time. `wait` returns
  // false when the stop signal or the context ended the wait.
  using WaitFn = std::function<bool(base::Duration, const base::Event&, const base::Context&)>;
  void TEST_setWait(WaitFn wait) { campaignWait_ = std::move(wait); }
  void TEST_setRandomInt(std::function<int(int, int)> draw) { randomInt_ = std::move(draw); }
  // The current campaign, and putting one in place without starting it. The record is the
  // runner's: read and change it only while the caller holds `locked`, the lock on this
  // runner's core (these hooks take it as the proof the analysis cannot follow from outside).
  std::shared_ptr<Campaign> TEST_campaign(Core::Locked& locked);
  void TEST_setCampaign(Core::Locked& locked, std::shared_ptr<Campaign> c);
  // Makes `stop` the running runner's stop signal, for a runner a test drives on its own thread.
  void TEST_adoptStop(Core::Locked& locked, std::shared_ptr<base::Event> stop);
  // Writes campaign.json as a step of the runner does.
  base::Status TEST_save(Core::Locked& locked) {
    core_.mutex().assertHeld();  // `locked` holds it
    return saveCampaignLocked(locked);
  }
  // Stops the runner as stop() does, without the stopped text and without saving.
  void TEST_stop(Core::Locked& locked) {
    core_.mutex().assertHeld();  // `locked` holds it
    stopCampaignLocked(locked);
  }
  // Starts a runner on the current campaign (REQUIRES: one is set).
  void TEST_start(Core::Locked& locked) {
    core_.mutex().assertHeld();  // `locked` holds it
    startCampaignLocked(locked);
  }

 private:
  // Fires any old runner's stop and starts a new runner. REQUIRES: camp_ set.
  void startCampaignLocked(Core::Locked& locked) REQUIRES(core_.mutex());
  void stopCampaignLocked(Core::Locked& locked) REQUIRES(core_.mutex());
  // Writes campaign.json, or deletes it without a campaign. A failure is logged in the in-app
  // log and returned.
  base::Status saveCampaignLocked(Core::Locked& locked) REQUIRES(core_.mutex());
  // The day's count of sent campaign messages, reset on a new local day.
  long long sentTodayLocked(Core::Locked& locked) REQUIRES(core_.mutex());
  // The configured day ceiling (200 without a setting).
  long long dailyCapLocked(Core::Locked& locked) const REQUIRES(core_.mutex());
  // Today's ceiling for the number: the configured one, lower in the first days of a link.
  long long todayCapLocked(Core::Locked& locked) const REQUIRES(core_.mutex());
  // The ceiling for the current campaign (at most 50 for "safe").
  long long effectiveCapLocked(Core::Locked& locked) const REQUIRES(core_.mutex());
  nlohmann::ordered_json viewLocked(Core::Locked& locked) REQUIRES(core_.mutex());
  // Which of the rules concern `phone` now, for a campaign `campaignID` (empty: a new one; a
  // campaign's own message never makes its recipient recent).
  struct Concerns {
    bool need = false, recent = false, paused = false;
  };
  Concerns concernsLocked(Core::Locked& locked, const std::string& phone,
                          std::string_view campaignID) REQUIRES(core_.mutex());
  // The first reason `leave` leaves `phone` out for, or kNone.
  LeftOut leftOutLocked(Core::Locked& locked, const std::string& phone, const LeaveOut& leave,
                        std::string_view campaignID) REQUIRES(core_.mutex());
  CheckResult checkLocked(Core::Locked& locked, std::string_view numbers, const LeaveOut& leave)
      REQUIRES(core_.mutex());
  // Stops the campaign `c` by itself with `status` (when it is still the one running for
  // `stop`), and saves.
  void pauseByItselfLocked(Core::Locked& locked, const std::shared_ptr<Campaign>& c,
                           std::string status) REQUIRES(core_.mutex());

  bool waitCampaign(base::Duration d, const base::Event& stop, const base::Context& ctx);
  // The wait while WhatsApp is not connected: ten seconds at most, over as soon as it is (a
  // restart or a reconnect goes on sending at once). False when the stop signal or the context
  // ended it.
  bool waitConnected(const base::Event& stop, const base::Context& ctx) EXCLUDES(core_.mutex());
  // Waits until `deadline` by the wall clock, looking at it at least once a minute, so that a
  // machine that slept through the wait resumes on time; waits `span` in all at most, so that a
  // clock set back does not stretch it. False when the stop signal or the context ended it.
  bool waitUntil(const base::Time& deadline, base::Duration span, const base::Event& stop,
                 const base::Context& ctx) EXCLUDES(core_.mutex());
  // Sets the campaign's status unless the runner was stopped or the campaign replaced: a stop
  // sets its own status.
  void setRunnerStatus(const std::shared_ptr<Campaign>& c, const base::Event& stop,
                       std::string text) EXCLUDES(core_.mutex());

  Core& core_;
  Sender& sender_;
  base::TaskGroup& tasks_;
  const std::optional<std::pair<int, int>> pauseOverride_;
  WaitFn campaignWait_;
  std::function<int(int, int)> randomInt_;

  std::shared_ptr<Campaign> camp_ GUARDED_BY(core_.mutex());
  // The running runner's stop signal.
  std::shared_ptr<base::Event> campStop_ GUARDED_BY(core_.mutex());
  // Set while a runner works on the campaign's next recipient outside the mutex, from taking
  // it to recording it; fired when it is done. A runner started meanwhile (stop, then resume)
  // waits for it, so that no recipient is sent twice and none is recorded for another.
  std::shared_ptr<base::Event> busy_ GUARDED_BY(core_.mutex());
};

}  // namespace velkor

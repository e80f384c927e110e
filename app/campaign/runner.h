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

#include "app/campaign/campaign.h"
#include "app/campaign/sender.h"
#include "app/core/core.h"
#include "app/core/tasks.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/thread_annotations.h"
#include "base/chan.h"

namespace velkor {

class CampaignRunner {
 public:
  // `core`, `sender` and `tasks` must outlive the runner; runner threads are `tasks`' own.
  CampaignRunner(Core& core, Sender& sender, Tasks& tasks);

  // The runner loop: works through the current campaign until it ends, is stopped or replaced,
  // or `ctx` ends.
  void runCampaign(const base::Context& ctx, std::shared_ptr<base::Event> stop)
      EXCLUDES(core_.mu);
  // One delivery attempt (lookup and send, 90 s together).
  SendOutcome sendOne(const base::Context& ctx, const std::string& phone, const std::string& text,
                      const std::string& mime, const base::Bytes& image) EXCLUDES(core_.mu);
  // Fires any old runner's stop and starts a new runner. REQUIRES: camp set.
  void startCampaignLocked() REQUIRES(core_.mu);
  void stopCampaignLocked() REQUIRES(core_.mu);
  void setCampaignStatus(std::string text) EXCLUDES(core_.mu);
  // Writes campaign.json, or deletes it without a campaign. A failure is logged in the in-app
  // log and returned.
  base::Status saveCampaignLocked() REQUIRES(core_.mu);
  // Reads campaign.json at launch and resumes a running campaign. A file whose content does not
  // decode or cannot be run is set aside as campaign.json.damaged-<time>, never dropped (it
  // records who already received the message); one that cannot be read at all stays where it
  // is. Either way the campaign does not resume and the in-app log tells the owner.
  void loadCampaign() EXCLUDES(core_.mu);
  // The day's count of sent campaign messages, reset on a new local day.
  long long sentTodayLocked() REQUIRES(core_.mu);
  // The configured day ceiling (200 without a setting).
  long long dailyCap() const REQUIRES(core_.mu);
  // The ceiling for the current campaign (at most 50 for "safe").
  long long effectiveCapLocked() const REQUIRES(core_.mu);

  // Tells the thread-safety analysis that the caller, who locked the core's mutex under another
  // name (app.core->mu), holds the mutex this part's fields are guarded by: they are one
  // mutex. Checks nothing at run time.
  void assertLocked() const ASSERT_CAPABILITY(core_.mu) {}

  std::shared_ptr<Campaign> camp GUARDED_BY(core_.mu);
  // The running runner's stop signal.
  std::shared_ptr<base::Event> campStop GUARDED_BY(core_.mu);

  // The runner's waits and pause draws; tests replace them to run without real time.
  // campaignWait returns false when the stop signal or the context ended the wait.
  std::function<bool(base::Duration, const base::Event&, const base::Context&)> campaignWait;
  std::function<int(int, int)> randomInt;
  // When set, the bounds (whole seconds, inclusive) of every pause after a sent message instead
  // of the speed's: a setting for demonstrations and whole-program tests.
  std::optional<std::pair<int, int>> pauseOverride;

 private:
  bool waitCampaign(base::Duration d, const base::Event& stop, const base::Context& ctx);
  // The wait while WhatsApp is not connected: ten seconds at most, over as soon as it is (a
  // restart or a reconnect goes on sending at once). False when the stop signal or the context
  // ended it.
  bool waitConnected(const base::Event& stop, const base::Context& ctx) EXCLUDES(core_.mu);
  // Waits until `deadline` by the wall clock, looking at it at least once a minute, so that a
  // machine that slept through the wait resumes on time; waits `span` in all at most, so that a
  // clock set back does not stretch it. False when the stop signal or the context ended it.
  bool waitUntil(const base::Time& deadline, base::Duration span, const base::Event& stop,
                 const base::Context& ctx) EXCLUDES(core_.mu);
  // Sets the campaign's status unless the runner was stopped or the campaign replaced: a stop
  // sets its own status.
  void setRunnerStatus(const std::shared_ptr<Campaign>& c, const base::Event& stop,
                       std::string text) EXCLUDES(core_.mu);

  Core& core_;
  Sender& sender_;
  Tasks& tasks_;
  // Set while a runner works on the campaign's next recipient outside the mutex, from taking
  // it to recording it; fired when it is done. A runner started meanwhile (stop, then resume)
  // waits for it, so that no recipient is sent twice and none is recorded for another.
  std::shared_ptr<base::Event> busy_ GUARDED_BY(core_.mu);
};

}  // namespace velkor

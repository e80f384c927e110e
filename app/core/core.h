// The application core: the owner's settings, the assistant's state, the in-app log and the
// status line, all under the application mutex, and saving them. Every change is saved at once:
// code that changes `cfg` or `state` either calls persistLocked (save now) or marks the change
// (markChangedLocked) for the next persistChangedLocked, which the assistant's pass calls.
// Nothing is saved at exit.
//
// Lock order: the application mutex may be held while taking the WhatsApp adapter's mutex,
// never the reverse; it is never held across a network call, a WhatsApp call or a wait.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/state.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace corvane {
struct JID;
}

namespace velkor {

inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr auto kConvRetention = std::chrono::hours(24 * 60);
// How long a conversation state must stay past its retention, as seen by successive saves,
// before it is dropped.
inline constexpr auto kStaleGrace = std::chrono::hours(24);

class Core {
 public:
  // Creates the data folder (0700) if needed and loads config.json and state.json. A file that
  // exists but cannot be read is an error, and is left untouched; one whose content does not
  // decode is damaged: it is set aside (see setAside), the core starts from defaults for it
  // (after a lost state.json, only messages from now on are answered), and `startProblems`
  // tells the owner. `clock` must outlive the core.
  static base::Result<std::unique_ptr<Core>> Open(const std::filesystem::path& dir,
                                                  base::Clock& clock);

  std::filesystem::path configPath() const { return dir / "config.json"; }
  std::filesystem::path statePath() const { return dir / "state.json"; }
  std::filesystem::path ordersPath() const { return dir / "orders.csv"; }
  std::filesystem::path campaignPath() const { return dir / "campaign.json"; }

  // Notes that `cfg` or `state` changed, for the next persistChangedLocked.
  void markChangedLocked() REQUIRES(mu) {
    changed_ = true;
    ++changes_;
  }
  // Counts the changes marked so far (persistLocked marks too): equal counts mean that nothing
  // changed in between.
  std::uint64_t changesLocked() const REQUIRES(mu) { return changes_; }
  // Saves now: prunes conversations untouched for 60 days (once they have been seen so for a
  // day, see pruneLocked), then writes config.json and
  // state.json (each only when its text differs from what was last written). A failure is
  // logged in the in-app log, memory stays as it is, the next save tries again, and the error
  // is returned so that a change the owner made is not confirmed (see saveFailedText).
  base::Status persistLocked() REQUIRES(mu);
  // The same, but encodes nothing unless something was marked changed (or pruned) since the
  // last successful save: the assistant's pass ends with it every 3 seconds.
  base::Status persistChangedLocked() REQUIRES(mu);
  // What the page tells the owner when a change could not be saved: in Arabic, that the data
  // folder could not be written, and where it is.
  std::string saveFailedText() const;
  // Appends an in-app log entry ("info" or "warn"), keeping the newest 200.
  void logLocked(std::string_view level, std::string_view text) REQUIRES(mu);

  // Replaces the assistant's status line.
  void setStatus(std::string text) EXCLUDES(mu);
  // Notes a message this program sends in a chat (a broadcast), so that the assistant never
  // takes it for the owner's.
  void markOwnMessage(const corvane::JID& address, const std::string& text) EXCLUDES(mu);
  // Records a customer's request to stop receiving broadcasts, and saves.
  void addOptOut(const std::string& phone) EXCLUDES(mu);

  base::Time now() const { return clock.now(); }

  // Set by Open, read-only after: what the owner must be told at start (damaged files set
  // aside), in Arabic.
  std::vector<std::string> startProblems;

  const std::filesystem::path dir;
  base::Clock& clock;

  base::Mutex mu;  // the application mutex
  Config cfg GUARDED_BY(mu);
  State state GUARDED_BY(mu);
  std::deque<LogLine> logs GUARDED_BY(mu);  // newest last
  std::string status GUARDED_BY(mu);

 private:
  Core(std::filesystem::path dir, base::Clock& clock);
  void pruneLocked() REQUIRES(mu);

  bool changed_ GUARDED_BY(mu) = false;
  std::uint64_t changes_ GUARDED_BY(mu) = 0;
  // The texts last written, so that an unchanged file is not written again.
  std::string savedConfig_ GUARDED_BY(mu);
  std::string savedState_ GUARDED_BY(mu);
};

}  // namespace velkor

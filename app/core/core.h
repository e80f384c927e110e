// The application core: the owner's settings, the assistant's state, the in-app log and the
// status line, all under the application mutex, and saving them. Every change is saved at once:
// code that changes them through a Core::Locked either calls persist (save now) or marks the
// change (markChanged) for the next persistChanged, which the assistant's pass calls.
// Nothing is saved at exit.
//
// Lock order: the application mutex may be held while taking the WhatsApp adapter's mutex,
// never the reverse; it is never held across a network call, a WhatsApp call or a wait.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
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

class ConvStore;

inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr auto kConvRetention = std::chrono::hours(24 * 60);
// How long a conversation state must stay past its retention, as seen by successive saves,
// before it is dropped.
inline constexpr auto kStaleGrace = std::chrono::hours(24);
// How often saves look for such conversations; at the first save after the start, too.
inline constexpr auto kPruneEvery = std::chrono::hours(1);

class Core {
 public:
  // Creates the data folder (open to this user only) if needed and loads config.json,
  // state.json and conversations.db. A file that exists but cannot be read is an error, and is
  // left untouched; one whose content does not decode is damaged: it is set aside (see
  // base::setAside), the core starts from defaults for it (after a lost state.json or
  // conversations.db, only messages from now on are answered), and `startProblems` tells the
  // owner. Conversations found in state.json (as earlier versions kept them) are moved into
  // conversations.db, keeping the rows already there, and state.json is rewritten without
  // them. `clock` must outlive the core.
  static base::Result<std::unique_ptr<Core>> Open(const std::filesystem::path& dir,
                                                  base::Clock& clock);

  class Change;

  // The application mutex held for a scope: the only way to the settings, the assistant's
  // state, the in-app log and the status line. The references it hands out are valid while it
  // holds the mutex; `unlock` and `lock` let a caller drop it around a network call or a wait.
  class SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(Core& core) ACQUIRE(core.mu_) : core_(core), lock_(core.mu_) {}
    ~Locked() RELEASE() {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

    Config& cfg() {
      core_.mu_.assertHeld();
      return core_.cfg_;
    }
    State& state() {
      core_.mu_.assertHeld();
      return core_.state_;
    }
    const std::deque<LogLine>& logs() {  // newest last
      core_.mu_.assertHeld();
      return core_.logs_;
    }
    std::string& status() {
      core_.mu_.assertHeld();
      return core_.status_;
    }

    // Notes that the settings or the state changed, for the next persistChanged.
    void markChanged() {
      core_.mu_.assertHeld();
      core_.markChangedLocked();
    }
    // Counts the changes marked so far (persist marks too): equal counts mean that nothing
    // changed in between.
    std::uint64_t changes() {
      core_.mu_.assertHeld();
      return core_.changes_;
    }
    // Saves now: prunes conversations untouched for 60 days (once they have been seen so for a
    // day, see pruneLocked), then writes config.json and state.json (each only when its text
    // differs from what was last written) and the conversations changed since the last save.
    // A failure is logged in the in-app log, memory stays as it is, the next save tries again,
    // and the error is returned so that a change the owner made is not confirmed (see
    // saveFailedText).
    base::Status persist() {
      core_.mu_.assertHeld();
      return core_.persistLocked();
    }
    // The same, but encodes nothing unless something was marked changed (or pruned, or a
    // conversation changed) since the last successful save: the assistant's pass ends with it
    // every 3 seconds.
    base::Status persistChanged() {
      core_.mu_.assertHeld();
      return core_.persistChangedLocked();
    }
    // Appends an in-app log entry ("info" or "warn"), keeping the newest 200.
    void log(std::string_view level, std::string_view text) {
      core_.mu_.assertHeld();
      core_.logLocked(level, text);
    }

   private:
    friend class Change;
    Core& core_;
    base::MutexLock lock_;
  };

  // A change the owner asks for, kept only when it is saved. Made on a Locked before anything
  // changes, it remembers the settings, the status line and the parts of the state named with
  // withFloor, withNeeds and withConv; save() persists, and when that fails puts all of them
  // back, so that a change answered "not saved" is neither shown nor written by a later save.
  // One that ends without save() is put back too. The Locked must hold the mutex from the
  // Change's making to its end, and outlive it.
  class Change {
   public:
    explicit Change(Locked& locked);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

    Change& withFloor();
    Change& withNeeds();
    // The conversation's record as it is now, or its absence.
    Change& withConv(const std::string& id);

    // Locked::persist, then the change is kept; on failure it is put back first and the error
    // returned.
    base::Status save();

   private:
    void restore();

    Core& core_;
    bool settled_ = false;
    Config cfg_;
    std::string status_;
    std::optional<base::Time> floor_;
    std::optional<std::vector<Need>> needs_;
    std::vector<std::pair<std::string, std::optional<ConvState>>> convs_;
  };

  // The application mutex, for lock annotations of records that other parts keep under it
  // (GUARDED_BY(core.mutex())); it is taken only through Locked.
  const base::Mutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path configPath() const { return dir_ / "config.json"; }
  std::filesystem::path statePath() const { return dir_ / "state.json"; }
  std::filesystem::path convsPath() const { return dir_ / "conversations.db"; }
  std::filesystem::path ordersPath() const { return dir_ / "orders.csv"; }
  std::filesystem::path campaignPath() const { return dir_ / "campaign.json"; }

  // What the owner must be told at start (damaged files set aside), in Arabic.
  const std::vector<std::string>& startProblems() const { return startProblems_; }

  // What the page tells the owner when a change could not be saved: in Arabic, that the data
  // folder could not be written, and where it is.
  std::string saveFailedText() const;
  // What the page tells the owner when a change that cannot be undone (it already reached
  // WhatsApp) was kept but could not be saved yet: in Arabic, that it holds and is saved by
  // itself once the data folder can be written.
  std::string keptUnsavedText() const;

  // A copy of the settings.
  Config config() const EXCLUDES(mu_);
  // Whether the assistant is switched on.
  bool enabled() const EXCLUDES(mu_);
  // The sealed Gemini key, empty without one.
  std::string sealedKey() const EXCLUDES(mu_);
  // Appends an in-app log entry ("info" or "warn"), keeping the newest 200.
  void log(std::string_view level, std::string_view text) EXCLUDES(mu_);
  // Replaces the assistant's status line.
  void setStatus(std::string text) EXCLUDES(mu_);
  // Switches the assistant off and saves (after unlinking). The switch-off is kept when the save
  // fails, for the unlink cannot be undone: the next save writes it (see keptUnsavedText).
  base::Status switchOff() EXCLUDES(mu_);
  // Notes a message this program sends in a chat (a broadcast), so that the assistant never
  // takes it for the owner's.
  void markOwnMessage(const corvane::JID& address, const std::string& text) EXCLUDES(mu_);
  // A chat kept under `from` goes by `to` from now on (the same customer under the other
  // address): its record and its need move there, joining any kept under `to`. Saved with the
  // next save.
  void moveConv(const std::string& from, const std::string& to) EXCLUDES(mu_);
  // Notes that the WhatsApp account was linked now (LinkedAt), and saves.
  void noteLinked() EXCLUDES(mu_);
  // Whether `user` (a phone number, or the digits of a LID) asked to stop receiving broadcasts.
  bool optedOut(const std::string& user) const EXCLUDES(mu_);
  // Records a customer's request to stop receiving broadcasts, and saves.
  void addOptOut(const std::string& phone) EXCLUDES(mu_);

  base::Time now() const { return clock_.now(); }

  ~Core();

 private:
  Core(std::filesystem::path dir, base::Clock& clock);
  void markChangedLocked() REQUIRES(mu_) {
    changed_ = true;
    ++changes_;
  }
  base::Status persistLocked() REQUIRES(mu_);
  base::Status persistChangedLocked() REQUIRES(mu_);
  void logLocked(std::string_view level, std::string_view text) REQUIRES(mu_);
  void pruneLocked() REQUIRES(mu_);

  const std::filesystem::path dir_;
  base::Clock& clock_;
  // Set by Open, read-only after.
  std::vector<std::string> startProblems_;

  mutable base::Mutex mu_;  // the application mutex
  Config cfg_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_);
  std::deque<LogLine> logs_ GUARDED_BY(mu_);  // newest last
  std::string status_ GUARDED_BY(mu_);
  bool changed_ GUARDED_BY(mu_) = false;
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;
  // The texts last written, so that an unchanged file is not written again.
  std::string savedConfig_ GUARDED_BY(mu_);
  std::string savedState_ GUARDED_BY(mu_);
  std::unique_ptr<ConvStore> convs_ GUARDED_BY(mu_);  // set by Open
  base::Time lastPrune_ GUARDED_BY(mu_);             // zero until the first
};

}  // namespace velkor

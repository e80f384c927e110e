// The self-update: a background check of the maker's update server, the offered update the
// settings screen shows, and the owner's "update now", which downloads the new program file
// next to the installed one, swaps it in, starts it with "--updated" and ends this copy. The
// new copy waits for this one's instance lock and then deletes the previous file.
//
// Only the installed copy updates itself. What is offered must be signed by the maker and newer
// than the running version (see description.h).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/update/description.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace velkor {

class Core;

inline constexpr base::Duration kFirstCheckDelay = std::chrono::seconds(10);
inline constexpr base::Duration kCheckInterval = std::chrono::seconds(890);
inline constexpr base::Duration kCheckTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kInstallTimeout = std::chrono::minutes(5);
inline constexpr base::Duration kExitDelay = std::chrono::milliseconds(200);

struct UpdaterOptions {
  std::string homeBase;        // the update server, without the final "/"
  std::string publicKeyHex;    // the maker's key (validPublicKeyHex); empty: nothing is offered
  std::string trustPEM;        // the only authorities trusted for the server; empty: the system's
  std::string runningVersion;  // empty: kVersion
  std::int64_t maxSize = kMaxUpdateSize;  // the largest program file accepted
  base::Clock* clock = &base::systemClock();
  // The running program file and where the installed one lives; empty: the system's answers.
  std::filesystem::path exe;
  std::filesystem::path installed;
  // How this copy ends after a started update; empty: closeThisCopy().
  std::function<void()> exit;
};

class Updater {
 public:
  using ExitAction = std::function<void()>;

  // `core` (for saving before the hand-over) and `tasks` (which runs the delayed exit) must
  // outlive the updater.
  Updater(Core& core, base::TaskGroup& tasks, UpdaterOptions options);

  // Waits 10 s, checks, then checks every 890 s; returns when `ctx` ends.
  void homeLoop(const base::Context& ctx);

  // One check: GET <homeBase>/latest.json within 30 s. True when the server answered 200 with a
  // readable description; a newer, sound and signed one replaces the offered update, anything
  // else leaves it as it was. Without a key nothing can be offered, and no request is sent.
  bool checkIn(const base::Context& ctx);

  // The offered update, if any, and whether one is being installed.
  std::optional<Update> offered() const EXCLUDES(mu_);
  bool updating() const EXCLUDES(mu_);

  // The owner's press: the offered update, now marked as being installed; nothing when there is
  // none or one is being installed already (the page's second press).
  std::optional<Update> claim() EXCLUDES(mu_);

  // Installs what claim() returned, within `ctx`: updatePath, downloadUpdate, saving the
  // core's state, startUpdate. Clears the mark either way. On failure writes
  // "update to <version>: <error>" to the process log; the offer stays for another try.
  base::Result<ExitAction> install(const base::Context& ctx, const Update& update) EXCLUDES(mu_);

  // Runs `action` 200 ms from now on the task group (time for the answer to reach the page),
  // unless the group stops first.
  void exitSoon(ExitAction action);

  // The file a download goes to: the installed program's path + ".new". Fails with "not
  // running from the installed folder" for any other copy.
  base::Result<std::filesystem::path> updatePath() const;

  // Downloads update.URL into path + ".part" (owner-only, at most 64 MiB + 1 bytes) and renames
  // it to `path` when its SHA-256 is update.SHA256. Fails on a transport error, "download:
  // HTTP <status>", a write error, or "download: checksum mismatch". The ".part" file never
  // stays behind.
  base::Status downloadUpdate(const base::Context& ctx, const Update& update,
                              const std::filesystem::path& path) const;

  // Swaps `newFile` in for the running program and starts it with "--updated"; on a failed
  // start the swap is undone. Returns how this copy is to end.
  base::Result<ExitAction> startUpdate(const std::filesystem::path& newFile) const;

  // Deletes the previous program file (exe + ".old") left by an update: up to 10 tries a second
  // apart, while the copy that ran from it may still be closing. Returns early when `ctx` ends.
  void removeOldVersion(const base::Context& ctx) const;

 private:
  std::filesystem::path exe() const;

  Core& core_;
  base::TaskGroup& tasks_;
  const UpdaterOptions options_;
  const UpdateTrust trust_;
  const base::HTTPClient http_;  // one kept-alive connection to the update server

  mutable base::Mutex mu_;
  std::optional<Update> update_ GUARDED_BY(mu_);
  bool updating_ GUARDED_BY(mu_) = false;
  bool noKeyLogged_ GUARDED_BY(mu_) = false;
  std::string lastIgnored_ GUARDED_BY(mu_);  // why the last description was not offered
};

}  // namespace velkor

// History synchronisation: the chunks of account history the owner's phone hands this device
// after linking, and from time to time later. Each history-sync notification is queued (32
// entries) for one worker task; the worker fetches the chunk (inline, or downloaded as a media
// blob), inflates and decodes it, announces it as a HistorySync event and deletes the blob from
// the media server. What the client itself needs of a chunk (the NCT salt, LID mappings, push
// names, message secrets, privacy tokens, the LID migration time and the companion nonce) is
// stored by a task of its own per chunk, so storing may overlap the next download.
//
// The worker ends after kIdleTimeout without a notification and is started again by the next
// one. The syncer owns its tasks: Close() (or the destructor) ends the worker's waits and joins
// them, so a disconnect of the client never waits for an idle worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "base/timers.h"
#include "corvane/log.h"
#include "corvane/store/device.h"
#include "corvane/types/events.h"

namespace corvane::proto {
class HistorySync;
class HistorySyncNotification;
}  // namespace corvane::proto

namespace corvane::history {

// Notifications waiting for the worker; a notification beyond them waits for room.
inline constexpr std::size_t kQueueSize = 32;
// How long the worker waits for the next notification before it ends.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// The largest chunk accepted once inflated. The phone cuts its history into chunks of a few
// MiB; this leaves ample room above that while keeping a hostile blob (a small deflate stream
// that inflates to gigabytes) from taking the desktop's memory: the inflated bytes and the
// decoded records of one chunk, a few times this size together, stay well within it. Also
// the bound on the downloaded (still compressed) blob.
inline constexpr std::size_t kMaxInflatedSize = std::size_t{64} << 20;

// A chunk that inflates beyond kMaxInflatedSize.
extern const base::Error kErrChunkTooLarge;  // "history sync chunk inflates beyond the limit"

// Inflates a zlib stream, refusing output beyond `limit` bytes. Errors: "failed to prepare to
// decompress: …" for a stream whose header is not zlib's, "failed to decompress: …" for a
// corrupt or truncated stream, kErrChunkTooLarge (wrapped the same way) past the limit.
base::Result<base::Bytes> Inflate(std::span<const std::uint8_t> compressed,
                                  std::size_t limit = kMaxInflatedSize);

// Inflates and decodes one chunk: Inflate's errors, or "failed to unmarshal: …".
base::Result<std::shared_ptr<proto::HistorySync>> DecodeChunk(
    std::span<const std::uint8_t> compressed, std::size_t limit = kMaxInflatedSize);

// What history synchronisation needs of the client.
class Port {
 public:
  virtual ~Port() = default;

  virtual std::shared_ptr<Logger> log() = 0;
  virtual base::Timers& timers() = 0;
  // The device record and its stores.
  virtual std::shared_ptr<Device> device() = 0;
  // The context of the client's own work; the worker and the storage tasks run under it.
  virtual base::Context backgroundContext() = 0;
  // Downloads the notification's blob as media of type "WhatsApp History Keys", at most
  // kMaxInflatedSize bytes.
  virtual base::Result<base::Bytes> download(const base::Context& ctx,
                                             const proto::HistorySyncNotification& n) = 0;
  // Deletes the notification's blob from the media server, with the stored companion nonce.
  virtual base::Status deleteMedia(const base::Context& ctx,
                                   const proto::HistorySyncNotification& n,
                                   const std::string& companionNonce) = 0;
  virtual void dispatchEvent(const Event& event) = 0;
};

class Syncer {
 public:
  // `port` must outlive the syncer.
  explicit Syncer(Port& port);
  // Close().
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Queues a notification for the worker, starting the worker when none runs. Waits while the
  // queue is full; false when the syncer closed first.
  bool Queue(const proto::HistorySyncNotification& n);

  // Fetches, inflates and decodes the chunk of `n` and starts storing what the client keeps of
  // it (on a task of its own, under the background context); returns the decoded chunk without
  // waiting for that. Errors: "failed to download: …", then those of DecodeChunk.
  base::Result<std::shared_ptr<proto::HistorySync>> DownloadAndProcess(
      const base::Context& ctx, const proto::HistorySyncNotification& n);

  // Stores what the client keeps of a decoded chunk, in order: NCT salt, LID mappings, push
  // names (PUSH_NAME chunks) or message secrets and privacy tokens (other chunks), the LID
  // migration time, the companion nonce. Failures are logged, and the next step runs.
  void Store(const base::Context& ctx, const proto::HistorySync& chunk);

  // Imports an encoded LID migration payload: its migration time (when the device has none)
  // and its phone-number-to-LID pairs. A payload that does not decode is logged and dropped.
  void ImportLIDMigration(const base::Context& ctx, const std::string& payload);

  // Ends the worker's waits (a running download is cancelled), refuses new notifications and
  // joins the tasks (storage tasks finish what they started). Not from a task of the syncer.
  void Close();

  // Whether a worker task exists (tests).
  bool TEST_running() const { return running_.load(); }

 private:
  void startWorker();
  void worker();
  void serve();
  void handle(const proto::HistorySyncNotification& n);
  void storeLIDMappings(const base::Context& ctx, const proto::HistorySync& chunk);
  void storePushNames(const base::Context& ctx, const proto::HistorySync& chunk);
  void storeSecretsAndTokens(const base::Context& ctx, const proto::HistorySync& chunk);
  // Sets the device's LID migration time when it has none and `ts` is positive, and saves it.
  void storeLIDMigrationTime(const base::Context& ctx, std::int64_t ts) EXCLUDES(recordMu_);
  void storeCompanionNonce(const base::Context& ctx, const std::string& nonce)
      EXCLUDES(recordMu_);
  std::string companionNonce() EXCLUDES(recordMu_);

  Port& port_;
  std::shared_ptr<Logger> log_;
  // The worker's context, which ends at Close(), and what ends it.
  const std::pair<base::Context, std::function<void()>> closing_;
  const base::Context& ctx_ = closing_.first;
  base::Chan<std::shared_ptr<const proto::HistorySyncNotification>> queue_{kQueueSize};
  std::atomic<bool> running_{false};
  base::TaskGroup tasks_;
  // Serialises changes of the device record's fields written here (LIDMigrationTimestamp,
  // CompanionMetaNonce) and their saving: the storage tasks of two chunks may overlap.
  base::Mutex recordMu_;
};

}  // namespace corvane::history

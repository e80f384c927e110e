// Keeping the account's shared settings: the five collections are fetched from the server
// (a snapshot first, then patches from the stored version), verified and decoded (decode.h),
// their versions, hashes and MAC pairs stored, and their mutations turned into store updates
// (the own push name, contact names, mute, pin and archive) and events. The sync keys come from
// the phone's key shares; a key that is missing is asked of the phone, at most once a day.
//
// Fetches of all collections are serialised by one lock, never held while events are
// dispatched. Key shares and server-sync notifications arrive off the stanza loop.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvane/appstate/decode.h"
#include "corvane/appstate/keys.h"
#include "corvane/binary/node.h"
#include "corvane/iq/requester.h"
#include "corvane/log.h"
#include "corvane/store/device.h"
#include "corvane/types/events.h"

namespace corvane::proto {
class AppStateSyncKeyShare;
class ExternalBlobReference;
class Message;
}  // namespace corvane::proto

namespace corvane::appstate {

// The collections, in the order they are always handled.
inline constexpr std::array<std::string_view, 5> kCollections = {
    "critical_block", "critical_unblock_low", "regular_high", "regular", "regular_low"};

// The server asked this client to wait before fetching the collection again.
extern const base::Error kErrRateLimited;  // "app state fetch is rate limited by the server"

// How long a requested key is not asked for again.
inline constexpr std::chrono::hours kKeyRequestInterval{24};

// What syncing needs of the client: iq requests, the device and its stores, the log and
// clock, events, tasks it owns, media download, and messages to the own phone.
class ClientPort : public Requester {
 public:
  virtual std::shared_ptr<Device> device() = 0;
  virtual std::shared_ptr<Logger> log() = 0;
  virtual base::Time now() = 0;
  virtual base::Context backgroundContext() = 0;
  // Calls the event handlers in order.
  virtual bool DispatchEvent(const Event& event) = 0;
  // False when the client is closing and `fn` does not run.
  virtual bool spawn(std::function<void()> fn) = 0;
  // Downloads and decrypts a blob of the media hosts (type "WhatsApp App State Keys").
  virtual base::Result<base::Bytes> downloadBlob(const base::Context& ctx,
                                                 const proto::ExternalBlobReference& ref) = 0;
  // Sends a message to the own phone as a peer message.
  virtual base::Status sendPeerMessage(const base::Context& ctx, const proto::Message& msg) = 0;
  // The device's push name was set and saved (presence can be announced now).
  virtual void pushNameChanged(const base::Context& ctx) = 0;
};

class Syncer {
 public:
  // `client` must outlive the syncer.
  explicit Syncer(ClientPort& client);

  // Fetches one collection and applies it, then dispatches the events collected. `fullSync`
  // starts over from a snapshot; `onlyIfNotSynced` does nothing for a collection already
  // stored. Errors: kErrRateLimited (wrapped) while a back-off runs, "failed to fetch app state
  // X patches: …", "failed to decode app state X patches: …", a store error.
  base::Status FetchAppState(const base::Context& ctx, const std::string& name, bool fullSync,
                             bool onlyIfNotSynced) EXCLUDES(fetchMu_);

  // The phone's keys: stores each (refusing one whose data differs from the stored key), then
  // fetches the collections, all five when a key answers this client's own request.
  void HandleKeyShare(const base::Context& ctx, const proto::AppStateSyncKeyShare& share);

  // A "server_sync" notification: fetches every collection it names. False when the
  // connection went away midway.
  bool HandleServerSync(const base::Context& ctx, const Node& node);

  // The phone's plain copy of one collection (an encoded SyncdSnapshotRecovery, gzip when
  // `compressed`). Ignored (success) when the stored version is as new or newer; otherwise the
  // collection's stored version, hash and MAC pairs become the copy's and its records are
  // applied as SET mutations, with their events. Errors: "failed to start decompressing: …",
  // "failed to decompress: …", "invalid lthash length: N", a missing key (which is asked of
  // the phone) or a store error. A failure before the copy is stored leaves the collection as
  // it was. Not wired to the receiver yet: the peer-data-operation result in e2e.proto holds only
  // the placeholder resend's answer, not the field carrying this copy and its compression flag.
  base::Status HandleRecovery(const base::Context& ctx, std::span<const std::uint8_t> snapshot,
                              bool compressed) EXCLUDES(fetchMu_);

 private:
  struct PatchList;
  base::Result<PatchList> fetchPatches(const base::Context& ctx, const std::string& name,
                                       std::uint64_t fromVersion, bool snapshot)
      REQUIRES(fetchMu_);
  base::Status storeDecoded(const base::Context& ctx, const std::string& name,
                            const Decoded& decoded);
  void applyMutations(const base::Context& ctx, const std::string& name, bool fullSync,
                      const std::vector<Mutation>& mutations, std::vector<Event>& events);
  void applyMutation(const base::Context& ctx, bool fullSync, const Mutation& m,
                     std::vector<Event>& events);
  base::Error decodeFailed(const std::string& name, bool fullSync, const base::Error& err,
                           const std::vector<base::Bytes>& keyIDs, std::vector<Event>& events);
  void requestMissingKeys(const base::Context& ctx, std::vector<base::Bytes> keyIDs)
      EXCLUDES(requestMu_);

  ClientPort& client_;
  std::shared_ptr<Logger> log_;
  KeyCache keys_;

  base::Mutex fetchMu_;  // one collection at a time
  std::map<std::string, base::Time> backoff_ GUARDED_BY(fetchMu_);

  base::Mutex requestMu_;
  std::map<std::string, base::Time> requested_ GUARDED_BY(requestMu_);  // by lowercase hex ID
};

}  // namespace corvane::appstate

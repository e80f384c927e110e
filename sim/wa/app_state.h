// The owner's phone as the author of the account's app state: its sync keys, shared with the
// linked device in peer messages, and the five collections it writes, one patch per change
// (each mutation encrypted and MACed, the LTHash over the live value MACs kept per collection),
// served to the device's w:sync:app:state queries as a snapshot on the media hosts or as the
// patches after the version asked. Tests switch integrity and service faults on per answer
// and read every answer.
//
// Patches are kept whole; their snapshot and patch MACs are made when served, so a fault spoils
// one answer and the next one is right again. Safe for use from any thread; the change callback
// runs without the object's lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/appstate.pb.h"
#include "sim/wa/app_state_crypto.h"
#include "sim/wa/iq_answers.h"
#include "sim/wa/media_host.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

inline constexpr std::string_view kAppStateXmlns = "w:sync:app:state";
inline constexpr std::string_view kCriticalBlock = "critical_block";
inline constexpr std::string_view kCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view kRegularHigh = "regular_high";
inline constexpr std::string_view kRegular = "regular";
inline constexpr std::string_view kRegularLow = "regular_low";
inline constexpr std::array<std::string_view, 5> kAppStateCollections = {
    kCriticalBlock, kCriticalUnblockLow, kRegularHigh, kRegular, kRegularLow};

// How many patches one answer carries at most unless SetPatchesPerAnswer says otherwise.
inline constexpr int kDefaultPatchesPerAnswer = 20;
// The action version the phone writes into every SyncActionData.
inline constexpr std::int32_t kDefaultActionVersion = 2;

enum class AppStateOp { kSet = 0, kRemove = 1 };

// One mutation as the phone writes it. The index is written as a JSON array of texts; a value
// without a timestamp gets the time of the commit.
struct AppStateMutation {
  AppStateOp op = AppStateOp::kSet;
  std::vector<std::string> index;
  corvane::proto::SyncActionValue value;
  std::int32_t version = kDefaultActionVersion;
};

// Whether a new key goes out with the next key share, or only once a device asks for it.
enum class KeyShare { kAtOnce, kWhenAsked };

struct AppStateKeyInfo {
  base::Bytes id;    // 6 bytes
  base::Bytes data;  // 32 bytes
  std::int64_t timestamp = 0;  // Unix milliseconds
  KeyShare share = KeyShare::kAtOnce;
  bool asked = false;  // a device asked for it
};

// What is wrong with an answer. The integrity faults spoil the first patch of the answer (or the
// snapshot, for kIndexMac, kContentMac and kSnapshotMac when one is sent):
enum class AppStateFault {
  kNone,
  kIndexMac,               // the first record's index blob has a byte flipped
  kContentMac,             // the first record's ciphertext has a byte flipped (its value MAC kept)
  kSnapshotMac,            // the snapshot's `mac` has a byte flipped
  kPatchMac,               // the patch's patchMAC has a byte flipped
  kLTHashValidPatchMac,    // snapshotMAC made over a wrong hash, patchMAC made over that
  kLTHashInvalidPatchMac,  // snapshotMAC made over a wrong hash, patchMAC the right one's
  kUnsolicitedSnapshot,    // a request for patches is answered with a snapshot
  kEmptyExternal,          // the first patch's mutations are an external blob with none in it
  kRateLimited,            // the query is answered with error 429 and `backoff`
};

struct AppStateFaultRule {
  AppStateFault fault = AppStateFault::kNone;
  std::string collection;  // empty: any
  int times = 1;           // answers it hits; -1: until cleared
  int backoffSeconds = 60; // kRateLimited
};

struct PatchOptions {
  // The mutations go to the media hosts as an external blob (SyncdMutations) and the patch
  // carries only its reference.
  bool external = false;
};

// One collection of one w:sync:app:state query, and what was answered.
struct AppStateAnswerRecord {
  std::string collection;
  bool snapshotAsked = false;
  std::optional<std::uint64_t> versionAsked;
  std::optional<std::uint64_t> snapshotVersion;  // a snapshot was sent, of this version
  std::vector<std::uint64_t> patches;            // the versions of the patches sent
  bool hasMore = false;
  AppStateFault fault = AppStateFault::kNone;
  std::optional<int> backoffSeconds;  // refused with 429 and this `backoff`
  std::vector<std::string> problems;  // what was wrong with the query
};

class PhoneAppState {
 public:
  PhoneAppState() = default;
  PhoneAppState(const PhoneAppState&) = delete;
  PhoneAppState& operator=(const PhoneAppState&) = delete;

  // ---- Sync keys. ----
  // A fresh key (random data, the next key ID); it signs every later patch.
  base::Result<AppStateKeyInfo> NewKey(KeyShare share = KeyShare::kAtOnce) EXCLUDES(mu_);
  std::vector<AppStateKeyInfo> Keys() const EXCLUDES(mu_);
  // The key share a linked device gets: every kAtOnce key and every key asked for, making the
  // first key when there is none. A protocol message APP_STATE_SYNC_KEY_SHARE.
  base::Result<corvane::proto::Message> KeyShareMessage() EXCLUDES(mu_);
  // A device asked for these keys (APP_STATE_SYNC_KEY_REQUEST): the request is recorded, the
  // keys held are marked asked, and the share of just those comes back; none when the phone
  // holds none of them.
  std::optional<corvane::proto::Message> AnswerKeyRequest(const std::vector<base::Bytes>& ids)
      EXCLUDES(mu_);
  // The key IDs of every request, in order.
  std::vector<std::vector<base::Bytes>> KeyRequests() const EXCLUDES(mu_);

  // ---- Authoring. ----
  // One patch of `collection`'s next version holding `mutations` in order, under the newest
  // key (made when there is none); returns the version. Then the change callback runs.
  base::Result<std::uint64_t> Commit(std::string_view collection,
                                     std::vector<AppStateMutation> mutations,
                                     PatchOptions options = {}) EXCLUDES(mu_);
  // One mutation each, in the collection the phone keeps it in: the push name in
  // critical_block, contacts in critical_unblock_low, mute in regular_high, pin and archive in
  // regular_low, the NCT salt in regular. `chat` is an address text.
  base::Result<std::uint64_t> SetPushName(std::string name) EXCLUDES(mu_);
  base::Result<std::uint64_t> SetContactName(std::string chat, std::string fullName,
                                             std::string firstName) EXCLUDES(mu_);
  base::Result<std::uint64_t> RemoveContact(std::string chat) EXCLUDES(mu_);
  // `untilMs`: Unix milliseconds, -1 for ever; 0 unmutes.
  base::Result<std::uint64_t> Mute(std::string chat, std::int64_t untilMs) EXCLUDES(mu_);
  base::Result<std::uint64_t> Pin(std::string chat, bool pinned) EXCLUDES(mu_);
  base::Result<std::uint64_t> Archive(std::string chat, bool archived) EXCLUDES(mu_);
  base::Result<std::uint64_t> SetNctSalt(base::Bytes salt) EXCLUDES(mu_);
  base::Result<std::uint64_t> RemoveNctSalt() EXCLUDES(mu_);

  std::uint64_t Version(std::string_view collection) const EXCLUDES(mu_);
  LTHash Hash(std::string_view collection) const EXCLUDES(mu_);
  // Runs after every commit with the collection and its new version.
  void OnChange(std::function<void(const std::string&, std::uint64_t)> callback) EXCLUDES(mu_);

  // ---- Serving. ----
  void SetPatchesPerAnswer(int n) EXCLUDES(mu_);
  // Rules are tried in the order given; each collection of an answer meets at most one.
  void Fail(AppStateFaultRule rule) EXCLUDES(mu_);
  void ClearFaults() EXCLUDES(mu_);
  // The answer to a w:sync:app:state iq. Snapshots and external mutations are stored on
  // `media` (null: such answers are an error 501). A collection at version 0 is answered with
  // neither snapshot nor patches.
  IqOutcome Answer(const Stanza& iq, MediaHost* media) EXCLUDES(mu_);
  std::vector<AppStateAnswerRecord> Answers() const EXCLUDES(mu_);

 private:
  struct Record {
    corvane::proto::SyncdRecord record;
    base::Bytes valueMac;
  };
  struct Patch {
    std::uint64_t version = 0;
    base::Bytes keyID;
    std::vector<std::pair<AppStateOp, Record>> mutations;
    LTHash hashAfter;
    bool external = false;
  };
  struct Collection {
    std::uint64_t version = 0;
    LTHash hash;
    std::map<base::Bytes, Record> live;  // by index MAC
    std::vector<Patch> patches;
  };
  base::Result<AppStateKeyInfo> newKeyLocked(KeyShare share) REQUIRES(mu_);
  const AppStateKeyInfo* keyLocked(const base::Bytes& id) const REQUIRES(mu_);
  AppStateFaultRule takeFault(const std::string& collection) REQUIRES(mu_);
  // One <collection> of an answer; `record` gets what was asked, sent and wrong.
  base::Result<Stanza> answerCollection(const Stanza& asked, MediaHost* media,
                                        AppStateAnswerRecord& record) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::vector<AppStateKeyInfo> keys_ GUARDED_BY(mu_);
  std::vector<std::vector<base::Bytes>> keyRequests_ GUARDED_BY(mu_);
  std::map<std::string, Collection, std::less<>> collections_ GUARDED_BY(mu_);
  std::function<void(const std::string&, std::uint64_t)> onChange_ GUARDED_BY(mu_);
  int patchesPerAnswer_ GUARDED_BY(mu_) = kDefaultPatchesPerAnswer;
  std::vector<AppStateFaultRule> faults_ GUARDED_BY(mu_);
  std::vector<AppStateAnswerRecord> answers_ GUARDED_BY(mu_);
};

// <notification from=server id t type="server_sync"><collection name version/></notification>.
Stanza ServerSyncNotification(const std::string& id, std::int64_t t, std::string_view collection,
                              std::uint64_t version);

}  // namespace velkor::sim::wa

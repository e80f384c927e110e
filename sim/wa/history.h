// The owner's phone as the producer of the account's history: it builds history chunks (the
// conversations with their recent messages and secrets, push names, phone-number-to-LID
// mappings, and the account values the phone hands over once), compresses each with zlib, and
// either carries the result inline in a historySyncNotification or encrypts it as "WhatsApp
// History Keys", stores it on the media host (deletable with an encrypted handle and the
// companion secret) and points to it. The notification, or a LID migration payload, goes to
// the linked device as the phone's protocol message. It records the hist_sync receipts the
// device sends for them.
//
// Safe for use from any thread; no lock of its own is held while it calls its ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"
#include "sim/wa/media_host.h"
#include "sim/wa/peer_messages.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

using HistorySyncType = corvane::proto::HistorySync::HistorySyncType;

inline constexpr std::string_view kHistSyncReceiptType = "hist_sync";
inline constexpr std::uint64_t kDefaultBombSize = std::uint64_t{200} << 20;

struct HistoryMessage {
  std::string id;
  bool fromMe = false;
  std::string keyParticipant;  // the key's `participant` (groups)
  std::string participant;     // the record's own `participant`
  std::string text;
  std::int64_t t = 0;
  base::Bytes secret;          // `messageSecret`; empty: none
};

struct HistoryConversation {
  std::string id;  // the chat's address text
  std::vector<HistoryMessage> messages;
  base::Bytes tcToken;  // empty: none
  std::uint64_t tcTokenTimestamp = 0;
  std::uint64_t tcTokenSenderTimestamp = 0;
};

struct HistoryPushName {
  std::string id;  // the contact's address text
  std::string name;
};

struct HistoryLIDMapping {
  std::string pn;   // address texts
  std::string lid;
};

// One chunk as the phone means it; BuildHistorySync gives its record.
struct HistoryChunk {
  HistorySyncType type = corvane::proto::HistorySync::RECENT;
  std::uint32_t chunkOrder = 1;
  std::uint32_t progress = 100;
  std::vector<HistoryConversation> conversations;
  std::vector<HistoryPushName> pushNames;
  std::vector<HistoryLIDMapping> lidMappings;
  std::optional<std::int64_t> lidMigrationTime;  // globalSettings' chatDbLidMigrationTimestamp
  std::string companionNonce;                    // empty: none
  base::Bytes nctSalt;                           // empty: none
};

// A contact as the phone's history knows it.
struct HistoryPeer {
  std::string phone;
  std::string lid;
  std::string pushName;
};

corvane::proto::HistorySync BuildHistorySync(const HistoryChunk& chunk);

// What a chunk of `type` typically holds, over `peers` (at least one) and the own account
// `ownPhone`:
//   PUSH_NAME: every peer's push name by phone-number address, and one "-" (a peer without a
//     name the phone shows);
//   INITIAL_BOOTSTRAP: conversations (below), every peer's LID mapping (the first one's phone
//     number on the legacy user server), the NCT salt, the companion nonce, the LID migration
//     time;
//   RECENT, FULL, ON_DEMAND, RECENT_CONVERSATIONS_ON_DEMAND: conversations;
//   NON_BLOCKING_DATA: the LID mappings, the NCT salt and the companion nonce;
//   INITIAL_STATUS_V3, NO_HISTORY, MESSAGE_ACCESS_STATUS: nothing besides the type.
// The conversations: one per peer on its phone-number address (the first on its LID address
// instead), each with a message from the peer and one from the own account, both with message
// secrets, and the peer's privacy token; and a group whose messages name their sender by the
// key's participant (one) and by the record's participant (the other).
HistoryChunk SampleHistoryChunk(HistorySyncType type, const std::vector<HistoryPeer>& peers,
                                const std::string& ownPhone);

// What is wrong with a chunk's blob, on purpose.
enum class ChunkFault {
  kNone,
  kNotZlib,        // the record's bytes uncompressed: no zlib header
  kTruncatedZlib,  // the compressed stream cut in half: it never ends
  // The record followed by an unknown field of ChunkOptions::bombSize zero bytes, compressed
  // (about 1/1000 of the inflated size): decodes as the chunk only when fully inflated.
  kZipBomb,
  kNotHistorySync,  // compressed bytes that inflate but do not decode (a field cut short)
};

enum class ChunkCarrier { kUploaded, kInline };

struct ChunkOptions {
  ChunkCarrier carrier = ChunkCarrier::kUploaded;
  ChunkFault fault = ChunkFault::kNone;
  std::uint64_t bombSize = kDefaultBombSize;
  bool withEncHandle = true;  // uploaded: an `encHandle` (made up) in the notification
  SendOptions send;           // the receiver, the message id
};

// The blob of a chunk: its record compressed with zlib, with the fault applied.
base::Result<base::Bytes> ChunkBlob(const corvane::proto::HistorySync& record, ChunkFault fault,
                                    std::uint64_t bombSize = kDefaultBombSize);

// A chunk the phone sent.
struct SentChunk {
  SentMessage message;
  corvane::proto::HistorySyncNotification notification;
  corvane::proto::HistorySync record;
  base::Bytes blob;                   // the compressed bytes, before encryption
  std::optional<StoredMedia> stored;  // uploaded: where it lies on the media host
  // Uploaded with a handle: the companion secret its delete must carry (the nonce of an
  // earlier chunk), none when it must carry none.
  std::optional<std::string> companionSecret;
};

// A LID migration: phone numbers and their LIDs, as decimal user parts.
struct LIDMigration {
  struct Pair {
    std::uint64_t pn = 0;
    std::uint64_t assignedLid = 0;
    std::uint64_t latestLid = 0;  // 0: not sent
  };
  std::vector<Pair> pairs;
  std::uint64_t migrationTime = 0;  // 0: not sent
  bool undecodable = false;         // the encoded payload is bytes that do not decode
  SendOptions send;
};

// A hist_sync receipt the device sent.
struct HistSyncReceipt {
  int connection = 0;
  Stanza stanza;
  std::optional<std::size_t> chunk;   // index into Chunks() of the chunk it names
  std::vector<std::string> problems;  // what is wrong with it
};

class PhoneHistory {
 public:
  struct Ports {
    std::function<MediaHost*()> media;  // null: no media host
    std::function<base::Result<SentMessage>(const corvane::proto::Message&, const SendOptions&)>
        sendPeer;
  };
  explicit PhoneHistory(Ports ports) : ports_(std::move(ports)) {}

  // Builds, compresses, uploads (or inlines) and sends one chunk.
  base::Result<SentChunk> SendChunk(const HistoryChunk& chunk, const ChunkOptions& options = {})
      EXCLUDES(mu_);
  // The protocol message with a lidMigrationMappingSyncMessage.
  base::Result<SentMessage> SendLIDMigration(const LIDMigration& migration) EXCLUDES(mu_);

  std::vector<SentChunk> Chunks() const EXCLUDES(mu_);
  std::vector<HistSyncReceipt> Receipts() const EXCLUDES(mu_);
  bool WaitReceipts(const std::function<bool(const std::vector<HistSyncReceipt>&)>& pred,
                    std::chrono::nanoseconds timeout) const EXCLUDES(mu_);

  // A receipt of type hist_sync from a client's connection (the service hands it over).
  void TakeReceipt(int connection, const Stanza& receipt) EXCLUDES(mu_);

 private:
  void changed() EXCLUDES(mu_);

  const Ports ports_;
  mutable base::Mutex mu_;
  std::vector<SentChunk> chunks_ GUARDED_BY(mu_);
  std::vector<HistSyncReceipt> receipts_ GUARDED_BY(mu_);
  std::string lastNonce_ GUARDED_BY(mu_);  // the newest companion nonce a sent chunk carried
  std::shared_ptr<base::Event> changed_ GUARDED_BY(mu_) = std::make_shared<base::Event>();
};

}  // namespace velkor::sim::wa

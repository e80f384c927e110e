// Receiving: message stanzas become Message events, once each. The stanza's attributes are
// read, its ciphertexts decrypted with the Signal Protocol inside one database transaction per
// ciphertext (together with the decrypted-event buffer, so a redelivered stanza is never shown
// twice and a failed decryption writes nothing), the padding removed, the content decoded and
// its wrappers taken off; control content (group keys, the own phone's protocol messages) is
// acted on; and the server gets its acknowledgement or delivery receipt. Receipt stanzas become
// Receipt events.
//
// Everything here runs on the client's handler loop, one stanza at a time; acknowledgements,
// receipts and name updates go out on tasks of the client's.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvane/binary/node.h"
#include "corvane/message/info.h"
#include "corvane/message/port.h"
#include "corvane/types/events.h"

namespace corvane::proto {
class Message;
class HistorySyncNotification;
class PeerDataOperationRequestResponseMessage;
class AppStateSyncKeyShare;
}  // namespace corvane::proto

namespace corvane::message {

// A ciphertext whose message was already decrypted and handled (its plaintext is gone from the
// event buffer).
extern const base::Error kErrAlreadyProcessed;  // "event was already processed"
// A ciphertext whose message is being handled right now, by a handler that outlived its
// connection: the redelivery is left alone, neither shown nor receipted, so that the first
// handler's outcome decides what the server hears.
extern const base::Error kErrBeingHandled;  // "event is being handled"

// Acknowledgement error codes.
inline constexpr int kAckUnparsable = 487;       // the stanza could not be parsed
inline constexpr int kAckNoEnc = 488;            // no enc child could be handled
inline constexpr int kAckBadPayload = 491;       // the plaintext is not a Message
inline constexpr int kAckBotUndecryptable = 495;

// Removes the wrappers of evt.RawMessage into evt.Message, setting the flags; DeviceSentMeta
// goes into evt.Info.
void Unwrap(events::Message& evt);

class Receiver {
 public:
  explicit Receiver(ClientPort& client);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // ---- settings, set before connecting ----
  // A changed identity of a peer is trusted (the old one dropped) when it sends a prekey
  // message.
  std::atomic<bool> AutomaticIdentityTrust{true};
  // Send acknowledgements and receipts inline instead of on tasks (tests).
  std::atomic<bool> SynchronousAck{false};

  // ---- what later layers plug in; unset ones are logged and skipped ----
  // Asks the sender to send an undecryptable message again.
  std::function<void(const base::Context&, const Node& stanza, const MessageInfo& info,
                     bool includeKeys)>
      SendRetryReceipt;
  // Sends a message to the own phone as a peer message (placeholder resend requests).
  std::function<base::Status(const base::Context&, const proto::Message&)> SendPeerMessage;
  // Takes a history-sync notification from the own phone (the notice is receipted here).
  std::function<void(const proto::HistorySyncNotification&)> HistorySyncNotice;
  // Takes the encoded LID migration payload of a protocol message from the own phone.
  std::function<void(const base::Context&, const std::string& payload)> LIDMigrationPayload;
  // App-state recovery snapshots from the phone; false: handling failed.
  std::function<bool(const base::Context&,
                     const proto::PeerDataOperationRequestResponseMessage&)>
      AppStateRecovery;
  // Takes the phone's app-state keys (on a task of the client's); when unset they are stored
  // here and AppStateKeysReceived is called.
  std::function<void(const base::Context&, const proto::AppStateSyncKeyShare&)> AppStateKeyShare;
  // Called after app-state keys from the phone were stored.
  std::function<void(const std::vector<base::Bytes>& keyIDs)> AppStateKeysReceived;
  // A contact asked for a message again (a receipt of type "retry").
  std::function<void(const base::Context&, const events::Receipt&, const Node& stanza)>
      RetryReceiptReceived;

  // ---- entries of the client's stanza dispatcher ----
  void HandleEncryptedMessage(const base::Context& ctx, const Node& node);
  void HandleReceipt(const base::Context& ctx, const Node& node);

  // A receipt of a protocol message to the own account ("hist_sync", "peer_msg"). Nothing is
  // sent for an empty id.
  base::Status SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id,
                                          const std::string& type);

  // Drops event-buffer entries old enough that no redelivery can come for them.
  void DeleteOldBufferedHashes(const base::Context& ctx);

 private:
  class HandlingClaim;
  struct Decrypted;
  struct Walk;

  OwnAddresses own();
  void background(std::function<void()> fn);
  void sendAck(const Node& node, int error);
  void sendMessageReceipt(const MessageInfo& info, const Node& node);
  void storeLIDPNMapping(const base::Context& ctx, const JID& first, const JID& second);
  void updatePushName(const base::Context& ctx, std::shared_ptr<const MessageInfo> info);
  void decryptMessages(const base::Context& ctx, MessageInfo info, const Node& node);
  void handlePlaintextMessage(const base::Context& ctx, const MessageInfo& info,
                              const Node& node);
  void handleUnavailable(const base::Context& ctx, const MessageInfo& info, const Node& node,
                         const Node& unavailable);
  JID decryptionAddress(const base::Context& ctx, MessageInfo& info);
  void migrateSessions(const base::Context& ctx, const JID& pn, const JID& lid);
  // Decrypts `enc` with `decrypt` inside one database transaction with the event buffer: a
  // ciphertext seen before gives its kept plaintext (or kErrAlreadyProcessed once handled); a
  // new one is decrypted, unpadded and kept. A failure writes nothing. The result holds the
  // ciphertext as being handled until it is destroyed; meanwhile the same ciphertext gives
  // kErrBeingHandled.
  base::Result<Decrypted> decryptBuffered(
      const base::Context& ctx, const Node& enc, base::Time serverTime,
      const std::function<base::Result<base::Bytes>(const StoreContext&, const base::Bytes&)>&
          decrypt);
  base::Result<Decrypted> decryptDM(const base::Context& ctx, const Node& enc, const JID& from,
                                    bool isPreKey, base::Time serverTime);
  base::Result<Decrypted> decryptGroup(const base::Context& ctx, const Node& enc,
                                       const JID& chat, const JID& from, base::Time serverTime);
  void clearBuffered(const base::Context& ctx, const Decrypted& d);
  // False when an event handler (or the protocol-message handling) failed.
  bool handleDecryptedMessage(const base::Context& ctx, const MessageInfo& info,
                              std::shared_ptr<proto::Message> msg, int retryCount);
  void storeMessageSecret(const base::Context& ctx, const MessageInfo& info,
                          const proto::Message& msg);
  void handleSenderKeyDistribution(const base::Context& ctx, const MessageInfo& info,
                                   const proto::Message& msg);
  bool handleProtocolMessage(const base::Context& ctx, const MessageInfo& info,
                             const proto::Message& msg);
  void storeAppStateKeys(const base::Context& ctx, const proto::Message& msg);
  bool handlePlaceholderResendResponse(
      const base::Context& ctx, const proto::PeerDataOperationRequestResponseMessage& resp);
  void requestPlaceholderResend(const base::Context& ctx, const MessageInfo& info);
  void decryptionFailed(const base::Context& ctx, const MessageInfo& info, const Node& node,
                        const Node& enc, const base::Error& err, bool hadDirectMessage);

  ClientPort& client_;
  std::shared_ptr<Logger> log_;
  // Ciphertexts whose plaintext a handler holds. Handlers of two connections can overlap (a
  // slow one is left running when its connection ends), so this is shared between them.
  base::Mutex handlingMu_;
  std::set<Hash32> handling_ GUARDED_BY(handlingMu_);
};

}  // namespace corvane::message

// Sending: one end-to-end message to a chat, encrypted for every device of the recipient and
// every other device of the own account, in one stanza the server fans out; then the wait for
// the server's acknowledgement. Peer messages go to the own phone only.
//
// One send at a time per client: the send lock is held from the device lookup to the server's
// acknowledgement, so sessions, prekeys and the recent-messages ring are never raced by two
// sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/timers.h"
#include "corvane/binary/node.h"
#include "corvane/iq/tracker.h"
#include "corvane/log.h"
#include "corvane/message/info.h"
#include "corvane/message/recent.h"
#include "corvane/signal/signal.h"
#include "corvane/store/device.h"
#include "corvane/types/events.h"

namespace corvane::proto {
class Message;
}

namespace corvane::message {

// The recipient has no WhatsApp account (its LID could not be found).
extern const base::Error kErrRecipientNotOnWhatsApp;  // "recipient is not on WhatsApp"
extern const base::Error kErrRecipientADJID;  // "message recipient must be a user JID with no device part"
extern const base::Error kErrMessageTimedOut;   // "timed out waiting for message send response"
extern const base::Error kErrServerReturnedError;  // "server returned error"
extern const base::Error kErrUnknownServer;        // "can't send message to unknown server"
extern const base::Error kErrNoSignalSession;  // "can't encrypt message for device: no signal session established"

inline constexpr std::chrono::seconds kDefaultSendTimeout{75};

struct SendOptions {
  std::string ID;  // empty: generated
  // How long to wait for the server's acknowledgement: 0 → kDefaultSendTimeout, negative → no
  // limit.
  std::chrono::nanoseconds Timeout{0};
  // A peer message to the own devices (may name a device).
  bool Peer = false;
};

struct SendResult {
  base::Time Timestamp;  // the server's
  std::string ID;
  std::int64_t ServerID = 0;  // newsletters only
};

// What sending needs of the client and its other layers.
class SendPort {
 public:
  virtual ~SendPort() = default;

  virtual std::shared_ptr<Device> device() = 0;
  virtual std::shared_ptr<Logger> log() = 0;
  virtual base::Timers& timers() = 0;
  virtual bool DispatchEvent(const Event& event) = 0;

  // ---- the connection ----
  // Writes `node`, whose "id" names its answer (the server's ack), and returns the wait for it.
  virtual base::Result<std::unique_ptr<iq::Pending>> SendRequest(const base::Context& ctx,
                                                                 const Node& node) = 0;
  // Writes a stanza that expects no answer.
  virtual base::Status SendNode(const base::Context& ctx, const Node& node) = 0;

  // ---- other layers ----
  // Prekey bundles of the devices; failures are logged and left out.
  virtual std::map<JID, signal::PreKeyBundle> fetchPreKeys(const base::Context& ctx,
                                                           const std::vector<JID>& devices) = 0;
  virtual base::Result<std::vector<JID>> getUserDevices(const base::Context& ctx,
                                                        const std::vector<JID>& accounts) = 0;
  // The LID the server knows for a phone-number account (empty when none).
  virtual base::Result<JID> fetchLID(const base::Context& ctx, const JID& pn) = 0;
  virtual void forgetDevices(const JID& account) = 0;
  virtual bool qualifiesForTokens(const JID& to) = 0;
  virtual base::Result<std::optional<base::Bytes>> tokenFor(const base::Context& ctx,
                                                            const JID& to) = 0;
  virtual std::optional<base::Bytes> csTokenFor(const base::Context& ctx, const JID& to) = 0;
  virtual bool shouldIssueToken(const base::Context& ctx, const JID& to) = 0;
  virtual void issueTokenInBackground(const JID& to, base::Time issuedAt) = 0;
  virtual std::string participantListHash(const std::vector<JID>& devices) = 0;
};

// "3EB0" and 18 upper-case hexadecimal digits: the first 9 bytes of the SHA-256 of the time
// (Unix seconds, 8 bytes big-endian), the own user with "@c.us" when known, and 16 random
// bytes.
std::string GenerateMessageID(const std::optional<JID>& own, base::Time now);

// The stanza `type` of a message ("text", "media", "reaction", "poll") and its media type
// ("image", "ptt", ...; empty for none), looked up through the wrappers.
std::string MessageStanzaType(const proto::Message& msg);
std::string MessageMediaType(const proto::Message& msg);
// The `edit` attribute of a message (empty for none).
std::string MessageEditAttribute(const proto::Message& msg);

class Sender {
 public:
  explicit Sender(SendPort& client);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // A changed identity of a peer found in a prekey bundle is trusted (the old one dropped).
  std::atomic<bool> AutomaticIdentityTrust{true};

  std::string GenerateMessageID();
  base::Result<SendResult> SendMessage(const base::Context& ctx, const JID& to,
                                       const proto::Message& msg, SendOptions options = {});
  // A message to the own phone (placeholder resends and the like).
  base::Result<SendResult> SendPeerMessage(const base::Context& ctx, const proto::Message& msg);

  RecentMessages& Recent() { return recent_; }

  // ---- retry receipts ----
  // Asks the sender of an undecryptable stanza to send it again: at most four receipts per
  // message (fewer when the stanza is already a resend), with fresh prekey material from the
  // second on, or from the first when `forceKeys` (a group key that never came).
  void SendRetryReceipt(const base::Context& ctx, const Node& stanza, const MessageInfo& info,
                        bool forceKeys);
  // Sends a message of the recent-messages ring again to the device that asked for it with a
  // retry receipt: at most nine times per message and device. Messages no longer in the ring
  // cannot be sent again ("couldn't find message %s").
  base::Status HandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt,
                                  const Node& node);

 private:
  struct Prepared;
  struct Built;

  base::Result<Built> buildDirect(const base::Context& ctx, const Prepared& p,
                                  const proto::Message& msg);
  base::Result<Built> buildPeer(const base::Context& ctx, const Prepared& p,
                                const proto::Message& msg);
  // One `to` child per device (those that cannot be encrypted for are left out and logged),
  // and whether any prekey message is among them.
  base::Result<std::pair<std::vector<Node>, bool>> encryptForDevices(
      const base::Context& ctx, const std::vector<JID>& devices, const std::string& id,
      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ownPlaintext,
      const AttrMap& encAttrs);
  base::Result<std::pair<Node, bool>> encryptForDevice(const StoreContext& ctx,
                                                       std::span<const std::uint8_t> plaintext,
                                                       const JID& to,
                                                       const signal::PreKeyBundle* bundle,
                                                       bool hasSession, const AttrMap& encAttrs);
  base::Result<Node> deviceIdentityNode();

  // Whether to build a new session with `device` for a retry receipt that brought no keys.
  std::optional<std::string> shouldRecreateSession(const base::Context& ctx, int retryCount,
                                                   const JID& device);

  SendPort& client_;
  std::shared_ptr<Logger> log_;
  base::Mutex sendMu_;
  RecentMessages recent_;

  base::Mutex retryMu_;
  // Retry receipts sent per message id.
  std::map<std::string, int> outgoingRetries_ GUARDED_BY(retryMu_);
  // Resend requests handled per requesting device and message id.
  std::map<std::pair<JID, std::string>, int> incomingRetries_ GUARDED_BY(retryMu_);
  // When fresh prekeys were last fetched for a device because of a retry receipt.
  std::map<JID, base::Time> recreated_ GUARDED_BY(retryMu_);
};

}  // namespace corvane::message

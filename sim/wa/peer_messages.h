// The `message` stanzas the service delivers to a client's device on behalf of the stand-in's
// peers: one-to-one from a contact (by phone number, LID or hosted address), group and status
// messages with their sender keys, newsletter posts in plain text, the owner's phone's copies
// of what it sent and its peer protocol messages, placeholders for unavailable messages, and the
// faults a test switches on per send. Pure building: the service delivers and tracks them
// (wa_service.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/proto/e2e.pb.h"
#include "sim/wa/peers.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

// What goes wrong with one send, on purpose.
enum class MessageFault {
  kNone,
  // One byte of the content's ciphertext flipped (the message's MAC, or the group message's
  // signature, no longer matches).
  kCorruptCiphertext,
  // A session built afresh whose prekey message never went out: its normal message is sent as
  // "msg", so the client finds no session for it (or, when it has one with this device, not
  // the right one). The contact keeps the new session; its next message is a "pkmsg" again.
  kMsgWithoutSession,
  // Correct Signal around a padding whose first byte is wrong.
  kBadPadding,
  // Correct Signal and padding around bytes that do not decode as a Message.
  kNotProtobuf,
  // Two `enc`: the message as usual, then a second ciphertext (the next message of the chain,
  // or the group message) whose bytes are corrupt.
  kSecondEncFails,
  // A stanza with neither `enc` nor `unavailable`.
  kNoEnc,
};

struct SendOptions {
  // The receiving companion device (a phone-number address with its device); none: the only
  // companion the service knows.
  std::optional<StanzaAddress> to;
  std::uint16_t device = 0;               // which of the sender's devices sends
  AddressForm from = AddressForm::kPN;
  // The other address of the sender: `sender_lid` / `sender_pn` one-to-one, `participant_pn` /
  // `participant_lid` in groups and status (always on the plain servers, without device).
  bool withAlt = true;
  std::string id;                         // empty: made up
  std::string pushName;                   // `notify`; empty: the contact's push name, if any
  std::string type = "text";
  std::string mediaType;                  // `mediatype` on every `enc` when set
  std::optional<std::int64_t> t;          // Unix seconds; none: now
  std::optional<int> retryCount;          // `count` on the content `enc`
  std::string decryptFail;                // `decrypt-fail` on every `enc` when set
  MessageFault fault = MessageFault::kNone;
  std::string encType;                    // replaces the content `enc`'s type (e.g. "frobmsg")
  // Groups and status: whether the sender key goes along (a "pkmsg"/"msg" `enc` first). None:
  // with the device's first message in that group to that receiver.
  std::optional<bool> withSenderKey;
  // Own messages (the phone's copies): `peer_recipient_pn` / `peer_recipient_lid` as given.
  std::optional<StanzaAddress> recipientAlt;
  // One-to-one: the session with the receiver is built from this bundle first (a resend answering
  // a retry receipt that carried keys).
  std::optional<PreKeyBundle> bundle;
  // Appended after the `enc` children (a `verified_name`, a `meta`, a `bot`, ...).
  std::vector<Stanza> extraChildren;
};

struct NewsletterOptions {
  std::optional<StanzaAddress> to;
  std::string id;
  std::int64_t serverId = 1;            // `server_id`
  std::optional<std::int64_t> t;
  std::string type = "text";
  // A `meta` child with both attributes when either is set (missing one written as 0).
  std::optional<std::int64_t> editTimeMs;      // `msg_edit_t`, milliseconds
  std::optional<std::int64_t> originalTime;    // `original_msg_t`, seconds
};

// A prekey message a stanza carries: once the client receipted the stanza (delivery, not
// retry), the sender's session counts as answered.
struct PreKeySent {
  std::shared_ptr<Contact> sender;
  std::uint16_t device = 0;
  StanzaAddress remote;
  base::Bytes baseKey;
};

struct BuiltMessage {
  Stanza stanza;
  std::vector<PreKeySent> preKeys;
};

// The receiving device as a sender sees it: its address (by phone number, with device) and its
// LID address, under which the senders keep their sessions with it.
struct Receiver {
  StanzaAddress pn;
  StanzaAddress lid;
};

// A message the service delivered, or holds for delivery, to a client's device.
struct SentMessage {
  std::string id;
  StanzaAddress to;     // the receiving device, by phone-number address with its device
  Stanza stanza;        // exactly what went out, or waits
  bool queued = false;  // the device had no logged-in connection when it was sent
};

// A message id as the stand-in makes them up: 20 upper-case hexadecimal digits.
std::string NewMessageID();

base::Result<BuiltMessage> BuildDirectMessage(const std::shared_ptr<Contact>& sender,
                                              const Receiver& to,
                                              const corvane::proto::Message& content,
                                              const SendOptions& options);
// A group (`group` is the group's user on g.us) or the status feed (`group` empty).
base::Result<BuiltMessage> BuildGroupMessage(const std::string& group,
                                             const std::shared_ptr<Contact>& sender,
                                             const Receiver& to,
                                             const corvane::proto::Message& content,
                                             const SendOptions& options);
// The owner's phone's copy of a message it sent to `chat`: a deviceSentMessage.
base::Result<BuiltMessage> BuildFromPhone(const std::shared_ptr<Contact>& phone,
                                          const Receiver& to, const StanzaAddress& chat,
                                          const corvane::proto::Message& content,
                                          const SendOptions& options);
// A protocol message from the phone to its own devices (`category` "peer").
base::Result<BuiltMessage> BuildPeerMessage(const std::shared_ptr<Contact>& phone,
                                            const Receiver& to,
                                            const corvane::proto::Message& content,
                                            const SendOptions& options);
Stanza BuildNewsletterPost(const std::string& newsletter, const corvane::proto::Message& content,
                           const NewsletterOptions& options);
// A one-to-one message that only says it is unavailable: <unavailable type="..."/>, no `enc`.
Stanza BuildUnavailable(const Contact& sender, const std::string& unavailableType,
                        const SendOptions& options);

}  // namespace velkor::sim::wa

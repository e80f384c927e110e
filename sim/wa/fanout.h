// What the service does with a `message` stanza a client's device sends: it splits the stanza
// into the copy for each device (the `to` children of `participants`, or the direct `enc` of a
// peer message or a single-device resend), has each device that a stand-in peer plays decrypt
// its copy, and checks the stanza the way the service and the receiving devices would: every
// device of the recipient and of the own account (except the sender) has exactly one copy, no
// copy goes to a device that does not exist, the own devices get the deviceSentMessage form,
// `device-identity` is there exactly when a copy is a prekey message and carries valid
// signatures, the trusted-contact token the recipient issued comes along, and the stanza's
// `type` and `mediatype` fit the content. Pure logic: the service answers and records
// (wa_service.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/proto/e2e.pb.h"
#include "sim/wa/accounts.h"
#include "sim/wa/stanza.h"
#include "sim/wa/x25519.h"

namespace velkor::sim::wa {

// One device's copy of a message a client sent.
struct DeliveryCopy {
  StanzaAddress device;  // as the client named it
  std::string encType;   // as the `enc` said: "pkmsg", "msg", ...
  // What the device decrypted: padding removed, the Message decoded.
  std::optional<corvane::proto::Message> message;
  std::string error;     // why there is no message: the decryption's error, or no peer plays it
  bool own = false;      // a device of the sender's own account
};

// The fault a test switched on for the acknowledgement of a send.
enum class AckFault {
  kNone,
  kDelayed,         // the ack waits AckFaultOptions::delay (the connection's other stanzas too)
  kWithheld,        // no ack at all
  kError,           // the ack carries `error` = AckFaultOptions::error
  kWrongPhash,      // the ack's `phash` is not the hash of the device list
  kDropConnection,  // the message is taken, then the connection is dropped before the ack
};

// A message a client's device sent, as the service took it.
struct Delivery {
  int connection = 0;
  std::string id;
  StanzaAddress to;       // the chat as the stanza named it
  StanzaAddress sender;   // the sending device, by phone-number address
  bool peer = false;      // `category` "peer": for the own phone only
  Stanza stanza;          // as it first arrived
  std::vector<DeliveryCopy> copies;
  // What was wrong, one line each; empty for a faultless send.
  std::vector<std::string> problems;
  bool deviceIdentity = false;        // the stanza had a `device-identity`
  std::optional<base::Bytes> tctoken;
  std::optional<base::Bytes> cstoken;
  // The hash of the device list the service knows for this send: the recipient's devices and
  // every device of the own account (the sender's included), in the address form of `to`.
  // Empty for a peer message and a single-device resend.
  std::string phash;
  // A single-device resend (one direct `enc`, no `participants`, not a peer message): the `enc`'s
  // `count` and the stanza's `device_fanout` ("false" outside groups, checked).
  bool resend = false;
  std::optional<int> retryCount;
  std::string deviceFanout;
  AckFault ackFault = AckFault::kNone;
  std::optional<Stanza> ack;  // the last ack sent for it
  int resends = 0;            // how often the same stanza came again (it was not delivered again)
};

// What a peer made of the copy for its device.
struct PeerDecryption {
  base::Result<corvane::proto::Message> message;
  // The identity key the peer now holds for the sender (after a "pkmsg": the one it carried).
  std::optional<CurveKey> senderIdentity;
};

// The parties of one send, as the service knows them.
struct FanoutParties {
  StanzaAddress sender;     // the sending device, by phone-number address with its device
  StanzaAddress senderLID;  // the same device's LID address, under which peers keep sessions
  std::optional<CurveKey> senderIdentity;  // the identity key the device uploaded
  AccountInfo own;          // the sender's account
  CurveKey accountKey{};    // the own account's identity key, which signs its devices
  // The account of the stanza's `to`; none when the service knows no such account.
  std::optional<AccountInfo> recipient;
  // The trusted-contact token the recipient issued to the own account, if any.
  std::optional<base::Bytes> expectedToken;
  // Decrypts the copy for a device (given by phone-number address with device) at the peer
  // that plays it; none when no peer plays that device.
  std::function<std::optional<PeerDecryption>(const StanzaAddress& device, std::string_view type,
                                              std::span<const std::uint8_t> ciphertext)>
      decrypt;
};

// Takes the stanza apart, has the peers decrypt and checks it all. Never fails: what is wrong is
// in Delivery::problems. `connection`, `ackFault`, `ack` and `resends` are the caller's.
Delivery CheckFanout(const Stanza& message, const FanoutParties& parties);

// Checks a serialised signed device identity as a receiving device must: the account signature
// by `accountKey` over 06 00 (06 05 for a hosted device) | details | `deviceIdentity`, the
// device signature by `deviceIdentity` over 06 01 | details | `deviceIdentity` | `accountKey`,
// and an `accountSignatureKey`, when present, equal to `accountKey`. The error says what failed.
base::Status CheckDeviceIdentity(std::span<const std::uint8_t> signedIdentity,
                                 const CurveKey& accountKey, const CurveKey& deviceIdentity);

}  // namespace velkor::sim::wa

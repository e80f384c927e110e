// Who sent a message, where, and what the service said about it: the facts read from a message
// stanza's attributes and children, shared by received messages, receipts and history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "corvane/types/jid.h"

namespace corvane {

// One recipient of an own message to a broadcast list, under both of its addresses.
struct BroadcastRecipient {
  JID LID;
  JID PN;
  friend bool operator==(const BroadcastRecipient&, const BroadcastRecipient&) = default;
};

struct MessageSource {
  // The conversation: the group, broadcast list or newsletter; for a one-to-one chat the other
  // account (without device part).
  JID Chat;
  // The sending device (with its device part).
  JID Sender;
  // Sent by this account, from another of its devices.
  bool IsFromMe = false;
  // The chat is a group or a broadcast list.
  bool IsGroup = false;
  // The stanza's addressing mode ("lid", "pn" or empty).
  std::string AddressingMode;
  // The sender's other address (phone number for a LID, LID for a phone number); empty if
  // unknown.
  JID SenderAlt;
  // For own messages in a one-to-one chat: the chat's other address.
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  // "<sender> in <chat>" for log lines ("<sender>" alone when the chat is the sender's).
  std::string SourceString() const;
  friend bool operator==(const MessageSource&, const MessageSource&) = default;
};

struct MsgBotInfo {
  std::string EditType;
  std::string EditTargetID;
  base::Time EditSenderTimestampMS;
  std::string ClientThreadID;
  friend bool operator==(const MsgBotInfo&, const MsgBotInfo&) = default;
};

struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
  friend bool operator==(const MsgMetaInfo&, const MsgMetaInfo&) = default;
};

// A business's verified name as the stanza carried it. The certificate stays encoded: the
// service's certificate record is not modelled here, so its details are not read.
struct VerifiedName {
  base::Bytes Certificate;
  std::string VerifiedLevel;
  std::int64_t Version = 0;
  std::int64_t HostStorage = 0;
  std::int64_t ActualActors = 0;
  base::Time PrivacyModeTS;
  friend bool operator==(const VerifiedName&, const VerifiedName&) = default;
};

// Set when the content came inside the own phone's copy of a message it sent.
struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
  friend bool operator==(const DeviceSentMeta&, const DeviceSentMeta&) = default;
};

struct MessageInfo : MessageSource {
  std::string ID;
  std::int64_t ServerID = 0;  // newsletters only
  std::string Type;           // "text", "media", "reaction", ...
  std::string PushName;       // the sender's display name
  base::Time Timestamp;       // the server's
  std::string Category;       // "peer" between the own devices
  bool Multicast = false;
  std::string MediaType;
  std::string Edit;
  MsgBotInfo BotInfo;
  MsgMetaInfo MetaInfo;
  std::string StanzaTag;  // "message", "status" or "appdata"
  std::optional<corvane::VerifiedName> VerifiedName;
  std::optional<corvane::DeviceSentMeta> DeviceSentMeta;
  friend bool operator==(const MessageInfo&, const MessageInfo&) = default;
};

}  // namespace corvane

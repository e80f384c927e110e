// The events the client reports to the program's event handlers: the connection's life, login
// refusals, keep-alive trouble, the offline-delivery announcements, and the linking of a fresh
// device by QR code. Later layers add their own events to Event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "corvane/types/jid.h"
#include "corvane/types/message.h"

namespace corvane {

struct Node;
namespace proto {
class Message;
class SyncActionValue;
class StarAction;
class DeleteMessageForMeAction;
class ClearChatAction;
class DeleteChatAction;
class MarkChatAsReadAction;
class UserStatusMuteAction;
class UnarchiveChatsSetting;
class LabelEditAction;
class LabelAssociationAction;
class HistorySync;
class HistorySyncNotification;
}

// Why the server refused a login or unlinked the device. Text form: "%d: %s".
struct ConnectFailureReason {
  int Code = 0;

  static constexpr int kLoggedOut = 401;
  static constexpr int kTempBanned = 402;
  static constexpr int kMainDeviceGone = 403;
  static constexpr int kClientOutdated = 405;
  static constexpr int kUnknownLogout = 406;
  static constexpr int kBadUserAgent = 409;
  static constexpr int kCATExpired = 413;
  static constexpr int kCATInvalid = 414;
  static constexpr int kInternalServerError = 500;
  static constexpr int kServiceUnavailable = 503;

  std::string String() const;
  // 401, 403 and 406: the device was unlinked and its data must go.
  bool IsLoggedOut() const;
  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;
};

// Why an account was temporarily banned. Text form: "%d: %s".
struct TempBanReason {
  int Code = 0;
  std::string String() const;
  friend bool operator==(const TempBanReason&, const TempBanReason&) = default;
};

namespace events {

// Login accepted and the steps after it done.
struct Connected {};
// The connection dropped unexpectedly; a reconnect follows when enabled.
struct Disconnected {};
// The device was unlinked and its stored data deleted.
struct LoggedOut {
  bool OnConnect = false;
  ConnectFailureReason Reason;
};
// The same device connected elsewhere; this client stops.
struct StreamReplaced {};
// The server asked for a fresh login and automatic login reconnect is disabled.
struct ManualLoginReconnect {};
// Login refused: the account is temporarily banned.
struct TemporaryBan {
  TempBanReason Code;
  std::chrono::seconds Expire{0};
  // "You've been temporarily banned: %v. The ban expires in %v" (no second sentence without an
  // expiry).
  std::string String() const;
};
// Login refused for another reason that automatic reconnection does not heal.
struct ConnectFailure {
  ConnectFailureReason Reason;
  std::string Message;
  std::shared_ptr<const Node> Raw;
};
// Login refused: the client's version is no longer accepted (reason 405).
struct ClientOutdated {
  ConnectFailureReason Reason{ConnectFailureReason::kClientOutdated};
};
// A stream error the client does not know.
struct StreamError {
  std::string Code;
  std::shared_ptr<const Node> Raw;
};
// A keep-alive got no answer.
struct KeepAliveTimeout {
  int ErrorCount = 0;
  base::Time LastSuccess;
};
// A keep-alive succeeded after failures.
struct KeepAliveRestored {};
// The server announces the items it queued while the client was away.
struct OfflineSyncPreview {
  int Total = 0;
  int AppDataChanges = 0;
  int Messages = 0;
  int Notifications = 0;
  int Receipts = 0;
};
// The server delivered every queued item.
struct OfflineSyncCompleted {
  int Count = 0;
};
// The phone scanned the QR code but cannot link devices.
struct QRScannedWithoutMultidevice {};

// The server's references for linking, each already made into the text of one QR code.
struct QR {
  std::vector<std::string> Codes;
};

// What the phone tells a device it links: its ClientPairingProps, each field only when sent.
struct ClientPairingProps {
  std::optional<bool> IsChatDbLidMigrated;
  std::optional<bool> IsSyncdPureLidSession;
  std::optional<bool> IsSyncdSnapshotRecoveryEnabled;
  std::optional<bool> IsHsThumbnailSyncEnabled;
  std::optional<base::Bytes> SubscriptionSyncPayload;
  friend bool operator==(const ClientPairingProps&, const ClientPairingProps&) = default;
};

// The owner scanned a code and this device is linked and stored; a login follows.
struct PairSuccess {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  ClientPairingProps Props;
};

// Linking failed after a scan; the server was told why and the connection was closed.
struct PairError {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  ClientPairingProps Props;
  base::Error Error = base::Error("");
};

// The server asked for a new linking secret; the QR codes still shown carry the old one.
struct RotateADVSecret {
  std::string OldSecret;  // standard base64
  std::string NewSecret;
};

// A chat message, decrypted, with its wrappers removed.
struct Message {
  MessageInfo Info;
  // The content after unwrapping; never null in a dispatched event.
  std::shared_ptr<const proto::Message> Message;
  // Which wrappers were removed.
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  // The id of the placeholder-resend request that produced this event; empty for live messages.
  std::string UnavailableRequestID;
  // How many times the sender has sent it again (the enc's count).
  int RetryCount = 0;
  // Newsletters only.
  struct NewsletterMessageMeta {
    base::Time EditTS;
    base::Time OriginalTS;
  };
  std::optional<NewsletterMessageMeta> NewsletterMeta;
  // The decoded content before unwrapping.
  std::shared_ptr<const proto::Message> RawMessage;
};

// A message that arrived but could not be read; the sender is asked to send it again.
struct UndecryptableMessage {
  MessageInfo Info;
  // The server sent only a placeholder (no ciphertext), or the group key has not arrived.
  bool IsUnavailable = false;
  std::string UnavailableType;
  // The decrypt-fail attribute (e.g. "hide": the sender asks not to show a placeholder).
  std::string DecryptFailMode;
};

// Messages were delivered, read or played (Type empty: delivered).
struct Receipt {
  MessageSource Source;
  std::vector<std::string> MessageIDs;
  base::Time Timestamp;
  std::string Type;
  JID MessageSender;
};

// A contact's identity key changed (Implicit: this client found out itself while decrypting).
struct IdentityChange {
  corvane::JID JID;
  base::Time Timestamp;
  bool Implicit = false;
};

struct PushName {
  corvane::JID JID;
  corvane::JID JIDAlt;
  std::shared_ptr<const MessageInfo> Message;
  std::string OldPushName;
  std::string NewPushName;
};

struct BusinessName {
  corvane::JID JID;
  std::shared_ptr<const MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};

// A chunk of the account's history from the owner's phone, decoded; what the client keeps of
// it is stored by then or soon after.
struct HistorySync {
  std::shared_ptr<const proto::HistorySync> Data;
  std::shared_ptr<const proto::HistorySyncNotification> Notification;
};

// A contact is typing or recording in a chat, or stopped.
struct ChatPresence {
  MessageSource Source;
  std::string State;  // "composing" or "paused" (others are passed on as they came)
  std::string Media;  // "audio" while recording; empty otherwise
};

// A contact came online or went away.
struct Presence {
  corvane::JID From;
  bool Unavailable = false;
  base::Time LastSeen;  // zero when not given
};


// ---- app state: the account's settings the phone shares ----
// Every event of a mutation carries whether it came from a full sync of its collection.

// A SET mutation of app state, as it came.
struct AppState {
  std::vector<std::string> Index;
  std::shared_ptr<const proto::SyncActionValue> Action;
};
// The account's own push name changed.
struct PushNameSetting {
  base::Time Timestamp;
  std::string Name;
  bool FromFullSync = false;
};
// A contact's name in the owner's address book; empty names when removed.
struct Contact {
  corvane::JID JID;
  base::Time Timestamp;
  std::string FirstName;
  std::string FullName;
  bool Removed = false;
  bool FromFullSync = false;
};
// A chat muted (until MutedUntil, zero when unmuted), pinned or archived.
struct Mute {
  corvane::JID JID;
  base::Time Timestamp;
  bool Muted = false;
  base::Time MutedUntil;
  bool FromFullSync = false;
};
struct Pin {
  corvane::JID JID;
  base::Time Timestamp;
  bool Pinned = false;
  bool FromFullSync = false;
};
struct Archive {
  corvane::JID JID;
  base::Time Timestamp;
  bool Archived = false;
  bool FromFullSync = false;
};
// A message starred or unstarred. Sender is the author in a group chat and zero otherwise.
// Action points into the mutation's action value and shares its lifetime.
struct Star {
  corvane::JID ChatJID;
  corvane::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  base::Time Timestamp;
  std::shared_ptr<const proto::StarAction> Action;
  bool FromFullSync = false;
};
// A message deleted for this account only; the same message address as Star.
struct DeleteForMe {
  corvane::JID ChatJID;
  corvane::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  base::Time Timestamp;
  std::shared_ptr<const proto::DeleteMessageForMeAction> Action;
  bool FromFullSync = false;
};
// A chat's messages cleared, the chat deleted, marked read or unread, or a contact's status
// updates muted.
struct ClearChat {
  corvane::JID JID;
  base::Time Timestamp;
  std::shared_ptr<const proto::ClearChatAction> Action;
  bool FromFullSync = false;
};
struct DeleteChat {
  corvane::JID JID;
  base::Time Timestamp;
  std::shared_ptr<const proto::DeleteChatAction> Action;
  bool FromFullSync = false;
};
struct MarkChatAsRead {
  corvane::JID JID;
  base::Time Timestamp;
  std::shared_ptr<const proto::MarkChatAsReadAction> Action;
  bool FromFullSync = false;
};
struct UserStatusMute {
  corvane::JID JID;
  base::Time Timestamp;
  std::shared_ptr<const proto::UserStatusMuteAction> Action;
  bool FromFullSync = false;
};
// The account's setting whether a new message takes its chat out of the archive.
struct UnarchiveChatsSetting {
  base::Time Timestamp;
  std::shared_ptr<const proto::UnarchiveChatsSetting> Action;
  bool FromFullSync = false;
};
// A label created, renamed or deleted.
struct LabelEdit {
  std::string LabelID;
  base::Time Timestamp;
  std::shared_ptr<const proto::LabelEditAction> Action;
  bool FromFullSync = false;
};
// A label put on or taken off a chat, or one message of a chat.
struct LabelAssociationChat {
  corvane::JID JID;
  std::string LabelID;
  base::Time Timestamp;
  std::shared_ptr<const proto::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationMessage {
  corvane::JID JID;
  std::string LabelID;
  std::string MessageID;
  base::Time Timestamp;
  std::shared_ptr<const proto::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
// A full sync of a collection ended at Version.
struct AppStateSyncComplete {
  std::string Name;
  std::uint64_t Version = 0;
};
// A collection could not be synced (the next sync may heal it).
struct AppStateSyncError {
  std::string Name;
  bool FullSync = false;
  base::Error Error{""};
};

}  // namespace events

using Event =
    std::variant<events::Connected, events::Disconnected, events::LoggedOut,
                 events::StreamReplaced, events::ManualLoginReconnect, events::TemporaryBan,
                 events::ConnectFailure, events::ClientOutdated, events::StreamError,
                 events::KeepAliveTimeout, events::KeepAliveRestored, events::OfflineSyncPreview,
                 events::OfflineSyncCompleted, events::QRScannedWithoutMultidevice, events::QR,
                 events::PairSuccess, events::PairError, events::RotateADVSecret,
                 events::Message, events::UndecryptableMessage, events::Receipt,
                 events::IdentityChange, events::PushName, events::BusinessName,
                 events::ChatPresence, events::Presence, events::AppState,
                 events::PushNameSetting, events::Contact, events::Mute, events::Pin,
                 events::Archive, events::Star, events::DeleteForMe, events::ClearChat,
                 events::DeleteChat, events::MarkChatAsRead, events::UserStatusMute,
                 events::UnarchiveChatsSetting, events::LabelEdit, events::LabelAssociationChat,
                 events::LabelAssociationMessage, events::AppStateSyncComplete, events::AppStateSyncError,
                 events::HistorySync>;

// The event's type name ("events.Connected"), for log lines.
std::string EventTypeName(const Event& event);

}  // namespace corvane

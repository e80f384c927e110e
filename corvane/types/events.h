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

namespace corvane {

struct Node;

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

}  // namespace events

using Event =
    std::variant<events::Connected, events::Disconnected, events::LoggedOut,
                 events::StreamReplaced, events::ManualLoginReconnect, events::TemporaryBan,
                 events::ConnectFailure, events::ClientOutdated, events::StreamError,
                 events::KeepAliveTimeout, events::KeepAliveRestored, events::OfflineSyncPreview,
                 events::OfflineSyncCompleted, events::QRScannedWithoutMultidevice, events::QR,
                 events::PairSuccess, events::PairError, events::RotateADVSecret>;

// The event's type name ("events.Connected"), for log lines.
std::string EventTypeName(const Event& event);

}  // namespace corvane

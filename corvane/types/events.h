// The events the client reports to the program's event handlers: the connection's life, login
// refusals, keep-alive trouble and the offline-delivery announcements. Later layers add their
// own events to Event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/time.h"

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

}  // namespace events

using Event =
    std::variant<events::Connected, events::Disconnected, events::LoggedOut,
                 events::StreamReplaced, events::ManualLoginReconnect, events::TemporaryBan,
                 events::ConnectFailure, events::ClientOutdated, events::StreamError,
                 events::KeepAliveTimeout, events::KeepAliveRestored, events::OfflineSyncPreview,
                 events::OfflineSyncCompleted, events::QRScannedWithoutMultidevice>;

// The event's type name ("events.Connected"), for log lines.
std::string EventTypeName(const Event& event);

}  // namespace corvane

#include "corvane/types/events.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace corvane {

std::string ConnectFailureReason::String() const {
  // This text stays for codes without a case, including named ones: 500 gives "500: unknown
  // error".
  std::string_view text = "unknown error";
  switch (Code) {
    case kLoggedOut: text = "logged out from another device"; break;
    case kTempBanned: text = "account temporarily banned"; break;
    case kMainDeviceGone: text = "primary device was logged out"; break;
    case kClientOutdated: text = "client is out of date"; break;
    case kUnknownLogout: text = "logged out for unknown reason"; break;
    case kBadUserAgent: text = "client user agent was rejected"; break;
    case kCATExpired: text = "messenger crypto auth token has expired"; break;
    case kCATInvalid: text = "messenger crypto auth token is invalid"; break;
    default: break;
  }
  return fmt::format("{}: {}", Code, text);
}

bool ConnectFailureReason::IsLoggedOut() const {
  // A temporary ban (402) is not a logout, so the stored device is kept.
  return Code == kLoggedOut || Code == kMainDeviceGone || Code == kUnknownLogout;
}

// An unlisted code still shows its number: 105 has no case and gets the general terms-of-service
// text.
std::string TempBanReason::String() const {
  std::string_view text = "you may have violated the terms of service (unknown error)";
  switch (Code) {
    case 101:
      text = "you sent too many messages to people who don't have you in their address books";
      break;
    case 102: text = "too many people blocked you"; break;
    case 103:
      text = "you created too many groups with people who don't have you in their address books";
      break;
    case 104: text = "you sent the same message to too many people"; break;
    case 106: text = "you sent too many messages to a broadcast list"; break;
    default: break;
  }
  return fmt::format("{}: {}", Code, text);
}

namespace events {
std::string TemporaryBan::String() const {
  // Zero means no expiry is known. Code 104 then gives "You've been temporarily banned: 104: you
  // sent the same message to too many people".
  if (Expire.count() == 0) return fmt::format("You've been temporarily banned: {}", Code.String());
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}", Code.String(),
                     base::formatDuration(Expire));
}
}  // namespace events

std::string MessageSource::SourceString() const {
  // When sender and chat are the same address, it is printed once.
  if (Sender != Chat) return fmt::format("{} in {}", Sender.String(), Chat.String());
  return Chat.String();
}

std::string EventTypeName(const Event& event) {
  static constexpr std::array<std::string_view, std::variant_size_v<Event>> kNames = {
      "Connected",        "Disconnected",   "LoggedOut",           "StreamReplaced",
      "ManualLoginReconnect", "TemporaryBan", "ConnectFailure",    "ClientOutdated",
      "StreamError",      "KeepAliveTimeout", "KeepAliveRestored", "OfflineSyncPreview",
      "OfflineSyncCompleted", "QRScannedWithoutMultidevice", "QR", "PairSuccess",
      "PairError",        "RotateADVSecret", "Message", "UndecryptableMessage", "Receipt",
      "IdentityChange",   "PushName",       "BusinessName", "ChatPresence",   "Presence",
      "AppState",         "PushNameSetting", "Contact", "Mute", "Pin", "Archive",
      "Star",             "DeleteForMe",    "ClearChat", "DeleteChat", "MarkChatAsRead",
      "UserStatusMute",   "UnarchiveChatsSetting", "LabelEdit", "LabelAssociationChat",
      "LabelAssociationMessage",
      "AppStateSyncComplete", "AppStateSyncError", "HistorySync"};
  return fmt::format("*events.{}", kNames[event.index()]);
}

}  // namespace corvane

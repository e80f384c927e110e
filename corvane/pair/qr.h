// Linking a fresh device by QR code: what the program reads from the QR channel, the text of
// each code, and the errors of a failed link.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "corvane/service.h"

namespace corvane::pair {

// What the QR channel reports, in QRChannelItem::Event.
inline constexpr std::string_view kQRCode = "code";
inline constexpr std::string_view kQRSuccess = "success";
inline constexpr std::string_view kQRTimeout = "timeout";
inline constexpr std::string_view kQRError = "error";
inline constexpr std::string_view kQRUnexpectedState = "err-unexpected-state";
inline constexpr std::string_view kQRClientOutdated = "err-client-outdated";
inline constexpr std::string_view kQRScannedWithoutMultidevice = "err-scanned-without-multidevice";

// How long the first of a full set of codes is shown, and every other code.
inline constexpr std::chrono::seconds kFirstCodeTimeout{60};
inline constexpr std::chrono::seconds kCodeTimeout{20};
// A full set: the first of this many codes gets kFirstCodeTimeout.
inline constexpr std::size_t kFullQRSet = 6;
inline constexpr std::size_t kQRChannelSize = 8;
inline constexpr std::size_t kRotateQueueSize = 4;

struct QRChannelItem {
  std::string Event;  // one of the constants above
  std::string Code;   // kQRCode: the text to show as a QR code
  std::chrono::nanoseconds Timeout{0};  // kQRCode: how long the code is valid
  std::optional<base::Error> Error;     // kQRError: why linking failed
};

// A protobuf that did not decode or encode during linking. Text "message: cause". The cause is
// kept in the payload: As<PairProtoError>()->ProtoErr.
struct PairProtoError {
  std::string Message;
  base::Error ProtoErr;
  std::string text() const;
};
// The store refused what linking had to save; the cause is As<PairDatabaseError>()->DBErr.
struct PairDatabaseError {
  std::string Message;
  base::Error DBErr;
  std::string text() const;
};
// The two as error values.
base::Error MakePairProtoError(std::string message, base::Error cause);
base::Error MakePairDatabaseError(std::string message, base::Error cause);

// Which kind of client the phone is told it links, one character. The first that applies of:
// `override` (a setting, unset in this program) when non-empty; the platform type of the device
// properties; the user agent's platform; else "0". The two platforms are given by their names
// in the schema ("CHROME", "WEB", ...).
std::string QRClientType(std::string_view override, std::string_view devicePlatformType,
                         std::string_view userAgentPlatform);
// The same for the payload this client registers with (an encoded registration ClientPayload);
// this program's values (UNKNOWN, WEB) give "9". "0" when the payload does not decode.
std::string QRClientTypeOfPayload(std::string_view override,
                                  std::span<const std::uint8_t> registrationPayload);

// The text of the QR code for one reference of the server:
// https://<short-link host>/settings/linked_devices#ref,noise,identity,adv,type (keys in standard
// base64).
std::string MakeQRText(const ServiceConfig& service, std::string_view ref,
                       std::span<const std::uint8_t> noisePub,
                       std::span<const std::uint8_t> identityPub,
                       std::span<const std::uint8_t> advSecret, std::string_view clientType);

}  // namespace corvane::pair

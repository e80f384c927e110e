/*
 * Builds the text the phone scans and decides which one-character client type goes into it, and
 * wraps failed linking steps as typed errors. QRClientTypeOfPayload decodes the registration
 * payload into two platform names and hands them to QRClientType, whose answer is meant as the
 * last field for MakeQRText. The functions share no state, so they may be called in any order and
 * from any thread.
 */
#include "corvane/pair/qr.h"

#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "corvane/proto/client_payload.pb.h"

namespace corvane::pair {

std::string PairProtoError::text() const { return fmt::format("{}: {}", Message, ProtoErr); }
std::string PairDatabaseError::text() const { return fmt::format("{}: {}", Message, DBErr); }

base::Error MakePairProtoError(std::string message, base::Error cause) {
  return base::Error::Typed(PairProtoError{std::move(message), std::move(cause)});
}

base::Error MakePairDatabaseError(std::string message, base::Error cause) {
  return base::Error::Typed(PairDatabaseError{std::move(message), std::move(cause)});
}

std::string QRClientType(std::string_view override, std::string_view devicePlatformType,
                         std::string_view userAgentPlatform) {
  if (!override.empty()) return std::string(override);
  static constexpr std::pair<std::string_view, std::string_view> kByDevice[] = {
      {"CHROME", "1"}, {"EDGE", "2"},   {"FIREFOX", "3"}, {"IE", "4"},
      {"OPERA", "5"},  {"SAFARI", "6"}, {"UWP", "8"},     {"ANDROID_PHONE", "e"},
  };
  // Names match exactly, and the device is looked up before the user agent: CHROME with WEB gives
  // "1", not "9". A name missing from the table falls through to the user agent.
  for (const auto& [name, type] : kByDevice)
    if (name == devicePlatformType) return std::string(type);
  if (userAgentPlatform == "WEB") return "9";
  if (userAgentPlatform == "MACOS") return "c";
  return "0";
}

std::string QRClientTypeOfPayload(std::string_view override,
                                  std::span<const std::uint8_t> registrationPayload) {
  if (!override.empty()) return std::string(override);
  proto::ClientPayload payload;
  if (!payload.ParseFromArray(registrationPayload.data(),
                              static_cast<int>(registrationPayload.size()))) {
    return "0";
  }
  std::string device;
  proto::DeviceProps props;
  // Missing or undecodable properties leave the device name empty, so the user agent's platform
  // still decides; only a broken outer payload ends in "0" at once.
  if (payload.devicepairingdata().has_deviceprops() &&
      props.ParseFromString(payload.devicepairingdata().deviceprops()) &&
      props.has_platformtype()) {
    device = proto::DeviceProps::PlatformType_Name(props.platformtype());
  }
  std::string agent;
  if (payload.useragent().has_platform()) {
    agent = proto::ClientPayload::UserAgent::Platform_Name(payload.useragent().platform());
  }
  return QRClientType(override, device, agent);
}

std::string MakeQRText(const ServiceConfig& service, std::string_view ref,
                       std::span<const std::uint8_t> noisePub,
                       std::span<const std::uint8_t> identityPub,
                       std::span<const std::uint8_t> advSecret, std::string_view clientType) {
  // Commas separate the fields, and standard base64 contains none, so the keys cannot shift them.
  // The reference and client type go in unescaped.
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", service.ShortLinkHost,
                     ref, base::base64Encode(noisePub), base::base64Encode(identityPub),
                     base::base64Encode(advSecret), clientType);
}

}  // namespace corvane::pair

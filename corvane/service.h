// The WhatsApp service's own constants, in one place. A ServiceConfig value carries them into
// the client so that tests and the demo can point it at the local stand-in instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

// ---- Addresses and dictionary entries of the service (identifiers, stanza codec) ----
// These are protocol text, not settings: the token dictionaries and every peer depend on them,
// so they are compile-time constants and no ServiceConfig can change them.
inline constexpr std::string_view DefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view GroupServer = "g.us";
inline constexpr std::string_view LegacyUserServer = "c.us";
inline constexpr std::string_view HiddenUserServer = "lid";
inline constexpr std::string_view BroadcastServer = "broadcast";
inline constexpr std::string_view NewsletterServer = "newsletter";
inline constexpr std::string_view BotServer = "bot";
inline constexpr std::string_view MessengerServer = "msgr";
inline constexpr std::string_view InteropServer = "interop";
inline constexpr std::string_view HostedServer = "hosted";
inline constexpr std::string_view HostedLIDServer = "hosted.lid";
// Media hosts as the token dictionary holds them.
inline constexpr std::string_view MediaHost = "mmg.whatsapp.net";
inline constexpr std::string_view MediaFallbackHost = "mmg-fallback.whatsapp.net";
// Web addresses and the public API key that appear as double-byte dictionary entries. The key
// is not a credential of this program; it is only ever compared with stanza text.
inline constexpr std::string_view OTPCopyURL = "https://www.whatsapp.com/otp/copy/";
inline constexpr std::string_view OTPCodeURL = "https://www.whatsapp.com/otp/code";
inline constexpr std::string_view DictionaryAccessKey = "AIzaSyDR5yfaG7OG8sMTUj8kfQEb8T9pN8BM6Lk";
// ---- end of addresses and dictionary entries ----

struct ServiceConfig {
  // (filled in by the identifier, codec and transport modules)

  // ---- Noise transport: root of the server's certificate chain ----
  // The Curve25519 key that signs the intermediate certificates, and the serial those
  // certificates name as their issuer. The service's values are not built in yet: while the key
  // is all zero every handshake fails ("no root certificate key configured").
  std::array<std::uint8_t, 32> NoiseRootKey{};
  std::uint32_t NoiseRootSerial = 0;
  // ---- end of Noise transport ----

  // ---- WebSocket endpoint ----
  // Where the frame socket dials ("ws" or "wss", host, optional port, path) and the Origin
  // header of its upgrade request.
  std::string WebSocketURL = "wss://web.whatsapp.com/ws/chat";
  std::string Origin = "https://web.whatsapp.com";
  // Certificate authorities (PEM text) that alone are trusted for wss. Empty: the system's
  // trust store. Tests set it to the stand-in's own authority.
  std::string TrustedCAPEM;
  // ---- end of WebSocket endpoint ----

  // The host of the service's short links; the linking code the owner scans is a link to
  // https://<host>/settings/linked_devices. A bare host name.
  std::string ShortLinkHost = "wa.me";
};

// The constants of the real service.
const ServiceConfig& defaultServiceConfig();

// A settings file that points the client at a stand-in of the service:
//   {"webSocketURL": "ws://127.0.0.1:PORT/ws/chat", "origin": "...",
//    "noiseRootKey": "<64 hex digits>", "noiseRootSerial": N, "trustedCAPEM": "...",
//    "shortLinkHost": "..."}
// Keys left out keep the real service's values; an unknown key, a wrong type, a URL that is
// not ws:// or wss:// or a root key of another length is an error.
base::Result<ServiceConfig> ParseServiceConfig(std::string_view json);
std::string ServiceConfigJSON(const ServiceConfig& config);

}  // namespace corvane

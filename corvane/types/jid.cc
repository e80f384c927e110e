/*
 * Builds, parses and prints WhatsApp addresses and derives the Signal Protocol address of a device
 * from them. ParseJID does the reading: UnmarshalText wraps it, and Scan and from_json go through
 * UnmarshalText, so SQL and JSON input obey one grammar. String does the writing for Value and
 * to_json. An agent can be implied by the server name or kept in RawAgent; NewADJID chooses
 * between the two and ActualAgent resolves them for the Signal address.
 */
#include "corvane/types/jid.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "corvane/types/number.h"

namespace corvane {

const base::Error kErrUnexpectedDots = base::Error::Sentinel("unexpected number of dots in JID");
const base::Error kErrUnexpectedColons =
    base::Error::Sentinel("unexpected number of colons in JID");

namespace {

// Yields at least one part, so parts[0] exists even for empty text, and keeps empty parts: "1:"
// gives "1" and "". The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Agent and device must fit their fields; a value that does not is refused rather than
// truncated, so a malformed address never turns into a different device.
template <class T>
base::Result<T> parseField(std::string_view text) {
  // The width comes from the field type: 8 bits admit up to 255, 16 bits up to 65535, so the cast
  // below loses nothing.
  auto value = ParseUint(text, static_cast<int>(sizeof(T) * 8));
  if (!value) return base::Fail(base::Wrapf(value.error(), "failed to parse device from JID: {}",
                                            value.error()));
  return static_cast<T>(*value);
}

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string SignalProtocolAddress::String() const { return fmt::format("{}:{}", Name, DeviceID); }

JID NewJID(std::string_view user, std::string_view server) {
  JID jid;
  jid.User = user;
  jid.Server = server;
  return jid;
}

JID NewADJID(std::string_view user, std::uint8_t agent, std::uint16_t device) {
  JID jid;
  jid.User = user;
  jid.Device = device;
  switch (agent) {
    case kLIDAgent:
      jid.Server = HiddenUserServer;
      break;
    case kHostedAgent:
      jid.Server = HostedServer;
      break;
    case kHostedLIDAgent:
      jid.Server = HostedLIDServer;
      break;
    default:
      jid.Server = DefaultUserServer;
      jid.RawAgent = agent;
      break;
  }
  return jid;
}

base::Result<JID> ParseJID(std::string_view text) {
  auto parts = split(text, '@');
  // Without an @ the whole text is the server; empty text thus gives the empty JID.
  if (parts.size() == 1) return NewJID("", parts[0]);
  JID jid = NewJID(parts[0], parts[1]);
  // The dot is looked for first because the agent form may hold a colon too: 123.1:5 splits into
  // 123 and 1:5, then into agent 1 and device 5.
  if (jid.User.find('.') != std::string::npos) {
    auto dotted = split(jid.User, '.');
    if (dotted.size() != 2) return base::Fail(kErrUnexpectedDots);
    auto agentAndDevice = split(dotted[1], ':');
    if (agentAndDevice.size() > 2) return base::Fail(kErrUnexpectedColons);
    auto agent = parseField<std::uint8_t>(agentAndDevice[0]);
    if (!agent) return base::Fail(agent.error());
    std::uint16_t device = 0;
    if (agentAndDevice.size() == 2) {
      auto parsed = parseField<std::uint16_t>(agentAndDevice[1]);
      if (!parsed) return base::Fail(parsed.error());
      device = *parsed;
    }
    // dotted and agentAndDevice view jid.User, so the numbers are parsed before it is overwritten,
    // and the new user is built as a separate string first.
    jid.User = std::string(dotted[0]);
    jid.RawAgent = *agent;
    jid.Device = device;
  } else if (jid.User.find(':') != std::string::npos) {
    auto userAndDevice = split(jid.User, ':');
    if (userAndDevice.size() != 2) return base::Fail(kErrUnexpectedColons);
    auto device = parseField<std::uint16_t>(userAndDevice[1]);
    if (!device) return base::Fail(device.error());
    jid.User = std::string(userAndDevice[0]);
    jid.Device = *device;
  }
  return jid;
}

std::string JID::String() const {
  if (Server.empty()) return "";
  if (RawAgent != 0) return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
  if (Device != 0) return fmt::format("{}:{}@{}", User, Device, Server);
  if (User.empty()) return Server;
  return fmt::format("{}@{}", User, Server);
}

std::string JID::ADString() const {
  return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
}

JID JID::ToNonAD() const {
  JID jid = *this;
  jid.RawAgent = 0;
  jid.Device = 0;
  return jid;
}

std::uint8_t JID::ActualAgent() const {
  if (Server == DefaultUserServer) return kWhatsAppAgent;
  if (Server == HiddenUserServer) return kLIDAgent;
  if (Server == HostedServer) return kHostedAgent;
  if (Server == HostedLIDServer) return kHostedLIDAgent;
  return RawAgent;
}

std::string JID::SignalAddressUser() const {
  std::uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  // The suffix keeps user 123 on the lid server (123_1) apart from user 123 on the default server
  // (123).
  return fmt::format("{}_{}", User, agent);
}

SignalProtocolAddress JID::SignalAddress() const {
  return SignalProtocolAddress{SignalAddressUser(), Device};
}

bool JID::IsBot() const {
  if (Server == BotServer) return true;
  // Eleven characters are 7 + 4 for the first range and 9 + 2 for the second, so the length test
  // also keeps the substr offsets below in bounds.
  if (Server != DefaultUserServer || Device != 0 || User.size() != 11) return false;
  std::string_view user = User;
  // The reserved ranges 1313555xxxx and 131655500xx.
  if (user.starts_with("1313555") && allDigits(user.substr(7))) return true;
  return user.starts_with("131655500") && allDigits(user.substr(9));
}

base::Status JID::UnmarshalText(std::string_view text) {
  auto parsed = ParseJID(text);
  if (!parsed) return base::Fail(parsed.error());
  *this = std::move(*parsed);
  return {};
}

std::optional<std::string> JID::Value() const {
  if (Server.empty()) return std::nullopt;
  return String();
}

base::Status JID::Scan(const SQLValue& column) {
  struct Visitor {
    JID& jid;
    base::Status operator()(std::monostate) {
      jid = JID{};
      return {};
    }
    base::Status operator()(const std::string& text) { return jid.UnmarshalText(text); }
    base::Status operator()(const std::vector<std::uint8_t>& blob) {
      return jid.UnmarshalText(base::asText(blob));
    }
    // Without its own overload an int64 would convert to double and be reported as float64.
    base::Status operator()(std::int64_t) { return unsupported("int64"); }
    base::Status operator()(double) { return unsupported("float64"); }
    static base::Status unsupported(std::string_view type) {
      return base::Failf("unsupported type {} for scanning JID", type);
    }
  };
  return std::visit(Visitor{*this}, column);
}

void to_json(nlohmann::json& j, const JID& jid) { j = jid.String(); }

void from_json(const nlohmann::json& j, JID& jid) {
  const auto& text = j.get_ref<const std::string&>();
  // Parsing goes into a local, so jid keeps its value when the throw below happens; get_ref has
  // thrown already if j is not a string.
  JID parsed;
  if (auto status = parsed.UnmarshalText(text); !status) {
    throw nlohmann::json::other_error::create(501, status.error().text(), &j);
  }
  jid = std::move(parsed);
}

}  // namespace corvane

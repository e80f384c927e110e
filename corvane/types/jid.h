// WhatsApp addresses. A JID names an account, one device of an account, a group, a broadcast
// list, a newsletter, a bot or the server itself. The text form is
//   user[.agent][:device]@server
// and the server names are the service's own (corvane/service.h).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "corvane/service.h"

namespace corvane {

// Agent numbers: the domain type of a device address.
inline constexpr std::uint8_t kWhatsAppAgent = 0;
inline constexpr std::uint8_t kLIDAgent = 1;
inline constexpr std::uint8_t kHostedAgent = 128;
inline constexpr std::uint8_t kHostedLIDAgent = 129;

extern const base::Error kErrUnexpectedDots;    // "unexpected number of dots in JID"
extern const base::Error kErrUnexpectedColons;  // "unexpected number of colons in JID"

// The address under which a device's Signal Protocol sessions, identities and sender keys are
// kept: a name and a device id.
struct SignalProtocolAddress {
  std::string Name;
  std::uint32_t DeviceID = 0;

  // "name:device", the Signal Protocol's own text form of an address.
  std::string String() const;
  friend bool operator==(const SignalProtocolAddress&, const SignalProtocolAddress&) = default;
};

// A column value as the SQL layer hands it over (NULL, integer, real, text, blob).
using SQLValue = std::variant<std::monostate, std::int64_t, double, std::string,
                              std::vector<std::uint8_t>>;

struct JID {
  std::string User;
  std::uint8_t RawAgent = 0;    // the agent as written in the text form; 0 when absent
  std::uint16_t Device = 0;     // 0 is the account's main device (the phone)
  std::uint16_t Integrator = 0; // only meaningful on "interop" addresses; never in the text
  std::string Server;           // empty: no address at all

  // The text form; the empty text for an empty JID.
  std::string String() const;
  // User "." RawAgent ":" Device "@" Server, with agent and device always written.
  std::string ADString() const;
  // The account rather than one of its devices: RawAgent and Device set to 0.
  JID ToNonAD() const;
  // The agent implied by the server (0, 1, 128, 129), or RawAgent on any other server.
  std::uint8_t ActualAgent() const;
  // User, with "_" and the agent appended when ActualAgent() is not 0 ("123_1" for a LID).
  std::string SignalAddressUser() const;
  SignalProtocolAddress SignalAddress() const;
  // Bots: the "bot" server, or the service's reserved bot numbers on the default server.
  bool IsBot() const;
  bool IsZero() const { return Server.empty(); }

  // Text marshalling, used by the JSON form. UnmarshalText leaves *this unchanged on error.
  std::string MarshalText() const { return String(); }
  base::Status UnmarshalText(std::string_view text);

  // Database form: the text form, or NULL (nullopt) for an empty JID.
  std::optional<std::string> Value() const;
  // Reads a text or blob column with ParseJID; NULL makes the JID empty; any other column type
  // fails with "unsupported type <type> for scanning JID".
  base::Status Scan(const SQLValue& column);

  friend bool operator==(const JID&, const JID&) = default;
  friend auto operator<=>(const JID&, const JID&) = default;
};

// A JID with only User and Server set.
JID NewJID(std::string_view user, std::string_view server);
// A device address from its wire form: agent 1, 128 and 129 select the "lid", "hosted" and
// "hosted.lid" servers (RawAgent 0); any other agent gives the default user server with
// RawAgent = agent.
JID NewADJID(std::string_view user, std::uint8_t agent, std::uint16_t device);
// Parses the text form. The user part is not validated and the server is not compared with the
// known servers. Fails with kErrUnexpectedDots, kErrUnexpectedColons or "failed to parse device
// from JID: ..." (also for an agent or device that does not fit its field).
base::Result<JID> ParseJID(std::string_view text);

// JSON: a JID travels as its text form. from_json throws nlohmann's own exception types, like
// every other from_json, on a non-text value or an unparsable text.
void to_json(nlohmann::json& j, const JID& jid);
void from_json(const nlohmann::json& j, JID& jid);

}  // namespace corvane

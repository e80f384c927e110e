// The stand-in's own stanza codec: the service's side of the binary encoding, written apart from
// the client's (corvane/binary) so that the two check each other instead of sharing a mistake.
// A stanza is an XML-like element; on the wire frequent strings become dictionary tokens
// (stanza_dict.h), digit and hex strings are packed two characters to a byte, and addresses
// have compact forms of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim::wa {

// An address as the codec carries it: an account, one device of it, a group, the server itself.
// `rawAgent` is the agent as the text form writes it; the device form maps agents 1, 128 and 129
// to their own servers instead (see deviceAddress).
struct StanzaAddress {
  std::string user;
  std::uint8_t rawAgent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;  // only on "interop" addresses
  std::string server;            // empty: no address

  // user[.agent:device | :device]@server, or the server alone when there is no user.
  std::string Text() const;
  // The agent the server implies (0 on the default user server, 1 "lid", 128 "hosted",
  // 129 "hosted.lid"), else rawAgent.
  std::uint8_t actualAgent() const;

  friend bool operator==(const StanzaAddress&, const StanzaAddress&) = default;
};

// A device address from its wire form: agent 1, 128 and 129 select the "lid", "hosted" and
// "hosted.lid" servers; any other agent stays as rawAgent on the default user server.
StanzaAddress deviceAddress(std::string user, std::uint8_t agent, std::uint16_t device);

// std::monostate is an absent value: never written, and what a decoded attribute holds when the
// wire carried the empty marker in its place.
using StanzaAttr = std::variant<std::monostate, std::string, StanzaAddress>;
using StanzaAttrs = std::map<std::string, StanzaAttr, std::less<>>;

struct Stanza;
// Nothing, children, a byte string (length-prefixed data) or text (tokens and packed strings).
// Text content that is neither a token nor packable travels as length-prefixed data, so it
// decodes as a byte string; an address in content position decodes as its text form.
using StanzaContent = std::variant<std::monostate, std::vector<Stanza>, base::Bytes, std::string>;

struct Stanza {
  std::string tag;
  StanzaAttrs attrs;
  StanzaContent content;

  // The children, or an empty list when the content is something else.
  std::span<const Stanza> children() const;
  // The first child with this tag, or null.
  const Stanza* child(std::string_view tag) const;
  // An attribute as text (an address in its text form); empty when it is absent.
  std::string attr(std::string_view key) const;

  // A readable rendering for logs and transcripts: <tag a="1">content</tag>. Attributes are
  // sorted; authentication tokens of media_conn and relay stanzas are shown as "[redacted]";
  // byte strings that are not printable text show as hex, or as their length past 128 bytes.
  // With `indent`, several content lines are indented by two spaces, one per line.
  std::string Text(bool indent = false) const;

  friend bool operator==(const Stanza&, const Stanza&) = default;
};

// Both write Text() (test failures and log lines).
std::ostream& operator<<(std::ostream& out, const Stanza& stanza);
std::ostream& operator<<(std::ostream& out, const StanzaAddress& address);

// Fixed errors of the codec; the errors returned wrap them with the offending byte and position.
extern const base::Error kErrStanzaInvalidNode;     // "invalid node"
extern const base::Error kErrStanzaInvalidToken;    // "invalid token with tag"
extern const base::Error kErrStanzaInvalidAddress;  // "invalid JID type"
extern const base::Error kErrStanzaNonStringKey;    // "non-string key"
extern const base::Error kErrStanzaTruncated;       // input ended inside a value
extern const base::Error kErrStanzaEmptyFrame;      // a payload without its flag byte
extern const base::Error kErrStanzaTooLarge;        // a compressed payload inflates too far

// A compressed payload that inflates past this is refused; no stanza the stand-in handles is
// near it.
inline constexpr std::size_t kMaxStanzaInflated = std::size_t{32} << 20;
// Stanzas are a few levels deep; deeper input is refused before it can exhaust the stack.
inline constexpr int kMaxStanzaDepth = 64;

enum class StanzaCompression {
  kNone,  // flag byte 0, what the client always sends
  kZlib,  // flag byte 2 and a zlib stream, as the service may send
};

// The frame payload of one stanza: the flag byte, then the encoded stanza. Fails on an empty
// tag, a device address whose device does not fit its one-byte form, a list of more than
// 65,535 items and a byte string of 2^31 - 1 bytes or more.
base::Result<base::Bytes> encodeStanza(const Stanza& stanza,
                                       StanzaCompression compression = StanzaCompression::kNone);

// Decodes one frame payload: the flag byte (bit value 2: the rest is a zlib stream), then
// exactly one stanza. Malformed input of any kind ends in an error, never in a crash, a hang or
// an allocation larger than the input (or kMaxStanzaInflated) warrants.
base::Result<Stanza> decodeStanza(std::span<const std::uint8_t> payload);
// The same for an encoded stanza without the flag byte.
base::Result<Stanza> decodeStanzaBody(std::span<const std::uint8_t> body);

}  // namespace velkor::sim::wa

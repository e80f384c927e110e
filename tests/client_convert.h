// Test helper: the client's Node in the stand-in's Stanza terms, so that what one codec wrote
// and the other read can be compared. Only the tests include it; the stand-in itself never
// touches the client's codec.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "corvane/binary/node.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa::testing {

inline StanzaAddress toAddress(const corvane::JID& j) {
  return {.user = j.User,
          .rawAgent = j.RawAgent,
          .device = j.Device,
          .integrator = j.Integrator,
          .server = j.Server};
}

inline corvane::JID toJID(const StanzaAddress& a) {
  return {.User = a.user,
          .RawAgent = a.rawAgent,
          .Device = a.device,
          .Integrator = a.integrator,
          .Server = a.server};
}

// What the stanza looks like after a trip over the wire: attributes that are absent or empty
// text are not written; integers and booleans travel as their text, byte strings in an
// attribute come back as text; an empty child list decodes as no content.
inline Stanza toStanza(const corvane::Node& n) {
  Stanza s{.tag = n.Tag};
  for (const auto& [key, value] : n.Attrs) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!v.empty()) s.attrs[key] = v;
          } else if constexpr (std::is_same_v<T, corvane::JID>) {
            s.attrs[key] = toAddress(v);
          } else if constexpr (std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, std::uint64_t>) {
            s.attrs[key] = std::to_string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            s.attrs[key] = std::string(v ? "true" : "false");
          } else if constexpr (std::is_same_v<T, base::Bytes>) {
            s.attrs[key] = std::string(v.begin(), v.end());
          }
        },
        value);
  }
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::vector<corvane::Node>>) {
          if (c.empty()) return;
          std::vector<Stanza> children;
          for (const auto& child : c) children.push_back(toStanza(child));
          s.content = std::move(children);
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          s.content = c;
        }
      },
      n.Content);
  return s;
}

}  // namespace velkor::sim::wa::testing

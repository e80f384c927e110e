// AttrUtility reads a stanza's attributes without stopping at the first problem: a handler reads
// everything it needs, then checks OK() or Error() once. Missing required attributes and
// malformed values are collected in Errors; the getter returns the zero value with ok = false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "corvane/binary/node.h"

namespace corvane {

// The errors an AttrUtility collected, as one error value. Its text is the list printed as
// "[first second ...]"; As<ErrorList>() gives the individual errors back.
struct ErrorList {
  std::vector<base::Error> errors;
  std::string text() const;
};

// Whether a missing attribute is an error (recorded in AttrUtility::Errors) or simply absent.
enum class Presence { kOptional, kRequired };

class AttrUtility {
 public:
  // `attrs` must outlive this reader.
  explicit AttrUtility(const AttrMap& attrs) : Attrs(&attrs) {}

  const AttrMap* Attrs;
  std::vector<base::Error> Errors;

  // The base getters: (value, ok). A missing key records an error only when it is required.
  std::pair<std::string, bool> GetString(std::string_view key, Presence presence);
  std::pair<corvane::JID, bool> GetJID(std::string_view key, Presence presence);
  std::pair<std::int64_t, bool> GetInt64(std::string_view key, Presence presence);
  std::pair<std::uint64_t, bool> GetUint64(std::string_view key, Presence presence);
  std::pair<bool, bool> GetBool(std::string_view key, Presence presence);
  // Seconds (or milliseconds) since the Unix epoch; 0 gives the zero time.
  std::pair<base::Time, bool> GetUnixTime(std::string_view key, Presence presence);
  std::pair<base::Time, bool> GetUnixMilli(std::string_view key, Presence presence);

  // Required attributes.
  std::string String(std::string_view key);
  corvane::JID JID(std::string_view key);
  std::int64_t Int(std::string_view key);
  std::uint64_t Uint64(std::string_view key);
  bool Bool(std::string_view key);
  base::Time UnixTime(std::string_view key);
  base::Time UnixMilli(std::string_view key);

  // Optional attributes: the zero value when absent (OptionalJID: no value).
  std::string OptionalString(std::string_view key);
  std::optional<corvane::JID> OptionalJID(std::string_view key);
  corvane::JID OptionalJIDOrEmpty(std::string_view key);
  std::int64_t OptionalInt(std::string_view key);
  bool OptionalBool(std::string_view key);
  base::Time OptionalUnixTime(std::string_view key);

  bool OK() const { return Errors.empty(); }
  // Nothing when OK, else an ErrorList error of everything recorded.
  std::optional<base::Error> Error() const;

 private:
  const AttrValue* find(std::string_view key) const;
};

}  // namespace corvane

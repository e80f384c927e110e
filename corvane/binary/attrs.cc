/*
 * Reads typed values out of a node's attribute map and gathers the failures instead of stopping at
 * the first one. The getters that return a pair do the work: the number, bool and time getters
 * start from the string lookup, while JIDs are matched by their stored type. The shorter accessors
 * call these with a fixed presence and drop the success flag, so a failed read looks like an empty
 * or zero value. A caller therefore reads what it needs and then checks Error() before relying on
 * the results.
 */
#include "corvane/binary/attrs.h"

#include <fmt/format.h>

#include "corvane/types/number.h"

namespace corvane {

// Two errors "a" and "b" come out as "[a b]", and an empty list as "[]".
std::string ErrorList::text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ' ';
    out += errors[i].text();
  }
  out += ']';
  return out;
}

const AttrValue* AttrUtility::find(std::string_view key) const {
  auto it = Attrs->find(key);
  return it == Attrs->end() ? nullptr : &it->second;
}

// Presence only decides whether a missing attribute is an error. One that exists but holds another
// type is recorded even when optional.
std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, Presence presence) {
  const AttrValue* value = find(key);
  if (value == nullptr) {
    if (presence == Presence::kRequired)
      Errors.push_back(base::Errorf("didn't find required attribute '{}'", key));
    return {"", false};
  }
  if (const auto* text = std::get_if<std::string>(value)) return {*text, true};
  Errors.push_back(base::Errorf("expected attribute '{}' to be string, but was {}", key,
                                AttrValueTypeName(*value)));
  return {"", false};
}

// Accepts only a value already stored as a JID; a string that spells one is a type error, not
// parsed.
std::pair<corvane::JID, bool> AttrUtility::GetJID(std::string_view key, Presence presence) {
  const AttrValue* value = find(key);
  if (value == nullptr) {
    if (presence == Presence::kRequired)
      Errors.push_back(base::Errorf("didn't find required JID attribute '{}'", key));
    return {corvane::JID{}, false};
  }
  if (const auto* jid = std::get_if<corvane::JID>(value)) return {*jid, true};
  Errors.push_back(base::Errorf("expected attribute '{}' to be JID, but was {}", key,
                                AttrValueTypeName(*value)));
  return {corvane::JID{}, false};
}

// GetString has already recorded a missing or mistyped attribute, so only a parse failure adds an
// error here and each bad read is reported once.
std::pair<std::int64_t, bool> AttrUtility::GetInt64(std::string_view key, Presence presence) {
  auto [text, ok] = GetString(key, presence);
  if (!ok) return {0, false};
  auto value = ParseInt(text);
  if (!value) {
    Errors.push_back(base::Wrapf(value.error(), "failed to parse int in attribute '{}': {}", key,
                                 value.error()));
    return {0, false};
  }
  return {*value, true};
}

std::pair<std::uint64_t, bool> AttrUtility::GetUint64(std::string_view key, Presence presence) {
  auto [text, ok] = GetString(key, presence);
  if (!ok) return {0, false};
  auto value = ParseUint(text);
  if (!value) {
    Errors.push_back(base::Wrapf(value.error(), "failed to parse uint in attribute '{}': {}", key,
                                 value.error()));
    return {0, false};
  }
  return {*value, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, Presence presence) {
  auto [text, ok] = GetString(key, presence);
  if (!ok) return {false, false};
  auto value = ParseBool(text);
  if (!value) {
    Errors.push_back(base::Wrapf(value.error(), "failed to parse bool in attribute '{}': {}", key,
                                 value.error()));
    return {false, false};
  }
  return {*value, true};
}

std::pair<base::Time, bool> AttrUtility::GetUnixTime(std::string_view key, Presence presence) {
  auto [seconds, ok] = GetInt64(key, presence);
  if (!ok) return {base::Time{}, false};
  // Zero stands for "no time": the caller gets the empty Time, yet the flag is true because the
  // attribute was there and valid.
  if (seconds == 0) return {base::Time{}, true};
  return {base::Time::FromUnix(seconds), true};
}

std::pair<base::Time, bool> AttrUtility::GetUnixMilli(std::string_view key, Presence presence) {
  auto [millis, ok] = GetInt64(key, presence);
  if (!ok) return {base::Time{}, false};
  if (millis == 0) return {base::Time{}, true};
  // Floor division keeps the nanoseconds in 0..999,999,999 for instants before 1970.
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  // C++ division truncates toward zero, so -1500 ms gives -1 s and a rest of -500. The correction
  // makes it -2 s plus 500 ms, which is the same instant.
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  return {base::Time::FromUnix(seconds, static_cast<std::int32_t>(rest * 1'000'000)), true};
}

std::string AttrUtility::String(std::string_view key) {
  return GetString(key, Presence::kRequired).first;
}
corvane::JID AttrUtility::JID(std::string_view key) {
  return GetJID(key, Presence::kRequired).first;
}
std::int64_t AttrUtility::Int(std::string_view key) {
  return GetInt64(key, Presence::kRequired).first;
}
std::uint64_t AttrUtility::Uint64(std::string_view key) {
  return GetUint64(key, Presence::kRequired).first;
}
bool AttrUtility::Bool(std::string_view key) { return GetBool(key, Presence::kRequired).first; }
base::Time AttrUtility::UnixTime(std::string_view key) {
  return GetUnixTime(key, Presence::kRequired).first;
}
base::Time AttrUtility::UnixMilli(std::string_view key) {
  return GetUnixMilli(key, Presence::kRequired).first;
}

std::string AttrUtility::OptionalString(std::string_view key) {
  return GetString(key, Presence::kOptional).first;
}
// An empty optional covers a mistyped attribute as well as an absent one; only the mistyped one
// leaves an error behind.
std::optional<corvane::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [jid, ok] = GetJID(key, Presence::kOptional);
  if (!ok) return std::nullopt;
  return jid;
}
corvane::JID AttrUtility::OptionalJIDOrEmpty(std::string_view key) {
  return GetJID(key, Presence::kOptional).first;
}
// An absent attribute and a stored "0" both give 0; use GetInt64 and its flag where the difference
// matters.
std::int64_t AttrUtility::OptionalInt(std::string_view key) {
  return GetInt64(key, Presence::kOptional).first;
}
bool AttrUtility::OptionalBool(std::string_view key) {
  return GetBool(key, Presence::kOptional).first;
}
base::Time AttrUtility::OptionalUnixTime(std::string_view key) {
  return GetUnixTime(key, Presence::kOptional).first;
}

// Wraps all failures so far in one typed error and leaves the list in place, so a later call
// reports them again along with newer ones.
std::optional<base::Error> AttrUtility::Error() const {
  if (Errors.empty()) return std::nullopt;
  return base::Error::Typed(ErrorList{Errors});
}

AttrUtility Node::AttrGetter() const { return AttrUtility(Attrs); }

}  // namespace corvane

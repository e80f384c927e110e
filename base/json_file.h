// JSON files: loadJSON decodes into a value that already holds its defaults (a missing file
// leaves it as it is); saveJSON writes with one space of indent per level, keys in the order the
// type's to_json puts them, atomically. Include only where nlohmann/json is needed anyway.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"

namespace base {

// Parses text as JSON; a syntax error becomes an Error. Members keep the order of the text; a
// key given twice keeps its last value at its first place.
Result<nlohmann::ordered_json> parseJSON(std::string_view text);

// A file that was read but whose content is not what it should be (not JSON, or not the
// record): the file is damaged, as opposed to unreadable.
extern const Error kErrUndecodable;  // "content cannot be decoded"

// Decodes the file into `target` with `decode(json, target)`. A missing file is no error; a
// file that cannot be read is the read error; content that does not decode is kErrUndecodable
// (and `target` may be left half filled).
template <class T, class Decode>
Status loadJSON(const std::filesystem::path& path, T& target, Decode decode) {
  auto bytes = readFile(path);
  if (!bytes) {
    if (Is(bytes.error(), kErrNotExist)) return {};
    return Fail(bytes.error());
  }
  auto j = parseJSON(*bytes);
  if (!j) return Fail(Wrapf(kErrUndecodable, "{}: {}", asText(path), j.error().text()));
  try {
    decode(*j, target);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrapf(kErrUndecodable, "{}: {}", asText(path), e.what()));
  }
  return {};
}

template <class T>
Status loadJSON(const std::filesystem::path& path, T& target) {
  return loadJSON(path, target, [](const nlohmann::ordered_json& j, T& t) { from_json(j, t); });
}

// Encodes with one space of indent. Non-ASCII text is written as UTF-8; invalid UTF-8 is
// replaced rather than making the save fail.
std::string encodeJSON(const nlohmann::ordered_json& j, int indent = 1);

Status saveJSONValue(const std::filesystem::path& path, const nlohmann::ordered_json& j);

template <class T>
Status saveJSON(const std::filesystem::path& path, const T& value) {
  nlohmann::ordered_json j;
  to_json(j, value);
  return saveJSONValue(path, j);
}

}  // namespace base

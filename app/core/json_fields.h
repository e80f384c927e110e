// Reading the program's saved records: a decoder that fills only the keys present, so a record
// keeps its defaults for the rest. Include only in .cc files that use nlohmann/json anyway.
#pragma once

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace velkor::jsonfields {

using json = nlohmann::ordered_json;

// A JSON object from a std::map, in the map's order. An ordered_json object finds keys by a
// linear search, so filling it with operator[] is quadratic; the map's keys are already unique.
template <class Map, class Encode>
json objectOf(const Map& map, Encode encode) {
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  members.reserve(map.size());
  for (const auto& [key, value] : map) members.json::object_t::Container::emplace_back(key, encode(value));
  return out;
}

// Appends members in the order given. Unlike an initializer list (which copies every value and
// checks whether the whole list is an object) or operator[] (a key search per member), each
// value is built once in place. The caller writes each key once.
class ObjectWriter {
 public:
  ObjectWriter(json& out, std::size_t members) : out_(out) {
    out_ = json::object();
    this->members().reserve(members);
  }
  template <class T>
  ObjectWriter& add(const char* key, T&& value) {
    members().emplace_back(key, json(std::forward<T>(value)));
    return *this;
  }

 private:
  json::object_t::Container& members() { return out_.get_ref<json::object_t&>(); }
  json& out_;
};

// Missing and null keys leave the field as it is. Wrong types throw json::exception.
template <class T>
void read(const json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(field);
}

// Lists and maps: null means empty.
template <class T>
void readList(const json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    field.clear();
    return;
  }
  it->get_to(field);
}

// Times are RFC 3339 text; one that does not parse is a decoding error.
inline void readTime(const json& j, const char* key, base::Time& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = base::Time::Parse(it->get<std::string>());
  if (!t) {
    throw json::type_error::create(302, fmt::format("key \"{}\": {}", key, t.error().text()),
                                   &*it);
  }
  field = *t;
}

inline json timeJSON(const base::Time& t) { return t.rfc3339(); }

}  // namespace velkor::jsonfields

// The saved records' JSON forms as field tables. Each record has one function that names every
// key once, in file order, and says how it is kept:
//
//   f.field(key, x)                   always written
//   f.optional(key, x)                written only when not empty (text, list), not 0, not zero time
//   f.custom(key, x, encode, decode)  written as encode(x); decode(value, x) when the key is there
//   f.optionalCustom(...)             the same, written only when x is not empty
//
// The same table drives writing (Writer: members appended in order, each value built once) and
// reading (Reader: only the keys present are read, so a record keeps its defaults for the rest;
// a missing or null key leaves a field as it is, except that null empties a list; times are
// RFC 3339 text and one that does not parse is an error). Wrong types throw json::exception,
// which loadJSON turns into an error. Include only in .cc files that use nlohmann/json anyway.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/text_list.h"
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

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <>
struct IsVector<TextList> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return v.isZero();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return v.empty();
  }
}

// Counts the members a record will write, so that the writer allocates once.
class Counter {
 public:
  template <class T>
  void field(const char*, const T&) { ++count; }
  template <class T>
  void optional(const char*, const T& v) { count += isEmpty(v) ? 0 : 1; }
  template <class T, class Encode, class Decode>
  void custom(const char*, const T&, Encode, Decode) { ++count; }
  template <class T, class Encode, class Decode>
  void optionalCustom(const char*, const T& v, Encode, Decode) { count += isEmpty(v) ? 0 : 1; }

  std::size_t count = 0;
};

class Writer {
 public:
  Writer(json& out, std::size_t members) : out_(out) {
    out_ = json::object();
    this->members().reserve(members);
  }
  template <class T>
  void field(const char* key, const T& v) {
    if constexpr (std::is_same_v<T, base::Time>) {
      members().emplace_back(key, json(v.rfc3339()));
    } else {
      members().emplace_back(key, json(v));
    }
  }
  template <class T>
  void optional(const char* key, const T& v) {
    if (!isEmpty(v)) field(key, v);
  }
  template <class T, class Encode, class Decode>
  void custom(const char* key, const T& v, Encode encode, Decode) {
    members().emplace_back(key, encode(v));
  }
  template <class T, class Encode, class Decode>
  void optionalCustom(const char* key, const T& v, Encode encode, Decode decode) {
    if (!isEmpty(v)) custom(key, v, encode, decode);
  }

 private:
  json::object_t::Container& members() { return out_.get_ref<json::object_t&>(); }
  json& out_;
};

class Reader {
 public:
  explicit Reader(const json& in) : in_(in) {}
  template <class T>
  void field(const char* key, T& v) {
    auto it = in_.find(key);
    if (it == in_.end()) return;
    if constexpr (IsVector<T>::value) {
      if (it->is_null()) {
        v.clear();
        return;
      }
      it->get_to(v);
    } else if constexpr (std::is_same_v<T, base::Time>) {
      if (it->is_null()) return;
      auto t = base::Time::Parse(it->template get<std::string>());
      if (!t) {
        throw json::type_error::create(302, fmt::format("key \"{}\": {}", key, t.error().text()),
                                       &*it);
      }
      v = *t;
    } else {
      if (it->is_null()) return;
      it->get_to(v);
    }
  }
  template <class T>
  void optional(const char* key, T& v) { field(key, v); }
  template <class T, class Encode, class Decode>
  void custom(const char* key, T& v, Encode, Decode decode) {
    if (auto it = in_.find(key); it != in_.end()) decode(*it, v);
  }
  template <class T, class Encode, class Decode>
  void optionalCustom(const char* key, T& v, Encode encode, Decode decode) {
    custom(key, v, encode, decode);
  }

 private:
  const json& in_;
};

// Records that must be objects (a whole file, the store) fail on anything else.
inline void expectObject(const json& j, const char* what) {
  if (!j.is_object())
    throw json::type_error::create(302, std::string(what) + ": expected an object", &j);
}

// Writes `v` through its field table.
template <class Record, class Fields>
void writeObject(json& out, const Record& v, Fields fields) {
  Counter counter;
  fields(counter, v);
  Writer writer(out, counter.count);
  fields(writer, v);
}

// Reads `v` through its field table.
template <class Record, class Fields>
void readObject(const json& in, Record& v, Fields fields) {
  Reader reader(in);
  fields(reader, v);
}

}  // namespace velkor::jsonfields

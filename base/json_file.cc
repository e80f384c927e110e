#include "base/json_file.h"

#include <algorithm>
#include <vector>

namespace base {

const Error kErrUndecodable = Error::Sentinel("content cannot be decoded");

namespace {

using json = nlohmann::ordered_json;

// Builds the value while parsing. The library's own builder looks each key up before adding it
// (to replace a repeated one), a linear search in an ordered_json object, and grows objects in
// place, where a vector of pair<const string, json> copies every member, values and all, at each
// growth: both quadratic in members, and state.json holds one member per conversation. Here the
// members of an open container gather in a plain vector and become the object once, at its end.
class Builder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    open_.push_back({.object = true});
    return true;
  }
  bool key(string_t& v) override {
    open_.back().key = std::move(v);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open_.push_back({.object = false});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  struct Open {
    bool object;
    std::string key;                                  // objects: the key of the next member
    std::vector<std::pair<std::string, json>> members;  // objects
    json::array_t items;                              // arrays
  };

  bool add(json value) {
    if (open_.empty()) {
      root = std::move(value);
    } else if (Open& parent = open_.back(); parent.object) {
      parent.members.emplace_back(std::move(parent.key), std::move(value));
    } else {
      parent.items.push_back(std::move(value));
    }
    return true;
  }

  bool close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    if (!done.object) return add(json(std::move(done.items)));
    keepLastOfRepeatedKeys(done.members);
    json object = json::object();
    auto& members = static_cast<json::object_t::Container&>(object.get_ref<json::object_t&>());
    members.reserve(done.members.size());
    for (auto& [key, value] : done.members) members.emplace_back(std::move(key), std::move(value));
    return add(std::move(object));
  }

  // As the library's parser does, a key given twice keeps its last value at its first place.
  // Sorting finds repeats in n log n instead of a search per member.
  static void keepLastOfRepeatedKeys(std::vector<std::pair<std::string, json>>& members) {
    if (members.size() < 2) return;
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return members[a].first < members[b].first;
    });
    std::vector<bool> drop(members.size(), false);
    bool any = false;
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (members[order[i]].first != members[order[i - 1]].first) continue;
      // order[i - 1] is the first member of the run so far: it takes the later value, and the
      // later member goes.
      std::swap(members[order[i - 1]].second, members[order[i]].second);
      std::swap(order[i - 1], order[i]);
      drop[order[i - 1]] = true;
      any = true;
    }
    if (!any) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (drop[i]) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }

  std::vector<Open> open_;
};

}  // namespace

Result<nlohmann::ordered_json> parseJSON(std::string_view text) {
  Builder builder;
  if (!json::sax_parse(text, &builder)) return Failf("invalid JSON: {}", builder.error);
  return std::move(builder.root);
}

std::string encodeJSON(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status saveJSONValue(const std::filesystem::path& path, const nlohmann::ordered_json& j) {
  return writeFileAtomic(path, encodeJSON(j));
}

}  // namespace base

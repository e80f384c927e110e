#include "app/core/compact_text.h"

#include <nlohmann/json.hpp>

namespace velkor {

void to_json(nlohmann::ordered_json& j, const CompactText& v) { j = std::string(v.view()); }

void from_json(const nlohmann::ordered_json& j, CompactText& v) {
  // The error a std::string gave for anything but text.
  if (!j.is_string()) (void)j.get<std::string>();
  v = j.get_ref<const std::string&>();
}

}  // namespace velkor

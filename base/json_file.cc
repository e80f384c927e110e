#include "base/json_file.h"

namespace base {

Result<nlohmann::ordered_json> parseJSON(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
}

std::string encodeJSON(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status saveJSONValue(const std::filesystem::path& path, const nlohmann::ordered_json& j) {
  return writeFileAtomic(path, encodeJSON(j));
}

}  // namespace base

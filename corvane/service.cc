#include "corvane/service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace corvane {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kKeys[] = {"webSocketURL", "origin",       "noiseRootKey",
                                      "noiseRootSerial", "trustedCAPEM", "shortLinkHost"};

}  // namespace

const ServiceConfig& defaultServiceConfig() {
  static const ServiceConfig config{};
  return config;
}

base::Result<ServiceConfig> ParseServiceConfig(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("service settings: not a JSON object");
  for (const auto& [key, value] : j.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return base::Failf("service settings: unknown key \"{}\"", key);
    }
  }
  ServiceConfig config = defaultServiceConfig();
  auto readText = [&](const char* key, std::string& field) -> base::Status {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_string()) return base::Failf("service settings: {} must be a string", key);
    field = it->get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"webSocketURL", &config.WebSocketURL},
                            std::pair{"origin", &config.Origin},
                            std::pair{"trustedCAPEM", &config.TrustedCAPEM},
                            std::pair{"shortLinkHost", &config.ShortLinkHost}}) {
    if (auto st = readText(key, *field); !st) return base::Fail(st.error());
  }
  if (config.ShortLinkHost.empty() ||
      config.ShortLinkHost.find_first_of("/:?#@ \t\r\n") != std::string::npos) {
    return base::Failf("service settings: shortLinkHost must be a bare host name");
  }
  if (!config.WebSocketURL.starts_with("ws://") && !config.WebSocketURL.starts_with("wss://")) {
    return base::Failf("service settings: webSocketURL must start with ws:// or wss://");
  }
  if (auto it = j.find("noiseRootKey"); it != j.end()) {
    bool ok = false;
    if (it->is_string()) {
      if (auto key = base::hexDecode(it->get<std::string>());
          key && key->size() == config.NoiseRootKey.size()) {
        std::copy(key->begin(), key->end(), config.NoiseRootKey.begin());
        ok = true;
      }
    }
    if (!ok) return base::Failf("service settings: noiseRootKey must be 64 hex digits");
  }
  if (auto it = j.find("noiseRootSerial"); it != j.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffffffffu) {
      return base::Failf("service settings: noiseRootSerial must be a number from 0 to 4294967295");
    }
    config.NoiseRootSerial = it->get<std::uint32_t>();
  }
  return config;
}

std::string ServiceConfigJSON(const ServiceConfig& config) {
  return json{{"webSocketURL", config.WebSocketURL},
              {"origin", config.Origin},
              {"noiseRootKey", base::hexEncode(config.NoiseRootKey)},
              {"noiseRootSerial", config.NoiseRootSerial},
              {"trustedCAPEM", config.TrustedCAPEM},
              {"shortLinkHost", config.ShortLinkHost}}
             .dump(1);
}

}  // namespace corvane

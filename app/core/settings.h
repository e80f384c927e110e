// The owner's settings (config.json): the sealed Gemini key, the model, the business the
// assistant speaks for, and the switches. The JSON form (keys, their order, omitted-when-empty
// fields) is in settings.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkor {

// The business description the assistant follows.
struct StoreInfo {
  std::string Name;
  std::string Instructions;
  std::string Catalog;
  std::string Collect;  // what to ask before an order; empty means the built-in default
  std::string Lessons;  // the owner's corrections, one per line
  // Fields of older settings files, folded into Catalog at load and never written again.
  std::string About;
  std::string Delivery;
  std::string Payment;
  std::string Returns;

  bool operator==(const StoreInfo&) const = default;
};

struct Config {
  std::string GeminiKeySealed;  // sealed with seal(); never the key in clear
  std::string Model;
  StoreInfo Store;
  bool Enabled = false;
  std::vector<std::string> AccountsOff;
  std::string InstallID;
  std::int64_t DailyCap = 0;  // campaign day ceiling; 0 means the default
  // A campaign leaves out by default the numbers a campaign reached in the last this many
  // days; 0 means the default.
  std::int64_t CampaignGapDays = 0;
  // The owner's number is known to be established: its daily ceiling does not grow from a low
  // start after a new link.
  bool NoRamp = false;
  std::int64_t DailyModelCalls = 0;  // model calls per conversation and day; 0: the default
};

// JSON forms. Decoding fills only the keys present (the target keeps its defaults otherwise);
// null lists decode as empty. Wrong types throw nlohmann::json::exception, which loadJSON turns
// into an error.
void to_json(nlohmann::ordered_json& j, const StoreInfo& v);
void from_json(const nlohmann::ordered_json& j, StoreInfo& v);
void to_json(nlohmann::ordered_json& j, const Config& v);
void from_json(const nlohmann::ordered_json& j, Config& v);

// Folds the legacy fields About, Delivery, Payment and Returns into Catalog, each as a line
// "<Arabic label>: <text>", and empties them. Runs once after the settings are loaded.
void migrate(StoreInfo& store);

}  // namespace velkor

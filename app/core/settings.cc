#include "app/core/settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "app/core/json_fields.h"
#include "app/core/text.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;
using jsonfields::readObject;
using jsonfields::writeObject;

// The field tables of config.json, each key once, in the file's order. `v` is the record,
// const when writing.

constexpr auto storeFields = [](auto& f, auto& v) {
  f.field("name", v.Name);
  f.field("instructions", v.Instructions);
  f.field("catalog", v.Catalog);
  f.field("collect", v.Collect);
  f.field("lessons", v.Lessons);
  // Older settings files only: folded into the catalogue at load, then empty.
  f.optional("about", v.About);
  f.optional("delivery", v.Delivery);
  f.optional("payment", v.Payment);
  f.optional("returns", v.Returns);
};

constexpr auto configFields = [](auto& f, auto& v) {
  f.field("geminiKey", v.GeminiKeySealed);
  f.field("model", v.Model);
  f.field("store", v.Store);
  f.field("enabled", v.Enabled);
  f.field("accountsOff", v.AccountsOff);
  f.field("installId", v.InstallID);
  f.optional("dailyCap", v.DailyCap);
  f.optional("campaignGapDays", v.CampaignGapDays);
  f.optional("noRamp", v.NoRamp);
  f.optional("dailyModelCalls", v.DailyModelCalls);
};

}  // namespace

void to_json(json& j, const StoreInfo& v) { writeObject(j, v, storeFields); }

void from_json(const json& j, StoreInfo& v) {
  jsonfields::expectObject(j, "store");
  readObject(j, v, storeFields);
}

void to_json(json& j, const Config& v) { writeObject(j, v, configFields); }

void from_json(const json& j, Config& v) {
  jsonfields::expectObject(j, "settings");
  readObject(j, v, configFields);
}

void migrate(StoreInfo& store) {
  const std::array<std::pair<std::string*, std::string_view>, 4> legacy = {{
      {&store.About, "نبذة"},
      {&store.Delivery, "التوصيل"},
      {&store.Payment, "الدفع"},
      {&store.Returns, "الإرجاع"},
  }};
  for (const auto& [field, label] : legacy) {
    std::string_view value = trimSpace(*field);
    if (!value.empty()) {
      std::string grown = store.Catalog + "\n" + std::string(label) + ": " + std::string(value);
      store.Catalog = std::string(trimSpace(grown));
    }
  }
  for (const auto& [field, label] : legacy) field->clear();
}

}  // namespace velkor

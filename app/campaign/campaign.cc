#include "app/campaign/campaign.h"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/json_fields.h"
#include "base/files.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using jsonfields::readObject;
using jsonfields::writeObject;

// The field tables of campaign.json, each key once, in the file's order.

constexpr auto recipientFields = [](auto& f, auto& v) {
  f.field("phone", v.Phone);
  f.optional("name", v.Name);
  f.optional("result", v.Result);
  f.optional("note", v.Note);
  f.optional("at", v.At);
};

// The image travels as standard Base64.
json encodeImage(const base::Bytes& image) { return base::base64Encode(image); }
void decodeImage(const json& value, base::Bytes& image) {
  if (value.is_null()) return;
  auto bytes = base::base64Decode(value.get<std::string>());
  if (!bytes) throw json::type_error::create(302, "image: " + bytes.error().text(), &value);
  image = std::move(*bytes);
}

json encodeSpeed(CampaignSpeed s) { return json(speedName(s)); }

void decodeSpeed(const json& value, CampaignSpeed& speed) {
  if (value.is_null()) return;
  speed = speedOf(value.get<std::string>());
}

constexpr auto campaignFields = [](auto& f, auto& v) {
  f.field("id", v.ID);
  f.field("text", v.Text);
  f.optionalCustom("image", v.Image, encodeImage, decodeImage);
  f.optional("imageMime", v.ImageMime);
  f.custom("speed", v.Speed, encodeSpeed, decodeSpeed);
  f.field("recipients", v.Recipients);
  f.field("next", v.Next);
  f.field("running", v.Running);
  f.field("done", v.Done);
  f.field("status", v.Status);
  f.optional("nextAt", v.NextAt);
  f.field("started", v.Started);
};

}  // namespace

void to_json(json& j, const Recipient& v) { writeObject(j, v, recipientFields); }
void from_json(const json& j, Recipient& v) { readObject(j, v, recipientFields); }

void to_json(json& j, const Campaign& v) { writeObject(j, v, campaignFields); }

void from_json(const json& j, Campaign& v) {
  jsonfields::expectObject(j, "campaign");
  readObject(j, v, campaignFields);
}

base::Status validateCampaign(const Campaign& c) {
  if (c.ID.empty()) return base::Failf("campaign without an ID");
  if (c.Next < 0 || c.Next > static_cast<long long>(c.Recipients.size())) {
    return base::Failf("next {} outside the list of {}", c.Next, c.Recipients.size());
  }
  for (const Recipient& r : c.Recipients) {
    if (normalizePhone(r.Phone) != r.Phone) return base::Failf("bad phone \"{}\"", r.Phone);
    if (!r.Result.empty() && r.Result != "sent" && r.Result != "failed" && r.Result != "skipped")
      return base::Failf("unknown result \"{}\"", r.Result);
  }
  return {};
}

std::string_view speedName(CampaignSpeed s) { return s == CampaignSpeed::kSafe ? "safe" : "normal"; }

CampaignSpeed speedOf(std::string_view name) {
  return name == "safe" ? CampaignSpeed::kSafe : CampaignSpeed::kNormal;
}

std::pair<int, int> pauseRange(CampaignSpeed speed) {
  if (speed == CampaignSpeed::kSafe) return {45, 90};
  return {20, 45};
}

std::pair<base::Time, bool> nextSendingTime(const base::Time& t) {
  int h = t.hour();
  if (h >= kFirstSendingHour && h <= kLastSendingHour) return {t, true};
  return {t.atClock(h > kLastSendingHour ? 1 : 0, kFirstSendingHour), false};
}

std::string_view deliveryName(Delivery d) {
  switch (d) {
    case Delivery::kSent: return "sent";
    case Delivery::kFailed: return "failed";
    case Delivery::kSkipped: return "skipped";
    case Delivery::kRetry: return "retry";
  }
  return "";
}

DeliveryCounts countDeliveries(const Campaign& c) {
  DeliveryCounts counts;
  for (const Recipient& r : c.Recipients) {
    if (r.Result == deliveryName(Delivery::kSent)) ++counts.sent;
    else if (r.Result == deliveryName(Delivery::kFailed)) ++counts.failed;
    else if (r.Result == deliveryName(Delivery::kSkipped)) ++counts.skipped;
  }
  return counts;
}

std::string campaignCounts(const Campaign& c) {
  DeliveryCounts n = countDeliveries(c);
  return fmt::format("أُرسلت {}، فشلت {}، تُخطّيت {} من {}", n.sent, n.failed, n.skipped,
                     c.Recipients.size());
}

json campaignView(const Campaign* c, long long sentToday, long long dailyCap) {
  if (!c) return json{{"active", false}, {"sentToday", sentToday}, {"dailyCap", dailyCap}};
  DeliveryCounts counts = countDeliveries(*c);
  json recent = json::array();
  long long next = std::clamp<long long>(c->Next, 0, static_cast<long long>(c->Recipients.size()));
  for (long long i = next - 1; i >= 0 && recent.size() < 30; --i)
    recent.push_back(c->Recipients[static_cast<std::size_t>(i)]);
  return json{{"active", true},
              {"running", c->Running},
              {"done", c->Done},
              {"status", c->Status},
              {"nextAt", c->NextAt.rfc3339()},
              {"total", c->Recipients.size()},
              {"next", c->Next},
              {"sent", counts.sent},
              {"failed", counts.failed},
              {"skipped", counts.skipped},
              {"text", c->Text},
              {"hasImage", !c->Image.empty()},
              {"speed", speedName(c->Speed)},
              {"recent", std::move(recent)},
              {"sentToday", sentToday},
              {"dailyCap", dailyCap}};
}

std::string campaignSendKey(const Campaign& c, long long index) {
  return fmt::format("campaign/{}/{}", c.ID, index);
}

int defaultRandomInt(int lo, int hi) {
  static base::Mutex mu;
  static std::mt19937 rng{std::random_device{}()};  // guarded by mu
  base::MutexLock lock(mu);
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

}  // namespace velkor

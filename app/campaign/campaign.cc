#include "app/campaign/campaign.h"

#include <random>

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

using jsonfields::read;
using jsonfields::readTime;
using jsonfields::timeJSON;

}  // namespace

void to_json(json& j, const Recipient& v) {
  j = json{{"phone", v.Phone}};
  if (!v.Name.empty()) j["name"] = v.Name;
  if (!v.Result.empty()) j["result"] = v.Result;
  if (!v.Note.empty()) j["note"] = v.Note;
  if (!v.At.isZero()) j["at"] = timeJSON(v.At);
}

void from_json(const json& j, Recipient& v) {
  read(j, "phone", v.Phone);
  read(j, "name", v.Name);
  read(j, "result", v.Result);
  read(j, "note", v.Note);
  readTime(j, "at", v.At);
}

void to_json(json& j, const Campaign& v) {
  j = json{{"id", v.ID}, {"text", v.Text}};
  if (!v.Image.empty()) j["image"] = base::base64Encode(v.Image);
  if (!v.ImageMime.empty()) j["imageMime"] = v.ImageMime;
  j["speed"] = v.Speed;
  j["recipients"] = v.Recipients;
  j["next"] = v.Next;
  j["running"] = v.Running;
  j["done"] = v.Done;
  j["status"] = v.Status;
  if (!v.NextAt.isZero()) j["nextAt"] = timeJSON(v.NextAt);
  j["started"] = timeJSON(v.Started);
}

void from_json(const json& j, Campaign& v) {
  if (!j.is_object()) throw json::type_error::create(302, "campaign: expected an object", &j);
  read(j, "id", v.ID);
  read(j, "text", v.Text);
  if (auto it = j.find("image"); it != j.end() && !it->is_null()) {
    auto bytes = base::base64Decode(it->get<std::string>());
    if (!bytes) throw json::type_error::create(302, "image: " + bytes.error().text(), &*it);
    v.Image = std::move(*bytes);
  }
  read(j, "imageMime", v.ImageMime);
  read(j, "speed", v.Speed);
  if (auto it = j.find("recipients"); it != j.end()) {
    v.Recipients.clear();
    if (!it->is_null()) it->get_to(v.Recipients);
  }
  read(j, "next", v.Next);
  read(j, "running", v.Running);
  read(j, "done", v.Done);
  read(j, "status", v.Status);
  readTime(j, "nextAt", v.NextAt);
  readTime(j, "started", v.Started);
}

std::pair<int, int> pauseRange(std::string_view speed) {
  if (speed == "safe") return {45, 90};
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
              {"speed", c->Speed},
              {"recent", std::move(recent)},
              {"sentToday", sentToday},
              {"dailyCap", dailyCap}};
}

int defaultRandomInt(int lo, int hi) {
  static base::Mutex mu;
  static std::mt19937 rng{std::random_device{}()};  // guarded by mu
  base::MutexLock lock(mu);
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

}  // namespace velkor

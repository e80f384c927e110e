#include "app/campaign/campaign.h"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/json_fields.h"
#include "app/core/text.h"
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
// Null leaves the image as it was. Bad Base64 throws the JSON library's own type error, so callers
// meet it as they would a value of the wrong type.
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

// The left-out kinds travel as a list of their names.
json encodeLeave(const LeaveOut& leave) {
  json names = json::array();
  if (leave.needs) names.push_back(leftOutName(LeftOut::kNeed));
  if (leave.recent) names.push_back(leftOutName(LeftOut::kRecent));
  if (leave.paused) names.push_back(leftOutName(LeftOut::kPaused));
  return names;
}
void decodeLeave(const json& value, LeaveOut& leave) {
  if (value.is_null()) return;
  leave = {};
  for (const json& name : value) {
    const std::string n = name.get<std::string>();
    if (n == leftOutName(LeftOut::kNeed)) leave.needs = true;
    else if (n == leftOutName(LeftOut::kRecent)) leave.recent = true;
    else if (n == leftOutName(LeftOut::kPaused)) leave.paused = true;
  }
}

constexpr std::string_view kFooter = "للتوقف عن استلام رسائلنا أرسل: توقف";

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
  f.optionalCustom("leaveOut", v.Leave, encodeLeave, decodeLeave);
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
  // Next may equal the list's size, which means everyone is dealt with: for one recipient 0 and 1
  // pass, 2 does not.
  if (c.Next < 0 || c.Next > static_cast<long long>(c.Recipients.size())) {
    return base::Failf("next {} outside the list of {}", c.Next, c.Recipients.size());
  }
  for (const Recipient& r : c.Recipients) {
    // A canonical number comes out of normalizePhone unchanged; a local form such as 0661234567
    // does not and is refused.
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
  // From 21:00 on the next opening is tomorrow's, before 09:00 it is today's: 23:30 gives one day
  // ahead, 02:00 gives none.
  return {t.atClock(h > kLastSendingHour ? 1 : 0, kFirstSendingHour), false};
}

std::string_view deliveryName(Delivery d) {
  switch (d) {
    case Delivery::kSent: return "sent";
    case Delivery::kFailed: return "failed";
    case Delivery::kSkipped: return "skipped";
    case Delivery::kRetry: return "retry";
    case Delivery::kRefused: return "refused";
  }
  return "";
}

DeliveryCounts countDeliveries(const Campaign& c) {
  DeliveryCounts counts;
  // Recipients without a result are counted nowhere, so the three counts add up to the list's size
  // only once everyone has one.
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

std::string_view leftOutName(LeftOut why) {
  switch (why) {
    case LeftOut::kNone: return "";
    case LeftOut::kNeed: return "need";
    case LeftOut::kRecent: return "recent";
    case LeftOut::kPaused: return "paused";
  }
  return "";
}

std::string_view leftOutNote(LeftOut why) {
  switch (why) {
    case LeftOut::kNone: return "";
    case LeftOut::kNeed: return "ينتظر ردّك على طلب مفتوح";
    case LeftOut::kRecent: return "وصلته رسالة جماعية قبل أيام";
    case LeftOut::kPaused: return "أوقفت الرد الآلي في محادثته";
  }
  return "";
}

long long rampedCap(const base::Time& linkedAt, const base::Time& now, long long ownerCap) {
  if (linkedAt.isZero()) return ownerCap;
  // Day 1 is the day of the link and the 24 hours after it count as one day each.
  const auto days = std::chrono::floor<std::chrono::hours>(now.sub(linkedAt)).count() / 24 + 1;
  long long step = ownerCap;
  if (days <= 2) step = 50;
  else if (days <= 5) step = 200;
  else if (days <= 10) step = 500;
  return std::min(step, ownerCap);
}

std::string campaignText(std::string_view text, bool footer) {
  std::string out(trimSpace(text));
  if (footer) out += "\n\n" + std::string(kFooter);
  return out;
}

std::string messageFor(std::string_view text, const Recipient& r) { return personalize(text, r.Name); }

std::string campaignSendKey(const Campaign& c, long long index) {
  return fmt::format("campaign/{}/{}", c.ID, index);
}

int defaultRandomInt(int lo, int hi) {
  static base::Mutex mu;
  static std::mt19937 rng{std::random_device{}()};  // guarded by mu
  // The engine changes with each draw, so the lock is held until the number is drawn.
  base::MutexLock lock(mu);
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

}  // namespace velkor

// The campaign endpoints: check a pasted list, start, stop, resume and clear a campaign, follow
// its progress, and a ready-to-paste list of past customers.
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/assistant/prompt.h"
#include "app/http/routes.h"
#include "app/http/server.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kCheckLimit = 1 << 20;
// An image of 5 MiB grows by a third in base64, to about 6.7 MiB, which leaves roughly 2.3 MiB for
// the list and the text.
constexpr std::size_t kStartLimit = 9 << 20;
constexpr std::size_t kMaxImage = 5 << 20;
constexpr std::size_t kMaxRecipients = 1000;

constexpr std::string_view kFooter = "للتوقف عن استلام رسائلنا أرسل: توقف";
constexpr std::string_view kStartBadBody =
    "الطلب كبير جدًا أو غير صالح. الصورة يجب أن تكون أقل من 5 ميغابايت.";
constexpr std::string_view kBadImageType = "الصورة يجب أن تكون JPG أو PNG أو WEBP.";

json ok() { return json{{"ok", true}}; }

// The view with the day's count and the effective ceiling.
json viewLocked(App& app) REQUIRES(app.core->mu) {
  app.campaigns.assertLocked();
  long long cap = app.campaigns.effectiveCapLocked();
  return campaignView(app.campaigns.camp.get(), app.campaigns.sentTodayLocked(), cap);
}

// A missing or null field counts as empty text; nullopt is kept for a value of the wrong type, so
// callers can reject that alone.
std::optional<std::string> textOf(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The handlers keep a reference to `app`, so it must outlive the routes. Each holds the core's
// `mu` while it touches the campaign or the state, and the changing ones keep it until the result
// is saved or undone.
void campaignRoutes(App& app, const AddRoute& add) {
  add("GET", "/api/campaign", [&app](const HttpRequest&, HttpResponse& res) {
    base::MutexLock lock(app.core->mu);
    app.campaigns.assertLocked();
    json view = viewLocked(app);
    view["safeCap"] = std::min(app.campaigns.dailyCap(), kSafeDailyCap);
    // The last sending hour is itself included, so the closing time shown is one later: a last
    // hour of 20 would read 21:00.
    view["hours"] = fmt::format("{}:00–{}:00", kFirstSendingHour, kLastSendingHour + 1);
    view["optOuts"] = app.core->state.OptOuts.size();
    answerJSON(res, 200, view);
  }, 0);

  add("GET", "/api/campaign/customers", [&app](const HttpRequest&, HttpResponse& res) {
    json lines = json::array();
    std::set<std::string> seen;
    {
      base::MutexLock lock(app.core->mu);
      app.campaigns.assertLocked();
      // Orders are appended, so walking backwards meets the newest first; a customer with several
      // orders is listed once, under the latest name.
      for (auto it = app.core->state.Orders.rbegin(); it != app.core->state.Orders.rend(); ++it) {
        auto phone = normalizePhone(it->Phone);
        if (!phone || !seen.insert(*phone).second) continue;
        // 213661234567 becomes 0661234567, the national form.
        std::string national = phone->starts_with("213") ? phone->substr(3) : *phone;
        std::string name = it->Customer;
        // A comma separates number and name in each line, so one inside the name would split it
        // wrongly.
        std::replace(name.begin(), name.end(), ',', ' ');
        lines.push_back("0" + national + ", " + name);
      }
    }
    // An empty list is sent as null, not as [].
    answerJSON(res, 200, json{{"lines", lines.empty() ? json(nullptr) : lines}});
  }, 0);

  add("POST", "/api/campaign/check", [&app](const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::optional<std::string> numbers = body ? textOf(*body, "numbers") : std::nullopt;
    if (!numbers) return answerError(res, 400, "طلب غير صالح");
    ParsedList parsed;
    {
      base::MutexLock lock(app.core->mu);
      app.campaigns.assertLocked();
      // The opt-outs are read under the lock; the answer is built after it is released, from
      // `parsed` alone.
      parsed = parseRecipients(*numbers, app.core->state.OptOuts);
    }
    answerJSON(res, 200,
               json{{"count", parsed.recipients.size()},
                    {"invalid", parsed.invalid},
                    {"invalidLines", parsed.invalidLines},
                    {"duplicates", parsed.duplicates},
                    {"duplicateLines", parsed.duplicateLines},
                    {"stopped", parsed.stopped},
                    {"tooMany", parsed.recipients.size() > kMaxRecipients}});
  }, kCheckLimit);

  add("POST", "/api/campaign/start", [&app](const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::optional<std::string> numbers, text, image, speed;
    bool footer = false;
    bool decoded = body.has_value();
    if (decoded) {
      numbers = textOf(*body, "numbers");
      text = textOf(*body, "text");
      image = textOf(*body, "image");
      speed = textOf(*body, "speed");
      // A missing or null footer means false. Any other value that isn't a boolean rejects the
      // whole request.
      auto f = body->find("footer");
      if (f != body->end() && !f->is_null()) {
        if (f->is_boolean()) footer = f->get<bool>();
        else decoded = false;
      }
      // This tests whether the fields could be read, not whether they are filled: an empty image
      // or speed passes.
      decoded = decoded && numbers && text && image && speed;
    }
    if (!decoded) return answerError(res, 400, kStartBadBody);

    std::string message(trimSpace(*text));
    // Checked before the footer is added, otherwise the footer alone would pass as a message.
    if (message.empty()) return answerError(res, 400, "اكتب نص الرسالة.");
    if (footer) message += "\n\n" + std::string(kFooter);

    base::Bytes imageBytes;
    std::string imageMime;
    if (!image->empty()) {
      // For "data:image/png;base64,AAAA" the part before the comma is reduced to "image/png" and
      // the part after it is decoded. Both the prefix and the suffix are optional.
      std::size_t comma = image->find(',');
      if (comma == std::string::npos) return answerError(res, 400, kBadImageType);
      std::string type = image->substr(0, comma);
      if (type.starts_with("data:")) type.erase(0, 5);
      if (type.ends_with(";base64")) type.erase(type.size() - 7);
      auto decodedImage = base::base64Decode(std::string_view(*image).substr(comma + 1));
      if (!decodedImage || (type != "image/jpeg" && type != "image/png" && type != "image/webp"))
        return answerError(res, 400, kBadImageType);
      // The limit applies to the decoded bytes, and exactly 5 MiB is still accepted.
      if (decodedImage->size() > kMaxImage)
        return answerError(res, 400, "الصورة أكبر من 5 ميغابايت. صغّرها ثم أعد المحاولة.");
      imageBytes = std::move(*decodedImage);
      imageMime = type;
    }
    // Anything but "safe", a missing speed included, means the normal pace.
    std::string pace = *speed == "safe" ? "safe" : "normal";

    if (!app.sender.Connected()) return answerError(res, 400, "اربط واتساب أولًا من أعلى الصفحة.");

    base::MutexLock lock(app.core->mu);
    app.campaigns.assertLocked();
    // The lock is held from this check until the new campaign is in place, so two simultaneous
    // starts can't both pass it.
    if (app.campaigns.camp && app.campaigns.camp->Running)
      return answerError(res, 409, "هناك إرسال جارٍ. أوقفه أولًا أو انتظر انتهاءه.");
    // The list is parsed again here, whatever an earlier check answered, so opt-outs that arrived
    // in between are honoured.
    ParsedList parsed = parseRecipients(*numbers, app.core->state.OptOuts);
    if (parsed.recipients.empty()) return answerError(res, 400, "لا يوجد رقم صالح في القائمة.");
    if (parsed.recipients.size() > kMaxRecipients) {
      return answerError(res, 400,
                         fmt::format("القائمة فيها أكثر من {} رقم. قسّمها على عدة أيام.",
                                     kMaxRecipients));
    }
    base::Time started = app.core->now();
    auto c = std::make_shared<Campaign>();
    c->ID = std::to_string(started.unixNanos());
    c->Text = std::move(message);
    c->Image = std::move(imageBytes);
    c->ImageMime = std::move(imageMime);
    c->Speed = pace;
    c->Recipients = std::move(parsed.recipients);
    c->Started = started;
    // Saved before anything is sent: a campaign whose record cannot be written would, after a
    // restart, forget who already received the message.
    std::shared_ptr<Campaign> previous = app.campaigns.camp;
    app.campaigns.camp = c;
    app.campaigns.startCampaignLocked();
    if (!app.campaigns.saveCampaignLocked()) {
      // The stop comes first, while `camp` is still the new campaign; only then does the previous
      // one return, so a failed start leaves the earlier record in place.
      app.campaigns.stopCampaignLocked();
      app.campaigns.camp = previous;
      return answerError(res, 500, app.core->saveFailedText());
    }
    // The count comes from `c`, because the parsed list has been moved into it.
    app.core->logLocked("info", fmt::format("بدأ إرسال رسالة إلى {} زبون.", c->Recipients.size()));
    answerJSON(res, 200, viewLocked(app));
  }, kStartLimit);

  add("POST", "/api/campaign/stop", [&app](const HttpRequest&, HttpResponse& res) {
    base::MutexLock lock(app.core->mu);
    app.campaigns.assertLocked();
    app.campaigns.stopCampaignLocked();
    // Set after the stop, so that this text is the one left standing. Without a campaign the
    // request still saves and succeeds, and if saving fails the sending stays stopped.
    if (app.campaigns.camp) app.campaigns.camp->Status = "متوقف. اضغط «تابع الإرسال» للمواصلة من حيث توقفت.";
    if (!app.campaigns.saveCampaignLocked()) return answerError(res, 500, app.core->saveFailedText());
    answerJSON(res, 200, ok());
  }, 0);

  add("POST", "/api/campaign/resume", [&app](const HttpRequest&, HttpResponse& res) {
    base::MutexLock lock(app.core->mu);
    app.campaigns.assertLocked();
    // Only a campaign that is neither finished nor running can be resumed.
    if (!app.campaigns.camp || app.campaigns.camp->Done || app.campaigns.camp->Running)
      return answerError(res, 409, "لا يوجد إرسال متوقف.");
    app.campaigns.startCampaignLocked();
    if (!app.campaigns.saveCampaignLocked()) {
      // Without a saved record the sending must not go on, so the start is taken back.
      app.campaigns.stopCampaignLocked();
      return answerError(res, 500, app.core->saveFailedText());
    }
    answerJSON(res, 200, ok());
  }, 0);

  add("POST", "/api/campaign/clear", [&app](const HttpRequest&, HttpResponse& res) {
    base::MutexLock lock(app.core->mu);
    app.campaigns.assertLocked();
    if (app.campaigns.camp && app.campaigns.camp->Running) return answerError(res, 409, "أوقف الإرسال أولًا.");
    // Moving out leaves `camp` null, so the save below records that there is no campaign. If it
    // fails, the old one is put back and memory still agrees with the file.
    std::shared_ptr<Campaign> previous = std::move(app.campaigns.camp);
    if (!app.campaigns.saveCampaignLocked()) {
      app.campaigns.camp = std::move(previous);
      return answerError(res, 500, app.core->saveFailedText());
    }
    answerJSON(res, 200, ok());
  }, 0);
}

}  // namespace velkor

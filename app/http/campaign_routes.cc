// The campaign endpoints: check a pasted list, start, stop, resume and clear a campaign, follow
// its progress, and a ready-to-paste list of past customers.
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/core/text.h"
#include "app/http/routes.h"
#include "app/http/server.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kSettingsLimit = 1 << 12;
constexpr std::size_t kStartLimit = 9 << 20;
constexpr std::size_t kMaxImage = 5 << 20;

constexpr std::string_view kStartBadBody =
    "الطلب كبير جدًا أو غير صالح. الصورة يجب أن تكون أقل من 5 ميغابايت.";
constexpr std::string_view kBadImageType = "الصورة يجب أن تكون JPG أو PNG أو WEBP.";
constexpr std::string_view kStopNotSaved =
    "أُوقف الإرسال الآن، لكن تعذّر حفظ ذلك في مجلد البيانات ({}). تأكد أن القرص غير ممتلئ وأن "
    "المجلد يسمح بالكتابة ثم اضغط «إيقاف» مرة أخرى، وإلا تابع البرنامج الإرسال عند فتحه من جديد.";

json ok() { return json{{"ok", true}}; }

// A missing or null field counts as empty text; nullopt is kept for a value of the wrong type, so
// callers can reject that alone.
std::optional<std::string> textOf(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads the optional "image" data URL into `bytes` and `mime`; an Arabic error text when it is
// not a JPG, PNG or WEBP of at most 5 MiB.
std::optional<std::string> readImage(const std::string& image, base::Bytes& bytes,
                                     std::string& mime) {
  if (image.empty()) return std::nullopt;
  std::size_t comma = image.find(',');
  if (comma == std::string::npos) return std::string(kBadImageType);
  std::string type = image.substr(0, comma);
  if (type.starts_with("data:")) type.erase(0, 5);
  if (type.ends_with(";base64")) type.erase(type.size() - 7);
  auto decodedImage = base::base64Decode(std::string_view(image).substr(comma + 1));
  if (!decodedImage || (type != "image/jpeg" && type != "image/png" && type != "image/webp"))
    return std::string(kBadImageType);
  if (decodedImage->size() > kMaxImage)
    return std::string("الصورة أكبر من 5 ميغابايت. صغّرها ثم أعد المحاولة.");
  bytes = std::move(*decodedImage);
  mime = type;
  return std::nullopt;
}

// The owner's choices of whom to leave out: "leaveOut" {"needs", "recent", "paused"}, each a
// bool; left out, needs and recent ones are left out and paused chats are not. Nothing when a
// value is not a bool.
std::optional<LeaveOut> leaveOutOf(const json& body) {
  LeaveOut leave{.needs = true, .recent = true, .paused = false};
  auto it = body.find("leaveOut");
  if (it == body.end() || it->is_null()) return leave;
  if (!it->is_object()) return std::nullopt;
  for (auto [key, flag] : {std::pair{"needs", &leave.needs}, std::pair{"recent", &leave.recent},
                           std::pair{"paused", &leave.paused}}) {
    auto v = it->find(key);
    if (v == it->end() || v->is_null()) continue;
    if (!v->is_boolean()) return std::nullopt;
    *flag = v->get<bool>();
  }
  return leave;
}

std::optional<bool> flagOf(const json& body, const char* key) {
  auto f = body.find(key);
  if (f == body.end() || f->is_null()) return false;
  if (!f->is_boolean()) return std::nullopt;
  return f->get<bool>();
}

json concernedList(const std::vector<Concerned>& list) {
  json out = json::array();
  for (const Concerned& c : list) out.push_back(json{{"phone", c.phone}, {"name", c.name}});
  return out;
}

}  // namespace

void campaignRoutes(App& app, const AddRoute& add) {
  add("GET", "/api/campaign", [&app](const HttpRequest&, HttpResponse& res) {
    answerJSON(res, 200, app.campaigns().overview());
  }, kSettingsLimit);

  add("GET", "/api/campaign/customers", [&app](const HttpRequest&, HttpResponse& res) {
    json lines = json::array();
    std::set<std::string> seen;
    {
      Core::Locked locked(app.core());
      for (auto it = locked.state().Orders.rbegin(); it != locked.state().Orders.rend(); ++it) {
        auto phone = normalizePhone(it->Phone);
        if (!phone || !seen.insert(*phone).second) continue;
        std::string national = phone->starts_with("213") ? phone->substr(3) : *phone;
        std::string name = it->Customer;
        std::replace(name.begin(), name.end(), ',', ' ');
        lines.push_back("0" + national + ", " + name);
      }
    }
    answerJSON(res, 200, json{{"lines", lines.empty() ? json(nullptr) : lines}});
  }, 0);

  add("POST", "/api/campaign/check", [&app](const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::optional<std::string> numbers = body ? textOf(*body, "numbers") : std::nullopt;
    std::optional<std::string> text = body ? textOf(*body, "text") : std::nullopt;
    std::optional<std::string> image = body ? textOf(*body, "image") : std::nullopt;
    std::optional<bool> footer = body ? flagOf(*body, "footer") : std::nullopt;
    std::optional<LeaveOut> leave = body ? leaveOutOf(*body) : std::nullopt;
    if (!numbers || !text || !image || !footer || !leave)
      return answerError(res, 400, "طلب غير صالح");
    CheckResult checked = app.campaigns().check(*numbers, *leave);
    const ParsedList& parsed = checked.parsed;
    json leftOut = json::array();
    for (const auto& [who, why] : checked.leftOut)
      leftOut.push_back(json{{"phone", who.phone},
                             {"name", who.name},
                             {"reason", leftOutName(why)},
                             {"note", leftOutNote(why)}});
    // The message as the first recipient the campaign would take receives it.
    json preview = nullptr;
    if (!trimSpace(*text).empty() && !parsed.recipients.empty()) {
      const Recipient& first = parsed.recipients.front();
      base::Bytes bytes;
      std::string mime;
      std::optional<std::string> imageError = readImage(*image, bytes, mime);
      preview = json{{"phone", first.Phone},
                     {"name", first.Name},
                     {"text", messageFor(campaignText(*text, *footer), first)},
                     {"hasImage", !bytes.empty()}};
      if (imageError) preview["imageError"] = *imageError;
    }
    answerJSON(res, 200,
               json{{"count", parsed.recipients.size()},
                    {"invalid", parsed.invalid},
                    {"invalidLines", parsed.invalidLines},
                    {"duplicates", parsed.duplicates},
                    {"duplicateLines", parsed.duplicateLines},
                    {"stopped", parsed.stopped},
                    {"tooMany", parsed.recipients.size() > kMaxRecipients},
                    {"needs", concernedList(checked.needs)},
                    {"recent", concernedList(checked.recent)},
                    {"paused", concernedList(checked.paused)},
                    {"gapDays", checked.gapDays},
                    {"leftOut", std::move(leftOut)},
                    {"preview", std::move(preview)}});
  }, kStartLimit);

  add("POST", "/api/campaign/test", [&app](const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::optional<std::string> numbers = body ? textOf(*body, "numbers") : std::nullopt;
    std::optional<std::string> text = body ? textOf(*body, "text") : std::nullopt;
    std::optional<std::string> image = body ? textOf(*body, "image") : std::nullopt;
    std::optional<bool> footer = body ? flagOf(*body, "footer") : std::nullopt;
    std::optional<LeaveOut> leave = body ? leaveOutOf(*body) : std::nullopt;
    if (!numbers || !text || !image || !footer || !leave)
      return answerError(res, 400, kStartBadBody);
    if (trimSpace(*text).empty()) return answerError(res, 400, "اكتب نص الرسالة.");
    CampaignRequest request{.numbers = std::move(*numbers), .text = std::move(*text),
                            .footer = *footer, .leave = *leave};
    if (auto bad = readImage(*image, request.image, request.imageMime))
      return answerError(res, 400, *bad);
    std::string own = app.wa().Status().value("phone", "");
    if (own.starts_with('+')) own.erase(0, 1);
    if (!app.sender().Connected() || own.empty())
      return answerError(res, 400, "اربط واتساب أولًا من أعلى الصفحة.");
    base::Status sent = app.campaigns().sendTest(base::Context::Background(), request, own);
    if (!sent)
      return answerError(res, 502, "تعذّر إرسال التجربة: " + sent.error().text());
    answerJSON(res, 200, json{{"ok", true}, {"to", "+" + own}});
  }, kStartLimit);

  add("POST", "/api/campaign/settings", [&app](const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    if (!body || !body->is_object()) return answerError(res, 400, "طلب غير صالح");
    std::optional<long long> gap;
    std::optional<bool> ramp;
    if (auto g = body->find("gapDays"); g != body->end() && !g->is_null()) {
      if (!g->is_number_integer() || g->get<long long>() < 1 || g->get<long long>() > 365)
        return answerError(res, 400, "عدد الأيام يجب أن يكون بين 1 و365.");
      gap = g->get<long long>();
    }
    if (auto r = body->find("ramp"); r != body->end() && !r->is_null()) {
      if (!r->is_boolean()) return answerError(res, 400, "طلب غير صالح");
      ramp = r->get<bool>();
    }
    {
      Core::Locked locked(app.core());
      Core::Change change(locked);
      if (gap) locked.cfg().CampaignGapDays = *gap;
      if (ramp) locked.cfg().NoRamp = !*ramp;
      if (!change.save()) return answerError(res, 500, app.core().saveFailedText());
    }
    answerJSON(res, 200, app.campaigns().overview());
  }, kSettingsLimit);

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
      auto f = body->find("footer");
      if (f != body->end() && !f->is_null()) {
        if (f->is_boolean()) footer = f->get<bool>();
        else decoded = false;
      }
      decoded = decoded && numbers && text && image && speed;
    }
    if (!decoded) return answerError(res, 400, kStartBadBody);

    std::string message(trimSpace(*text));
    if (message.empty()) return answerError(res, 400, "اكتب نص الرسالة.");

    base::Bytes imageBytes;
    std::string imageMime;
    if (auto bad = readImage(*image, imageBytes, imageMime)) return answerError(res, 400, *bad);
    std::optional<LeaveOut> leave = leaveOutOf(*body);
    if (!leave) return answerError(res, 400, kStartBadBody);
    if (!app.sender().Connected())
      return answerError(res, 400, "اربط واتساب أولًا من أعلى الصفحة.");

    auto started = app.campaigns().start(CampaignRequest{std::move(*numbers), std::move(message), footer,
                                                         std::move(imageBytes),
                                                         std::move(imageMime), speedOf(*speed),
                                                         *leave});
    switch (started.outcome) {
      case Started::kStarted:
        return writeJSON(res, 200, started.view);
      case Started::kAlreadyRunning:
        return answerError(res, 409, "هناك إرسال جارٍ. أوقفه أولًا أو انتظر انتهاءه.");
      case Started::kNoRecipients:
        return answerError(res, 400, "لا يوجد رقم صالح في القائمة.");
      case Started::kTooMany:
        return answerError(res, 400,
                           fmt::format("القائمة فيها أكثر من {}. قسّمها على عدة أيام.",
                                       counted(static_cast<long long>(kMaxRecipients), kNumbersCounted)));
      case Started::kNotSaved:
        return answerError(res, 500, app.core().saveFailedText());
    }
  }, kStartLimit);

  add("POST", "/api/campaign/stop", [&app](const HttpRequest&, HttpResponse& res) {
    // A stop is never undone for want of a save: the sending stays stopped, and the owner is
    // told that a restart would take it up again unless the stop is pressed once more.
    if (!app.campaigns().stop())
      return answerError(res, 500, fmt::format(fmt::runtime(kStopNotSaved), app.core().dir().string()));
    answerJSON(res, 200, ok());
  }, 0);

  add("POST", "/api/campaign/resume", [&app](const HttpRequest&, HttpResponse& res) {
    switch (app.campaigns().resume()) {
      case Resumed::kResumed:
        return answerJSON(res, 200, ok());
      case Resumed::kNothingStopped:
        return answerError(res, 409, "لا يوجد إرسال متوقف.");
      case Resumed::kNotSaved:
        return answerError(res, 500, app.core().saveFailedText());
    }
  }, 0);

  add("POST", "/api/campaign/clear", [&app](const HttpRequest&, HttpResponse& res) {
    switch (app.campaigns().clear()) {
      case Cleared::kCleared:
        return answerJSON(res, 200, ok());
      case Cleared::kStillRunning:
        return answerError(res, 409, "أوقف الإرسال أولًا.");
      case Cleared::kNotSaved:
        return answerError(res, 500, app.core().saveFailedText());
    }
  }, 0);
}

}  // namespace velkor

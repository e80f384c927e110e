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

constexpr std::size_t kCheckLimit = 1 << 20;
constexpr std::size_t kStartLimit = 9 << 20;
constexpr std::size_t kMaxImage = 5 << 20;

constexpr std::string_view kStartBadBody =
    "الطلب كبير جدًا أو غير صالح. الصورة يجب أن تكون أقل من 5 ميغابايت.";
constexpr std::string_view kBadImageType = "الصورة يجب أن تكون JPG أو PNG أو WEBP.";
constexpr std::string_view kStopNotSaved =
    "أُوقف الإرسال الآن، لكن تعذّر حفظ ذلك في مجلد البيانات ({}). تأكد أن القرص غير ممتلئ وأن "
    "المجلد يسمح بالكتابة ثم اضغط «إيقاف» مرة أخرى، وإلا تابع البرنامج الإرسال عند فتحه من جديد.";

json ok() { return json{{"ok", true}}; }

std::optional<std::string> textOf(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void campaignRoutes(App& app, const AddRoute& add) {
  add("GET", "/api/campaign", [&app](const HttpRequest&, HttpResponse& res) {
    answerJSON(res, 200, app.campaigns().overview());
  }, 0);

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
    if (!numbers) return answerError(res, 400, "طلب غير صالح");
    ParsedList parsed;
    {
      Core::Locked locked(app.core());
      parsed = parseRecipients(*numbers, locked.state().OptOuts);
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
    if (!image->empty()) {
      std::size_t comma = image->find(',');
      if (comma == std::string::npos) return answerError(res, 400, kBadImageType);
      std::string type = image->substr(0, comma);
      if (type.starts_with("data:")) type.erase(0, 5);
      if (type.ends_with(";base64")) type.erase(type.size() - 7);
      auto decodedImage = base::base64Decode(std::string_view(*image).substr(comma + 1));
      if (!decodedImage || (type != "image/jpeg" && type != "image/png" && type != "image/webp"))
        return answerError(res, 400, kBadImageType);
      if (decodedImage->size() > kMaxImage)
        return answerError(res, 400, "الصورة أكبر من 5 ميغابايت. صغّرها ثم أعد المحاولة.");
      imageBytes = std::move(*decodedImage);
      imageMime = type;
    }
    if (!app.sender().Connected())
      return answerError(res, 400, "اربط واتساب أولًا من أعلى الصفحة.");

    auto started = app.campaigns().start(CampaignRequest{std::move(*numbers), std::move(message), footer,
                                                         std::move(imageBytes),
                                                         std::move(imageMime), speedOf(*speed)});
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

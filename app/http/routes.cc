#include "app/http/routes.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/assistant/gemini.h"
#include "app/core/orders.h"
#include "app/core/version.h"
#include "app/http/guard.h"
#include "app/http/server.h"
#include "app/core/text.h"
#include "app/core/seal.h"
#include "app/http/pages.h"
#include "app/http/ui_assets.h"
#include "app/platform/splash.h"
#include "base/json_file.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Body limits in bytes: 1 << 20 is 1 MiB and 64 << 10 is 64 KiB. A body cut at its limit usually
// fails to decode and is answered as a bad request.
constexpr std::size_t kSetupLimit = 1 << 20;
constexpr std::size_t kCheckKeyLimit = 4096;
constexpr std::size_t kToggleLimit = 1024;
constexpr std::size_t kTestChatLimit = 1 << 20;
constexpr std::size_t kTeachLimit = 64 << 10;
constexpr std::size_t kResumeLimit = 4096;
// Upper bounds for outside calls that a handler waits on. No handler holds the core's mutex during
// one of these waits, since they can last up to two minutes.
constexpr auto kSetupPickTimeout = 90s;
constexpr auto kCheckKeyTimeout = 60s;
constexpr auto kUnlinkTimeout = 20s;
constexpr auto kTestChatTimeout = 120s;

// The shared answer for a body that is no JSON object or has a field of the wrong type.
constexpr std::string_view kBadRequest = "طلب غير صالح";

json errorJSON(std::string_view text) { return json{{"error", text}}; }

void answer(HttpResponse& res, int status, const json& value) {
  answerJSON(res, status, value);
}

// Answers 500 with the reason a change the owner made was not saved, so that it is never
// confirmed; the change itself was undone (see Core::Change).
void notSaved(Core& core, HttpResponse& res) { answer(res, 500, errorJSON(core.saveFailedText())); }

// Reads an optional text field; wrong types fail.
bool textField(const json& body, const char* key, std::string& out, bool required = false) {
  // An absent or null field passes unless it is required, and leaves `out` as the caller set it.
  // An empty string passes even when required, so callers that need content must test for that
  // themselves.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Every order field is written even when empty, so the page can read them without checking that
// they exist.
json answerJSON(const AgentAnswer& a) {
  return json{{"reply", a.Reply},
              {"action", a.Action},
              {"reason", a.Reason},
              {"order",
               {{"customer", a.Order.Customer},
                {"phone", a.Order.Phone},
                {"address", a.Order.Address},
                {"items", a.Order.Items},
                {"notes", a.Order.Notes}}}};
}

// Built on the background context, not on the request, so the time limit is what bounds the call.
base::Context deadline(base::Duration d) {
  // The cancel function is dropped on purpose: the deadline ends the context by itself.
  return base::Context::WithTimeout(base::Context::Background(), d).first;
}

class Router {
 public:
  explicit Router(App& app) : app_(app) {
    add("GET", "/api/status", [this](auto& q, auto& r) { status(q, r); });
    add("GET", "/api/orders", [this](auto& q, auto& r) { orders(q, r); });
    add("GET", "/orders.csv", [this](auto& q, auto& r) { ordersCSVFile(q, r); });
    add("POST", "/api/setup", [this](auto& q, auto& r) { setup(q, r); }, kSetupLimit);
    add("POST", "/api/check-key", [this](auto& q, auto& r) { checkKey(q, r); }, kCheckKeyLimit);
    add("GET", "/api/whatsapp", [this](auto&, auto& r) { answer(r, 200, waStatus()); });
    add("POST", "/api/whatsapp/link", [this](auto& q, auto& r) { link(q, r); });
    add("POST", "/api/whatsapp/unlink", [this](auto& q, auto& r) { unlink(q, r); });
    add("POST", "/api/toggle", [this](auto& q, auto& r) { toggle(q, r); }, kToggleLimit);
    add("POST", "/api/test-chat", [this](auto& q, auto& r) { testChat(q, r); }, kTestChatLimit);
    add("POST", "/api/teach", [this](auto& q, auto& r) { teach(q, r); }, kTeachLimit);
    add("POST", "/api/resume", [this](auto& q, auto& r) { resume(q, r); }, kResumeLimit);
    add("POST", "/api/check-update", [this](auto& q, auto& r) { checkUpdate(q, r); });
    add("POST", "/api/update", [this](auto& q, auto& r) { update(q, r); });
    // The page's appReady when its window could give it no bridge function (a browser's app
    // window): the page has drawn itself, so the loading screen over the window goes.
    add("POST", "/api/app-ready", [](auto&, auto& r) {
      closeSplash();
      answer(r, 200, json{{"ok", true}});
    });
    const AddRoute adder = [this](const std::string& method, const std::string& path,
                                  RouteHandler h, std::size_t bodyLimit) {
      add(method, path, std::move(h), bodyLimit);
    };
    campaignRoutes(app_, adder);
    chatRoutes(app_, adder);
  }

  // What the route of a request reads of its body: nothing for an unknown route.
  std::size_t bodyLimit(const HttpRequest& head) const {
    auto byPath = routes_.find(head.path);
    if (byPath == routes_.end()) return 0;
    auto route = byPath->second.find(head.method);
    // A known path with the wrong method also gets 0. The request still goes on to `serve`, which
    // answers it with 405.
    return route == byPath->second.end() ? 0 : route->second.bodyLimit;
  }

  void serve(const HttpRequest& req, HttpResponse& res) const {
    auto byPath = routes_.find(req.path);
    if (byPath != routes_.end()) {
      auto route = byPath->second.find(req.method);
      if (route != byPath->second.end()) return route->second.handler(req, res);
      return answer(res, 405, errorJSON("method not allowed"));
    }
    if (req.path.starts_with("/api/") || req.path == "/api")
      return answer(res, 404, errorJSON("not found"));
    if (req.method == "GET") {
      if (const Asset* asset = findAsset(req.path)) {
        res.status = 200;
        res.setContent(std::string(asset->body), asset->contentType);
        return;
      }
    }
    if (isPageRequest(req.method, req.path)) return answerNotFoundPage(res);
    res.status = 404;
    res.setContent("404 page not found\n", "text/plain; charset=utf-8");
  }

 private:
  struct Route {
    RouteHandler handler;
    std::size_t bodyLimit = 0;
  };
  void add(const std::string& method, const std::string& path, RouteHandler h,
           std::size_t bodyLimit = 0) {
    // Registering the same method and path again replaces the earlier handler.
    routes_[path][method] = Route{std::move(h), bodyLimit};
  }

  json waStatus() { return app_.wa().Status(); }

  void status(const HttpRequest&, HttpResponse& res) {
    std::string sealed = app_.core().sealedKey();
    base::Time lastPoll = app_.assistant().lastPoll();
    // A saved key this machine can no longer open counts as no key: the page asks for it again.
    const bool keyLost = !sealed.empty() && unseal(sealed).empty();
    const bool hasKey = !sealed.empty() && !keyLost;
    std::optional<Update> offered = app_.updater().offered();
    const bool updating = app_.updater().updating();
    Core::Locked locked(app_.core());
    json logs = json::array();
    for (const LogLine& l : locked.logs()) logs.push_back(l);
    std::string statusLine = locked.status();
    if (keyLost && statusLine.empty()) statusLine = kKeyLostStatus;
    json value{{"configured", hasKey && !trimSpace(locked.cfg().Store.Name).empty()},
               {"hasGemini", hasKey},
               {"whatsapp", waStatus()},
               {"enabled", locked.cfg().Enabled},
               {"model", locked.cfg().Model},
               {"store", locked.cfg().Store},
               {"status", statusLine},
               {"lastPoll", lastPoll.rfc3339()},
               {"sent", locked.state().Sent},
               {"needs", locked.state().Needs},
               {"orderCount", locked.state().Orders.size()},
               {"logs", std::move(logs)},
               {"dataDir", app_.core().dir().string()},
               {"update", offered ? updateJSON(*offered) : json(nullptr)},
               {"updating", updating},
               {"version", kVersion}};
    answer(res, 200, value);
  }

  void orders(const HttpRequest& req, HttpResponse& res) {
    long long page = 0;
    std::string text = req.param("page");
    if (!text.empty()) {
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0' && text.find_first_of(" \t\n") == std::string::npos)
        page = n;
    }
    Core::Locked locked(app_.core());
    answer(res, 200, ordersPage(locked.state().Orders, page));
  }

  // "?sep=semicolon" gives the same table with semicolons, for spreadsheets in a French locale.
  void ordersCSVFile(const HttpRequest& req, HttpResponse& res) {
    const bool semicolons = req.param("sep") == "semicolon";
    base::Result<std::string> csv;
    {
      Core::Locked locked(app_.core());
      csv = ordersCSV(locked.state().Orders,
                      semicolons ? CSVSeparator::kSemicolon : CSVSeparator::kComma);
    }
    if (!csv) {
      res.status = 500;
      res.setContent(csv.error().text(), "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.setHeader("Content-Disposition", semicolons
                                              ? "attachment; filename=\"orders-semicolon.csv\""
                                              : "attachment; filename=\"orders.csv\"");
    res.setContent(std::move(*csv), "text/csv; charset=utf-8");
  }

  void setup(const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::string key;
    StoreInfo store;
    bool ok = body && textField(*body, "geminiKey", key);
    if (ok) {
      auto it = body->find("store");
      try {
        if (it == body->end() || !it->is_object()) ok = false;
        else from_json(*it, store);
      } catch (const json::exception&) {
        ok = false;
      }
    }
    if (!ok) return answer(res, 400, errorJSON(kBadRequest));

    key = std::string(trimSpace(key));
    const bool keyTyped = !key.empty();
    Config saved = app_.core().config();
    if (!keyTyped) key = unseal(saved.GeminiKeySealed);
    if (key.empty()) return answer(res, 400, errorJSON("أدخل مفتاح Gemini"));
    if (trimSpace(store.Name).empty()) return answer(res, 400, errorJSON("أدخل اسم نشاطك"));

    // The key field left empty with a key and a model already saved: the owner changed only the
    // shop's texts, and saving them must not hinge on reaching Google (offline, rate-limited).
    // The key and the model stay as they are; the agent re-picks a model if Google retires it.
    if (!keyTyped && !saved.Model.empty()) {
      if (!app_.assistant().configure(std::move(saved.GeminiKeySealed), saved.Model,
                                      std::move(store)))
        return notSaved(app_.core(), res);
      return answer(res, 200, json{{"model", saved.Model}});
    }

    Gemini client(app_.geminiBase(), key, "", app_.assistant().geminiHTTP());
    auto model = client.PickModel(deadline(kSetupPickTimeout));
    if (!model)
      return answer(res, 400, errorJSON("مفتاح Gemini لم يعمل: " + model.error().text()));
    auto sealed = seal(key);
    if (!sealed)
      return answer(res, 500, errorJSON("تعذّر حفظ المفتاح بأمان: " + sealed.error().text()));

    if (!app_.assistant().configure(std::move(*sealed), *model, std::move(store)))
      return notSaved(app_.core(), res);
    answer(res, 200, json{{"model", *model}});
  }

  void checkKey(const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::string key;
    if (!body || !textField(*body, "key", key)) return answer(res, 400, errorJSON(kBadRequest));
    key = std::string(trimSpace(key));
    if (key.empty()) return answer(res, 400, errorJSON("الصق المفتاح أولًا"));
    Gemini client(app_.geminiBase(), key, "", app_.assistant().geminiHTTP());
    auto model = client.PickModel(deadline(kCheckKeyTimeout));
    if (!model) return answer(res, 400, errorJSON(keyProblem(kGeminiService, model.error())));
    answer(res, 200, json{{"ok", true}});
  }

  void link(const HttpRequest&, HttpResponse& res) {
    if (auto st = app_.wa().Link(); !st) {
      return answer(res, 502, errorJSON("تعذّر بدء الربط: " + st.error().text() +
                                        ". تحقق من الإنترنت وأعد المحاولة."));
    }
    answer(res, 200, waStatus());
  }

  void unlink(const HttpRequest&, HttpResponse& res) {
    if (auto st = app_.wa().Unlink(deadline(kUnlinkTimeout)); !st)
      return answer(res, 502, errorJSON("تعذّر إلغاء الربط: " + st.error().text()));
    // The device is already unlinked, so the switch-off that goes with it stays even unsaved.
    if (!app_.core().switchOff())
      return answer(res, 500, errorJSON(app_.core().keptUnsavedText()));
    answer(res, 200, json{{"ok", true}});
  }

  void toggle(const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    if (!body || !body->contains("enabled") || !(*body)["enabled"].is_boolean())
      return answer(res, 400, errorJSON(kBadRequest));
    bool enabled = (*body)["enabled"].get<bool>();
    switch (app_.assistant().switchTo(enabled, enabled && app_.wa().Connected())) {
      case Switched::kDone:
        break;
      case Switched::kNotLinked:
        return answer(res, 400,
                      errorJSON("اربط واتساب أولًا: اضغط «اربط واتساب» وامسح الرمز بهاتفك، ثم "
                                "أعد المحاولة."));
      case Switched::kNoKey:
        return answer(res, 400, errorJSON("أدخل مفتاح Gemini من الإعدادات أولًا."));
      case Switched::kNotSaved:
        return notSaved(app_.core(), res);
    }
    answer(res, 200, json{{"enabled", enabled}});
  }

  void testChat(const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::vector<Turn> turns;
    bool ok = body.has_value();
    if (ok) {
      auto it = body->find("history");
      ok = it != body->end() && it->is_array() && !it->empty();
      if (ok) {
        for (const json& entry : *it) {
          std::string text;
          if (!entry.is_object() || !textField(entry, "text", text)) {
            ok = false;
            break;
          }
          auto customer = entry.find("customer");
          if (customer != entry.end() && !customer->is_boolean() && !customer->is_null()) {
            ok = false;
            break;
          }
          bool isCustomer = customer != entry.end() && customer->is_boolean() && customer->get<bool>();
          turns.push_back(Turn{isCustomer, {Part{.Text = text}}});
        }
      }
    }
    if (!ok) return answer(res, 400, errorJSON(kBadRequest));

    Config config = app_.core().config();
    Gemini client = app_.assistant().gemini(config);
    auto reply = client.Answer(deadline(kTestChatTimeout), "test chat", turns, config.Store);
    if (!reply) {
      if (const RateLimited* r = base::As<RateLimited>(reply.error())) {
        long long seconds = std::chrono::duration_cast<std::chrono::seconds>(r->Wait).count();
        return answer(res, 429,
                      errorJSON(fmt::format(
                          "بلغت حد Gemini المجاني مؤقتًا، أعد المحاولة بعد {}.",
                          counted(seconds, kSecondsCounted))));
      }
      return answer(res, 502, errorJSON(reply.error().text()));
    }
    answer(res, 200, answerJSON(*reply));
  }

  void teach(const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::string question, correction;
    if (!body || !textField(*body, "question", question) ||
        !textField(*body, "correction", correction) || trimSpace(correction).empty()) {
      return answer(res, 400, errorJSON("اكتب الرد الصحيح"));
    }
    switch (app_.assistant().teach(question, correction)) {
      case Taught::kSaved:
        break;
      case Taught::kLessonsFull:
        return answer(res, 400,
                      errorJSON("امتلأت قائمة ما علّمته للمساعد. احذف بعضها من الإعدادات ثم "
                                "أعد المحاولة."));
      case Taught::kNotSaved:
        return notSaved(app_.core(), res);
    }
    answer(res, 200, json{{"ok", true}});
  }

  void resume(const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    std::string id;
    if (!body || !textField(*body, "conversationId", id, true) || id.empty())
      return answer(res, 400, errorJSON(kBadRequest));
    if (!app_.assistant().resumeChat(id)) return notSaved(app_.core(), res);
    answer(res, 200, json{{"ok", true}});
  }

  // Request bodies are ignored: the page sends {}.
  void checkUpdate(const HttpRequest&, HttpResponse& res) {
    if (!app_.updater().checkIn(deadline(kCheckTimeout)))
      return answer(res, 502, errorJSON("تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة."));
    std::optional<Update> offered = app_.updater().offered();
    answer(res, 200, json{{"update", offered ? updateJSON(*offered) : json(nullptr)}});
  }

  void update(const HttpRequest&, HttpResponse& res) {
    std::optional<Update> claimed = app_.updater().claim();
    if (!claimed) return answer(res, 409, errorJSON("لا يوجد تحديث جاهز الآن."));
    auto exit = app_.updater().install(deadline(kInstallTimeout), *claimed);
    if (!exit)
      return answer(res, 502, errorJSON("تعذّر التحديث. تحقق من الإنترنت وأعد المحاولة، والبرنامج "
                                        "يعمل كما هو."));
    answer(res, 200, json{{"ok", true}});
    app_.updater().exitSoon(std::move(*exit));
  }

  // Held by reference, so the app must outlive the router and the server callbacks that share it.
  App& app_;
  std::map<std::string, std::map<std::string, Route>> routes_;
};

}  // namespace

void writeJSON(HttpResponse& res, int status, const std::string& encoded) {
  res.status = status;
  res.setContent(encoded + "\n", "application/json");
}

void answerJSON(HttpResponse& res, int status, const json& value) {
  writeJSON(res, status, base::encodeJSON(value, -1));
}

void answerError(HttpResponse& res, int status, std::string_view text) {
  answerJSON(res, status, json{{"error", text}});
}

std::optional<json> decodeBody(const HttpRequest& req) {
  // The stream operator stops after the first JSON value, so text behind it is ignored, where
  // json::parse would reject it. That is why `{"enabled": false}` followed by more blanks than the
  // limit still decodes.
  std::istringstream in(req.body);
  json j;
  try {
    in >> j;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // Valid JSON of another kind, such as [], is refused here, so handlers can call `find` on the
  // result without checking its type.
  if (!j.is_object()) return std::nullopt;
  return j;
}

void routes(HttpServer& server, App& app) {
  auto router = std::make_shared<Router>(app);
  // The guard and the route's body limit come first, on the head alone: a refused request's
  // body is never read, and an admitted one keeps no more of it than its route reads.
  server.start(
      [&app, router](const HttpRequest& head, HttpResponse& res, std::size_t& bodyLimit) {
        if (!guard(app.token(), app.listenPort(), head, res)) return false;
        bodyLimit = router->bodyLimit(head);
        return true;
      },
      [router](const HttpRequest& req, HttpResponse& res) { router->serve(req, res); });
}

}  // namespace velkor

// The conversations the owner sees on the page: the chats the adapter keeps, newest activity
// first, each with what the assistant does there; one chat's messages; and taking over from the
// page (pause, resume, mark a need done, write to the customer as the owner).
//
// The list is sorted once per change of the inbox's list, not per request: the inbox hands out
// the same list while no chat changes, so a poll of an idle shop costs the page's 30 chats alone.
// The application mutex is held only to read the records of the chats being shown.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/core/text.h"
#include "app/http/chat_view.h"
#include "app/http/routes.h"
#include "app/http/server.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::size_t kChatBodyLimit = 16 << 10;
constexpr auto kOwnerReplyPause = 12h;
constexpr auto kDonePause = 12h;
constexpr auto kListTimeout = 10s;
constexpr auto kReplyTimeout = 60s;
constexpr std::int64_t kMaxPauseHours = 720;

constexpr std::string_view kBadRequest = "طلب غير صالح";
constexpr std::string_view kUnknownChat = "لم نجد هذه المحادثة. ربما حُذفت أو لم تعد محفوظة.";
constexpr std::string_view kQueryTooLong = "نص البحث طويل جدًا، اكتب 100 حرف على الأكثر.";
constexpr std::string_view kBadPage = "رقم الصفحة غير صالح.";
constexpr std::string_view kBadHours =
    "مدة الإيقاف يجب أن تكون من 1 إلى 720 ساعة، أو 0 للإيقاف حتى تعيد المساعد بنفسك.";
constexpr std::string_view kNoOpenNeed = "لا يوجد طلب مفتوح في هذه المحادثة.";
constexpr std::string_view kEmptyReply = "اكتب نص الرسالة أولًا.";
constexpr std::string_view kLongReply =
    "الرسالة أطول من 4096 حرفًا. اختصرها أو قسّمها على أكثر من رسالة.";
constexpr std::string_view kReplyNotLinked =
    "واتساب غير متصل الآن، فلم تُرسل الرسالة. تحقق من الربط في أعلى الصفحة ثم أعد المحاولة.";
constexpr std::string_view kReplyFailed = "تعذّر إرسال الرسالة: {}. أعد المحاولة بعد قليل.";

base::Context deadline(base::Duration d) {
  // The cancel function is dropped on purpose: the deadline ends the context by itself.
  return base::Context::WithTimeout(base::Context::Background(), d).first;
}

std::optional<std::string> textOf(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The body's "id", which every action names; empty when missing or not text.
std::string idOf(const std::optional<json>& body) {
  if (!body) return "";
  return textOf(*body, "id").value_or("");
}

// The list sorted for the page, made once per list the inbox hands out.
class ChatIndex {
 public:
  // The index of `list`: the one made last when it is the same list.
  std::shared_ptr<const ChatOrder> of(const ConversationList& list) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!order_ || order_->list != list) order_ = std::make_shared<ChatOrder>(list);
    return order_;
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<const ChatOrder> order_ GUARDED_BY(mu_);
};

class ChatRoutes {
 public:
  explicit ChatRoutes(App& app) : app_(app) {}

  void list(const HttpRequest& req, HttpResponse& res) {
    std::int64_t page = 1;
    if (std::string p = req.param("page"); !p.empty()) {
      auto n = parsePage(p);
      if (!n) return answerError(res, 400, kBadPage);
      page = *n;
    }
    std::string query(trimSpace(req.param("q")));
    if (codePoints(query) > kMaxQueryCodePoints) return answerError(res, 400, kQueryTooLong);

    auto order = current();
    std::vector<const Conversation*> found;
    std::size_t total = 0;
    if (order) {
      const ChatQuery q(query);
      for (const ChatOrder::Entry& e : order->entries) {
        if (!q.matches(e)) continue;
        const std::size_t at = total++;
        if (at >= static_cast<std::size_t>(page - 1) * kChatsPerPage &&
            at < static_cast<std::size_t>(page) * kChatsPerPage)
          found.push_back(e.conv);
      }
    }
    std::vector<ShownChat> shown = withMessages(found);
    json chats = json::array();
    std::size_t needs = 0;
    {
      Core::Locked locked(app_.core());
      const ChatFacts facts = factsOf(locked);
      for (const ShownChat& s : shown) chats.push_back(summaryJSON(facts, s.conv, s.messages));
      needs = locked.state().Needs.size();
    }
    const std::size_t pages = std::max<std::size_t>(1, (total + kChatsPerPage - 1) / kChatsPerPage);
    answerJSON(res, 200,
               json{{"chats", std::move(chats)},
                    {"page", page},
                    {"pages", pages},
                    {"total", total},
                    {"needs", needs}});
  }

  void one(const HttpRequest& req, HttpResponse& res) {
    auto conv = find(req.param("id"));
    if (!conv) return answerError(res, 404, kUnknownChat);
    std::vector<Message> messages = messagesOf(*conv);
    json out;
    {
      Core::Locked locked(app_.core());
      const ChatFacts facts = factsOf(locked);
      out = json{{"chat", summaryJSON(facts, *conv, messages)},
                 {"messages", messagesJSON(facts, conv->ID, messages)}};
    }
    answerJSON(res, 200, out);
  }

  void pause(const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    const std::string id = idOf(body);
    if (id.empty()) return answerError(res, 400, kBadRequest);
    std::int64_t hours = -1;
    if (auto it = body->find("hours"); it != body->end() && it->is_number_integer())
      hours = it->get<std::int64_t>();
    if (hours < 0 || hours > kMaxPauseHours) return answerError(res, 400, kBadHours);
    auto conv = find(id);
    if (!conv) return answerError(res, 404, kUnknownChat);
    {
      Core::Locked locked(app_.core());
      Core::Change change(locked);
      change.withConv(conv->ID);
      ConvState& cs = locked.state().Convs[conv->ID];
      cs.PausedUntil = hours == 0 ? pausedUntilResumed()
                                  : app_.core().now().add(std::chrono::hours(hours)).utc();
      if (!change.save()) return answerError(res, 500, app_.core().saveFailedText());
    }
    answerChat(res, *conv);
  }

  void resume(const HttpRequest& req, HttpResponse& res) {
    const std::string id = idOf(decodeBody(req));
    if (id.empty()) return answerError(res, 400, kBadRequest);
    auto conv = find(id);
    if (!conv) return answerError(res, 404, kUnknownChat);
    if (!app_.assistant().resumeChat(conv->ID))
      return answerError(res, 500, app_.core().saveFailedText());
    app_.assistant().poke();
    answerChat(res, *conv);
  }

  void done(const HttpRequest& req, HttpResponse& res) {
    const std::string id = idOf(decodeBody(req));
    if (id.empty()) return answerError(res, 400, kBadRequest);
    auto conv = find(id);
    if (!conv) return answerError(res, 404, kUnknownChat);
    {
      Core::Locked locked(app_.core());
      std::vector<Need>& needs = locked.state().Needs;
      const bool open = std::any_of(needs.begin(), needs.end(),
                                    [&](const Need& n) { return n.ConversationID == conv->ID; });
      if (!open) return answerError(res, 404, kNoOpenNeed);
      Core::Change change(locked);
      change.withConv(conv->ID).withNeeds();
      std::erase_if(needs, [&](const Need& n) { return n.ConversationID == conv->ID; });
      ConvState& cs = locked.state().Convs[conv->ID];
      cs.PausedUntil = std::max(cs.PausedUntil, app_.core().now().add(kDonePause).utc());
      if (!change.save()) return answerError(res, 500, app_.core().saveFailedText());
    }
    answerChat(res, *conv);
  }

  void reply(const HttpRequest& req, HttpResponse& res) {
    auto body = decodeBody(req);
    const std::string id = idOf(body);
    std::optional<std::string> text = body ? textOf(*body, "text") : std::nullopt;
    if (id.empty() || !text) return answerError(res, 400, kBadRequest);
    const std::string message(trimSpace(*text));
    if (message.empty()) return answerError(res, 400, kEmptyReply);
    if (codePoints(message) > kMaxReplyCodePoints) return answerError(res, 400, kLongReply);
    auto conv = find(id);
    if (!conv) return answerError(res, 404, kUnknownChat);
    if (!app_.wa().Connected()) return answerError(res, 409, kReplyNotLinked);

    // Sent as the owner's own message: no reply key (the assistant's hashes never hold it), so
    // the assistant takes it for the owner's, as one typed on the phone.
    auto sent = app_.inbox().Send(deadline(kReplyTimeout), conv->ID, conv->AccountID, message, "");
    if (!sent) {
      if (base::Is(sent.error(), kErrNotLinked)) return answerError(res, 409, kReplyNotLinked);
      return answerError(res, 502,
                         fmt::format(fmt::runtime(kReplyFailed), sent.error().text()));
    }
    {
      // The pause the assistant would take from the message itself, at once, so that a pass
      // already under way does not answer over the owner. The message is on its way: a failed
      // save is logged by the core and the next save writes it.
      Core::Locked locked(app_.core());
      ConvState& cs = locked.state().Convs[conv->ID];
      cs.PausedUntil = std::max(cs.PausedUntil, app_.core().now().add(kOwnerReplyPause).utc());
      (void)locked.persist();
    }
    app_.assistant().poke();
    answerChat(res, *conv);
  }

 private:
  struct ShownChat {
    Conversation conv;
    std::vector<Message> messages;
  };

  // The inbox's list, sorted; null without a link.
  std::shared_ptr<const ChatOrder> current() {
    auto list = app_.inbox().Kept(deadline(kListTimeout));
    if (!list || !*list) return nullptr;
    return index_.of(*list);
  }

  // The chat `id` as the inbox keeps it, or as the assistant's records know it (a chat whose
  // messages the inbox no longer holds, with its need still open): such a record has no
  // platform, and no messages are asked for it.
  std::optional<Conversation> find(const std::string& id) {
    if (id.empty()) return std::nullopt;
    if (auto order = current()) {
      if (const Conversation* c = order->find(id)) return *c;
    }
    Core::Locked locked(app_.core());
    for (const Need& n : locked.state().Needs) {
      if (n.ConversationID != id) continue;
      return Conversation{.ID = id, .ParticipantName = n.Name, .UpdatedTime = n.At, .URL = n.URL};
    }
    if (locked.state().Convs.contains(id)) return Conversation{.ID = id};
    return std::nullopt;
  }

  // The messages the inbox keeps of `conv`; none for a chat it does not keep.
  std::vector<Message> messagesOf(const Conversation& conv) {
    if (conv.Platform.empty()) return {};
    auto m = app_.inbox().Shown(deadline(kListTimeout), conv.ID, conv.AccountID);
    return m ? std::move(*m) : std::vector<Message>{};
  }

  std::vector<ShownChat> withMessages(const std::vector<const Conversation*>& convs) {
    std::vector<ShownChat> out;
    out.reserve(convs.size());
    for (const Conversation* c : convs) out.push_back({*c, messagesOf(*c)});
    return out;
  }

  ChatFacts factsOf(Core::Locked& locked) {
    return ChatFacts{.state = locked.state(), .cfg = locked.cfg(), .now = app_.core().now()};
  }

  void answerChat(HttpResponse& res, const Conversation& conv) {
    std::vector<Message> messages = messagesOf(conv);
    json summary;
    {
      Core::Locked locked(app_.core());
      summary = summaryJSON(factsOf(locked), conv, messages);
    }
    answerJSON(res, 200, json{{"ok", true}, {"chat", std::move(summary)}});
  }

  App& app_;
  ChatIndex index_;
};

}  // namespace

void chatRoutes(App& app, const AddRoute& add) {
  auto routes = std::make_shared<ChatRoutes>(app);
  add("GET", "/api/chats", [routes](auto& q, auto& r) { routes->list(q, r); }, 0);
  add("GET", "/api/chats/one", [routes](auto& q, auto& r) { routes->one(q, r); }, 0);
  add("POST", "/api/chats/pause", [routes](auto& q, auto& r) { routes->pause(q, r); },
      kChatBodyLimit);
  add("POST", "/api/chats/resume", [routes](auto& q, auto& r) { routes->resume(q, r); },
      kChatBodyLimit);
  add("POST", "/api/chats/done", [routes](auto& q, auto& r) { routes->done(q, r); },
      kChatBodyLimit);
  add("POST", "/api/chats/reply", [routes](auto& q, auto& r) { routes->reply(q, r); },
      kChatBodyLimit);
}

}  // namespace velkor

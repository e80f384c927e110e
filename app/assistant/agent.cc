#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app/assistant/agent.h"
#include "app/core/text.h"

#include "app/core/loops.h"
#include "app/core/orders.h"
#include "app/assistant/prompt.h"
#include "app/core/seal.h"
#include "base/files.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr auto kOwnerPause = 12h;
constexpr auto kMaxMessageAge = 12h;
constexpr auto kBurstQuiet = 8s;
// How long after a photo or voice note came its answer waits for the inbox to fetch it; past
// that the model is told only what kind of attachment it was. Longer than the adapter's own
// download limit, so that only a fetch that never reports is cut short.
constexpr auto kMediaWait = 75s;
constexpr auto kHandoffPause = 24h;
constexpr auto kFailurePause = 24h;
constexpr auto kRejectedKeyBackoff = 5min;
constexpr auto kFailureBackoff = 30s;
constexpr auto kRepickTimeout = 90s;
constexpr std::size_t kMaxReplyCodePoints = 900;
constexpr int kMaxFailures = 3;
constexpr auto kDueMargin = 5ms;

constexpr std::string_view kNotLinkedStatus =
    "واتساب غير متصل الآن. تحقق من الربط في الأعلى، والرسائل الجديدة ستُجاب بعد عودة الاتصال.";
constexpr std::string_view kHandoffReply = "شكرًا لتواصلك، سيرد عليك أحد من فريقنا قريبًا.";
constexpr std::string_view kHandoffReason = "طلب تدخّل صاحب النشاط";
constexpr std::string_view kUnknownCustomer = "زبون";
constexpr std::string_view kNoItemsReason =
    "أكّد الزبون طلبًا لكن تفاصيله لم تُستخرج، راجع المحادثة";
// The need raised when a chat used up its model calls for the day.
constexpr std::string_view kCallsUsedUpReason =
    "بلغت هذه المحادثة الحدّ اليومي لطلبات المساعد ({} في اليوم)، فلن يرد عليها حتى الغد. "
    "رُدّ على الزبون بنفسك.";
constexpr std::string_view kCSVNotUpdated =
    "لم يُحدَّث ملف orders.csv (هل هو مفتوح في Excel؟) لكن الطلب محفوظ في البرنامج";

std::string customerName(const Conversation& conv) {
  std::string_view name = trimSpace(conv.ParticipantName);
  return name.empty() ? std::string(kUnknownCustomer) : std::string(name);
}

std::string platformLabel(const std::string& platform) {
  return platform == "whatsapp" ? "واتساب" : platform;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The first `limit` code points of UTF-8 text.
std::string cutCodePoints(const std::string& text, std::size_t limit) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. With limit 2, "aéb" is
  // cut at byte 3, where the third character starts, so no character is split.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// What follows from the answer once its reply is sent: a handoff with its reason, an order
// with its fields, or nothing.
FollowUp followUpOf(const AgentAnswer& a) {
  if (a.Action == "handoff") {
    std::string reason(trimSpace(a.Reason));
    return FollowUp{.Action = FollowUpAction::kHandoff,
                    .Reason = reason.empty() ? std::string(kHandoffReason) : reason};
  }
  if (a.Action == "order") {
    return FollowUp{.Action = FollowUpAction::kOrder,
                    .Reason = std::string(trimSpace(a.Reason)),
                    .Customer = a.Order.Customer, .Phone = a.Order.Phone,
                    .Address = a.Order.Address, .Items = a.Order.Items, .Notes = a.Order.Notes};
  }
  return {};
}

// True for a 4xx status other than 409 and 422: a 403 pauses the chat at the first failure, while
// a 409, a 500 or an error without an HTTP status counts towards kMaxFailures.
bool isPermanent(const base::Error& err) {
  const HTTPError* h = base::As<HTTPError>(err);
  return h && h->Status >= 400 && h->Status <= 499 && h->Status != 409 && h->Status != 422;
}

}  // namespace

std::string_view directionName(MessageDirection d) {
  return d == MessageDirection::kIncoming ? "incoming" : "outgoing";
}

namespace {

std::string timeText(const base::Time& t) { return t.isZero() ? std::string() : t.rfc3339(); }

}  // namespace

std::string settledMark(const Conversation& conv) { return timeText(conv.UpdatedTime); }

base::Result<std::vector<Message>> Inbox::Shown(const base::Context& ctx,
                                                const std::string& conversationID,
                                                const std::string& accountID, Previews) {
  auto listed = Messages(ctx, conversationID, accountID);
  if (!listed) return listed;
  for (Message& m : *listed)
    for (Attachment& a : m.Attachments) base::Bytes().swap(a.Data);
  std::stable_sort(listed->begin(), listed->end(), [](const Message& a, const Message& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  return listed;
}

void to_json(nlohmann::ordered_json& j, const Attachment& v) {
  j = nlohmann::ordered_json{{"type", v.Type}, {"mimeType", v.MimeType}};
}

void to_json(nlohmann::ordered_json& j, const Message& v) {
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"message", v.Text},
                             {"direction", directionName(v.Direction)},
                             {"createdAt", timeText(v.CreatedAt)},
                             {"attachments", v.Attachments}};
}

void to_json(nlohmann::ordered_json& j, const Conversation& v) {
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"platform", v.Platform},
                             {"accountId", v.AccountID},
                             {"participantId", v.ParticipantID},
                             {"participantName", v.ParticipantName},
                             {"updatedTime", timeText(v.UpdatedTime)},
                             {"isGroup", v.IsGroup},
                             {"url", v.URL}};
}

Part attachmentPart(bool download, const std::string& type, const std::string& mime,
                    const base::Bytes& data) {
  std::string clean(trimSpace(std::string_view(mime).substr(0, mime.find(';'))));
  std::string note = "[الزبون أرسل مرفقًا من نوع " + type + "]";
  if (download && !data.empty() && clean.starts_with(type + "/"))
    return Part{.Text = std::move(note), .Mime = clean, .Data = data};
  return Part{.Text = std::move(note)};
}

namespace {

// A message's text as the model is shown it: trimmed, and its first kMaxMessageCodePoints code
// points with "…" when there are more.
std::string shownText(std::string_view text) {
  std::string whole(trimSpace(text));
  std::string cut = cutCodePoints(whole, kMaxMessageCodePoints);
  // Stray continuation bytes are no code points: the bytes are bounded too.
  if (cut.size() > 4 * kMaxMessageCodePoints) cut.resize(4 * kMaxMessageCodePoints);
  if (cut.size() < whole.size()) cut += "…";
  return cut;
}

}  // namespace

std::vector<Turn> buildTurns(const std::vector<Message>& all,
                             const std::vector<Message>& fresh, bool download) {
  std::set<std::string> freshIDs;
  for (const Message& m : fresh) freshIDs.insert(m.ID);
  std::vector<const Message*> ordered;
  for (const Message& m : all)
    if (!freshIDs.contains(m.ID)) ordered.push_back(&m);
  for (const Message& m : fresh) ordered.push_back(&m);

  // Each message's parts, newest first until kMaxHistoryBytes of text are used up.
  std::vector<std::vector<Part>> kept;
  std::size_t textBytes = 0;
  for (auto m = ordered.rbegin(); m != ordered.rend(); ++m) {
    std::vector<Part> parts;
    if (std::string text = shownText((*m)->Text); !text.empty())
      parts.push_back(Part{.Text = std::move(text)});
    bool isFresh = freshIDs.contains((*m)->ID);
    for (const Attachment& a : (*m)->Attachments) {
      parts.push_back(attachmentPart(download && isFresh, a.Type, a.MimeType, a.Data));
    }
    std::size_t size = 0;
    for (const Part& p : parts) size += p.Text.size();
    if (textBytes + size > kMaxHistoryBytes) break;
    textBytes += size;
    kept.push_back(std::move(parts));
  }

  std::vector<Turn> turns;
  for (std::size_t i = kept.size(); i-- > 0;) {
    const Message* m = ordered[ordered.size() - 1 - i];
    std::vector<Part>& parts = kept[i];
    if (parts.empty()) continue;
    bool customer = m->Direction == MessageDirection::kIncoming;
    if (!turns.empty() && turns.back().Customer == customer) {
      for (Part& p : parts) turns.back().Parts.push_back(std::move(p));
    } else {
      turns.push_back(Turn{customer, std::move(parts)});
    }
  }
  return turns;
}

Assistant::Assistant(Core& core, Inbox& inbox, std::string geminiBase,
                     base::HTTPClient geminiHTTP)
    : core_(core),
      inbox_(inbox),
      geminiBase_(std::move(geminiBase)),
      geminiHTTP_(std::move(geminiHTTP)) {}

void Assistant::poke() { wake_.try_send(true); }

bool Assistant::takePoke() { return wake_.try_recv().has_value(); }

base::Status Assistant::configure(std::string sealedKey, std::string model, StoreInfo store) {
  Core::Locked locked(core_);
  Core::Change change(locked);
  locked.cfg().GeminiKeySealed = std::move(sealedKey);
  locked.cfg().Model = std::move(model);
  locked.cfg().Store = std::move(store);
  locked.status().clear();
  if (auto st = change.save(); !st) return st;
  backoffUntil_ = base::Time();
  return {};
}

Switched Assistant::switchTo(bool enabled, bool linked) {
  if (enabled && !linked) return Switched::kNotLinked;
  if (enabled && core_.sealedKey().empty()) return Switched::kNoKey;
  base::Time current = inbox_.Now();
  {
    Core::Locked locked(core_);
    Core::Change change(locked);
    change.withFloor();
    if (enabled && !locked.cfg().Enabled) locked.state().Floor = current;
    locked.cfg().Enabled = enabled;
    locked.status().clear();
    if (!change.save()) return Switched::kNotSaved;
    backoffUntil_ = base::Time();
  }
  poke();
  return Switched::kDone;
}

Taught Assistant::teach(std::string_view question, std::string_view correction) {
  Core::Locked locked(core_);
  Core::Change change(locked);
  if (!addLesson(locked.cfg().Store, question, correction)) return Taught::kLessonsFull;
  return change.save() ? Taught::kSaved : Taught::kNotSaved;
}

base::Status Assistant::resumeChat(const std::string& conversationID) {
  Core::Locked locked(core_);
  Core::Change change(locked);
  change.withConv(conversationID).withNeeds();
  ConvState& cs = locked.state().Convs[conversationID];
  cs.PausedUntil = base::Time();
  cs.Settled.clear();
  cs.FailCount = 0;
  cs.FailReason.clear();
  cs.CallsToday = 0;
  cs.IgnoreOwnerTill = core_.now();
  std::erase_if(locked.state().Needs,
                [&](const Need& n) { return n.ConversationID == conversationID; });
  return change.save();
}

base::Time Assistant::lastPoll() const {
  Core::Locked locked(core_);
  return lastPoll_;
}

base::Time Assistant::backoffUntil() const {
  Core::Locked locked(core_);
  return backoffUntil_;
}

void Assistant::agentLoop(const base::Context& ctx) {
  runTicking(ctx, wake_, kAgentInterval, [&] {
    tick(ctx);
    return untilDue();
  });
}

base::Duration Assistant::untilDue() const {
  if (nextDue_.isZero()) return kNoPassDue;
  // A little after the moment itself, so that the pass does not find the chat a hair short of
  // its quiet time (the loop's clock and the inbox's are not the same clock).
  return std::max(nextDue_.sub(inbox_.Now()), base::Duration::zero()) + kDueMargin;
}

Gemini Assistant::gemini(const Config& config) const {
  return Gemini(geminiBase_, unseal(config.GeminiKeySealed), config.Model, geminiHTTP_);
}

void Assistant::tick(const base::Context& ctx) {
  nextDue_ = base::Time();
  bool enabled;
  base::Time backoff;
  std::string sealed;
  {
    Core::Locked locked(core_);
    enabled = locked.cfg().Enabled;
    backoff = backoffUntil_;
    sealed = locked.cfg().GeminiKeySealed;
    // A pass that does not run still saves what waits to be saved, such as the switch-off
    // after an unlink whose save failed.
    if (!enabled || core_.now() < backoff) locked.persistChanged();
  }
  if (!enabled || core_.now() < backoff) return;
  // A request without the key would only fail, in Gemini's English, at every message.
  if (!sealed.empty() && unseal(sealed).empty()) {
    core_.setStatus(std::string(kKeyLostStatus));
    return;
  }

  auto convs = inbox_.Conversations(ctx);
  if (!convs) {
    if (base::Is(convs.error(), kErrNotLinked)) {
      core_.setStatus(std::string(kNotLinkedStatus));
    } else {
      noteFailure(convs.error());
    }
    return;
  }

  // The chats that changed since they were last settled, with the floor that applies to each.
  // The same list as an idle pass saw, with no change to the settings or the state since,
  // holds nothing new; otherwise a settled chat costs a look-up.
  std::vector<std::pair<const Conversation*, base::Time>> due;
  Config config;
  {
    Core::Locked locked(core_);
    locked.status().clear();
    if (*convs != idleList_ || locked.changes() != idleChanges_) {
      const ConvMap& records = locked.state().Convs;
      // The inbox lists its chats in ID order, the order the records are kept in: looking a
      // chat up a step or two past the previous one's record saves a search per chat. A list
      // in another order, or a gap of many records, falls back to the search.
      ConvMap::const_iterator next = records.begin();
      auto recordOf = [&](const std::string& id) {
        for (int step = 0; step < 4 && next != records.end() && next->first < id; ++step) ++next;
        auto it = next != records.end() && next->first == id ? next : records.find(id);
        if (it != records.end()) next = std::next(it);
        return it;
      };
      for (const Conversation& conv : **convs) {
        if (conv.Platform != "whatsapp" || conv.IsGroup ||
            contains(locked.cfg().AccountsOff, conv.AccountID))
          continue;
        if (auto it = recordOf(conv.ID); it != records.end() && !conv.UpdatedTime.isZero() &&
                                         settledMark(conv) == it->second.Settled)
          continue;
        base::Time convFloor = locked.state().Floor;
        if (auto it = locked.state().AccountFloors.find(conv.AccountID);
            it != locked.state().AccountFloors.end() && it->second > convFloor) {
          convFloor = it->second;
        }
        if (!conv.UpdatedTime.isZero() && conv.UpdatedTime < convFloor) continue;
        due.emplace_back(&conv, convFloor);
      }
    }
    if (!due.empty()) config = locked.cfg();
  }

  if (!due.empty()) {
    Gemini client = gemini(config);
    for (const auto& [conv, convFloor] : due) {
      if (ctx.done()) break;
      if (auto st = handle(ctx, inbox_, client, convFloor, config, *conv); !st) {
        noteFailure(st.error());
        if (base::As<RateLimited>(st.error())) break;
      }
    }
  }

  Core::Locked locked(core_);
  lastPoll_ = core_.now();
  locked.persistChanged();
  idleList_ = due.empty() ? *convs : nullptr;
  idleChanges_ = locked.changes();
}

base::Status Assistant::handle(const base::Context& ctx, Inbox& in, Gemini& client,
                         const base::Time& floor, const Config& config, const Conversation& conv) {
  auto listed = in.Messages(ctx, conv.ID, conv.AccountID);
  if (!listed) return base::Fail(listed.error());
  std::vector<Message> messages = std::move(*listed);
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  base::Time current = in.Now();

  std::vector<Message> fresh;
  {
    Core::Locked locked(core_);
    ConvState& cs = locked.state().Convs[conv.ID];
    cs.TouchedAt = current;
    locked.markChanged();  // saved at the end of the pass

    // Only the pending reply itself settles it: an outgoing message with the same words from
    // before the newest message it answers is an earlier reply (a greeting, the handoff text),
    // and the pending one may never have left. When that message is no longer listed, every
    // listed message is newer than it.
    base::Time pendingSince;
    if (!cs.PendingHash.empty() && !cs.PendingIDs.empty()) {
      const std::string newestPending = cs.PendingIDs.back();
      auto it = std::find_if(messages.begin(), messages.end(),
                             [&](const Message& m) { return m.ID == newestPending; });
      if (it != messages.end()) pendingSince = it->CreatedAt;
    }
    std::ptrdiff_t lastOwner = -1;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Message& m = messages[i];
      if (m.Direction != MessageDirection::kOutgoing) continue;
      std::string h = textHash(m.Text);
      if (!cs.PendingHash.empty() && h == cs.PendingHash &&
          m.CreatedAt >= pendingSince) {
        // The send was reported failed, yet the reply arrived: what it announced follows.
        FollowUp then = cs.PendingFollowUp;
        sentLocked(locked, cs, conv, std::string(trimSpace(m.Text)), then, current);
      }
      if (!cs.sentByUs(h)) {
        const base::Time& t = m.CreatedAt;
        if (t >= floor && t > cs.IgnoreOwnerTill) {
          base::Time until = t.add(kOwnerPause);
          if (until > cs.PausedUntil) cs.PausedUntil = until;
        }
        lastOwner = static_cast<std::ptrdiff_t>(i);
      }
    }
    if (current < cs.PausedUntil) {
      cs.Settled = settledMark(conv);
      return {};
    }

    for (std::size_t i = static_cast<std::size_t>(lastOwner + 1); i < messages.size(); ++i) {
      const Message& m = messages[i];
      if (m.Direction != MessageDirection::kIncoming) continue;
      const base::Time& t = m.CreatedAt;
      if (t.isZero() || t < floor || current.sub(t) >= kMaxMessageAge) continue;
      if (cs.AnsweredIDs.contains(m.ID)) continue;
      if (trimSpace(m.Text).empty() && m.Attachments.empty()) continue;
      fresh.push_back(m);
    }
    if (fresh.empty()) {
      cs.Settled = settledMark(conv);
      return {};
    }
    if (current.sub(fresh.back().CreatedAt) < kBurstQuiet) {
      noteDue(fresh.back().CreatedAt.add(kBurstQuiet));
      return {};
    }
    for (const Message& m : fresh)
      for (const Attachment& a : m.Attachments)
        if (a.Pending && current.sub(m.CreatedAt) < kMediaWait) {
          noteDue(m.CreatedAt.add(kMediaWait));
          return {};
        }

    // Every attempt costs a call, a failed one too. Once the day's calls are used up the chat
    // waits for the owner: it is settled, and a new message only raises the need again if the
    // owner has dismissed it.
    const std::string today = core_.now().date();
    if (cs.CallDay != today) {
      cs.CallDay = today;
      cs.CallsToday = 0;
    }
    const std::int64_t ceiling =
        config.DailyModelCalls >= 1 ? config.DailyModelCalls : kDefaultDailyModelCalls;
    if (cs.CallsToday >= ceiling) {
      cs.Settled = settledMark(conv);
      const bool listed = std::any_of(locked.state().Needs.begin(), locked.state().Needs.end(),
                                      [&](const Need& n) { return n.ConversationID == conv.ID; });
      if (!listed) {
        std::string reason = fmt::format(fmt::runtime(kCallsUsedUpReason), ceiling);
        locked.log("warn", fmt::format("{}: {}", customerName(conv), reason));
        addNeedLocked(locked, reason, conv);
      }
      return {};
    }
    cs.CallsToday += 1;
  }

  const std::string& newestID = fresh.back().ID;
  in.Typing(ctx, conv.ID, conv.AccountID);
  auto answer = ask(ctx, client, conv.Platform, messages, config, fresh);
  if (!answer) {
    if (base::As<RateLimited>(answer.error())) return base::Fail(answer.error());
    chatFailed(newestID, "تعذّر توليد رد: " + answer.error().text(), answer.error(), conv);
    return {};
  }

  std::string reply(trimSpace(answer->Reply));
  if (answer->Action == "handoff" && reply.empty()) reply = kHandoffReply;
  reply = cutCodePoints(reply, kMaxReplyCodePoints);
  if (reply.empty()) {
    chatFailed(newestID, "الرد المولَّد فارغ", base::Error("empty reply"), conv);
    return {};
  }

  {
    Core::Locked locked(core_);
    ConvState& cs = locked.state().Convs[conv.ID];
    // A reply still pending here did not show up in the chat: it was never sent, and this one
    // takes its place among the remembered hashes instead of pushing out one that was sent.
    if (!cs.PendingHash.empty()) cs.SentHashes.eraseLast(cs.PendingHash);
    cs.PendingHash = textHash(reply);
    cs.PendingIDs.clear();
    for (const Message& m : fresh) cs.PendingIDs.push_back(m.ID);
    cs.PendingFollowUp = followUpOf(*answer);
    cs.rememberSent(cs.PendingHash);
    locked.persist();
  }

  std::string key = hashOf({conv.ID, newestID});
  if (auto sent = in.Send(ctx, conv.ID, conv.AccountID, reply, key); !sent) {
    if (base::As<RateLimited>(sent.error())) return base::Fail(sent.error());
    chatFailed(newestID, "تعذّر إرسال الرد: " + sent.error().text(), sent.error(), conv);
    return {};
  }

  {
    Core::Locked locked(core_);
    ConvState& cs = locked.state().Convs[conv.ID];
    sentLocked(locked, cs, conv, reply, followUpOf(*answer), current);
    locked.persist();
  }
  std::vector<std::string> answered;
  for (const Message& m : fresh) answered.push_back(m.ID);
  in.Answered(conv.ID, answered);
  return {};
}

void Assistant::sentLocked(Core::Locked& locked, ConvState& cs, const Conversation& conv, const std::string& reply,
                           const FollowUp& then, const base::Time& current) {
  cs.commitPending();
  cs.FailMessageID.clear();
  cs.FailCount = 0;
  cs.FailReason.clear();
  cs.rememberNote(ReplyNote{.Hash = textHash(reply), .At = current, .Then = then});
  locked.state().Sent += 1;
  locked.log("info", fmt::format("رد على {} ({}): {}", customerName(conv),
                                platformLabel(conv.Platform), reply));
  if (then.Action == FollowUpAction::kOrder) {
    addOrderLocked(locked, cs, conv,
                   OrderDraft{then.Customer, then.Phone, then.Address, then.Items, then.Notes});
  } else if (then.Action == FollowUpAction::kHandoff) {
    cs.PausedUntil = current.add(kHandoffPause);
    addNeedLocked(locked, then.Reason, conv);
  }
}

base::Result<AgentAnswer> Assistant::ask(const base::Context& ctx, Gemini& client,
                                   std::string_view platform, const std::vector<Message>& all,
                                   const Config& config, const std::vector<Message>& fresh) {
  auto first = client.Answer(ctx, platform, buildTurns(all, fresh, true), config.Store);
  if (first) return first;
  const HTTPError* h = base::As<HTTPError>(first.error());
  if (h && h->Status == 404) {
    auto [pickCtx, cancel] = base::Context::WithTimeout(ctx, kRepickTimeout);
    auto picked = client.PickModel(pickCtx);
    cancel();
    if (!picked) return base::Fail(picked.error());
    client.Model = *picked;
    {
      Core::Locked locked(core_);
      locked.cfg().Model = *picked;
      locked.persist();
    }
    return client.Answer(ctx, platform, buildTurns(all, fresh, true), config.Store);
  }
  if (h && h->Status == 400) {
    return client.Answer(ctx, platform, buildTurns(all, fresh, false), config.Store);
  }
  return first;
}

void Assistant::chatFailed(const std::string& messageID, const std::string& text,
                     const base::Error& err, const Conversation& conv) {
  Core::Locked locked(core_);
  ConvState& cs = locked.state().Convs[conv.ID];
  if (cs.FailMessageID != messageID) {
    cs.FailMessageID = messageID;
    cs.FailCount = 0;
  }
  cs.FailCount += 1;
  cs.FailReason = text;
  locked.log("warn", fmt::format("{}: {}", customerName(conv), text));
  if (isPermanent(err) || cs.FailCount >= kMaxFailures) {
    cs.PausedUntil = core_.now().add(kFailurePause);
    addNeedLocked(locked, text, conv);
  }
  locked.persist();
}

void Assistant::noteFailure(const base::Error& err) {
  Core::Locked locked(core_);
  if (const RateLimited* r = base::As<RateLimited>(err)) {
    backoffUntil_ = core_.now().add(r->Wait);
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(r->Wait).count();
    locked.status() = r->Service == kGeminiService
                 ? fmt::format("بلغت حدّ Gemini المجاني مؤقتًا. سيعود المساعد تلقائيًا بعد {}، "
                               "والرسائل لن تضيع.",
                               counted(seconds, kSecondsCounted))
                 : "بلغت حدّ الطلبات مؤقتًا. سيعود المساعد تلقائيًا.";
  } else if (const HTTPError* h = base::As<HTTPError>(err);
             h && (h->Status == 401 || h->Status == 403)) {
    backoffUntil_ = core_.now().add(kRejectedKeyBackoff);
    locked.status() = "مفتاح Gemini مرفوض. أدخل مفتاحًا صحيحًا من الإعدادات.";
  } else {
    backoffUntil_ = core_.now().add(kFailureBackoff);
    locked.status() = "تعذّر الاتصال، ستُعاد المحاولة تلقائيًا. تحقق من الإنترنت.";
  }
  locked.log("warn", err.text());
}

void Assistant::addNeedLocked(Core::Locked& locked, const std::string& reason, const Conversation& conv) {
  std::erase_if(locked.state().Needs, [&](const Need& n) { return n.ConversationID == conv.ID; });
  locked.state().Needs.push_back(
      Need{conv.ID, customerName(conv), conv.Platform, reason, conv.URL, core_.now()});
}

void Assistant::addOrderLocked(Core::Locked& locked, ConvState& cs, const Conversation& conv, const OrderDraft& draft) {
  if (trimSpace(draft.Items).empty()) {
    addNeedLocked(locked, std::string(kNoItemsReason), conv);
    return;
  }
  // The same order confirmed again is recorded once, also when only its spacing differs. The
  // hash of the fields exactly as written, which earlier versions kept, is still recognised.
  std::string h =
      hashOf({collapseSpace(draft.Items), collapseSpace(draft.Phone), collapseSpace(draft.Address)});
  if (cs.OrderHashes.contains(h) ||
      cs.OrderHashes.contains(hashOf({draft.Items, draft.Phone, draft.Address})))
    return;
  cs.OrderHashes.push_back(h);
  std::string customer = draft.Customer.empty() ? customerName(conv) : draft.Customer;
  locked.state().Orders.push_back(
      Order{core_.now(), conv.Platform, customer, draft.Phone, draft.Address, draft.Items, draft.Notes});
  locked.log("info", "طلب جديد من " + customer + ": " + draft.Items);
  auto csv = ordersCSV(locked.state().Orders);
  base::Status written = csv ? base::writeFileAtomic(core_.ordersPath(), *csv) : base::Fail(csv.error());
  if (!written) locked.log("warn", std::string(kCSVNotUpdated));
}

}  // namespace velkor

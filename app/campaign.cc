/*
 * Sends one text, with an optional image, to a list of recipients, slowly and only within daily
 * hours and limits. startCampaignLocked starts a runner with its own stop event; runCampaign then
 * handles one recipient per round, with Next as its position in the list. The mutex mu guards the
 * campaign and the counters: the runner holds it to choose and to record, and releases it to send
 * or wait. Methods ending in Locked expect mu to be held already. Progress is saved along the way,
 * and loadCampaign resumes from it.
 */
#include "app/campaign.h"

#include <random>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/json_fields.h"
#include "base/files.h"
#include "base/json_file.h"
#include "base/log.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Covers the number lookup and the send together, not each of them.
constexpr auto kSendDeadline = 90s;
constexpr auto kDisconnectedWait = 10s;
constexpr auto kRetryWait = 60s;

constexpr std::string_view kDisconnected = "واتساب غير متصل. يتابع الإرسال وحده عند عودة الاتصال.";
constexpr std::string_view kFinished = "انتهى الإرسال.";
constexpr std::string_view kOptedOutNote = "طلب التوقف";
constexpr std::string_view kNotOnWhatsApp = "ليس على واتساب";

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
  // JSON strings can't carry raw bytes, so the image travels as base64 and from_json decodes it.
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
    // Cleared before the null check, so a null list gives no recipients instead of keeping those
    // already in v.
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

// Shortest and longest pause in seconds after a sent message. Any speed other than "safe", even an
// unknown one, gets the quicker range.
std::pair<int, int> pauseRange(std::string_view speed) {
  if (speed == "safe") return {45, 90};
  return {20, 45};
}

std::pair<base::Time, bool> nextSendingTime(const base::Time& t) {
  int h = t.hour();
  // Both ends are included, so sending goes on until the last minute of the last hour.
  if (h >= kFirstSendingHour && h <= kLastSendingHour) return {t, true};
  // After the last hour the next chance is tomorrow (1); before the first hour it's still today
  // (0).
  return {t.atClock(h > kLastSendingHour ? 1 : 0, kFirstSendingHour), false};
}

// Recipients not yet reached have no result: they count in the total but in none of the three
// groups.
std::string campaignCounts(const Campaign& c) {
  int sent = 0, failed = 0, skipped = 0;
  for (const Recipient& r : c.Recipients) {
    if (r.Result == "sent") ++sent;
    else if (r.Result == "failed") ++failed;
    else if (r.Result == "skipped") ++skipped;
  }
  return fmt::format("أُرسلت {}، فشلت {}، تُخطّيت {} من {}", sent, failed, skipped,
                     c.Recipients.size());
}

json campaignView(const Campaign* c, long long sentToday, long long dailyCap) {
  if (!c) return json{{"active", false}, {"sentToday", sentToday}, {"dailyCap", dailyCap}};
  int sent = 0, failed = 0, skipped = 0;
  for (const Recipient& r : c->Recipients) {
    if (r.Result == "sent") ++sent;
    else if (r.Result == "failed") ++failed;
    else if (r.Result == "skipped") ++skipped;
  }
  json recent = json::array();
  // Next may come from a saved file, so it's brought into range before it serves as an index.
  long long next = std::clamp<long long>(c->Next, 0, static_cast<long long>(c->Recipients.size()));
  // Walks backwards for the newest first, 30 at most: with Next at 50 it lists indexes 49 down to
  // 20.
  for (long long i = next - 1; i >= 0 && recent.size() < 30; --i)
    recent.push_back(c->Recipients[static_cast<std::size_t>(i)]);
  return json{{"active", true},
              {"running", c->Running},
              {"done", c->Done},
              {"status", c->Status},
              {"nextAt", c->NextAt.rfc3339()},
              {"total", c->Recipients.size()},
              {"next", c->Next},
              {"sent", sent},
              {"failed", failed},
              {"skipped", skipped},
              {"text", c->Text},
              {"hasImage", !c->Image.empty()},
              {"speed", c->Speed},
              {"recent", std::move(recent)},
              {"sentToday", sentToday},
              {"dailyCap", dailyCap}};
}

long long App::dailyCap() const { return cfg.DailyCap >= 1 ? cfg.DailyCap : kDefaultDailyCap; }

// "safe" can only lower the limit; a smaller configured cap still holds.
long long App::effectiveCapLocked() const {
  long long cap = dailyCap();
  if (camp && camp->Speed == "safe") cap = std::min(cap, kSafeDailyCap);
  return cap;
}

// No timer resets the count: the first call on a new date does. Read SentToday through this
// method, or yesterday's number may still be there.
long long App::sentTodayLocked() {
  std::string today = now().date();
  if (state.SendDay != today) {
    state.SendDay = today;
    state.SentToday = 0;
  }
  return state.SentToday;
}

void App::saveCampaignLocked() {
  base::Status st;
  // No campaign means no file. remove also returns false when the file was already gone, so only a
  // set error code counts as failure.
  if (camp) {
    st = base::saveJSON(campaignPath(), *camp);
  } else if (std::error_code ec; !std::filesystem::remove(campaignPath(), ec) && ec) {
    st = base::Failf("remove {}: {}", campaignPath().string(), ec.message());
  }
  if (!st) logLocked("warn", "تعذّر حفظ تقدّم الإرسال: " + st.error().text());
}

// Takes mu itself, so a caller that holds mu must set Status directly instead.
void App::setCampaignStatus(std::string text) {
  std::lock_guard lock(mu);
  if (camp) camp->Status = std::move(text);
}

// Needs mu held and camp set. The previous runner's event is set first, and the new runner gets a
// fresh one, because reusing the old event would stop it at once.
void App::startCampaignLocked(const base::Context& ctx) {
  if (campStop) campStop->set();
  campStop = std::make_shared<base::Event>();
  camp->Running = true;
  camp->Status.clear();
  std::lock_guard lock(runnersMu_);
  // The runner keeps its own share of the event, which therefore outlives the reset of campStop.
  runners_.emplace_back([this, ctx, stop = campStop] { runCampaign(ctx, stop); });
}

// Needs mu held. It changes memory only; writing the file is left to the caller.
void App::stopCampaignLocked() {
  if (campStop) campStop->set();
  campStop.reset();
  if (camp) {
    camp->Running = false;
    camp->NextAt = base::Time();
  }
}

void App::markOwnMessage(const corvane::JID& address, const std::string& text) {
  std::lock_guard lock(mu);
  ConvState& cs = state.Convs[address.String()];
  cs.TouchedAt = now();
  cs.rememberSent(textHash(text));
}

// Must be called without mu, which markOwnMessage takes. "retry" keeps the runner on this
// recipient; the other results are final.
SendOutcome App::sendOne(const base::Context& ctx, const std::string& phone,
                         const std::string& text, const std::string& mime,
                         const base::Bytes& image) {
  auto [sendCtx, cancel] = base::Context::WithTimeout(ctx, kSendDeadline);
  auto resolved = sender->Resolve(sendCtx, phone);
  // Nothing has gone out yet at this point, so any lookup error may be tried again.
  if (!resolved) {
    cancel();
    return {"retry", resolved.error().text()};
  }
  auto [address, found] = *resolved;
  if (!found) {
    cancel();
    return {"skipped", std::string(kNotOnWhatsApp)};
  }
  // Recorded before sending, so the hash is already in place when the message appears in the chat.
  // It stays there if the send fails.
  markOwnMessage(address, text);
  auto sent = sender->SendTo(sendCtx, address, text, image, mime);
  cancel();
  if (sent) return {"sent", ""};
  const base::Error& err = sent.error();
  // A lost link or a timeout says nothing about the recipient, so these two don't count as
  // failures.
  if (base::Is(err, kErrNotLinked) || base::Is(err, base::kErrDeadlineExceeded))
    return {"retry", err.text()};
  base::logf("send to {}: {}", phone, err.text());
  return {"failed", err.text()};
}

// True when the whole time has passed, false when the stop event or the context ended it early;
// the runner quits on false.
bool App::waitCampaign(base::Duration d, const base::Event& stop, const base::Context& ctx) {
  if (campaignWait) return campaignWait(d, stop, ctx);
  return base::select({&stop, ctx.waitable()}, d) == -1;
}

void App::runCampaign(const base::Context& ctx, std::shared_ptr<base::Event> stop) {
  for (;;) {
    std::unique_lock lock(mu);
    // Checked anew each round, since all of it may have changed while mu was free.
    if (stop->isSet() || ctx.done() || !camp || !camp->Running) return;
    // This share keeps the campaign alive if camp is replaced, and lets the runner notice the
    // replacement after sending.
    std::shared_ptr<Campaign> c = camp;

    // An empty recipient list ends here in the first round.
    if (c->Next >= static_cast<long long>(c->Recipients.size())) {
      c->Running = false;
      c->Done = true;
      c->Status = kFinished;
      c->NextAt = base::Time();
      logLocked("info", "انتهى الإرسال: " + campaignCounts(*c));
      saveCampaignLocked();
      return;
    }

    base::Time current = now();
    auto [resumeAt, allowed] = nextSendingTime(current);
    if (!allowed) {
      c->Status = fmt::format(
          "لا نرسل ليلًا لحماية رقمك (من {} صباحًا إلى {} مساءً فقط). يتابع وحده الساعة {} صباحًا.",
          9, 9, 9);
      c->NextAt = resumeAt;
      saveCampaignLocked();
      // Waiting with mu held would block every other user of the state until morning. After the
      // wait, the round starts over and checks everything again.
      lock.unlock();
      if (!waitCampaign(resumeAt.sub(current), *stop, ctx)) return;
      continue;
    }

    long long cap = effectiveCapLocked();
    // With a cap of 50, a count of 49 still allows a send and 50 waits for tomorrow.
    if (sentTodayLocked() >= cap) {
      base::Time tomorrow = current.atClock(1, kFirstSendingHour);
      c->Status = fmt::format(
          "بلغت حد {} رسالة اليوم لحماية رقمك. يتابع وحده غدًا الساعة {} صباحًا.", cap, 9);
      c->NextAt = tomorrow;
      saveCampaignLocked();
      lock.unlock();
      if (!waitCampaign(tomorrow.sub(current), *stop, ctx)) return;
      continue;
    }

    // Copies, because the campaign may change once mu is released.
    Recipient r = c->Recipients[static_cast<std::size_t>(c->Next)];
    std::string text = personalize(c->Text, r.Name);
    base::Bytes image = c->Image;
    std::string mime = c->ImageMime;
    std::string speed = c->Speed;
    // Looked up right before each send, so someone who opts out halfway through the campaign is
    // still left out.
    bool optedOut = std::find(state.OptOuts.begin(), state.OptOuts.end(), r.Phone) !=
                    state.OptOuts.end();
    lock.unlock();

    if (!sender->Connected()) {
      setCampaignStatus(std::string(kDisconnected));
      if (!waitCampaign(kDisconnectedWait, *stop, ctx)) return;
      continue;
    }

    SendOutcome outcome{"skipped", std::string(kOptedOutNote)};
    if (!optedOut) outcome = sendOne(ctx, r.Phone, text, mime, image);
    if (outcome.result == "retry") {
      setCampaignStatus("تعذّر الإرسال مؤقتًا (" + outcome.note + "). نعيد المحاولة بعد دقيقة.");
      if (!waitCampaign(kRetryWait, *stop, ctx)) return;
      // Next hasn't moved, so the same recipient comes up again, after fresh checks of the hour,
      // the cap and the opt-outs.
      continue;
    }

    lock.lock();
    if (camp != c) return;  // cleared or replaced while we sent: record nothing
    Recipient& slot = c->Recipients[static_cast<std::size_t>(c->Next)];
    slot.Result = outcome.result;
    slot.Note = outcome.note;
    slot.At = now();
    c->Next += 1;
    base::Duration pause{0};
    if (outcome.result == "sent") {
      // Called for its reset: if midnight passed during the send, the message must count towards
      // the new day.
      sentTodayLocked();
      state.SentToday += 1;
      persistLocked();
      // Only a sent message costs a pause, 45 to 90 seconds at "safe"; after a skipped or failed
      // one the next recipient follows at once.
      auto [lo, hi] = pauseRange(speed);
      pause = std::chrono::seconds(randomInt(lo, hi));
    }
    c->Status.clear();
    c->NextAt = now().add(pause);
    // Saved before the pause, so a restart during it goes on with the next recipient.
    saveCampaignLocked();
    lock.unlock();
    if (pause.count() > 0 && !waitCampaign(pause, *stop, ctx)) return;
  }
}

void App::loadCampaign(const base::Context& ctx) {
  auto c = std::make_shared<Campaign>();
  // Filled before mu is taken, as no other thread can see it yet. An unreadable file or an empty
  // ID leaves camp unchanged.
  if (!base::loadJSON(campaignPath(), *c) || c->ID.empty()) return;
  std::lock_guard lock(mu);
  camp = c;
  if (camp->Running) startCampaignLocked(ctx);
}

// Both bounds can be drawn, and lo must not exceed hi. The lock is needed because every draw
// changes the shared generator.
int defaultRandomInt(int lo, int hi) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

}  // namespace velkor

#include "app/campaign/runner.h"
#include "app/core/text.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/chan.h"
#include "base/json_file.h"
#include "base/log.h"
#include "corvane/service.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr auto kSendDeadline = 90s;
constexpr auto kDisconnectedWait = 10s;
// While it waits for WhatsApp, the runner looks this often whether the connection is back.
constexpr auto kConnectedPoll = 500ms;
constexpr auto kRetryWait = 60s;
// Waits for a time of day are cut into slices this long, each followed by a look at the clock.
constexpr auto kWaitSlice = 1min;

constexpr std::string_view kStoppedStatus = "متوقف. اضغط «تابع الإرسال» للمواصلة من حيث توقفت.";
constexpr std::string_view kDisconnected = "واتساب غير متصل. يتابع الإرسال وحده عند عودة الاتصال.";
constexpr std::string_view kFinished = "انتهى الإرسال.";
constexpr std::string_view kOptedOutNote = "طلب التوقف";
constexpr std::string_view kNotOnWhatsApp = "ليس على واتساب";
constexpr std::string_view kDamagedCampaign =
    "تعذّرت قراءة ملف الإرسال السابق فلم يُستأنف، وحُفظ كما هو باسم {} في مجلد البيانات. "
    "راجع من وصلته الرسالة قبل أن تعيد الإرسال لنفس القائمة.";
constexpr std::string_view kUnreadCampaign =
    "تعذّرت قراءة ملف الإرسال السابق (campaign.json) فلم يُستأنف، وبقي كما هو في مجلد البيانات. "
    "راجع من وصلته الرسالة قبل أن تعيد الإرسال لنفس القائمة.";

// Gives back a recipient a runner was working on, on every way out of the step.
class BusyGuard {
 public:
  explicit BusyGuard(std::shared_ptr<base::Event> busy) : busy_(std::move(busy)) {}
  ~BusyGuard() { busy_->set(); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::shared_ptr<base::Event> busy_;
};

}  // namespace

CampaignRunner::CampaignRunner(Core& core, Sender& sender, base::TaskGroup& tasks,
                               std::optional<std::pair<int, int>> pauseOverride)
    : core_(core),
      sender_(sender),
      tasks_(tasks),
      pauseOverride_(pauseOverride),
      randomInt_(defaultRandomInt) {}

long long CampaignRunner::dailyCapLocked(Core::Locked& locked) const {
  return locked.cfg().DailyCap >= 1 ? locked.cfg().DailyCap : kDefaultDailyCap;
}

long long CampaignRunner::todayCapLocked(Core::Locked& locked) const {
  if (locked.cfg().NoRamp) return dailyCapLocked(locked);
  return rampedCap(locked.state().LinkedAt, core_.now(), dailyCapLocked(locked));
}

long long CampaignRunner::effectiveCapLocked(Core::Locked& locked) const {
  long long cap = todayCapLocked(locked);
  if (camp_ && camp_->Speed == CampaignSpeed::kSafe) cap = std::min(cap, kSafeDailyCap);
  return cap;
}

long long CampaignRunner::sentTodayLocked(Core::Locked& locked) {
  std::string today = core_.now().date();
  if (locked.state().SendDay != today) {
    locked.state().SendDay = today;
    locked.state().SentToday = 0;
    locked.markChanged();
  }
  return locked.state().SentToday;
}

base::Status CampaignRunner::saveCampaignLocked(Core::Locked& locked) {
  base::Status st;
  if (camp_) {
    st = base::saveJSON(core_.campaignPath(), *camp_);
  } else if (std::error_code ec; !std::filesystem::remove(core_.campaignPath(), ec) && ec) {
    st = base::Failf("remove {}: {}", core_.campaignPath().string(), ec.message());
  }
  if (!st) locked.log("warn", "تعذّر حفظ تقدّم الإرسال: " + st.error().text());
  return st;
}

void CampaignRunner::setCampaignStatus(std::string text) {
  Core::Locked locked(core_);
  if (camp_) camp_->Status = std::move(text);
}

void CampaignRunner::startCampaignLocked(Core::Locked&) {
  if (campStop_) campStop_->set();
  campStop_ = std::make_shared<base::Event>();
  camp_->Running = true;
  camp_->Status.clear();
  tasks_.spawn([this, stop = campStop_](const base::Context& ctx) { runCampaign(ctx, stop); });
}

void CampaignRunner::stopCampaignLocked(Core::Locked&) {
  if (campStop_) campStop_->set();
  campStop_.reset();
  if (camp_) {
    camp_->Running = false;
    camp_->NextAt = base::Time();
  }
}

StartResult CampaignRunner::start(CampaignRequest request) {
  Core::Locked locked(core_);
  if (camp_ && camp_->Running) return {Started::kAlreadyRunning, {}};
  ParsedList parsed = checkLocked(locked, request.numbers, request.leave).parsed;
  if (parsed.recipients.empty()) return {Started::kNoRecipients, {}};
  if (parsed.recipients.size() > kMaxRecipients) return {Started::kTooMany, {}};
  base::Time started = core_.now();
  auto c = std::make_shared<Campaign>();
  c->ID = std::to_string(started.unixNanos());
  c->Text = campaignText(request.text, request.footer);
  c->Leave = request.leave;
  c->Image = std::move(request.image);
  c->ImageMime = std::move(request.imageMime);
  c->Speed = request.speed;
  c->Recipients = std::move(parsed.recipients);
  c->Started = started;
  // Saved before anything is sent: a campaign whose record cannot be written would, after a
  // restart, forget who already received the message.
  std::shared_ptr<Campaign> previous = camp_;
  camp_ = c;
  startCampaignLocked(locked);
  if (!saveCampaignLocked(locked)) {
    stopCampaignLocked(locked);
    camp_ = previous;
    return {Started::kNotSaved, {}};
  }
  locked.log("info", "بدأ إرسال رسالة إلى " +
                                 counted(static_cast<long long>(c->Recipients.size()), kCustomersCounted) + ".");
  return {Started::kStarted, base::encodeJSON(viewLocked(locked), -1)};
}

base::Status CampaignRunner::stop() {
  Core::Locked locked(core_);
  stopCampaignLocked(locked);
  if (camp_) camp_->Status = kStoppedStatus;
  return saveCampaignLocked(locked);
}

Resumed CampaignRunner::resume() {
  Core::Locked locked(core_);
  if (!camp_ || camp_->Done || camp_->Running) return Resumed::kNothingStopped;
  startCampaignLocked(locked);
  if (!saveCampaignLocked(locked)) {
    stopCampaignLocked(locked);
    return Resumed::kNotSaved;
  }
  return Resumed::kResumed;
}

Cleared CampaignRunner::clear() {
  Core::Locked locked(core_);
  if (camp_ && camp_->Running) return Cleared::kStillRunning;
  std::shared_ptr<Campaign> previous = std::move(camp_);
  if (!saveCampaignLocked(locked)) {
    camp_ = std::move(previous);
    return Cleared::kNotSaved;
  }
  return Cleared::kCleared;
}

CampaignRunner::Concerns CampaignRunner::concernsLocked(Core::Locked& locked,
                                                        const std::string& phone,
                                                        std::string_view campaignID) {
  Concerns out;
  State& st = locked.state();
  const std::string chat =
      corvane::JID{.User = phone, .Server = std::string(corvane::DefaultUserServer)}.String();
  out.need = std::any_of(st.Needs.begin(), st.Needs.end(), [&](const Need& n) {
    return n.ConversationID == chat || n.ConversationID.substr(0, n.ConversationID.find('@')) == phone;
  });
  if (auto it = st.Convs.find(chat); it != st.Convs.end()) {
    const ConvState& cs = it->second;
    const base::Time current = core_.now();
    const long long days =
        locked.cfg().CampaignGapDays >= 1 ? locked.cfg().CampaignGapDays : kDefaultGapDays;
    out.recent = !cs.CampaignAt.isZero() && cs.CampaignID != campaignID &&
                 current.sub(cs.CampaignAt) < std::chrono::hours(24 * days);
    out.paused = current < cs.PausedUntil;
  }
  return out;
}

LeftOut CampaignRunner::leftOutLocked(Core::Locked& locked, const std::string& phone,
                                      const LeaveOut& leave, std::string_view campaignID) {
  if (leave.empty()) return LeftOut::kNone;
  Concerns c = concernsLocked(locked, phone, campaignID);
  if (leave.needs && c.need) return LeftOut::kNeed;
  if (leave.recent && c.recent) return LeftOut::kRecent;
  if (leave.paused && c.paused) return LeftOut::kPaused;
  return LeftOut::kNone;
}

CheckResult CampaignRunner::checkLocked(Core::Locked& locked, std::string_view numbers,
                                        const LeaveOut& leave) {
  CheckResult out;
  out.parsed = parseRecipients(numbers, locked.state().OptOuts);
  out.gapDays = locked.cfg().CampaignGapDays >= 1 ? locked.cfg().CampaignGapDays : kDefaultGapDays;
  std::vector<Recipient> kept;
  for (Recipient& r : out.parsed.recipients) {
    Concerned who{r.Phone, r.Name};
    Concerns c = concernsLocked(locked, r.Phone, "");
    if (c.need) out.needs.push_back(who);
    if (c.recent) out.recent.push_back(who);
    if (c.paused) out.paused.push_back(who);
    LeftOut why = LeftOut::kNone;
    if (leave.needs && c.need) why = LeftOut::kNeed;
    else if (leave.recent && c.recent) why = LeftOut::kRecent;
    else if (leave.paused && c.paused) why = LeftOut::kPaused;
    if (why != LeftOut::kNone) out.leftOut.emplace_back(std::move(who), why);
    else kept.push_back(std::move(r));
  }
  out.parsed.recipients = std::move(kept);
  return out;
}

CheckResult CampaignRunner::check(std::string_view numbers, const LeaveOut& leave) {
  Core::Locked locked(core_);
  return checkLocked(locked, numbers, leave);
}

base::Status CampaignRunner::sendTest(const base::Context& ctx, const CampaignRequest& request,
                                      const std::string& ownPhone) {
  Recipient first;
  {
    Core::Locked locked(core_);
    CheckResult checked = checkLocked(locked, request.numbers, request.leave);
    if (!checked.parsed.recipients.empty()) first = checked.parsed.recipients.front();
  }
  const std::string text = messageFor(campaignText(request.text, request.footer), first);
  auto [sendCtx, cancel] = base::Context::WithTimeout(ctx, kSendDeadline);
  auto resolved = sender_.Resolve(sendCtx, ownPhone);
  if (!resolved) {
    cancel();
    return base::Fail(resolved.error());
  }
  // A key of its own each time: a second test is a second message, never a campaign's.
  const std::string key = fmt::format("test/{}", core_.now().unixNanos());
  base::Status sent =
      sender_.SendTo(sendCtx, resolved->first, text, request.image, request.imageMime, key);
  cancel();
  return sent;
}

void CampaignRunner::pauseByItselfLocked(Core::Locked& locked, const std::shared_ptr<Campaign>& c,
                                         std::string status) {
  if (camp_ != c) return;
  stopCampaignLocked(locked);
  c->Status = std::move(status);
  locked.log("warn", c->Status);
  saveCampaignLocked(locked);
}

nlohmann::ordered_json CampaignRunner::viewLocked(Core::Locked& locked) {
  long long cap = effectiveCapLocked(locked);
  return campaignView(camp_.get(), sentTodayLocked(locked), cap);
}

nlohmann::ordered_json CampaignRunner::view() {
  Core::Locked locked(core_);
  return viewLocked(locked);
}

nlohmann::ordered_json CampaignRunner::overview() {
  Core::Locked locked(core_);
  nlohmann::ordered_json view = viewLocked(locked);
  view["safeCap"] = std::min(todayCapLocked(locked), kSafeDailyCap);
  view["todayCap"] = todayCapLocked(locked);
  view["ownerCap"] = dailyCapLocked(locked);
  view["ramp"] = !locked.cfg().NoRamp;
  view["linkedAt"] = locked.state().LinkedAt.isZero() ? "" : locked.state().LinkedAt.rfc3339();
  view["gapDays"] =
      locked.cfg().CampaignGapDays >= 1 ? locked.cfg().CampaignGapDays : kDefaultGapDays;
  view["hours"] = fmt::format("{}:00–{}:00", kFirstSendingHour, kLastSendingHour + 1);
  view["optOuts"] = locked.state().OptOuts.size();
  return view;
}

std::shared_ptr<Campaign> CampaignRunner::TEST_campaign(Core::Locked&) {
  core_.mutex().assertHeld();
  return camp_;
}

void CampaignRunner::TEST_setCampaign(Core::Locked&, std::shared_ptr<Campaign> c) {
  core_.mutex().assertHeld();
  camp_ = std::move(c);
}

void CampaignRunner::TEST_adoptStop(Core::Locked&, std::shared_ptr<base::Event> stop) {
  core_.mutex().assertHeld();
  campStop_ = std::move(stop);
}

SendOutcome CampaignRunner::sendOne(const base::Context& ctx, const std::string& phone,
                         const std::string& text, const std::string& mime,
                         const base::Bytes& image, const std::string& key) {
  auto [sendCtx, cancel] = base::Context::WithTimeout(ctx, kSendDeadline);
  auto resolved = sender_.Resolve(sendCtx, phone);
  if (!resolved) {
    cancel();
    return {Delivery::kRetry, resolved.error().text()};
  }
  auto [address, found] = *resolved;
  if (!found) {
    cancel();
    return {Delivery::kSkipped, std::string(kNotOnWhatsApp)};
  }
  // The chat goes by the phone number whichever address the service gave; a stop request may
  // have been recorded under that address's own digits (a LID chat whose number was unknown).
  if (address.User != phone && core_.optedOut(address.User)) {
    cancel();
    return {Delivery::kSkipped, std::string(kOptedOutNote)};
  }
  core_.markOwnMessage(corvane::JID{.User = phone, .Server = std::string(corvane::DefaultUserServer)},
                       text);
  auto sent = sender_.SendTo(sendCtx, address, text, image, mime, key);
  cancel();
  if (sent) return {Delivery::kSent, ""};
  const base::Error& err = sent.error();
  if (base::Is(err, kErrNotLinked) || base::Is(err, base::kErrDeadlineExceeded))
    return {Delivery::kRetry, err.text()};
  if (base::Is(err, kErrSendsRefused)) return {Delivery::kRefused, err.text()};
  base::logf("send to {}: {}", phone, err.text());
  return {Delivery::kFailed, err.text()};
}

bool CampaignRunner::waitCampaign(base::Duration d, const base::Event& stop, const base::Context& ctx) {
  if (campaignWait_) return campaignWait_(d, stop, ctx);
  return base::select({&stop, ctx.waitable()}, d) == -1;
}

bool CampaignRunner::waitConnected(const base::Event& stop, const base::Context& ctx) {
  if (campaignWait_) return campaignWait_(kDisconnectedWait, stop, ctx);
  for (base::Duration waited{0}; waited < kDisconnectedWait; waited += kConnectedPoll) {
    if (!waitCampaign(kConnectedPoll, stop, ctx)) return false;
    if (sender_.Connected()) break;
  }
  return true;
}

bool CampaignRunner::waitUntil(const base::Time& deadline, base::Duration span,
                               const base::Event& stop, const base::Context& ctx) {
  base::Duration waited{0};
  for (;;) {
    base::Duration left = deadline.sub(core_.now());
    if (left <= base::Duration::zero() || waited >= span) return true;
    base::Duration slice = std::min({left, span - waited, base::Duration(kWaitSlice)});
    if (!waitCampaign(slice, stop, ctx)) return false;
    waited += slice;
  }
}

void CampaignRunner::setRunnerStatus(const std::shared_ptr<Campaign>& c, const base::Event& stop,
                                     std::string text) {
  Core::Locked locked(core_);
  if (!stop.isSet() && camp_ == c) c->Status = std::move(text);
}

void CampaignRunner::runCampaign(const base::Context& ctx, std::shared_ptr<base::Event> stop) {
  bool pauseKept = false;
  // Whether each of this runner's latest sends failed, oldest first; a resume starts afresh.
  std::deque<bool> latest;
  for (;;) {
    Core::Locked locked(core_);
    if (stop->isSet() || ctx.done() || !camp_ || !camp_->Running) return;
    if (busy_ && !busy_->isSet()) {
      // A runner stopped while it was sending has not recorded its recipient yet; that
      // recipient is its to record, and only then is the next one known.
      std::shared_ptr<base::Event> other = busy_;
      locked.unlock();
      base::select({other.get(), stop.get(), ctx.waitable()}, kSendDeadline);
      continue;
    }
    std::shared_ptr<Campaign> c = camp_;

    if (c->Next >= static_cast<long long>(c->Recipients.size())) {
      c->Running = false;
      c->Done = true;
      c->Status = kFinished;
      c->NextAt = base::Time();
      locked.log("info", "انتهى الإرسال: " + campaignCounts(*c));
      saveCampaignLocked(locked);
      return;
    }

    // The night and the day's ceiling end at a time of day: waited for by the wall clock, so
    // that hours the machine spent asleep count.
    base::Time current = core_.now();
    auto [resumeAt, allowed] = nextSendingTime(current);
    if (!allowed) {
      c->Status = fmt::format(
          "لا نرسل ليلًا لحماية رقمك (من {} صباحًا إلى {} مساءً فقط). يتابع وحده الساعة {} صباحًا.",
          9, 9, 9);
      c->NextAt = resumeAt;
      saveCampaignLocked(locked);
      locked.unlock();
      if (!waitUntil(resumeAt, resumeAt.sub(current), *stop, ctx)) return;
      continue;
    }

    long long cap = effectiveCapLocked(locked);
    if (sentTodayLocked(locked) >= cap) {
      base::Time tomorrow = current.atClock(1, kFirstSendingHour);
      c->Status = fmt::format("بلغت حد {} اليوم لحماية رقمك. يتابع وحده غدًا الساعة {} صباحًا.",
                              counted(cap, kMessagesCounted), 9);
      c->NextAt = tomorrow;
      saveCampaignLocked(locked);
      locked.unlock();
      if (!waitUntil(tomorrow, tomorrow.sub(current), *stop, ctx)) return;
      continue;
    }

    // A pause between two messages that was under way when the program closed is kept after
    // the restart; never longer than the speed's longest pause, in case the clock was set back.
    if (!pauseKept) {
      pauseKept = true;
      if (c->NextAt > current) {
        base::Time until = c->NextAt;
        base::Duration longest = std::chrono::seconds(pauseRange(c->Speed).second);
        locked.unlock();
        if (!waitUntil(until, longest, *stop, ctx)) return;
        continue;
      }
    }

    const long long index = c->Next;
    Recipient r = c->Recipients[static_cast<std::size_t>(index)];
    std::string text = messageFor(c->Text, r);
    base::Bytes image = c->Image;
    std::string mime = c->ImageMime;
    CampaignSpeed speed = c->Speed;
    bool optedOut = std::find(locked.state().OptOuts.begin(), locked.state().OptOuts.end(), r.Phone) !=
                    locked.state().OptOuts.end();
    // A need opened, a chat paused or a campaign received since the start counts as well.
    LeftOut leftOut = leftOutLocked(locked, r.Phone, c->Leave, c->ID);
    // Recipient `index` is this runner's until it is recorded or given back.
    auto busy = std::make_shared<base::Event>();
    busy_ = busy;
    BusyGuard release(busy);
    locked.unlock();

    if (!sender_.Connected()) {
      setRunnerStatus(c, *stop, std::string(kDisconnected));
      busy->set();
      if (!waitConnected(*stop, ctx)) return;
      continue;
    }

    SendOutcome outcome{Delivery::kSkipped, std::string(kOptedOutNote)};
    if (!optedOut && leftOut != LeftOut::kNone)
      outcome = {Delivery::kSkipped, std::string(leftOutNote(leftOut))};
    else if (!optedOut)
      outcome = sendOne(ctx, r.Phone, text, mime, image, campaignSendKey(*c, index));
    if (outcome.result == Delivery::kRetry) {
      setRunnerStatus(c, *stop,
                      "تعذّر الإرسال مؤقتًا (" + outcome.note + "). نعيد المحاولة بعد دقيقة.");
      busy->set();
      if (!waitCampaign(kRetryWait, *stop, ctx)) return;
      continue;
    }

    locked.lock();
    // Cleared or replaced while we sent: record nothing. A recipient that is no longer next
    // is not ours to record.
    if (camp_ != c || c->Next != index) return;
    if (outcome.result == Delivery::kRefused) {
      // The recipient did not get it and stays next for the resume.
      if (!stop->isSet())
        pauseByItselfLocked(locked, c, fmt::format(fmt::runtime(kRefusedStatus), outcome.note));
      return;
    }
    Recipient& slot = c->Recipients[static_cast<std::size_t>(index)];
    slot.Result = deliveryName(outcome.result);
    slot.Note = outcome.note;
    slot.At = core_.now();
    c->Next = index + 1;
    base::Duration pause{0};
    if (outcome.result == Delivery::kSent) {
      sentTodayLocked(locked);
      locked.state().SentToday += 1;
      ConvState& cs = locked.state().Convs[
          corvane::JID{.User = r.Phone, .Server = std::string(corvane::DefaultUserServer)}.String()];
      cs.CampaignAt = slot.At;
      cs.CampaignID = c->ID;
      locked.persist();
      auto [lo, hi] = pauseOverride_ ? *pauseOverride_ : pauseRange(speed);
      pause = std::chrono::seconds(randomInt_(lo, hi));
    }
    if (outcome.result == Delivery::kSent || outcome.result == Delivery::kFailed) {
      latest.push_back(outcome.result == Delivery::kFailed);
      if (latest.size() > static_cast<std::size_t>(kFailureWindow)) latest.pop_front();
      const auto failures = std::count(latest.begin(), latest.end(), true);
      if (failures >= kFailureSpike && !stop->isSet()) {
        pauseByItselfLocked(locked, c,
                            fmt::format(fmt::runtime(kFailureSpikeStatus), failures,
                                        counted(static_cast<long long>(latest.size()),
                                                kMessagesCounted)));
        return;
      }
    }
    if (stop->isSet()) {
      // Stopped (and perhaps resumed) while sending: the outcome is recorded, and the status
      // and next time the stop set are left as they are.
      saveCampaignLocked(locked);
      return;
    }
    c->Status.clear();
    c->NextAt = core_.now().add(pause);
    base::Time pauseEnd = c->NextAt;
    saveCampaignLocked(locked);
    locked.unlock();
    busy->set();
    if (pause.count() > 0 && !waitUntil(pauseEnd, pause, *stop, ctx)) return;
  }
}

void CampaignRunner::loadCampaign() {
  const auto path = core_.campaignPath();
  if (!std::filesystem::exists(path)) return;
  auto c = std::make_shared<Campaign>();
  base::Status read = base::loadJSON(path, *c);
  // Content that does not decode or cannot be run is damaged and set aside; a file that could
  // not be read at all may be whole, and stays where it is.
  bool damaged = !read && base::Is(read.error(), base::kErrUndecodable);
  if (read) {
    read = validateCampaign(*c);
    damaged = !read;
  }
  Core::Locked locked(core_);
  if (!read) {
    base::logf("campaign.json: {}", read.error().text());
    if (damaged) {
      std::error_code ec;
      auto aside = base::setAside(path, core_.now(), ec);
      if (!ec) {
        base::logf("campaign.json set aside as {}", aside.string());
        locked.log("warn",
                        fmt::format(fmt::runtime(kDamagedCampaign), aside.filename().string()));
        return;
      }
      base::logf("campaign.json could not be set aside: {}", ec.message());
    }
    locked.log("warn", kUnreadCampaign);
    return;
  }
  camp_ = c;
  if (camp_->Running) startCampaignLocked(locked);
}

}  // namespace velkor

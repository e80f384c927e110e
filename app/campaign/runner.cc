#include "app/campaign/runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/chan.h"
#include "base/json_file.h"
#include "base/log.h"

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

CampaignRunner::CampaignRunner(Core& core, Sender& sender, Tasks& tasks)
    : randomInt(defaultRandomInt), core_(core), sender_(sender), tasks_(tasks) {}

long long CampaignRunner::dailyCap() const {
  return core_.cfg.DailyCap >= 1 ? core_.cfg.DailyCap : kDefaultDailyCap;
}

long long CampaignRunner::effectiveCapLocked() const {
  long long cap = dailyCap();
  if (camp && camp->Speed == "safe") cap = std::min(cap, kSafeDailyCap);
  return cap;
}

long long CampaignRunner::sentTodayLocked() {
  std::string today = core_.now().date();
  if (core_.state.SendDay != today) {
    core_.state.SendDay = today;
    core_.state.SentToday = 0;
    core_.markChangedLocked();
  }
  return core_.state.SentToday;
}

base::Status CampaignRunner::saveCampaignLocked() {
  base::Status st;
  if (camp) {
    st = base::saveJSON(core_.campaignPath(), *camp);
  } else if (std::error_code ec; !std::filesystem::remove(core_.campaignPath(), ec) && ec) {
    st = base::Failf("remove {}: {}", core_.campaignPath().string(), ec.message());
  }
  if (!st) core_.logLocked("warn", "تعذّر حفظ تقدّم الإرسال: " + st.error().text());
  return st;
}

void CampaignRunner::setCampaignStatus(std::string text) {
  base::MutexLock lock(core_.mu);
  if (camp) camp->Status = std::move(text);
}

void CampaignRunner::startCampaignLocked() {
  if (campStop) campStop->set();
  campStop = std::make_shared<base::Event>();
  camp->Running = true;
  camp->Status.clear();
  tasks_.spawn([this, stop = campStop](const base::Context& ctx) { runCampaign(ctx, stop); });
}

void CampaignRunner::stopCampaignLocked() {
  if (campStop) campStop->set();
  campStop.reset();
  if (camp) {
    camp->Running = false;
    camp->NextAt = base::Time();
  }
}

SendOutcome CampaignRunner::sendOne(const base::Context& ctx, const std::string& phone,
                         const std::string& text, const std::string& mime,
                         const base::Bytes& image) {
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
  core_.markOwnMessage(address, text);
  auto sent = sender_.SendTo(sendCtx, address, text, image, mime);
  cancel();
  if (sent) return {Delivery::kSent, ""};
  const base::Error& err = sent.error();
  if (base::Is(err, kErrNotLinked) || base::Is(err, base::kErrDeadlineExceeded))
    return {Delivery::kRetry, err.text()};
  base::logf("send to {}: {}", phone, err.text());
  return {Delivery::kFailed, err.text()};
}

bool CampaignRunner::waitCampaign(base::Duration d, const base::Event& stop, const base::Context& ctx) {
  if (campaignWait) return campaignWait(d, stop, ctx);
  return base::select({&stop, ctx.waitable()}, d) == -1;
}

bool CampaignRunner::waitConnected(const base::Event& stop, const base::Context& ctx) {
  if (campaignWait) return campaignWait(kDisconnectedWait, stop, ctx);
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
  base::MutexLock lock(core_.mu);
  if (!stop.isSet() && camp == c) c->Status = std::move(text);
}

void CampaignRunner::runCampaign(const base::Context& ctx, std::shared_ptr<base::Event> stop) {
  bool pauseKept = false;
  for (;;) {
    base::MutexLock lock(core_.mu);
    if (stop->isSet() || ctx.done() || !camp || !camp->Running) return;
    if (busy_ && !busy_->isSet()) {
      // A runner stopped while it was sending has not recorded its recipient yet; that
      // recipient is its to record, and only then is the next one known.
      std::shared_ptr<base::Event> other = busy_;
      lock.unlock();
      base::select({other.get(), stop.get(), ctx.waitable()}, kSendDeadline);
      continue;
    }
    std::shared_ptr<Campaign> c = camp;

    if (c->Next >= static_cast<long long>(c->Recipients.size())) {
      c->Running = false;
      c->Done = true;
      c->Status = kFinished;
      c->NextAt = base::Time();
      core_.logLocked("info", "انتهى الإرسال: " + campaignCounts(*c));
      saveCampaignLocked();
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
      saveCampaignLocked();
      lock.unlock();
      if (!waitUntil(resumeAt, resumeAt.sub(current), *stop, ctx)) return;
      continue;
    }

    long long cap = effectiveCapLocked();
    if (sentTodayLocked() >= cap) {
      base::Time tomorrow = current.atClock(1, kFirstSendingHour);
      c->Status = fmt::format(
          "بلغت حد {} رسالة اليوم لحماية رقمك. يتابع وحده غدًا الساعة {} صباحًا.", cap, 9);
      c->NextAt = tomorrow;
      saveCampaignLocked();
      lock.unlock();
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
        lock.unlock();
        if (!waitUntil(until, longest, *stop, ctx)) return;
        continue;
      }
    }

    const long long index = c->Next;
    Recipient r = c->Recipients[static_cast<std::size_t>(index)];
    std::string text = personalize(c->Text, r.Name);
    base::Bytes image = c->Image;
    std::string mime = c->ImageMime;
    std::string speed = c->Speed;
    bool optedOut = std::find(core_.state.OptOuts.begin(), core_.state.OptOuts.end(), r.Phone) !=
                    core_.state.OptOuts.end();
    // Recipient `index` is this runner's until it is recorded or given back.
    auto busy = std::make_shared<base::Event>();
    busy_ = busy;
    BusyGuard release(busy);
    lock.unlock();

    if (!sender_.Connected()) {
      setRunnerStatus(c, *stop, std::string(kDisconnected));
      busy->set();
      if (!waitConnected(*stop, ctx)) return;
      continue;
    }

    SendOutcome outcome{Delivery::kSkipped, std::string(kOptedOutNote)};
    if (!optedOut) outcome = sendOne(ctx, r.Phone, text, mime, image);
    if (outcome.result == Delivery::kRetry) {
      setRunnerStatus(c, *stop,
                      "تعذّر الإرسال مؤقتًا (" + outcome.note + "). نعيد المحاولة بعد دقيقة.");
      busy->set();
      if (!waitCampaign(kRetryWait, *stop, ctx)) return;
      continue;
    }

    lock.lock();
    // Cleared or replaced while we sent: record nothing. A recipient that is no longer next
    // is not ours to record.
    if (camp != c || c->Next != index) return;
    Recipient& slot = c->Recipients[static_cast<std::size_t>(index)];
    slot.Result = deliveryName(outcome.result);
    slot.Note = outcome.note;
    slot.At = core_.now();
    c->Next = index + 1;
    base::Duration pause{0};
    if (outcome.result == Delivery::kSent) {
      sentTodayLocked();
      core_.state.SentToday += 1;
      core_.persistLocked();
      auto [lo, hi] = pauseOverride ? *pauseOverride : pauseRange(speed);
      pause = std::chrono::seconds(randomInt(lo, hi));
    }
    if (stop->isSet()) {
      // Stopped (and perhaps resumed) while sending: the outcome is recorded, and the status
      // and next time the stop set are left as they are.
      saveCampaignLocked();
      return;
    }
    c->Status.clear();
    c->NextAt = core_.now().add(pause);
    base::Time pauseEnd = c->NextAt;
    saveCampaignLocked();
    lock.unlock();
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
  base::MutexLock lock(core_.mu);
  if (!read) {
    base::logf("campaign.json: {}", read.error().text());
    if (damaged) {
      std::error_code ec;
      auto aside = base::setAside(path, core_.now(), ec);
      if (!ec) {
        base::logf("campaign.json set aside as {}", aside.string());
        core_.logLocked("warn",
                        fmt::format(fmt::runtime(kDamagedCampaign), aside.filename().string()));
        return;
      }
      base::logf("campaign.json could not be set aside: {}", ec.message());
    }
    core_.logLocked("warn", kUnreadCampaign);
    return;
  }
  camp = c;
  if (camp->Running) startCampaignLocked();
}

}  // namespace velkor

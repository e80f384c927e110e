#include "app/core/core.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/conv_store.h"
#include "app/core/text.h"
#include "base/files.h"
#include "base/log.h"
#include "base/json_file.h"
#include "corvane/types/jid.h"

namespace velkor {
namespace {

constexpr std::string_view kSaveFailed = "تعذّر حفظ البيانات: ";
constexpr std::string_view kDamagedFile =
    "تعذّرت قراءة ملف {} ({}) لأن محتواه تالف، فحُفظ كما هو باسم {} في مجلد البيانات ({}). {}";
constexpr std::string_view kAfterDamagedConfig =
    "بدأ البرنامج بإعدادات جديدة: أدخل مفتاح Gemini ووصف نشاطك من جديد.";
constexpr std::string_view kAfterDamagedState =
    "بدأ البرنامج بسجل فارغ للمحادثات والطلبات، ولن يرد إلا على الرسائل الجديدة. أرسل لنا الملف "
    "المحفوظ إن احتجت إلى ما كان فيه.";
constexpr std::string_view kAfterDamagedConvs =
    "بدأ البرنامج بسجل فارغ للمحادثات، ولن يرد إلا على الرسائل الجديدة. أرسل لنا الملف المحفوظ إن "
    "احتجت إلى ما كان فيه.";

// Writes the file only when its text differs from what was last written there.
template <class T>
base::Status saveChanged(const std::filesystem::path& path, const T& value, std::string& last) {
  nlohmann::ordered_json j;
  to_json(j, value);
  std::string text = base::encodeJSON(j);
  if (text == last) return {};
  if (auto st = base::writeFileAtomic(path, text); !st) return st;
  last = std::move(text);
  return {};
}

}  // namespace

Core::Core(std::filesystem::path dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

Core::~Core() = default;

base::Result<std::unique_ptr<Core>> Core::Open(const std::filesystem::path& dir,
                                               base::Clock& clock) {
  if (auto st = base::makeDirs(dir); !st) return base::Fail(st.error());
  // A save cut short by a crash or a power cut leaves its temporary file; the file it was to
  // replace is whole, so the leftover goes.
  for (const char* name : {"config.json", "state.json", "campaign.json", "orders.csv"}) {
    std::error_code ec;
    std::filesystem::remove(dir / (std::string(name) + ".tmp"), ec);
  }
  std::unique_ptr<Core> core(new Core(dir, clock));
  base::MutexLock lock(core->mu_);
  // Loads one file; damaged content is set aside and reported, a read error ends the start.
  auto load = [&](const std::filesystem::path& path, auto& target, std::string_view what,
                  std::string_view after) -> base::Status {
    core->mu_.assertHeld();  // called below, under the lock taken above
    auto st = base::loadJSON(path, target);
    if (st || !base::Is(st.error(), base::kErrUndecodable)) return st;
    std::error_code ec;
    auto aside = base::setAside(path, clock.now(), ec);
    if (ec) return base::Failf("{}; it could not be set aside: {}", st.error().text(), ec.message());
    base::logf("{}; set aside as {}", st.error().text(), aside.string());
    target = std::remove_cvref_t<decltype(target)>{};
    std::string problem = fmt::format(fmt::runtime(kDamagedFile), what, path.filename().string(),
                                      aside.filename().string(), dir.string(), after);
    core->logLocked("warn", problem);
    core->startProblems_.push_back(std::move(problem));
    return {};
  };
  if (auto st = load(core->configPath(), core->cfg_, "الإعدادات", kAfterDamagedConfig); !st)
    return base::Fail(st.error());
  migrate(core->cfg_.Store);
  bool hadState = std::filesystem::exists(core->statePath());
  if (auto st = load(core->statePath(), core->state_, "المحادثات والطلبات", kAfterDamagedState); !st)
    return base::Fail(st.error());
  // Without its record of what was answered, the assistant must not take old messages for new.
  if (hadState && !std::filesystem::exists(core->statePath())) core->state_.Floor = clock.now();

  auto opened = OpenConvs(core->convsPath(), clock.now());
  if (!opened) return base::Fail(opened.error());
  if (!opened->setAsideAs.empty()) {
    base::logf("{}; set aside as {}", opened->damage, opened->setAsideAs.string());
    std::string problem =
        fmt::format(fmt::runtime(kDamagedFile), "المحادثات", core->convsPath().filename().string(),
                    opened->setAsideAs.filename().string(), dir.string(), kAfterDamagedConvs);
    core->logLocked("warn", problem);
    core->startProblems_.push_back(std::move(problem));
    core->state_.Floor = clock.now();
  }
  core->convs_ = std::move(opened->store);
  ConvMap::Map convs = std::move(opened->convs);
  if (!core->state_.Convs.empty()) {
    // Kept in state.json by an earlier version. The rows are committed before state.json is
    // rewritten without them, so a crash in between finds them in both places, and the rows
    // already in the database win there as here: nothing is lost or counted twice.
    if (auto st = core->convs_->AddMissing(core->state_.Convs); !st) return base::Fail(st.error());
    for (const auto& [id, cs] : core->state_.Convs) convs.emplace(id, cs);
    core->state_.Convs.assignSaved(std::move(convs));
    // When this fails the next start moves them again, which changes nothing.
    if (auto st = saveChanged(core->statePath(), core->state_, core->savedState_); !st)
      base::logf("state.json could not be rewritten without its conversations: {}",
                 st.error().text());
  } else {
    core->state_.Convs.assignSaved(std::move(convs));
  }
  return core;
}

// A conversation untouched for 60 days is dropped only once saves have seen it so for a day.
// A clock that runs two months ahead for a while, or is set right after running behind, makes
// every record look stale at once; dropping them then would make the program's recent replies
// look like the owner's and let answered messages be answered again. A day later, nothing in
// those chats is recent enough to matter. The first sighting is saved, so restarts do not
// postpone the drop.
void Core::pruneLocked() {
  base::Time current = now();
  // A walk costs every conversation, so it runs once an hour; a clock set back walks at once.
  if (!lastPrune_.isZero() && current >= lastPrune_ && current.sub(lastPrune_) < kPruneEvery)
    return;
  lastPrune_ = current;
  base::Time cutoff = current.add(-kConvRetention);
  bool changed = false;
  state_.Convs.sweep([&](const std::string&, ConvState& cs) {
    using enum ConvMap::Swept;
    if (cs.TouchedAt >= cutoff) {
      if (cs.StaleSince.isZero()) return kKept;
      cs.StaleSince = base::Time();
    } else if (cs.StaleSince.isZero() || cs.StaleSince > current) {
      cs.StaleSince = current;
    } else if (current.sub(cs.StaleSince) >= kStaleGrace) {
      changed = true;
      return kDropped;
    } else {
      return kKept;
    }
    changed = true;
    return kChanged;
  });
  if (changed) markChangedLocked();
}

base::Status Core::persistLocked() {
  markChangedLocked();
  return persistChangedLocked();
}

base::Status Core::persistChangedLocked() {
  pruneLocked();
  if (!changed_ && state_.Convs.noted().empty()) return {};
  // state.json before the conversations: a crash in between may make a reply's order or need
  // be recorded again at the next start (its conversation still shows the reply pending), where
  // the other order would lose it.
  auto st = saveChanged(configPath(), cfg_, savedConfig_);
  if (st) st = saveChanged(statePath(), state_, savedState_);
  if (st) st = convs_->Write(state_.Convs, state_.Convs.noted());
  if (!st) {
    logLocked("warn", std::string(kSaveFailed) + st.error().text());
    return st;
  }
  state_.Convs.forgetNoted();
  changed_ = false;
  return {};
}

Core::Change::Change(Locked& locked) : core_(locked.core_) {
  core_.mu_.assertHeld();
  cfg_ = core_.cfg_;
  status_ = core_.status_;
}

Core::Change::~Change() {
  if (!settled_) restore();
}

Core::Change& Core::Change::withFloor() {
  core_.mu_.assertHeld();
  floor_ = core_.state_.Floor;
  return *this;
}

Core::Change& Core::Change::withNeeds() {
  core_.mu_.assertHeld();
  needs_ = core_.state_.Needs;
  return *this;
}

Core::Change& Core::Change::withConv(const std::string& id) {
  core_.mu_.assertHeld();
  auto it = core_.state_.Convs.find(id);
  convs_.emplace_back(id, it == core_.state_.Convs.end()
                              ? std::nullopt
                              : std::optional<ConvState>(it->second));
  return *this;
}

base::Status Core::Change::save() {
  core_.mu_.assertHeld();
  settled_ = true;
  auto st = core_.persistLocked();
  if (!st) restore();
  return st;
}

void Core::Change::restore() {
  core_.mu_.assertHeld();
  settled_ = true;
  core_.cfg_ = std::move(cfg_);
  core_.status_ = std::move(status_);
  if (floor_) core_.state_.Floor = *floor_;
  if (needs_) core_.state_.Needs = std::move(*needs_);
  for (auto& [id, before] : convs_) {
    if (before) core_.state_.Convs[id] = std::move(*before);
    else core_.state_.Convs.erase(id);
  }
  // A failed save may have written one file before the other failed: marked, the next save
  // writes the restored text over it.
  core_.markChangedLocked();
}

std::string Core::saveFailedText() const {
  return fmt::format(
      "لم يُحفظ التغيير: تعذّرت الكتابة في مجلد البيانات ({}). تأكد أن القرص غير ممتلئ وأن المجلد "
      "يسمح بالكتابة، ثم أعد المحاولة.",
      dir_.string());
}

std::string Core::keptUnsavedText() const {
  return fmt::format(
      "تمّ التغيير، لكن تعذّر حفظه بعدُ في مجلد البيانات ({}). سيُحفظ من تلقاء نفسه حين تصبح "
      "الكتابة ممكنة: تأكد أن القرص غير ممتلئ وأن المجلد يسمح بالكتابة.",
      dir_.string());
}

void Core::logLocked(std::string_view level, std::string_view text) {
  logs_.push_back(LogLine{now(), std::string(level), std::string(text)});
  while (logs_.size() > kMaxLogLines) logs_.pop_front();
}

Config Core::config() const {
  base::MutexLock lock(mu_);
  return cfg_;
}

bool Core::enabled() const {
  base::MutexLock lock(mu_);
  return cfg_.Enabled;
}

std::string Core::sealedKey() const {
  base::MutexLock lock(mu_);
  return cfg_.GeminiKeySealed;
}

void Core::log(std::string_view level, std::string_view text) {
  base::MutexLock lock(mu_);
  logLocked(level, text);
}

void Core::setStatus(std::string text) {
  base::MutexLock lock(mu_);
  status_ = std::move(text);
}

base::Status Core::switchOff() {
  base::MutexLock lock(mu_);
  cfg_.Enabled = false;
  return persistLocked();
}

void Core::markOwnMessage(const corvane::JID& address, const std::string& text) {
  base::MutexLock lock(mu_);
  ConvState& cs = state_.Convs[address.String()];
  cs.TouchedAt = now();
  cs.rememberCampaign(textHash(text));
  markChangedLocked();
}

namespace {

// Appends the entries of `from` missing from `into`, keeping the newest `limit`.
void joinNewest(TextList& into, const TextList& from, std::size_t limit) {
  TextList joined;
  for (auto it = from.begin(); it != from.end(); ++it)
    if (std::string v = *it; !into.contains(v)) joined.push_back(v);
  joined.append(into);
  joined.keepLast(limit);
  into = std::move(joined);
}

// Two records of one chat as one: whatever either answered, sent or paused holds.
void joinConvState(ConvState& into, const ConvState& from) {
  joinNewest(into.AnsweredIDs, from.AnsweredIDs, kMaxAnsweredIDs);
  joinNewest(into.SentHashes, from.SentHashes, kMaxSentHashes);
  joinNewest(into.CampaignHashes, from.CampaignHashes, kMaxSentHashes);
  joinNewest(into.OrderHashes, from.OrderHashes, std::numeric_limits<std::size_t>::max());
  if (into.PendingHash.empty() && !from.PendingHash.empty()) {
    into.PendingHash = from.PendingHash;
    into.PendingIDs = from.PendingIDs;
    into.PendingFollowUp = from.PendingFollowUp;
  }
  into.PausedUntil = std::max(into.PausedUntil, from.PausedUntil);
  if (from.CampaignAt > into.CampaignAt) {
    into.CampaignAt = from.CampaignAt;
    into.CampaignID = from.CampaignID;
  }
  into.IgnoreOwnerTill = std::max(into.IgnoreOwnerTill, from.IgnoreOwnerTill);
  into.TouchedAt = std::max(into.TouchedAt, from.TouchedAt);
  if (into.FailMessageID.empty()) {
    into.FailMessageID = from.FailMessageID;
    into.FailCount = from.FailCount;
    into.FailReason = from.FailReason;
  }
  into.Notes.insert(into.Notes.begin(), from.Notes.begin(), from.Notes.end());
  std::stable_sort(into.Notes.begin(), into.Notes.end(),
                   [](const ReplyNote& a, const ReplyNote& b) { return a.At < b.At; });
  if (into.Notes.size() > kMaxReplyNotes)
    into.Notes.erase(into.Notes.begin(), into.Notes.end() - kMaxReplyNotes);
  into.StaleSince = base::Time();
  into.Settled.clear();  // looked at again as one chat
}

}  // namespace

void Core::moveConv(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return;
  base::MutexLock lock(mu_);
  bool changed = false;
  if (auto it = state_.Convs.find(from); it != state_.Convs.end()) {
    ConvState old = it->second;
    state_.Convs.erase(from);
    if (state_.Convs.contains(to)) {
      joinConvState(state_.Convs[to], old);
    } else {
      state_.Convs[to] = std::move(old);
    }
    changed = true;
  }
  const bool needUnderTo = std::any_of(state_.Needs.begin(), state_.Needs.end(),
                                       [&](const Need& n) { return n.ConversationID == to; });
  for (auto it = state_.Needs.begin(); it != state_.Needs.end();) {
    if (it->ConversationID != from) {
      ++it;
      continue;
    }
    changed = true;
    if (needUnderTo) {
      it = state_.Needs.erase(it);
      continue;
    }
    it->ConversationID = to;
    ++it;
  }
  if (changed) markChangedLocked();
}

void Core::noteLinked() {
  base::MutexLock lock(mu_);
  state_.LinkedAt = now();
  persistLocked();
}

bool Core::optedOut(const std::string& user) const {
  base::MutexLock lock(mu_);
  return std::find(state_.OptOuts.begin(), state_.OptOuts.end(), user) != state_.OptOuts.end();
}

void Core::addOptOut(const std::string& phone) {
  if (phone.empty()) return;
  base::MutexLock lock(mu_);
  if (std::find(state_.OptOuts.begin(), state_.OptOuts.end(), phone) != state_.OptOuts.end()) return;
  state_.OptOuts.push_back(phone);
  logLocked("info", "طلب +" + phone + " التوقف عن استلام الرسائل، فلن نرسل له بعد الآن.");
  persistLocked();
}

}  // namespace velkor

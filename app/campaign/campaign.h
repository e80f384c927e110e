// Broadcast campaigns: one text (optionally one image) sent to a list, one recipient at a time,
// with random pauses, a daily ceiling and no sending at night. This file holds the campaign
// record (campaign.json) and the rules; runner.h works through it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/campaign/recipients.h"
#include "base/encoding.h"
#include "base/time.h"

namespace velkor {

// How fast a campaign goes: the pauses after each message and, when safe, a lower ceiling.
enum class CampaignSpeed { kNormal, kSafe };

// "normal" or "safe", as campaign.json and the page spell it.
std::string_view speedName(CampaignSpeed s);
// kSafe for "safe", kNormal for anything else.
CampaignSpeed speedOf(std::string_view name);

// Whom a campaign leaves out beyond the stop requests: numbers with an open need, numbers a
// campaign reached in the last days (campaignGapDays), numbers of chats the owner paused.
struct LeaveOut {
  bool needs = false;
  bool recent = false;
  bool paused = false;

  bool empty() const { return !needs && !recent && !paused; }
  bool operator==(const LeaveOut&) const = default;
};

// Why a number is left out; kNone when it is not.
enum class LeftOut { kNone, kNeed, kRecent, kPaused };
// "need", "recent" or "paused" (empty for kNone), as the page and campaign.json spell them.
std::string_view leftOutName(LeftOut why);
// The owner's note for a recipient left out at its turn, in Arabic.
std::string_view leftOutNote(LeftOut why);

struct Campaign {
  std::string ID;  // decimal Unix nanoseconds at creation; empty means no campaign
  std::string Text;
  base::Bytes Image;
  std::string ImageMime;
  CampaignSpeed Speed = CampaignSpeed::kNormal;
  std::vector<Recipient> Recipients;
  long long Next = 0;
  bool Running = false;
  bool Done = false;
  std::string Status;
  base::Time NextAt;
  base::Time Started;
  // Kept so that the runner leaves out at a recipient's turn whom the start left out. A file
  // without it (written before the program left anyone out) leaves nobody out.
  LeaveOut Leave;
};

void to_json(nlohmann::ordered_json& j, const Recipient& v);
void from_json(const nlohmann::ordered_json& j, Recipient& v);
void to_json(nlohmann::ordered_json& j, const Campaign& v);
void from_json(const nlohmann::ordered_json& j, Campaign& v);

// Whether a campaign read from a file can be run as it is: an ID, `Next` within the list,
// canonical phone numbers and known results. A file edited by hand or cut short by a
// failing disk must never be indexed out of bounds or sent to made-up numbers.
base::Status validateCampaign(const Campaign& c);

inline constexpr long long kDefaultDailyCap = 200;
inline constexpr long long kDefaultGapDays = 7;
inline constexpr long long kSafeDailyCap = 50;
inline constexpr int kFirstSendingHour = 9;
inline constexpr int kLastSendingHour = 20;

// The day's ceiling for a number linked at `linkedAt`, on `now`: it grows from 50 a day (days 1
// and 2 of the link) to 200 (days 3 to 5) and 500 (days 6 to 10), then is the owner's; never
// above `ownerCap`. A zero `linkedAt` (no date known: linked by an earlier version) gives
// `ownerCap`; a link date after `now` (a clock set back) counts as day 1.
long long rampedCap(const base::Time& linkedAt, const base::Time& now, long long ownerCap);

// The campaign text as stored: the owner's trimmed text, followed by the stop footer when asked.
std::string campaignText(std::string_view text, bool footer);
// What `r` receives of a campaign whose stored text is `text`: the runner sends it, the
// preview shows it.
std::string messageFor(std::string_view text, const Recipient& r);

// The pause after a sent message, in whole seconds, both bounds included.
std::pair<int, int> pauseRange(CampaignSpeed speed);

// (t, true) inside the sending window (09:00:00 to 20:59:59 in t's zone); otherwise the next
// 09:00 in t's zone and false.
std::pair<base::Time, bool> nextSendingTime(const base::Time& t);

// "أُرسلت %d، فشلت %d، تُخطّيت %d من %d"
std::string campaignCounts(const Campaign& c);

// What became of one delivery attempt. A recipient's "result" records the first three as
// "sent", "failed" and "skipped"; kRetry is never recorded: the same recipient is tried again.
// kRefused is never recorded either: the service refused the account's messages (a rate limit,
// a block), the recipient stays next and the campaign pauses.
enum class Delivery { kSent, kFailed, kSkipped, kRetry, kRefused };

// "sent", "failed", "skipped", "retry" or "refused".
std::string_view deliveryName(Delivery d);

struct SendOutcome {
  Delivery result;
  std::string note;
};

// The recipients' recorded results, counted.
struct DeliveryCounts {
  int sent = 0;
  int failed = 0;
  int skipped = 0;
};
DeliveryCounts countDeliveries(const Campaign& c);

// What names the delivery of campaign `c` to its recipient at `index`: the same for every
// attempt at that recipient, different for every other recipient and campaign.
std::string campaignSendKey(const Campaign& c, long long index);

// A uniformly drawn whole number from lo to hi, both included.
int defaultRandomInt(int lo, int hi);

// The campaign view for the page (without the page fields).
nlohmann::ordered_json campaignView(const Campaign* c, long long sentToday, long long dailyCap);

}  // namespace velkor

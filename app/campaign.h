// Broadcast campaigns: one text (optionally one image) sent to a list, one recipient at a time,
// with random pauses, a daily ceiling and no sending at night. The runner saves its progress
// after every step (campaign.json) and resumes after a restart.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/recipients.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "corvane/types/jid.h"

namespace velkor {

// Where campaigns send: the WhatsApp adapter.
class Sender {
 public:
  virtual ~Sender() = default;
  // Connected and logged in; asked before every recipient.
  virtual bool Connected() = 0;
  // The number's WhatsApp address; found=false without error when it has no account.
  virtual base::Result<std::pair<corvane::JID, bool>> Resolve(const base::Context& ctx,
                                                              const std::string& phone) = 0;
  // The text alone, or the image with the text as its caption when `image` is not empty.
  virtual base::Status SendTo(const base::Context& ctx, const corvane::JID& to,
                              const std::string& text, const base::Bytes& image,
                              const std::string& mime) = 0;
};

struct Campaign {
  std::string ID;  // decimal Unix nanoseconds at creation; empty means no campaign
  std::string Text;
  base::Bytes Image;
  std::string ImageMime;
  std::string Speed;  // "safe" or "normal"
  std::vector<Recipient> Recipients;
  long long Next = 0;
  bool Running = false;
  bool Done = false;
  std::string Status;
  base::Time NextAt;
  base::Time Started;
};

void to_json(nlohmann::ordered_json& j, const Recipient& v);
void from_json(const nlohmann::ordered_json& j, Recipient& v);
void to_json(nlohmann::ordered_json& j, const Campaign& v);
void from_json(const nlohmann::ordered_json& j, Campaign& v);

inline constexpr long long kDefaultDailyCap = 200;
inline constexpr long long kSafeDailyCap = 50;
inline constexpr int kFirstSendingHour = 9;
inline constexpr int kLastSendingHour = 20;

// The pause after a sent message, in whole seconds, both bounds included.
std::pair<int, int> pauseRange(std::string_view speed);

// (t, true) inside the sending window (09:00:00 to 20:59:59 in t's zone); otherwise the next
// 09:00 in t's zone and false.
std::pair<base::Time, bool> nextSendingTime(const base::Time& t);

// "أُرسلت %d، فشلت %d، تُخطّيت %d من %d"
std::string campaignCounts(const Campaign& c);

// The outcome of one delivery attempt: "sent", "failed", "skipped" or "retry", with a note.
struct SendOutcome {
  std::string result;
  std::string note;
};

// A uniformly drawn whole number from lo to hi, both included.
int defaultRandomInt(int lo, int hi);

// The campaign view for the page (without the page fields).
nlohmann::ordered_json campaignView(const Campaign* c, long long sentToday, long long dailyCap);

}  // namespace velkor

// The assistant's state (state.json) and the in-app log entry. Field names follow the saved
// files' meaning; the JSON forms (keys, their order, omitted-when-empty fields) are in state.cc.
// The owner's settings are in settings.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/settings.h"
#include "base/time.h"

namespace velkor {

// What follows once a pending reply is known to have been sent: a handoff to the owner or an
// order. Kept with the reply, so that a reply whose send was reported failed but which arrived
// all the same still raises its need or records its order. Empty for a plain answer.
enum class FollowUpAction { kNone, kHandoff, kOrder };

// "", "handoff" or "order", as state.json spells it.
std::string_view followUpName(FollowUpAction a);
// kHandoff for "handoff", kOrder for "order", kNone for anything else.
FollowUpAction followUpActionOf(std::string_view name);

struct FollowUp {
  FollowUpAction Action = FollowUpAction::kNone;
  std::string Reason;  // the need's reason, for a handoff
  std::string Customer, Phone, Address, Items, Notes;  // the order's fields

  bool empty() const { return Action == FollowUpAction::kNone; }
  bool operator==(const FollowUp&) const = default;
};

struct ConvState {
  std::string Settled;
  std::vector<std::string> SentHashes;   // the assistant's replies: last 40, oldest first
  // Broadcasts sent in this chat: last 40, oldest first, each once however often its send was
  // tried, and apart from the replies so that a campaign never pushes a reply out.
  std::vector<std::string> CampaignHashes;
  std::vector<std::string> AnsweredIDs;  // last 100, oldest first
  std::string PendingHash;
  std::vector<std::string> PendingIDs;
  FollowUp PendingFollowUp;
  base::Time PausedUntil;
  base::Time IgnoreOwnerTill;
  std::string FailMessageID;
  std::int64_t FailCount = 0;
  std::vector<std::string> OrderHashes;
  base::Time TouchedAt;
  // When a save first found the record untouched for 60 days (zero otherwise); it is dropped
  // a day later if still untouched.
  base::Time StaleSince;
  // The day (local "YYYY-MM-DD") the model calls of CallsToday were made on.
  std::string CallDay;
  std::int64_t CallsToday = 0;

  // The pending reply was seen in the chat: its messages count as answered.
  void commitPending();
  // Notes a reply this program sends, keeping the last 40.
  void rememberSent(std::string hash);
  // Notes a broadcast about to be sent in this chat: one entry per text, moved to the newest
  // place when it is already there, keeping the last 40.
  void rememberCampaign(std::string hash);
  // Whether a message with this hash is one this program sent (a reply or a broadcast).
  bool sentByUs(const std::string& hash) const;
};

inline constexpr std::size_t kMaxAnsweredIDs = 100;
inline constexpr std::size_t kMaxSentHashes = 40;

struct Need {
  std::string ConversationID;
  std::string Name;
  std::string Platform;
  std::string Reason;
  std::string URL;
  base::Time At;
};

struct Order {
  base::Time At;
  std::string Platform;
  std::string Customer;
  std::string Phone;
  std::string Address;
  std::string Items;
  std::string Notes;
};

struct State {
  base::Time Floor;
  std::map<std::string, base::Time> AccountFloors;
  std::map<std::string, ConvState> Convs;
  std::vector<Need> Needs;
  std::vector<Order> Orders;
  std::int64_t Sent = 0;
  std::vector<std::string> OptOuts;
  std::string SendDay;
  std::int64_t SentToday = 0;
};

struct LogLine {
  base::Time At;
  std::string Level;  // "info" or "warn"
  std::string Text;
};

// JSON forms. Decoding fills only the keys present (the target keeps its defaults otherwise);
// null lists and maps decode as empty. Wrong types throw nlohmann::json::exception, which
// loadJSON turns into an error.
void to_json(nlohmann::ordered_json& j, const FollowUp& v);
void from_json(const nlohmann::ordered_json& j, FollowUp& v);
void to_json(nlohmann::ordered_json& j, const ConvState& v);
void from_json(const nlohmann::ordered_json& j, ConvState& v);
void to_json(nlohmann::ordered_json& j, const Need& v);
void from_json(const nlohmann::ordered_json& j, Need& v);
void to_json(nlohmann::ordered_json& j, const Order& v);
void from_json(const nlohmann::ordered_json& j, Order& v);
void to_json(nlohmann::ordered_json& j, const State& v);
void from_json(const nlohmann::ordered_json& j, State& v);
void to_json(nlohmann::ordered_json& j, const LogLine& v);
void from_json(const nlohmann::ordered_json& j, LogLine& v);

}  // namespace velkor

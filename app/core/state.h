// The assistant's state (state.json) and the in-app log entry. Field names follow the saved
// files' meaning; the JSON forms (keys, their order, omitted-when-empty fields) are in state.cc.
// The owner's settings are in settings.h.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/compact_text.h"
#include "app/core/out_of_line.h"
#include "app/core/settings.h"
#include "app/core/text_list.h"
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

// A reply of the assistant that did more than answer (a handoff, an order), kept with the
// conversation so that the owner sees the model's reason and the order beside the message.
struct ReplyNote {
  std::string Hash;  // textHash of the reply as sent
  base::Time At;     // when it was known sent
  FollowUp Then;

  bool operator==(const ReplyNote&) const = default;
};

// The most reply notes a conversation keeps, oldest dropped first: as many as its chat can list.
inline constexpr std::size_t kMaxReplyNotes = 40;

// One per conversation, all kept in memory: its lists and texts are compact (TextList,
// CompactText, OutOfLine), so that ten thousand of them take a few MB.
struct ConvState {
  CompactText Settled;
  TextList SentHashes;   // the assistant's replies: last 40, oldest first
  // Broadcasts sent in this chat: last 40, oldest first, each once however often its send was
  // tried, and apart from the replies so that a campaign never pushes a reply out.
  TextList CampaignHashes;
  // The last broadcast that reached this chat: when it was sent and which campaign it was, so
  // that the next campaign can leave a customer messaged days ago out, and a campaign taken up
  // again after a crash does not take its own message for an earlier one.
  base::Time CampaignAt;
  CompactText CampaignID;
  TextList AnsweredIDs;  // last 100, oldest first
  CompactText PendingHash;
  TextList PendingIDs;
  OutOfLine<FollowUp> PendingFollowUp;  // most records have none
  base::Time PausedUntil;
  base::Time IgnoreOwnerTill;
  CompactText FailMessageID;
  std::int64_t FailCount = 0;
  // Why the last answer for FailMessageID failed, as logged; empty once a reply goes out.
  CompactText FailReason;
  TextList OrderHashes;
  base::Time TouchedAt;
  // When a save first found the record untouched for 60 days (zero otherwise); it is dropped
  // a day later if still untouched.
  base::Time StaleSince;
  // The day (local "YYYY-MM-DD") the model calls of CallsToday were made on.
  CompactText CallDay;
  std::int64_t CallsToday = 0;
  // The handoffs and orders of the newest replies, oldest first (kMaxReplyNotes).
  std::vector<ReplyNote> Notes;

  // The pending reply was seen in the chat: its messages count as answered.
  void commitPending();
  // Notes a reply this program sends, keeping the last 40.
  void rememberSent(std::string_view hash);
  // Notes a broadcast about to be sent in this chat: one entry per text, moved to the newest
  // place when it is already there, keeping the last 40.
  void rememberCampaign(std::string_view hash);
  // Notes what a sent reply led to; a reply that led to nothing is not noted.
  void rememberNote(ReplyNote note);
  // Whether a message with this hash is one this program sent (a reply or a broadcast).
  bool sentByUs(std::string_view hash) const;
};

inline constexpr std::size_t kMaxAnsweredIDs = 100;
inline constexpr std::size_t kMaxSentHashes = 40;

// The conversation states by conversation ID. Every way to change a record notes its ID (also
// when the caller then changes nothing), so that a save writes only the records noted since the
// last one; reading goes through the const members. A reference handed out is for changes
// before the next save: a change made through it after a save is not noted again.
class ConvMap {
 public:
  using Map = std::map<std::string, ConvState>;
  using const_iterator = Map::const_iterator;

  // The record of `id`, created empty when missing. Notes `id`.
  ConvState& operator[](const std::string& id);
  // The record of `id`; std::out_of_range when missing. Notes `id`.
  ConvState& at(const std::string& id);
  const ConvState& at(const std::string& id) const { return map_.at(id); }
  const_iterator find(const std::string& id) const { return map_.find(id); }
  bool contains(const std::string& id) const { return map_.contains(id); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Removes the record of `id`, noting it when there was one; the number removed.
  std::size_t erase(const std::string& id);
  // Removes every record, noting each.
  void clear();

  // What Visit returns for a record in sweep.
  enum class Swept { kKept, kChanged, kDropped };
  // Visits every record in ID order, noting only those that `visit(id, record)` reports changed
  // or dropped; dropped ones are removed.
  template <class Visit>
  void sweep(Visit&& visit) {
    for (auto it = map_.begin(); it != map_.end();) {
      const Swept s = visit(it->first, it->second);
      if (s == Swept::kKept) {
        ++it;
        continue;
      }
      noted_.insert(it->first);
      it = s == Swept::kDropped ? map_.erase(it) : std::next(it);
    }
  }

  // The IDs noted since the last forgetNoted (a noted ID without a record was removed).
  const std::set<std::string>& noted() const { return noted_; }
  void forgetNoted() { noted_.clear(); }
  // Replaces every record with `records`, as read back from where they are kept: nothing noted.
  void assignSaved(Map records);

 private:
  Map map_;
  std::set<std::string> noted_;
};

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
  // Kept apart from state.json (see conv_store.h); state.json of earlier versions held them
  // under "convs", which is still read.
  ConvMap Convs;
  std::vector<Need> Needs;
  std::vector<Order> Orders;
  std::int64_t Sent = 0;
  std::vector<std::string> OptOuts;
  std::string SendDay;
  std::int64_t SentToday = 0;
  // When the WhatsApp account was linked to this program (zero: linked by a version that did
  // not note it, or not linked); the campaigns' daily ceiling grows from it.
  base::Time LinkedAt;
};

struct LogLine {
  base::Time At;
  std::string Level;  // "info" or "warn"
  std::string Text;
};

// JSON forms. State's form leaves the conversations out; decoding still reads a "convs" object
// into them, noting each. Decoding fills only the keys present (the target keeps its defaults
// otherwise); null lists and maps decode as empty. Wrong types throw nlohmann::json::exception, which
// loadJSON turns into an error.
void to_json(nlohmann::ordered_json& j, const FollowUp& v);
void from_json(const nlohmann::ordered_json& j, FollowUp& v);
void to_json(nlohmann::ordered_json& j, const OutOfLine<FollowUp>& v);
void from_json(const nlohmann::ordered_json& j, OutOfLine<FollowUp>& v);
void to_json(nlohmann::ordered_json& j, const ReplyNote& v);
void from_json(const nlohmann::ordered_json& j, ReplyNote& v);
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

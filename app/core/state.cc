#include "app/core/state.h"

#include <algorithm>

#include "app/core/json_fields.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

using jsonfields::readObject;
using jsonfields::writeObject;

// The field tables: one per record, each key once, in the files' order. `v` is the record,
// const when writing.

json encodeAction(FollowUpAction a) { return json(followUpName(a)); }

void decodeAction(const json& value, FollowUpAction& action) {
  if (value.is_null()) return;
  action = followUpActionOf(value.get<std::string>());
}

constexpr auto followUpFields = [](auto& f, auto& v) {
  f.custom("action", v.Action, encodeAction, decodeAction);
  f.optional("reason", v.Reason);
  f.optional("customer", v.Customer);
  f.optional("phone", v.Phone);
  f.optional("address", v.Address);
  f.optional("items", v.Items);
  f.optional("notes", v.Notes);
};

constexpr auto noteFields = [](auto& f, auto& v) {
  f.field("hash", v.Hash);
  f.field("at", v.At);
  f.field("then", v.Then);
};

constexpr auto convFields = [](auto& f, auto& v) {
  f.field("settled", v.Settled);
  f.field("sent", v.SentHashes);
  f.optional("campaignSent", v.CampaignHashes);
  f.optional("campaignAt", v.CampaignAt);
  f.optional("campaignId", v.CampaignID);
  f.field("answered", v.AnsweredIDs);
  f.field("pendingHash", v.PendingHash);
  f.field("pendingIds", v.PendingIDs);
  f.optional("pendingFollowUp", v.PendingFollowUp);
  f.field("pausedUntil", v.PausedUntil);
  f.field("ignoreOwnerTill", v.IgnoreOwnerTill);
  f.field("failMessageId", v.FailMessageID);
  f.field("failCount", v.FailCount);
  f.optional("failReason", v.FailReason);
  f.field("orders", v.OrderHashes);
  f.field("touchedAt", v.TouchedAt);
  f.optional("staleSince", v.StaleSince);
  f.optional("callDay", v.CallDay);
  f.optional("callsToday", v.CallsToday);
  f.optional("notes", v.Notes);
};

constexpr auto needFields = [](auto& f, auto& v) {
  f.field("conversationId", v.ConversationID);
  f.field("name", v.Name);
  f.field("platform", v.Platform);
  f.field("reason", v.Reason);
  f.field("url", v.URL);
  f.field("at", v.At);
};

constexpr auto orderFields = [](auto& f, auto& v) {
  f.field("at", v.At);
  f.field("platform", v.Platform);
  f.field("customer", v.Customer);
  f.field("phone", v.Phone);
  f.field("address", v.Address);
  f.field("items", v.Items);
  f.field("notes", v.Notes);
};

// Maps are objects keyed by account or conversation; null reads as empty.
json encodeAccountFloors(const std::map<std::string, base::Time>& floors) {
  return jsonfields::objectOf(floors, [](const base::Time& t) { return json(t.rfc3339()); });
}
void decodeAccountFloors(const json& value, std::map<std::string, base::Time>& floors) {
  floors.clear();
  if (value.is_null()) return;
  for (const auto& [account, t] : value.items()) {
    json one{{"t", t}};
    jsonfields::Reader(one).field("t", floors[account]);
  }
}
void decodeConvs(const json& value, ConvMap& convs) {
  convs.clear();
  if (value.is_null()) return;
  for (const auto& [id, c] : value.items()) from_json(c, convs[id]);
}

constexpr auto stateFields = [](auto& f, auto& v) {
  f.field("floor", v.Floor);
  f.custom("accountFloors", v.AccountFloors, encodeAccountFloors, decodeAccountFloors);
  f.field("needs", v.Needs);
  f.field("orders", v.Orders);
  f.field("sent", v.Sent);
  f.optional("optOuts", v.OptOuts);
  f.optional("sendDay", v.SendDay);
  f.optional("sentToday", v.SentToday);
  f.optional("linkedAt", v.LinkedAt);
};

// Separate from the state table, which has no log lines, so saving a State does not include them.
constexpr auto logLineFields = [](auto& f, auto& v) {
  f.field("at", v.At);
  f.field("level", v.Level);
  f.field("text", v.Text);
};


}  // namespace

ConvState& ConvMap::operator[](const std::string& id) {
  noted_.insert(id);
  return map_[id];
}

ConvState& ConvMap::at(const std::string& id) {
  ConvState& found = map_.at(id);
  noted_.insert(id);
  return found;
}

std::size_t ConvMap::erase(const std::string& id) {
  const std::size_t n = map_.erase(id);
  if (n != 0) noted_.insert(id);
  return n;
}

void ConvMap::clear() {
  for (const auto& [id, cs] : map_) noted_.insert(id);
  map_.clear();
}

void ConvMap::assignSaved(Map records) {
  map_ = std::move(records);
  noted_.clear();
}

void ConvState::rememberSent(std::string_view hash) {
  SentHashes.push_back(hash);
  SentHashes.keepLast(kMaxSentHashes);
}

void ConvState::rememberCampaign(std::string_view hash) {
  CampaignHashes.eraseAll(hash);
  CampaignHashes.push_back(hash);
  CampaignHashes.keepLast(kMaxSentHashes);
}

void ConvState::rememberNote(ReplyNote note) {
  if (note.Then.empty()) return;
  Notes.push_back(std::move(note));
  if (Notes.size() > kMaxReplyNotes) Notes.erase(Notes.begin(), Notes.end() - kMaxReplyNotes);
}

bool ConvState::sentByUs(std::string_view hash) const {
  return SentHashes.contains(hash) || CampaignHashes.contains(hash);
}

void ConvState::commitPending() {
  AnsweredIDs.append(PendingIDs);
  AnsweredIDs.keepLast(kMaxAnsweredIDs);
  PendingHash.clear();
  PendingIDs.clear();
  PendingFollowUp = FollowUp();
}

std::string_view followUpName(FollowUpAction a) {
  switch (a) {
    case FollowUpAction::kHandoff:
      return "handoff";
    case FollowUpAction::kOrder:
      return "order";
    case FollowUpAction::kNone:
      break;
  }
  return "";
}

FollowUpAction followUpActionOf(std::string_view name) {
  if (name == "handoff") return FollowUpAction::kHandoff;
  if (name == "order") return FollowUpAction::kOrder;
  return FollowUpAction::kNone;
}

void to_json(json& j, const FollowUp& v) { writeObject(j, v, followUpFields); }
void from_json(const json& j, FollowUp& v) { readObject(j, v, followUpFields); }
void to_json(json& j, const OutOfLine<FollowUp>& v) { to_json(j, v.get()); }
void from_json(const json& j, OutOfLine<FollowUp>& v) {
  FollowUp read = v.get();
  from_json(j, read);
  v = std::move(read);
}

void to_json(json& j, const ReplyNote& v) { writeObject(j, v, noteFields); }
void from_json(const json& j, ReplyNote& v) { readObject(j, v, noteFields); }

// One row per conversation, written whenever the conversation changes: member by member.
void to_json(json& j, const ConvState& v) { writeObject(j, v, convFields); }
void from_json(const json& j, ConvState& v) { readObject(j, v, convFields); }

void to_json(json& j, const Need& v) { writeObject(j, v, needFields); }
void from_json(const json& j, Need& v) { readObject(j, v, needFields); }

void to_json(json& j, const Order& v) { writeObject(j, v, orderFields); }
void from_json(const json& j, Order& v) { readObject(j, v, orderFields); }

void to_json(json& j, const State& v) { writeObject(j, v, stateFields); }

void from_json(const json& j, State& v) {
  jsonfields::expectObject(j, "state");
  readObject(j, v, stateFields);
  if (auto it = j.find("convs"); it != j.end()) decodeConvs(*it, v.Convs);
}

void to_json(json& j, const LogLine& v) { writeObject(j, v, logLineFields); }
void from_json(const json& j, LogLine& v) { readObject(j, v, logLineFields); }

}  // namespace velkor

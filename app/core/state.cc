#include "app/core/state.h"

#include "app/core/json_fields.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

using jsonfields::read;
using jsonfields::readList;
using jsonfields::readTime;
using jsonfields::timeJSON;

}  // namespace

void ConvState::rememberSent(std::string hash) {
  SentHashes.push_back(std::move(hash));
  if (SentHashes.size() > kMaxSentHashes)
    SentHashes.erase(SentHashes.begin(), SentHashes.end() - kMaxSentHashes);
}

void ConvState::commitPending() {
  AnsweredIDs.insert(AnsweredIDs.end(), PendingIDs.begin(), PendingIDs.end());
  if (AnsweredIDs.size() > kMaxAnsweredIDs) {
    AnsweredIDs.erase(AnsweredIDs.begin(),
                      AnsweredIDs.end() - static_cast<std::ptrdiff_t>(kMaxAnsweredIDs));
  }
  PendingHash.clear();
  PendingIDs.clear();
}

void to_json(json& j, const StoreInfo& v) {
  j = json{{"name", v.Name},
           {"instructions", v.Instructions},
           {"catalog", v.Catalog},
           {"collect", v.Collect},
           {"lessons", v.Lessons}};
  if (!v.About.empty()) j["about"] = v.About;
  if (!v.Delivery.empty()) j["delivery"] = v.Delivery;
  if (!v.Payment.empty()) j["payment"] = v.Payment;
  if (!v.Returns.empty()) j["returns"] = v.Returns;
}

void from_json(const json& j, StoreInfo& v) {
  if (!j.is_object()) throw json::type_error::create(302, "store: expected an object", &j);
  read(j, "name", v.Name);
  read(j, "instructions", v.Instructions);
  read(j, "catalog", v.Catalog);
  read(j, "collect", v.Collect);
  read(j, "lessons", v.Lessons);
  read(j, "about", v.About);
  read(j, "delivery", v.Delivery);
  read(j, "payment", v.Payment);
  read(j, "returns", v.Returns);
}

void to_json(json& j, const Config& v) {
  j = json{{"geminiKey", v.GeminiKeySealed},
           {"model", v.Model},
           {"store", v.Store},
           {"enabled", v.Enabled},
           {"accountsOff", v.AccountsOff},
           {"installId", v.InstallID}};
  if (v.DailyCap != 0) j["dailyCap"] = v.DailyCap;
}

void from_json(const json& j, Config& v) {
  if (!j.is_object()) throw json::type_error::create(302, "settings: expected an object", &j);
  read(j, "geminiKey", v.GeminiKeySealed);
  read(j, "model", v.Model);
  if (auto it = j.find("store"); it != j.end() && !it->is_null()) from_json(*it, v.Store);
  read(j, "enabled", v.Enabled);
  readList(j, "accountsOff", v.AccountsOff);
  read(j, "installId", v.InstallID);
  read(j, "dailyCap", v.DailyCap);
}

// One per conversation, and state.json is saved after every reply: written member by member.
void to_json(json& j, const ConvState& v) {
  jsonfields::ObjectWriter(j, 11)
      .add("settled", v.Settled)
      .add("sent", v.SentHashes)
      .add("answered", v.AnsweredIDs)
      .add("pendingHash", v.PendingHash)
      .add("pendingIds", v.PendingIDs)
      .add("pausedUntil", timeJSON(v.PausedUntil))
      .add("ignoreOwnerTill", timeJSON(v.IgnoreOwnerTill))
      .add("failMessageId", v.FailMessageID)
      .add("failCount", v.FailCount)
      .add("orders", v.OrderHashes)
      .add("touchedAt", timeJSON(v.TouchedAt));
}

void from_json(const json& j, ConvState& v) {
  read(j, "settled", v.Settled);
  readList(j, "sent", v.SentHashes);
  readList(j, "answered", v.AnsweredIDs);
  read(j, "pendingHash", v.PendingHash);
  readList(j, "pendingIds", v.PendingIDs);
  readTime(j, "pausedUntil", v.PausedUntil);
  readTime(j, "ignoreOwnerTill", v.IgnoreOwnerTill);
  read(j, "failMessageId", v.FailMessageID);
  read(j, "failCount", v.FailCount);
  readList(j, "orders", v.OrderHashes);
  readTime(j, "touchedAt", v.TouchedAt);
}

void to_json(json& j, const Need& v) {
  j = json{{"conversationId", v.ConversationID},
           {"name", v.Name},
           {"platform", v.Platform},
           {"reason", v.Reason},
           {"url", v.URL},
           {"at", timeJSON(v.At)}};
}

void from_json(const json& j, Need& v) {
  read(j, "conversationId", v.ConversationID);
  read(j, "name", v.Name);
  read(j, "platform", v.Platform);
  read(j, "reason", v.Reason);
  read(j, "url", v.URL);
  readTime(j, "at", v.At);
}

void to_json(json& j, const Order& v) {
  j = json{{"at", timeJSON(v.At)},     {"platform", v.Platform}, {"customer", v.Customer},
           {"phone", v.Phone},         {"address", v.Address},   {"items", v.Items},
           {"notes", v.Notes}};
}

void from_json(const json& j, Order& v) {
  readTime(j, "at", v.At);
  read(j, "platform", v.Platform);
  read(j, "customer", v.Customer);
  read(j, "phone", v.Phone);
  read(j, "address", v.Address);
  read(j, "items", v.Items);
  read(j, "notes", v.Notes);
}

void to_json(json& j, const State& v) {
  j = json{{"floor", timeJSON(v.Floor)},
           {"accountFloors", jsonfields::objectOf(v.AccountFloors, timeJSON)},
           {"convs", jsonfields::objectOf(v.Convs, [](const ConvState& c) { return json(c); })},
           {"needs", v.Needs},
           {"orders", v.Orders},
           {"sent", v.Sent}};
  if (!v.OptOuts.empty()) j["optOuts"] = v.OptOuts;
  if (!v.SendDay.empty()) j["sendDay"] = v.SendDay;
  if (v.SentToday != 0) j["sentToday"] = v.SentToday;
}

void from_json(const json& j, State& v) {
  if (!j.is_object()) throw json::type_error::create(302, "state: expected an object", &j);
  readTime(j, "floor", v.Floor);
  if (auto it = j.find("accountFloors"); it != j.end()) {
    v.AccountFloors.clear();
    if (!it->is_null()) {
      for (const auto& [account, t] : it->items()) {
        json one{{"t", t}};
        readTime(one, "t", v.AccountFloors[account]);
      }
    }
  }
  if (auto it = j.find("convs"); it != j.end()) {
    v.Convs.clear();
    if (!it->is_null()) {
      for (const auto& [id, c] : it->items()) from_json(c, v.Convs[id]);
    }
  }
  readList(j, "needs", v.Needs);
  readList(j, "orders", v.Orders);
  read(j, "sent", v.Sent);
  readList(j, "optOuts", v.OptOuts);
  read(j, "sendDay", v.SendDay);
  read(j, "sentToday", v.SentToday);
}

void to_json(json& j, const LogLine& v) {
  j = json{{"at", timeJSON(v.At)}, {"level", v.Level}, {"text", v.Text}};
}

void from_json(const json& j, LogLine& v) {
  readTime(j, "at", v.At);
  read(j, "level", v.Level);
  read(j, "text", v.Text);
}

}  // namespace velkor

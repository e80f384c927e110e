#include "corvane/appstate/mutation_events.h"

#include <string_view>

#include "corvane/proto/appstate.pb.h"

namespace corvane::appstate {
namespace {

base::Time fromMillis(std::int64_t ms) { return base::Time::FromUnixNanos(ms * 1'000'000); }

// A message's address in a star or delete-for-me index:
// [kind, chat, message ID, "1" when sent by this account, sender in a group or "0"].
struct MessageAddress {
  JID Chat;
  JID Sender;
  bool FromMe = false;
  std::string ID;
};

std::optional<JID> jidAt(const std::vector<std::string>& index, std::size_t i) {
  if (index.size() <= i) return std::nullopt;
  auto jid = ParseJID(index[i]);
  if (!jid || jid->IsZero()) return std::nullopt;
  return *jid;
}

std::optional<MessageAddress> messageAddress(const std::vector<std::string>& index) {
  if (index.size() < 5) return std::nullopt;
  auto chat = jidAt(index, 1);
  if (!chat) return std::nullopt;
  MessageAddress out{.Chat = *chat, .FromMe = index[3] == "1", .ID = index[2]};
  if (index[4] != "0") {
    auto sender = jidAt(index, 4);
    if (!sender) return std::nullopt;
    out.Sender = *sender;
  }
  return out;
}

// The member of the action value, kept alive by the value it lives in.
template <typename T>
std::shared_ptr<const T> part(const Mutation& m, const T& member) {
  return std::shared_ptr<const T>(m.Action, &member);
}

}  // namespace

std::optional<Event> ReportedEventOf(const Mutation& m, bool fullSync) {
  if (m.Op != Operation::kSet || m.Index.empty() || !m.Action) return std::nullopt;
  const std::vector<std::string>& index = m.Index;
  const std::string_view kind = index[0];
  const proto::SyncActionValue& a = *m.Action;
  const base::Time ts = fromMillis(a.timestamp());

  if (kind == "star" || kind == "deleteMessageForMe") {
    auto msg = messageAddress(index);
    if (!msg) return std::nullopt;
    if (kind == "star") {
      return events::Star{msg->Chat, msg->Sender, msg->FromMe, msg->ID, ts,
                          part(m, a.staraction()), fullSync};
    }
    return events::DeleteForMe{msg->Chat, msg->Sender, msg->FromMe, msg->ID, ts,
                               part(m, a.deletemessageformeaction()), fullSync};
  }
  if (kind == "setting_unarchiveChats") {
    return events::UnarchiveChatsSetting{ts, part(m, a.unarchivechatssetting()), fullSync};
  }
  if (kind == "label_edit") {
    if (index.size() < 2) return std::nullopt;
    return events::LabelEdit{index[1], ts, part(m, a.labeleditaction()), fullSync};
  }
  if (kind == "label_jid" || kind == "label_message") {
    auto chat = jidAt(index, 2);
    if (!chat) return std::nullopt;
    if (kind == "label_jid") {
      return events::LabelAssociationChat{*chat, index[1], ts, part(m, a.labelassociationaction()),
                                          fullSync};
    }
    if (index.size() < 4) return std::nullopt;
    return events::LabelAssociationMessage{*chat, index[1], index[3], ts,
                                           part(m, a.labelassociationaction()), fullSync};
  }

  auto chat = jidAt(index, 1);
  if (!chat) return std::nullopt;
  if (kind == "clearChat") {
    return events::ClearChat{*chat, ts, part(m, a.clearchataction()), fullSync};
  }
  if (kind == "deleteChat") {
    return events::DeleteChat{*chat, ts, part(m, a.deletechataction()), fullSync};
  }
  if (kind == "markChatAsRead") {
    return events::MarkChatAsRead{*chat, ts, part(m, a.markchatasreadaction()), fullSync};
  }
  if (kind == "userStatusMute") {
    return events::UserStatusMute{*chat, ts, part(m, a.userstatusmuteaction()), fullSync};
  }
  return std::nullopt;
}

}  // namespace corvane::appstate

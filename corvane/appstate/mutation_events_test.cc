#include "corvane/appstate/mutation_events.h"

#include <gtest/gtest.h>

#include "corvane/proto/appstate.pb.h"

namespace corvane::appstate {
namespace {

const std::string kChat = "15550002@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";
const std::string kSender = "15550003@s.whatsapp.net";
const std::string kBadAddress = "a.b.c@s.whatsapp.net";  // fails to parse: too many dots
constexpr std::int64_t kMillis = 1'800'000'000'123;

// What every typed event says, read the same way whatever its type; empty where it has none.
struct Seen {
  std::string type;
  std::string chat;
  std::string sender;
  bool fromMe = false;
  std::string messageID;
  std::string labelID;
  base::Time timestamp;
  bool fromFullSync = false;
  bool hasAction = false;
};

Seen seen(const Event& e) {
  Seen s{.type = EventTypeName(e)};
  std::visit(
      [&](const auto& ev) {
        if constexpr (requires { ev.Action; ev.Timestamp; ev.FromFullSync; }) {
          s.timestamp = ev.Timestamp;
          s.fromFullSync = ev.FromFullSync;
          s.hasAction = ev.Action != nullptr;
        }
        if constexpr (requires { ev.ChatJID; }) {
          s.chat = ev.ChatJID.String();
          if (!ev.SenderJID.IsZero()) s.sender = ev.SenderJID.String();
          s.fromMe = ev.IsFromMe;
        }
        if constexpr (requires { ev.JID; }) s.chat = ev.JID.String();
        if constexpr (requires { ev.MessageID; }) s.messageID = ev.MessageID;
        if constexpr (requires { ev.LabelID; }) s.labelID = ev.LabelID;
      },
      e);
  return s;
}

Mutation mutation(std::vector<std::string> index, Operation op = Operation::kSet) {
  auto value = std::make_shared<proto::SyncActionValue>();
  value->set_timestamp(kMillis);
  return Mutation{.Op = op, .Action = std::move(value), .Index = std::move(index)};
}

struct Row {
  std::vector<std::string> index;
  Seen want;
};

TEST(ReportedEventOf, EachKindGivesItsEventWithTheAddressFromTheIndex) {
  const std::vector<Row> rows = {
      {{"star", kChat, "MSG1", "1", "0"},
       {.type = "*events.Star", .chat = kChat, .fromMe = true, .messageID = "MSG1"}},
      {{"star", kGroup, "MSG2", "0", kSender},
       {.type = "*events.Star", .chat = kGroup, .sender = kSender, .messageID = "MSG2"}},
      {{"deleteMessageForMe", kGroup, "MSG3", "0", kSender},
       {.type = "*events.DeleteForMe", .chat = kGroup, .sender = kSender, .messageID = "MSG3"}},
      {{"deleteMessageForMe", kChat, "MSG4", "1", "0"},
       {.type = "*events.DeleteForMe", .chat = kChat, .fromMe = true, .messageID = "MSG4"}},
      {{"clearChat", kChat, "1", "0"}, {.type = "*events.ClearChat", .chat = kChat}},
      {{"deleteChat", kGroup, "1"}, {.type = "*events.DeleteChat", .chat = kGroup}},
      {{"markChatAsRead", kChat}, {.type = "*events.MarkChatAsRead", .chat = kChat}},
      {{"userStatusMute", kSender}, {.type = "*events.UserStatusMute", .chat = kSender}},
      {{"setting_unarchiveChats"}, {.type = "*events.UnarchiveChatsSetting"}},
      {{"label_edit", "7"}, {.type = "*events.LabelEdit", .labelID = "7"}},
      {{"label_jid", "7", kGroup},
       {.type = "*events.LabelAssociationChat", .chat = kGroup, .labelID = "7"}},
      {{"label_message", "7", kChat, "MSG5", "0", "0"},
       {.type = "*events.LabelAssociationMessage",
        .chat = kChat,
        .messageID = "MSG5",
        .labelID = "7"}},
  };
  const base::Time ts = base::Time::FromUnixNanos(kMillis * 1'000'000);
  for (const bool fullSync : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.index[0] + " " + (row.index.size() > 1 ? row.index[1] : ""));
      auto e = ReportedEventOf(mutation(row.index), fullSync);
      ASSERT_TRUE(e.has_value());
      const Seen got = seen(*e);
      EXPECT_EQ(got.type, row.want.type);
      EXPECT_EQ(got.chat, row.want.chat);
      EXPECT_EQ(got.sender, row.want.sender);
      EXPECT_EQ(got.fromMe, row.want.fromMe);
      EXPECT_EQ(got.messageID, row.want.messageID);
      EXPECT_EQ(got.labelID, row.want.labelID);
      EXPECT_EQ(got.timestamp, ts);
      EXPECT_EQ(got.fromFullSync, fullSync);
      EXPECT_TRUE(got.hasAction);
    }
  }
}

TEST(ReportedEventOf, AShortIndexABadAddressARemoveOrAnotherKindGiveNone) {
  const std::vector<std::vector<std::string>> indexes = {
      {"star", kChat, "MSG1", "1"},
      {"star", kBadAddress, "MSG1", "1", "0"},
      {"star", kGroup, "MSG1", "0", kBadAddress},
      {"deleteMessageForMe", kChat},
      {"clearChat"},
      {"deleteChat", ""},
      {"markChatAsRead", kBadAddress},
      {"userStatusMute"},
      {"label_edit"},
      {"label_jid", "7"},
      {"label_jid", "7", kBadAddress},
      {"label_message", "7", kChat},
      {"wasa_root_secret", kChat},
      {"mute", kChat},
      {"somethingNew", kChat},
  };
  for (const auto& index : indexes) {
    SCOPED_TRACE(index[0] + " of " + std::to_string(index.size()));
    EXPECT_FALSE(ReportedEventOf(mutation(index), false).has_value());
  }
  EXPECT_FALSE(
      ReportedEventOf(mutation({"star", kChat, "MSG1", "1", "0"}, Operation::kRemove), false));
}

// The event's action is the member of the mutation's value, with whatever the phone put there.
TEST(ReportedEventOf, TheActionKeepsTheValueItPointsIntoAlive) {
  Mutation m = mutation({"label_jid", "7", kChat});
  auto* value = const_cast<proto::SyncActionValue*>(m.Action.get());
  const std::string unknown = "\x08\x01";  // field 1 = 1, not in this client's schema
  ASSERT_TRUE(value->mutable_labelassociationaction()->ParseFromString(unknown));
  auto e = ReportedEventOf(m, false);
  m.Action.reset();
  ASSERT_TRUE(e);
  const auto& got = std::get<events::LabelAssociationChat>(*e);
  ASSERT_NE(got.Action, nullptr);
  EXPECT_EQ(got.Action->SerializeAsString(), unknown);
}

}  // namespace
}  // namespace corvane::appstate

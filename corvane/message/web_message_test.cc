// The phone's history records read as Message events: who sent it where, and the records that
// cannot stand for a message.
#include "corvane/message/web_message.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"

namespace corvane::message {
namespace {

const OwnAddresses kOwn{.PN = *ParseJID("1000:5@s.whatsapp.net"), .LID = *ParseJID("9000:5@lid")};

proto::WebMessageInfo record(const std::string& chat, bool fromMe, const std::string& participant,
                             const std::string& keyParticipant = "") {
  proto::WebMessageInfo web;
  web.mutable_key()->set_remotejid(chat);
  web.mutable_key()->set_fromme(fromMe);
  web.mutable_key()->set_id("M1");
  if (!keyParticipant.empty()) web.mutable_key()->set_participant(keyParticipant);
  if (!participant.empty()) web.set_participant(participant);
  web.mutable_message()->mutable_ephemeralmessage()->mutable_message()->set_conversation("hi");
  web.set_messagetimestamp(1760000000);
  web.set_pushname("Amina");
  return web;
}

TEST(ParseWebMessage, SenderComesFromTheKey) {
  struct Case {
    const char* name;
    proto::WebMessageInfo web;
    const char* chat;
    const char* sender;
    bool fromMe;
    bool group;
  };
  const Case cases[] = {
      {"one-to-one", record("2136@s.whatsapp.net", false, ""), "2136@s.whatsapp.net",
       "2136@s.whatsapp.net", false, false},
      {"own, by phone number", record("2136@s.whatsapp.net", true, ""), "2136@s.whatsapp.net",
       "1000@s.whatsapp.net", true, false},
      {"own, in a LID chat", record("9100@lid", true, ""), "9100@lid", "9000@lid", true, false},
      {"group, participant in the key", record("1203@g.us", false, "", "2137@s.whatsapp.net"),
       "1203@g.us", "2137@s.whatsapp.net", false, true},
      {"group, participant in the record", record("1203@g.us", false, "2138@lid"), "1203@g.us",
       "2138@lid", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto evt = ParseWebMessage(c.web, kOwn);
    ASSERT_TRUE(evt) << evt.error().text();
    EXPECT_EQ(evt->Info.Chat.String(), c.chat);
    EXPECT_EQ(evt->Info.Sender.String(), c.sender);
    EXPECT_EQ(evt->Info.IsFromMe, c.fromMe);
    EXPECT_EQ(evt->Info.IsGroup, c.group);
    EXPECT_EQ(evt->Info.ID, "M1");
    EXPECT_EQ(evt->Info.PushName, "Amina");
    EXPECT_EQ(evt->Info.Timestamp, base::Time::FromUnix(1760000000));
    // Unwrapped as a live message would be.
    EXPECT_EQ(evt->Message->conversation(), "hi");
    EXPECT_TRUE(evt->IsEphemeral);
  }
}

TEST(ParseWebMessage, RecordsThatStandForNoMessageFail) {
  struct Case {
    const char* name;
    std::function<void(proto::WebMessageInfo&)> spoil;
  };
  const Case cases[] = {
      {"no chat", [](auto& w) { w.mutable_key()->clear_remotejid(); }},
      {"no id", [](auto& w) { w.mutable_key()->clear_id(); }},
      {"no content", [](auto& w) { w.clear_message(); }},
      {"chat does not parse", [](auto& w) { w.mutable_key()->set_remotejid("1.2.3@s.whatsapp.net"); }},
      {"group without a participant", [](auto& w) { w.mutable_key()->set_remotejid("1203@g.us"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto web = record("2136@s.whatsapp.net", false, "");
    c.spoil(web);
    EXPECT_FALSE(ParseWebMessage(web, kOwn));
  }
}

}  // namespace
}  // namespace corvane::message

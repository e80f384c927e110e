#include "app/whatsapp/wa.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/service_errors.h"
#include "base/testing/fake_timers.h"
#include "base/testing/temp_dir.h"
#include "corvane/proto/e2e.pb.h"

namespace velkor {
namespace {

namespace proto = corvane::proto;

// The default server makes a phone-number address. Tests pass "lid", "g.us", "broadcast" or
// "newsletter" to get the other kinds of chat.
corvane::JID jid(const std::string& user, const std::string& server = "s.whatsapp.net") {
  return corvane::JID{.User = user, .Server = server};
}

// ---- reading a message's content ----

struct ReadCase {
  const char* name;
  // Receives a fresh, empty message and sets just the fields the case is about, so nothing carries
  // over from one case to the next.
  std::function<void(proto::Message&)> fill;
  std::string text;
  std::string type;  // the attachment's; empty: none
  // The expected type on the attachment, not the one in the message: video, document and sticker
  // cases set one on the message and still expect it empty here.
  std::string mime;
};

// Each row fills a message, and the loop below compares the text, the presence of an attachment
// and its two type fields. A new kind of content needs only a new row.
TEST(ReadMessage, EveryKindOfContent) {
  const ReadCase cases[] = {
      {"plain text", [](proto::Message& m) { m.set_conversation("سلام"); }, "سلام", "", ""},
      {"text with a preview",
       [](proto::Message& m) { m.mutable_extendedtextmessage()->set_text("see https://x.dz"); },
       "see https://x.dz", "", ""},
      {"empty conversation falls through to the extended text",
       [](proto::Message& m) {
         m.set_conversation("");
         m.mutable_extendedtextmessage()->set_text("second");
       },
       "second", "", ""},
      {"image with a caption",
       [](proto::Message& m) {
         m.mutable_imagemessage()->set_caption("بكم هذا؟");
         m.mutable_imagemessage()->set_mimetype("image/jpeg");
       },
       "بكم هذا؟", "image", "image/jpeg"},
      {"image without a caption",
       [](proto::Message& m) { m.mutable_imagemessage()->set_mimetype("image/png"); }, "",
       "image", "image/png"},
      {"voice note",
       [](proto::Message& m) {
         m.mutable_audiomessage()->set_mimetype("audio/ogg; codecs=opus");
         // Marks the audio as a voice note. The wrapped case below leaves this flag unset and
         // expects "audio" too, so the type must not depend on it.
         m.mutable_audiomessage()->set_ptt(true);
       },
       "", "audio", "audio/ogg; codecs=opus"},
      {"view-once voice note inside a disappearing message",
       [](proto::Message& m) {
         // Two wrappers, one inside the other: reading has to keep unwrapping until it reaches the
         // audio, since stopping after the first would find no usable content.
         m.mutable_ephemeralmessage()
             ->mutable_message()
             ->mutable_viewoncemessage()
             ->mutable_message()
             ->mutable_audiomessage()
             ->set_mimetype("audio/ogg");
       },
       "", "audio", "audio/ogg"},
      {"video keeps its caption but no media type",
       [](proto::Message& m) {
         m.mutable_videomessage()->set_caption("clip");
         m.mutable_videomessage()->set_mimetype("video/mp4");
       },
       "clip", "video", ""},
      {"document",
       [](proto::Message& m) {
         m.mutable_documentmessage()->set_caption("facture");
         m.mutable_documentmessage()->set_mimetype("application/pdf");
       },
       "facture", "file", ""},
      {"sticker", [](proto::Message& m) { m.mutable_stickermessage()->set_mimetype("image/webp"); },
       "", "sticker", ""},
      {"location with name and address",
       [](proto::Message& m) {
         // Name, address and map link are joined by single spaces inside the brackets. Coordinates
         // are printed with six decimals, so 36.7537 becomes 36.753700.
         auto* l = m.mutable_locationmessage();
         l->set_degreeslatitude(36.7537);
         l->set_degreeslongitude(3.0588);
         l->set_name("المحل");
         l->set_address("شارع ديدوش مراد");
       },
       "[موقع: المحل شارع ديدوش مراد https://maps.google.com/?q=36.753700,3.058800]", "", ""},
      {"bare location, south and west",
       [](proto::Message& m) {
         // With neither name nor address their separators remain, which gives the three spaces
         // before the link. The sign is kept and the seventh decimal is rounded: -0.1234567
         // becomes -0.123457.
         m.mutable_locationmessage()->set_degreeslatitude(-1.5);
         m.mutable_locationmessage()->set_degreeslongitude(-0.1234567);
       },
       "[موقع:   https://maps.google.com/?q=-1.500000,-0.123457]", "", ""},
      {"contact card",
       [](proto::Message& m) {
         // The display name goes in the bracketed first line and the raw card follows on the next
         // lines, so the assistant sees the numbers a card may hold.
         m.mutable_contactmessage()->set_displayname("Karim");
         m.mutable_contactmessage()->set_vcard("BEGIN:VCARD\nEND:VCARD");
       },
       "[جهة اتصال: Karim]\nBEGIN:VCARD\nEND:VCARD", "", ""},
      {"reaction is nothing",
       [](proto::Message& m) { m.mutable_reactionmessage()->set_text("👍"); }, "", "", ""},
      {"empty wrapper is nothing", [](proto::Message& m) { m.mutable_ephemeralmessage(); }, "",
       "", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Message m;
    c.fill(m);
    ReadContent read = readMessage(&m);
    EXPECT_EQ(read.text, c.text);
    // An empty expected type stands for no attachment. The assertion is fatal, so a mismatch ends
    // the test at the case named by the trace.
    ASSERT_EQ(read.attachment.has_value(), !c.type.empty());
    if (read.attachment) {
      EXPECT_EQ(read.attachment->Type, c.type);
      EXPECT_EQ(read.attachment->MimeType, c.mime);
      EXPECT_TRUE(read.attachment->Data.empty());
    }
  }
  // A message without content is passed as null and must read as empty, not crash.
  ReadContent none = readMessage(nullptr);
  EXPECT_EQ(none.text, "");
  EXPECT_FALSE(none.attachment);
}

TEST(ReadMessage, PreviewsAndLengthsAreTheMessagesOwn) {
  struct Case {
    const char* name;
    std::function<void(proto::Message&)> fill;
    std::size_t thumbnail;
    std::uint32_t seconds;
  } cases[] = {
      {"photo with its preview",
       [](proto::Message& m) { m.mutable_imagemessage()->set_jpegthumbnail(std::string(700, 'j')); },
       700, 0},
      {"photo whose preview is too big to keep",
       [](proto::Message& m) {
         m.mutable_imagemessage()->set_jpegthumbnail(std::string(kMaxThumbnailBytes + 1, 'j'));
       },
       0, 0},
      {"voice note of 12 s", [](proto::Message& m) { m.mutable_audiomessage()->set_seconds(12); }, 0, 12},
      {"video with preview and length",
       [](proto::Message& m) {
         m.mutable_videomessage()->set_seconds(30);
         m.mutable_videomessage()->set_jpegthumbnail("jpg");
       },
       3, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Message m;
    c.fill(m);
    ReadContent read = readMessage(&m);
    ASSERT_TRUE(read.attachment);
    EXPECT_EQ(read.attachment->Thumbnail.size(), c.thumbnail);
    EXPECT_EQ(read.attachment->Seconds, c.seconds);
  }
}

// ---- the adapter fed with the client's events ----

class WAChatsTest : public ::testing::Test {
 protected:
  WAChatsTest()
      : wa_((dir_.path() / "whatsapp.db").string(), corvane::ServiceConfig{},
            [this] { ++woken_; }, [this](const std::string& phone) { stops_.push_back(phone); },
            WA::Options{.timers = &timers_,
                        .onNotice = [this](const std::string& text) { notices_.push_back(text); }}) {}

  // Puts the adapter in the connected state. Tests call it first because listing chats is the
  // not-linked error until then.
  void connect() { wa_.handleEvent(corvane::events::Connected{}); }

  // A plain text message in a private chat, where chat and sender are the same address. Messages
  // from the owner carry another push name, so a test can tell if it replaces the customer's. The
  // timestamp is the same for every message.
  corvane::events::Message text(const corvane::JID& chat, const std::string& id,
                                const std::string& body, bool fromMe = false) {
    corvane::events::Message e;
    e.Info.Chat = chat;
    e.Info.Sender = chat;
    e.Info.IsFromMe = fromMe;
    e.Info.ID = id;
    e.Info.PushName = fromMe ? "Owner" : "Amine";
    e.Info.Timestamp = base::Time::FromUnix(1'780'000'000, 500);
    auto content = std::make_shared<proto::Message>();
    content->set_conversation(body);
    // The event holds a pointer to const content; a test that needs other content has to cast the
    // const away, as the reaction case does.
    e.Message = content;
    return e;
  }

  // An error is recorded as a test failure and gives an empty list. The result is a copy, so it
  // stays as it was when later events change the chats.
  std::vector<Conversation> conversations() {
    auto list = wa_.Conversations(base::Context::Background());
    EXPECT_TRUE(list) << list.error().text();
    return list ? **list : std::vector<Conversation>{};
  }
  std::vector<Message> messages(const std::string& id) {
    return *wa_.Messages(base::Context::Background(), id, "whatsapp");
  }

  base::testing::FakeTimers timers_;
  base::testing::TempDir dir_;
  int woken_ = 0;
  std::vector<std::string> stops_;
  std::vector<std::string> notices_;
  // Declared last on purpose: the directory and the recorders its callbacks write to are built
  // before the adapter and destroyed after it. Moved above them, it would take its path from a
  // directory not yet built.
  WA wa_;
};

TEST_F(WAChatsTest, AnIncomingMessageMakesAChatAndWakesTheAssistant) {
  connect();
  wa_.handleEvent(text(jid("213661234567"), "A1", "سلام"));
  auto convs = conversations();
  ASSERT_EQ(convs.size(), 1u);
  const Conversation& c = convs[0];
  EXPECT_EQ(c.ID, "213661234567@s.whatsapp.net");
  EXPECT_EQ(c.Platform, "whatsapp");
  EXPECT_EQ(c.AccountID, "whatsapp");
  EXPECT_EQ(c.ParticipantID, "213661234567");
  EXPECT_EQ(c.ParticipantName, "Amine");
  EXPECT_EQ(c.URL, "https://wa.me/213661234567");
  EXPECT_FALSE(c.IsGroup);
  EXPECT_EQ(settledMark(c), timers_.wallNow().utc().rfc3339()) << "the adapter's clock, in UTC";
  auto msgs = messages(c.ID);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].ID, "A1");
  EXPECT_EQ(msgs[0].Text, "سلام");
  EXPECT_EQ(msgs[0].Direction, MessageDirection::kIncoming);
  EXPECT_EQ(msgs[0].CreatedAt.rfc3339(), "2026-05-28T20:26:40.0000005Z");
  EXPECT_EQ(woken_, 1);
  EXPECT_TRUE(stops_.empty());
  EXPECT_TRUE(messages("nobody@s.whatsapp.net").empty());

  // A chat under a LID has no click-to-chat link.
  wa_.handleEvent(text(jid("99887766", "lid"), "L1", "hi"));
  convs = conversations();
  auto lid = std::find_if(convs.begin(), convs.end(),
                          [](const Conversation& conv) { return conv.ID == "99887766@lid"; });
  ASSERT_NE(lid, convs.end());
  EXPECT_EQ(lid->URL, "");
  EXPECT_EQ(lid->ParticipantID, "99887766");
}

TEST_F(WAChatsTest, GroupsBroadcastsChannelsAndEmptyContentAreIgnored) {
  connect();
  auto group = text(jid("120363000000000001", "g.us"), "G1", "hello group");
  // The helper leaves this flag unset, so a group event has to set it besides using the group
  // server.
  group.Info.IsGroup = true;
  wa_.handleEvent(group);
  wa_.handleEvent(text(jid("status", "broadcast"), "S1", "my status"));
  wa_.handleEvent(text(jid("120363000000000002", "newsletter"), "N1", "news"));
  auto reaction = text(jid("213661234567"), "R1", "");
  std::const_pointer_cast<proto::Message>(reaction.Message)
      ->mutable_reactionmessage()
      ->set_text("👍");
  wa_.handleEvent(reaction);
  // The one usable message in the test. Exactly one chat, one message and one wake-up afterwards
  // prove that the four events before it left no trace.
  wa_.handleEvent(text(jid("213661234567"), "Q1", "stop"));  // the wake-up is counted below
  EXPECT_EQ(conversations().size(), 1u);
  EXPECT_EQ(messages("213661234567@s.whatsapp.net").size(), 1u);
  EXPECT_EQ(woken_, 1);
}

TEST_F(WAChatsTest, TheOwnersPhoneMessageIsOutgoingAndWakesNobody) {
  connect();
  wa_.handleEvent(text(jid("213661234567"), "A1", "عندكم توصيل؟"));
  wa_.handleEvent(text(jid("213661234567"), "O1", "stop", /*fromMe=*/true));
  auto msgs = messages("213661234567@s.whatsapp.net");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Direction, MessageDirection::kOutgoing);
  EXPECT_EQ(woken_, 1);
  EXPECT_TRUE(stops_.empty()) << "the owner's own words are no stop request";
  EXPECT_EQ(conversations()[0].ParticipantName, "Amine") << "the owner's name is not the customer's";
}

TEST_F(WAChatsTest, AStopRequestNamesThePhone) {
  connect();
  struct Case {
    const char* name;
    corvane::JID chat;
    corvane::JID senderAlt;
    std::string body;
    // The user part of the address expected in the callback: the chat's own for a phone chat, the
    // sender's other address for a LID chat that has one, otherwise the LID itself.
    std::vector<std::string> stops;
  } cases[] = {
      {"phone chat", jid("213661234567"), {}, "  Stop! ", {"213661234567"}},
      {"LID chat with the phone as the other address", jid("5550001", "lid"),
       jid("213771234567"), "توقف", {"213771234567"}},
      {"LID chat without a phone", jid("5550002", "lid"), {}, "arrêt", {"5550002"}},
      {"a sentence is no stop request", jid("213661234568"), {}, "stop sending me ads please",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stops_.clear();
    auto e = text(c.chat, std::string("X-") + c.name, c.body);
    // The helper leaves this address empty; for a LID chat it is where the phone number can come
    // from.
    e.Info.SenderAlt = c.senderAlt;
    wa_.handleEvent(e);
    EXPECT_EQ(stops_, c.stops);
  }
}

TEST_F(WAChatsTest, ADuplicateChangesNothingAndTheFortyFirstPushesOutTheOldest) {
  connect();
  const std::string id = "213661234567@s.whatsapp.net";
  wa_.handleEvent(text(jid("213661234567"), "M0", "first"));
  base::Time updated = conversations()[0].UpdatedTime;
  timers_.advance(std::chrono::milliseconds(2));
  auto again = text(jid("213661234567"), "M0", "first");
  again.Info.PushName = "Amine B.";
  wa_.handleEvent(again);
  ASSERT_EQ(messages(id).size(), 1u);
  EXPECT_EQ(conversations()[0].UpdatedTime, updated);
  EXPECT_EQ(conversations()[0].ParticipantName, "Amine B.") << "the newest name is kept";

  for (int i = 1; i <= 40; ++i)
    wa_.handleEvent(text(jid("213661234567"), "M" + std::to_string(i), "n" + std::to_string(i)));
  auto msgs = messages(id);
  ASSERT_EQ(msgs.size(), 40u);
  EXPECT_EQ(msgs.front().ID, "M1");
  EXPECT_EQ(msgs.back().ID, "M40");
  EXPECT_NE(conversations()[0].UpdatedTime, updated);
  // A message pushed out is new again if it comes back.
  wa_.handleEvent(text(jid("213661234567"), "M0", "first"));
  EXPECT_EQ(messages(id).back().ID, "M0");
}

// The client reports an unreadable message once per attempt (it asks for the message again up
// to four times); the owner hears of a customer's message once, and of nothing else.
TEST_F(WAChatsTest, AnUnreadableCustomerMessageIsToldOnce) {
  connect();
  wa_.handleEvent(text(jid("5550003", "lid"), "K1", "hi"));  // a chat that knows the name
  // The readable message above wakes the assistant; both recorders are cleared so that the checks
  // below see only the effects of unreadable ones.
  notices_.clear();
  woken_ = 0;
  auto unreadable = [](const corvane::JID& chat, const std::string& id) {
    corvane::events::UndecryptableMessage e;
    e.Info.Chat = chat;
    e.Info.Sender = chat;
    e.Info.ID = id;
    e.Info.PushName = "Amine";
    return e;
  };
  struct Case {
    const char* name;
    corvane::events::UndecryptableMessage event;
    std::string told;  // how the customer is named; empty: the owner is not told
  };
  auto lidWithPhone = unreadable(jid("5550001", "lid"), "U2");
  lidWithPhone.Info.SenderAlt = jid("213771234567");
  lidWithPhone.Info.PushName = "";
  auto lidKnown = unreadable(jid("5550003", "lid"), "U3");
  lidKnown.Info.PushName = "";
  auto unknown = unreadable(jid("5550004", "lid"), "U4");
  unknown.Info.PushName = "";
  auto own = unreadable(jid("213661234567"), "U5");
  own.Info.IsFromMe = true;
  auto group = unreadable(jid("120363000000000001", "g.us"), "U6");
  group.Info.IsGroup = true;
  auto hidden = unreadable(jid("213661234567"), "U7");
  hidden.DecryptFailMode = "hide";
  // The order matters: the second row repeats the chat and ID of the first and expects silence
  // because the first was already told.
  const Case cases[] = {
      {"a customer's message", unreadable(jid("213661234567"), "U1"), "Amine (+213661234567)"},
      {"the same message again", unreadable(jid("213661234567"), "U1"), ""},
      {"a LID chat named by the sender's phone", lidWithPhone, "زبون (+213771234567)"},
      {"a LID chat whose name the chat knows", lidKnown, "Amine"},
      {"nothing known", unknown, "زبون"},
      {"the owner's own message", own, ""},
      {"a group message", group, ""},
      {"a status update", unreadable(jid("status", "broadcast"), "U8"), ""},
      {"content the sender hides", hidden, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    wa_.handleEvent(c.event);
    if (c.told.empty()) {
      // googletest evaluates the streamed text only when the check fails, so the first notice is
      // read only when there is one.
      EXPECT_TRUE(notices_.empty()) << notices_[0];
    } else {
      ASSERT_EQ(notices_.size(), 1u);
      // Only the start of the notice is compared, which leaves the rest of its wording free to
      // change.
      EXPECT_TRUE(notices_[0].starts_with("وصلت من " + c.told + " رسالة تعذّرت قراءتها"))
          << notices_[0];
    }
  }
  EXPECT_EQ(woken_, 0);
  EXPECT_EQ(conversations().size(), 1u) << "an unreadable message makes no chat";
}

// The page lists the chats held while the connection is away, as the assistant does not; once
// the phone logs the device out they are gone with the link.
TEST_F(WAChatsTest, KeptChatsOutliveALostConnectionNotTheLink) {
  const base::Context ctx = base::Context::Background();
  connect();
  wa_.handleEvent(text(jid("213661234567"), "A1", "سلام"));
  wa_.handleEvent(corvane::events::Disconnected{});
  EXPECT_TRUE(base::Is(wa_.Conversations(ctx).error(), kErrNotLinked));
  auto kept = wa_.Kept(ctx);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ((*kept)->size(), 1u);
  EXPECT_EQ((**kept)[0].ParticipantName, "Amine");
  wa_.handleEvent(corvane::events::LoggedOut{});
  EXPECT_TRUE(base::Is(wa_.Kept(ctx).error(), kErrNotLinked));
}

TEST_F(WAChatsTest, NothingWithoutAConnection) {
  const base::Context ctx = base::Context::Background();
  auto convs = wa_.Conversations(ctx);
  ASSERT_FALSE(convs);
  EXPECT_TRUE(base::Is(convs.error(), kErrNotLinked));
  auto bad = wa_.Send(ctx, "1.2.3@s.whatsapp.net", "whatsapp", "hi", "k");
  ASSERT_FALSE(bad);
  const HTTPError* http = base::As<HTTPError>(bad.error());
  ASSERT_NE(http, nullptr) << bad.error().text();
  EXPECT_EQ(http->Status, 400);
  EXPECT_EQ(http->Message, "رقم غير صالح");
  auto sent = wa_.Send(ctx, "213661234567@s.whatsapp.net", "whatsapp", "hi", "k");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::Is(sent.error(), kErrNotLinked));
  auto found = wa_.Resolve(ctx, "213661234567");
  ASSERT_FALSE(found);
  EXPECT_TRUE(base::Is(found.error(), kErrNotLinked));
  auto to = wa_.SendTo(ctx, jid("213661234567"), "promo", {}, "", "campaign/1/0");
  ASSERT_FALSE(to);
  EXPECT_TRUE(base::Is(to.error(), kErrNotLinked));
  wa_.Typing(ctx, "213661234567@s.whatsapp.net", "whatsapp");  // no client: nothing happens

  // Chats seen before a drop are listed again once connected.
  connect();
  wa_.handleEvent(text(jid("213661234567"), "A1", "hi"));
  wa_.handleEvent(corvane::events::Disconnected{});
  EXPECT_FALSE(wa_.Conversations(ctx));
  connect();
  EXPECT_EQ(conversations().size(), 1u);

  // Removed from the phone: the chats go with the link.
  wa_.handleEvent(corvane::events::LoggedOut{});
  EXPECT_EQ(wa_.Status()["state"], "unlinked");
  connect();
  EXPECT_TRUE(conversations().empty());
  EXPECT_TRUE(messages("213661234567@s.whatsapp.net").empty());
}

// A campaign send that failed because the connection went away, or because the client gave up
// waiting, is tried again by the runner; anything else stays a failure for that recipient.
TEST(SenderError, ConnectionLossAndTimeOutsAreTemporary) {
  const corvane::DisconnectedError lost{.Action = "message send"};
  const struct {
    const char* name;
    base::Error err;
    // At most one of the two flags is set in a row. With neither set, the runner sees a lasting
    // failure for that recipient.
    bool notLinked;
    bool deadline;
  } cases[] = {
      {"disconnected before the ack", base::Error::Typed(lost), true, false},
      {"disconnected during the upload's media query",
       base::Wrapf(base::Error::Typed(lost), "upload: {}", base::Error::Typed(lost)), true, false},
      {"socket already down",
       base::Wrapf(corvane::kErrNotConnected, "failed to send message node: {}",
                   corvane::kErrNotConnected),
       true, false},
      {"no ack in time", corvane::message::kErrMessageTimedOut, false, true},
      {"no answer to a query in time", corvane::kErrIQTimedOut, false, true},
      {"the service refused the message",
       base::Wrapf(corvane::message::kErrServerReturnedError, "server returned error 479"), false, false},
      {"not on WhatsApp", corvane::message::kErrRecipientNotOnWhatsApp, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some rows wrap their cause in further text, so the classification must look through the
    // chain and not only at the outermost error.
    base::Error seen = senderError(c.err);
    EXPECT_EQ(base::Is(seen, kErrNotLinked), c.notLinked);
    EXPECT_EQ(base::Is(seen, base::kErrDeadlineExceeded), c.deadline);
    // The cause stays readable in the status line.
    EXPECT_NE(seen.text().find(c.err.text()), std::string::npos) << seen.text();
  }
}

// ---- the media the chats hold ----

// What the chats keep of their customers' media: per chat the newest item and older ones within
// its budget, and across chats the total, the oldest bytes going first.
TEST(BoundMedia, NewestKeptPerChatAndOldestDroppedOverall) {
  struct Item {
    int second;        // when its message came
    std::size_t size;  // its bytes
    bool kept;
  };
  const struct {
    const char* name;
    MediaBudget budget;
    std::vector<std::vector<Item>> chats;  // each oldest first
  } cases[] = {
      {"a burst of full-size photos keeps the newest",
       {8, 100},
       {{{1, 8, false}, {2, 8, false}, {3, 8, false}, {4, 8, true}}}},
      {"a photo with a voice note keeps both", {8, 100}, {{{1, 6, true}, {1, 2, true}}}},
      {"the newest stays even over the chat's budget", {8, 100}, {{{1, 3, false}, {2, 9, true}}}},
      {"a small older item fits where a large one did not",
       {8, 100},
       {{{1, 2, true}, {2, 7, false}, {3, 5, true}}}},
      {"across chats the oldest go first",
       {8, 16},
       {{{1, 8, false}}, {{3, 8, true}}, {{2, 4, true}, {4, 4, true}}}},
      {"over the total, a chat's own newest goes too",
       {8, 8},
       {{{1, 4, false}, {2, 4, false}}, {{3, 8, true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Message>> chats;
    for (const auto& items : c.chats) {
      std::vector<Message>& messages = chats.emplace_back();
      for (const Item& item : items) {
        messages.push_back(Message{
            .ID = std::to_string(messages.size()),
            .CreatedAt = base::Time::FromUnix(item.second),
            .Attachments = {{.Type = "image", .Data = base::Bytes(item.size, 7)}}});
      }
    }
    std::vector<std::vector<Message>*> all;
    for (auto& messages : chats) all.push_back(&messages);
    boundMedia(all, c.budget);
    for (std::size_t i = 0; i < chats.size(); ++i) {
      for (std::size_t j = 0; j < chats[i].size(); ++j) {
        const Attachment& a = chats[i][j].Attachments.at(0);
        EXPECT_EQ(!a.Data.empty(), c.chats[i][j].kept) << "chat " << i << " message " << j;
        EXPECT_EQ(a.Type, "image");
      }
    }
  }
}

}  // namespace
}  // namespace velkor

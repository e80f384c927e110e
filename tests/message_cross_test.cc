// Receiving against the stand-in over loopback: customers and the owner's phone are real Signal
// peers of the stand-in's own (its binding, its padding, its stanzas), the client is the real
// one on its whatsapp.db. Every kind of message a customer sends, every fault the stand-in can
// put into a message, the offline queue and a restart between two messages.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "corvane/message/receiver.h"
#include "corvane/proto/history.pb.h"
#include "sim/wa/service_stanzas.h"
#include "tests/standin_client.h"

namespace velkor::testing {
namespace {

using sim::wa::AddressForm;
using sim::wa::MessageFault;
using sim::wa::SendOptions;
using sim::wa::SentMessage;
using sim::wa::Stanza;
using sim::wa::StanzaAddress;

using MessageCrossTest = StandInClientTest;

// ---- what customers send ----

TEST_F(MessageCrossTest, EveryKindOfMessageArrivesOnceWithItsFieldsAndItsReceipt) {
  // Only success matters here: the value is not read again, and the last row of the table sends
  // through SendFromPhone.
  auto phone = service().Phone();
  ASSERT_TRUE(phone) << phone.error().text();
  // Bob plays two parts: he posts the status, and his number is the customer chat the owner writes
  // to. Change his phone here and customerChat below has to change with it.
  auto bob = service().AddContact({.phone = "213661000002", .lid = "910000002"});
  ASSERT_TRUE(bob);

  // The payloads are locals of the test, not of the rows, because the send lambdas capture them by
  // reference and run later, in the loop. They must live until the last row is done.
  pb::Message extended;
  extended.mutable_extendedtextmessage()->set_text("see https://shop.example/p/1");
  pb::Message image;
  image.mutable_imagemessage()->set_caption("this one?");
  image.mutable_imagemessage()->set_mimetype("image/jpeg");
  // The caption is left unset, not set to an empty string: the row's check asks has_caption(),
  // which tells the two apart.
  pb::Message bareImage;
  bareImage.mutable_imagemessage()->set_mimetype("image/jpeg");
  pb::Message voice;
  voice.mutable_audiomessage()->set_ptt(true);
  voice.mutable_audiomessage()->set_seconds(7);
  // The wrapper gets a copy of voice, so the plain voice note row still sends its own message. The
  // check then reads the audio directly from Message, while RawMessage must still hold the
  // wrapper: the client unwraps one and keeps the other as it came.
  pb::Message viewOnceVoice;
  *viewOnceVoice.mutable_viewoncemessagev2()->mutable_message() = voice;
  // Wrapped like the view-once note. After unwrapping, the text is an ordinary conversation field,
  // and IsEphemeral is what the check uses to see that a wrapper was there.
  pb::Message disappearing;
  *disappearing.mutable_ephemeralmessage()->mutable_message() = text("gone soon");
  pb::Message video;
  video.mutable_videomessage()->set_caption("unboxing");
  pb::Message document;
  document.mutable_documentmessage()->set_filename("price-list.pdf");
  pb::Message sticker;
  sticker.mutable_stickermessage()->set_mimetype("image/webp");
  pb::Message location;
  location.mutable_locationmessage()->set_degreeslatitude(36.75);
  location.mutable_locationmessage()->set_degreeslongitude(3.06);
  pb::Message card;
  card.mutable_contactmessage()->set_displayname("Karim");
  card.mutable_contactmessage()->set_vcard("BEGIN:VCARD\nFN:Karim\nEND:VCARD");

  const StanzaAddress customerChat{.user = "213661000002", .server = "s.whatsapp.net"};

  // One row of the table. The send is a function, not a finished message, so that a row goes out
  // only after the row before it has been received, checked and answered.
  struct Case {
    const char* name;
    std::function<base::Result<SentMessage>()> send;
    std::function<void(const ev::Message&)> check;
    const char* replyTag;   // what the stand-in must see
    const char* replyType;  // its type attribute ("" none)
  };
  // The rows share one client and one login, and their order counts: the list of key events after
  // the loop expects K-GRP before K-STATUS. The ids are fixed by hand so that this list can name
  // them.
  const Case cases[] = {
      {"text", [&] { return service().SendMessage(alice_, text("salam"), {.id = "K-TEXT"}); },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->conversation(), "salam");
         EXPECT_EQ(m.Info.Chat.String(), "213661000001@s.whatsapp.net");
         EXPECT_EQ(m.Info.Sender.String(), "213661000001@s.whatsapp.net");
         // A message addressed by phone number carries the LID as the alternate address. The next
         // row turns this round: sent by LID, it has the phone number as the alternate.
         EXPECT_EQ(m.Info.SenderAlt.String(), "910000001@lid");
         EXPECT_EQ(m.Info.PushName, "Amina");
         EXPECT_FALSE(m.Info.IsFromMe);
         EXPECT_FALSE(m.Info.IsGroup);
       },
       "receipt", "inactive"},
      {"extended text from the second device, by LID",
       [&] {
         return service().SendMessage(alice_, extended,
                                      {.device = 2, .from = AddressForm::kLID, .id = "K-EXT"});
       },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->extendedtextmessage().text(), "see https://shop.example/p/1");
         EXPECT_EQ(m.Info.Chat.String(), "910000001@lid");
         // The device number belongs to the sender only. Device 2 gives 910000001:2@lid here and
         // the same :2 on the alternate address, while the chat above stays 910000001@lid, so
         // messages from both devices of a contact fall into one chat per address form.
         EXPECT_EQ(m.Info.Sender.String(), "910000001:2@lid");
         EXPECT_EQ(m.Info.SenderAlt.String(), "213661000001:2@s.whatsapp.net");
       },
       "receipt", "inactive"},
      {"image with caption",
       [&] {
         return service().SendMessage(alice_, image,
                                      {.id = "K-IMG", .type = "media", .mediaType = "image"});
       },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->imagemessage().caption(), "this one?");
         EXPECT_EQ(m.Info.Type, "media");
         EXPECT_EQ(m.Info.MediaType, "image");
       },
       "receipt", "inactive"},
      {"image without caption",
       [&] {
         return service().SendMessage(alice_, bareImage,
                                      {.id = "K-IMG2", .type = "media", .mediaType = "image"});
       },
       [&](const ev::Message& m) {
         EXPECT_TRUE(m.Message->has_imagemessage());
         EXPECT_FALSE(m.Message->imagemessage().has_caption());
       },
       "receipt", "inactive"},
      {"voice note",
       [&] {
         return service().SendMessage(alice_, voice,
                                      {.id = "K-PTT", .type = "media", .mediaType = "ptt"});
       },
       [&](const ev::Message& m) {
         EXPECT_TRUE(m.Message->audiomessage().ptt());
         EXPECT_EQ(m.Message->audiomessage().seconds(), 7u);
         EXPECT_FALSE(m.IsViewOnce);
       },
       "receipt", "inactive"},
      {"view-once voice note",
       [&] {
         return service().SendMessage(alice_, viewOnceVoice,
                                      {.id = "K-VO", .type = "media", .mediaType = "ptt"});
       },
       [&](const ev::Message& m) {
         EXPECT_TRUE(m.Message->audiomessage().ptt());
         EXPECT_TRUE(m.IsViewOnce);
         EXPECT_TRUE(m.IsViewOnceV2);
         EXPECT_TRUE(m.RawMessage->has_viewoncemessagev2());
       },
       "receipt", "inactive"},
      {"disappearing message",
       [&] { return service().SendMessage(alice_, disappearing, {.id = "K-EPH"}); },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->conversation(), "gone soon");
         EXPECT_TRUE(m.IsEphemeral);
       },
       "receipt", "inactive"},
      {"video",
       [&] {
         return service().SendMessage(alice_, video,
                                      {.id = "K-VID", .type = "media", .mediaType = "video"});
       },
       [&](const ev::Message& m) { EXPECT_EQ(m.Message->videomessage().caption(), "unboxing"); },
       "receipt", "inactive"},
      {"document",
       [&] {
         return service().SendMessage(alice_, document,
                                      {.id = "K-DOC", .type = "media", .mediaType = "document"});
       },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->documentmessage().filename(), "price-list.pdf");
       },
       "receipt", "inactive"},
      {"sticker",
       [&] {
         return service().SendMessage(alice_, sticker,
                                      {.id = "K-STK", .type = "media", .mediaType = "sticker"});
       },
       [&](const ev::Message& m) { EXPECT_TRUE(m.Message->has_stickermessage()); },
       "receipt", "inactive"},
      {"location",
       [&] { return service().SendMessage(alice_, location, {.id = "K-LOC", .type = "media"}); },
       [&](const ev::Message& m) {
         EXPECT_DOUBLE_EQ(m.Message->locationmessage().degreeslatitude(), 36.75);
         EXPECT_DOUBLE_EQ(m.Message->locationmessage().degreeslongitude(), 3.06);
       },
       "receipt", "inactive"},
      {"contact card",
       [&] { return service().SendMessage(alice_, card, {.id = "K-VCARD", .type = "media"}); },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->contactmessage().displayname(), "Karim");
       },
       "receipt", "inactive"},
      {"group message with its sender key",
       [&] { return service().SendGroupMessage("120363000000001", alice_, text("hi all"), {.id = "K-GRP"}); },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->conversation(), "hi all");
         EXPECT_TRUE(m.Info.IsGroup);
         EXPECT_EQ(m.Info.Chat.String(), "120363000000001@g.us");
         // The chat is the group, so the person who wrote is found only in Sender. Just the user
         // part is compared, which leaves server and device open.
         EXPECT_EQ(m.Info.Sender.User, "213661000001");
       },
       "receipt", "inactive"},
      {"status post",
       [&] { return service().SendStatus(bob.value(), text("new stock"), {.id = "K-STATUS"}); },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->conversation(), "new stock");
         EXPECT_EQ(m.Info.Chat.String(), "status@broadcast");
         EXPECT_EQ(m.Info.StanzaTag, "message");
       },
       "receipt", "inactive"},
      {"newsletter post",
       [&] {
         return service().SendNewsletter("120363999", text("weekly"),
                                         {.id = "K-NEWS", .serverId = 42});
       },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->conversation(), "weekly");
         EXPECT_EQ(m.Info.Chat.String(), "120363999@newsletter");
         // The number given as serverId in the send options must come through unchanged. This row
         // is also the one answered with an ack without a type, where the others get a receipt.
         EXPECT_EQ(m.Info.ServerID, 42);
       },
       "ack", ""},
      {"the owner writing from the phone",
       [&] {
         return service().SendFromPhone(customerChat, text("I'll answer this one"),
                                        {.id = "K-OWNER"});
       },
       [&](const ev::Message& m) {
         EXPECT_EQ(m.Message->conversation(), "I'll answer this one");
         EXPECT_TRUE(m.Info.IsFromMe);
         EXPECT_EQ(m.Info.Chat.String(), "213661000002@s.whatsapp.net");
         EXPECT_EQ(m.Info.Sender.String(), "213555000111@s.whatsapp.net");
         // ASSERT inside the lambda leaves only the lambda, so the loop still goes on to check the
         // reply. It is needed here because the next line dereferences the optional.
         ASSERT_TRUE(m.Info.DeviceSentMeta.has_value());
         EXPECT_EQ(m.Info.DeviceSentMeta->DestinationJID, "213661000002@s.whatsapp.net");
         EXPECT_TRUE(m.RawMessage->has_devicesentmessage());
       },
       "receipt", "sender"},
  };
  // Each row passes through the same steps: send, wait for the event with that id, run the row's
  // own check, then wait for the client's reply. The ASSERTs in the loop body end the whole test,
  // so rows after a missing event or reply do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = c.send();
    ASSERT_TRUE(sent) << sent.error().text();
    auto m = message(sent->id);
    ASSERT_TRUE(m) << "no Message event";
    EXPECT_EQ(m->Info.ID, sent->id);
    c.check(*m);
    auto r = reply(sent->id, c.replyTag);
    ASSERT_TRUE(r) << "no " << c.replyTag;
    EXPECT_EQ(r->attr("type"), c.replyType);
    // The expected addresses are read from the stanza that was really sent, so these two lines
    // serve direct, group, status and newsletter rows alike, without an address column in the
    // table.
    EXPECT_EQ(r->attr("to"), sent->stanza.attr("from"));
    EXPECT_EQ(r->attr("participant"), sent->stanza.attr("participant"));
  }
  // The group's and the status feed's first stanzas also carried the sender's key.
  std::vector<std::string> keyEvents;
  // The loop above never asked for these events; they are what was left over. Comparing the whole
  // list, not just looking for the two ids, makes a surplus event or a changed order fail as well.
  for (const auto& other : others_) {
    EXPECT_TRUE(other.Message->has_senderkeydistributionmessage()) << other.Info.ID;
    keyEvents.push_back(other.Info.ID);
  }
  EXPECT_EQ(keyEvents, (std::vector<std::string>{"K-GRP", "K-STATUS"}));
  EXPECT_TRUE(client_->IsConnected());
}

TEST_F(MessageCrossTest, TheSameMessageTwiceGivesOneEventAndTwoReceipts) {
  auto first = service().SendMessage(alice_, text("order 2 boxes"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(message(first->id));
  ASSERT_TRUE(reply(first->id, "receipt"));
  ASSERT_TRUE(service().Redeliver(*first));
  ASSERT_TRUE(service().WaitClientStanzas(
      [&](const auto&) { return replies(first->id) == 2; }, kLoopbackWait))
      << "the redelivery is receipted too";
  EXPECT_FALSE(message(first->id, kQuiet)) << "but not shown again";

  // The session goes on: the next message is a normal one and decrypts.
  auto next = service().SendMessage(alice_, text("and one more"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stanza.child("enc")->attr("type"), "msg");
  auto m = message(next->id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message->conversation(), "and one more");
}

// ---- what goes wrong ----

TEST_F(MessageCrossTest, FaultsGiveTheirEventAckOrReceiptAndNothingElse) {
  // What the fault itself leaves behind: the senders do not answer the client's retry receipts
  // here (that repair is the retry tests' subject).
  service().SetAutoResend(false);
  // Every case starts a fresh session from a contact of its own, so one case's fault cannot
  // leave another without its session.
  enum class Want { kUndecryptable, kAck488, kAck491, kUnavailable, kMessageThenUndecryptable };
  // One fault and what it must lead to. Faults are chosen through SendOptions, either as a
  // MessageFault or as an odd enc type, so every row goes through the same SendMessage call.
  struct Case {
    const char* name;
    SendOptions options;
    Want want;
    bool sessionKept;  // whether the client may keep a session with the sender afterwards
  };
  // The sessionKept column follows how far decryption got. Bad padding counts as a failed
  // decryption and leaves no session, whereas plaintext that decrypts but does not parse keeps it.
  // In the last row the first enc succeeds, so its session stays although the second fails.
  const Case cases[] = {
      {"corrupt ciphertext", {.fault = MessageFault::kCorruptCiphertext}, Want::kUndecryptable, false},
      {"bad padding", {.fault = MessageFault::kBadPadding}, Want::kUndecryptable, false},
      {"msg without a session", {.fault = MessageFault::kMsgWithoutSession}, Want::kUndecryptable, false},
      {"unknown enc type", {.encType = "frobmsg"}, Want::kAck488, false},
      {"no enc at all", {.fault = MessageFault::kNoEnc}, Want::kAck488, false},
      {"plaintext that is not a message", {.fault = MessageFault::kNotProtobuf}, Want::kAck491, true},
      {"two enc, the second failing", {.fault = MessageFault::kSecondEncFails},
       Want::kMessageThenUndecryptable, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row number is appended to both addresses: row 0 becomes 213661000100 with LID 910000100,
    // row 1 becomes 213661000101 with 910000101. Both must be new for each row, or a session from
    // an earlier row would spoil the hasSession check below.
    const std::string phone = "21366100010" + std::to_string(n);
    const std::string lid = "91000010" + std::to_string(n);
    ++n;
    auto who = service().AddContact({.phone = phone, .lid = lid});
    ASSERT_TRUE(who) << who.error().text();
    auto sent = service().SendMessage(*who, text("faulty " + std::string(c.name)), c.options);
    ASSERT_TRUE(sent) << sent.error().text();
    switch (c.want) {
      case Want::kUndecryptable: {
        auto u = undecryptable();
        ASSERT_TRUE(u);
        EXPECT_EQ(u->Info.ID, sent->id);
        // The same event type also reports messages the server says are unavailable; this flag
        // separates the two. The test after this one covers the other value.
        EXPECT_FALSE(u->IsUnavailable);
        // Two answers are expected for one failed message: a plain ack without an error code, and
        // a separate receipt of type retry.
        auto ack = reply(sent->id, "ack");
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->attr("error"), "");
        // The sender is asked to send it again; it is never receipted as delivered.
        auto retry = reply(sent->id, "receipt");
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->attr("type"), "retry");
        // The wait gives a wrong delivery receipt time to turn up. All recorded stanzas are then
        // searched, since reply() has looked at one receipt only and a second one with another
        // type would go unnoticed.
        std::this_thread::sleep_for(kQuiet);
        for (const auto& r : service().ClientStanzas()) {
          if (r.stanza.tag == "receipt" && r.stanza.attr("id") == sent->id) {
            EXPECT_EQ(r.stanza.attr("type"), "retry");
          }
        }
        break;
      }
      case Want::kAck488:
      case Want::kAck491: {
        auto ack = reply(sent->id, "ack");
        ASSERT_TRUE(ack);
        // 488 stands for the rows where there is no enc the client can handle, 491 for plaintext
        // that decrypted but is not a message. Neither may raise an undecryptable event, as the
        // next line checks.
        EXPECT_EQ(ack->attr("error"), c.want == Want::kAck488 ? "488" : "491");
        EXPECT_FALSE(undecryptable(kQuiet));
        break;
      }
      case Want::kMessageThenUndecryptable: {
        // This takes the event of the first enc, which is intact. It has to happen here: the check
        // after the switch expects no further Message event for this id in any row.
        ASSERT_TRUE(message(sent->id));
        auto u = undecryptable();
        ASSERT_TRUE(u);
        EXPECT_EQ(u->Info.ID, sent->id);
        auto ack = reply(sent->id, "ack");
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->attr("error"), "");
        break;
      }
      default:
        break;
    }
    EXPECT_FALSE(message(sent->id, kQuiet)) << "no Message event for a failed message";
    // The messages go out by phone number, yet the session is looked up under the LID, because the
    // stanza also names the LID and the client keeps sessions under it once known. Looking under
    // the phone number would find nothing even in the rows that keep a session.
    const corvane::JID sender{.User = lid, .Server = "lid"};
    EXPECT_EQ(hasSession(sender), c.sessionKept) << "a failed decryption stores no session";
  }
  // Nothing of this cost the connection: the same login still receives.
  auto fine = service().SendMessage(alice_, text("still here"));
  ASSERT_TRUE(fine);
  ASSERT_TRUE(message(fine->id));
  // A client that had dropped the connection over one of the faults and come back would have
  // logged in a second time. The count of 1 rules that out, which the arriving message alone would
  // not.
  EXPECT_EQ(service().Logins().size(), 1u);
}

// Here the sender's content is withheld on purpose, not damaged. The client reports it through the
// undecryptable event with the reason passed on unchanged, and answers with an ack that carries no
// error.
TEST_F(MessageCrossTest, UnavailableMessageIsReportedAndAcknowledged) {
  auto sent = service().SendUnavailable(alice_, "view_once");
  ASSERT_TRUE(sent) << sent.error().text();
  auto u = undecryptable();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsUnavailable);
  EXPECT_EQ(u->UnavailableType, "view_once");
  auto ack = reply(sent->id, "ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->attr("error"), "");
}

// The phone keeps what the client could not get; the client asks it, and the phone's answer is
// shown as the message it stands for, marked with the request that brought it.
TEST_F(MessageCrossTest, ThePhonesAnswerToAPlaceholderResendIsShownAsTheMessage) {
  // The phone has written to this device before (as it does right after linking), so there is a
  // session to ask it over.
  auto owner = service().SendFromPhone({.user = "213661000002", .server = "s.whatsapp.net"},
                                       text("noted"));
  ASSERT_TRUE(owner);
  ASSERT_TRUE(message(owner->id));

  pb::Message content = text("is the blue one in stock?");
  auto sent = service().SendUnavailableKeptByPhone(alice_, "view_once", content,
                                                   {.id = "K-UNAV", .t = 1760000000});
  ASSERT_TRUE(sent) << sent.error().text();
  auto u = undecryptable();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsUnavailable);

  // The request went to the phone as a peer message; its id names the answer.
  std::string requestID;
  ASSERT_TRUE(service().WaitDeliveries(
      [&](const std::vector<sim::wa::Delivery>& ds) {
        for (const auto& d : ds) {
          if (d.peer) requestID = d.id;
        }
        return !requestID.empty();
      },
      kLoopbackWait))
      << "the phone was not asked";
  auto m = message("K-UNAV");
  ASSERT_TRUE(m) << "the phone's answer was not shown";
  EXPECT_EQ(m->UnavailableRequestID, requestID);
  EXPECT_EQ(m->Message->conversation(), "is the blue one in stock?");
  EXPECT_EQ(m->Info.Chat.String(), "213661000001@s.whatsapp.net");
  EXPECT_EQ(m->Info.Sender.String(), "213661000001@s.whatsapp.net");
  EXPECT_FALSE(m->Info.IsFromMe);
  EXPECT_EQ(m->Info.PushName, "Amina");
  EXPECT_EQ(m->Info.Timestamp, base::Time::FromUnix(1760000000));
  EXPECT_FALSE(message("K-UNAV", kQuiet)) << "once";
}

TEST_F(MessageCrossTest, AReinstalledContactIsTrustedAgainWithAnIdentityChange) {
  auto before = service().SendMessage(alice_, text("before"));
  ASSERT_TRUE(before);
  ASSERT_TRUE(message(before->id));
  ASSERT_TRUE(alice_->Reinstall(0));
  auto after = service().SendMessage(alice_, text("new phone, same me"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->stanza.child("enc")->attr("type"), "pkmsg");
  auto change = events_->wait<ev::IdentityChange>(kLoopbackWait);
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->Implicit);
  EXPECT_EQ(change->JID.User, alice_->lid());
  auto m = message(after->id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message->conversation(), "new phone, same me");
}

// The test watches one session under two keys. After the first message it is found under the phone
// number only, after the second under the LID only, so it was moved and not copied.
TEST_F(MessageCrossTest, SessionsMoveFromThePhoneNumberToTheLIDWhenTheLIDBecomesKnown) {
  // First without the alternate address: the session is kept under the phone number.
  auto first = service().SendMessage(alice_, text("one"), {.withAlt = false});
  ASSERT_TRUE(first);
  ASSERT_TRUE(message(first->id));
  ASSERT_TRUE(reply(first->id, "receipt"));
  const corvane::JID pn{.User = alice_->phone(), .Server = "s.whatsapp.net"};
  const corvane::JID lid = lidOf(*alice_, 0);
  EXPECT_TRUE(hasSession(pn));
  EXPECT_FALSE(hasSession(lid));

  // Then with it: the mapping is stored, the session moves and the normal message decrypts.
  auto second = service().SendMessage(alice_, text("two"));
  ASSERT_TRUE(second);
  // The type matters for the proof: a pkmsg could build a fresh session under the LID and hide a
  // failed move. A msg decrypts only with the session that already existed under the phone number.
  EXPECT_EQ(second->stanza.child("enc")->attr("type"), "msg");
  auto m = message(second->id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message->conversation(), "two");
  EXPECT_FALSE(hasSession(pn));
  EXPECT_TRUE(hasSession(lid));
  auto mapped = device_->LIDs->GetLIDForPN(base::Context::Background(), pn);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->String(), alice_->lid() + "@lid");
}

// ---- what the owner's phone tells this device ----

TEST_F(MessageCrossTest, ThePhonesProtocolMessagesAreActedOnAndReceipted) {
  std::vector<std::string> notices;
  client_->Messages().HistorySyncNotice = [&](const pb::HistorySyncNotification& n) {
    notices.push_back(n.directpath());
  };

  pb::Message history;
  history.mutable_protocolmessage()->set_type(pb::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  history.mutable_protocolmessage()->mutable_historysyncnotification()->set_directpath("/v/t62/x");

  pb::Message keys;
  keys.mutable_protocolmessage()->set_type(pb::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  auto* key = keys.mutable_protocolmessage()->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid("key-1");
  key->mutable_keydata()->set_keydata(std::string(32, 'k'));
  key->mutable_keydata()->set_timestamp(1700000000);

  pb::LIDMigrationMappingSyncPayload payload;
  auto* pair = payload.add_pntolidmappings();
  pair->set_pn(213661000077);
  pair->set_assignedlid(910000077);
  payload.set_chatdbmigrationtimestamp(1750000000);
  pb::Message migration;
  migration.mutable_protocolmessage()->set_type(pb::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
  migration.mutable_protocolmessage()
      ->mutable_lidmigrationmappingsyncmessage()
      ->set_encodedmappingpayload(payload.SerializeAsString());

  auto sentHistory = service().SendPeerMessage(history);
  auto sentKeys = service().SendPeerMessage(keys);
  auto sentMigration = service().SendPeerMessage(migration);
  ASSERT_TRUE(sentHistory && sentKeys && sentMigration);
  for (const auto* sent : {&*sentHistory, &*sentKeys, &*sentMigration}) {
    auto m = message(sent->id);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Info.IsFromMe);
    EXPECT_EQ(m->Info.Category, "peer");
    EXPECT_TRUE(m->Message->has_protocolmessage());
  }

  // The history notice is handed on and receipted to the own account.
  ASSERT_TRUE(service().WaitClientStanzas(
      [&](const auto& records) {
        for (const auto& r : records) {
          if (r.stanza.attr("id") == sentHistory->id && r.stanza.attr("type") == "hist_sync") {
            return true;
          }
        }
        return false;
      },
      kLoopbackWait))
      << "no hist_sync receipt";
  EXPECT_EQ(notices, std::vector<std::string>{"/v/t62/x"});
  // Peer messages are receipted as such too.
  EXPECT_TRUE(service().WaitClientStanzas(
      [&](const auto& records) {
        for (const auto& r : records) {
          if (r.stanza.attr("id") == sentKeys->id && r.stanza.attr("type") == "peer_msg" &&
              r.stanza.attr("to") == kOwnID.User + "@s.whatsapp.net") {
            return true;
          }
        }
        return false;
      },
      kLoopbackWait))
      << "no peer_msg receipt";

  // The key is stored (in the background: wait for it).
  const base::Bytes keyID{'k', 'e', 'y', '-', '1'};
  std::optional<corvane::AppStateSyncKey> stored;
  for (auto until = std::chrono::steady_clock::now() + kLoopbackWait;
       !stored && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    auto got = device_->AppStateKeys->GetAppStateSyncKey(base::Context::Background(), keyID);
    ASSERT_TRUE(got);
    stored = *got;
  }
  ASSERT_TRUE(stored) << "the shared app state key was not stored";
  EXPECT_EQ(stored->Data, base::Bytes(32, 'k'));
  EXPECT_EQ(stored->Timestamp, 1700000000);

  // The migration's mapping and time are kept.
  auto lid = device_->LIDs->GetLIDForPN(base::Context::Background(),
                                        corvane::JID{.User = "213661000077", .Server = "s.whatsapp.net"});
  ASSERT_TRUE(lid);
  EXPECT_EQ(lid->String(), "910000077@lid");
  EXPECT_EQ(device_->LIDMigrationTimestamp, 1750000000);
}

// ---- away and back ----

TEST_F(MessageCrossTest, MessagesSentWhileAwayArriveOnceAfterTheNextLogin) {
  disconnect();
  auto a = service().SendMessage(alice_, text("are you open?"));
  auto b = service().SendMessage(alice_, text("hello??"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->queued);
  EXPECT_TRUE(b->queued);
  connect();
  auto ma = message(a->id);
  auto mb = message(b->id);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->Message->conversation(), "are you open?");
  EXPECT_EQ(mb->Message->conversation(), "hello??");
  auto done = events_->wait<ev::OfflineSyncCompleted>(kLoopbackWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Count, 2);
  ASSERT_TRUE(reply(a->id, "receipt"));
  ASSERT_TRUE(reply(b->id, "receipt"));
  EXPECT_FALSE(message(a->id, kQuiet));
}

TEST_F(MessageCrossTest, AMessageTheProgramFailedToTakeComesAgainAtTheNextLogin) {
  // Holds how many Message events are still to be refused. fetch_sub returns the value before the
  // subtraction: the first message sees 1 and is refused, the next sees 0 and is taken. Other
  // events are accepted before the counter is touched, so they cannot use up the refusal.
  std::atomic<int> refusals{1};
  client_->AddEventHandlerWithSuccessStatus([&](const corvane::Event& e) {
    return !std::holds_alternative<ev::Message>(e) || refusals.fetch_sub(1) <= 0;
  });
  auto sent = service().SendMessage(alice_, text("I want to order"));
  ASSERT_TRUE(sent);
  // The fixture still sees the event although the handler above refuses it. Refusing changes what
  // the server is told, not who gets to see the message.
  ASSERT_TRUE(message(sent->id));
  EXPECT_FALSE(reply(sent->id, "receipt", kQuiet));
  EXPECT_EQ(replies(sent->id), 0) << "neither ack nor receipt: the server keeps it";

  // The program comes back: the server delivers it again, and this time it is taken.
  disconnect();
  connect();
  // The handler is registered once more after the new login and shares the same counter. That is
  // already at 0, so the redelivered message is accepted and receipted this time.
  client_->AddEventHandlerWithSuccessStatus([&](const corvane::Event& e) {
    return !std::holds_alternative<ev::Message>(e) || refusals.fetch_sub(1) <= 0;
  });
  auto again = message(sent->id);
  ASSERT_TRUE(again) << "the redelivered message is shown again";
  EXPECT_EQ(again->Message->conversation(), "I want to order");
  ASSERT_TRUE(reply(sent->id, "receipt"));
  EXPECT_FALSE(message(sent->id, kQuiet)) << "once";
}

// A handler still busy with a message when its connection drops goes on with it, while the next
// connection's queue starts and the server delivers the unanswered message again.
TEST_F(MessageCrossTest, ARedeliveryWhileTheFirstHandlerStillRunsIsNotShownTwice) {
  std::atomic<int> shown{0};
  base::Event entered, release;
  std::string watched;
  std::atomic<bool> watching{false};
  client_->AddEventHandlerWithSuccessStatus([&](const corvane::Event& e) {
    const auto* m = std::get_if<ev::Message>(&e);
    if (m == nullptr || !watching || m->Info.ID != watched) return true;
    if (shown.fetch_add(1) == 0) {
      entered.set();
      release.wait(base::Context::Background(), 4 * kLoopbackWait);
    }
    return true;
  });
  struct Release {
    base::Event& e;
    ~Release() { e.set(); }
  } releaseAtEnd{release};

  // The first message starts the session, so the one watched here is a normal message whose
  // keys are spent once decrypted: only the buffered plaintext can show it again.
  auto first = service().SendMessage(alice_, text("hello"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(message(first->id));
  ASSERT_TRUE(reply(first->id, "receipt"));
  watched = "K-SLOW";
  watching = true;
  auto sent = service().SendMessage(alice_, text("two boxes please"), {.id = "K-SLOW"});
  ASSERT_TRUE(sent);
  ASSERT_TRUE(entered.wait(base::Context::Background(), kLoopbackWait)) << "not dispatched";

  ASSERT_TRUE(service().Push(sim::wa::OfflineStanza(0), sim::wa::AfterPush::kDrop));
  ASSERT_TRUE(service().WaitLogins([](const auto& l) { return l.size() >= 2; }, kLoopbackWait))
      << "no second login";
  // Stanzas are handled in order: once the next message is shown, the redelivery was handled.
  auto next = service().SendMessage(alice_, text("and a bag"));
  ASSERT_TRUE(next);
  ASSERT_TRUE(message(next->id));
  EXPECT_EQ(shown.load(), 1) << "the redelivery was shown while the first handler ran";
  EXPECT_EQ(replies(sent->id), 0) << "nothing is said of it before the first handler ends";

  // The first handler ends: its receipt goes out, and a later copy is receipted, not shown.
  release.set();
  ASSERT_TRUE(reply(sent->id, "receipt"));
  ASSERT_TRUE(service().Redeliver(*sent));
  ASSERT_TRUE(service().WaitClientStanzas(
      [&](const auto&) { return replies(sent->id) >= 2; }, kLoopbackWait));
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(MessageCrossTest, ARestartBetweenTwoMessagesKeepsTheSession) {
  auto first = service().SendMessage(alice_, text("first"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(message(first->id));
  // The receipt marks the first message as fully handled. Stopping before it could leave the
  // message to be delivered again, which would blur what the second one proves.
  ASSERT_TRUE(reply(first->id, "receipt"));

  // The program stops and starts again: a new client on the device read back from whatsapp.db.
  disconnect();
  // Dropping the device and then its container throws away everything held in memory. Whatever
  // openDevice() brings back must have been written to disk before.
  device_.reset();
  container_.reset();
  openDevice();
  connect();

  auto second = service().SendMessage(alice_, text("second"));
  ASSERT_TRUE(second);
  // The sender was not restarted and goes on with its old session, so it sends a msg and no new
  // key material. The client can read it only if its own half of the session was saved after the
  // first message.
  EXPECT_EQ(second->stanza.child("enc")->attr("type"), "msg") << "the same session goes on";
  auto m = message(second->id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message->conversation(), "second");
}

}  // namespace
}  // namespace velkor::testing

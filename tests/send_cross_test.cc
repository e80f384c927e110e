// Sending against the stand-in over loopback: the client's messages reach every device of the
// customer and the owner's phone, where the stand-in's own peers decrypt them; user lookups,
// presence, device-list and identity changes, privacy tokens, and each fault of the server with
// what the caller of SendMessage gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/message/send.h"
#include "tests/standin_client.h"

namespace velkor::testing {
namespace {

using sim::wa::AckFault;
using sim::wa::AddressForm;
using sim::wa::Delivery;
using sim::wa::StanzaAddress;

const corvane::JID kAlicePN{.User = "213661000001", .Server = "s.whatsapp.net"};
const corvane::JID kAliceLID{.User = "910000001", .Server = "lid"};

class SendTest : public StandInClientTest {
 protected:
  // The delivery of message `id` as the stand-in took it apart.
  std::optional<Delivery> delivery(const std::string& id, std::chrono::nanoseconds wait = kLoopbackWait) {
    std::optional<Delivery> found;
    service().WaitDeliveries(
        [&](const std::vector<Delivery>& all) {
          for (const auto& d : all) {
            if (d.id == id) {
              found = d;
              return true;
            }
          }
          return false;
        },
        wait);
    return found;
  }

  base::Result<corvane::message::SendResult> send(const corvane::JID& to, const std::string& body,
                                                  corvane::message::SendOptions options = {}) {
    return client_->Sending().SendMessage(base::Context::Background(), to, text(body), options);
  }

  // Every copy of the delivery decrypted to `body` (the own ones inside the device-sent form).
  void expectEveryCopy(const Delivery& d, const std::string& body, std::size_t copies) {
    EXPECT_TRUE(d.problems.empty()) << ::testing::PrintToString(d.problems);
    EXPECT_EQ(d.copies.size(), copies);
    for (const auto& c : d.copies) {
      SCOPED_TRACE(c.device.Text());
      ASSERT_TRUE(c.message.has_value()) << c.error;
      if (c.own) {
        EXPECT_EQ(c.message->devicesentmessage().message().conversation(), body);
      } else {
        EXPECT_EQ(c.message->conversation(), body);
      }
    }
  }
};

TEST_F(SendTest, ATextReachesEveryDeviceOfTheCustomerAndTheOwnersPhone) {
  // By phone number: the LID is looked up at the server, the stanza goes to it.
  auto byPN = send(kAlicePN, "Salam, we deliver to Oran");
  ASSERT_TRUE(byPN) << byPN.error().text();
  auto d = delivery(byPN->ID);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to.Text(), "910000001@lid");
  EXPECT_EQ(d->stanza.attr("peer_recipient_pn"), "213661000001@s.whatsapp.net");
  expectEveryCopy(*d, "Salam, we deliver to Oran", 3);  // two of hers, the phone
  EXPECT_TRUE(d->deviceIdentity);
  EXPECT_GT(byPN->Timestamp.unix(), 0);

  // By LID: the same sessions go on.
  auto byLID = send(kAliceLID, "2500 DA with delivery");
  ASSERT_TRUE(byLID) << byLID.error().text();
  auto d2 = delivery(byLID->ID);
  ASSERT_TRUE(d2);
  expectEveryCopy(*d2, "2500 DA with delivery", 3);
}

TEST_F(SendTest, LookupsAndPresenceAsTheStandInSawThem) {
  auto bob = service().AddContact({.phone = "213661000002", .lid = "910000002", .devices = {0}});
  ASSERT_TRUE(bob);
  service().SetProfile("213661000002", {.status = "open 9-18", .pictureId = "77"});

  auto found = client_->Users().IsOnWhatsApp(base::Context::Background(),
                                     {"+213661000001", "+213661000002", "+213699999999"});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 3u);
  std::map<std::string, corvane::user::IsOnWhatsAppResponse> byQuery;
  for (const auto& r : *found) byQuery[r.Query] = r;
  EXPECT_TRUE(byQuery["+213661000001"].IsIn);
  EXPECT_EQ(byQuery["+213661000001"].JID.String(), "910000001@lid");
  EXPECT_EQ(byQuery["+213661000001"].PhoneNumber.String(), "213661000001@s.whatsapp.net");
  EXPECT_TRUE(byQuery["+213661000002"].IsIn);
  EXPECT_FALSE(byQuery["+213699999999"].IsIn);

  auto info = client_->Users().GetUserInfo(base::Context::Background(),
                                   {corvane::JID{.User = "213661000002", .Server = "s.whatsapp.net"}});
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_EQ(info->size(), 1u);
  const auto& bobInfo = info->begin()->second;
  EXPECT_EQ(bobInfo.LID.String(), "910000002@lid");
  EXPECT_EQ(bobInfo.Status, "open 9-18");
  EXPECT_EQ(bobInfo.PictureID, "77");
  EXPECT_EQ(bobInfo.Devices.size(), 1u);

  device_->PushName = "Dar Amina";
  ASSERT_TRUE(client_->Users().SendPresence(base::Context::Background(), "available"));
  ASSERT_TRUE(client_->Users().SendChatPresence(base::Context::Background(), kAliceLID, "composing", ""));
  ASSERT_TRUE(client_->Users().SendChatPresence(base::Context::Background(), kAliceLID, "paused", ""));
  bool presence = false, composing = false, paused = false;
  ASSERT_TRUE(service().WaitClientStanzas(
      [&](const std::vector<sim::wa::ClientStanzaRecord>& records) {
        for (const auto& r : records) {
          const auto& s = r.stanza;
          if (s.tag == "presence" && s.attr("type") == "available" && s.attr("name") == "Dar Amina") {
            presence = true;
          }
          if (s.tag == "chatstate" && s.attr("to") == "910000001@lid") {
            composing = composing || s.child("composing") != nullptr;
            paused = paused || s.child("paused") != nullptr;
          }
        }
        return presence && composing && paused;
      },
      kLoopbackWait));

  // Available: receipts of incoming messages are plain now.
  auto in = service().SendMessage(alice_, text("are you there?"));
  ASSERT_TRUE(in);
  auto r = reply(in->id, "receipt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attr("type"), "");
}

TEST_F(SendTest, ARoundTripThroughBothDirections) {
  auto in = service().SendMessage(alice_, text("do you have size 42?"));
  ASSERT_TRUE(in);
  auto got = message(in->id);
  ASSERT_TRUE(got);
  auto answer = send(got->Info.Chat, "yes, in black and brown");
  ASSERT_TRUE(answer) << answer.error().text();
  auto d = delivery(answer->ID);
  ASSERT_TRUE(d);
  expectEveryCopy(*d, "yes, in black and brown", 3);
}

TEST_F(SendTest, DeviceListAndIdentityChangesAreFollowed) {
  ASSERT_TRUE(send(kAliceLID, "first"));
  // She links a third device: the notification's list replaces the cached one.
  ASSERT_TRUE(service().NotifyDeviceChange(alice_, sim::wa::DeviceChange::kAdd, 5,
                                            {.from = AddressForm::kLID}));
  ASSERT_TRUE(service().WaitClientStanzas(
      [&](const auto& records) {
        for (const auto& r : records) if (r.stanza.tag == "ack" && r.stanza.attr("class") == "notification") return true;
        return false;
      },
      kLoopbackWait));
  auto second = send(kAliceLID, "second");
  ASSERT_TRUE(second) << second.error().text();
  auto d = delivery(second->ID);
  ASSERT_TRUE(d);
  expectEveryCopy(*d, "second", 4);

  // She reinstalls her phone: the identity notice clears her sessions, the next message uses
  // her new keys.
  ASSERT_TRUE(alice_->Reinstall(0));
  ASSERT_TRUE(service().NotifyIdentityChange(alice_, {.from = AddressForm::kLID}));
  ASSERT_TRUE(events_->wait<ev::IdentityChange>(kLoopbackWait));
  auto third = send(kAliceLID, "third");
  ASSERT_TRUE(third) << third.error().text();
  auto d3 = delivery(third->ID);
  ASSERT_TRUE(d3);
  expectEveryCopy(*d3, "third", 4);
}

TEST_F(SendTest, APrivacyTokenReceivedIsAttached) {
  ASSERT_TRUE(service().SendPrivacyToken(alice_, {.token = base::Bytes{1, 2, 3, 4}}));
  ASSERT_TRUE(service().WaitClientStanzas(
      [&](const auto& records) {
        for (const auto& r : records) if (r.stanza.tag == "ack" && r.stanza.attr("class") == "notification") return true;
        return false;
      },
      kLoopbackWait));
  auto sent = send(kAliceLID, "with token");
  ASSERT_TRUE(sent) << sent.error().text();
  auto d = delivery(sent->ID);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->tctoken.has_value());
  EXPECT_EQ(*d->tctoken, (base::Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(d->problems.empty()) << ::testing::PrintToString(d->problems);
  // And the client issued its own token to her, once.
  ASSERT_TRUE(send(kAliceLID, "again"));
  int issued = 0;
  for (const auto& t : service().IssuedTokens()) issued += t.token.jid.user == "910000001";
  EXPECT_EQ(issued, 1);
}

TEST_F(SendTest, ServerFaultsGiveTheCallerTheirResult) {
  // Not on WhatsApp.
  auto nobody = send(corvane::JID{.User = "213699999999", .Server = "s.whatsapp.net"}, "x");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(corvane::message::kErrRecipientNotOnWhatsApp)) << nobody.error().text();

  // The lookup fails.
  service().FailNextUsync();
  auto lookup = send(corvane::JID{.User = "213661000003", .Server = "s.whatsapp.net"}, "x");
  EXPECT_FALSE(lookup);

  // The server refuses the message.
  service().SetAckFault({.fault = AckFault::kError, .error = "479"});
  auto refused = send(kAliceLID, "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "server returned error 479");

  // No ack at all: the caller's time-out.
  service().SetAckFault({.fault = AckFault::kWithheld});
  auto silent = send(kAliceLID, "unanswered", {.Timeout = 2s});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(corvane::message::kErrMessageTimedOut));

  // A late ack still counts.
  service().SetAckFault({.fault = AckFault::kDelayed, .delay = 500ms});
  EXPECT_TRUE(send(kAliceLID, "late"));

  // A wrong participant hash: sent, and the device list is asked for again next time.
  service().SetAckFault({.fault = AckFault::kWrongPhash});
  ASSERT_TRUE(send(kAliceLID, "hash"));
  const auto before = service().Queries().size();
  ASSERT_TRUE(send(kAliceLID, "after hash"));
  int usyncs = 0;
  const auto queries = service().Queries();
  for (std::size_t i = before; i < queries.size(); ++i) {
    usyncs += queries[i].request.attr("xmlns") == "usync";
  }
  EXPECT_EQ(usyncs, 1) << "the dropped list is fetched again";

  // The connection drops before the ack: the same frame once more, delivered once.
  service().SetAckFault({.fault = AckFault::kDropConnection});
  auto dropped = send(kAliceLID, "through a drop");
  ASSERT_TRUE(dropped) << dropped.error().text();
  auto d = delivery(dropped->ID);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->resends, 1);
}

TEST_F(SendTest, AMissingBundleLeavesThatDeviceOutAndAChangedIdentityIsTrusted) {
  // A fresh customer whose second device's keys the server cannot hand out.
  auto carol = service().AddContact({.phone = "213661000004", .lid = "910000004", .devices = {0, 1}});
  ASSERT_TRUE(carol);
  service().WithholdBundle(StanzaAddress{.user = "910000004", .device = 1, .server = "lid"});
  const corvane::JID carolLID{.User = "910000004", .Server = "lid"};
  auto sent = send(carolLID, "hello carol");
  ASSERT_TRUE(sent) << sent.error().text();
  auto d = delivery(sent->ID);
  ASSERT_TRUE(d);
  for (const auto& c : d->copies) EXPECT_NE(c.device.Text(), "910000004:1@lid");
  service().ClearWithheldBundles();

  // Carol's phone reinstalled without a word to the client, whose session with it is gone: the
  // bundle comes under a new identity, which is trusted with an identity-change event.
  ASSERT_TRUE(carol.value()->Reinstall(0));
  ASSERT_TRUE(device_->Sessions->DeleteSession(base::Context::Background(),
                                               corvane::JID{.User = "910000004", .Server = "lid"}
                                                   .SignalAddress()
                                                   .String()));
  auto again = send(carolLID, "after her reinstall");
  ASSERT_TRUE(again) << again.error().text();
  auto change = events_->wait<ev::IdentityChange>(kLoopbackWait);
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->Implicit);
  auto d2 = delivery(again->ID);
  ASSERT_TRUE(d2);
  bool phoneGotIt = false;
  for (const auto& c : d2->copies) {
    if (c.device.Text() == "910000004@lid") phoneGotIt = c.message.has_value();
  }
  EXPECT_TRUE(phoneGotIt);
}

}  // namespace
}  // namespace velkor::testing

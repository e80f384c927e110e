// Messages of the stand-in's peers through the service over a real connection: the client's
// device is played by the stand-in's test client with a Signal store of the stand-in's own, so
// what arrives is decrypted as the client must. Live delivery with its attributes, the records of
// what the client sends back, the offline queue and redelivery of what was never answered.
#include <gtest/gtest.h>

#include "corvane/proto/client_payload.pb.h"
#include "corvane/service.h"
#include "sim/wa/testing/companion.h"
#include "sim/wa/testing/payloads.h"
#include "sim/wa/testing/test_client.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim::wa {
namespace {

namespace pb = corvane::proto;
using namespace std::chrono_literals;
using testing::TestClient;

using testing::kSilent;
using testing::kLoopbackWait;
using testing::text;

// Addressed back to the message's sender under the same id, which ties the answer to the message.
// The error attribute is present only when one is given, as with "491" below.
Stanza ack(const Stanza& message, std::string error = {}) {
  Stanza a{.tag = "ack"};
  a.attrs["class"] = "message";
  a.attrs["id"] = message.attr("id");
  a.attrs["to"] = message.attr("from");
  if (!error.empty()) a.attrs["error"] = std::move(error);
  return a;
}

// No type makes a plain delivery receipt; "retry" makes one that asks for the message again. The
// first test relies on the service treating the two differently.
Stanza receipt(const Stanza& message, std::string type = {}) {
  Stanza r{.tag = "receipt"};
  r.attrs["id"] = message.attr("id");
  r.attrs["to"] = message.attr("from");
  if (!type.empty()) r.attrs["type"] = std::move(type);
  return r;
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = WaServer::Start({.answering = Answering::kAutonomous});
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    // The companion's own Signal keys, uploaded as the client does at login.
    auto keys = SignalPeer::Create(5);
    ASSERT_TRUE(keys) << keys.error().text();
    client = std::move(*keys);
    // Only public halves are handed over; the private ones stay in client. The same client must
    // serve read(), or messages encrypted to these keys could not be opened.
    auto d = service().Provision({.phone = "123",
                                  .device = 3,
                                  .lid = "456",
                                  .identityPub = client->IdentityKey(),
                                  .registrationId = client->RegistrationId(),
                                  .signedPreKey = client->SignedPreKeyPublic(),
                                  .oneTimePreKeys = client->PreKeysPublic()});
    ASSERT_TRUE(d) << d.error().text();
    auto a = service().AddContact({.phone = "21355500001", .lid = "900001", .pushName = "Alice"});
    ASSERT_TRUE(a) << a.error().text();
    alice = *a;
  }
  WaService& service() { return server->service(); }

  std::unique_ptr<TestClient> login() {
    auto c = TestClient::Connect(
        {.port = server->port(), .payload = testing::Encode(testing::LoginPayload(123, 3))});
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    auto success = (*c)->Recv(kLoopbackWait);
    EXPECT_TRUE(success && success->tag == "success");
    return std::move(*c);
  }
  // The content of a one-to-one stanza, decrypted as the client does it (by the sender's LID).
  base::Result<pb::Message> read(const Stanza& s, const StanzaAddress& sender) {
    return testing::openAt(*client, s, sender);
  }

  std::unique_ptr<WaServer> server;
  std::unique_ptr<SignalPeer> client;
  std::shared_ptr<Contact> alice;
};

TEST_F(MessagesTest, LiveMessageDecryptsAndItsReceiptTurnsTheNextIntoMsg) {
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(service().WaitLogins([](const auto& l) { return l.size() == 1; }, kLoopbackWait));
  auto sent = service().SendMessage(alice, text("hello"), {.t = 1700000000});
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_FALSE(sent->queued);
  EXPECT_EQ(sent->to.Text(), "123:3@s.whatsapp.net");

  auto got = c->Recv(kLoopbackWait);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, sent->stanza);
  EXPECT_EQ(got->attr("from"), "21355500001@s.whatsapp.net");
  EXPECT_EQ(got->attr("sender_lid"), "900001@lid");
  EXPECT_EQ(got->attr("notify"), "Alice");
  EXPECT_EQ(got->attr("t"), "1700000000");
  EXPECT_EQ(got->attr("type"), "text");
  ASSERT_NE(got->child("enc"), nullptr);
  EXPECT_EQ(got->child("enc")->attr("type"), "pkmsg");
  auto m = read(*got, alice->Address(0, AddressForm::kLID));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->conversation(), "hello");

  // A retry receipt does not count as an answer on the session: still a prekey message.
  ASSERT_TRUE(c->Send(receipt(*got, "retry")));
  ASSERT_TRUE(service().WaitClientStanzas([](const auto& r) { return r.size() == 1; }, kLoopbackWait));
  EXPECT_TRUE(service().Handled(sent->id));
  auto still = service().SendMessage(alice, text("still"));
  ASSERT_TRUE(still);
  auto stillGot = c->Recv(kLoopbackWait);
  ASSERT_TRUE(stillGot && stillGot->child("enc"));
  EXPECT_EQ(stillGot->child("enc")->attr("type"), "pkmsg");
  ASSERT_TRUE(read(*stillGot, alice->Address(0, AddressForm::kLID)));

  // A delivery receipt does; the next message continues the chain as "msg".
  ASSERT_TRUE(c->Send(receipt(*stillGot)));
  ASSERT_TRUE(service().WaitClientStanzas([](const auto& r) { return r.size() == 2; }, kLoopbackWait));
  const auto records = service().ClientStanzas();
  EXPECT_EQ(records[0].connection, 0);
  EXPECT_EQ(records[1].stanza, receipt(*stillGot));

  auto next = service().SendMessage(alice, text("again"));
  ASSERT_TRUE(next);
  auto second = c->Recv(kLoopbackWait);
  ASSERT_TRUE(second && second->child("enc")) << (second ? second->Text() : second.error().text());
  EXPECT_EQ(second->child("enc")->attr("type"), "msg");
  m = read(*second, alice->Address(0, AddressForm::kLID));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->conversation(), "again");
  EXPECT_FALSE(service().Handled(next->id));
}

TEST_F(MessagesTest, QueuedMessagesFollowTheNextSuccessInOrderThenTheOfflineMarker) {
  service().SetOfflinePreview(true);
  auto first = service().SendMessage(alice, text("one"));
  auto second = service().SendMessage(alice, text("two"), {.from = AddressForm::kLID});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->queued);
  EXPECT_TRUE(second->queued);

  auto c = login();
  ASSERT_TRUE(c);
  std::vector<Stanza> got;
  for (int i = 0; i < 4; ++i) {
    auto s = c->Recv(kLoopbackWait);
    ASSERT_TRUE(s) << s.error().text();
    got.push_back(*s);
  }
  ASSERT_NE(got[0].child("offline_preview"), nullptr);
  EXPECT_EQ(got[0].child("offline_preview")->attr("message"), "2");
  EXPECT_EQ(got[1], first->stanza);
  EXPECT_EQ(got[2], second->stanza);
  EXPECT_EQ(got[2].attr("addressing_mode"), "lid");
  ASSERT_EQ(got[3].tag, "ib");
  ASSERT_NE(got[3].child("offline"), nullptr);
  EXPECT_EQ(got[3].child("offline")->attr("count"), "2");
  auto one = read(got[1], alice->Address(0, AddressForm::kLID));
  auto two = read(got[2], alice->Address(0, AddressForm::kLID));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->conversation(), "one");
  EXPECT_EQ(two->conversation(), "two");
}

TEST_F(MessagesTest, UnansweredMessageComesAgainOnTheNextConnectionUntilAcked) {
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(service().WaitLogins([](const auto& l) { return l.size() == 1; }, kLoopbackWait));
  auto sent = service().SendMessage(alice, text("lost"));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(c->Recv(kLoopbackWait));
  c->Drop();
  c.reset();

  auto again = login();
  ASSERT_TRUE(again);
  auto redelivered = again->Recv(kLoopbackWait);
  ASSERT_TRUE(redelivered) << redelivered.error().text();
  EXPECT_EQ(*redelivered, sent->stanza);
  auto marker = again->Recv(kLoopbackWait);
  ASSERT_TRUE(marker && marker->child("offline"));
  EXPECT_EQ(marker->child("offline")->attr("count"), "1");
  // An ack that reports an error still ends the redelivery.
  ASSERT_TRUE(again->Send(ack(*redelivered, "491")));
  ASSERT_TRUE(service().WaitClientStanzas(
      [](const auto& r) { return !r.empty() && r.back().connection == 1; }, kLoopbackWait));
  EXPECT_TRUE(service().Handled(sent->id));
  again->Drop();
  again.reset();

  auto third = login();
  ASSERT_TRUE(third);
  auto nothing = third->Recv(kSilent);
  EXPECT_FALSE(nothing) << nothing->Text();
}

TEST_F(MessagesTest, PhonePeerMessageComesFromTheOwnAccountWithTheAccountIdentity) {
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(service().WaitLogins([](const auto& l) { return l.size() == 1; }, kLoopbackWait));
  pb::Message share;
  share.mutable_protocolmessage()->set_type(pb::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  auto sent = service().SendPeerMessage(share);
  ASSERT_TRUE(sent) << sent.error().text();
  auto got = c->Recv(kLoopbackWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->attr("from"), "123@s.whatsapp.net");
  EXPECT_EQ(got->attr("category"), "peer");
  auto phone = service().Phone();
  ASSERT_TRUE(phone);
  auto m = read(*got, (*phone)->Address(0, AddressForm::kLID));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->protocolmessage().type(), pb::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  // The session the client now has is with the key that signs its own device identity.
  EXPECT_EQ(client->RemoteIdentity(SignalAddressOf((*phone)->Address(0, AddressForm::kLID))),
            *(*phone)->IdentityKey(0));
  EXPECT_EQ(service().accounts().AccountIdentity("123")->pub, *(*phone)->IdentityKey(0));
}

// SetUp already provisioned device 3, so adding 7 leaves two possible receivers. With no receiver
// named, the send fails rather than picking one.
TEST_F(MessagesTest, SeveralCompanionsNeedTheReceiverNamed) {
  ASSERT_TRUE(service().Provision({.phone = "123", .device = 7}));
  auto unnamed = service().SendMessage(alice, text("x"));
  EXPECT_FALSE(unnamed);
  // Device 7 uploaded no keys: its bundle cannot be fetched.
  auto noKeys = service().SendMessage(
      alice, text("x"), {.to = StanzaAddress{.user = "123", .device = 7, .server = "s.whatsapp.net"}});
  ASSERT_FALSE(noKeys);
  EXPECT_TRUE(noKeys.error().Is(kErrNoPreKeys)) << noKeys.error().text();
  auto named = service().SendMessage(
      alice, text("x"), {.to = StanzaAddress{.user = "123", .device = 3, .server = "s.whatsapp.net"}});
  ASSERT_TRUE(named) << named.error().text();
  // No client is connected here, so a successful send to device 3 ends in the queue.
  EXPECT_TRUE(named->queued);
}

}  // namespace
}  // namespace velkor::sim::wa

// The client's sends through the service over a real connection: the stand-in's test client plays
// the sending companion with a Signal store of the stand-in's own and builds its `message`
// stanzas as the client does. Fan-out to the contacts' devices and the owner's phone, the ack
// with its phash and the receipts, the checks that catch a wrong stanza, the ack faults,
// de-duplication of a resend, tokens, user lookups, bundle faults and notifications.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "corvane/proto/adv.pb.h"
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

using testing::CompanionTest;
using testing::hasProblem;
using testing::kSilent;
using testing::kLoopbackWait;
using testing::lid;
using testing::pn;
using testing::problems;
using testing::text;

using SendsTest = CompanionTest;

TEST_F(SendsTest, FanOutDecryptsPerDeviceAcksWithPhashAndContactsReceipt) {
  ASSERT_TRUE(c->Send(toAlice("M1", text("hello"))));
  auto ack = ackOf("M1");
  ASSERT_TRUE(ack) << ack.error().text();
  EXPECT_EQ(ack->attr("class"), "message");
  EXPECT_EQ(ack->attr("from"), "900001@lid");
  EXPECT_FALSE(ack->attr("t").empty());
  EXPECT_FALSE(ack->attrs.contains("error"));
  // The recipient's devices and every own device (this one included), as the client hashes them.
  EXPECT_EQ(ack->attr("phash"), "2:UWd2XUXl");

  auto d = deliveryOf("M1");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->problems.empty()) << problems(*d);
  EXPECT_EQ(d->to, lid("900001"));
  // The sender is recorded by phone number even though the chat is addressed by LID. Device 3 is
  // this companion.
  EXPECT_EQ(d->sender, pn("123", 3));
  EXPECT_TRUE(d->deviceIdentity);
  // The copies keep the order of the stanza: alice's phone, her device 2, then the own phone. The
  // indexes below depend on it.
  ASSERT_EQ(d->copies.size(), 3u);
  for (int i : {0, 1}) {
    ASSERT_TRUE(d->copies[i].message) << d->copies[i].error;
    EXPECT_EQ(d->copies[i].message->conversation(), "hello");
    EXPECT_FALSE(d->copies[i].own);
    EXPECT_EQ(d->copies[i].encType, "pkmsg");
  }
  ASSERT_TRUE(d->copies[2].message) << d->copies[2].error;
  EXPECT_TRUE(d->copies[2].own);
  // The own phone can't tell from its copy's address which chat it belongs to, so the text comes
  // wrapped together with the chat's address. The contact's copies hold the bare text.
  EXPECT_EQ(d->copies[2].message->devicesentmessage().destinationjid(), "900001@lid");
  EXPECT_EQ(d->copies[2].message->devicesentmessage().message().conversation(), "hello");

  // The two devices may answer in either order, so the senders are collected in a set. Two
  // receipts from the same device would leave it one short and fail the comparison.
  std::set<std::string> receiptsFrom;
  for (int i = 0; i < 2; ++i) {
    auto r = waitFor([](const Stanza& s) { return s.tag == "receipt"; });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->attr("id"), "M1");
    // A plain delivery receipt has no type at all, which is what tells it from a retry receipt.
    EXPECT_FALSE(r->attrs.contains("type"));
    receiptsFrom.insert(r->attr("from"));
  }
  EXPECT_EQ(receiptsFrom, (std::set<std::string>{"900001@lid", "900001:2@lid"}));
  // The phone is no contact: it sends none.
  EXPECT_FALSE(waitFor([](const Stanza& s) { return s.tag == "receipt"; }, kSilent));

  // The sessions now stand: once answered, the next copies are "msg" and need no identity.
  for (const auto& at : {lid("900001"), lid("900001", 2), lid("456")}) {
    // Sessions are kept per device, so each of the three needs marking. If one were left out, its
    // copy would still be a prekey message and the stanza would carry a device-identity again.
    client->MarkAnswered(SignalAddressOf(at));
  }
  ASSERT_TRUE(c->Send(toAlice("M2", text("again"))));
  ASSERT_TRUE(ackOf("M2"));
  auto second = deliveryOf("M2");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->problems.empty()) << problems(*second);
  EXPECT_FALSE(second->deviceIdentity);
  ASSERT_EQ(second->copies.size(), 3u);
  EXPECT_EQ(second->copies[0].encType, "msg");
  ASSERT_TRUE(second->copies[0].message);
  EXPECT_EQ(second->copies[0].message->conversation(), "again");
}

// Each stanza is the faultless one with one thing wrong; the service must name it.
TEST_F(SendsTest, WrongStanzasAreRecordedProblems) {
  // A case builds its stanza through the fixture, because the copies must be encrypted with this
  // test's sessions. `problem` is a part of the expected text, not the whole of it.
  struct Case {
    std::string name;
    std::function<Stanza(SendsTest&, const std::string& id)> build;
    std::string problem;
  };
  // Works on its own copy of the stanza and returns it. The content has to be a list of children,
  // or std::get throws.
  auto without = [](Stanza s, std::string_view tag) {
    auto& children = std::get<std::vector<Stanza>>(s.content);
    std::erase_if(children, [&](const Stanza& c) { return c.tag == tag; });
    return s;
  };
  const std::vector<Case> cases = {
      {"a contact device left out",
       [](SendsTest& t, const std::string& id) {
         // The chat is addressed by LID, but the problem names the device left out by phone
         // number, so the expected text below uses that form.
         return t.stanzaFor(id, lid("900001"), {lid("900001")}, {lid("456")}, text("x"), true);
       },
       "21355500001:2@s.whatsapp.net: no copy"},
      {"the phone left out",
       [](SendsTest& t, const std::string& id) {
         return t.stanzaFor(id, lid("900001"), {lid("900001"), lid("900001", 2)}, {}, text("x"),
                            true);
       },
       "123@s.whatsapp.net: no copy"},
      {"a device that does not exist",
       [](SendsTest& t, const std::string& id) {
         Stanza s = t.toAlice(id, text("x"), true);
         // In the stanzas toAlice builds here, child 0 is the participants list and child 1 the
         // device-identity. The cases that damage the identity count on the same order.
         auto& tos = std::get<std::vector<Stanza>>(std::get<std::vector<Stanza>>(s.content)[0].content);
         tos.push_back(tos[0]);
         // Alice has devices 0 and 2, so 9 is free. The copy itself is a duplicate of her phone's,
         // which leaves the address as the one thing wrong with the entry.
         tos.back().attrs["jid"] = lid("900001", 9);
         return s;
       },
       "does not exist"},
      {"a copy for the sending device",
       [](SendsTest& t, const std::string& id) {
         Stanza s = t.toAlice(id, text("x"), true);
         auto& tos = std::get<std::vector<Stanza>>(std::get<std::vector<Stanza>>(s.content)[0].content);
         // Copies entry 2, the own phone's, because that one is already wrapped the way an own
         // device expects. The address then turns it into a copy for device 3, which is the
         // sender.
         tos.push_back(tos[2]);
         tos.back().attrs["jid"] = lid("456", 3);
         return s;
       },
       "the sending device itself"},
      {"the phone gets the plain message",
       [](SendsTest& t, const std::string& id) {
         Stanza s{.tag = "message"};
         s.attrs["id"] = id;
         s.attrs["to"] = lid("900001");
         s.attrs["type"] = "text";
         // Built by hand because toAlice wraps the message for the own phone. Here all three
         // copies hold the bare text, which is right for alice's two devices and wrong for the
         // phone.
         std::vector<Stanza> tos{t.copyFor(lid("900001"), text("x"), true),
                                 t.copyFor(lid("900001", 2), text("x"), true),
                                 t.copyFor(lid("456"), text("x"), true)};
         s.content = std::vector<Stanza>{
             {.tag = "participants", .content = std::move(tos)},
             {.tag = "device-identity", .content = t.self.signedDeviceIdentity}};
         return s;
       },
       "no deviceSentMessage"},
      {"a prekey message without device-identity",
       [without](SendsTest& t, const std::string& id) {
         // The helper is captured by value, so the stored function carries its own copy.
         return without(t.toAlice(id, text("x"), true), "device-identity");
       },
       "without <device-identity>"},
      {"a device-identity whose account signature is broken",
       [](SendsTest& t, const std::string& id) {
         Stanza s = t.toAlice(id, text("x"), true);
         pb::ADVSignedDeviceIdentity bad;
         bad.ParseFromArray(t.self.signedDeviceIdentity.data(),
                            static_cast<int>(t.self.signedDeviceIdentity.size()));
         std::string sig = bad.accountsignature();
         // Flipping one bit keeps the length and lets the identity parse as before, so the
         // signature check is what has to catch it.
         sig[10] ^= 1;
         bad.set_accountsignature(sig);
         std::get<std::vector<Stanza>>(s.content)[1].content =
             base::toBytes(bad.SerializeAsString());
         return s;
       },
       "account signature does not verify"},
      {"a device-identity without the device's signature",
       [](SendsTest& t, const std::string& id) {
         Stanza s = t.toAlice(id, text("x"), true);
         pb::ADVSignedDeviceIdentity bad;
         bad.ParseFromArray(t.self.signedDeviceIdentity.data(),
                            static_cast<int>(t.self.signedDeviceIdentity.size()));
         // Here the signature is absent instead of damaged. The service reports it the same way,
         // as one that does not verify.
         bad.clear_devicesignature();
         std::get<std::vector<Stanza>>(s.content)[1].content =
             base::toBytes(bad.SerializeAsString());
         return s;
       },
       "device signature does not verify"},
      {"an image sent as text",
       [](SendsTest& t, const std::string& id) {
         pb::Message image;
         // Touching the field is enough to make this an image message, even with nothing set in
         // it. The stanza keeps toAlice's type of "text", which no longer fits.
         image.mutable_imagemessage();
         return t.toAlice(id, image, true);
       },
       "type \"text\", want \"media\""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The nine cases get the ids W0 to W8. A repeated id would be taken for a resend and not
    // looked at as a new stanza.
    const std::string id = "W" + std::to_string(n++);
    ASSERT_TRUE(c->Send(tc.build(*this, id)));
    // A wrong stanza is still acknowledged; the problem is found in the record of the delivery. A
    // test that looked at the ack alone would miss it.
    ASSERT_TRUE(ackOf(id));
    auto d = deliveryOf(id);
    ASSERT_TRUE(d);
    EXPECT_TRUE(hasProblem(*d, tc.problem)) << problems(*d);
  }
}

TEST_F(SendsTest, DeviceIdentityCheckNamesWhatIsWrong) {
  const CurveKey account = service().accounts().AccountIdentity("123")->pub;
  const CurveKey device = client->IdentityKey();
  EXPECT_TRUE(CheckDeviceIdentity(self.signedDeviceIdentity, account, device));
  CurveKey other = device;
  // One flipped bit gives a key that belongs to nobody here. It stands in first for the device's
  // key and then for the account's, so each of the two checks fails on its own.
  other[0] ^= 1;
  EXPECT_FALSE(CheckDeviceIdentity(self.signedDeviceIdentity, account, other));
  EXPECT_FALSE(CheckDeviceIdentity(self.signedDeviceIdentity, other, device));
  pb::ADVSignedDeviceIdentity stripped;
  ASSERT_TRUE(stripped.ParseFromArray(self.signedDeviceIdentity.data(),
                                      static_cast<int>(self.signedDeviceIdentity.size())));
  stripped.clear_accountsignaturekey();  // the key may be left out; the account's is used
  EXPECT_TRUE(CheckDeviceIdentity(base::toBytes(stripped.SerializeAsString()), account, device));
  // These bytes do not parse as an identity. The error has to say that, and not report a signature
  // that could not be verified.
  const base::Bytes junk{0x0A, 0x10, 0x61};
  auto s = CheckDeviceIdentity(junk, account, device);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("no signed device identity"), std::string::npos);
}

TEST_F(SendsTest, ResendAfterDroppedConnectionIsDeliveredOnceAndAcked) {
  service().SetAckFault({.fault = AckFault::kDropConnection});
  const Stanza first = toAlice("R1", text("once"));
  ASSERT_TRUE(c->Send(first));
  EXPECT_TRUE(c->WaitClosed(kLoopbackWait));
  auto d = deliveryOf("R1");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->ack);
  EXPECT_TRUE(d->problems.empty()) << problems(*d);

  c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(first));  // the same frame once more
  auto ack = ackOf("R1");
  ASSERT_TRUE(ack) << ack.error().text();
  EXPECT_EQ(ack->attr("phash"), d->phash);
  ASSERT_TRUE(service().WaitDeliveries(
      [](const auto& ds) { return ds.size() == 1 && ds[0].resends == 1 && ds[0].ack; }, kLoopbackWait));
  // Decrypting the same copies again would have failed with an old counter: nothing was.
  EXPECT_TRUE(service().Deliveries()[0].problems.empty());
  // The receipts the dropped connection missed come with the first ack.
  int receipts = 0;
  while (waitFor([](const Stanza& s) { return s.tag == "receipt"; }, kSilent)) ++receipts;
  EXPECT_EQ(receipts, 2);
}

TEST_F(SendsTest, AckFaultsHoldForTheNextSendOrUntilCleared) {
  // Delayed.
  service().SetAckFault({.fault = AckFault::kDelayed, .delay = 400ms});
  // Taken before the send, so the measured time covers the whole wait. Just a lower bound is
  // checked, and a slow machine can't fail it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Send(toAlice("F1", text("x"))));
  ASSERT_TRUE(ackOf("F1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

  // Withheld: taken, never acknowledged.
  service().SetAckFault({.fault = AckFault::kWithheld});
  ASSERT_TRUE(c->Send(toAlice("F2", text("x"))));
  // The short wait is enough to show that no ack comes. The delivery below proves that the message
  // itself was taken.
  EXPECT_FALSE(ackOf("F2", kSilent));
  auto d = deliveryOf("F2");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ackFault, AckFault::kWithheld);

  // Error, twice until cleared; no receipts for what the service refused.
  service().SetAckFault({.fault = AckFault::kError, .span = FaultSpan::kUntilCleared});
  for (const std::string id : {"F3", "F4"}) {
    // The fault was set once, before the loop. That F4 is refused as well shows that it was not
    // used up by F3.
    ASSERT_TRUE(c->Send(toAlice(id, text("x"))));
    auto ack = ackOf(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->attr("error"), "479");
  }
  // A default fault clears the standing one. Without this F5 would be refused too.
  service().SetAckFault({});
  ASSERT_TRUE(c->Send(toAlice("F5", text("x"))));
  auto plain = ackOf("F5");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->attrs.contains("error"));
  // Goes through the stanzas gathered up to here, because a receipt may have arrived while the
  // test was waiting for something else.
  for (const auto& s : seen) {
    EXPECT_FALSE(s.tag == "receipt" && (s.attr("id") == "F3" || s.attr("id") == "F4")) << s;
  }

  // A wrong participant hash, for one send only.
  service().SetAckFault({.fault = AckFault::kWrongPhash});
  ASSERT_TRUE(c->Send(toAlice("F6", text("x"))));
  auto wrong = ackOf("F6");
  ASSERT_TRUE(wrong);
  auto f6 = deliveryOf("F6");
  ASSERT_TRUE(f6);
  // The record keeps the right hash while the ack carries the wrong one, so the two can be
  // compared. The wrong one still has the usual "2:" in front, and a client has to compare values
  // to notice it.
  EXPECT_NE(wrong->attr("phash"), f6->phash);
  EXPECT_TRUE(wrong->attr("phash").starts_with("2:"));
  ASSERT_TRUE(c->Send(toAlice("F7", text("x"))));
  auto right = ackOf("F7");
  ASSERT_TRUE(right);
  // F7 goes to the same devices as F6, so the right hash for both is the same. Getting it here
  // also shows that the fault lasted for one send.
  EXPECT_EQ(right->attr("phash"), f6->phash);
}

TEST_F(SendsTest, TokenTheContactIssuedMustComeAlong) {
  const base::Bytes token{1, 2, 3, 4, 5};
  auto sent = service().SendPrivacyToken(alice, {.token = token, .tokenTime = 1700000000});
  ASSERT_TRUE(sent) << sent.error().text();
  auto n = waitFor([](const Stanza& s) { return s.tag == "notification"; });
  ASSERT_TRUE(n);
  EXPECT_EQ(n->attr("type"), "privacy_token");
  EXPECT_EQ(n->attr("from"), "21355500001@s.whatsapp.net");
  EXPECT_EQ(n->attr("sender_lid"), "900001@lid");
  const Stanza* t = n->child("tokens") ? n->child("tokens")->child("token") : nullptr;
  ASSERT_NE(t, nullptr) << *n;
  EXPECT_EQ(t->attr("type"), "trusted_contact");
  EXPECT_EQ(t->attr("t"), "1700000000");
  EXPECT_EQ(std::get<base::Bytes>(t->content), token);
  Stanza ack{.tag = "ack"};
  ack.attrs["class"] = "notification";
  ack.attrs["id"] = n->attr("id");
  ack.attrs["to"] = n->attr("from");
  ack.attrs["type"] = "privacy_token";
  ASSERT_TRUE(c->Send(ack));
  ASSERT_TRUE(service().WaitClientStanzas([](const auto& r) { return !r.empty(); }, kLoopbackWait));
  EXPECT_TRUE(service().Handled(sent->id));

  ASSERT_TRUE(c->Send(toAlice("T1", text("x"))));
  auto bare = deliveryOf("T1");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(hasProblem(*bare, "no <tctoken>")) << problems(*bare);

  for (const auto& [id, bytes, bad] : {std::tuple{"T2", token, false},
                                       std::tuple{"T3", base::Bytes{9}, true}}) {
    Stanza s = toAlice(id, text("x"));
    std::get<std::vector<Stanza>>(s.content).push_back({.tag = "tctoken", .content = bytes});
    ASSERT_TRUE(c->Send(s));
    auto d = deliveryOf(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tctoken.value_or(base::Bytes{}), bytes);
    EXPECT_EQ(hasProblem(*d, "not the token"), bad) << problems(*d);
  }
}

TEST_F(SendsTest, PeerMessageGoesToThePhoneAlone) {
  pb::Message request;
  request.mutable_protocolmessage()->set_type(pb::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  // Encrypted for the phone under its LID, while the stanza below is addressed by phone number.
  // Both name the same device.
  Stanza to = copyFor(lid("456"), request);
  Stanza s{.tag = "message"};
  s.attrs["id"] = "P1";
  s.attrs["to"] = pn("123");
  s.attrs["type"] = "text";
  s.attrs["category"] = "peer";
  s.attrs["push_priority"] = "high";
  Stanza meta{.tag = "meta"};
  meta.attrs["appdata"] = "default";
  // The `enc` is taken out of its `to` wrapper and placed directly in the message, because there
  // is one receiver and no participants list.
  s.content = std::vector<Stanza>{meta, *to.child("enc"),
                                  {.tag = "device-identity", .content = self.signedDeviceIdentity}};
  ASSERT_TRUE(c->Send(s));
  auto ack = ackOf("P1");
  ASSERT_TRUE(ack);
  // Nothing is fanned out, so there is no set of devices for the client to compare.
  EXPECT_FALSE(ack->attrs.contains("phash"));
  auto d = deliveryOf("P1");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->peer);
  EXPECT_TRUE(d->problems.empty()) << problems(*d);
  ASSERT_EQ(d->copies.size(), 1u);
  EXPECT_EQ(d->copies[0].device, pn("123"));
  ASSERT_TRUE(d->copies[0].message) << d->copies[0].error;
  EXPECT_EQ(d->copies[0].message->protocolmessage().type(),
            pb::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
}

// ---- Lookups. ----

Stanza usyncQuery(const std::string& id, std::vector<Stanza> query, std::vector<Stanza> users,
                  const std::string& mode = "query") {
  // Puts the two halves of a lookup together: `query` lists what is asked and `list` names the
  // accounts it is asked about. The lookup is sent as a single page, with index 0 marked as the
  // last.
  Stanza usync{.tag = "usync"};
  usync.attrs["sid"] = "sid-" + id;
  usync.attrs["mode"] = mode;
  usync.attrs["last"] = "true";
  usync.attrs["index"] = "0";
  usync.attrs["context"] = "interactive";
  usync.content = std::vector<Stanza>{{.tag = "query", .content = std::move(query)},
                                      {.tag = "list", .content = std::move(users)}};
  Stanza iq{.tag = "iq", .content = std::vector<Stanza>{std::move(usync)}};
  iq.attrs["id"] = id;
  iq.attrs["type"] = "get";
  iq.attrs["xmlns"] = "usync";
  iq.attrs["to"] = ServerAddress();
  return iq;
}

// Attribute values are plain strings here, so an address has to be turned into text first, as the
// ping further down does.
Stanza node(std::string tag, std::map<std::string, std::string> attrs = {}) {
  Stanza s{.tag = std::move(tag)};
  for (auto& [k, v] : attrs) s.attrs[k] = v;
  return s;
}
// The number goes in as text content, not as an attribute, and in whatever spelling the test
// passes. The answer is expected to repeat that spelling.
Stanza byContact(const std::string& text) {
  return {.tag = "user", .content = std::vector<Stanza>{{.tag = "contact", .content = text}}};
}
Stanza byJID(const StanzaAddress& a) {
  Stanza u{.tag = "user"};
  u.attrs["jid"] = a;
  return u;
}
// Gives an empty list both when there is no device list and when it has no entries. A test that
// needs to know which looks at the `devices` child itself.
std::vector<std::string> deviceIds(const Stanza& user) {
  std::vector<std::string> out;
  const Stanza* devices = user.child("devices");
  const Stanza* list = devices ? devices->child("device-list") : nullptr;
  if (list == nullptr) return out;
  for (const auto& d : list->children()) out.push_back(d.attr("id"));
  return out;
}
std::string textOf(const Stanza* s) {
  if (s == nullptr) return "<none>";
  if (auto* t = std::get_if<std::string>(&s->content)) return *t;
  if (auto* b = std::get_if<base::Bytes>(&s->content)) return std::string(b->begin(), b->end());
  return "";
}

TEST_F(SendsTest, UsyncAnswersRegisteredAndUnknownNumbersWithDevicesAndLIDs) {
  service().SetProfile("21355500001", {.status = "at the shop", .pictureId = "777"});
  auto answer = c->Query(
      usyncQuery("U1",
                 {node("contact", {{"addressing_mode", "lid"}}), node("devices", {{"version", "2"}}),
                  node("lid"), node("status"), node("picture"), node("business"),
                  node("disappearing_mode"), node("username")},
                 {byContact("+21355500001@c.us"), byContact("21355599999@c.us"),
                  byJID(pn("123")), byJID(lid("900001"))}),
      kLoopbackWait);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->attr("type"), "result");
  const Stanza* list = answer->child("usync") ? answer->child("usync")->child("list") : nullptr;
  ASSERT_NE(list, nullptr) << *answer;
  auto users = list->children();
  ASSERT_EQ(users.size(), 4u) << *answer;

  const Stanza& a = users[0];
  EXPECT_EQ(a.attr("jid"), "900001@lid");
  EXPECT_EQ(a.attr("pn_jid"), "21355500001@s.whatsapp.net");
  EXPECT_EQ(a.child("contact")->attr("type"), "in");
  EXPECT_EQ(textOf(a.child("contact")), "+21355500001@c.us");
  EXPECT_EQ(deviceIds(a), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(a.child("lid")->attr("val"), "900001@lid");
  EXPECT_EQ(textOf(a.child("status")), "at the shop");
  EXPECT_EQ(a.child("picture")->attr("id"), "777");
  EXPECT_EQ(a.child("business"), nullptr);

  const Stanza& unknown = users[1];
  EXPECT_FALSE(unknown.attrs.contains("jid"));
  EXPECT_EQ(unknown.attr("pn_jid"), "21355599999@s.whatsapp.net");
  EXPECT_EQ(unknown.child("contact")->attr("type"), "out");
  EXPECT_EQ(unknown.child("devices"), nullptr);
  EXPECT_EQ(unknown.child("lid"), nullptr);

  // The own account: the phone and every companion, this device included.
  EXPECT_EQ(users[2].attr("jid"), "123@s.whatsapp.net");
  EXPECT_EQ(deviceIds(users[2]), (std::vector<std::string>{"0", "3"}));
  EXPECT_EQ(users[3].attr("jid"), "900001@lid");
  EXPECT_EQ(users[3].attr("pn_jid"), "21355500001@s.whatsapp.net");
  ASSERT_TRUE(service().WaitQueries([](const auto& q) { return !q.empty(); }, kLoopbackWait));
  EXPECT_TRUE(service().Queries().back().problems.empty());

  // Without lid addressing the account is named by its phone number.
  auto pnForm = c->Query(usyncQuery("U2", {node("contact")}, {byContact("21355500001")}), kLoopbackWait);
  ASSERT_TRUE(pnForm);
  EXPECT_EQ(pnForm->child("usync")->child("list")->children()[0].attr("jid"),
            "21355500001@s.whatsapp.net");

  service().FailNextUsync();
  auto failed = c->Query(usyncQuery("U3", {node("lid")}, {byJID(pn("123"))}), kLoopbackWait);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->attr("type"), "error");
  auto again = c->Query(usyncQuery("U4", {node("lid")}, {byJID(pn("123"))}), kLoopbackWait);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attr("type"), "result");
}

TEST_F(SendsTest, UsyncQueryMistakesAreProblems) {
  auto answer = c->Query(
      usyncQuery("U5", {node("devices", {{"version", "1"}}), node("frobnicate")},
                 {byJID(pn("123", 3)), node("user")}),
      kLoopbackWait);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(service().WaitQueries([](const auto& q) { return !q.empty(); }, kLoopbackWait));
  const auto problems = service().Queries().back().problems;
  auto has = [&](std::string_view part) {
    return std::any_of(problems.begin(), problems.end(),
                       [&](const std::string& p) { return p.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("devices version \"1\""));
  EXPECT_TRUE(has("unknown query child <frobnicate>"));
  EXPECT_TRUE(has("names a device"));
  EXPECT_TRUE(has("neither jid nor contact"));
}

TEST_F(SendsTest, PrivacyTokenIssuesAreAnsweredAndRecorded) {
  auto iq = [](const std::string& id, std::vector<Stanza> tokens) {
    Stanza s{.tag = "iq",
             .content = std::vector<Stanza>{{.tag = "tokens", .content = std::move(tokens)}}};
    s.attrs["id"] = id;
    s.attrs["type"] = "set";
    s.attrs["xmlns"] = "privacy";
    s.attrs["to"] = ServerAddress();
    return s;
  };
  auto token = [](const StanzaAddress& jid, std::string t, std::string type) {
    Stanza s{.tag = "token"};
    s.attrs["jid"] = jid;
    s.attrs["t"] = std::move(t);
    s.attrs["type"] = std::move(type);
    return s;
  };
  auto good = c->Query(iq("P1", {token(lid("900001"), "1700000000", "trusted_contact")}), kLoopbackWait);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->attr("type"), "result");
  auto bad = c->Query(iq("P2", {token(lid("900001", 2), "1700000000", "trusted_contact"),
                                token(lid("900001"), "soon", "trusted_contact"),
                                token(lid("900001"), "1700000000", "other")}),
                      kLoopbackWait);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(service().WaitQueries([](const auto& q) { return q.size() == 2; }, kLoopbackWait));
  const auto issued = service().IssuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].token.jid, lid("900001"));
  EXPECT_EQ(issued[0].token.t, 1700000000);
  EXPECT_EQ(service().Queries()[1].problems.size(), 3u);
}

TEST_F(SendsTest, WithheldBundleIsAnErrorOrLeftOut) {
  auto fetch = [&](const std::string& id) {
    Stanza key{.tag = "key", .content = std::vector<Stanza>{}};
    for (const auto& d : {lid("900001"), lid("900001", 2)}) {
      Stanza u = byJID(d);
      u.attrs["reason"] = "identity";
      std::get<std::vector<Stanza>>(key.content).push_back(u);
    }
    Stanza s{.tag = "iq", .content = std::vector<Stanza>{std::move(key)}};
    s.attrs["id"] = id;
    s.attrs["type"] = "get";
    s.attrs["xmlns"] = "encrypt";
    s.attrs["to"] = ServerAddress();
    return c->Query(s, kLoopbackWait);
  };
  // Named by phone number, withheld when asked by LID.
  service().WithholdBundle(pn("21355500001", 2));
  auto withError = fetch("K1");
  ASSERT_TRUE(withError);
  auto users = withError->child("list")->children();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].child("error"), nullptr);
  ASSERT_NE(users[1].child("error"), nullptr);
  EXPECT_EQ(users[1].child("error")->attr("code"), "404");

  service().WithholdBundle(lid("900001", 2), BundleWithheld::kLeftOut);
  auto leftOut = fetch("K2");
  ASSERT_TRUE(leftOut);
  ASSERT_EQ(leftOut->child("list")->children().size(), 1u);
  EXPECT_EQ(leftOut->child("list")->children()[0].attr("jid"), "900001@lid");

  service().ClearWithheldBundles();
  auto both = fetch("K3");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->child("list")->children().size(), 2u);
  EXPECT_EQ(both->child("list")->children()[1].child("error"), nullptr);
}

TEST_F(SendsTest, BundleAfterReinstallCarriesTheNewIdentity) {
  // Copied out before the reinstall, since the device has a new key afterwards.
  const CurveKey before = *alice->IdentityKey(2);
  ASSERT_TRUE(alice->Reinstall(2));
  const CurveKey after = *alice->IdentityKey(2);
  // Stops here if the key did not change, as the comparison with the bundle would then prove
  // nothing.
  ASSERT_NE(before, after);
  auto bundle = service().accounts().FetchBundle(lid("900001", 2));
  ASSERT_TRUE(bundle);
  // The server hands out the new identity at once, before a notification is sent, so a client that
  // fetches early already sees the change.
  EXPECT_EQ(bundle->identity, after);

  // Reinstalling and telling the client about it are two separate steps in this test.
  auto sent = service().NotifyIdentityChange(alice);
  ASSERT_TRUE(sent) << sent.error().text();
  auto n = waitFor([](const Stanza& s) { return s.tag == "notification"; });
  ASSERT_TRUE(n);
  EXPECT_EQ(n->attr("type"), "encrypt");
  EXPECT_EQ(n->attr("from"), "21355500001@s.whatsapp.net");
  EXPECT_NE(n->child("identity"), nullptr);
}

TEST_F(SendsTest, PresenceChatstateAndTelemetryAreTakenSilently) {
  Stanza presence = node("presence", {{"type", "available"}, {"name", "Shop"}});
  Stanza chatstate{.tag = "chatstate", .content = std::vector<Stanza>{node("composing")}};
  chatstate.attrs["to"] = lid("900001");
  Stanza ib{.tag = "ib", .content = std::vector<Stanza>{node("unified_session", {{"id", "123"}})}};
  for (const auto& s : {presence, chatstate, ib}) ASSERT_TRUE(c->Send(s));
  ASSERT_TRUE(service().WaitClientStanzas([](const auto& r) { return r.size() == 3; }, kLoopbackWait));
  auto nothing = c->Recv(kSilent);
  EXPECT_FALSE(nothing) << *nothing;
  auto ping = c->Query(node("iq", {{"id", "ka"}, {"type", "get"}, {"xmlns", "w:p"},
                                   {"to", ServerAddress().Text()}}),
                       kLoopbackWait);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->attr("type"), "result");
}

// ---- Notifications. ----

TEST(ParticipantHashTest, MatchesHandComputedVectorsInAnyOrder) {
  // An empty list has a hash too, in the same form as the others, so a caller needs no special
  // case for it.
  EXPECT_EQ(ParticipantHash({}), "2:47DEQpj8");
  std::vector<StanzaAddress> list{pn("21355500001", 2), pn("21355500001")};
  EXPECT_EQ(ParticipantHash(list), "2:fnbif9Ek");
  // The same two devices the other way round must give the same value, because client and service
  // may list them in different orders.
  std::reverse(list.begin(), list.end());
  EXPECT_EQ(ParticipantHash(list), "2:fnbif9Ek");
  EXPECT_NE(WrongParticipantHash(list), ParticipantHash(list));
}

TEST_F(SendsTest, DeviceListNotificationsCarryTheHashOfTheNewList) {
  // Built for the list as it is now, sent after it changed.
  const Stanza stale = toAlice("D1", text("x"));
  auto added = service().NotifyDeviceChange(alice, DeviceChange::kAdd, 5);
  ASSERT_TRUE(added) << added.error().text();
  auto n = waitFor([](const Stanza& s) { return s.tag == "notification"; });
  ASSERT_TRUE(n);
  EXPECT_EQ(n->attr("type"), "devices");
  EXPECT_EQ(n->attr("from"), "21355500001@s.whatsapp.net");
  EXPECT_EQ(n->attr("lid"), "900001@lid");
  const Stanza* add = n->child("add");
  ASSERT_NE(add, nullptr) << *n;
  // The hash covers the whole list after the change, here devices 0, 2 and 5, not just the device
  // that was added. A client can therefore check its own list after applying the notice.
  EXPECT_EQ(add->attr("device_hash"),
            ParticipantHash(std::vector{pn("21355500001"), pn("21355500001", 2),
                                        pn("21355500001", 5)}));
  // The same three devices in LID form, under an attribute of their own, because the form of the
  // address goes into the hash.
  EXPECT_EQ(add->attr("device_lid_hash"),
            ParticipantHash(std::vector{lid("900001"), lid("900001", 2), lid("900001", 5)}));
  EXPECT_EQ(add->child("device")->attr("jid"), "21355500001:5@s.whatsapp.net");
  EXPECT_EQ(add->child("device")->attr("lid"), "900001:5@lid");
  // The new device is real: listed, with keys to fetch.
  EXPECT_TRUE(service().accounts().FetchBundle(pn("21355500001", 5)));

  auto removed = service().NotifyDeviceChange(alice, DeviceChange::kRemove, 2,
                                              {.from = AddressForm::kLID, .hash = NoticeHash::kWrong});
  ASSERT_TRUE(removed);
  n = waitFor([](const Stanza& s) { return s.tag == "notification"; });
  ASSERT_TRUE(n);
  EXPECT_EQ(n->attr("from"), "900001@lid");
  // With the LID already in `from` there is no second address to give, and below there is no
  // separate LID hash either.
  EXPECT_FALSE(n->attrs.contains("lid"));
  const Stanza* remove = n->child("remove");
  ASSERT_NE(remove, nullptr);
  // The list that should be left: 2 removed and the 5 from the first half kept. The hash sent was
  // asked to be wrong, so it must differ from the one for this list.
  const std::vector after{lid("900001"), lid("900001", 5)};
  EXPECT_NE(remove->attr("device_hash"), ParticipantHash(after));
  EXPECT_FALSE(remove->attrs.contains("device_lid_hash"));
  // Just the hash was false. The removal itself took place, and the bundle of device 2 can no
  // longer be fetched.
  EXPECT_EQ(alice->devices(), (std::vector<std::uint16_t>{0, 5}));
  EXPECT_FALSE(service().accounts().FetchBundle(pn("21355500001", 2)));

  // A send still built for the old list is caught.
  ASSERT_TRUE(c->Send(stale));
  auto d = deliveryOf("D1");
  ASSERT_TRUE(d);
  // Device 2 was valid when the stanza was built and is judged by the list at the time of sending.
  // The line below finds the other half, the copy for device 5 that was not made.
  EXPECT_TRUE(hasProblem(*d, "does not exist")) << problems(*d);
  EXPECT_TRUE(hasProblem(*d, "21355500001:5@s.whatsapp.net: no copy")) << problems(*d);
}

TEST_F(SendsTest, OwnDevicesNotificationListsPhoneAndCompanions) {
  ASSERT_TRUE(service().NotifyOwnDevices());
  auto n = waitFor([](const Stanza& s) { return s.tag == "notification"; });
  ASSERT_TRUE(n);
  EXPECT_EQ(n->attr("type"), "account_sync");
  EXPECT_EQ(n->attr("from"), "123@s.whatsapp.net");
  const Stanza* devices = n->child("devices");
  ASSERT_NE(devices, nullptr);
  std::vector<std::string> jids;
  for (const auto& d : devices->children()) jids.push_back(d.attr("jid"));
  // The phone comes first and then device 3, which is this companion, so the device that receives
  // the notice is listed in it as well.
  EXPECT_EQ(jids, (std::vector<std::string>{"123@s.whatsapp.net", "123:3@s.whatsapp.net"}));
  // The hash is taken over the same two addresses the notice lists, in phone number form, so a
  // client can check it from the notice alone.
  EXPECT_EQ(devices->attr("dhash"), ParticipantHash(std::vector{pn("123"), pn("123", 3)}));
}

}  // namespace
}  // namespace velkor::sim::wa

// Media and retry receipts through the service over a real connection, with the stand-in's test
// client as the companion: media_conn answers, contacts' media and the client's media opened at
// the other end, retry receipts of contacts' devices and the phone, the client's resends as
// recorded, and the resend a contact makes when the client asks for its message again.
#include <gtest/gtest.h>

#include "corvane/proto/client_payload.pb.h"
#include "corvane/service.h"
#include "sim/wa/padding.h"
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

// The companion with the waits and the decryption these tests add.
class RetryMediaTest : public CompanionTest {
 protected:
  base::Result<Stanza> next(std::string_view tag, const std::string& id,
                            std::chrono::nanoseconds timeout = kLoopbackWait) {
    return waitFor([&](const Stanza& s) { return s.tag == tag && s.attr("id") == id; }, timeout);
  }

  // The type is part of the match because alice's devices also send plain receipts, without a
  // type, for the same id. A wait on tag and id alone could return one of those.
  base::Result<Stanza> retryReceipt(const std::string& id) {
    return waitFor([&](const Stanza& s) {
      return s.tag == "receipt" && s.attr("id") == id && s.attr("type") == "retry";
    });
  }

  // Decrypts a message stanza's one `enc` from alice's phone at the companion.
  base::Result<pb::Message> open(const Stanza& message) {
    // The session is looked up under the sender's device address. Here that is the bare LID of
    // alice's phone, so a message from her device 2 would need another address.
    return testing::openAt(*client, message, lid("900001"));
  }
};

// The id comes from the caller. The fault loop below can use "f" again and again because each
// query waits for its answer before the next one is sent.
Stanza mediaConnQuery(const std::string& id) {
  Stanza iq{.tag = "iq", .content = std::vector<Stanza>{{.tag = "media_conn"}}};
  iq.attrs["id"] = id;
  iq.attrs["type"] = "set";
  iq.attrs["xmlns"] = "w:m";
  iq.attrs["to"] = ServerAddress();
  return iq;
}

TEST_F(RetryMediaTest, MediaConnListsTheHostsWithAFreshAuthAndItsFaults) {
  auto a = c->Query(mediaConnQuery("q1"), kLoopbackWait);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->attr("type"), "result");
  const Stanza* conn = a->child("media_conn");
  ASSERT_NE(conn, nullptr) << *a;
  EXPECT_FALSE(conn->attr("auth").empty());
  EXPECT_EQ(conn->attr("ttl"), "3600");
  EXPECT_EQ(conn->attr("auth_ttl"), "21600");
  EXPECT_EQ(conn->attr("max_buckets"), "12");
  ASSERT_EQ(conn->children().size(), 1u);
  EXPECT_EQ(conn->children()[0].attr("hostname"), service().Media()->Hostnames()[0]);

  service().SetMediaConn({.hosts = 2});
  auto two = c->Query(mediaConnQuery("q2"), kLoopbackWait);
  ASSERT_TRUE(two);
  const Stanza* conn2 = two->child("media_conn");
  ASSERT_NE(conn2, nullptr);
  EXPECT_NE(conn2->attr("auth"), conn->attr("auth"));
  ASSERT_EQ(conn2->children().size(), 2u);
  EXPECT_EQ(conn2->children()[1].attr("hostname"), service().Media()->Hostnames()[1]);

  struct Case {
    MediaConnFault fault;
    std::string missing;  // attribute left out; empty: see hosts
    std::size_t hosts;
  };
  for (const auto& f : std::vector<Case>{{MediaConnFault::kNoAuth, "auth", 2},
                                         {MediaConnFault::kNoTTL, "ttl", 2},
                                         {MediaConnFault::kNoAuthTTL, "auth_ttl", 2},
                                         {MediaConnFault::kNoMaxBuckets, "max_buckets", 2},
                                         {MediaConnFault::kNoHosts, "", 0},
                                         {MediaConnFault::kHostWithoutHostname, "", 2}}) {
    service().FailNextMediaConn(f.fault);
    auto r = c->Query(mediaConnQuery("f"), kLoopbackWait);
    ASSERT_TRUE(r);
    const Stanza* m = r->child("media_conn");
    ASSERT_NE(m, nullptr);
    if (!f.missing.empty()) {
      EXPECT_FALSE(m->attrs.contains(f.missing)) << *m;
    }
    EXPECT_EQ(m->children().size(), f.hosts) << *m;
    if (f.fault == MediaConnFault::kHostWithoutHostname) {
      EXPECT_FALSE(m->children()[0].attrs.contains("hostname"));
      EXPECT_FALSE(m->children()[1].attr("hostname").empty());
    }
  }
  EXPECT_EQ(service().Queries().back().problems, std::vector<std::string>{});
}

TEST_F(RetryMediaTest, ContactMediaArrivesAsMediaMessagesThatOpen) {
  // The space after the last escape matters: a hex escape takes in as many hex digits as follow,
  // so an "a" directly behind it would become part of the number.
  const base::Bytes photo = base::toBytes("\xFF\xD8\xFF a photo");
  auto sent = service().SendImage(alice, photo, "our new cake", {.id = "IMG1"});
  ASSERT_TRUE(sent) << sent.error().text();
  auto stanza = next("message", "IMG1");
  ASSERT_TRUE(stanza) << stanza.error().text();
  EXPECT_EQ(stanza->attr("type"), "media");
  // The stanza says just "media"; the kind of media stands on the `enc`. The voice note below has
  // the same split, with "ptt" there.
  EXPECT_EQ(stanza->child("enc")->attr("mediatype"), "image");
  auto m = open(*stanza);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->has_imagemessage());
  EXPECT_EQ(m->imagemessage().caption(), "our new cake");
  EXPECT_EQ(m->imagemessage().mimetype(), "image/jpeg");
  EXPECT_TRUE(m->imagemessage().directpath().starts_with("/v/"));
  // Opening takes the path and the key from the decrypted message, so equal bytes prove the round
  // trip from the contact's upload through the message to the stored file.
  auto bytes = service().OpenMedia(m->imagemessage());
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, photo);

  const base::Bytes voice = base::toBytes("OggS voice");
  ASSERT_TRUE(service().SendVoiceNote(alice, voice, {.id = "PTT1"}));
  auto ptt = next("message", "PTT1");
  ASSERT_TRUE(ptt);
  EXPECT_EQ(ptt->child("enc")->attr("mediatype"), "ptt");
  auto pm = open(*ptt);
  ASSERT_TRUE(pm) << pm.error().text();
  // A voice note is an ordinary audio message with this flag set. The flag is what sets it apart
  // once the message is decrypted.
  EXPECT_TRUE(pm->audiomessage().ptt());
  auto vb = service().OpenMedia(pm->audiomessage());
  ASSERT_TRUE(vb);
  EXPECT_EQ(*vb, voice);
}

TEST_F(RetryMediaTest, ClientImageOpensAtTheContact) {
  // The companion's upload, stored as an accepted upload would be.
  const base::Bytes photo = base::toBytes("campaign picture");
  auto e = EncryptMedia(photo, kMediaImage);
  ASSERT_TRUE(e);
  // The encrypted file is what gets stored, and the path that comes back goes into the message.
  // The key travels only inside the encrypted message.
  const StoredMedia stored = service().Media()->Store("image", e->file);
  pb::Message m;
  auto* img = m.mutable_imagemessage();
  img->set_directpath(stored.directPath);
  img->set_mediakey(std::string(e->mediaKey.begin(), e->mediaKey.end()));
  img->set_filesha256(std::string(e->fileSHA256.begin(), e->fileSHA256.end()));
  img->set_fileencsha256(std::string(e->fileEncSHA256.begin(), e->fileEncSHA256.end()));
  // The length is that of the plain picture, not of the encrypted file that was stored.
  img->set_filelength(photo.size());
  img->set_caption("sale");
  ASSERT_TRUE(c->Send(toAlice("C1", m, false, "media", "image")));
  // The second argument chooses between the first send of an id (false) and a resend of it (true),
  // as the resend test below uses both for M1.
  auto d = deliveryOf("C1", false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->problems.empty()) << problems(*d);
  ASSERT_TRUE(d->copies[0].message);
  const auto& got = d->copies[0].message->imagemessage();
  EXPECT_EQ(got.caption(), "sale");
  auto bytes = service().OpenMedia(got);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, photo);

  // A copy with just the key changed. The path still leads to the stored file, so the failure has
  // to come from the check of its MAC and not from a file that can't be found.
  auto wrongKey = got;
  wrongKey.set_mediakey(std::string(32, 'k'));
  auto bad = service().OpenMedia(wrongKey);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrMediaMac));
}

TEST_F(RetryMediaTest, RetryReceiptsOfContactDevicesAndThePhone) {
  ASSERT_TRUE(c->Send(toAlice("M1", text("hello"))));
  auto ack = next("ack", "M1");
  ASSERT_TRUE(ack);
  // Kept because a retry receipt repeats the time at which the service acknowledged the message,
  // unless the options name another.
  const std::string sentAt = ack->attr("t");

  struct Case {
    std::string name;
    std::shared_ptr<Contact> who;
    std::string id;
    RetryReceiptOptions options;
    std::string from;
    std::string recipient;
    bool keys;
  };
  // Keys are expected from the second try on, or earlier when asked for: the cases with count 2
  // and 3 expect them, and so does the one with `.keys = true`. The last id was never sent here,
  // so its time is given in the options.
  const std::vector<Case> cases{
      {"FirstTryNoKeys", alice, "M1", {.device = 2}, "900001:2@lid", "", false},
      {"SecondTryKeys", alice, "M1", {.device = 2, .count = 2}, "900001:2@lid", "", true},
      {"KeysAskedFor", alice, "M1", {.keys = true}, "900001@lid", "", true},
      {"PhoneNumberFormOfTheLIDChat", alice, "M1", {.device = 2, .from = AddressForm::kPN},
       "21355500001:2@s.whatsapp.net", "", false},
      {"OwnPhoneNamesTheChat", ownPhone, "M1", {.count = 3}, "456@lid", "900001@lid", true},
      {"AnyIdAtAll", alice, "SENT-LONG-AGO", {.t = 1700000000}, "900001@lid", "", false},
  };
  // Five of the six cases use M1. Taking each receipt before asking for the next keeps one case
  // from reading another's answer.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto sent = service().SendRetryReceipt(k.who, k.id, k.options);
    ASSERT_TRUE(sent) << sent.error().text();
    auto r = retryReceipt(k.id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->attr("type"), "retry");
    EXPECT_EQ(r->attr("from"), k.from);
    // Empty for a contact, whose `from` already names the chat. The own phone's receipt comes from
    // the account itself, so the chat has to be named separately.
    EXPECT_EQ(r->attr("recipient"), k.recipient);
    const Stanza* retry = r->child("retry");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->attr("count"), std::to_string(k.options.count));
    EXPECT_EQ(retry->attr("id"), k.id);
    // For "AnyIdAtAll" this is 1700000000 from the options; the M1 cases compare with the time
    // taken from the ack.
    EXPECT_EQ(retry->attr("t"), k.options.t ? std::to_string(*k.options.t) : sentAt);
    EXPECT_EQ(retry->attr("v"), "1");
    // What a sender reads from it: the device's registration and, with keys, its bundle.
    const ClientRetryReceipt parsed = ParseClientRetryReceipt(*r);
    // The own phone is device 0. The registration id and identity key compared below belong to one
    // device, so the wrong number here would compare with another device's keys.
    const std::uint16_t device = k.who == ownPhone ? 0 : k.options.device;
    EXPECT_EQ(parsed.registrationId, *k.who->RegistrationId(device));
    EXPECT_EQ(parsed.hasKeys, k.keys);
    if (k.keys) {
      // Stops the case before the bundle is read, as the lines below dereference it.
      ASSERT_TRUE(parsed.bundle);
      EXPECT_EQ(parsed.bundle->identity, *k.who->IdentityKey(device));
      EXPECT_TRUE(parsed.bundle->oneTimePreKey);
    }
  }
}

TEST_F(RetryMediaTest, ResendBuiltFromTheReceiptKeysIsDecryptedAndRecorded) {
  ASSERT_TRUE(c->Send(toAlice("M1", text("hello"))));
  ASSERT_TRUE(deliveryOf("M1", false));
  // Alice's phone lost its session with the companion and asks with its keys.
  ASSERT_TRUE(service().SendRetryReceipt(alice, "M1", {.count = 2, .dropSession = true}));
  auto r = retryReceipt("M1");
  ASSERT_TRUE(r);
  const auto parsed = ParseClientRetryReceipt(*r);
  ASSERT_TRUE(parsed.bundle);

  auto resend = [&](bool withCount, bool withFanout, bool withIdentity, bool fresh) {
    const SignalAddress at = SignalAddressOf(lid("900001"));
    if (fresh) {
      EXPECT_TRUE(client->ProcessBundle(at, *parsed.bundle));
    }
    auto ct = client->Encrypt(at, PadMessage(base::toBytes(text("hello").SerializeAsString())));
    EXPECT_TRUE(ct);
    Stanza enc{.tag = "enc", .content = ct->bytes};
    enc.attrs["v"] = "2";
    enc.attrs["type"] = ct->type;
    if (withCount) enc.attrs["count"] = "2";
    Stanza s{.tag = "message"};
    s.attrs["id"] = "M1";
    s.attrs["to"] = r->attr("from");
    s.attrs["type"] = "text";
    if (withFanout) s.attrs["device_fanout"] = "false";
    std::vector<Stanza> children{std::move(enc)};
    if (withIdentity) children.push_back({.tag = "device-identity", .content = self.signedDeviceIdentity});
    s.content = std::move(children);
    return s;
  };
  ASSERT_TRUE(c->Send(resend(true, true, true, true)));
  ASSERT_TRUE(next("ack", "M1"));
  auto got = deliveryOf("M1", true);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->problems.empty()) << problems(*got);
  EXPECT_EQ(got->retryCount, 2);
  EXPECT_EQ(got->deviceFanout, "false");
  ASSERT_EQ(got->copies.size(), 1u);
  EXPECT_EQ(got->copies[0].device, lid("900001"));
  EXPECT_EQ(got->copies[0].encType, "pkmsg");
  ASSERT_TRUE(got->copies[0].message) << got->copies[0].error;
  EXPECT_EQ(got->copies[0].message->conversation(), "hello");

  // A careless resend: every omission is named.
  ASSERT_TRUE(c->Send(resend(false, false, false, true)));
  ASSERT_TRUE(service().WaitDeliveries(
      [](const std::vector<Delivery>& ds) { return ds.back().resend && !ds.back().retryCount; },
      kLoopbackWait));
  const Delivery sloppy = service().Resends().back();
  EXPECT_TRUE(hasProblem(sloppy, "device_fanout")) << problems(sloppy);
  EXPECT_TRUE(hasProblem(sloppy, "count")) << problems(sloppy);
  EXPECT_TRUE(hasProblem(sloppy, "without <device-identity>")) << problems(sloppy);
  EXPECT_EQ(service().Resends().size(), 2u);
}

TEST_F(RetryMediaTest, ClientRetryReceiptMakesTheContactResendWithTheCount) {
  ASSERT_TRUE(service().SendMessage(alice, text("hi"), {.id = "A1"}));
  ASSERT_TRUE(next("message", "A1"));  // the companion pretends it could not decrypt it

  auto retry = [&](int count, bool keys) {
    RetryReceiptRequest request{.from = pn("21355500001"), .id = "A1", .count = count, .t = 1,
                          .registrationId = client->RegistrationId()};
    if (keys) {
      request.keys = RetryKeys{.identity = client->IdentityKey(),
                            .preKey = client->PreKeysPublic().back(),
                            .signedPreKey = client->SignedPreKeyPublic(),
                            .deviceIdentity = self.signedDeviceIdentity};
    }
    Stanza s = BuildRetryReceipt(request);
    s.attrs.erase("from");
    s.attrs["to"] = pn("21355500001");
    return s;
  };
  ASSERT_TRUE(c->Send(retry(1, false)));
  auto first = next("message", "A1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->child("enc")->attr("count"), "1");
  auto m1 = open(*first);
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_EQ(m1->conversation(), "hi");

  // With keys the contact builds a new session from them: a prekey message on the prekey given.
  const std::uint32_t preKeyId = client->PreKeysPublic().back().id;
  ASSERT_TRUE(c->Send(retry(2, true)));
  auto second = next("message", "A1");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->child("enc")->attr("count"), "2");
  EXPECT_EQ(second->child("enc")->attr("type"), "pkmsg");
  auto m2 = open(*second);
  ASSERT_TRUE(m2) << m2.error().text();
  EXPECT_EQ(m2->conversation(), "hi");

  ASSERT_TRUE(service().WaitClientRetries(
      [](const std::vector<ClientRetryRecord>& rs) { return rs.size() == 2; }, kLoopbackWait));
  const auto records = service().ClientRetries();
  EXPECT_EQ(records[0].parsed.count, 1);
  EXPECT_FALSE(records[0].parsed.hasKeys);
  EXPECT_TRUE(records[0].resent);
  EXPECT_EQ(records[1].parsed.count, 2);
  EXPECT_TRUE(records[1].parsed.hasKeys);
  EXPECT_EQ(records[1].parsed.preKeyId, preKeyId);
  EXPECT_TRUE(records[1].parsed.deviceIdentity);
  EXPECT_TRUE(records[1].parsed.problems.empty());

  service().SetAutoResend(false);
  ASSERT_TRUE(c->Send(retry(3, false)));
  EXPECT_FALSE(next("message", "A1", kSilent));
  ASSERT_TRUE(service().WaitClientRetries(
      [](const std::vector<ClientRetryRecord>& rs) { return rs.size() == 3; }, kLoopbackWait));
  EXPECT_FALSE(service().ClientRetries()[2].resent);
}

}  // namespace
}  // namespace velkor::sim::wa

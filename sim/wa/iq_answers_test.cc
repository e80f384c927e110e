// The service's answers to a linked client's queries, on an AccountBook without a connection:
// provisioning and the signed device identity, prekey upload checks, counts, bundle fetches
// that take one one-time prekey each, logout, and the error answers.
#include "sim/wa/iq_answers.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "corvane/service.h"
#include "sim/wa/service_stanzas.h"

namespace velkor::sim::wa {
namespace {

Stanza node(std::string tag, base::Bytes content) { return {.tag = std::move(tag), .content = std::move(content)}; }
Stanza node(std::string tag, std::vector<Stanza> children = {}) {
  Stanza s{.tag = std::move(tag)};
  if (!children.empty()) s.content = std::move(children);
  return s;
}

Stanza iq(std::string xmlns, std::string type, std::vector<Stanza> children = {}) {
  Stanza s = node("iq", std::move(children));
  // The id is fixed, which is why a plain success can be compared whole with IqResult("q1")
  // throughout the tests.
  s.attrs["id"] = std::string("q1");
  s.attrs["xmlns"] = xmlns;
  s.attrs["type"] = type;
  s.attrs["to"] = ServerAddress();
  return s;
}

// Gives "" unless the answer is of type "error" and has an <error> child, so expecting "400" also
// checks that the answer was marked as an error.
std::string errorCode(const Stanza& answer) {
  const Stanza* e = answer.child("error");
  return answer.attr("type") == "error" && e != nullptr ? e->attr("code") : "";
}

// A device's keys as its client would upload them.
struct Upload {
  // Two Uploads never share an identity unless a test assigns one, as the test with a provisioned
  // identity does.
  CurveKeyPair identity = *NewCurveKeyPair();
  CurveKeyPair signedKey = *NewCurveKeyPair();
  // One-time prekeys carry no id of their own here: stanza() numbers them by position, so with
  // firstId 1 keys[0] is sent as id 1 and keys[1] as id 2.
  std::vector<CurveKeyPair> keys;
  std::uint32_t signedId = 1;

  Stanza stanza(std::uint32_t firstId = 1) const {
    std::vector<Stanza> list;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto id = static_cast<std::uint32_t>(firstId + i);
      list.push_back(node("key", std::vector<Stanza>{node("id", id3(id)),
                                                     node("value", base::toBytes(keys[i].pub))}));
    }
    base::Bytes signedData{0x05};
    signedData.insert(signedData.end(), signedKey.pub.begin(), signedKey.pub.end());
    auto sig = *SignXEdDSA(identity.priv, signedData);
    return iq("encrypt", "set",
              {node("registration", base::Bytes{0, 0, 0x30, 0x39}), node("type", base::Bytes{5}),
               node("identity", base::toBytes(identity.pub)), node("list", std::move(list)),
               node("skey", std::vector<Stanza>{node("id", id3(signedId)),
                                                node("value", base::toBytes(signedKey.pub)),
                                                node("signature", base::toBytes(sig))})});
  }
  static base::Bytes id3(std::uint32_t id) {
    return {static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id)};
  }
};

// With n = 0 the upload still has its signed prekey and an empty <list>.
Upload withKeys(int n) {
  Upload u;
  for (int i = 0; i < n; ++i) u.keys.push_back(*NewCurveKeyPair());
  return u;
}

// Builds one bundle request for several devices, a <user> for each, in the order given.
Stanza fetch(const std::vector<std::string>& jids) {
  std::vector<Stanza> users;
  for (const auto& j : jids) {
    Stanza u = node("user");
    // The attribute holds a parsed address and not a string, so a jid that does not parse cannot
    // be used here.
    u.attrs["jid"] = *ParseAddress(j);
    u.attrs["reason"] = std::string("identity");
    users.push_back(std::move(u));
  }
  return iq("encrypt", "get", {node("key", std::move(users))});
}

// Each test gets its own book with one provisioned device, 123:3, and an asker that speaks for it.
// Queries run one after the other against the same book, so a later query sees what an earlier one
// stored or took. An IqAsker left at its defaults plays a connection that has no device yet.
class IqAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // No identity key is given here, so this device may upload under whatever identity an Upload
    // happens to have made.
    me = *book.Provision({.phone = "123", .device = 3});
    asker.device = *ParseAddress(me.jid);
  }
  // Asks through AnswerIq as a client would, instead of looking into the book. The -1 keeps a
  // refused query apart from a device with no keys left, which counts 0.
  int count() {
    auto out = AnswerIq(iq("encrypt", "get", {node("count")}), asker, book);
    const Stanza* c = out.answer.child("count");
    return c == nullptr ? -1 : std::stoi(c->attr("value"));
  }
  AccountBook book;
  LinkedDevice me;
  IqAsker asker;
};

// Rebuilds both signed messages from the returned parts and verifies them with the public keys. A
// change to a prefix or to the order of the parts on the signing side fails here.
TEST_F(IqAnswers, ProvisionMakesUpAnAccountAndSignsTheDeviceIdentity) {
  const auto identity = *NewCurveKeyPair();
  auto d = book.Provision({.identityPub = identity.pub, .identityPriv = identity.priv});
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->device, 1);
  EXPECT_EQ(d->jid, d->phone + ":1@" + std::string(corvane::DefaultUserServer));
  EXPECT_EQ(d->lid, d->lidUser + ":1@lid");
  EXPECT_TRUE(book.Knows(std::stoull(d->phone), 1));
  // 06 00 | details | identity, signed by the account key; 06 01 | details | identity |
  // account key, signed by the device.
  base::Bytes account{0x06, 0x00};
  account.insert(account.end(), d->details.begin(), d->details.end());
  account.insert(account.end(), identity.pub.begin(), identity.pub.end());
  EXPECT_TRUE(VerifyXEdDSA(d->accountSignatureKey, account, d->accountSignature));
  base::Bytes device{0x06, 0x01};
  device.insert(device.end(), d->details.begin(), d->details.end());
  device.insert(device.end(), identity.pub.begin(), identity.pub.end());
  device.insert(device.end(), d->accountSignatureKey.begin(), d->accountSignatureKey.end());
  EXPECT_TRUE(VerifyXEdDSA(identity.pub, device, d->deviceSignature));
  // The record starts with field 1, the details.
  ASSERT_GT(d->signedDeviceIdentity.size(), d->details.size() + 2);
  // 0x0a is the protobuf tag of field 1 with a length-delimited value: 1 << 3 | 2 = 10.
  EXPECT_EQ(d->signedDeviceIdentity[0], 0x0a);
  // The length is compared as a single byte, which holds only while the details are shorter than
  // 128 bytes; a longer varint would take two.
  EXPECT_EQ(d->signedDeviceIdentity[1], d->details.size());
  // A second device of the same account takes the next number and key index.
  auto second = book.Provision({.phone = d->phone});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->device, 2);
  EXPECT_EQ(second->keyIndex, d->keyIndex + 1);
  EXPECT_EQ(second->lidUser, d->lidUser);
  EXPECT_TRUE(second->accountSignature.empty());  // no identity given
}

// Phone 123 with device 3 comes from SetUp. The two LID cases ask for no device number, so a
// number already taken cannot be what refuses them.
TEST_F(IqAnswers, ProvisionRefusesWhatCannotBeADevice) {
  EXPECT_FALSE(book.Provision({.phone = "123", .device = 3}));   // taken
  EXPECT_FALSE(book.Provision({.phone = "12a"}));
  EXPECT_FALSE(book.Provision({.phone = "456", .device = 0}));   // the phone itself
  EXPECT_FALSE(book.Provision({.phone = "123", .lid = "999"}));  // the account has its LID
  EXPECT_FALSE(book.Provision({.phone = "789", .lid = me.lidUser}));  // another's LID
}

// Separates two refusals: a namespace the service answers with a child it does not accept gives
// 400, while a namespace it does not answer gives 501.
TEST_F(IqAnswers, KeepAlivePassiveAndUnknownQueries) {
  auto ping = AnswerIq(iq("w:p", "get"), asker, book);
  EXPECT_EQ(ping.answer, IqResult("q1"));
  auto active = AnswerIq(iq("passive", "set", {node("active")}), asker, book);
  EXPECT_EQ(active.answer, IqResult("q1"));
  // The wanted mode is reported next to the answer, false for <active> and true for <passive>,
  // because the answer itself is the same plain result for both.
  EXPECT_EQ(active.passive, false);
  EXPECT_EQ(AnswerIq(iq("passive", "set", {node("passive")}), asker, book).passive, true);
  EXPECT_EQ(errorCode(AnswerIq(iq("passive", "set", {node("sleepy")}), asker, book).answer), "400");
  EXPECT_EQ(errorCode(AnswerIq(iq("w:profile:picture", "get"), asker, book).answer), "501");
  // Keep-alives are answered on a pairing connection too; device queries are not.
  EXPECT_EQ(AnswerIq(iq("w:p", "get"), {}, book).answer, IqResult("q1"));
  EXPECT_EQ(errorCode(AnswerIq(iq("encrypt", "get", {node("count")}), {}, book).answer), "401");
}

TEST_F(IqAnswers, UploadIsStoredCountedAndFetchedOneKeyAtATime) {
  EXPECT_EQ(count(), 0);
  const Upload up = withKeys(2);
  auto out = AnswerIq(up.stanza(), asker, book);
  ASSERT_EQ(out.answer, IqResult("q1")) << out.answer;
  EXPECT_EQ(count(), 2);

  const Stanza request = fetch({me.jid});
  for (int round = 0; round < 3; ++round) {
    auto answer = AnswerIq(request, asker, book).answer;
    ASSERT_EQ(answer.attr("type"), "result") << answer;
    const Stanza* user = answer.child("list") ? answer.child("list")->child("user") : nullptr;
    ASSERT_NE(user, nullptr) << answer;
    EXPECT_EQ(user->attr("jid"), me.jid);
    EXPECT_EQ(std::get<base::Bytes>(user->child("registration")->content),
              (base::Bytes{0, 0, 0x30, 0x39}));
    EXPECT_EQ(std::get<base::Bytes>(user->child("identity")->content),
              base::toBytes(up.identity.pub));
    EXPECT_EQ(std::get<base::Bytes>(user->child("skey")->child("value")->content),
              base::toBytes(up.signedKey.pub));
    if (round < 2) {
      ASSERT_NE(user->child("key"), nullptr) << answer;
      EXPECT_EQ(std::get<base::Bytes>(user->child("key")->child("id")->content),
                Upload::id3(static_cast<std::uint32_t>(round + 1)));
      EXPECT_EQ(std::get<base::Bytes>(user->child("key")->child("value")->content),
                base::toBytes(up.keys[static_cast<std::size_t>(round)].pub));
    } else {
      // The keys are used up: a bundle without a one-time prekey.
      EXPECT_EQ(user->child("key"), nullptr) << answer;
    }
    EXPECT_EQ(count(), std::max(0, 1 - round));
  }
}

// Asks for a known and an unknown device in one query: the unknown one gets an <error> inside its
// own <user>, and the other's bundle is still delivered.
TEST_F(IqAnswers, BundleLayoutsAndUnknownDevices) {
  ASSERT_EQ(AnswerIq(withKeys(1).stanza(), asker, book).answer, IqResult("q1"));
  auto answer = AnswerIq(fetch({me.jid, "555:1@s.whatsapp.net"}), asker, book,
                         {.listWrapper = false, .keysWrapper = true})
                    .answer;
  // With listWrapper off the users stand directly under the iq. With keysWrapper on, identity and
  // prekey move into <keys>, while <registration> stays beside it.
  auto users = answer.children();
  ASSERT_EQ(users.size(), 2u) << answer;
  EXPECT_NE(users[0].child("registration"), nullptr);
  ASSERT_NE(users[0].child("keys"), nullptr) << answer;
  EXPECT_NE(users[0].child("keys")->child("identity"), nullptr);
  EXPECT_NE(users[0].child("keys")->child("key"), nullptr);
  EXPECT_EQ(users[1].attr("jid"), "555:1@s.whatsapp.net");
  ASSERT_NE(users[1].child("error"), nullptr) << answer;
  EXPECT_EQ(users[1].child("error")->attr("code"), "404");
  // The same device by its LID address.
  auto byLid = AnswerIq(fetch({me.lid}), asker, book).answer;
  EXPECT_NE(byLid.child("list")->child("user")->child("skey"), nullptr) << byLid;
  // A provisioned device that never uploaded has no bundle.
  ASSERT_TRUE(book.Provision({.phone = "777"}));
  auto none = AnswerIq(fetch({"777:1@s.whatsapp.net"}), asker, book).answer;
  EXPECT_NE(none.child("list")->child("user")->child("error"), nullptr) << none;
}

// Uses an id above 0xFFFFFF, the largest that three bytes can hold, to pin down which byte is
// lost.
TEST_F(IqAnswers, SignedPreKeyIdTravelsAsItsLowThreeBytes) {
  Upload up = withKeys(0);
  up.signedId = 0x01020304;
  // What the client sends is the low three bytes; what the server hands out is the same.
  ASSERT_EQ(AnswerIq(up.stanza(), asker, book).answer, IqResult("q1"));
  auto answer = AnswerIq(fetch({me.jid}), asker, book).answer;
  EXPECT_EQ(std::get<base::Bytes>(answer.child("list")->child("user")->child("skey")->child("id")->content),
            (base::Bytes{0x02, 0x03, 0x04}));
}

// Each case damages one thing in an otherwise good upload, then checks the code, the reported
// problem and that the device still has no keys.
TEST_F(IqAnswers, MalformedUploadsAreRefusedAndStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(Stanza&)> spoil;
    const char* want;
  };
  // Returns a reference into the stanza, so assigning through it edits the upload in place. It
  // throws on a missing tag, so a misspelt case fails loudly instead of sending an undamaged
  // upload.
  auto child = [](Stanza& s, std::string_view tag) -> Stanza& {
    for (auto& c : std::get<std::vector<Stanza>>(s.content)) {
      if (c.tag == tag) return c;
    }
    throw std::logic_error("no child");
  };
  const Case cases[] = {
      {"two-byte skey id",
       [&](Stanza& s) { child(child(s, "skey"), "id").content = base::Bytes{0, 1}; },
       "upload: skey: <id> has 2 bytes, want 3"},
      {"type 06", [&](Stanza& s) { child(s, "type").content = base::Bytes{6}; },
       "upload: <type> is 06, want 05"},
      {"short identity", [&](Stanza& s) { child(s, "identity").content = base::Bytes(31, 1); },
       "upload: <identity> has 31 bytes, want 32"},
      {"registration of 3 bytes",
       [&](Stanza& s) { child(s, "registration").content = base::Bytes{1, 2, 3}; },
       "upload: <registration> has 3 bytes, want 4"},
      {"bad signature",
       [&](Stanza& s) {
         // Flipping one bit keeps the signature's length right, so the verification itself has to
         // fail.
         std::get<base::Bytes>(child(child(s, "skey"), "signature").content)[0] ^= 1;
       },
       "upload: skey: not signed by the identity key"},
      {"key value of 33 bytes",
       [&](Stanza& s) {
         // Index 0 is the first entry of the list, which is the "key 0" of the message.
         child(std::get<std::vector<Stanza>>(child(s, "list").content)[0], "value").content =
             base::Bytes(33, 1);
       },
       "upload: key 0: <value> has 33 bytes, want 32"},
      {"duplicate ids",
       [&](Stanza& s) {
         // The list holds ids 1 and 2; the copy of the first lands at index 2, hence "key 2: id 1
         // twice".
         auto& keys = std::get<std::vector<Stanza>>(child(s, "list").content);
         keys.push_back(keys[0]);
       },
       "upload: key 2: id 1 twice in the list"},
      {"children out of order",
       [&](Stanza& s) {
         auto& c = std::get<std::vector<Stanza>>(s.content);
         std::swap(c[0], c[1]);
       },
       "upload: children <type><registration><identity><list><skey>"},
      {"no skey",
       [&](Stanza& s) { std::get<std::vector<Stanza>>(s.content).pop_back(); },
       "upload: no <skey>"},
  };
  for (const auto& c : cases) {
    // A new upload for each case, since spoil() changes the stanza it is given.
    Stanza s = withKeys(2).stanza();
    c.spoil(s);
    auto out = AnswerIq(s, asker, book);
    EXPECT_EQ(errorCode(out.answer), "400") << c.name << ": " << out.answer;
    // The problems are joined and searched, so a case still passes when its damage causes further
    // problems besides the one it names.
    std::string all;
    for (const auto& p : out.problems) all += p + "\n";
    EXPECT_NE(all.find(c.want), std::string::npos) << c.name << ":\n" << all;
    // The book is shared by all cases, so keys stored by one of them would show here.
    EXPECT_EQ(count(), 0) << c.name;
  }
}

TEST_F(IqAnswers, UploadWithAnotherIdentityThanTheProvisionedOneIsRefused) {
  const auto identity = *NewCurveKeyPair();
  auto d = *book.Provision({.phone = "321", .identityPub = identity.pub});
  IqAsker other{.device = *ParseAddress(d.jid)};
  // withKeys() makes a new identity, which differs from the provisioned one.
  EXPECT_EQ(errorCode(AnswerIq(withKeys(1).stanza(), other, book).answer), "400");
  Upload right = withKeys(1);
  // Set before stanza() is called, so the signed prekey is signed with the provisioned identity
  // too.
  right.identity = identity;
  EXPECT_EQ(AnswerIq(right.stanza(), other, book).answer, IqResult("q1"));
}

// Another account's device gives 400 and stays in the book; the asker's own device is removed.
TEST_F(IqAnswers, LogoutRemovesTheDeviceAndOnlyOfTheOwnAccount) {
  auto other = *book.Provision({.phone = "999"});
  auto remove = [](const std::string& jid) {
    Stanza r = node("remove-companion-device");
    r.attrs["jid"] = *ParseAddress(jid);
    r.attrs["reason"] = std::string("user_initiated");
    return iq("md", "set", {r});
  };
  EXPECT_EQ(errorCode(AnswerIq(remove(other.jid), asker, book).answer), "400");
  EXPECT_TRUE(book.Knows(999, 1));
  auto out = AnswerIq(remove(me.jid), asker, book);
  EXPECT_EQ(out.answer, IqResult("q1"));
  EXPECT_TRUE(out.problems.empty());
  EXPECT_FALSE(book.Knows(123, 3));
  // Gone: a second logout finds nothing.
  EXPECT_EQ(errorCode(AnswerIq(remove(me.jid), asker, book).answer), "404");
}

}  // namespace
}  // namespace velkor::sim::wa

// The stand-in's Signal peers among themselves: one contact encrypts, another (standing where the
// client would) decrypts with the same binding. Sessions, sender keys, reinstalls, the padding
// rule, and the faults a send can carry.
#include "sim/wa/peers.h"

#include <gtest/gtest.h>

#include "corvane/service.h"
#include "sim/wa/padding.h"
#include "sim/wa/peer_messages.h"

namespace velkor::sim::wa {
namespace {

namespace pb = corvane::proto;

// Takes ints so a list can mix numbers and characters without narrowing errors; values are cut to
// one byte.
base::Bytes bytes(std::initializer_list<int> v) {
  base::Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

pb::Message text(const std::string& t) {
  pb::Message m;
  m.set_conversation(t);
  return m;
}

TEST(PaddingTest, PadAddsOneToFifteenBytesOfItsCountAndUnpadRestores) {
  const base::Bytes plain = bytes({0x0A, 0x05, 'h', 'e', 'l', 'l', 'o'});
  std::set<int> seen;
  // The padding length is random, so one round would prove little. Each round checks the range,
  // the last byte and the way back: 7 bytes padded by 4 give 11 bytes ending in 4.
  for (int i = 0; i < 400; ++i) {
    const base::Bytes padded = PadMessage(plain);
    const int n = static_cast<int>(padded.size() - plain.size());
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 15);
    EXPECT_EQ(padded.back(), n);
    seen.insert(n);
    auto back = UnpadMessage(padded);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, plain);
  }
  // At least 11 of the 15 possible lengths must turn up in 400 rounds, which leaves room for
  // chance but fails a fixed or narrow choice.
  EXPECT_GT(seen.size(), 10u);  // the count is drawn, not fixed
}

TEST(PaddingTest, UnpadChecksEveryPaddingByte) {
  struct Case {
    const char* name;
    base::Bytes in;
    std::optional<base::Bytes> want;  // none: kErrBadPadding
  };
  // The last byte says how many bytes to remove, and each of those must hold the same number. So
  // {0x41, 3, 3, 3} leaves {0x41}, while a 2 among the threes fails, and {5} fails because it asks
  // for five bytes out of one. A final 0 removes nothing and stays in the result. {2, 2} is valid
  // padding around an empty text, which is a success and not an error.
  const Case cases[] = {
      {"three threes", bytes({0x41, 3, 3, 3}), bytes({0x41})},
      {"a wrong byte inside", bytes({0x41, 3, 2, 3}), std::nullopt},
      {"longer than the text", bytes({5}), std::nullopt},
      {"zero removes nothing", bytes({0x41, 0}), bytes({0x41, 0})},
      {"only padding", bytes({2, 2}), base::Bytes{}},
  };
  for (const auto& c : cases) {
    auto got = UnpadMessage(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(kErrBadPadding)) << c.name;
    }
  }
  // Empty input has no last byte to read a count from, so it gets an error of its own rather than
  // kErrBadPadding.
  auto empty = UnpadMessage({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kErrPlaintextEmpty));
}

// Alice sends, Bob receives in the client's place; both keep their keys in one AccountBook.
class PeersTest : public ::testing::Test {
 protected:
  // Bob publishes only 3 one-time prekeys, a small known number against which the tests count
  // bundle fetches. A failed ASSERT here makes gtest skip the test body, so the tests can use both
  // pointers unchecked.
  void SetUp() override {
    auto a = Contact::Create(book, {.phone = "21355500001", .lid = "900001", .pushName = "Alice"});
    auto b = Contact::Create(book, {.phone = "21355500002", .lid = "900002", .preKeys = 3});
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    alice = *a;
    bob = *b;
  }
  // Sessions and sender keys are kept under LID addresses, so the tests name both sides this way
  // even when a stanza carries phone numbers.
  StanzaAddress aliceAt() const { return alice->Address(0, AddressForm::kLID); }
  StanzaAddress bobAt() const { return bob->Address(0, AddressForm::kLID); }
  Receiver bobReceiver() const { return {.pn = bob->Address(0), .lid = bobAt()}; }

  base::Result<pb::Message> bobReads(const Ciphertext& c) {
    return bob->Decrypt(0, aliceAt(), c.type, c.bytes);
  }
  // What Bob makes of one `enc` of a stanza from Alice.
  base::Result<pb::Message> bobReads(const Stanza& e, const std::string& group = {}) {
    // std::get throws unless the content is bytes, so this works only on an `enc` child.
    const auto& b = std::get<base::Bytes>(e.content);
    // A group ciphertext needs the full group id its sender key was processed under. The default
    // empty `group` serves one-to-one children only.
    if (e.attr("type") == kEncGroup) return bob->GroupDecrypt(0, group, aliceAt(), b);
    return bob->Decrypt(0, aliceAt(), e.attr("type"), b);
  }

  // Declared before the contacts so that it is destroyed after them: each Contact keeps a
  // reference to it.
  AccountBook book;
  std::shared_ptr<Contact> alice, bob;
};

TEST_F(PeersTest, PreKeyMessagesUntilAnsweredThenNormalMessagesOnTheSameChain) {
  // The starting count for the checks below: 3 now, 2 after the first message, and still 2 after
  // the second.
  ASSERT_EQ(book.PreKeyCount(bobAt()), 3);
  auto first = alice->Encrypt(0, bobAt(), PadMessage(base::toBytes(text("one").SerializeAsString())));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->type, kEncPreKey);
  EXPECT_EQ(book.PreKeyCount(bobAt()), 2);  // the bundle fetch took one one-time prekey
  auto got = bobReads(*first);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->conversation(), "one");

  // Still unanswered: another prekey message of the same session, no second fetch.
  auto second = alice->Encrypt(0, bobAt(), PadMessage(base::toBytes(text("two").SerializeAsString())));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, kEncPreKey);
  // The base key identifies the session, so equal keys show that the second message did not build
  // a new one.
  EXPECT_EQ(second->baseKey, first->baseKey);
  EXPECT_EQ(book.PreKeyCount(bobAt()), 2);
  ASSERT_TRUE(bobReads(*second));

  // A base key of another session leaves the flag alone; the right one clears it.
  EXPECT_FALSE(alice->MarkAnswered(0, bobAt(), bytes({5, 1, 2, 3})));
  // Uses the base key that Encrypt returned with the first message, the way a receipt for that
  // message would be matched to its session.
  EXPECT_TRUE(alice->MarkAnswered(0, bobAt(), first->baseKey));
  auto third = alice->Encrypt(0, bobAt(), PadMessage(base::toBytes(text("three").SerializeAsString())));
  ASSERT_TRUE(third);
  // Once the session is answered the type changes, but Bob can still read the message because his
  // session dates from the first prekey message.
  EXPECT_EQ(third->type, kEncNormal);
  got = bobReads(*third);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->conversation(), "three");

  // The same message again: its keys are used up.
  auto again = bobReads(*third);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrSignalOldCounter)) << again.error().text();
}

TEST_F(PeersTest, GroupMessagesNeedTheSenderKeyFirst) {
  const std::string group = "120363000000000001@g.us";
  // Taken before anything is encrypted, so it covers the chain from its start and can open the
  // message made next.
  auto skdm = alice->SenderKeyDistribution(0, group);
  ASSERT_TRUE(skdm) << skdm.error().text();
  auto ct = alice->GroupEncrypt(0, group, PadMessage(base::toBytes(text("hi all").SerializeAsString())));
  ASSERT_TRUE(ct) << ct.error().text();
  // Bob has no sender key yet. The failed try uses nothing up: the same ciphertext opens below
  // once the distribution is processed.
  auto early = bob->GroupDecrypt(0, group, aliceAt(), *ct);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(kErrSignalNoSenderKey)) << early.error().text();

  ASSERT_TRUE(bob->ProcessSenderKeyDistribution(0, group, aliceAt(), *skdm));
  auto got = bob->GroupDecrypt(0, group, aliceAt(), *ct);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->conversation(), "hi all");

  // A distribution made after a message cannot open that message: the chain moved on.
  auto late = alice->GroupEncrypt(0, group, PadMessage(base::toBytes(text("again").SerializeAsString())));
  ASSERT_TRUE(late);
  auto once = bob->GroupDecrypt(0, group, aliceAt(), *late);
  ASSERT_TRUE(once) << once.error().text();
  // The first read used up this message's key, so the same ciphertext is now refused as an old
  // counter and not as corrupt.
  auto twice = bob->GroupDecrypt(0, group, aliceAt(), *late);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kErrSignalOldCounter)) << twice.error().text();
}

TEST_F(PeersTest, ReinstallGivesANewIdentityAndAFreshPreKeySession) {
  auto before = alice->IdentityKey(0);
  auto regBefore = alice->RegistrationId(0);
  ASSERT_TRUE(before && regBefore);
  auto ct = alice->Encrypt(0, bobAt(), PadMessage(base::toBytes(text("old").SerializeAsString())));
  // Bob has to read this one, so that he holds a session and Alice's old identity when the new one
  // arrives.
  ASSERT_TRUE(ct && bobReads(*ct));
  // No base key is given, so the current session is meant. With it answered, a further message
  // would be a "msg", and the prekey message after the reinstall can only come from the lost
  // session.
  ASSERT_TRUE(alice->MarkAnswered(0, bobAt()));
  // The first call returns true and records Bob, the second returns false, so the whole is false.
  // The recorded entry is what makes the check after the reinstall meaningful.
  EXPECT_FALSE(alice->FirstInGroup(0, "g", bobAt()) && alice->FirstInGroup(0, "g", bobAt()));

  ASSERT_TRUE(alice->Reinstall(0));
  auto after = alice->IdentityKey(0);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  EXPECT_NE(*alice->RegistrationId(0), *regBefore);
  // The book must hand out the new key, or others would build sessions that the reinstalled device
  // cannot read.
  EXPECT_EQ(book.Keys(alice->Address(0))->identity, *after);  // published in place of the old
  EXPECT_FALSE(alice->HasSession(0, bobAt()));
  EXPECT_TRUE(alice->FirstInGroup(0, "g", bobAt()));  // its sender keys went with it

  auto fresh = alice->Encrypt(0, bobAt(), PadMessage(base::toBytes(text("new").SerializeAsString())));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->type, kEncPreKey);
  // Bob still held the old identity for this address; the prekey message brings the new one and he
  // opens it without any step in between.
  auto got = bobReads(*fresh);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->conversation(), "new");
}

TEST_F(PeersTest, DirectStanzaNamesTheSenderInEachAddressForm) {
  struct Case {
    AddressForm form;
    bool withAlt;
    std::string from, senderLID, senderPN, mode;
  };
  const Case cases[] = {
      {AddressForm::kPN, true, "21355500009:2@s.whatsapp.net", "900009@lid", "", ""},
      {AddressForm::kPN, false, "21355500009:2@s.whatsapp.net", "", "", ""},
      {AddressForm::kLID, true, "900009:2@lid", "", "21355500009@s.whatsapp.net", "lid"},
      {AddressForm::kHostedPN, true, "21355500009:2@hosted", "900009@lid", "", ""},
      {AddressForm::kHostedLID, true, "900009:2@hosted.lid", "", "21355500009@s.whatsapp.net", "lid"},
  };
  // Device 2 must exist because it is the sender below; its non-zero number shows where the device
  // part is written and where it is left out.
  auto multi = Contact::Create(
      book, {.phone = "21355500009", .lid = "900009", .devices = {0, 2}, .pushName = "Multi"});
  ASSERT_TRUE(multi) << multi.error().text();
  for (const auto& c : cases) {
    auto built = BuildDirectMessage(*multi, bobReceiver(), text("x"),
                                    {.device = 2, .from = c.form, .withAlt = c.withAlt,
                                     .id = "ID1", .t = 1700000000});
    ASSERT_TRUE(built) << built.error().text();
    const Stanza& s = built->stanza;
    EXPECT_EQ(s.attr("from"), c.from);
    EXPECT_EQ(s.attr("sender_lid"), c.senderLID);
    EXPECT_EQ(s.attr("sender_pn"), c.senderPN);
    EXPECT_EQ(s.attr("addressing_mode"), c.mode);
    EXPECT_EQ(s.attr("id"), "ID1");
    EXPECT_EQ(s.attr("t"), "1700000000");
    EXPECT_EQ(s.attr("notify"), "Multi");
    // No extra children were asked for, so the single `enc` is all there is.
    ASSERT_EQ(s.children().size(), 1u);
    EXPECT_EQ(s.children()[0].attr("v"), "2");
  }
}

TEST_F(PeersTest, EachFaultBreaksWhatItNames) {
  struct Case {
    const char* name;
    SendOptions options;
    std::vector<std::string> types;  // of the `enc` children
    // For each `enc`: the error Bob gets, or none when it decrypts to the text.
    std::vector<std::optional<base::Error>> errors;
  };
  // A marker for the table, never returned by the code under test: the decoding failure has no
  // sentinel to match, so the loop recognises this entry by its text and proves the failure by
  // elimination.
  const base::Error kNotAMessage = base::Error::Sentinel("decodes as no Message");
  std::vector<Case> cases;
  cases.push_back({"none", {}, {"pkmsg"}, {std::nullopt}});
  cases.push_back({"corrupt", {.fault = MessageFault::kCorruptCiphertext}, {"pkmsg"},
                   {kErrSignalInvalidMessage}});
  cases.push_back({"bad padding", {.fault = MessageFault::kBadPadding}, {"pkmsg"}, {kErrBadPadding}});
  cases.push_back({"not protobuf", {.fault = MessageFault::kNotProtobuf}, {"pkmsg"}, {kNotAMessage}});
  // Sent as "msg" although Bob, just reinstalled, never saw the prekey message that would have
  // opened the session.
  cases.push_back({"msg without session", {.fault = MessageFault::kMsgWithoutSession}, {"msg"},
                   {kErrSignalNoSession}});
  // Both are "pkmsg" because the session is still unanswered when the second is encrypted. The
  // first must stay readable beside the broken one.
  cases.push_back({"second fails", {.fault = MessageFault::kSecondEncFails}, {"pkmsg", "pkmsg"},
                   {std::nullopt, kErrSignalInvalidMessage}});
  cases.push_back({"unknown type", {.encType = "frobmsg"}, {"frobmsg"}, {kErrSignalUnknownEncType}});
  cases.push_back({"no enc", {.fault = MessageFault::kNoEnc}, {}, {}});
  for (auto& c : cases) {
    // A fresh receiver each time, so no case sees another's session.
    ASSERT_TRUE(bob->Reinstall(0));
    // Alice is reset too, or she would go on using a session with the Bob of the case before.
    ASSERT_TRUE(alice->Reinstall(0));
    // Set for all cases, to check that the retry count goes on the content `enc` alone and not on
    // a second one.
    c.options.retryCount = 2;
    auto built = BuildDirectMessage(alice, bobReceiver(), text("payload"), c.options);
    ASSERT_TRUE(built) << c.name << ": " << built.error().text();
    const auto encs = built->stanza.children();
    // For the case without `enc` this is the whole check, as the loop below does not run. It also
    // guards the indexing into types and errors.
    ASSERT_EQ(encs.size(), c.types.size()) << c.name;
    for (std::size_t i = 0; i < encs.size(); ++i) {
      EXPECT_EQ(encs[i].attr("type"), c.types[i]) << c.name;
      EXPECT_EQ(encs[i].attr("count"), i == 0 ? "2" : "") << c.name;
      auto got = bobReads(encs[i]);
      if (!c.errors[i]) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->conversation(), "payload") << c.name;
      } else if (c.errors[i]->text() == kNotAMessage.text()) {
        // Reading must fail, yet neither for its padding nor for its Signal message, which leaves
        // the protobuf decoding.
        ASSERT_FALSE(got) << c.name;
        EXPECT_FALSE(got.error().Is(kErrBadPadding)) << c.name << ": " << got.error().text();
        EXPECT_FALSE(got.error().Is(kErrSignalInvalidMessage)) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().Is(*c.errors[i])) << c.name << ": " << got.error().text();
      }
    }
  }
}

TEST_F(PeersTest, FirstGroupMessageCarriesTheSenderKeyLaterOnesOnlyTheGroupMessage) {
  const std::string group = "120363000000000002";
  const std::string groupID = group + "@g.us";
  auto first = BuildGroupMessage(group, alice, bobReceiver(), text("first"),
                                 {.from = AddressForm::kLID});
  ASSERT_TRUE(first) << first.error().text();
  const Stanza& s = first->stanza;
  EXPECT_EQ(s.attr("from"), groupID);
  EXPECT_EQ(s.attr("participant"), "900001@lid");
  EXPECT_EQ(s.attr("participant_pn"), "21355500001@s.whatsapp.net");
  EXPECT_EQ(s.attr("addressing_mode"), "lid");
  ASSERT_EQ(s.children().size(), 2u);
  EXPECT_EQ(s.children()[0].attr("type"), "pkmsg");
  EXPECT_EQ(s.children()[1].attr("type"), "skmsg");
  // The order a receiver has to follow: open the one-to-one carrier, process the sender key inside
  // it, and only then read the group message.
  auto carrier = bobReads(s.children()[0]);
  ASSERT_TRUE(carrier) << carrier.error().text();
  ASSERT_TRUE(carrier->has_senderkeydistributionmessage());
  EXPECT_EQ(carrier->senderkeydistributionmessage().groupid(), groupID);
  const auto& skdm = carrier->senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
  // Processed under Alice's LID address and the full group id, the same pair that bobReads passes
  // to GroupDecrypt.
  ASSERT_TRUE(bob->ProcessSenderKeyDistribution(0, groupID, aliceAt(), base::toBytes(skdm)));
  auto got = bobReads(s.children()[1], groupID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->conversation(), "first");

  // With default options Alice now speaks under her phone number, so `participant` and its
  // alternate swap places. Bob still reads the message with the key stored under her LID, since
  // the address form does not change the sender key's name.
  auto later = BuildGroupMessage(group, alice, bobReceiver(), text("later"), {});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->stanza.attr("participant"), "21355500001@s.whatsapp.net");
  EXPECT_EQ(later->stanza.attr("participant_lid"), "900001@lid");
  EXPECT_EQ(later->stanza.attr("addressing_mode"), "pn");
  // The first send recorded that this device's key went to Bob, so only the group message is left.
  ASSERT_EQ(later->stanza.children().size(), 1u);
  got = bobReads(later->stanza.children()[0], groupID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->conversation(), "later");

  auto status = BuildGroupMessage("", alice, bobReceiver(), text("story"), {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->stanza.attr("from"), "status@broadcast");
  EXPECT_EQ(status->stanza.children().size(), 2u);  // a new "group": its key goes along
}

TEST_F(PeersTest, PhoneCopiesWrapTheMessageForItsDestination) {
  // The owner's account with a companion; its phone is a peer keyed by the account's identity.
  auto companion = book.Provision({.phone = "21355500050", .device = 4});
  ASSERT_TRUE(companion) << companion.error().text();
  // Works only after the account has been provisioned, because the phone takes its identity from
  // it.
  auto phone = Contact::CreatePhone(book, "21355500050");
  ASSERT_TRUE(phone) << phone.error().text();
  const CurveKey phoneIdentity = *(*phone)->IdentityKey(0);
  // The phone's identity must equal the account key its companion was given. The key is copied
  // into Bytes because the two are held in different types.
  EXPECT_EQ(base::Bytes(phoneIdentity.begin(), phoneIdentity.end()),
            companion->accountSignatureKey);
  EXPECT_FALSE(book.Knows(21355500050, 0));  // the phone does not log in here
  EXPECT_TRUE(book.Knows(21355500050, 4));
  ASSERT_EQ(book.Companions().size(), 1u);  // contacts' devices are no companions

  // Alice's number as the chat, received by Bob's device 0 standing in for the companion.
  auto built = BuildFromPhone(*phone, bobReceiver(), alice->Address(0), text("from phone"),
                              {.recipientAlt = aliceAt()});
  ASSERT_TRUE(built) << built.error().text();
  // `from` is the owner's own number and `recipient` the chat, so a copy does not look like a
  // message from Alice.
  EXPECT_EQ(built->stanza.attr("from"), "21355500050@s.whatsapp.net");
  EXPECT_EQ(built->stanza.attr("recipient"), "21355500001@s.whatsapp.net");
  EXPECT_EQ(built->stanza.attr("peer_recipient_lid"), "900001@lid");
  // Empty although withAlt is on by default: a copy names the other address of the chat, not that
  // of the sender.
  EXPECT_EQ(built->stanza.attr("sender_lid"), "");
  const auto& e = built->stanza.children()[0];
  // The phone's session with Bob is kept under its LID, although the stanza gives its phone
  // number.
  auto got = bob->Decrypt(0, (*phone)->Address(0, AddressForm::kLID), e.attr("type"),
                          std::get<base::Bytes>(e.content));
  ASSERT_TRUE(got) << got.error().text();
  // The chat is repeated inside the encrypted part, and the message proper sits one level down in
  // the wrapper.
  EXPECT_EQ(got->devicesentmessage().destinationjid(), "21355500001@s.whatsapp.net");
  EXPECT_EQ(got->devicesentmessage().message().conversation(), "from phone");
}

TEST(PeerStanzasTest, NewsletterPostIsPlainWithItsMeta) {
  pb::Message m;
  m.set_conversation("news");
  // Needs no contact or account book, since a post carries no ciphertext and no session.
  const Stanza s = BuildNewsletterPost("120363999", m, {.id = "N1", .serverId = 77, .t = 5,
                                                         .editTimeMs = 1700000000123,
                                                         .originalTime = 1699999999});
  EXPECT_EQ(s.attr("from"), "120363999@newsletter");
  EXPECT_EQ(s.attr("server_id"), "77");
  EXPECT_EQ(s.attr("id"), "N1");
  const Stanza* plaintext = s.child("plaintext");
  ASSERT_NE(plaintext, nullptr);
  pb::Message back;
  const auto& b = std::get<base::Bytes>(plaintext->content);
  // Parsed as it stands, without UnpadMessage: the plain content has no padding.
  ASSERT_TRUE(back.ParseFromArray(b.data(), static_cast<int>(b.size())));
  EXPECT_EQ(back.conversation(), "news");
  ASSERT_NE(s.child("meta"), nullptr);
  // The two times have different units: the edit time is in milliseconds, the original time in
  // seconds.
  EXPECT_EQ(s.child("meta")->attr("msg_edit_t"), "1700000000123");
  EXPECT_EQ(s.child("meta")->attr("original_msg_t"), "1699999999");
  // With neither time set there must be no `meta` at all, rather than one filled with zeros.
  EXPECT_EQ(BuildNewsletterPost("1", m, {}).child("meta"), nullptr);
}

}  // namespace
}  // namespace velkor::sim::wa

// Receiving on its own: the attributes of every address form, unwrapping, receipt stanzas, and
// the decrypted-event buffer that keeps a message from being shown twice. The sender here is a
// second device on the client's own Signal binding; the stand-in's peers are met in the cross
// tests.
#include "corvane/message/receiver.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "corvane/binary/attrs.h"
#include "corvane/message/padding.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/two_peers.h"

namespace corvane::message {
namespace {

// Parses an address literal. The result is dereferenced unchecked, so only text known to parse
// belongs here.
JID jid(std::string_view text) { return *ParseJID(text); }

// The own account under both of its addresses, device 5 each time. The cases treat a sender as own
// by its user part alone: 9000:7@lid is another device and still counts as the own account.
const OwnAddresses kOwn{.PN = *ParseJID("1000:5@s.whatsapp.net"), .LID = *ParseJID("9000:5@lid")};

// Without children Content is left unset, so the node has no content at all rather than an empty
// list.
Node stanza(AttrMap attrs, std::vector<Node> children = {}) {
  Node n{.Tag = "message", .Attrs = std::move(attrs)};
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

// ---- attributes ----

TEST(ParseMessageInfo, AddressForms) {
  // `want` is compared as a whole, so every field a case leaves out is also asserted to hold its
  // default; a flag set by mistake fails the case.
  struct Case {
    const char* name;
    Node node;
    MessageSource want;
  };
  const Case cases[] = {
      {"phone number sender with a LID alternate (device copied)",
       stanza({{"from", jid("123:2@s.whatsapp.net")}, {"sender_lid", jid("456@lid")}}),
       {.Chat = jid("123@s.whatsapp.net"),
        .Sender = jid("123:2@s.whatsapp.net"),
        .SenderAlt = jid("456:2@lid")}},
      {"LID sender with its phone number",
       stanza({{"from", jid("456:3@lid")},
               {"sender_pn", jid("123@s.whatsapp.net")},
               {"addressing_mode", std::string("lid")}}),
       {.Chat = jid("456@lid"),
        .Sender = jid("456:3@lid"),
        .AddressingMode = "lid",
        .SenderAlt = jid("123:3@s.whatsapp.net")}},
      {"hosted sender speaks as the plain account",
       stanza({{"from", jid("123:99@hosted")}}),
       {.Chat = jid("123@s.whatsapp.net"), .Sender = jid("123:99@s.whatsapp.net")}},
      {"own phone with a recipient",
       stanza({{"from", jid("1000@s.whatsapp.net")},
               {"recipient", jid("123@s.whatsapp.net")},
               {"peer_recipient_lid", jid("456@lid")}}),
       {.Chat = jid("123@s.whatsapp.net"),
        .Sender = jid("1000@s.whatsapp.net"),
        .IsFromMe = true,
        .RecipientAlt = jid("456@lid")}},
      {"own device without a recipient: the own chat",
       stanza({{"from", jid("9000:7@lid")}}),
       {.Chat = jid("9000@lid"), .Sender = jid("9000:7@lid"), .IsFromMe = true}},
      {"group with the participant's phone number",
       stanza({{"from", jid("120363@g.us")},
               {"participant", jid("456:1@lid")},
               {"participant_pn", jid("123@s.whatsapp.net")},
               {"addressing_mode", std::string("lid")}}),
       {.Chat = jid("120363@g.us"),
        .Sender = jid("456:1@lid"),
        .IsGroup = true,
        .AddressingMode = "lid",
        .SenderAlt = jid("123:1@s.whatsapp.net")}},
      {"participant_lid is not taken in lid addressing",
       stanza({{"from", jid("120363@g.us")},
               {"participant", jid("456:1@lid")},
               {"participant_lid", jid("457@lid")},
               {"addressing_mode", std::string("lid")}}),
       {.Chat = jid("120363@g.us"),
        .Sender = jid("456:1@lid"),
        .IsGroup = true,
        .AddressingMode = "lid"}},
      {"status post",
       stanza({{"from", jid("status@broadcast")}, {"participant", jid("123@s.whatsapp.net")}}),
       {.Chat = jid("status@broadcast"), .Sender = jid("123@s.whatsapp.net"), .IsGroup = true}},
      {"own broadcast list message with its recipients",
       stanza({{"from", jid("777@broadcast")},
               {"participant", jid("1000:5@s.whatsapp.net")},
               {"recipient", jid("1000@s.whatsapp.net")}},
              {Node{.Tag = "participants",
                    .Content = std::vector<Node>{
                        Node{.Tag = "to",
                             .Attrs = {{"jid", jid("456@lid")},
                                       {"peer_recipient_pn", jid("123@s.whatsapp.net")}}},
                        Node{.Tag = "to",
                             .Attrs = {{"jid", jid("124@s.whatsapp.net")},
                                       {"peer_recipient_lid", jid("458@lid")}}}}}}),
       {.Chat = jid("777@broadcast"),
        .Sender = jid("1000:5@s.whatsapp.net"),
        .IsFromMe = true,
        .IsGroup = true,
        .BroadcastListOwner = jid("1000@s.whatsapp.net"),
        .BroadcastRecipients = {{jid("456@lid"), jid("123@s.whatsapp.net")},
                                {jid("458@lid"), jid("124@s.whatsapp.net")}}}},
      {"newsletter",
       stanza({{"from", jid("555@newsletter")}}),
       {.Chat = jid("555@newsletter"), .Sender = jid("555@newsletter")}},
      {"bot answering in a chat",
       stanza({{"from", jid("867051314767696@bot")}},
              {Node{.Tag = "meta", .Attrs = {{"target_chat_jid", jid("123:4@s.whatsapp.net")}}}}),
       {.Chat = jid("123@s.whatsapp.net"), .Sender = jid("867051314767696@bot")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so each node is copied before the id and time are added. The cases then
    // list only what bears on addressing, yet still carry the two attributes without which parsing
    // fails.
    Node n = c.node;
    n.Attrs["id"] = std::string("ABC");
    n.Attrs["t"] = std::string("1700000000");
    auto info = ParseMessageInfo(n, kOwn, nullptr);
    ASSERT_TRUE(info) << info.error().text();
    // Only the addressing part of the info is compared with the case; the id and the timestamp are
    // checked on their own below.
    EXPECT_EQ(static_cast<const MessageSource&>(*info), c.want);
    EXPECT_EQ(info->ID, "ABC");
    EXPECT_EQ(info->Timestamp.unix(), 1700000000);
  }
}

TEST(ParseMessageInfo, FailuresAndOptionalChildren) {
  // Carries neither id nor t. It is used again further down with empty own addresses, to show
  // which failure is reported then.
  const Node missing = stanza({{"from", jid("123@s.whatsapp.net")}});
  auto failed = ParseMessageInfo(missing, kOwn, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("id"), std::string::npos) << failed.error().text();
  EXPECT_NE(failed.error().text().find("t"), std::string::npos);

  // The id and the time are present here, so the absent participant is the one thing left that can
  // make parsing fail.
  const Node group = stanza({{"from", jid("120363@g.us")}, {"id", std::string("A")},
                             {"t", std::string("1")}});
  EXPECT_FALSE(ParseMessageInfo(group, kOwn, nullptr)) << "a group message names its sender";

  // The stanza still lacks its id and time, but the error is the one for an unpaired device:
  // having no own address takes precedence over bad attributes.
  auto unpaired = ParseMessageInfo(missing, OwnAddresses{}, nullptr);
  ASSERT_FALSE(unpaired);
  EXPECT_TRUE(unpaired.error().Is(kErrNoDeviceJID));

  // Broken bot, meta and verified_name children are skipped; media type and the rest are read.
  const Node rich = stanza(
      {{"from", jid("123@s.whatsapp.net")},
       {"id", std::string("B")},
       {"t", std::string("5")},
       {"notify", std::string("Amina")},
       {"category", std::string("peer")},
       {"type", std::string("media")},
       {"server_id", std::string("77")}},
      {Node{.Tag = "bot", .Attrs = {{"edit", std::string("last")}}},  // no target: broken
       Node{.Tag = "meta", .Attrs = {{"target_id", std::string("T1")},
                                     {"deprecated_lid_session", std::string("true")}}},
       Node{.Tag = "verified_name", .Attrs = {{"verified_level", std::string("high")}}},
       Node{.Tag = "multicast"},
       Node{.Tag = "enc", .Attrs = {{"mediatype", std::string("image")}}}});
  auto info = ParseMessageInfo(rich, kOwn, nullptr);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->PushName, "Amina");
  EXPECT_EQ(info->Category, "peer");
  EXPECT_EQ(info->Type, "media");
  EXPECT_EQ(info->ServerID, 77);
  // The media type comes from the enc child, not from the stanza's own attributes, whose type only
  // says "media".
  EXPECT_EQ(info->MediaType, "image");
  EXPECT_TRUE(info->Multicast);
  // The bot child says edit=last without naming a target. Parsing the stanza succeeds all the same
  // and the target stays empty; a broken optional child must not cost the user the message.
  EXPECT_EQ(info->BotInfo.EditTargetID, "");
  // The meta child stands right after the broken bot child and is still read, so one bad child
  // does not end the walk over its siblings.
  EXPECT_EQ(info->MetaInfo.TargetID, "T1");
  EXPECT_EQ(info->MetaInfo.DeprecatedLIDSession, true);
  // The child has a level but no content to read a name from, so the field stays unset instead of
  // holding an empty value.
  EXPECT_FALSE(info->VerifiedName.has_value());
}

// ---- unwrapping ----

TEST(Unwrap, WrappersComeOffInOrder) {
  proto::Message image;
  image.mutable_imagemessage()->set_caption("look");

  proto::Message viewOnce;
  *viewOnce.mutable_viewoncemessagev2()->mutable_message() = image;

  proto::Message fromPhone;  // the phone's copy of a disappearing message
  fromPhone.mutable_devicesentmessage()->set_destinationjid("123@s.whatsapp.net");
  fromPhone.mutable_devicesentmessage()->set_phash("2:abc");
  proto::Message ephemeral;
  ephemeral.mutable_ephemeralmessage()->mutable_message()->set_conversation("bye");
  *fromPhone.mutable_devicesentmessage()->mutable_message() = ephemeral;
  // The secret sits on the outer message, beside the device-sent wrapper and not inside it. Taking
  // the wrapper off would lose it unless it is carried into the inner message, which the case
  // below checks.
  fromPhone.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));

  proto::Message emptyWrapper;  // a wrapper without content counts for nothing
  // Calling the mutable accessor is enough to mark the wrapper as present, while its inner message
  // stays absent. Unwrapping therefore has to test for the inner message, not just for the
  // wrapper.
  emptyWrapper.mutable_ephemeralmessage();

  proto::Message edit;
  edit.mutable_editedmessage()->mutable_message()->set_conversation("fixed");

  // Each case brings its own check because the wrappers set different flags and leave their
  // content in different fields.
  struct Case {
    const char* name;
    proto::Message raw;
    std::function<void(const events::Message&)> check;
  };
  const Case cases[] = {
      {"view once v2 image", viewOnce,
       [](const events::Message& e) {
         EXPECT_EQ(e.Message->imagemessage().caption(), "look");
         // A version 2 wrapper sets the general view-once flag as well as its own, so code that
         // only asks whether a message is view once need not know the versions.
         EXPECT_TRUE(e.IsViewOnce);
         EXPECT_TRUE(e.IsViewOnceV2);
         EXPECT_FALSE(e.IsViewOnceV2Extension);
         EXPECT_FALSE(e.IsEphemeral);
       }},
      {"device sent, then ephemeral; the context info is carried in", fromPhone,
       [](const events::Message& e) {
         EXPECT_EQ(e.Message->conversation(), "bye");
         EXPECT_TRUE(e.IsEphemeral);
         // The optional is dereferenced on the next lines, so the check must stop here when it is
         // empty. An ASSERT returns from this lambda only, and works in it because the lambda
         // returns nothing.
         ASSERT_TRUE(e.Info.DeviceSentMeta.has_value());
         EXPECT_EQ(e.Info.DeviceSentMeta->DestinationJID, "123@s.whatsapp.net");
         EXPECT_EQ(e.Info.DeviceSentMeta->Phash, "2:abc");
         EXPECT_EQ(e.Message->messagecontextinfo().messagesecret(), std::string(32, 's'));
       }},
      {"empty wrapper", emptyWrapper,
       [](const events::Message& e) {
         EXPECT_FALSE(e.IsEphemeral);
         // This compares pointers, not contents: with nothing to take off, Message shares the
         // object of RawMessage. A change made through one would show in the other.
         EXPECT_EQ(e.Message, e.RawMessage);
       }},
      {"edit", edit,
       [](const events::Message& e) {
         EXPECT_TRUE(e.IsEdit);
         EXPECT_EQ(e.Message->conversation(), "fixed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh copy on the heap, since Unwrap works on the event's shared message
    // and the table is const.
    events::Message evt{.RawMessage = std::make_shared<proto::Message>(c.raw)};
    Unwrap(evt);
    // The checks dereference Message at once, so a null one has to end the test here.
    ASSERT_NE(evt.Message, nullptr);
    c.check(evt);
  }
}

// ---- the receiver with a real device ----

// The client as the receiver sees it: sent stanzas and events are kept; tasks run inline.
class FakeClient final : public ClientPort {
 public:
  explicit FakeClient(std::shared_ptr<Device> d) : device_(std::move(d)) {}
  std::shared_ptr<Device> device() override { return device_; }
  std::shared_ptr<Logger> log() override { return noopLogger(); }
  // A fixed clock, equal to the t attribute that textStanza writes, so those messages have an age
  // of zero whenever the test is run.
  base::Time now() override { return base::Time::FromUnix(1'700'000'000); }
  base::Context backgroundContext() override { return base::Context::Background(); }
  base::Status SendNode(const base::Context&, const Node& node) override {
    base::MutexLock lock(mu_);
    sent_.push_back(node);
    return {};
  }
  // The result is true when a handler failed. The event is recorded in either case, so a test can
  // see that it was delivered even though its handling counts as failed.
  bool DispatchEvent(const Event& event) override {
    {
      base::MutexLock lock(mu_);
      events_.push_back(event);
    }
    return failHandler_;
  }
  // The task has finished when this returns, so tests can look at sent stanzas and events without
  // waiting. A task must not be started while holding a lock that it takes itself.
  bool spawn(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool isActive() override { return active_; }

  // Empties the record, so each call gives only what was sent since the last one. The tests rely
  // on this to count the stanzas of a single delivery.
  std::vector<Node> takeSent() {
    base::MutexLock lock(mu_);
    return std::exchange(sent_, {});
  }
  // Removes and returns the events of type T in the order they came. Events of other types are put
  // back in their order, so asking for one type loses nothing that a later call for another type
  // would want.
  template <class T>
  std::vector<T> take() {
    base::MutexLock lock(mu_);
    std::vector<T> out;
    std::vector<Event> rest;
    for (auto& e : events_) {
      if (auto* t = std::get_if<T>(&e)) {
        out.push_back(*t);
      } else {
        rest.push_back(e);
      }
    }
    events_ = std::move(rest);
    return out;
  }

  // Both switches are plain fields that a test flips between deliveries; with tasks run inline
  // nothing else is reading them at that moment.
  bool failHandler_ = false;
  bool active_ = false;

 private:
  std::shared_ptr<Device> device_;
  base::Mutex mu_;
  std::vector<Node> sent_ GUARDED_BY(mu_);
  std::vector<Event> events_ GUARDED_BY(mu_);
};

// Sets up two devices: the client under test on a database in a directory, and a sender held in
// memory that already has a session towards the client. Tests build ciphertexts with the sender
// and hand them to the receiver as stanzas.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = corvane::testing::DeviceDB::Open(dir, jid("1000:5@s.whatsapp.net"));
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    auto sender = corvane::testing::NewMemoryDevice(kSender);
    ASSERT_TRUE(sender) << sender.error().text();
    sender_ = *sender;
    // The sender processes the client's key bundle directly, in place of fetching it from a
    // server. This must come before the first textStanza, which needs the session to encrypt.
    auto bundle = corvane::testing::BundleOf(*db_.device);
    ASSERT_TRUE(bundle) << bundle.error().text();
    ASSERT_TRUE(signal::ProcessBundle(base::Context::Background(), *sender_,
                                      db_.device->ID->SignalAddress(), *bundle));
    client_ = std::make_unique<FakeClient>(db_.device);
    // The receiver keeps a reference to the client, not a share in it, so the client is made first
    // and must outlive it.
    receiver_ = std::make_unique<Receiver>(*client_);
    // Set before the first stanza is handled, so acknowledgements and receipts are on record by
    // the time a handler returns.
    receiver_->SynchronousAck = true;
  }

  // A one-to-one message stanza from the sender carrying `text`.
  Node textStanza(const std::string& id, const std::string& text) {
    proto::Message m;
    m.set_conversation(text);
    // The receiver strips padding after decrypting, so the sender has to add it before encrypting.
    auto padded = PadPlaintext(base::toBytes(m.SerializeAsString()));
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(padded);
    // Encrypting advances the sender's session, so a second call with the same arguments gives a
    // different ciphertext. A test of redelivery must keep the node and pass it again instead of
    // building it anew.
    auto ct = signal::Encrypt(base::Context::Background(), *sender_,
                              db_.device->ID->SignalAddress(), *padded);
    EXPECT_TRUE(ct) << ct.error().text();
    return stanza({{"from", kSender}, {"id", id}, {"t", std::string("1700000000")},
                   {"type", std::string("text")}},
                  {Node{.Tag = "enc",
                        .Attrs = {{"v", std::string("2")},
                                  {"type", std::string(ct->Type == signal::MessageType::kPreKey
                                                           ? "pkmsg"
                                                           : "msg")}},
                        .Content = ct->Data}});
  }

  const JID kSender = jid("123:2@s.whatsapp.net");
  // Members are destroyed in reverse order, which matters here: the receiver goes before the
  // client it refers to, and the database before its directory. Keep that order when adding
  // fields.
  corvane::testing::DeviceDir dir;
  corvane::testing::DeviceDB db_;
  std::shared_ptr<Device> sender_;
  std::unique_ptr<FakeClient> client_;
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ReceiverTest, AFailedHandlerGetsTheMessageAgainOnRedeliveryAndThenNeverAgain) {
  // This one node is delivered three times. Between deliveries only the two switches of the fake
  // client change, so the differing outcomes come from them and from what the receiver kept in the
  // database.
  const Node first = textStanza("M1", "salam");
  client_->failHandler_ = true;
  receiver_->HandleEncryptedMessage(base::Context::Background(), first);
  // The event did reach the handler; only its handling failed.
  EXPECT_EQ(client_->take<events::Message>().size(), 1u);
  EXPECT_TRUE(client_->takeSent().empty()) << "no ack and no receipt: the server sends it again";

  // The Signal message was consumed; the plaintext kept with it serves the redelivery.
  client_->failHandler_ = false;
  receiver_->HandleEncryptedMessage(base::Context::Background(), first);
  auto again = client_->take<events::Message>();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Message->conversation(), "salam");
  auto sent = client_->takeSent();
  // A handled message is answered by a single receipt, with no separate ack beside it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Tag, "receipt");
  EXPECT_EQ(sent[0].AttrGetter().OptionalString("type"), "inactive");

  // Handled once: a third delivery is only receipted.
  client_->active_ = true;
  receiver_->HandleEncryptedMessage(base::Context::Background(), first);
  // The plaintext was dropped once the handler had succeeded, so there is nothing left to show,
  // but the server must still be answered or it would go on redelivering.
  EXPECT_TRUE(client_->take<events::Message>().empty());
  sent = client_->takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Tag, "receipt");
  EXPECT_FALSE(sent[0].Attrs.contains("type")) << "an active client sends plain receipts";
}

TEST_F(ReceiverTest, ReceiptStanzas) {
  struct Case {
    const char* name;
    Node node;
    std::vector<std::vector<std::string>> ids;  // per Receipt event
    // Runs parallel to `ids`: entry i holds the type of event i, so both lists need the same
    // length.
    std::vector<std::string> types;
    int ackError;
  };
  auto receipt = [](AttrMap attrs, std::vector<Node> children = {}) {
    Node n{.Tag = "receipt", .Attrs = std::move(attrs)};
    if (!children.empty()) n.Content = std::move(children);
    return n;
  };
  // The stanza's own id comes before those of its list: A, then B and C, all in one event. In a
  // grouped receipt the message id is the key of the participants node, so two good users give two
  // events for K. The type "delivery" is reported as the empty string. The third user has a time
  // but no jid and is left out without turning the ack into an error, whereas a stanza that cannot
  // be read as a whole gives no event and the unparsable code.
  const Case cases[] = {
      {"read receipt with a list",
       receipt({{"from", jid("123@s.whatsapp.net")}, {"id", std::string("A")},
                {"t", std::string("9")}, {"type", std::string("read")}},
               {Node{.Tag = "list",
                     .Content = std::vector<Node>{Node{.Tag = "item", .Attrs = {{"id", std::string("B")}}},
                                                  Node{.Tag = "item", .Attrs = {{"id", std::string("C")}}}}}}),
       {{"A", "B", "C"}},
       {"read"},
       0},
      {"grouped receipt, one event per user; a bad user is skipped",
       receipt({{"from", jid("120363@g.us")}, {"t", std::string("9")}},
               {Node{.Tag = "participants",
                     .Attrs = {{"key", std::string("K")}},
                     .Content = std::vector<Node>{
                         Node{.Tag = "user", .Attrs = {{"jid", jid("123@s.whatsapp.net")},
                                                       {"t", std::string("10")},
                                                       {"type", std::string("read")}}},
                         Node{.Tag = "user", .Attrs = {{"jid", jid("124@s.whatsapp.net")},
                                                       {"t", std::string("11")},
                                                       {"type", std::string("delivery")}}},
                         Node{.Tag = "user", .Attrs = {{"t", std::string("12")}}}}}}),
       {{"K"}, {"K"}},
       {"read", ""},
       0},
      {"grouped receipt without participants",
       receipt({{"from", jid("120363@g.us")}, {"t", std::string("9")}}), {}, {}, kAckUnparsable},
      {"receipt without an id", receipt({{"from", jid("123@s.whatsapp.net")}, {"t", std::string("9")}}),
       {}, {}, kAckUnparsable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_->HandleReceipt(base::Context::Background(), c.node);
    auto got = client_->take<events::Receipt>();
    // Must stop on a mismatch, because the loop below indexes the expected lists by the number of
    // events received.
    ASSERT_EQ(got.size(), c.ids.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].MessageIDs, c.ids[i]);
      EXPECT_EQ(got[i].Type, c.types[i]);
    }
    auto sent = client_->takeSent();
    // One ack answers the stanza however many events came of it: two for the grouped receipt, none
    // for the unreadable ones.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Tag, "ack");
    EXPECT_EQ(sent[0].AttrGetter().OptionalString("class"), "receipt");
    EXPECT_EQ(sent[0].AttrGetter().OptionalInt("error"), c.ackError);
  }
}

}  // namespace
}  // namespace corvane::message

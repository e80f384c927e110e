// Sending on its own: message ids, the stanza attributes of each kind of content, and the whole
// send against a fake client whose "server" is the test: the devices of a contact and of the
// own account are second devices on the Signal binding that decrypt what they get.
#include "corvane/message/send.h"

#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/testing/fake_timers.h"
#include "corvane/binary/attrs.h"
#include "corvane/iq/errors.h"
#include "corvane/message/info.h"
#include "corvane/message/padding.h"
#include "corvane/prekeys/prekeys.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/two_peers.h"

namespace corvane::message {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, so it is meant for literals known to be well
// formed. The tests pass it nothing that was built at run time.
JID jid(std::string_view text) { return *ParseJID(text); }

// An attribute of a stanza as its text, whatever kind of value it holds.
std::string attr(const Node& node, const std::string& key) {
  // A missing attribute reads as "", the same as one that is present but empty. Where absence
  // itself is the point, the tests ask with contains() or GetOptionalChildByTag instead.
  auto it = node.Attrs.find(key);
  return it == node.Attrs.end() ? "" : AttrValueText(it->second);
}

TEST(GenerateMessageID, FormAndUniqueness) {
  // One fixed time serves all the ids, so the 100 distinct ids expected below cannot owe their
  // difference to the clock.
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  // regex_match must cover the whole string, so an id is exactly 22 characters: the four of the
  // prefix and 18 upper-case hex digits. Lower-case hex would fail.
  const std::regex form("3EB0[0-9A-F]{18}");
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = GenerateMessageID(jid("213555000111:3@s.whatsapp.net"), now);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u) << "ids made in the same second differ";
  // The own JID is optional. Without one the id still has to come out in the same form.
  EXPECT_TRUE(std::regex_match(GenerateMessageID(std::nullopt, now), form));
}

TEST(StanzaAttributes, TypeMediaTypeAndEdit) {
  // Builds a message inside an expression, which lets each row of the table below stand on its own
  // as an aggregate initializer.
  auto with = [](auto fill) {
    proto::Message m;
    fill(m);
    return m;
  };
  struct Case {
    const char* name;
    proto::Message msg;
    const char* type;
    const char* media;
    const char* edit;
  };
  // An empty media or edit string means that there is no such value for that content. Two pairs of
  // rows differ in a single field: a reaction with text has no edit value while one without text
  // gives "7", and an audio message turns from "audio" into "ptt" by its ptt flag.
  const Case cases[] = {
      {"text", with([](auto& m) { m.set_conversation("hi"); }), "text", "", ""},
      {"link preview", with([](auto& m) { m.mutable_extendedtextmessage()->set_title("t"); }),
       "media", "url", ""},
      {"image", with([](auto& m) { m.mutable_imagemessage(); }), "media", "image", ""},
      {"voice note", with([](auto& m) { m.mutable_audiomessage()->set_ptt(true); }), "media",
       "ptt", ""},
      {"audio", with([](auto& m) { m.mutable_audiomessage(); }), "media", "audio", ""},
      {"gif", with([](auto& m) { m.mutable_videomessage()->set_gifplayback(true); }), "media",
       "gif", ""},
      {"view-once image",
       with([](auto& m) { m.mutable_viewoncemessagev2()->mutable_message()->mutable_imagemessage(); }),
       "media", "image", ""},
      {"contact card", with([](auto& m) { m.mutable_contactmessage(); }), "media", "vcard", ""},
      {"reaction", with([](auto& m) { m.mutable_reactionmessage()->set_text("+"); }), "reaction",
       "", ""},
      {"reaction withdrawn", with([](auto& m) { m.mutable_reactionmessage(); }), "reaction", "",
       "7"},
      {"poll", with([](auto& m) { m.mutable_pollcreationmessage(); }), "poll", "", ""},
      {"own revoke",
       with([](auto& m) {
         // This row and the next differ just in the fromme flag of the key: true gives edit "7",
         // false gives "8". The stanza type stays "text" for both, as it does for an edit.
         m.mutable_protocolmessage()->set_type(proto::ProtocolMessage::REVOKE);
         m.mutable_protocolmessage()->mutable_key()->set_fromme(true);
       }),
       "text", "", "7"},
      {"someone else's revoke",
       with([](auto& m) {
         m.mutable_protocolmessage()->set_type(proto::ProtocolMessage::REVOKE);
         m.mutable_protocolmessage()->mutable_key()->set_fromme(false);
       }),
       "text", "", "8"},
      {"edit",
       with([](auto& m) {
         // An edit is a protocol message as well, so the edit value has to come from its type and
         // not from the mere presence of a protocol message: MESSAGE_EDIT gives "1" where REVOKE
         // gives "7" or "8".
         m.mutable_protocolmessage()->set_type(proto::ProtocolMessage::MESSAGE_EDIT);
         m.mutable_protocolmessage()->mutable_key();
         m.mutable_protocolmessage()->mutable_editedmessage()->set_conversation("fixed");
       }),
       "text", "", "1"},
      {"pin", with([](auto& m) { m.mutable_pininchatmessage(); }), "text", "", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageStanzaType(c.msg), c.type);
    EXPECT_EQ(MessageMediaType(c.msg), c.media);
    EXPECT_EQ(MessageEditAttribute(c.msg), c.edit);
  }
}

// ---- whole sends ----

const JID kOwnPN = *ParseJID("213555000111:3@s.whatsapp.net");
const JID kOwnLID = *ParseJID("870000111:3@lid");
// The customer addresses carry no device number, which is what makes them valid recipients. An
// address like 910000001:2@lid is refused by SendMessage.
const JID kCustomerPN = *ParseJID("213661000001@s.whatsapp.net");
const JID kCustomerLID = *ParseJID("910000001@lid");

// The client as sending sees it; the test plays the server through it.
class FakeClient final : public SendPort, private iq::Link {
 public:
  FakeClient(std::shared_ptr<Device> d, base::Timers& timers)
      : device_(std::move(d)), timers_(timers), requests_(*this, timers, noopLogger(), "req-") {}

  std::shared_ptr<Device> device() override { return device_; }
  std::shared_ptr<Logger> log() override { return noopLogger(); }
  base::Timers& timers() override { return timers_; }
  bool DispatchEvent(const Event& event) override {
    base::MutexLock lock(mu_);
    events.push_back(event);
    return false;
  }
  base::Result<std::unique_ptr<iq::Pending>> SendRequest(const base::Context& ctx,
                                                         const Node& node) override {
    return requests_.Send(ctx, node);
  }
  base::Status SendNode(const base::Context& ctx, const Node& node) override {
    return requests_.SendNode(ctx, node);
  }
  std::map<JID, signal::PreKeyBundle> fetchPreKeys(const base::Context&,
                                                   const std::vector<JID>& devices) override {
    std::map<JID, signal::PreKeyBundle> out;
    for (const JID& d : devices) {
      base::MutexLock lock(mu_);
      fetched.push_back(d);
      if (auto it = peers.find(d); it != peers.end() && !missingBundle.contains(d)) {
        out.emplace(d, *corvane::testing::BundleOf(*it->second));
      }
    }
    if (duringFetch) std::exchange(duringFetch, nullptr)();
    return out;
  }
  base::Result<std::vector<JID>> getUserDevices(const base::Context&,
                                                const std::vector<JID>& accounts) override {
    std::vector<JID> out;
    for (const JID& a : accounts) {
      auto it = deviceLists.find(a);
      if (it != deviceLists.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  }
  base::Result<JID> fetchLID(const base::Context&, const JID& pn) override {
    auto it = serverLIDs.find(pn);
    return it == serverLIDs.end() ? JID{} : it->second;
  }
  void forgetDevices(const JID& account) override {
    base::MutexLock lock(mu_);
    forgotten.push_back(account);
  }
  bool qualifiesForTokens(const JID& to) override { return to.User != "0"; }
  base::Result<std::optional<base::Bytes>> tokenFor(const base::Context&, const JID&) override {
    return token;
  }
  std::optional<base::Bytes> csTokenFor(const base::Context&, const JID&) override {
    return std::nullopt;
  }
  bool shouldIssueToken(const base::Context&, const JID&) override { return true; }
  void issueTokenInBackground(const JID& to, base::Time) override {
    base::MutexLock lock(mu_);
    issued.push_back(to);
  }
  std::string participantListHash(const std::vector<JID>& devices) override {
    return "2:hash-of-" + std::to_string(devices.size());
  }

  // Answers the send waiting for `id` the way the server would.
  void answer(const Node& node) {
    bool delivered = false;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !delivered && std::chrono::steady_clock::now() < until;) {
      delivered = requests_.Deliver(node);
      if (!delivered) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(delivered) << "no send waits for " << node.AttrGetter().OptionalString("id");
  }
  // The connection drops under every waiting send.
  void drop() { requests_.EndAll(iq::StreamEndNode()); }
  // The next stanza written (waits up to 5 s).
  std::optional<Node> nextSent() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    auto n = outbox.recv(ctx);
    cancel();
    return n;
  }
  Node lastSent() {
    base::MutexLock lock(mu_);
    return sent.back();
  }

  base::Mutex mu_;
  std::vector<Node> sent;
  base::Chan<Node> outbox{64};  // every stanza written, for a test to wait on
  std::vector<base::Bytes> resent;  // frames written again after a drop
  std::vector<JID> fetched, forgotten, issued;
  std::vector<Event> events;
  std::map<JID, std::vector<JID>> deviceLists;
  std::map<JID, JID> serverLIDs;
  std::map<JID, std::shared_ptr<Device>> peers;  // by the address the sender encrypts for
  std::set<JID> missingBundle;
  std::optional<base::Bytes> token;
  // Runs once, while a send waits for prekey bundles (what the handler loop does meanwhile).
  std::function<void()> duringFetch;

 private:
  base::Result<base::Bytes> WriteNode(const base::Context&, const Node& node) override {
    base::MutexLock lock(mu_);
    sent.push_back(node);
    outbox.try_send(node);
    return base::Bytes{1, 2, 3, static_cast<std::uint8_t>(sent.size())};
  }
  base::Status WriteFrame(const base::Context&, std::span<const std::uint8_t> frame) override {
    base::MutexLock lock(mu_);
    resent.emplace_back(frame.begin(), frame.end());
    return {};
  }
  bool WaitForConnection(std::chrono::nanoseconds) override { return true; }

  std::shared_ptr<Device> device_;
  base::Timers& timers_;
  iq::Tracker requests_;
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device is opened under its phone-number address, and the LID is added by hand
    // afterwards. The mapping between the two is stored for the account, without the device
    // number.
    auto db = corvane::testing::DeviceDB::Open(dir, kOwnPN);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    db_.device->LID = kOwnLID;
    ASSERT_TRUE(db_.device->LIDs->PutLIDMapping(bg(), kOwnLID.ToNonAD(), kOwnPN.ToNonAD()));
    client_ = std::make_unique<FakeClient>(db_.device, timers_);
    // The customer has two devices, the own account a phone (0) and this device (3).
    client_->deviceLists[kCustomerLID] = {jid("910000001@lid"), jid("910000001:2@lid")};
    // The list names this very device on purpose: the sender has to recognise itself and leave
    // itself out, which the first send test checks.
    client_->deviceLists[kOwnLID.ToNonAD()] = {jid("870000111@lid"), kOwnLID};
    // Three peers for four listed devices. This device gets none, so a copy wrongly addressed to
    // it would find no bundle here.
    for (const JID& d : {jid("910000001@lid"), jid("910000001:2@lid"), jid("870000111@lid")}) {
      auto peer = corvane::testing::NewMemoryDevice(d);
      ASSERT_TRUE(peer) << peer.error().text();
      client_->peers[d] = *peer;
    }
    sender_ = std::make_unique<Sender>(*client_);
  }
  static base::Context bg() { return base::Context::Background(); }

  // What a device that got the stanza reads from its copy.
  base::Result<proto::Message> open(const Node& stanza, const JID& device) {
    for (const Node& to : stanza.GetChildByTag("participants").GetChildren()) {
      if (attr(to, "jid") != device.String()) continue;
      const Node& enc = to.GetChildByTag("enc");
      const auto& data = std::get<base::Bytes>(enc.Content);
      auto& peer = *client_->peers.at(device);
      // The session on the peer's side is filed under the sender's LID address with its device
      // number, whatever form of address the message was sent to.
      const auto from = kOwnLID.SignalAddress();
      // A "pkmsg" carries what the peer needs to set up the session. Any other type needs a
      // session that already exists, so the two take different calls.
      auto plain = enc.AttrGetter().OptionalString("type") == "pkmsg"
                       ? signal::DecryptPreKeyMessage(bg(), peer, from, data)
                       : signal::DecryptMessage(bg(), peer, from, data);
      if (!plain) return base::Fail(plain.error());
      // The padding lies inside the encryption. Parsing the decrypted bytes without stripping it
      // would hand protobuf trailing bytes that are no part of the message.
      auto unpadded = UnpadPlaintext(*plain);
      if (!unpadded) return base::Fail(unpadded.error());
      proto::Message m;
      if (!m.ParseFromArray(unpadded->data(), static_cast<int>(unpadded->size()))) {
        return base::Failf("not a message");
      }
      return m;
    }
    return base::Failf("no copy for {}", device.String());
  }

  // Sends in the background and answers with `ack` once the stanza is out.
  base::Result<SendResult> sendAndAnswer(const JID& to, const proto::Message& msg,
                                         AttrMap ackAttrs = {}) {
    // The lambda holds to and msg by reference. Both return paths call result.get(), so the send
    // has finished before these parameters go out of reach.
    auto result = std::async(std::launch::async, [&] { return sender_->SendMessage(bg(), to, msg); });
    auto out = client_->nextSent();
    // No stanza within 5 s usually means the send failed before it wrote one. Its own result is
    // returned then, so the test sees that error and not a missing acknowledgement.
    if (!out) return result.get();
    const Node stanza = *out;
    Node ack{.Tag = "ack", .Attrs = std::move(ackAttrs)};
    // Set after the caller's attributes were moved in, so the reply matches the stanza just
    // written. The timestamp, in contrast, is filled in only if the caller gave none.
    ack.Attrs["id"] = stanza.AttrGetter().OptionalString("id");
    if (!ack.Attrs.contains("t")) ack.Attrs["t"] = std::string("1800000100");
    client_->answer(ack);
    return result.get();
  }

  // The order of these members matters, since they are destroyed in reverse: sender_ holds a
  // reference to the client, and the client one to timers_, so each goes before what it refers to.
  corvane::testing::DeviceDir dir;
  corvane::testing::DeviceDB db_;
  base::testing::FakeTimers timers_;
  std::unique_ptr<FakeClient> client_;
  std::unique_ptr<Sender> sender_;
};

proto::Message text(const std::string& t) {
  proto::Message m;
  m.set_conversation(t);
  return m;
}

TEST_F(SendTest, ATextToAPhoneNumberGoesToTheLIDAndEveryDeviceButThisOne) {
  // With the mapping stored, the LID can be found locally. serverLIDs stays empty, so a lookup
  // that went to the server instead would come back without a LID.
  ASSERT_TRUE(db_.device->LIDs->PutLIDMapping(bg(), kCustomerLID, kCustomerPN));
  client_->token = base::Bytes{7, 7};
  auto result = sendAndAnswer(kCustomerPN, text("we open at 9"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->Timestamp.unix(), 1800000100);

  const Node stanza = client_->lastSent();
  EXPECT_EQ(attr(stanza, "to"), "910000001@lid");
  EXPECT_EQ(attr(stanza, "peer_recipient_pn"), "213661000001@s.whatsapp.net");
  EXPECT_EQ(attr(stanza, "type"), "text");
  EXPECT_EQ(attr(stanza, "id"), result->ID);
  std::vector<std::string> to;
  // The copies are collected in stanza order, so the comparison below also fixes that the
  // recipient's devices come before the own phone. There are no sessions yet, which is why each
  // copy has to be a prekey message.
  for (const Node& t : stanza.GetChildByTag("participants").GetChildren()) {
    to.push_back(attr(t, "jid"));
    EXPECT_EQ(t.GetChildByTag("enc").AttrGetter().OptionalString("type"), "pkmsg");
    EXPECT_FALSE(t.GetChildByTag("enc").Attrs.contains("mediatype"));
  }
  EXPECT_EQ(to, (std::vector<std::string>{"910000001@lid", "910000001:2@lid", "870000111@lid"}))
      << "this very device is left out";
  EXPECT_TRUE(stanza.GetOptionalChildByTag("device-identity").found) << "prekey messages went out";
  EXPECT_EQ(std::get<base::Bytes>(stanza.GetChildByTag("tctoken").Content), (base::Bytes{7, 7}));

  // Each device reads it; the own phone gets the device-sent copy naming the chat.
  for (const char* d : {"910000001@lid", "910000001:2@lid"}) {
    auto m = open(stanza, jid(d));
    ASSERT_TRUE(m) << d << ": " << m.error().text();
    EXPECT_EQ(m->conversation(), "we open at 9");
  }
  // The own phone was not the addressee, so its copy must say which chat it belongs to. The text
  // sits one level deeper, inside the device-sent message.
  auto phone = open(stanza, jid("870000111@lid"));
  ASSERT_TRUE(phone) << phone.error().text();
  EXPECT_EQ(phone->devicesentmessage().destinationjid(), "910000001@lid");
  EXPECT_EQ(phone->devicesentmessage().message().conversation(), "we open at 9");
  EXPECT_EQ(client_->issued, std::vector<JID>{kCustomerLID});
  EXPECT_NE(sender_->Recent().Get(kCustomerLID, result->ID), nullptr) << "kept for resends";

  // Sessions were kept: no bundle is fetched the second time.
  client_->fetched.clear();
  ASSERT_TRUE(sendAndAnswer(kCustomerPN, text("and close at 6")));
  EXPECT_TRUE(client_->fetched.empty());
}

TEST_F(SendTest, AnImageCarriesItsMediaTypeOnEveryCopy) {
  proto::Message image;
  // The caption must not turn this into a text: the stanza type and the mediatype of the copies
  // both follow the image.
  image.mutable_imagemessage()->set_caption("new stock");
  ASSERT_TRUE(sendAndAnswer(kCustomerLID, image));
  const Node stanza = client_->lastSent();
  EXPECT_EQ(stanza.AttrGetter().OptionalString("type"), "media");
  for (const Node& t : stanza.GetChildByTag("participants").GetChildren()) {
    EXPECT_EQ(t.GetChildByTag("enc").AttrGetter().OptionalString("mediatype"), "image");
  }
}

TEST_F(SendTest, ADeviceWithoutBundleOrSessionIsLeftOut) {
  // This is the first send, so there is no session to fall back on either. The send still succeeds
  // with the two remaining devices, where one failing device could have failed the whole message.
  client_->missingBundle.insert(jid("910000001:2@lid"));
  ASSERT_TRUE(sendAndAnswer(kCustomerLID, text("hello")));
  std::vector<std::string> to;
  const Node stanza = client_->lastSent();
  for (const Node& t : stanza.GetChildByTag("participants").GetChildren()) {
    to.push_back(attr(t, "jid"));
  }
  EXPECT_EQ(to, (std::vector<std::string>{"910000001@lid", "870000111@lid"}));
}

// While a send waits for the bundle of a customer's new device, the handler loop decrypts a
// prekey message from the customer's phone, which starts a new session (as after a reinstall)
// and uses up the one-time prekey. The send must not write the session it read before over it:
// the phone's next message would then find neither its session nor the prekey.
TEST_F(SendTest, ASessionADecryptionCommitsDuringASendIsKept) {
  const JID phone = jid("910000001@lid");
  ASSERT_TRUE(sendAndAnswer(kCustomerLID, text("hello")));
  auto& customer = *client_->peers.at(phone);
  auto ours = corvane::testing::BundleOf(*db_.device);
  ASSERT_TRUE(ours) << ours.error().text();
  ASSERT_TRUE(signal::ProcessBundle(bg(), customer, kOwnLID.SignalAddress(), *ours));
  auto fromCustomer = [&](const std::string& body) {
    auto ct = signal::Encrypt(bg(), customer, kOwnLID.SignalAddress(), base::asBytes(body));
    EXPECT_TRUE(ct && ct->Type == signal::MessageType::kPreKey);
    return ct ? ct->Data : base::Bytes{};
  };
  const base::Bytes first = fromCustomer("first");
  const base::Bytes second = fromCustomer("second");

  const JID newDevice = jid("910000001:5@lid");
  auto peer = corvane::testing::NewMemoryDevice(newDevice);
  ASSERT_TRUE(peer) << peer.error().text();
  client_->peers[newDevice] = *peer;
  client_->deviceLists[kCustomerLID].push_back(newDevice);
  client_->duringFetch = [&] {
    auto decrypted = std::async(std::launch::async, [&] {
      base::Result<base::Bytes> plain = base::Failf("not run");
      auto st = db_.device->EventBuffer->DoDecryptionTxn(bg(), [&](const StoreContext& tx) {
        plain = signal::DecryptPreKeyMessage(tx, *db_.device, phone.SignalAddress(), first);
        return plain ? base::Status{} : base::Status(base::Fail(plain.error()));
      });
      return st ? plain : base::Result<base::Bytes>(base::Fail(st.error()));
    });
    auto plain = decrypted.get();
    EXPECT_TRUE(plain) << plain.error().text();
  };
  ASSERT_TRUE(sendAndAnswer(kCustomerLID, text("reply")));
  EXPECT_FALSE(client_->duringFetch) << "the new device's bundle was fetched";

  auto plain = signal::DecryptPreKeyMessage(bg(), *db_.device, phone.SignalAddress(), second);
  ASSERT_TRUE(plain) << "the phone's next message: " << plain.error().text();
  const std::string want = "second";
  EXPECT_EQ(*plain, base::Bytes(want.begin(), want.end()));
}

TEST_F(SendTest, ErrorsBeforeAndAfterTheStanza) {
  // Not on WhatsApp: no LID known, none from the server.
  auto unknown = sender_->SendMessage(bg(), jid("213699999999@s.whatsapp.net"), text("x"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrRecipientNotOnWhatsApp)) << unknown.error().text();
  EXPECT_EQ(unknown.error().text(),
            "recipient is not on WhatsApp: no LID found for 213699999999@s.whatsapp.net from server");

  // The recipient has to be an account. The sender itself spreads a message over the devices, so
  // an address that names device 2 is turned down.
  auto device = sender_->SendMessage(bg(), jid("910000001:2@lid"), text("x"));
  ASSERT_FALSE(device);
  EXPECT_TRUE(device.error().Is(kErrRecipientADJID));
  auto unknownServer = sender_->SendMessage(bg(), jid("1@interop"), text("x"));
  ASSERT_FALSE(unknownServer);
  EXPECT_EQ(unknownServer.error().text(), "can't send message to unknown server interop");
  EXPECT_TRUE(client_->sent.empty()) << "nothing went out";

  // The server refuses it: the error and its code.
  auto refused = sendAndAnswer(kCustomerLID, text("x"), {{"error", std::string("479")}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrServerReturnedError));
  EXPECT_EQ(refused.error().text(), "server returned error 479");

  // A different participant list: the cached devices are dropped.
  ASSERT_TRUE(sendAndAnswer(kCustomerLID, text("x"), {{"phash", std::string("2:other")}}));
  EXPECT_EQ(client_->forgotten, std::vector<JID>{kCustomerLID});
}

TEST_F(SendTest, NoAcknowledgementTimesOutAndADropResendsTheSameFrameOnce) {
  auto waiting = std::async(std::launch::async,
                            [&] { return sender_->SendMessage(bg(), kCustomerLID, text("x")); });
  ASSERT_TRUE(client_->nextSent());
  ASSERT_TRUE(timers_.waitForAlarmIn(kDefaultSendTimeout));
  timers_.advance(kDefaultSendTimeout);
  auto timedOut = waiting.get();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(kErrMessageTimedOut));

  // The connection drops before the ack: the same frame is written again once, and its ack
  // completes the send.
  auto dropped = std::async(std::launch::async,
                            [&] { return sender_->SendMessage(bg(), kCustomerLID, text("y")); });
  auto out = client_->nextSent();
  ASSERT_TRUE(out);
  const std::string id = out->AttrGetter().OptionalString("id");
  client_->drop();
  client_->answer(Node{.Tag = "ack", .Attrs = {{"id", id}, {"t", std::string("1800000100")}}});
  auto result = dropped.get();
  ASSERT_TRUE(result) << result.error().text();
  {
    base::MutexLock lock(client_->mu_);
    ASSERT_EQ(client_->resent.size(), 1u);
    EXPECT_EQ(client_->resent[0], (base::Bytes{1, 2, 3, static_cast<std::uint8_t>(client_->sent.size())}));
  }

  // A second drop after the re-send fails the send, naming the retry.
  auto twice = std::async(std::launch::async,
                          [&] { return sender_->SendMessage(bg(), kCustomerLID, text("z")); });
  ASSERT_TRUE(client_->nextSent());
  client_->drop();
  bool resentAgain = false;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !resentAgain && std::chrono::steady_clock::now() < until;) {
    {
      base::MutexLock lock(client_->mu_);
      resentAgain = client_->resent.size() == 2;
    }
    if (!resentAgain) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(resentAgain) << "the dropped send was not written again";
  client_->drop();
  auto failed = twice.get();
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().As<DisconnectedError>(), nullptr);
  EXPECT_EQ(failed.error().text(),
            "websocket disconnected before message send (retry) returned response");
}

TEST_F(SendTest, ASecondSendWaitsForTheFirstAcknowledgement) {
  auto first = std::async(std::launch::async,
                          [&] { return sender_->SendMessage(bg(), kCustomerLID, text("1")); });
  auto firstOut = client_->nextSent();
  ASSERT_TRUE(firstOut);
  const Node firstStanza = *firstOut;
  auto second = std::async(std::launch::async,
                           [&] { return sender_->SendMessage(bg(), kCustomerLID, text("2")); });
  // That something does not happen can only be checked by giving it time. In 200 ms the second
  // send would have written its stanza if nothing held it back.
  std::this_thread::sleep_for(200ms);
  {
    base::MutexLock lock(client_->mu_);
    EXPECT_EQ(client_->sent.size(), 1u) << "the second stanza waits for the first ack";
  }
  client_->answer(Node{.Tag = "ack", .Attrs = {{"id", firstStanza.AttrGetter().OptionalString("id")}}});
  ASSERT_TRUE(first.get());
  // The second stanza can appear only now that the first send is over. nextSent waits for it, so
  // no further sleep is needed.
  auto secondOut = client_->nextSent();
  ASSERT_TRUE(secondOut);
  client_->answer(Node{.Tag = "ack", .Attrs = {{"id", secondOut->AttrGetter().OptionalString("id")}}});
  ASSERT_TRUE(second.get());
}

TEST_F(SendTest, PeerMessagesGoToTheOwnPhoneOnly) {
  // The phone must have a session with this device already (it always wrote first).
  auto& phone = *client_->peers.at(jid("870000111@lid"));
  // Builds the session in the direction that real use would: the phone takes this device's bundle
  // and encrypts a greeting, and this device decrypts it. After that this device can encrypt to
  // the phone without fetching prekeys.
  auto bundle = corvane::testing::BundleOf(*db_.device);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(signal::ProcessBundle(bg(), phone, kOwnLID.SignalAddress(), *bundle));
  auto hello = signal::Encrypt(bg(), phone, kOwnLID.SignalAddress(), base::toBytes("hello"));
  ASSERT_TRUE(hello);
  ASSERT_TRUE(signal::DecryptPreKeyMessage(bg(), *db_.device, jid("870000111@lid").SignalAddress(),
                                           hello->Data));

  proto::Message req;
  req.mutable_protocolmessage()->set_type(proto::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  auto sent = std::async(std::launch::async, [&] { return sender_->SendPeerMessage(bg(), req); });
  auto out = client_->nextSent();
  ASSERT_TRUE(out);
  const Node stanza = *out;
  client_->answer(Node{.Tag = "ack", .Attrs = {{"id", stanza.AttrGetter().OptionalString("id")}}});
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(attr(stanza, "category"), "peer");
  // The stanza is addressed to the own account by phone number, although the session set up above
  // is filed under the phone's LID address.
  EXPECT_EQ(attr(stanza, "to"), "213555000111@s.whatsapp.net");
  EXPECT_EQ(attr(stanza, "push_priority"), "high");
  EXPECT_EQ(stanza.GetChildByTag("meta").AttrGetter().OptionalString("appdata"), "default");
  ASSERT_TRUE(stanza.GetOptionalChildByTag("enc").found);
  // With one receiving device the enc child sits directly in the stanza. A participants list would
  // mean that it was fanned out like an ordinary message.
  EXPECT_FALSE(stanza.GetOptionalChildByTag("participants").found);
}


// ---- retry receipts ----

// A one-to-one stanza as the receiver would get it, with one enc of resend count `count`.
Node incoming(const std::string& id, int count) {
  Node enc{.Tag = "enc", .Attrs = {{"v", std::string("2")}, {"type", std::string("msg")}}};
  // A count of 0 leaves the attribute out, which stands for a first delivery, so the tests can
  // tell "never resent" from "resent n times".
  if (count > 0) enc.Attrs["count"] = std::to_string(count);
  return Node{.Tag = "message",
              .Attrs = {{"from", jid("910000001:2@lid")}, {"id", id}, {"t", std::string("1800000000")}},
              .Content = std::vector<Node>{enc}};
}

TEST_F(SendTest, RetryReceiptsCountUpAddKeysFromTheSecondAndStopAtFive) {
  MessageInfo info;
  // SendRetryReceipt runs on this thread, so its stanza is in outbox by the time it returns.
  // try_recv does not wait, and nullopt therefore means that no receipt was written.
  auto receiptFor = [&](const Node& stanza, bool forceKeys) -> std::optional<Node> {
    sender_->SendRetryReceipt(bg(), stanza, info, forceKeys);
    return client_->outbox.try_recv();
  };
  struct Want {
    int count;
    bool keys;
  };
  const Node first = incoming("M1", 0);
  // The same stanza without a count is passed in each round, so the rising number can come only
  // from the sender's own tally for that message id.
  for (const Want& w : {Want{1, false}, Want{2, true}, Want{3, true}, Want{4, true}}) {
    SCOPED_TRACE(w.count);
    auto r = receiptFor(first, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(attr(*r, "type"), "retry");
    EXPECT_EQ(attr(*r, "to"), "910000001:2@lid");
    EXPECT_EQ(attr(r->GetChildByTag("retry"), "count"), std::to_string(w.count));
    EXPECT_EQ(attr(r->GetChildByTag("retry"), "t"), "1800000000");
    const auto& reg = std::get<base::Bytes>(r->GetChildByTag("registration").Content);
    EXPECT_EQ(reg.size(), 4u);
    EXPECT_EQ(r->GetOptionalChildByTag("keys").found, w.keys);
    if (w.keys) {
      const Node& keys = r->GetChildByTag("keys");
      std::vector<std::string> tags;
      for (const Node& k : keys.GetChildren()) tags.push_back(k.Tag);
      EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
      // Reads the receipt back through the parser for bundles, which catches a key that is present
      // under the right tag but malformed. The 3 is the device number of this device.
      EXPECT_TRUE(prekeys::NodeToPreKeyBundle(3, *r)) << "the keys make a bundle";
    }
  }
  EXPECT_FALSE(receiptFor(first, false)) << "a fifth is never sent";

  // A resend that fails again: its count goes on from the sender's.
  auto resent = receiptFor(incoming("M2", 2), false);
  ASSERT_TRUE(resent);
  EXPECT_EQ(attr(resent->GetChildByTag("retry"), "count"), "3");
  EXPECT_TRUE(resent->GetOptionalChildByTag("keys").found);
  EXPECT_FALSE(receiptFor(incoming("M3", 4), false)) << "already four resends";
  // A group key that never came: keys at once.
  auto forced = receiptFor(incoming("M4", 0), true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->GetOptionalChildByTag("keys").found);
}

class RetryTest : public SendTest {
 protected:
  // A retry receipt from `device` for message `id` in `chat`.
  Node retryReceipt(const JID& device, const std::string& id, int count) {
    return Node{.Tag = "receipt",
                .Attrs = {{"from", device}, {"id", id}, {"type", std::string("retry")}},
                .Content = std::vector<Node>{Node{
                    .Tag = "retry",
                    .Attrs = {{"count", std::to_string(count)},
                              {"id", id},
                              {"t", std::string("1800000050")},
                              {"v", std::string("1")}}}}};
  }
  // The event and the receipt node describe the same request: the event supplies the chat, the
  // node the count and the time, so both have to carry the same device and message id.
  events::Receipt event(const JID& chat, const JID& device, const std::string& id) {
    return events::Receipt{.Source = {.Chat = chat, .Sender = device}, .MessageIDs = {id}, .Type = "retry"};
  }
  // Handles the receipt and returns the resend it produced, if any.
  std::optional<Node> handle(const JID& chat, const JID& device, const std::string& id, int count,
                             base::Status* status = nullptr) {
    auto st = sender_->HandleRetryReceipt(bg(), event(chat, device, id), retryReceipt(device, id, count));
    if (status) *status = st;
    return client_->outbox.try_recv();
  }
  std::string sendOne(const std::string& body) {
    auto r = sendAndAnswer(kCustomerLID, text(body));
    EXPECT_TRUE(r) << r.error().text();
    // Empties outbox of what the send itself wrote. A leftover stanza would be taken for the
    // resend by the next handle().
    while (client_->outbox.try_recv()) {
    }
    return r ? r->ID : "";
  }
};

TEST_F(RetryTest, ADeviceThatAskedGetsTheMessageAgainForItAlone) {
  const std::string id = sendOne("the price is 2500 DA");
  const JID device = jid("910000001:2@lid");
  auto resend = handle(kCustomerLID, device, id, 1);
  ASSERT_TRUE(resend);
  EXPECT_EQ(attr(*resend, "to"), "910000001:2@lid");
  EXPECT_EQ(attr(*resend, "id"), id);
  EXPECT_EQ(attr(*resend, "device_fanout"), "false");
  // The time comes from the retry element, 1800000050, and not from the acknowledgement of the
  // original send, 1800000100.
  EXPECT_EQ(attr(*resend, "t"), "1800000050");
  const Node& enc = resend->GetChildByTag("enc");
  EXPECT_EQ(attr(enc, "count"), "1");
  // The identity is needed just when a new session may be set up, so its presence has to agree
  // with the type of the copy. The test allows either type and decrypts accordingly.
  EXPECT_EQ(resend->GetOptionalChildByTag("device-identity").found, attr(enc, "type") == "pkmsg");
  // It reads the same message.
  auto& peer = *client_->peers.at(device);
  const auto& data = std::get<base::Bytes>(enc.Content);
  auto plain = attr(enc, "type") == "pkmsg"
                   ? signal::DecryptPreKeyMessage(bg(), peer, kOwnLID.SignalAddress(), data)
                   : signal::DecryptMessage(bg(), peer, kOwnLID.SignalAddress(), data);
  ASSERT_TRUE(plain) << plain.error().text();
  auto unpadded = UnpadPlaintext(*plain);
  ASSERT_TRUE(unpadded);
  proto::Message m;
  ASSERT_TRUE(m.ParseFromArray(unpadded->data(), static_cast<int>(unpadded->size())));
  EXPECT_EQ(m.conversation(), "the price is 2500 DA");

  // The own phone gets it inside the device-sent wrapper.
  auto own = handle(kCustomerLID, jid("870000111@lid"), id, 1);
  ASSERT_TRUE(own);
  EXPECT_EQ(attr(*own, "to"), "870000111@lid");

  // Asked through the phone-number form of the LID chat, it is found all the same.
  ASSERT_TRUE(db_.device->LIDs->PutLIDMapping(bg(), kCustomerLID, kCustomerPN));
  EXPECT_TRUE(handle(kCustomerPN, device, id, 2));
}

TEST_F(RetryTest, LimitsOfResends) {
  // Gone from the ring: 300 messages were sent since.
  const std::string old = sendOne("old");
  // The fillers have no message behind them. Their number alone pushes the old entry out, with no
  // need for 300 real sends.
  for (int i = 0; i < 300; ++i) sender_->Recent().Add(kCustomerLID, "filler" + std::to_string(i), nullptr);
  base::Status st;
  EXPECT_FALSE(handle(kCustomerLID, jid("910000001@lid"), old, 1, &st));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "couldn't find message " + old);

  // Nine resends per message and device; the tenth request is dropped.
  const std::string id = sendOne("again and again");
  int resends = 0;
  // Each request says count 1, so the limit has to come from the sender's own tally and not from
  // the number in the receipt. Requests one to nine add 1 each and the tenth adds 0.
  for (int i = 1; i <= 10; ++i) resends += handle(kCustomerLID, jid("910000001@lid"), id, 1).has_value();
  EXPECT_EQ(resends, 9);
  EXPECT_TRUE(handle(kCustomerLID, jid("910000001:2@lid"), id, 1)) << "another device still may";
}

TEST_F(RetryTest, ASecondAskTwoHoursAfterTheLastRebuildGetsFreshKeys) {
  const std::string id = sendOne("hello");
  const JID device = jid("910000001@lid");
  // Its session is there: the first asks reuse it.
  client_->fetched.clear();
  ASSERT_TRUE(handle(kCustomerLID, device, id, 1));
  EXPECT_TRUE(client_->fetched.empty());
  // Count 2 and no rebuild yet: fresh prekeys, a prekey message with the device identity.
  auto first = handle(kCustomerLID, device, id, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(client_->fetched, std::vector<JID>{device});
  EXPECT_EQ(attr(first->GetChildByTag("enc"), "type"), "pkmsg");
  EXPECT_TRUE(first->GetOptionalChildByTag("device-identity").found);
  // Again within the hour: no new keys.
  client_->fetched.clear();
  ASSERT_TRUE(handle(kCustomerLID, device, id, 2));
  EXPECT_TRUE(client_->fetched.empty());
  // Two hours later: fresh keys again.
  timers_.advance(2h);
  ASSERT_TRUE(handle(kCustomerLID, device, id, 2));
  EXPECT_EQ(client_->fetched, std::vector<JID>{device});
}

}  // namespace
}  // namespace corvane::message

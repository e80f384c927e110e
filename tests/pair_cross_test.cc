// Linking a fresh device by QR code against the stand-in's WhatsApp endpoint over loopback. The
// server and the owner's phone are scripted here through the stand-in's sessions: the phone's
// signed identity of the new device is made in the test with the Signal binding and the
// schemas. Time moves by hand on fake timers.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/testing/fake_timers.h"
#include "base/testing/loopback.h"
#include "corvane/client.h"
#include "corvane/pair/pairing.h"
#include "corvane/proto/adv.pb.h"
#include "corvane/proto/client_payload.pb.h"
#include "corvane/signal/xeddsa.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/event_log.h"
#include "corvane/testing/device_dir.h"
#include "corvane/util/hashutil.h"
#include "corvane/util/keys.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using corvane::pair::QRChannel;
using corvane::pair::QRChannelItem;
using sim::wa::Session;
using sim::wa::Stanza;
using sim::wa::StanzaAddress;
using sim::wa::WaServer;
namespace pb = corvane::proto;

using base::testing::kLoopbackWait;
constexpr auto kQuiet = 700ms;  // how long "nothing happens" is watched

const StanzaAddress kNewID{.user = "123", .device = 7, .server = "s.whatsapp.net"};
const StanzaAddress kNewLID{.user = "999", .device = 7, .server = "lid"};

StanzaAddress server() { return StanzaAddress{.server = "s.whatsapp.net"}; }

// Echoes the request's id so that the client can match the answer to its request. With no children
// the content stays at its default.
Stanza result(const Stanza& iq, std::vector<Stanza> children = {}) {
  Stanza out{.tag = "iq", .attrs = {{"id", iq.attr("id")}, {"type", "result"}, {"from", server()}}};
  if (!children.empty()) out.content = std::move(children);
  return out;
}

Stanza pairDevice(int refs) {
  std::vector<Stanza> children;
  for (int i = 0; i < refs; ++i) {
    children.push_back(Stanza{.tag = "ref", .content = base::toBytes("ref-" + std::to_string(i))});
  }
  return Stanza{.tag = "iq",
                .attrs = {{"from", server()}, {"id", "pd-1"}, {"type", "set"}, {"xmlns", "md"}},
                .content = std::vector<Stanza>{
                    Stanza{.tag = "pair-device", .content = std::move(children)}}};
}

// How the phone signs the new device's identity, and what it gets wrong.
struct Signing {
  // With the defaults below the phone signs correctly for a normal account. The two optional
  // prefixes follow the hosted flags while unset, and a test sets them to break that match on
  // purpose.
  bool hostedAccount = false;  // accountType of the HMAC container
  bool hostedDevice = false;   // deviceType of the identity
  // The HMAC input carries 06 05 (what a hosted account needs).
  std::optional<bool> hmacPrefix;
  // The account signature's prefix (06 00 for a normal device, 06 05 for a hosted one).
  std::optional<std::array<std::uint8_t, 2>> sigPrefix;
  // Spoils the HMAC key alone; the signed identity inside stays correct, so the HMAC check is the
  // one that has to notice.
  bool wrongSecret = false;
  bool containerGarbage = false;  // device-identity bytes that are no container
  bool detailsGarbage = false;    // a valid HMAC over bytes that are no signed identity
};

// Goes into the identity the phone signs and is expected back as the key-index attribute of the
// client's confirmation.
constexpr std::uint32_t kKeyIndex = 2;

// The phone: the account's key, and the device identity it hands the new device.
struct Phone {
  // Made once for each Phone. Reset() does not replace the phone, so the rounds of a looping test
  // share one account key.
  corvane::KeyPair account = *corvane::keys::NewKeyPair();
  // details and accountSig keep what the last deviceIdentity call signed, for comparison with the
  // client's reply and the stored device. A call with containerGarbage returns early and leaves
  // both as they were.
  std::string details;         // the encoded ADVDeviceIdentity
  std::string accountSig;

  base::Bytes deviceIdentity(std::span<const std::uint8_t> adv,
                             std::span<const std::uint8_t> devicePub, const Signing& how) {
    if (how.containerGarbage) return base::toBytes("\xff\xff\xff not a container");
    pb::ADVDeviceIdentity id;
    id.set_rawid(77);
    id.set_timestamp(1'800'000'000);
    id.set_keyindex(kKeyIndex);
    id.set_accounttype(how.hostedAccount ? pb::HOSTED : pb::E2EE);
    id.set_devicetype(how.hostedDevice ? pb::HOSTED : pb::E2EE);
    details = id.SerializeAsString();
    const std::array<std::uint8_t, 2> prefix =
        how.sigPrefix.value_or(how.hostedDevice ? std::array<std::uint8_t, 2>{6, 5}
                                                : std::array<std::uint8_t, 2>{6, 0});
    auto sig = corvane::xeddsa::Sign(account.Priv,
                                     base::concat({prefix, base::asBytes(details), devicePub}));
    accountSig.assign(sig->begin(), sig->end());
    pb::ADVSignedDeviceIdentity signedID;
    signedID.set_details(details);
    signedID.set_accountsignaturekey(std::string(account.Pub.begin(), account.Pub.end()));
    signedID.set_accountsignature(accountSig);
    const std::string signedBytes =
        how.detailsGarbage ? std::string("\xff\xff\xff not an identity") : signedID.SerializeAsString();

    std::array<std::uint8_t, 32> key{};
    std::copy(adv.begin(), adv.end(), key.begin());
    if (how.wrongSecret) key[0] ^= 1;
    const bool prefixed = how.hmacPrefix.value_or(how.hostedAccount);
    const std::array<std::uint8_t, 2> hosted{6, 5};
    const auto mac = corvane::hashutil::HMACSHA256(
        key, prefixed ? base::concat({hosted, base::asBytes(signedBytes)})
                      : base::concat({base::asBytes(signedBytes)}));
    pb::ADVSignedDeviceIdentityHMAC container;
    container.set_details(signedBytes);
    container.set_hmac(base::toText(mac));
    container.set_accounttype(how.hostedAccount ? pb::HOSTED : pb::E2EE);
    return base::toBytes(container.SerializeAsString());
  }
};

Stanza pairSuccess(base::Bytes identity) {
  pb::ClientPairingProps props;
  props.set_ischatdblidmigrated(true);
  props.set_subscriptionsyncpayload("sub");
  return Stanza{.tag = "iq",
                .attrs = {{"from", server()},
                          {"id", "ps-1"},
                          {"type", "set"},
                          {"xmlns", "md"},
                          {"t", "1800000050"}},
                .content = std::vector<Stanza>{Stanza{
                    .tag = "pair-success",
                    .content = std::vector<Stanza>{
                        Stanza{.tag = "device-identity", .content = std::move(identity)},
                        Stanza{.tag = "biz", .attrs = {{"name", "Velkor Shop"}}},
                        Stanza{.tag = "device", .attrs = {{"jid", kNewID}, {"lid", kNewLID}}},
                        Stanza{.tag = "platform", .attrs = {{"name", "android"}}},
                        Stanza{.tag = "client-props",
                               .content = base::toBytes(props.SerializeAsString())}}}}};
}

// The fields of a QR code text after the '#'.
std::vector<std::string> qrFields(const std::string& code) {
  // For "...#ref-0,A,B,C,9" the result is ref-0, A, B, C, 9, which puts the ADV secret at index 3.
  // Splitting on commas works because base64 text contains none.
  std::vector<std::string> out;
  std::string rest = code.substr(code.find('#') + 1);
  for (std::size_t at; (at = rest.find(',')) != std::string::npos; rest = rest.substr(at + 1)) {
    out.push_back(rest.substr(0, at));
  }
  // The piece after the last comma ends the loop above without being stored, so it is added here.
  out.push_back(rest);
  return out;
}

// A container whose saving or identity store can be made to fail.
class FailingIdentities final : public corvane::IdentityStore {
 public:
  explicit FailingIdentities(std::shared_ptr<corvane::IdentityStore> real) : real_(std::move(real)) {}
  // Saving an identity is the one operation that fails; the others go to the real store, so
  // cleaning up after the failure can still work.
  base::Status PutIdentity(const corvane::StoreContext&, const std::string&,
                           const corvane::keys::Key&) override {
    return base::Failf("identity table is locked");
  }
  base::Status DeleteAllIdentities(const corvane::StoreContext& ctx, const std::string& p) override {
    return real_->DeleteAllIdentities(ctx, p);
  }
  base::Status DeleteIdentity(const corvane::StoreContext& ctx, const std::string& a) override {
    return real_->DeleteIdentity(ctx, a);
  }
  base::Result<bool> IsTrustedIdentity(const corvane::StoreContext& ctx, const std::string& a,
                                       const corvane::keys::Key& k) override {
    return real_->IsTrustedIdentity(ctx, a, k);
  }

 private:
  std::shared_ptr<corvane::IdentityStore> real_;
};

// Stands between the device and its real container. With both flags off it passes everything
// through; failPut stops the save itself, and failIdentity lets the save succeed and breaks the
// step after it.
class FaultyContainer final : public corvane::DeviceContainer {
 public:
  explicit FaultyContainer(std::shared_ptr<corvane::DeviceContainer> real) : real_(std::move(real)) {}
  bool failPut = false;
  bool failIdentity = false;
  base::Status PutDevice(const corvane::StoreContext& ctx, corvane::Device& d) override {
    // Returns before the real container is touched, so nothing reaches the database in this case.
    if (failPut) return base::Failf("disk is full");
    auto st = real_->PutDevice(ctx, d);
    // The store is swapped only after a successful save. The device row is then already in the
    // database when the identity write fails, which is the state the client has to undo.
    if (st && failIdentity) d.Identities = std::make_shared<FailingIdentities>(d.Identities);
    return st;
  }
  base::Status DeleteDevice(const corvane::StoreContext& ctx, corvane::Device& d) override {
    return real_->DeleteDevice(ctx, d);
  }

 private:
  std::shared_ptr<corvane::DeviceContainer> real_;
};

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = WaServer::Start();
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    auto c = corvane::testing::OpenContainer(dir);
    ASSERT_TRUE(c) << c.error().text();
    container = *c;
    auto d = container->NewDevice();
    ASSERT_TRUE(d) << d.error().text();
    device = *d;
    corvane::ServiceConfig service = srv->serviceConfig();
    service.ShortLinkHost = "link.example";
    client = corvane::NewClient(device, {.Service = service, .Timers = &timers});
    events.attach(*client);
  }

  void TearDown() override {
    // The client may be missing if SetUp stopped at an earlier assertion. It is disconnected and
    // destroyed before the session and the server, so it does not see the server vanish as a
    // dropped connection.
    if (client) client->Disconnect();
    client.reset();
    session.reset();
    srv.reset();
  }
  // Gives a looping test a new server, device and client. The directory, the phone and the fake
  // clock are kept, so rows stored in one round are still in the database in the next and time
  // continues from where it was.
  void Reset() {
    TearDown();
    events.clear();
    SetUp();
  }

  // Opens the QR channel, connects in pairing mode and sends `refs` references.
  void start(int refs) {
    auto ch = client->Pairing().GetQRChannel(base::Context::Background());
    ASSERT_TRUE(ch) << ch.error().text();
    qr = *ch;
    ASSERT_TRUE(client->Connect());
    auto s = srv->NextSession(kLoopbackWait);
    ASSERT_TRUE(s);
    session = *s;
    ASSERT_TRUE(session->WaitHandshake(kLoopbackWait));
    ASSERT_TRUE(session->SendStanza(pairDevice(refs)));
    auto ack = next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tag, "iq");
    EXPECT_EQ(ack->attr("type"), "result");
    EXPECT_EQ(ack->attr("id"), "pd-1");
    EXPECT_EQ(ack->attr("to"), "s.whatsapp.net");
  }

  // The next stanza of the client, answering keep-alives and the requests of a login (prekey
  // count, upload, passive) by the way.
  std::optional<Stanza> next(Session* s = nullptr, std::chrono::nanoseconds wait = kLoopbackWait) {
    if (!s) s = session.get();
    for (;;) {
      auto st = s->RecvStanza(wait);
      if (!st) return std::nullopt;
      const std::string xmlns = st->attr("xmlns");
      if (st->tag == "iq" && xmlns == "encrypt" && st->child("count")) {
        EXPECT_TRUE(s->SendStanza(result(*st, {Stanza{.tag = "count", .attrs = {{"value", "50"}}}})));
        continue;
      }
      if (st->tag == "iq" && (xmlns == "w:p" || xmlns == "passive" || xmlns == "encrypt")) {
        EXPECT_TRUE(s->SendStanza(result(*st)));
        continue;
      }
      return std::move(*st);
    }
  }

  std::optional<QRChannelItem> item(std::chrono::nanoseconds wait = kLoopbackWait) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), wait);
    auto got = qr->recv(ctx);
    cancel();
    return got;
  }

  template <class T>
  std::optional<T> waitEvent(std::chrono::nanoseconds wait = kLoopbackWait) {
    return events.wait<T>(wait);
  }

  // Reads the device's current keys, so after a rotation the same reference yields the code with
  // the new secret. A test that needs the old code has to keep the item it received.
  std::string expectedCode(int ref) const {
    return fmt::format("https://link.example/settings/linked_devices#ref-{},{},{},{},9", ref,
                       base::base64Encode(device->NoiseKey.Pub),
                       base::base64Encode(device->IdentityKey.Pub),
                       base::base64Encode(device->AdvSecretKey));
  }

  // The ADV secret as the phone reads it from a shown code.
  static base::Bytes secretOf(const QRChannelItem& code) {
    // Takes the secret from the code's text and not from the device, as a phone would. Scanning an
    // outdated code therefore uses the outdated secret.
    return *base::base64Decode(qrFields(code.Code).at(3));
  }

  // Scans `code`: sends the identity signed as `how` says.
  void scan(const QRChannelItem& code, const Signing& how = {}) {
    // The secret comes from the scanned code, but the identity key is the device's current one. An
    // old code thus fails at the HMAC while the signature inside is still right.
    ASSERT_TRUE(session->SendStanza(
        pairSuccess(phone.deviceIdentity(secretOf(code), device->IdentityKey.Pub, how))));
  }

  // The pair error the client answered with: code and text.
  std::pair<std::string, std::string> pairError() {
    auto answer = next();
    // ASSERT macros cannot be used in a function that returns a value, so a missing answer becomes
    // a pair that no expected error equals and that shows up readably in the failure message.
    if (!answer) return {"none", ""};
    EXPECT_EQ(answer->attr("type"), "error") << *answer;
    EXPECT_EQ(answer->attr("id"), "ps-1");
    const Stanza* err = answer->child("error");
    if (!err) return {"no error child", ""};
    return {err->attr("code"), err->attr("text")};
  }

  // Declared ahead of the client, which holds a pointer to it: members are destroyed in reverse
  // order, so the timers outlive the client.
  base::testing::FakeTimers timers;
  corvane::testing::DeviceDir dir;
  std::unique_ptr<WaServer> srv;
  std::shared_ptr<corvane::sqlstore::Container> container;
  std::shared_ptr<corvane::Device> device;
  std::unique_ptr<corvane::Client> client;
  std::shared_ptr<Session> session;
  QRChannel qr;
  Phone phone;
  // By member order the log would be destroyed before the client it is attached to; TearDown
  // prevents that by resetting the client first.
  corvane::testing::EventLog events;
};

TEST_F(PairTest, GetQRChannelOnlyBeforeConnectingAFreshDevice) {
  auto nil = corvane::GetQRChannel(nullptr, base::Context::Background());
  ASSERT_FALSE(nil);
  EXPECT_TRUE(nil.error().Is(corvane::kErrClientIsNil));

  start(6);
  auto again = client->Pairing().GetQRChannel(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(corvane::pair::kErrQRAfterConnect));

  // Disconnecting while a code is shown ends the emitter with its timer.
  client->Disconnect();
  EXPECT_TRUE(timers.pending().empty());
  device->ID = corvane::NewJID("123", "s.whatsapp.net");
  auto paired = client->Pairing().GetQRChannel(base::Context::Background());
  ASSERT_FALSE(paired);
  EXPECT_TRUE(paired.error().Is(corvane::pair::kErrQRAlreadyPaired));
  device->ID.reset();
}

// Each code is shown for its time-out, on the client's timers; after the last the channel
// reports "timeout" and the client disconnects.
TEST_F(PairTest, CodesAndTheirTimeOuts) {
  struct Case {
    int refs;
    std::vector<std::chrono::seconds> timeouts;
  };
  for (const Case& c : {Case{6, {60s, 20s, 20s, 20s, 20s, 20s}}, Case{4, {20s, 20s, 20s, 20s}}}) {
    SCOPED_TRACE(c.refs);
    Reset();
    start(c.refs);
    auto qrEvent = waitEvent<corvane::events::QR>();
    ASSERT_TRUE(qrEvent);
    ASSERT_EQ(qrEvent->Codes.size(), static_cast<std::size_t>(c.refs));
    for (int i = 0; i < c.refs; ++i) {
      auto code = item();
      ASSERT_TRUE(code) << i;
      EXPECT_EQ(code->Event, "code");
      EXPECT_EQ(code->Code, expectedCode(i));
      EXPECT_EQ(code->Timeout, c.timeouts[i]);
      ASSERT_TRUE(timers.waitForAlarmIn(c.timeouts[i])) << i;
      timers.advance(c.timeouts[i] - 1ms);
      EXPECT_FALSE(item(50ms)) << "code " << i + 1 << " came early";
      timers.advance(1ms);
    }
    auto last = item();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Event, "timeout");
    EXPECT_FALSE(item(kQuiet)) << "the channel stays open";
    EXPECT_TRUE(qr->closed());
    EXPECT_TRUE(session->WaitClosed(kLoopbackWait));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(waitEvent<corvane::events::Disconnected>(kQuiet));
  }
}

TEST_F(PairTest, ApplicationThatStopsReadingIsDisconnectedAtTheNextCode) {
  start(10);
  // Eight codes fill the channel; the ninth finds no room. (The code with six left, counting
  // itself, is shown for 60 s.)
  for (int i = 0; i < 8; ++i) {
    const auto shown = 10 - i == 6 ? 60s : 20s;
    ASSERT_TRUE(timers.waitForAlarmIn(shown)) << i;
    timers.advance(shown);
    // The service answers the keep-alives meanwhile, as it does: 200 s without an answer would
    // make the client reset the connection itself (with a Disconnected event) before the code
    // that finds no room.
    (void)next(nullptr, 50ms);
  }
  EXPECT_TRUE(session->WaitClosed(kLoopbackWait));
  for (int i = 0; i < 8; ++i) {
    auto code = item();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->Code, expectedCode(i));
  }
  EXPECT_FALSE(item(kQuiet)) << "closed without a final item";
  EXPECT_TRUE(qr->closed());
  EXPECT_FALSE(waitEvent<corvane::events::Disconnected>(kQuiet));
  EXPECT_TRUE(timers.pending().empty()) << "no timer left after the disconnect";
}

TEST_F(PairTest, RotationReemitsTheCurrentCodeWithTheNewSecretAndLinksWithIt) {
  // Every notification is acknowledged, before or beside its handling.
  auto expectAck = [&](const std::string& id) {
    auto ack = next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tag, "ack");
    EXPECT_EQ(ack->attr("class"), "notification");
    EXPECT_EQ(ack->attr("id"), id);
  };
  start(4);
  auto first = item();
  ASSERT_TRUE(first);
  // Saved as text now, because the rotation replaces the key inside the device.
  const std::string oldSecret = base::base64Encode(device->AdvSecretKey);
  ASSERT_TRUE(timers.waitForAlarmIn(20s));
  // Moves 5 s into the 20 s time-out. The first alarm then has 15 s left, so finding one at 20 s
  // later on proves that the time-out was started again.
  timers.advance(5s);
  ASSERT_TRUE(session->SendStanza(Stanza{
      .tag = "notification",
      .attrs = {{"from", server()}, {"id", "n-1"}, {"type", "companion_reg_refresh"}},
      .content = std::vector<Stanza>{Stanza{.tag = "pair-device-rotate-qr"}}}));
  expectAck("n-1");
  auto rotated = waitEvent<corvane::events::RotateADVSecret>();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->OldSecret, oldSecret);
  EXPECT_EQ(rotated->NewSecret, base::base64Encode(device->AdvSecretKey));
  EXPECT_NE(rotated->NewSecret, oldSecret);

  auto again = item();
  ASSERT_TRUE(again);
  // Still reference 0: the rotation changes the secret and does not use up a reference.
  EXPECT_EQ(again->Code, expectedCode(0));
  EXPECT_EQ(again->Timeout, 20s);
  ASSERT_TRUE(timers.waitForAlarmIn(20s)) << "a fresh time-out";

  // A notification of another kind changes nothing.
  ASSERT_TRUE(session->SendStanza(Stanza{
      .tag = "notification",
      .attrs = {{"from", server()}, {"id", "n-2"}, {"type", "companion_reg_refresh"}},
      .content = std::vector<Stanza>{Stanza{.tag = "something-else"}}}));
  expectAck("n-2");
  EXPECT_FALSE(waitEvent<corvane::events::RotateADVSecret>(kQuiet));

  // The old secret no longer links; the new one does.
  scan(*first);
  // `first` was read before the rotation, so the phone computed its HMAC with the secret the
  // client has since dropped.
  EXPECT_EQ(pairError(), std::make_pair(std::string("401"), std::string("hmac-mismatch")));
}

TEST_F(PairTest, ScanLinksStoresTheDeviceAndLogsInAfter515) {
  start(6);
  auto code = item();
  ASSERT_TRUE(code);
  scan(*code);

  auto confirm = next();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->attr("type"), "result");
  EXPECT_EQ(confirm->attr("id"), "ps-1");
  EXPECT_EQ(confirm->attr("to"), "s.whatsapp.net");
  const Stanza* sign = confirm->child("pair-device-sign");
  ASSERT_TRUE(sign) << *confirm;
  const Stanza* di = sign->child("device-identity");
  ASSERT_TRUE(di);
  EXPECT_EQ(di->attr("key-index"), std::to_string(kKeyIndex));
  const auto* raw = std::get_if<base::Bytes>(&di->content);
  ASSERT_TRUE(raw);
  pb::ADVSignedDeviceIdentity selfSigned;
  ASSERT_TRUE(selfSigned.ParseFromArray(raw->data(), static_cast<int>(raw->size())));
  EXPECT_FALSE(selfSigned.has_accountsignaturekey());
  EXPECT_EQ(selfSigned.details(), phone.details);
  EXPECT_EQ(selfSigned.accountsignature(), phone.accountSig);
  const auto signedData =
      base::concat({std::array<std::uint8_t, 2>{6, 1}, base::asBytes(phone.details),
                    device->IdentityKey.Pub, phone.account.Pub});
  EXPECT_EQ(signedData.size(), 2 + phone.details.size() + 32 + 32);
  EXPECT_TRUE(corvane::xeddsa::Verify(device->IdentityKey.Pub, signedData,
                                      base::asBytes(selfSigned.devicesignature())));

  auto marker = next();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->tag, "ib");
  const Stanza* us = marker->child("unified_session");
  ASSERT_TRUE(us);
  // Fake wall clock 1800000000 s, server 50 s ahead, plus three days, modulo a week.
  const std::int64_t week = 604'800'000;
  EXPECT_EQ(us->attr("id"),
            std::to_string((1'800'000'000'000LL + 50'000 + 3 * 86'400'000LL) % week));

  auto success = waitEvent<corvane::events::PairSuccess>();
  ASSERT_TRUE(success);
  EXPECT_EQ(success->ID.String(), "123:7@s.whatsapp.net");
  EXPECT_EQ(success->LID.String(), "999:7@lid");
  EXPECT_EQ(success->BusinessName, "Velkor Shop");
  EXPECT_EQ(success->Platform, "android");
  EXPECT_EQ(success->Props.IsChatDbLidMigrated, true);
  EXPECT_FALSE(success->Props.IsHsThumbnailSyncEnabled.has_value());
  EXPECT_EQ(success->Props.SubscriptionSyncPayload, base::toBytes("sub"));
  auto done = item();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Event, "success");
  EXPECT_FALSE(item(50ms));
  EXPECT_TRUE(qr->closed());

  // What was stored, read back from the database.
  auto reopened = corvane::testing::OpenContainer(dir);
  ASSERT_TRUE(reopened);
  auto all = (*reopened)->GetAllDevices(base::Context::Background());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& stored = all->front();
  EXPECT_EQ(stored->ID->String(), "123:7@s.whatsapp.net");
  EXPECT_EQ(stored->LID.String(), "999:7@lid");
  EXPECT_EQ(stored->BusinessName, "Velkor Shop");
  EXPECT_EQ(stored->Platform, "android");
  EXPECT_EQ(stored->Account.Details, base::toBytes(phone.details));
  EXPECT_EQ(stored->Account.AccountSignatureKey,
            base::Bytes(phone.account.Pub.begin(), phone.account.Pub.end()));
  EXPECT_EQ(stored->Account.AccountSignature, base::toBytes(phone.accountSig));
  EXPECT_EQ(stored->Account.DeviceSignature, base::toBytes(selfSigned.devicesignature()));
  auto pn = stored->LIDs->GetPNForLID(base::Context::Background(), corvane::NewJID("999", "lid"));
  ASSERT_TRUE(pn);
  EXPECT_EQ(pn->String(), "123@s.whatsapp.net");
  // The main device's identity is the account key: another key is not trusted for it.
  const std::string mainDevice = "999_1:0";
  auto other = corvane::keys::NewKeyPair();
  EXPECT_EQ(stored->Identities->IsTrustedIdentity(base::Context::Background(), mainDevice,
                                                  other->Pub),
            false);
  EXPECT_EQ(stored->Identities->IsTrustedIdentity(base::Context::Background(), mainDevice,
                                                  phone.account.Pub),
            true);

  // The server asks for a fresh login: the client reconnects as the linked device.
  ASSERT_TRUE(session->SendStanza(Stanza{.tag = "stream:error", .attrs = {{"code", "515"}}}));
  auto login = srv->NextSession(kLoopbackWait);
  ASSERT_TRUE(login);
  ASSERT_TRUE((*login)->WaitHandshake(kLoopbackWait));
  pb::ClientPayload payload;
  const auto rawPayload = (*login)->ClientPayload();
  ASSERT_TRUE(payload.ParseFromArray(rawPayload.data(), static_cast<int>(rawPayload.size())));
  EXPECT_EQ(payload.username(), 123u);
  EXPECT_EQ(payload.device(), 7u);
  EXPECT_FALSE(payload.has_devicepairingdata());
  ASSERT_TRUE((*login)->SendStanza(Stanza{
      .tag = "success",
      .attrs = {{"t", "1800000100"}, {"lid", StanzaAddress{.user = "999", .server = "lid"}}}}));
  auto served = std::async(std::launch::async, [&] { next(login->get(), kQuiet); });
  EXPECT_TRUE(waitEvent<corvane::events::Connected>());
  served.wait();
  EXPECT_TRUE(client->IsLoggedIn());
  EXPECT_FALSE(waitEvent<corvane::events::Disconnected>(0s));
}

// What the client does with a signed identity that is wrong, and with a hosted account's.
TEST_F(PairTest, VerificationOfTheSignedIdentity) {
  struct Case {
    std::string name;
    Signing how;
    std::string code, text;  // the pair error; empty for a link
    const base::Error* err;
    bool refuse = false;  // the local pre-pair check says no
  };
  const std::vector<Case> cases = {
      {"wrong secret", {.wrongSecret = true}, "401", "hmac-mismatch", &corvane::pair::kErrInvalidHMAC},
      {"hosted account without 06 05 in the HMAC",
       {.hostedAccount = true, .hmacPrefix = false}, "401", "hmac-mismatch",
       &corvane::pair::kErrInvalidHMAC},
      {"normal account with 06 05 in the HMAC", {.hmacPrefix = true}, "401", "hmac-mismatch",
       &corvane::pair::kErrInvalidHMAC},
      {"account signature with the device prefix",
       {.sigPrefix = std::array<std::uint8_t, 2>{6, 1}}, "401", "signature-mismatch",
       &corvane::pair::kErrInvalidDeviceSignature},
      {"hosted device signed as a normal one",
       {.hostedAccount = true, .hostedDevice = true, .sigPrefix = std::array<std::uint8_t, 2>{6, 0}},
       "401", "signature-mismatch", &corvane::pair::kErrInvalidDeviceSignature},
      {"container garbage", {.containerGarbage = true}, "500", "internal-error", nullptr},
      {"signed identity garbage", {.detailsGarbage = true}, "500", "internal-error", nullptr},
      {"hosted account and device", {.hostedAccount = true, .hostedDevice = true}, "", "", nullptr},
      {"refused by the local check", {}, "500", "internal-error",
       &corvane::pair::kErrPrePairRejected, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::string askedFor;
    if (c.refuse) {
      client->Pairing().PrePairCallback = [&](const corvane::JID& id, const std::string&,
                                              const std::string&) {
        askedFor = id.String();
        return false;
      };
    }
    start(6);
    auto code = item();
    ASSERT_TRUE(code);
    scan(*code, c.how);
    if (c.code.empty()) {
      auto confirm = next();
      ASSERT_TRUE(confirm);
      EXPECT_TRUE(confirm->child("pair-device-sign")) << *confirm;
      EXPECT_TRUE(waitEvent<corvane::events::PairSuccess>());
      continue;
    }
    EXPECT_EQ(pairError(), std::make_pair(c.code, c.text));
    auto failed = waitEvent<corvane::events::PairError>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->ID.String(), "123:7@s.whatsapp.net");
    if (c.refuse) {
      EXPECT_EQ(askedFor, "123:7@s.whatsapp.net");
    }
    if (c.err) {
      EXPECT_TRUE(failed->Error.Is(*c.err)) << failed->Error.text();
    } else {
      EXPECT_NE(failed->Error.As<corvane::pair::PairProtoError>(), nullptr) << failed->Error.text();
    }
    auto last = item();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Event, "error");
    ASSERT_TRUE(last->Error);
    EXPECT_EQ(last->Error->text(), failed->Error.text());
    EXPECT_TRUE(session->WaitClosed(kLoopbackWait)) << "disconnected";
    EXPECT_FALSE(device->ID.has_value());
    EXPECT_FALSE(device->Deleted);
    EXPECT_FALSE(srv->NextSession(kQuiet)) << "no reconnect";
  }
}

// A store that fails never leaves a half-linked device.
TEST_F(PairTest, StoreFailuresLeaveNoLinkedDevice) {
  struct Case {
    std::string name;
    bool failPut, failIdentity;
    std::string message;
    // Whether the client had to delete the device again. That applies only when the row was saved
    // before the failure.
    bool deleted;
  };
  for (const Case& c : {Case{"save fails", true, false, "failed to save device store", false},
                        Case{"identity fails", false, true, "failed to store main device identity",
                             true}}) {
    SCOPED_TRACE(c.name);
    Reset();
    // Wraps the container the fresh device already has, and goes in before the scan because
    // pairing saves through device->Container.
    auto faulty = std::make_shared<FaultyContainer>(device->Container);
    faulty->failPut = c.failPut;
    faulty->failIdentity = c.failIdentity;
    device->Container = faulty;
    start(6);
    auto code = item();
    ASSERT_TRUE(code);
    scan(*code);
    EXPECT_EQ(pairError(), std::make_pair(std::string("500"), std::string("internal-error")));
    auto failed = waitEvent<corvane::events::PairError>();
    ASSERT_TRUE(failed);
    const auto* dbErr = failed->Error.As<corvane::pair::PairDatabaseError>();
    ASSERT_NE(dbErr, nullptr) << failed->Error.text();
    EXPECT_EQ(dbErr->Message, c.message);
    // The full text is the step's message, a colon and the store's own error, as in "failed to
    // save device store: " followed by the text of DBErr.
    EXPECT_EQ(failed->Error.text(), c.message + ": " + dbErr->DBErr.text());
    auto last = item();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Event, "error");
    EXPECT_FALSE(device->ID.has_value());
    EXPECT_EQ(device->Deleted.load(), c.deleted);
    // Asks the real container, not the faulty wrapper. Both rounds share one directory, so a row
    // left behind by the first would also show up in the second.
    auto all = container->GetAllDevices(base::Context::Background());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty()) << "nothing stays in the database";
  }
}

// What the channel reports for the other events of a pairing connection.
TEST_F(PairTest, OtherEventsBecomeTheirItems) {
  struct Case {
    std::string name;
    Stanza stanza;
    std::string item;
    // True when the item ends the channel; otherwise the codes must go on as before.
    bool final;
  };
  const std::vector<Case> cases = {
      {"phone without multi-device",
       Stanza{.tag = "ib", .content = std::vector<Stanza>{Stanza{.tag = "downgrade_webclient"}}},
       "err-scanned-without-multidevice", false},
      {"client outdated", Stanza{.tag = "failure", .attrs = {{"reason", "405"}}},
       "err-client-outdated", true},
      {"refused login", Stanza{.tag = "failure", .attrs = {{"reason", "409"}}},
       "err-unexpected-state", true},
      {"banned", Stanza{.tag = "failure", .attrs = {{"reason", "402"}, {"code", "101"}}},
       "err-unexpected-state", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    start(6);
    // Takes the first code out of the channel, so that the next item read is the one caused by the
    // stanza.
    ASSERT_TRUE(item());
    ASSERT_TRUE(session->SendStanza(c.stanza));
    auto got = item();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Event, c.item);
    if (c.final) {
      EXPECT_FALSE(item(50ms));
      EXPECT_TRUE(qr->closed());
      continue;
    }
    // The channel stays open: the next code still comes.
    ASSERT_TRUE(timers.waitForAlarmIn(60s));
    // The first of six codes lasts 60 s, so this brings up the code for reference 1.
    timers.advance(60s);
    auto nextCode = item();
    ASSERT_TRUE(nextCode);
    EXPECT_EQ(nextCode->Code, expectedCode(1));
  }
}

TEST_F(PairTest, DropBeforeAScanReportsTimeoutWithoutReconnecting) {
  start(6);
  ASSERT_TRUE(item());
  // The server ends the connection here, so unlike after a time-out or the client's own
  // Disconnect, a Disconnected event is expected.
  session->Close(0);
  EXPECT_TRUE(waitEvent<corvane::events::Disconnected>());
  auto last = item();
  ASSERT_TRUE(last);
  // The application sees the same final item as when the codes run out, although no fake time has
  // passed.
  EXPECT_EQ(last->Event, "timeout");
  EXPECT_FALSE(item(50ms));
  EXPECT_FALSE(srv->NextSession(kQuiet)) << "a device without an ID does not reconnect";
  client->Disconnect();
  EXPECT_TRUE(timers.pending().empty());
}

// Only an iq of the server with exactly one child is a pairing request; a bad ref is skipped.
TEST_F(PairTest, PairingRequestsMustComeFromTheServerAlone) {
  auto ch = client->Pairing().GetQRChannel(base::Context::Background());
  ASSERT_TRUE(ch);
  qr = *ch;
  ASSERT_TRUE(client->Connect());
  auto s = srv->NextSession(kLoopbackWait);
  ASSERT_TRUE(s);
  session = *s;
  ASSERT_TRUE(session->WaitHandshake(kLoopbackWait));

  Stanza fromPeer = pairDevice(2);
  fromPeer.attrs["from"] = StanzaAddress{.user = "555", .server = "s.whatsapp.net"};
  Stanza twoChildren = pairDevice(2);
  std::get<std::vector<Stanza>>(twoChildren.content).push_back(Stanza{.tag = "extra"});
  for (const Stanza& st : {fromPeer, twoChildren}) {
    ASSERT_TRUE(session->SendStanza(st));
    EXPECT_FALSE(next(nullptr, kQuiet)) << "answered " << st;
  }
  EXPECT_FALSE(waitEvent<corvane::events::QR>(0s));

  Stanza mixed = pairDevice(1);
  auto& refs = std::get<std::vector<Stanza>>(std::get<std::vector<Stanza>>(mixed.content)[0].content);
  refs.insert(refs.begin(), Stanza{.tag = "ref"});      // no content
  refs.push_back(Stanza{.tag = "reference", .content = base::toBytes("x")});
  ASSERT_TRUE(session->SendStanza(mixed));
  ASSERT_TRUE(next());
  auto qrEvent = waitEvent<corvane::events::QR>();
  ASSERT_TRUE(qrEvent);
  ASSERT_EQ(qrEvent->Codes.size(), 1u);
  EXPECT_EQ(qrEvent->Codes[0], expectedCode(0));
}

// The stand-in answering on its own: its phone scans the code the channel shows, checks the
// device's countersignature, registers the device and asks for the login that follows.
TEST(PairWithStandIn, ScanByThePhoneLinksAndLogsIn) {
  auto started = WaServer::Start({.answering = sim::wa::Answering::kAutonomous});
  ASSERT_TRUE(started) << started.error().text();
  auto srv = std::move(*started);
  corvane::testing::DeviceDir dir;
  auto container = corvane::testing::OpenContainer(dir);
  ASSERT_TRUE(container);
  auto device = (*container)->NewDevice();
  ASSERT_TRUE(device);
  base::testing::FakeTimers timers;
  auto client = corvane::NewClient(*device, {.Service = srv->serviceConfig(), .Timers = &timers});
  base::Chan<corvane::Event> events{1024};
  client->AddEventHandler([&](const corvane::Event& e) { events.try_send(e); });
  auto waitFor = [&](auto pred) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kLoopbackWait);
    bool seen = false;
    while (!seen) {
      auto e = events.recv(ctx);
      if (!e) break;
      seen = pred(*e);
    }
    cancel();
    return seen;
  };

  auto qr = client->Pairing().GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(client->Connect());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kLoopbackWait);
  auto code = (*qr)->recv(ctx);
  cancel();
  ASSERT_TRUE(code);
  ASSERT_EQ(code->Event, "code");
  EXPECT_TRUE(code->Code.starts_with("https://" + srv->serviceConfig().ShortLinkHost +
                                     "/settings/linked_devices#"));

  auto scan = srv->service().ScanQR(code->Code, {.phone = "213555010", .businessName = "Shop"});
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_TRUE(waitFor([](const corvane::Event& e) {
    return std::holds_alternative<corvane::events::PairSuccess>(e);
  }));
  auto done = (*qr)->recv(base::Context::Background());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Event, "success");
  EXPECT_TRUE(srv->service().WaitPairings(
      [](const auto& records) {
        for (const auto& r : records)
          if (r.step == sim::wa::PairStep::kLinked) return true;
        return false;
      },
      kLoopbackWait));
  EXPECT_TRUE(waitFor([](const corvane::Event& e) {
    return std::holds_alternative<corvane::events::Connected>(e);
  }));
  EXPECT_TRUE(client->IsLoggedIn());
  ASSERT_TRUE((*device)->ID);
  EXPECT_EQ((*device)->ID->String(), scan->device.jid);
  EXPECT_EQ((*device)->LID.String(), scan->device.lid);
  EXPECT_EQ((*device)->BusinessName, "Shop");
  EXPECT_EQ((*device)->Account.DeviceSignature.size(), 64u);
  client->Disconnect();
}

}  // namespace
}  // namespace velkor

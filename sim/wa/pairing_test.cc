// Linking by QR code against the autonomous service, over real connections of the stand-in's own
// test client playing a fresh device: the happy path to the login that follows, the phone's
// faults, refused scans, rotation of the device's secret, and the connection ending unscanned.
#include "base/testing/loopback.h"
#include "sim/wa/pairing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/proto/adv.pb.h"
#include "corvane/proto/client_payload.pb.h"
#include "corvane/service.h"
#include "sim/wa/testing/pairing_device.h"
#include "sim/wa/testing/payloads.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim::wa {
namespace {

using namespace std::chrono_literals;
using testing::PairingDevice;

using base::testing::kLoopbackWait;
constexpr auto kSilent = 300ms;

// Narrows the service-wide record list to one connection and keeps the order in which the steps
// were recorded.
std::vector<PairStep> steps(const std::vector<PairingRecord>& records, int connection) {
  std::vector<PairStep> out;
  for (const auto& r : records) {
    if (r.connection == connection) out.push_back(r.step);
  }
  return out;
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = WaServer::Start({.answering = Answering::kAutonomous});
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use the server
    // without checking it.
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  WaService& service() { return server->service(); }
  std::string host() { return server->serviceConfig().ShortLinkHost; }

  testing::PairingConnection pairing(const PairingDevice& d) {
    auto p = testing::ConnectForPairing(server->port(), d, kLoopbackWait);
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : testing::PairingConnection{};
  }
  // The scan's pair-success as the device receives it.
  Stanza scanned(testing::PairingConnection& p, const std::string& qr, const ScanOptions& o = {}) {
    auto scan = service().ScanQR(qr, o);
    EXPECT_TRUE(scan) << scan.error().text();
    auto got = p.client->Recv(kLoopbackWait);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : Stanza{};
  }
  bool waitStep(int connection, PairStep step) {
    return service().WaitPairings(
        [&](const auto& r) {
          auto s = steps(r, connection);
          return std::find(s.begin(), s.end(), step) != s.end();
        },
        kLoopbackWait);
  }
  // Whether a login as `jid` ("phone:device@...") succeeds.
  bool logsIn(const std::string& jid) {
    auto a = ParseAddress(jid);
    if (!a) return false;
    auto c = testing::TestClient::Connect(
        {.port = server->port(),
         .payload = testing::Encode(testing::LoginPayload(std::stoull(a->user), a->device))});
    if (!c) return false;
    auto answer = (*c)->Recv(kLoopbackWait);
    return answer && answer->tag == "success";
  }

  std::unique_ptr<WaServer> server;
};

TEST_F(PairingTest, DeviceIsLinkedByQRAndLogsInAfter515) {
  EXPECT_EQ(host(), kSimShortLinkHost) << "the settings carry the stand-in's short-link host";
  const PairingDevice d = testing::NewPairingDevice();
  auto p = pairing(d);
  ASSERT_TRUE(p.client);
  ASSERT_EQ(p.refs.size(), 6u);
  EXPECT_EQ(p.pairDevice.attr("from"), corvane::DefaultUserServer);
  for (const auto& r : p.refs) {
    EXPECT_EQ(r.find(','), std::string::npos);
    EXPECT_EQ(std::count(p.refs.begin(), p.refs.end(), r), 1) << "every reference is fresh";
  }
  ASSERT_TRUE(waitStep(0, PairStep::kRefsAcknowledged));

  const Stanza success = scanned(p, testing::QRText(host(), p.refs[2], d),
                                 {.phone = "213555000111",
                                  .lid = "99887766",
                                  .businessName = "Velkor Shop",
                                  .platform = "smbi-sim",
                                  .props = {.hsThumbnailSyncEnabled = false,
                                            .subscriptionSyncPayload = base::Bytes{1, 2}}});
  auto accepted = testing::CheckPairSuccess(success, d);
  ASSERT_TRUE(accepted) << accepted.error().code << " " << accepted.error().text;
  EXPECT_EQ(accepted->jid, "213555000111:1@s.whatsapp.net");
  EXPECT_EQ(accepted->lid, "99887766:1@lid");
  EXPECT_EQ(accepted->businessName, "Velkor Shop");
  EXPECT_EQ(accepted->platform, "smbi-sim");
  EXPECT_FALSE(accepted->hostedContainer);
  EXPECT_FALSE(accepted->hostedDevice);
  EXPECT_NEAR(std::stod(accepted->t), static_cast<double>(std::time(nullptr)), 5);
  corvane::proto::ClientPairingProps props;
  ASSERT_TRUE(props.ParseFromArray(accepted->clientProps.data(),
                                   static_cast<int>(accepted->clientProps.size())));
  EXPECT_TRUE(props.ischatdblidmigrated());
  EXPECT_TRUE(props.has_ishsthumbnailsyncenabled());
  EXPECT_FALSE(props.ishsthumbnailsyncenabled());
  EXPECT_EQ(props.subscriptionsyncpayload(), std::string("\x01\x02", 2));
  EXPECT_FALSE(logsIn(accepted->jid)) << "not linked before the device confirms";

  ASSERT_TRUE(p.client->Send(testing::PairDeviceSign(*accepted, d)));
  auto streamError = p.client->Recv(kLoopbackWait);
  ASSERT_TRUE(streamError) << streamError.error().text();
  EXPECT_EQ(*streamError, StreamErrorStanza("515"));
  EXPECT_TRUE(p.client->WaitClosed(kLoopbackWait));
  ASSERT_TRUE(waitStep(0, PairStep::kLinked));
  EXPECT_EQ(steps(service().Pairings(), 0),
            (std::vector{PairStep::kRefsSent, PairStep::kRefsAcknowledged, PairStep::kScanned,
                         PairStep::kLinked}));

  // The linked device logs in and holds its registration's keys.
  EXPECT_TRUE(logsIn(accepted->jid));
  auto keys = service().accounts().Keys(*ParseAddress(accepted->jid));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->identity, d.identity.pub);
  EXPECT_EQ(keys->registrationId, d.registrationId);
  ASSERT_TRUE(keys->signedPreKey);
  EXPECT_EQ(keys->signedPreKey->id, 1u);
  // A used code cannot be scanned again.
  EXPECT_TRUE(base::Is(service().ScanQR(testing::QRText(host(), p.refs[3], d)).error(),
                       kErrQRUnknownRef));
}

TEST_F(PairingTest, RefCountIsSettable) {
  // Has to come before the device connects, because the references are sent to it as part of
  // connecting.
  service().SetPairingRefs(4);
  auto p = pairing(testing::NewPairingDevice());
  EXPECT_EQ(p.refs.size(), 4u);
}

// The phone's faults: the device refuses pair-success, and the service records its error.
TEST_F(PairingTest, DeviceRefusesAWrongHMACOrAccountSignature) {
  struct Case {
    ScanFault fault;
    int code;
    const char* text;
  };
  // The two texts show how far the device got. A flipped signature bit is covered by a fitting
  // HMAC, so it passes the first check and fails the second.
  const Case cases[] = {{ScanFault::kWrongHMAC, 401, "hmac-mismatch"},
                        {ScanFault::kBadAccountSignature, 401, "signature-mismatch"}};
  // The first pairing is connection 0 and its refused login is 1, so the second pairing is 2.
  int connection = 0;
  for (const auto& c : cases) {
    const PairingDevice d = testing::NewPairingDevice();
    auto p = pairing(d);
    ASSERT_TRUE(p.client);
    const Stanza success = scanned(p, testing::QRText(host(), p.refs[0], d), {.fault = c.fault});
    auto accepted = testing::CheckPairSuccess(success, d);
    ASSERT_FALSE(accepted) << c.text;
    EXPECT_EQ(accepted.error().code, c.code);
    EXPECT_EQ(accepted.error().text, c.text);
    ASSERT_TRUE(p.client->Send(testing::PairError(accepted.error())));
    ASSERT_TRUE(waitStep(connection, PairStep::kClientError)) << c.text;
    // The records are held in a local so that the reference taken from back() stays valid for the
    // checks after it.
    const auto records = service().Pairings();
    const auto& last = records.back();
    EXPECT_EQ(last.errorCode, c.code);
    EXPECT_EQ(last.errorText, c.text);
    // The device was never linked: its login is refused.
    const std::string jid = success.child("pair-success")->child("device")->attr("jid");
    EXPECT_FALSE(logsIn(jid)) << c.text;
    connection += 2;  // the refused login took a connection
  }
}

TEST_F(PairingTest, HostedAccountSignsWithTheHostedPrefix) {
  const PairingDevice d = testing::NewPairingDevice();
  auto p = pairing(d);
  ASSERT_TRUE(p.client);
  const Stanza success =
      scanned(p, testing::QRText(host(), p.refs[0], d), {.phone = "2135550999", .hosted = true});
  // CheckPairSuccess takes 06 05 in front of the HMAC input and the account signature's data.
  auto accepted = testing::CheckPairSuccess(success, d);
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_TRUE(accepted->hostedContainer);
  EXPECT_TRUE(accepted->hostedDevice);
  // Rebuilds what an account that is not hosted would sign: its prefix, the details and the
  // device's identity key. That this does not verify shows the signature depends on the hosted
  // prefix.
  base::Bytes plain{0x06, 0x00};
  plain.insert(plain.end(), accepted->details.begin(), accepted->details.end());
  plain.insert(plain.end(), d.identity.pub.begin(), d.identity.pub.end());
  EXPECT_FALSE(VerifyXEdDSA(accepted->accountSignatureKey, plain, accepted->accountSignature))
      << "a hosted account does not sign with 06 00";
  ASSERT_TRUE(p.client->Send(testing::PairDeviceSign(*accepted, d)));
  ASSERT_TRUE(waitStep(0, PairStep::kLinked));
  EXPECT_TRUE(logsIn(accepted->jid));
  // The account stays hosted: a plain link to it is refused.
  const PairingDevice other = testing::NewPairingDevice();
  auto q = pairing(other);
  ASSERT_TRUE(q.client);
  // The device and its code are new and valid, which leaves the mismatch between a plain link and
  // the hosted account as the reason for the refusal.
  EXPECT_FALSE(service().ScanQR(testing::QRText(host(), q.refs[0], other), {.phone = "2135550999"}));
}

TEST_F(PairingTest, RotatedSecretIsTheOneTheHMACIsKeyedWith) {
  for (const std::string child : {"companion_reg_refresh", "pair-device-rotate-qr"}) {
    PairingDevice d = testing::NewPairingDevice();
    auto p = pairing(d);
    ASSERT_TRUE(p.client);
    ASSERT_TRUE(service().Push(CompanionRegRefreshStanza(child, "rot-1")));
    auto notification = p.client->Recv(kLoopbackWait);
    ASSERT_TRUE(notification) << notification.error().text();
    EXPECT_EQ(notification->attr("type"), "companion_reg_refresh");
    ASSERT_NE(notification->child(child), nullptr);
    // The device takes a new secret and shows the current code again with it.
    const PairingDevice old = d;
    d.advSecret = testing::NewPairingDevice().advSecret;
    const Stanza success = scanned(p, testing::QRText(host(), p.refs[0], d));
    EXPECT_TRUE(testing::CheckPairSuccess(success, d)) << child;
    auto stale = testing::CheckPairSuccess(success, old);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text, "hmac-mismatch");
  }
}

TEST_F(PairingTest, ScanWithoutMultideviceKeepsTheCodesLive) {
  const PairingDevice d = testing::NewPairingDevice();
  auto p = pairing(d);
  ASSERT_TRUE(p.client);
  const Stanza downgrade = scanned(p, testing::QRText(host(), p.refs[0], d),
                                   {.fault = ScanFault::kWithoutMultidevice});
  EXPECT_EQ(downgrade, DowngradeWebclientStanza());
  // A phone that can link scans the next code.
  auto accepted = testing::CheckPairSuccess(scanned(p, testing::QRText(host(), p.refs[1], d)), d);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(p.client->Send(testing::PairDeviceSign(*accepted, d)));
  EXPECT_TRUE(waitStep(0, PairStep::kLinked));
}

TEST_F(PairingTest, ConnectionEndingUnscannedMakesItsCodesStale) {
  struct Case {
    const char* name;
    bool serverDrops;  // else the device leaves (it ran out of codes)
  };
  int connection = 0;
  for (const Case c : {Case{"device leaves", false}, Case{"service drops", true}}) {
    const PairingDevice d = testing::NewPairingDevice();
    auto p = pairing(d);
    ASSERT_TRUE(p.client);
    ASSERT_TRUE(waitStep(connection, PairStep::kRefsAcknowledged)) << c.name;
    if (c.serverDrops) {
      service().DropPairingConnections();
      EXPECT_TRUE(p.client->WaitClosed(kLoopbackWait)) << c.name;
    } else {
      p.client->Drop();
    }
    ASSERT_TRUE(waitStep(connection, PairStep::kEnded)) << c.name;
    auto scan = service().ScanQR(testing::QRText(host(), p.refs[0], d));
    ASSERT_FALSE(scan) << c.name;
    EXPECT_TRUE(base::Is(scan.error(), kErrQRUnknownRef)) << c.name;
    ++connection;
  }
}

TEST_F(PairingTest, DeviceSignatureThatFailsIsRejectedAndNotLinked) {
  const PairingDevice d = testing::NewPairingDevice();
  auto p = pairing(d);
  ASSERT_TRUE(p.client);
  auto accepted = testing::CheckPairSuccess(scanned(p, testing::QRText(host(), p.refs[0], d)), d);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(p.client->Send(testing::PairDeviceSign(*accepted, d, /*corrupt=*/true)));
  auto answer = p.client->Recv(kLoopbackWait);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, StreamErrorStanza("401", Conflict::kDeviceRemoved));
  EXPECT_TRUE(p.client->WaitClosed(kLoopbackWait));
  ASSERT_TRUE(waitStep(0, PairStep::kSignRejected));
  EXPECT_EQ(service().Pairings().back().detail, "sim: the device signature does not verify");
  EXPECT_FALSE(logsIn(accepted->jid));
}

TEST_F(PairingTest, ConfirmationMistakesAreRejected) {
  struct Case {
    const char* name;
    std::function<void(Stanza&)> spoil;
    const char* detail;
  };
  // Each entry spoils one thing in an otherwise valid confirmation, so the detail names exactly
  // the check that was meant to fail.
  const Case cases[] = {
      {"key index", [](Stanza& s) {
         // The outer content holds pair-device-sign, whose own content holds device-identity.
         // std::get throws if either of them is not a list of stanzas.
         std::get<std::vector<Stanza>>(std::get<std::vector<Stanza>>(s.content)[0].content)[0]
             .attrs["key-index"] = std::string("77");
       }, "sim: key-index \"77\", want 1"},
      {"account key kept", [](Stanza& s) {
         auto& di = std::get<std::vector<Stanza>>(
             std::get<std::vector<Stanza>>(s.content)[0].content)[0];
         corvane::proto::ADVSignedDeviceIdentity id;
         // Taken by reference so that the re-encoded identity replaces the old bytes inside the
         // stanza.
         auto& b = std::get<base::Bytes>(di.content);
         id.ParseFromArray(b.data(), static_cast<int>(b.size()));
         // The value does not matter, because the check asks only whether the field is present.
         id.set_accountsignaturekey(std::string(32, 'k'));
         b = base::toBytes(id.SerializeAsString());
       }, "sim: the account signature key was not removed"},
      {"not bytes", [](Stanza& s) {
         // The key-index attribute stays correct. It is checked before the content, so a wrong one
         // would hide the mistake this case is about.
         std::get<std::vector<Stanza>>(std::get<std::vector<Stanza>>(s.content)[0].content)[0]
             .content = std::monostate{};
       }, "sim: the device identity is not bytes"},
  };
  int connection = 0;
  for (const auto& c : cases) {
    const PairingDevice d = testing::NewPairingDevice();
    auto p = pairing(d);
    ASSERT_TRUE(p.client);
    auto accepted = testing::CheckPairSuccess(scanned(p, testing::QRText(host(), p.refs[0], d)), d);
    ASSERT_TRUE(accepted);
    Stanza sign = testing::PairDeviceSign(*accepted, d);
    c.spoil(sign);
    ASSERT_TRUE(p.client->Send(sign));
    ASSERT_TRUE(waitStep(connection, PairStep::kSignRejected)) << c.name;
    EXPECT_EQ(service().Pairings().back().detail, c.detail) << c.name;
    ++connection;
  }
}

TEST_F(PairingTest, ScansOfCodesThatAreNotTheConnectionsAreRefused) {
  const PairingDevice d = testing::NewPairingDevice();
  auto p = pairing(d);
  ASSERT_TRUE(p.client);
  // Each copy differs from the real device in one key, so a refusal can be put down to that key
  // alone.
  PairingDevice otherNoise = d;
  otherNoise.noise = *NewCurveKeyPair();
  PairingDevice otherIdentity = d;
  otherIdentity.identity = *NewCurveKeyPair();
  const std::string good = testing::QRText(host(), p.refs[0], d);
  struct Case {
    const char* name;
    std::string qr;
    // A reference is enough here, since the sentinels are constants at namespace scope and outlive
    // the table.
    const base::Error& want;
  };
  // The first four codes fail while their text is parsed. The last three parse well and fail when
  // they are compared with the live connections. The short key has 31 bytes, one less than a key
  // needs.
  const Case cases[] = {
      {"other host", testing::QRText("wa.example", p.refs[0], d), kErrQRMalformed},
      {"four fields", good.substr(0, good.rfind(',')), kErrQRMalformed},
      {"short key",
       fmt::format("https://{}/settings/linked_devices#{},{},{},{},9", host(), p.refs[0],
                   base::base64Encode(std::span(d.noise.pub).first(31)),
                   base::base64Encode(d.identity.pub), base::base64Encode(d.advSecret)),
       kErrQRMalformed},
      {"empty client type", good.substr(0, good.size() - 1), kErrQRMalformed},
      {"unknown ref", testing::QRText(host(), "not-a-ref", d), kErrQRUnknownRef},
      {"other noise key", testing::QRText(host(), p.refs[0], otherNoise), kErrQRKeyMismatch},
      {"other identity key", testing::QRText(host(), p.refs[0], otherIdentity), kErrQRKeyMismatch},
  };
  // All cases share one connection, which works only because a refused scan uses up no reference.
  // Each refusal still leaves a record of its own.
  for (const auto& c : cases) {
    auto scan = service().ScanQR(c.qr);
    ASSERT_FALSE(scan) << c.name;
    EXPECT_TRUE(base::Is(scan.error(), c.want)) << c.name << ": " << scan.error().text();
    EXPECT_EQ(service().Pairings().back().step, PairStep::kScanRefused) << c.name;
  }
  EXPECT_FALSE(p.client->Recv(kSilent)) << "a refused scan sends nothing";
  // The codes are still good, once.
  ASSERT_TRUE(service().ScanQR(good));
  EXPECT_TRUE(base::Is(service().ScanQR(testing::QRText(host(), p.refs[1], d)).error(),
                       kErrQRUnknownRef))
      << "a second scan of the same connection";
}

}  // namespace
}  // namespace velkor::sim::wa

// Test support for the service over a real connection: the companion device is the stand-in's
// test client with a Signal store of the stand-in's own (123.3, LID 456), next to a contact,
// alice (21355500001, LID 900001, devices 0 and 2), and the owner's phone. It builds `message`
// stanzas as the client does and opens what the service delivers to it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/testing/loopback.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/service.h"
#include "sim/wa/padding.h"
#include "sim/wa/testing/payloads.h"
#include "sim/wa/testing/test_client.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim::wa::testing {

using base::testing::kLoopbackWait;
// How long a stanza that must not come is waited for.
inline constexpr std::chrono::milliseconds kSilent{300};

inline StanzaAddress lid(std::string user, std::uint16_t device = 0) {
  return {.user = std::move(user), .device = device,
          .server = std::string(corvane::HiddenUserServer)};
}
inline StanzaAddress pn(std::string user, std::uint16_t device = 0) {
  return {.user = std::move(user), .device = device,
          .server = std::string(corvane::DefaultUserServer)};
}

inline corvane::proto::Message text(const std::string& t) {
  corvane::proto::Message m;
  m.set_conversation(t);
  return m;
}

inline bool hasProblem(const Delivery& d, std::string_view part) {
  return std::any_of(d.problems.begin(), d.problems.end(),
                     [&](const std::string& p) { return p.find(part) != std::string::npos; });
}

inline std::string problems(const Delivery& d) {
  std::string out;
  for (const auto& p : d.problems) out += p + "; ";
  return out;
}

// The content of a one-to-one stanza from `sender`, decrypted at `peer` as the client does it.
inline base::Result<corvane::proto::Message> openAt(SignalPeer& peer, const Stanza& s,
                                                    const StanzaAddress& sender) {
  const Stanza* e = s.child("enc");
  if (e == nullptr) return base::Failf("no enc in {}", s.Text());
  auto plain = peer.Decrypt(SignalAddressOf(sender), e->attr("type"),
                            std::get<base::Bytes>(e->content));
  if (!plain) return base::Fail(plain.error());
  auto unpadded = UnpadMessage(*plain);
  if (!unpadded) return base::Fail(unpadded.error());
  corvane::proto::Message m;
  if (!m.ParseFromArray(unpadded->data(), static_cast<int>(unpadded->size()))) {
    return base::Failf("no Message");
  }
  return m;
}

class CompanionTest : public ::testing::Test {
 public:  // tables of cases build their stanzas through the helpers
  void SetUp() override {
    auto s = WaServer::Start({.answering = Answering::kAutonomous});
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    auto identity = NewCurveKeyPair();
    ASSERT_TRUE(identity);
    auto keys = SignalPeer::Create(5, *identity);
    ASSERT_TRUE(keys) << keys.error().text();
    client = std::move(*keys);
    auto d = service().Provision({.phone = "123",
                                  .device = 3,
                                  .lid = "456",
                                  .identityPub = identity->pub,
                                  .identityPriv = identity->priv,
                                  .registrationId = client->RegistrationId(),
                                  .signedPreKey = client->SignedPreKeyPublic(),
                                  .oneTimePreKeys = client->PreKeysPublic()});
    ASSERT_TRUE(d) << d.error().text();
    self = *d;
    auto a = service().AddContact(
        {.phone = "21355500001", .lid = "900001", .devices = {0, 2}, .preKeys = 40});
    ASSERT_TRUE(a) << a.error().text();
    alice = *a;
    auto phone = service().Phone();
    ASSERT_TRUE(phone) << phone.error().text();
    ownPhone = *phone;
    c = login();
    ASSERT_TRUE(c);
  }
  WaService& service() { return server->service(); }

  std::unique_ptr<TestClient> login() {
    auto client = TestClient::Connect(
        {.port = server->port(), .payload = Encode(LoginPayload(123, 3))});
    EXPECT_TRUE(client) << client.error().text();
    if (!client) return nullptr;
    auto success = (*client)->Recv(kLoopbackWait);
    EXPECT_TRUE(success && success->tag == "success");
    return std::move(*client);
  }

  // The next stanza from the server for which `pred` holds; the others are kept in `seen`.
  base::Result<Stanza> waitFor(const std::function<bool(const Stanza&)>& pred,
                               std::chrono::nanoseconds timeout = kLoopbackWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return base::Failf("nothing matched in time");
      auto s = c->Recv(left);
      if (!s) return s;
      if (pred(*s)) return s;
      seen.push_back(std::move(*s));
    }
  }
  base::Result<Stanza> ackOf(const std::string& id, std::chrono::nanoseconds timeout = kLoopbackWait) {
    return waitFor([&](const Stanza& s) { return s.tag == "ack" && s.attr("id") == id; }, timeout);
  }

  // One device's copy as the client makes it: a session from the server's bundle when there is
  // none (or `fresh`), the padded message encrypted; `mediaType` marks a media message's copy.
  Stanza copyFor(const StanzaAddress& device, const corvane::proto::Message& m, bool fresh = false,
                 const std::string& mediaType = "") {
    const SignalAddress at = SignalAddressOf(device);
    if (fresh || !client->HasSession(at)) {
      auto bundle = service().accounts().FetchBundle(device);
      EXPECT_TRUE(bundle) << device.Text() << ": " << bundle.error().text();
      if (bundle) {
        EXPECT_TRUE(client->ProcessBundle(at, *bundle));
      }
    }
    auto ct = client->Encrypt(at, PadMessage(base::toBytes(m.SerializeAsString())));
    EXPECT_TRUE(ct) << ct.error().text();
    Stanza enc{.tag = "enc", .content = ct ? ct->bytes : base::Bytes{}};
    enc.attrs["v"] = "2";
    enc.attrs["type"] = ct ? ct->type : "";
    if (!mediaType.empty()) enc.attrs["mediatype"] = mediaType;
    Stanza to{.tag = "to", .content = std::vector<Stanza>{std::move(enc)}};
    to.attrs["jid"] = device;
    return to;
  }

  // A one-to-one send to `chat` as the client builds it: the message for `theirs`, the
  // deviceSentMessage for `ours`, the device identity when a copy is a prekey message.
  Stanza stanzaFor(const std::string& id, const StanzaAddress& chat,
                   const std::vector<StanzaAddress>& theirs, const std::vector<StanzaAddress>& ours,
                   const corvane::proto::Message& m, bool fresh = false,
                   const std::string& type = "text", const std::string& mediaType = "") {
    corvane::proto::Message sent;
    sent.mutable_devicesentmessage()->set_destinationjid(chat.Text());
    *sent.mutable_devicesentmessage()->mutable_message() = m;
    std::vector<Stanza> tos;
    bool preKey = false;
    for (const auto& d : theirs) tos.push_back(copyFor(d, m, fresh, mediaType));
    for (const auto& d : ours) tos.push_back(copyFor(d, sent, fresh, mediaType));
    for (const auto& t : tos) preKey = preKey || t.child("enc")->attr("type") == "pkmsg";
    Stanza s{.tag = "message"};
    s.attrs["id"] = id;
    s.attrs["to"] = chat;
    s.attrs["type"] = type;
    std::vector<Stanza> children{{.tag = "participants", .content = std::move(tos)}};
    if (preKey) children.push_back({.tag = "device-identity", .content = self.signedDeviceIdentity});
    s.content = std::move(children);
    return s;
  }
  // A send to alice by LID, to both her devices and the phone.
  Stanza toAlice(const std::string& id, const corvane::proto::Message& m, bool fresh = false,
                 const std::string& type = "text", const std::string& mediaType = "") {
    return stanzaFor(id, lid("900001"), {lid("900001"), lid("900001", 2)}, {lid("456")}, m, fresh,
                     type, mediaType);
  }

  // The service's record of the message `id`; with `resend`, only a first send (false) or only
  // a resend (true).
  base::Result<Delivery> deliveryOf(const std::string& id,
                                    std::optional<bool> resend = std::nullopt) {
    Delivery found;
    bool ok = service().WaitDeliveries(
        [&](const std::vector<Delivery>& ds) {
          for (const auto& d : ds) {
            if (d.id == id && (!resend || d.resend == *resend)) {
              found = d;
              return true;
            }
          }
          return false;
        },
        kLoopbackWait);
    if (!ok) return base::Failf("no delivery {}", id);
    return found;
  }

  std::unique_ptr<WaServer> server;
  std::unique_ptr<SignalPeer> client;
  LinkedDevice self;
  std::shared_ptr<Contact> alice;
  std::shared_ptr<Contact> ownPhone;
  std::unique_ptr<TestClient> c;
  std::vector<Stanza> seen;
};

}  // namespace velkor::sim::wa::testing

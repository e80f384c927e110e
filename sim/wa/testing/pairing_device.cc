#include "sim/wa/testing/pairing_device.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/bytes.h"
#include "corvane/proto/adv.pb.h"
#include "corvane/proto/client_payload.pb.h"
#include "sim/wa/service_stanzas.h"
#include "sim/wa/testing/payloads.h"
#include "sim/wa/xeddsa.h"

namespace velkor::sim::wa::testing {

namespace {

namespace pb = corvane::proto;

// Two bytes put before signed or authenticated data, so that a signature made for one purpose does
// not verify for another.
constexpr std::uint8_t kAccountPrefix[] = {0x06, 0x00};
constexpr std::uint8_t kDevicePrefix[] = {0x06, 0x01};
constexpr std::uint8_t kHostedPrefix[] = {0x06, 0x05};

}  // namespace

PairingDevice NewPairingDevice() {
  PairingDevice d{.noise = *NewCurveKeyPair(), .identity = *NewCurveKeyPair()};
  d.advSecret.resize(32);
  RAND_bytes(d.advSecret.data(), static_cast<int>(d.advSecret.size()));
  return d;
}

base::Result<PairingConnection> ConnectForPairing(std::uint16_t port, const PairingDevice& device,
                                                  std::chrono::nanoseconds timeout) {
  // The noise key given here is the one whose public half QRText prints, so both must come from
  // the same `device`.
  auto client = TestClient::Connect(
      {.port = port,
       .payload = Encode(RegistrationPayload(device.identity, device.registrationId)),
       .noiseKey = device.noise});
  if (!client) return base::Fail(client.error());
  auto iq = (*client)->Recv(timeout);
  if (!iq) return base::Fail(iq.error());
  const Stanza* pair = iq->child("pair-device");
  if (iq->tag != "iq" || iq->attr("type") != "set" || pair == nullptr) {
    return base::Failf("test device: expected pair-device, got {}", iq->Text());
  }
  // The stanza is copied, not moved: `pair` points into `iq`, and the acknowledgement below still
  // reads its attributes.
  PairingConnection out{.client = std::move(*client), .pairDevice = *iq};
  for (const auto& ref : pair->children()) {
    const auto* b = std::get_if<base::Bytes>(&ref.content);
    if (ref.tag != "ref" || b == nullptr) return base::Failf("test device: bad ref {}", ref.Text());
    out.refs.emplace_back(b->begin(), b->end());
  }
  Stanza ack{.tag = "iq"};
  ack.attrs["to"] = iq->attrs.at("from");
  ack.attrs["id"] = iq->attr("id");
  ack.attrs["type"] = std::string("result");
  if (auto s = out.client->Send(ack); !s) return base::Fail(s.error());
  return out;
}

std::string QRText(const std::string& host, const std::string& ref, const PairingDevice& d,
                   const std::string& clientType) {
  // The fields are split by commas, which the base64 alphabet does not contain, so the encoded
  // keys cannot be mistaken for a separator.
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", host, ref,
                     base::base64Encode(d.noise.pub), base::base64Encode(d.identity.pub),
                     base::base64Encode(d.advSecret), clientType);
}

std::expected<AcceptedPairing, PairRefusal> CheckPairSuccess(const Stanza& iq,
                                                             const PairingDevice& device) {
  const std::string id = iq.attr("id");
  auto refuse = [&](int code, const char* text) {
    return std::unexpected(PairRefusal{.id = id, .code = code, .text = text});
  };
  const Stanza* ps = iq.child("pair-success");
  if (ps == nullptr || iq.children().size() != 1 || iq.attr("from") != ServerAddress().Text()) {
    return refuse(500, "internal-error");
  }
  AcceptedPairing a{.id = id, .t = iq.attr("t")};
  const Stanza* di = ps->child("device-identity");
  const auto* diBytes = di != nullptr ? std::get_if<base::Bytes>(&di->content) : nullptr;
  pb::ADVSignedDeviceIdentityHMAC container;
  if (diBytes == nullptr ||
      !container.ParseFromArray(diBytes->data(), static_cast<int>(diBytes->size()))) {
    return refuse(500, "internal-error");
  }
  a.hostedContainer = container.accounttype() == pb::HOSTED;
  base::Bytes macInput;
  if (a.hostedContainer) macInput.assign(std::begin(kHostedPrefix), std::end(kHostedPrefix));
  macInput.insert(macInput.end(), container.details().begin(), container.details().end());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), device.advSecret.data(), static_cast<int>(device.advSecret.size()),
       macInput.data(), macInput.size(), mac, &macLen);
  if (container.hmac().size() != macLen ||
      CRYPTO_memcmp(container.hmac().data(), mac, macLen) != 0) {
    return refuse(401, "hmac-mismatch");
  }
  pb::ADVSignedDeviceIdentity signedIdentity;
  pb::ADVDeviceIdentity details;
  if (!signedIdentity.ParseFromString(container.details()) ||
      !details.ParseFromString(signedIdentity.details())) {
    return refuse(500, "internal-error");
  }
  a.hostedDevice = details.devicetype() == pb::HOSTED;
  a.keyIndex = details.keyindex();
  a.details = base::toBytes(signedIdentity.details());
  a.accountSignatureKey = base::toBytes(signedIdentity.accountsignaturekey());
  a.accountSignature = base::toBytes(signedIdentity.accountsignature());
  const auto prefix = a.hostedDevice ? std::span<const std::uint8_t>(kHostedPrefix)
                                     : std::span<const std::uint8_t>(kAccountPrefix);
  if (a.accountSignatureKey.size() != 32 || a.accountSignature.size() != 64 ||
      !VerifyXEdDSA(a.accountSignatureKey, base::concat({prefix, a.details, device.identity.pub}),
                    a.accountSignature)) {
    return refuse(401, "signature-mismatch");
  }
  if (const Stanza* biz = ps->child("biz")) a.businessName = biz->attr("name");
  if (const Stanza* d = ps->child("device")) {
    a.jid = d->attr("jid");
    a.lid = d->attr("lid");
  }
  if (const Stanza* p = ps->child("platform")) a.platform = p->attr("name");
  if (const Stanza* cp = ps->child("client-props")) {
    if (const auto* b = std::get_if<base::Bytes>(&cp->content)) a.clientProps = *b;
  }
  return a;
}

Stanza PairDeviceSign(const AcceptedPairing& a, const PairingDevice& device, bool corrupt) {
  auto sig = *SignXEdDSA(
      device.identity.priv,
      base::concat({kDevicePrefix, a.details, device.identity.pub, a.accountSignatureKey}));
  if (corrupt) sig[5] ^= 0x10;
  pb::ADVSignedDeviceIdentity selfSigned;
  selfSigned.set_details(base::toText(a.details));
  selfSigned.set_accountsignature(base::toText(a.accountSignature));
  selfSigned.set_devicesignature(base::toText(sig));
  Stanza identity{.tag = "device-identity", .content = base::toBytes(selfSigned.SerializeAsString())};
  identity.attrs["key-index"] = std::to_string(a.keyIndex);
  Stanza iq{.tag = "iq", .content = std::vector<Stanza>{Stanza{
                             .tag = "pair-device-sign", .content = std::vector<Stanza>{identity}}}};
  iq.attrs["to"] = ServerAddress();
  iq.attrs["type"] = std::string("result");
  iq.attrs["id"] = a.id;
  return iq;
}

// A refusal with code 401 gives an `error` child with code="401" and the refusal's text, under the
// id of the refused stanza.
Stanza PairError(const PairRefusal& r) {
  Stanza e{.tag = "error"};
  e.attrs["code"] = std::to_string(r.code);
  e.attrs["text"] = r.text;
  Stanza iq{.tag = "iq", .content = std::vector<Stanza>{e}};
  iq.attrs["to"] = ServerAddress();
  iq.attrs["type"] = std::string("error");
  iq.attrs["id"] = r.id;
  return iq;
}

}  // namespace velkor::sim::wa::testing

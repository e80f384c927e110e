#include "sim/wa/pairing.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/bytes.h"
#include "corvane/proto/adv.pb.h"
#include "sim/wa/service_stanzas.h"
#include "sim/wa/xeddsa.h"

namespace velkor::sim::wa {

// Callers match these with base::Is, which still recognises one after details were wrapped around
// it. ParseQRText raises only this first one; the other two need knowledge of live connections,
// which the functions here do not have.
const base::Error kErrQRMalformed = base::Error::Sentinel("sim: not a linking code");
const base::Error kErrQRUnknownRef =
    base::Error::Sentinel("sim: the code's reference is unknown or used up");
const base::Error kErrQRKeyMismatch =
    base::Error::Sentinel("sim: the code's keys are not its connection's");

namespace {

namespace pb = corvane::proto;

// The '#' puts the fields into the URL's fragment, which a browser keeps to itself when it
// requests the page.
constexpr std::string_view kLinkedDevicesPath = "/settings/linked_devices#";
constexpr std::uint8_t kHostedPrefix[] = {0x06, 0x05};
// Sets a device signature apart from signatures made over similar data for another purpose. Signer
// and verifier must use the same two bytes.
constexpr std::uint8_t kDeviceSignaturePrefix[] = {0x06, 0x01};
// 32 bytes become 44 Base64 characters. That alphabet has no comma, so a reference can't upset the
// split in ParseQRText.
constexpr std::size_t kRefBytes = 32;

base::Result<CurveKey> curveKey(std::string_view b64, std::string_view what) {
  auto raw = base::base64Decode(b64);
  // The size is checked before the copy because the target is a fixed array: a longer input would
  // run past its end, and a shorter one would leave zeros in the key.
  if (!raw || raw->size() != kCurveKeySize) {
    return base::Fail(base::Wrapf(kErrQRMalformed, "{}: {} is not a 32-byte key in Base64",
                                  kErrQRMalformed, what));
  }
  CurveKey k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

base::Bytes hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // EVP_MAX_MD_SIZE leaves room for the longest digest, 64 bytes, while SHA-256 writes 32. Without
  // the resize below, the MAC would carry 32 extra zero bytes and match nothing the device
  // computes.
  base::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  out.resize(len);
  return out;
}

}  // namespace

base::Result<QRCode> ParseQRText(std::string_view text, std::string_view shortLinkHost) {
  const std::string prefix = fmt::format("https://{}{}", shortLinkHost, kLinkedDevicesPath);
  if (!text.starts_with(prefix)) {
    return base::Fail(base::Wrapf(kErrQRMalformed, "{}: it does not start with {}",
                                  kErrQRMalformed, prefix));
  }
  text.remove_prefix(prefix.size());
  std::vector<std::string_view> fields;
  // An empty piece still counts as a field. A code that ends in ",9" and loses its 9 keeps five
  // fields with the last one empty, so it passes the count and is caught by the client type check
  // instead.
  for (;;) {
    auto comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (fields.size() != 5) {
    return base::Fail(base::Wrapf(kErrQRMalformed, "{}: {} fields, want 5", kErrQRMalformed,
                                  fields.size()));
  }
  // The fields are views into the caller's text, so what the result keeps is copied into strings
  // of its own.
  QRCode code{.ref = std::string(fields[0]), .clientType = std::string(fields[4])};
  if (code.ref.empty() || code.clientType.empty()) {
    return base::Fail(base::Wrapf(kErrQRMalformed, "{}: empty reference or client type",
                                  kErrQRMalformed));
  }
  auto noise = curveKey(fields[1], "the noise key");
  if (!noise) return base::Fail(noise.error());
  auto identity = curveKey(fields[2], "the identity key");
  if (!identity) return base::Fail(identity.error());
  auto secret = base::base64Decode(fields[3]);
  // Unlike the two keys, the secret may have any length but zero, since HMAC takes keys of any
  // size.
  if (!secret || secret->empty()) {
    return base::Fail(base::Wrapf(kErrQRMalformed, "{}: the secret is not Base64",
                                  kErrQRMalformed));
  }
  code.noiseKey = *noise;
  code.identityKey = *identity;
  code.advSecret = std::move(*secret);
  return code;
}

// A count of zero or less gives an empty list. If one draw fails, the references made before it
// are dropped with it. Nothing compares them with each other; 256 random bits make a repeat
// practically impossible.
base::Result<std::vector<std::string>> NewPairingRefs(int count) {
  std::vector<std::string> refs;
  for (int i = 0; i < count; ++i) {
    base::Bytes raw(kRefBytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
      return base::Failf("sim: no random bytes");
    }
    refs.push_back(base::base64Encode(raw));
  }
  return refs;
}

Stanza PairDeviceStanza(const std::string& id, const std::vector<std::string>& refs) {
  std::vector<Stanza> children;
  for (const auto& r : refs) children.push_back({.tag = "ref", .content = base::toBytes(r)});
  Stanza pair{.tag = "pair-device", .content = std::move(children)};
  Stanza iq{.tag = "iq", .content = std::vector<Stanza>{std::move(pair)}};
  iq.attrs["from"] = ServerAddress();
  iq.attrs["id"] = id;
  iq.attrs["type"] = std::string("set");
  return iq;
}

base::Result<Stanza> PairSuccessStanza(const PairSuccessInput& in) {
  const LinkedDevice& d = in.device;
  pb::ADVSignedDeviceIdentity signedIdentity;
  signedIdentity.set_details(base::toText(d.details));
  signedIdentity.set_accountsignaturekey(base::toText(d.accountSignatureKey));
  base::Bytes accountSignature = d.accountSignature;
  if (in.fault == ScanFault::kBadAccountSignature && !accountSignature.empty()) {
    accountSignature[0] ^= 0x01;
  }
  signedIdentity.set_accountsignature(base::toText(accountSignature));
  const std::string signedBytes = signedIdentity.SerializeAsString();

  base::Bytes key = in.advSecret;
  if (in.fault == ScanFault::kWrongHMAC) {
    key.assign(32, 0);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return base::Failf("sim: no random bytes");
    }
  }
  base::Bytes macInput;
  if (d.hosted) macInput.assign(std::begin(kHostedPrefix), std::end(kHostedPrefix));
  macInput.insert(macInput.end(), signedBytes.begin(), signedBytes.end());
  pb::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signedBytes);
  container.set_hmac(base::toText(hmacSHA256(key, macInput)));
  container.set_accounttype(d.hosted ? pb::HOSTED : pb::E2EE);

  pb::ClientPairingProps props;
  const PairingProps& p = in.props;
  if (p.chatDbLidMigrated) props.set_ischatdblidmigrated(*p.chatDbLidMigrated);
  if (p.syncdPureLidSession) props.set_issyncdpurelidsession(*p.syncdPureLidSession);
  if (p.syncdSnapshotRecoveryEnabled) {
    props.set_issyncdsnapshotrecoveryenabled(*p.syncdSnapshotRecoveryEnabled);
  }
  if (p.hsThumbnailSyncEnabled) props.set_ishsthumbnailsyncenabled(*p.hsThumbnailSyncEnabled);
  if (p.subscriptionSyncPayload) {
    props.set_subscriptionsyncpayload(base::toText(*p.subscriptionSyncPayload));
  }

  std::vector<Stanza> children;
  children.push_back({.tag = "device-identity",
                      .content = base::toBytes(container.SerializeAsString())});
  if (!in.businessName.empty()) {
    Stanza biz{.tag = "biz"};
    biz.attrs["name"] = in.businessName;
    children.push_back(std::move(biz));
  }
  Stanza device{.tag = "device"};
  if (auto a = ParseAddress(d.jid)) device.attrs["jid"] = *a;
  if (auto a = ParseAddress(d.lid)) device.attrs["lid"] = *a;
  children.push_back(std::move(device));
  Stanza platform{.tag = "platform"};
  platform.attrs["name"] = in.platform;
  children.push_back(std::move(platform));
  children.push_back({.tag = "client-props", .content = base::toBytes(props.SerializeAsString())});

  Stanza iq{.tag = "iq", .content = std::vector<Stanza>{
                             Stanza{.tag = "pair-success", .content = std::move(children)}}};
  iq.attrs["from"] = ServerAddress();
  iq.attrs["id"] = in.id;
  iq.attrs["t"] = std::to_string(in.unixTime);
  iq.attrs["type"] = std::string("set");
  return iq;
}

base::Result<DeviceSign> CheckPairDeviceSign(const Stanza& answer, const std::string& id,
                                             const LinkedDevice& device,
                                             const CurveKey& identity) {
  if (answer.tag != "iq" || answer.attr("type") != "result" || answer.attr("id") != id) {
    return base::Failf("sim: not the result of pair-success {}", id);
  }
  const Stanza* sign = answer.child("pair-device-sign");
  const Stanza* di = sign != nullptr ? sign->child("device-identity") : nullptr;
  // The order of these tests matters: a non-null di implies a non-null sign, so sign is
  // dereferenced only after di was tested. The size checks refuse additional siblings at either
  // level.
  if (di == nullptr || answer.children().size() != 1 || sign->children().size() != 1) {
    return base::Failf("sim: the result holds no single pair-device-sign/device-identity");
  }
  if (di->attr("key-index") != std::to_string(device.keyIndex)) {
    return base::Failf("sim: key-index \"{}\", want {}", di->attr("key-index"), device.keyIndex);
  }
  const auto* bytes = std::get_if<base::Bytes>(&di->content);
  if (bytes == nullptr) return base::Failf("sim: the device identity is not bytes");
  pb::ADVSignedDeviceIdentity got;
  if (!got.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return base::Failf("sim: the device identity does not decode");
  }
  if (got.has_accountsignaturekey()) {
    return base::Failf("sim: the account signature key was not removed");
  }
  if (base::toBytes(got.details()) != device.details) {
    return base::Failf("sim: the details differ from those the phone signed");
  }
  if (base::toBytes(got.accountsignature()) != device.accountSignature) {
    return base::Failf("sim: the account signature differs from the phone's");
  }
  // The account key comes from the stored device, since the answer must not contain it. The
  // identity key serves twice, as part of the signed data and as the key to verify with, so a
  // signature by another identity fails here.
  base::Bytes signedData(std::begin(kDeviceSignaturePrefix), std::end(kDeviceSignaturePrefix));
  signedData.insert(signedData.end(), device.details.begin(), device.details.end());
  signedData.insert(signedData.end(), identity.begin(), identity.end());
  signedData.insert(signedData.end(), device.accountSignatureKey.begin(),
                    device.accountSignatureKey.end());
  if (!VerifyXEdDSA(identity, signedData, base::asBytes(got.devicesignature()))) {
    return base::Failf("sim: the device signature does not verify");
  }
  return DeviceSign{.deviceSignature = base::toBytes(got.devicesignature())};
}

}  // namespace velkor::sim::wa

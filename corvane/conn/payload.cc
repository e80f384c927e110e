#include "corvane/conn/payload.h"

#include <charconv>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/bytes.h"
#include "corvane/proto/client_payload.pb.h"

namespace corvane {
namespace {

namespace pb = corvane::proto;

void setVersion(pb::AppVersion* v, const WAVersionContainer& c) {
  v->set_primary(c.Primary);
  v->set_secondary(c.Secondary);
  v->set_tertiary(c.Tertiary);
}

// The template every payload starts from.
const pb::ClientPayload& basePayload() {
  // Built on first use, and initialization of a local static is thread-safe. Callers get a const
  // reference and must copy it before adding device data.
  static const pb::ClientPayload base = [] {
    pb::ClientPayload p;
    auto* ua = p.mutable_useragent();
    ua->set_platform(pb::ClientPayload::UserAgent::WEB);
    setVersion(ua->mutable_appversion(), kClientVersion);
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1");
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber("0.1");
    ua->set_releasechannel(pb::ClientPayload::UserAgent::RELEASE);
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("US");
    p.mutable_webinfo()->set_websubplatform(pb::ClientPayload::WebInfo::WEB_BROWSER);
    p.set_connecttype(pb::ClientPayload::WIFI_UNKNOWN);
    p.set_connectreason(pb::ClientPayload::USER_ACTIVATED);
    return p;
  }();
  return base;
}

const std::array<std::uint8_t, 16>& buildHash() {
  static const auto hash = kClientVersion.Hash();
  return hash;
}

// Writes the lowest `bytes` bytes, most significant first, and drops higher bits: 0x01020304 with
// 3 gives 02 03 04. `bytes` must not exceed 4, since shifting a 32-bit value by 32 or more is
// undefined.
base::Bytes bigEndian(std::uint32_t v, int bytes) {
  base::Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace

std::string WAVersionContainer::String() const {
  return fmt::format("{}.{}.{}", Primary, Secondary, Tertiary);
}

// Hashes the dotted text, not the three numbers, so a change to the format in String() changes the
// result. An MD5 digest is 16 bytes and fills the array exactly.
std::array<std::uint8_t, 16> WAVersionContainer::Hash() const {
  std::array<std::uint8_t, 16> out{};
  const std::string text = String();
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

base::Bytes DevicePropsBytes() {
  pb::DeviceProps props;
  props.set_os("corvane");
  // The version of these properties, separate from kClientVersion.
  setVersion(props.mutable_version(), WAVersionContainer{0, 1, 0});
  props.set_platformtype(pb::DeviceProps::UNKNOWN);
  props.set_requirefullsync(false);
  auto* h = props.mutable_historysyncconfig();
  h->set_storagequotamb(10240);
  h->set_inlineinitialpayloadine2eemsg(true);
  h->set_supportcallloghistory(true);
  h->set_supportbotuseragentchathistory(true);
  h->set_supportcagreactionsandpolls(true);
  h->set_supportbizhostedmsg(true);
  h->set_supportrecentsyncchunkmessagecounttuning(true);
  h->set_supporthostedgroupmsg(true);
  h->set_supportfbidbotchathistory(true);
  h->set_supportmessageassociation(true);
  h->set_supportgrouphistory(true);
  h->set_thumbnailsyncdayslimit(60);
  h->set_supportmanushistory(true);
  h->set_supporthatchhistory(true);
  std::string out = props.SerializeAsString();
  return base::Bytes(out.begin(), out.end());
}

base::Result<base::Bytes> GetClientPayload(const Device& device) {
  pb::ClientPayload p = basePayload();
  if (device.ID) {
    const JID& id = *device.ID;
    if (id.IsZero()) return base::Failf("GetClientPayload called with empty JID");
    std::uint64_t user = 0;
    auto [ptr, ec] = std::from_chars(id.User.data(), id.User.data() + id.User.size(), user);
    if (ec != std::errc() || ptr != id.User.data() + id.User.size()) {
      return base::Failf("device JID {} has no numeric user part", id.String());
    }
    p.set_username(user);
    p.set_device(id.Device);
    p.set_passive(true);
    p.set_pull(true);
    p.set_liddbmigrated(true);
    if (!p.has_lc()) p.set_lc(1);
  } else {
    auto* reg = p.mutable_devicepairingdata();
    reg->set_eregid(base::toText(bigEndian(device.RegistrationID, 4)));
    reg->set_ekeytype(std::string(1, '\x05'));
    reg->set_eident(base::toText(device.IdentityKey.Pub));
    reg->set_eskeyid(base::toText(bigEndian(device.SignedPreKey.KeyID, 3)));
    reg->set_eskeyval(base::toText(device.SignedPreKey.Keys.Pub));
    if (device.SignedPreKey.Signature) {
      reg->set_eskeysig(base::toText(*device.SignedPreKey.Signature));
    }
    reg->set_buildhash(base::toText(buildHash()));
    reg->set_deviceprops(base::toText(DevicePropsBytes()));
    p.set_passive(false);
    p.set_pull(false);
  }
  std::string out;
  if (!p.SerializeToString(&out)) return base::Failf("failed to encode the client payload");
  return base::Bytes(out.begin(), out.end());
}

}  // namespace corvane

#include "sim/wa/testing/payloads.h"

#include "base/bytes.h"
#include "corvane/proto/client_payload.pb.h"
#include "sim/wa/payload_check.h"
#include "sim/wa/xeddsa.h"

namespace velkor::sim::wa::testing {

namespace {

namespace pb = corvane::proto;

pb::ClientPayload basePayload() {
  pb::ClientPayload p;
  auto* ua = p.mutable_useragent();
  ua->set_platform(pb::ClientPayload::UserAgent::WEB);
  ua->mutable_appversion()->set_primary(2);
  ua->mutable_appversion()->set_secondary(3000);
  ua->mutable_appversion()->set_tertiary(1054751086);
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
}

// Returned already serialized because the payload holds it as a bytes field, so a reader has to
// parse it in a second step.
std::string deviceProps() {
  pb::DeviceProps d;
  d.set_os("corvane");
  d.mutable_version()->set_primary(0);
  d.mutable_version()->set_secondary(1);
  d.mutable_version()->set_tertiary(0);
  d.set_platformtype(pb::DeviceProps::UNKNOWN);
  d.set_requirefullsync(false);
  auto* h = d.mutable_historysyncconfig();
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
  return d.SerializeAsString();
}

}  // namespace

// LoginPayload(123, 3) logs in as device 3 of user 123. `passive` and `pull` are true here and
// false at registration.
pb::ClientPayload LoginPayload(std::uint64_t username, std::uint32_t device) {
  pb::ClientPayload p = basePayload();
  p.set_username(username);
  p.set_device(device);
  p.set_passive(true);
  p.set_pull(true);
  p.set_liddbmigrated(true);
  p.set_lc(1);
  return p;
}

pb::ClientPayload RegistrationPayload(const CurveKeyPair& identity, std::uint32_t registrationId) {
  pb::ClientPayload p = basePayload();
  auto signedPreKey = *NewCurveKeyPair();
  base::Bytes signedData{0x05};
  signedData.insert(signedData.end(), signedPreKey.pub.begin(), signedPreKey.pub.end());
  auto sig = *SignXEdDSA(identity.priv, signedData);
  auto* d = p.mutable_devicepairingdata();
  const std::uint8_t reg[] = {static_cast<std::uint8_t>(registrationId >> 24),
                              static_cast<std::uint8_t>(registrationId >> 16),
                              static_cast<std::uint8_t>(registrationId >> 8),
                              static_cast<std::uint8_t>(registrationId)};
  d->set_eregid(base::toText(reg));
  d->set_ekeytype(std::string(1, '\x05'));
  d->set_eident(base::toText(identity.pub));
  d->set_eskeyid(std::string("\x00\x00\x01", 3));
  d->set_eskeyval(base::toText(signedPreKey.pub));
  d->set_eskeysig(base::toText(sig));
  d->set_buildhash(base::toText(VersionHash({})));
  d->set_deviceprops(deviceProps());
  p.set_passive(false);
  p.set_pull(false);
  return p;
}

base::Bytes Encode(const pb::ClientPayload& payload) { return base::toBytes(payload.SerializeAsString()); }

}  // namespace velkor::sim::wa::testing

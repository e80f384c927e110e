/*
 * Decodes the payload a client sends on connecting and compares it field by field with fixed
 * values and the caller's expectations. CheckClientPayload creates one report and a Checker that
 * writes into it, and the helpers pass that Checker down through the nested messages. Differences
 * are collected instead of ending the run at the first one, so a single report can show several.
 * Whether pairing data is present decides if the payload is judged as a registration or as a
 * login. Key material is handed on only when its fields have the right sizes.
 */
#include "sim/wa/payload_check.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "corvane/proto/client_payload.pb.h"

namespace velkor::sim::wa {

namespace {

namespace pb = corvane::proto;

// Sizes of the pairing data's fields.
constexpr std::size_t kRegistrationIdSize = 4;
// Three bytes hold ids up to 16777215, so the decoded value always fits the 32 bits of bigEndian.
constexpr std::size_t kSignedPreKeyIdSize = 3;
// Used twice: as the value the client must send as its key type, and as the first byte of the data
// its prekey signature covers.
constexpr std::uint8_t kCurveKeyType = 0x05;

// Makes an empty text visible in a message, where it would otherwise leave a gap. Characters
// inside the text are not escaped.
std::string quoted(const std::string& s) { return fmt::format("\"{}\"", s); }

// Records the fields of one payload and the differences from what they must be. A name is the
// field's dotted path; values are compared in their recorded text form.
class Checker {
 public:
  // Keeps only a reference, so the report has to outlive the Checker.
  explicit Checker(PayloadReport& report) : report_(report) {}

  // A field that must be present with `want` (already in text form; texts come quoted).
  void expect(const std::string& name, bool has, const std::string& got, const std::string& want) {
    // An absent field gets a mismatch but no entry in the fields, so a reader of the report can
    // tell "not sent" from "sent with the wrong value".
    if (!has) {
      report_.mismatches.push_back(fmt::format("{}: absent, want {}", name, want));
      return;
    }
    report_.fields[name] = got;
    if (got != want) report_.mismatches.push_back(fmt::format("{}: got {}, want {}", name, got, want));
  }
  void expectText(const std::string& name, bool has, const std::string& got,
                  const std::string& want) {
    // The value is recorded without quotes, and only the messages quote it. Going through expect
    // with quoted texts would put the quotes into the record too.
    if (has) report_.fields[name] = got;
    if (!has) {
      report_.mismatches.push_back(fmt::format("{}: absent, want {}", name, quoted(want)));
    } else if (got != want) {
      report_.mismatches.push_back(
          fmt::format("{}: got {}, want {}", name, quoted(got), quoted(want)));
    }
  }
  void expectNumber(const std::string& name, bool has, std::uint64_t got, std::uint64_t want) {
    // Booleans and enums come through here as well, as their numbers. A flag sent as false reads
    // "got 0, want 1", while one left out reads "absent, want 1".
    expect(name, has, std::to_string(got), std::to_string(want));
  }
  // A field that must not be there.
  void absent(const std::string& name, bool has, const std::string& got) {
    // Presence alone counts: a field sent with its default value, such as 0, is still a mismatch.
    // It is recorded too, so its value can be read from the report.
    if (!has) return;
    report_.fields[name] = got;
    report_.mismatches.push_back(fmt::format("{}: present ({}), want absent", name, got));
  }
  // A field of any value, kept for the test to read.
  void record(const std::string& name, bool has, const std::string& got) {
    if (has) report_.fields[name] = got;
  }
  // Fields the schema does not know: the client sends something it must not.
  void noUnknown(const std::string& message, const std::string& unknown) {
    // Protobuf keeps fields it can't place in the message that held them, not in the outer one.
    // That is why the helpers call this for each nested message and not once at the top.
    if (!unknown.empty()) {
      report_.mismatches.push_back(
          fmt::format("{}: {} bytes of fields outside the schema", message, unknown.size()));
    }
  }
  void problem(std::string text) { report_.mismatches.push_back(std::move(text)); }

 private:
  PayloadReport& report_;
};

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string hex(const std::string& b) { return base::hexEncode(b); }

std::uint32_t bigEndian(const std::string& b) {
  std::uint32_t v = 0;
  // Reading the bytes as unsigned char matters: a plain char may be signed, and 0x80 would then
  // set all the higher bits. The bytes 00 01 02 give 258. Beyond four bytes the first ones would
  // be shifted out, but callers pass only three or four.
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

void checkVersion(Checker& c, const std::string& name, bool has, const pb::AppVersion& v,
                  std::uint32_t primary, std::uint32_t secondary, std::uint32_t tertiary) {
  // A missing version gives one message instead of one for each of its three parts.
  if (!has) {
    c.problem(fmt::format("{}: absent", name));
    return;
  }
  c.expectNumber(name + ".primary", v.has_primary(), v.primary(), primary);
  c.expectNumber(name + ".secondary", v.has_secondary(), v.secondary(), secondary);
  c.expectNumber(name + ".tertiary", v.has_tertiary(), v.tertiary(), tertiary);
  c.noUnknown(name, v.unknown_fields());
}

// Holds for both kinds of payload, so it runs before the kind is decided. A missing nested message
// is reported once and its fields are skipped.
void checkBase(Checker& c, const pb::ClientPayload& p, const PayloadExpectations& e) {
  if (!p.has_useragent()) {
    c.problem("userAgent: absent");
  } else {
    const auto& ua = p.useragent();
    c.expectNumber("userAgent.platform", ua.has_platform(), ua.platform(), 14);
    checkVersion(c, "userAgent.appVersion", ua.has_appversion(), ua.appversion(), e.versionPrimary,
                 e.versionSecondary, e.versionTertiary);
    c.expectText("userAgent.mcc", ua.has_mcc(), ua.mcc(), "000");
    c.expectText("userAgent.mnc", ua.has_mnc(), ua.mnc(), "000");
    c.expectText("userAgent.osVersion", ua.has_osversion(), ua.osversion(), "0.1");
    c.expectText("userAgent.manufacturer", ua.has_manufacturer(), ua.manufacturer(), "");
    c.expectText("userAgent.device", ua.has_device(), ua.device(), "Desktop");
    c.expectText("userAgent.osBuildNumber", ua.has_osbuildnumber(), ua.osbuildnumber(), "0.1");
    // A wanted zero still has to be sent. Leaving the field out is reported as absent, although
    // protobuf would read it as 0.
    c.expectNumber("userAgent.releaseChannel", ua.has_releasechannel(), ua.releasechannel(), 0);
    c.expectText("userAgent.localeLanguageIso6391", ua.has_localelanguageiso6391(),
                 ua.localelanguageiso6391(), "en");
    c.expectText("userAgent.localeCountryIso31661Alpha2", ua.has_localecountryiso31661alpha2(),
                 ua.localecountryiso31661alpha2(), "US");
    c.noUnknown("userAgent", ua.unknown_fields());
  }
  if (!p.has_webinfo()) {
    c.problem("webInfo: absent");
  } else {
    c.expectNumber("webInfo.webSubPlatform", p.webinfo().has_websubplatform(),
                   p.webinfo().websubplatform(), 0);
    c.noUnknown("webInfo", p.webinfo().unknown_fields());
  }
  c.expectNumber("connectType", p.has_connecttype(), p.connecttype(), 1);
  c.expectNumber("connectReason", p.has_connectreason(), p.connectreason(), 1);
  c.noUnknown("ClientPayload", p.unknown_fields());
}

void checkHistorySync(Checker& c, const pb::DeviceProps::HistorySyncConfig& h) {
  const std::string n = "deviceProps.historySyncConfig.";
  c.expectNumber(n + "storageQuotaMb", h.has_storagequotamb(), h.storagequotamb(), 10240);
  // Each entry pairs a field's name with whether it was sent and its value, so the loop below can
  // hold all of them to the same rule: present and true.
  const std::pair<const char*, std::pair<bool, bool>> flags[] = {
      {"inlineInitialPayloadInE2EeMsg",
       {h.has_inlineinitialpayloadine2eemsg(), h.inlineinitialpayloadine2eemsg()}},
      {"supportCallLogHistory", {h.has_supportcallloghistory(), h.supportcallloghistory()}},
      {"supportBotUserAgentChatHistory",
       {h.has_supportbotuseragentchathistory(), h.supportbotuseragentchathistory()}},
      {"supportCagReactionsAndPolls",
       {h.has_supportcagreactionsandpolls(), h.supportcagreactionsandpolls()}},
      {"supportBizHostedMsg", {h.has_supportbizhostedmsg(), h.supportbizhostedmsg()}},
      {"supportRecentSyncChunkMessageCountTuning",
       {h.has_supportrecentsyncchunkmessagecounttuning(),
        h.supportrecentsyncchunkmessagecounttuning()}},
      {"supportHostedGroupMsg", {h.has_supporthostedgroupmsg(), h.supporthostedgroupmsg()}},
      {"supportFbidBotChatHistory",
       {h.has_supportfbidbotchathistory(), h.supportfbidbotchathistory()}},
      {"supportMessageAssociation",
       {h.has_supportmessageassociation(), h.supportmessageassociation()}},
      {"supportGroupHistory", {h.has_supportgrouphistory(), h.supportgrouphistory()}},
      {"supportManusHistory", {h.has_supportmanushistory(), h.supportmanushistory()}},
      {"supportHatchHistory", {h.has_supporthatchhistory(), h.supporthatchhistory()}},
  };
  for (const auto& [name, value] : flags) c.expectNumber(n + name, value.first, value.second, 1);
  c.expectNumber(n + "thumbnailSyncDaysLimit", h.has_thumbnailsyncdayslimit(),
                 h.thumbnailsyncdayslimit(), 60);
  c.noUnknown("deviceProps.historySyncConfig", h.unknown_fields());
}

void checkDeviceProps(Checker& c, const std::string& encoded, const PayloadExpectations& e) {
  pb::DeviceProps props;
  // The pairing data carries this message as already encoded bytes, so decoding the outer payload
  // does not validate it and it needs a parse of its own.
  if (!props.ParseFromString(encoded)) {
    c.problem("devicePairingData.deviceProps: not a DeviceProps");
    return;
  }
  c.expectText("deviceProps.os", props.has_os(), props.os(), e.deviceOS);
  // This version is fixed at 0.1.0 and is independent of the app version in the expectations,
  // which the user agent is checked against.
  checkVersion(c, "deviceProps.version", props.has_version(), props.version(), 0, 1, 0);
  c.expectNumber("deviceProps.platformType", props.has_platformtype(), props.platformtype(), 0);
  c.expectNumber("deviceProps.requireFullSync", props.has_requirefullsync(),
                 props.requirefullsync(), 0);
  if (!props.has_historysyncconfig()) {
    c.problem("deviceProps.historySyncConfig: absent");
  } else {
    checkHistorySync(c, props.historysyncconfig());
  }
  c.noUnknown("deviceProps", props.unknown_fields());
}

// A byte field of a fixed size; recorded either way.
bool sized(Checker& c, const std::string& name, bool has, const std::string& got,
           std::size_t size) {
  // Recorded before the checks so that a value of the wrong size can still be read from the
  // report. The result tells the caller whether the bytes may be copied into a fixed array: a
  // 31-byte eIdent is noted as "31 bytes, want 32" and gives false.
  c.record(name, has, hex(got));
  if (!has) {
    c.problem(fmt::format("{}: absent, want {} bytes", name, size));
    return false;
  }
  if (got.size() != size) {
    c.problem(fmt::format("{}: {} bytes, want {}", name, got.size(), size));
    return false;
  }
  return true;
}

template <std::size_t N>
std::array<std::uint8_t, N> arrayOf(const std::string& s) {
  std::array<std::uint8_t, N> out{};
  // Reads N bytes without looking at the length, so the string must have at least that many.
  // checkRegistration makes sure of it with sized before it calls this.
  std::copy_n(s.begin(), N, out.begin());
  return out;
}

void checkRegistration(Checker& c, PayloadReport& report, const pb::ClientPayload& p,
                       const PayloadExpectations& e) {
  const auto& d = p.devicepairingdata();
  const std::string n = "devicePairingData.";
  bool ok = sized(c, n + "eRegid", d.has_eregid(), d.eregid(), kRegistrationIdSize);
  // The size test has to come first, since an empty string has no first byte to compare. The key
  // type does not feed into ok: a wrong one is reported, and the keys are still examined.
  if (sized(c, n + "eKeytype", d.has_ekeytype(), d.ekeytype(), 1) &&
      static_cast<std::uint8_t>(d.ekeytype()[0]) != kCurveKeyType) {
    c.problem(fmt::format("{}eKeytype: got {}, want 05", n, hex(d.ekeytype())));
  }
  // The call stands before "&& ok" on purpose. The other way round, one bad field would
  // short-circuit the rest, and their sizes would be neither checked nor recorded.
  ok = sized(c, n + "eIdent", d.has_eident(), d.eident(), kCurveKeySize) && ok;
  ok = sized(c, n + "eSkeyID", d.has_eskeyid(), d.eskeyid(), kSignedPreKeyIdSize) && ok;
  ok = sized(c, n + "eSkeyVal", d.has_eskeyval(), d.eskeyval(), kCurveKeySize) && ok;
  ok = sized(c, n + "eSkeySig", d.has_eskeysig(), d.eskeysig(), kXEdDSASignatureSize) && ok;
  const auto hash = VersionHash(e);
  // Compared as hex, so that raw hash bytes don't end up in the messages. The wanted value follows
  // from the version in the expectations.
  c.expect(n + "buildHash", d.has_buildhash(), hex(d.buildhash()), base::hexEncode(hash));
  c.record(n + "deviceProps", d.has_deviceprops(), hex(d.deviceprops()));
  if (!d.has_deviceprops()) {
    c.problem(n + "deviceProps: absent");
  } else {
    checkDeviceProps(c, d.deviceprops(), e);
  }
  c.noUnknown("devicePairingData", d.unknown_fields());
  // Past this point the five fields are known to have their exact sizes, which the array copies
  // and the integer decoding below depend on.
  if (!ok) return;
  // The signed prekey is signed by the identity key over the key type marker and the key.
  std::string signedData(1, static_cast<char>(kCurveKeyType));
  // The signed data is 33 bytes long: the marker 05 and the 32 bytes of the prekey. The marker
  // comes from the constant and not from the eKeytype the client sent.
  signedData += d.eskeyval();
  if (!VerifyXEdDSA(base::asBytes(d.eident()), base::asBytes(signedData),
                    base::asBytes(d.eskeysig()))) {
    c.problem(n + "eSkeySig: not a signature of the signed prekey by the identity key");
  }
  // Filled in whether or not the signature verified, so its presence says only that the sizes were
  // right. A caller that needs a valid registration has to look at the mismatches as well.
  report.registration = RegistrationKeys{
      .registrationId = bigEndian(d.eregid()),
      .identity = arrayOf<kCurveKeySize>(d.eident()),
      .signedPreKeyId = bigEndian(d.eskeyid()),
      .signedPreKey = arrayOf<kCurveKeySize>(d.eskeyval()),
      .signedPreKeySignature = arrayOf<kXEdDSASignatureSize>(d.eskeysig()),
  };
}

}  // namespace

std::array<std::uint8_t, 16> VersionHash(const PayloadExpectations& e) {
  // The parts are joined with dots and without padding, so 2, 3000 and 7 are hashed as "2.3000.7".
  // An MD5 digest has 16 bytes and fills the returned array exactly.
  const std::string text =
      fmt::format("{}.{}.{}", e.versionPrimary, e.versionSecondary, e.versionTertiary);
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

PayloadReport CheckClientPayload(std::span<const std::uint8_t> payload,
                                 const PayloadExpectations& expected) {
  PayloadReport report;
  pb::ClientPayload p;
  // Nothing can be compared in bytes that don't decode, so the report ends with this single
  // mismatch and its kind stays at the initial value.
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    report.mismatches.push_back("not a ClientPayload");
    return report;
  }
  Checker c(report);
  checkBase(c, p, expected);
  // The pairing data decides the kind, not the username. A registration that also carries a
  // username is still judged as a registration, and the username is listed as a mismatch.
  if (p.has_devicepairingdata()) {
    report.kind = PayloadKind::kRegistration;
    // A registration must send both flags as explicit false, while a login must send them as true.
    c.expectNumber("passive", p.has_passive(), p.passive(), 0);
    c.expectNumber("pull", p.has_pull(), p.pull(), 0);
    c.absent("username", p.has_username(), num(p.username()));
    c.absent("device", p.has_device(), num(p.device()));
    c.absent("lc", p.has_lc(), num(p.lc()));
    c.absent("lidDbMigrated", p.has_liddbmigrated(), num(p.liddbmigrated()));
    checkRegistration(c, report, p, expected);
  } else {
    report.kind = PayloadKind::kLogin;
    // Who is logging in can't be known here, so any value is accepted and recorded, but leaving
    // either field out is a problem.
    c.record("username", p.has_username(), num(p.username()));
    c.record("device", p.has_device(), num(p.device()));
    if (!p.has_username()) c.problem("username: absent");
    if (!p.has_device()) c.problem("device: absent");
    // Copied only when sent; otherwise protobuf's default of 0 would look like a number the client
    // gave.
    if (p.has_username()) report.username = p.username();
    if (p.has_device()) report.device = p.device();
    c.expectNumber("passive", p.has_passive(), p.passive(), 1);
    c.expectNumber("pull", p.has_pull(), p.pull(), 1);
    c.expectNumber("lidDbMigrated", p.has_liddbmigrated(), p.liddbmigrated(), 1);
    c.expectNumber("lc", p.has_lc(), p.lc(), 1);
  }
  return report;
}

}  // namespace velkor::sim::wa

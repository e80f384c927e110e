// The server's check of the login payload: the payloads this program's client must send pass
// with every field readable; each kind of deviation is named.
#include "sim/wa/payload_check.h"

#include <functional>

#include <gtest/gtest.h>

#include "corvane/proto/client_payload.pb.h"
#include "sim/wa/testing/payloads.h"

namespace velkor::sim::wa {
namespace {

namespace pb = corvane::proto;
using testing::Encode;

// Each line ends in a newline, so the joined text can both be searched for a fragment and printed
// under a failed expectation. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The mismatch list has to be empty as well as the fields right: the kind alone says which sort of
// payload arrived, not that it is correct.
TEST(PayloadCheck, GoodLoginPassesWithItsFieldsRecorded) {
  auto report = CheckClientPayload(Encode(testing::LoginPayload(123, 3)));
  EXPECT_EQ(report.kind, PayloadKind::kLogin);
  EXPECT_TRUE(report.mismatches.empty()) << joined(report.mismatches);
  // Comparing the optional with a value covers presence too, since an empty optional is unequal to
  // any number.
  EXPECT_EQ(report.username, 123u);
  EXPECT_EQ(report.device, 3u);
  EXPECT_EQ(report.fields["lc"], "1");
  EXPECT_EQ(report.fields["lidDbMigrated"], "1");
  EXPECT_EQ(report.fields["userAgent.manufacturer"], "");
  EXPECT_EQ(report.fields["userAgent.appVersion.tertiary"], "1054751086");
  // Uses contains() because indexing the map would insert the missing name with an empty text.
  EXPECT_FALSE(report.fields.contains("devicePairingData.eRegid"));
}

// The registration id has four different bytes, so a swapped byte order would show up as
// 0x04030201 instead of 0x01020304.
TEST(PayloadCheck, GoodRegistrationPassesWithItsKeysRead) {
  auto identity = *NewCurveKeyPair();
  auto payload = testing::RegistrationPayload(identity, 0x01020304);
  auto report = CheckClientPayload(Encode(payload));
  EXPECT_EQ(report.kind, PayloadKind::kRegistration);
  EXPECT_TRUE(report.mismatches.empty()) << joined(report.mismatches);
  // ASSERT ends the test here when no keys were read, because the lines below dereference the
  // optional.
  ASSERT_TRUE(report.registration);
  EXPECT_EQ(report.registration->registrationId, 0x01020304u);
  EXPECT_EQ(report.registration->identity, identity.pub);
  EXPECT_EQ(report.registration->signedPreKeyId, 1u);
  // The signed prekey id travels as three big-endian bytes, so id 1 is recorded as 000001.
  EXPECT_EQ(report.fields["devicePairingData.eSkeyID"], "000001");
  EXPECT_EQ(report.fields["devicePairingData.eKeytype"], "05");
  // With the default expectations this is the hash of "2.3000.1054751086", the same value that the
  // VersionHash test pins on its own.
  EXPECT_EQ(report.fields["devicePairingData.buildHash"], "b1b08c673da504ec5d6ac88b65e88ac6");
  EXPECT_EQ(report.fields["deviceProps.os"], "corvane");
  EXPECT_EQ(report.fields["deviceProps.historySyncConfig.thumbnailSyncDaysLimit"], "60");
}

TEST(PayloadCheck, VersionHashIsMD5OfTheVersionText) {
  EXPECT_EQ(base::hexEncode(VersionHash({})), "b1b08c673da504ec5d6ac88b65e88ac6");
}

// Every case starts from a payload that passes, makes one change to it and looks for the matching
// line in the report. The search is for a substring, so a case may give just the start of a line,
// and further mismatches caused by the same change do not fail it.
TEST(PayloadCheck, EachDeviationIsNamed) {
  const auto identity = *NewCurveKeyPair();
  // A second identity whose public key can stand in a registration that the first one signed.
  const auto other = *NewCurveKeyPair();
  struct Case {
    const char* name;
    bool registration;
    std::function<void(pb::ClientPayload&)> spoil;
    const char* want;
  };
  // The device properties are a serialized message inside a bytes field, so a change means parsing
  // them, editing the copy and writing the bytes back. Without the last step the payload would
  // stay as it was.
  auto props = [](pb::ClientPayload& p, const std::function<void(pb::DeviceProps&)>& f) {
    pb::DeviceProps d;
    d.ParseFromString(p.devicepairingdata().deviceprops());
    f(d);
    p.mutable_devicepairingdata()->set_deviceprops(d.SerializeAsString());
  };
  // Values with zero bytes are built with an explicit length, since a plain C string would stop at
  // the first zero. In the unknown field case the bytes f8 01 are the varint 248, which is field
  // 31 (248 >> 3) with wire type 0, and the last byte is its value 1: three bytes in total, as the
  // wanted text says.
  const Case cases[] = {
      {"mcc", false, [](auto& p) { p.mutable_useragent()->set_mcc("001"); },
       "userAgent.mcc: got \"001\", want \"000\""},
      {"manufacturer absent", false, [](auto& p) { p.mutable_useragent()->clear_manufacturer(); },
       "userAgent.manufacturer: absent"},
      {"old version", false,
       [](auto& p) { p.mutable_useragent()->mutable_appversion()->set_tertiary(1); },
       "userAgent.appVersion.tertiary: got 1, want 1054751086"},
      {"no platform", false, [](auto& p) { p.mutable_useragent()->clear_platform(); },
       "userAgent.platform: absent, want 14"},
      {"no web info", false, [](auto& p) { p.clear_webinfo(); }, "webInfo: absent"},
      {"connect reason", false, [](auto& p) { p.clear_connectreason(); }, "connectReason: absent"},
      {"lc absent", false, [](auto& p) { p.clear_lc(); }, "lc: absent, want 1"},
      {"login not passive", false, [](auto& p) { p.set_passive(false); }, "passive: got 0, want 1"},
      {"pull absent", false, [](auto& p) { p.clear_pull(); }, "pull: absent"},
      {"lid db", false, [](auto& p) { p.set_liddbmigrated(false); }, "lidDbMigrated: got 0"},
      {"no username", false, [](auto& p) { p.clear_username(); }, "username: absent"},
      {"no device", false, [](auto& p) { p.clear_device(); }, "device: absent"},
      {"unknown field", false,
       [](auto& p) { p.mutable_unknown_fields()->append(std::string("\xf8\x01\x01", 3)); },
       "ClientPayload: 3 bytes of fields outside the schema"},
      {"registration with username", true, [](auto& p) { p.set_username(5); },
       "username: present (5), want absent"},
      {"registration passive", true, [](auto& p) { p.set_passive(true); },
       "passive: got 1, want 0"},
      {"key type", true,
       [](auto& p) { p.mutable_devicepairingdata()->set_ekeytype(std::string(1, '\x06')); },
       "devicePairingData.eKeytype: got 06, want 05"},
      {"registration id 3 bytes", true,
       [](auto& p) { p.mutable_devicepairingdata()->set_eregid(std::string(3, '\x01')); },
       "devicePairingData.eRegid: 3 bytes, want 4"},
      {"signed prekey id 4 bytes", true,
       [](auto& p) { p.mutable_devicepairingdata()->set_eskeyid(std::string("\0\0\0\1", 4)); },
       "devicePairingData.eSkeyID: 4 bytes, want 3"},
      {"no signature", true, [](auto& p) { p.mutable_devicepairingdata()->clear_eskeysig(); },
       "devicePairingData.eSkeySig: absent, want 64 bytes"},
      {"signed by another key", true,
       [&](auto& p) {
         // Swaps the identity but leaves the signature made with the first key, so all sizes stay
         // right and only the signature check can object.
         p.mutable_devicepairingdata()->set_eident(
             std::string(other.pub.begin(), other.pub.end()));
       },
       "eSkeySig: not a signature of the signed prekey by the identity key"},
      {"build hash", true,
       [](auto& p) { p.mutable_devicepairingdata()->set_buildhash(std::string(16, '\0')); },
       "devicePairingData.buildHash: got 00000000000000000000000000000000"},
      {"device props not a protobuf", true,
       [](auto& p) { p.mutable_devicepairingdata()->set_deviceprops("\xff\xff"); },
       "devicePairingData.deviceProps: not a DeviceProps"},
      {"os", true, [&](auto& p) { props(p, [](auto& d) { d.set_os("other"); }); },
       "deviceProps.os: got \"other\", want \"corvane\""},
      {"require full sync", true,
       [&](auto& p) { props(p, [](auto& d) { d.set_requirefullsync(true); }); },
       "deviceProps.requireFullSync: got 1, want 0"},
      {"storage quota", true,
       [&](auto& p) {
         // Edits the nested config in place, which keeps its other settings at their good values.
         props(p, [](auto& d) { d.mutable_historysyncconfig()->set_storagequotamb(1); });
       },
       "deviceProps.historySyncConfig.storageQuotaMb: got 1, want 10240"},
      {"a history flag", true,
       [&](auto& p) {
         // Clearing differs from setting false: the field is no longer sent, so the report says
         // absent and not "got 0".
         props(p, [](auto& d) { d.mutable_historysyncconfig()->clear_supporthatchhistory(); });
       },
       "deviceProps.historySyncConfig.supportHatchHistory: absent"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change cannot leak into the next.
    auto payload = c.registration ? testing::RegistrationPayload(identity)
                                  : testing::LoginPayload(123, 3);
    c.spoil(payload);
    auto report = CheckClientPayload(Encode(payload));
    const std::string all = joined(report.mismatches);
    // EXPECT lets the remaining cases run after a failure; the case name and the full list show
    // which one failed and what was reported instead.
    EXPECT_NE(all.find(c.want), std::string::npos) << c.name << ":\n" << all;
  }
}

// The four bytes form one varint tag, 0xFFFFFF, whose low three bits give wire type 7. Protobuf
// has no such type, so decoding must fail at the first field.
TEST(PayloadCheck, UndecodableBytesAreReportedNotFatal) {
  const base::Bytes garbage = {0xff, 0xff, 0xff, 0x07};
  auto report = CheckClientPayload(garbage);
  EXPECT_EQ(report.kind, PayloadKind::kUndecodable);
  // Compares the whole list, so a field check that still ran on an undecodable payload would fail
  // the test.
  EXPECT_EQ(report.mismatches, std::vector<std::string>{"not a ClientPayload"});
}

}  // namespace
}  // namespace velkor::sim::wa

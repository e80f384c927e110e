/*
 * Checks how the text of a pairing QR code is built and how pairing errors wrap their cause. The
 * client type is tested first as a choice between plain strings, then through a payload built from
 * a fresh device, and it ends up as the last field of the link.
 */
#include "corvane/pair/qr.h"

#include <gtest/gtest.h>

#include "corvane/conn/payload.h"
#include "corvane/store/device.h"

namespace corvane::pair {
namespace {

TEST(QRClientType, SettingThenDevicePlatformThenUserAgent) {
  struct Case {
    std::string_view override, device, agent, want;
  };
  // A non-empty override wins outright. Otherwise a listed device decides whatever the agent says,
  // so CHROME with WEB gives 1 and not 9; the agent counts for UNKNOWN.
  const Case cases[] = {
      {"x", "CHROME", "WEB", "x"},        {"", "CHROME", "WEB", "1"},
      {"", "EDGE", "", "2"},              {"", "FIREFOX", "", "3"},
      {"", "IE", "", "4"},                {"", "OPERA", "", "5"},
      {"", "SAFARI", "", "6"},            {"", "UWP", "", "8"},
      {"", "ANDROID_PHONE", "WEB", "e"},  {"", "UNKNOWN", "WEB", "9"},
      {"", "UNKNOWN", "MACOS", "c"},      {"", "UNKNOWN", "ANDROID", "0"},
      {"", "", "", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QRClientType(c.override, c.device, c.agent), c.want)
        << c.override << "/" << c.device << "/" << c.agent;
  }
}

TEST(QRClientType, ThisProgramsRegistrationIsAWebClient) {
  Device fresh;
  fresh.SignedPreKey.Signature.emplace();
  auto payload = GetClientPayload(fresh);
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(QRClientTypeOfPayload("", *payload), "9");
  // Two 0xff bytes are an unfinished varint, so they don't parse as a payload and the type falls
  // back to 0.
  EXPECT_EQ(QRClientTypeOfPayload("", base::Bytes{0xff, 0xff}), "0");
}

TEST(QRText, LinkHostFieldsInStandardBase64AndType) {
  ServiceConfig service;
  service.ShortLinkHost = "wa.me";
  // These bytes encode to +/8A, with both characters that the URL-safe alphabet replaces. Lengths
  // 3, 1 and 2 give no, two and one padding signs.
  const std::array<std::uint8_t, 3> noise{0xfb, 0xff, 0x00};
  const std::array<std::uint8_t, 1> identity{0x01};
  const std::array<std::uint8_t, 2> adv{0xfe, 0xef};
  EXPECT_EQ(MakeQRText(service, "2@abc+/=", noise, identity, adv, "9"),
            "https://wa.me/settings/linked_devices#2@abc+/=,+/8A,AQ==,/u8=,9");
}

TEST(PairErrors, TextIsMessageAndCauseWhichStaysReachable) {
  const base::Error cause = base::Error::Sentinel("disk full");
  auto db = MakePairDatabaseError("failed to save device store", cause);
  EXPECT_EQ(db.text(), "failed to save device store: disk full");
  ASSERT_NE(db.As<PairDatabaseError>(), nullptr);
  EXPECT_TRUE(db.As<PairDatabaseError>()->DBErr.Is(cause));
  auto proto = MakePairProtoError("failed to marshal self-signed device identity", cause);
  EXPECT_EQ(proto.text(), "failed to marshal self-signed device identity: disk full");
  ASSERT_NE(proto.As<PairProtoError>(), nullptr);
  EXPECT_TRUE(proto.As<PairProtoError>()->ProtoErr.Is(cause));
}

}  // namespace
}  // namespace corvane::pair

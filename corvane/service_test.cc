#include "corvane/service.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ServiceConfigFile, WrittenSettingsReadBackWhole) {
  ServiceConfig c;
  c.WebSocketURL = "wss://127.0.0.1:4431/ws/chat";
  c.Origin = "https://example.test";
  c.NoiseRootKey.fill(0xab);
  c.NoiseRootKey[31] = 0x01;
  c.NoiseRootSerial = 4294967295u;
  c.TrustedCAPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  c.ShortLinkHost = "links.example.test";
  auto back = ParseServiceConfig(ServiceConfigJSON(c));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->WebSocketURL, c.WebSocketURL);
  EXPECT_EQ(back->Origin, c.Origin);
  EXPECT_EQ(back->NoiseRootKey, c.NoiseRootKey);
  EXPECT_EQ(back->NoiseRootSerial, c.NoiseRootSerial);
  EXPECT_EQ(back->TrustedCAPEM, c.TrustedCAPEM);
  EXPECT_EQ(back->ShortLinkHost, c.ShortLinkHost);
}

TEST(ServiceConfigFile, MissingKeysKeepTheServiceValues) {
  auto c = ParseServiceConfig(R"({"webSocketURL": "ws://127.0.0.1:9/ws/chat"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->WebSocketURL, "ws://127.0.0.1:9/ws/chat");
  EXPECT_EQ(c->Origin, defaultServiceConfig().Origin);
  EXPECT_EQ(c->NoiseRootKey, defaultServiceConfig().NoiseRootKey);
}

TEST(ServiceConfigFile, RefusesWhatItCannotUse) {
  const std::string key64(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "not a JSON object"},
      {"{", "not a JSON object"},
      {R"({"websocketURL": "ws://x"})", "unknown key \"websocketURL\""},
      {R"({"webSocketURL": "http://127.0.0.1/ws/chat"})", "must start with ws:// or wss://"},
      {R"({"origin": 5})", "origin must be a string"},
      {R"({"noiseRootKey": ")" + key64.substr(2) + R"("})", "64 hex digits"},
      {R"({"noiseRootKey": ")" + key64.substr(1) + R"(g"})", "64 hex digits"},
      {R"({"noiseRootKey": 7})", "64 hex digits"},
      {R"({"noiseRootSerial": -1})", "from 0 to 4294967295"},
      {R"({"noiseRootSerial": 4294967296})", "from 0 to 4294967295"},
      {R"({"noiseRootSerial": "12"})", "from 0 to 4294967295"},
      {R"({"shortLinkHost": ""})", "bare host name"},
      {R"({"shortLinkHost": "evil.example/x"})", "bare host name"},
      {R"({"shortLinkHost": "h:1"})", "bare host name"},
  };
  for (const auto& [text, want] : cases) {
    auto c = ParseServiceConfig(text);
    ASSERT_FALSE(c) << text;
    EXPECT_NE(c.error().text().find(want), std::string::npos) << text << ": " << c.error().text();
  }
}

}  // namespace
}  // namespace corvane

/*
 * Checks the JID code through its public functions: parsing and printing, the device and Signal
 * address forms, bot detection, JSON and database columns. Where many inputs share one check they
 * sit in a table, and a loop streams the input into the failure message. Error cases compare the
 * message, the sentinel or both.
 */
#include "corvane/types/jid.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Sets the fields directly instead of calling NewADJID, so a raw agent can be paired with a server
// that NewADJID would not give it.
JID deviceJID(std::string user, std::uint8_t agent, std::uint16_t device, std::string_view server) {
  JID jid = NewJID(user, server);
  jid.RawAgent = agent;
  jid.Device = device;
  return jid;
}

// Each case runs both ways: String must give the text, and ParseJID of that text must give back an
// equal JID. Integrator stays 0 in the cases, since the text does not carry it.
TEST(JIDTest, TextFormRoundTrips) {
  std::string s(DefaultUserServer);
  struct Case {
    JID jid;
    std::string text;
  } cases[] = {
      {NewJID("123", DefaultUserServer), "123@" + s},
      {deviceJID("123", 0, 5, DefaultUserServer), "123:5@" + s},
      {deviceJID("123", 1, 5, DefaultUserServer), "123.1:5@" + s},
      {deviceJID("123", 1, 0, DefaultUserServer), "123.1:0@" + s},  // device written with agent
      {NewJID("", DefaultUserServer), s},
      {NewJID("", GroupServer), std::string(GroupServer)},
      {NewJID("123-456", GroupServer), "123-456@" + std::string(GroupServer)},
      {deviceJID("99", 0, 2, HiddenUserServer), "99:2@lid"},
      {JID{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.String(), c.text);
    auto parsed = ParseJID(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.jid) << c.text;
  }
}

TEST(JIDTest, ParseIgnoresPiecesAfterTheSecondAtAndAcceptsAnyServer) {
  auto jid = ParseJID("a@b@c");
  ASSERT_TRUE(jid.has_value());
  EXPECT_EQ(*jid, NewJID("a", "b"));
  // A user part with spaces and a server outside the known names are both accepted, as the parser
  // splits but does not validate.
  auto odd = ParseJID("not a number@example");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->User, "not a number");
}

// The first three cases fail on the number of separators, before a number is read; the others
// reach parseField. In 1.1:2:3 the dot count is right, but 1:2:3 after the dot has one colon too
// many.
TEST(JIDTest, ParseRejectsMalformedUserParts) {
  struct Case {
    std::string text;
    const base::Error* sentinel;  // null: a device parse error
    std::string message;
  } cases[] = {
      {"1.2.3@s.whatsapp.net", &kErrUnexpectedDots, "unexpected number of dots in JID"},
      {"1:2:3@s.whatsapp.net", &kErrUnexpectedColons, "unexpected number of colons in JID"},
      {"1.1:2:3@s.whatsapp.net", &kErrUnexpectedColons, "unexpected number of colons in JID"},
      {"1:x@s.whatsapp.net", nullptr,
       "failed to parse device from JID: parsing \"x\": invalid syntax"},
      {"1.a:2@s.whatsapp.net", nullptr,
       "failed to parse device from JID: parsing \"a\": invalid syntax"},
      {"1:@s.whatsapp.net", nullptr, "failed to parse device from JID: parsing \"\": invalid syntax"},
      // Out of the field's width: refused instead of silently becoming another device.
      {"1:65536@s.whatsapp.net", nullptr,
       "failed to parse device from JID: parsing \"65536\": value out of range"},
      {"1.256:0@s.whatsapp.net", nullptr,
       "failed to parse device from JID: parsing \"256\": value out of range"},
      {"1:-1@s.whatsapp.net", nullptr,
       "failed to parse device from JID: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto jid = ParseJID(c.text);
    ASSERT_FALSE(jid.has_value()) << c.text;
    EXPECT_EQ(jid.error().text(), c.message) << c.text;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(jid.error().Is(*c.sentinel)) << c.text;
    }
  }
}

// The largest values of the 8-bit agent and the 16-bit device; one more in either field is refused
// in the test above.
TEST(JIDTest, ParseKeepsTheWidestValuesThatFit) {
  auto jid = ParseJID("1.255:65535@s.whatsapp.net");
  ASSERT_TRUE(jid.has_value());
  EXPECT_EQ(jid->RawAgent, 255);
  EXPECT_EQ(jid->Device, 65535);
}

// Agents 1, 128 and 129 turn into a server and leave RawAgent 0; 2 and 200 have no server of their
// own and stay in RawAgent.
TEST(JIDTest, NewADJIDMapsAgentsToServers) {
  struct Case {
    std::uint8_t agent;
    std::string_view server;
    std::uint8_t rawAgent;
  } cases[] = {
      {0, DefaultUserServer, 0}, {1, HiddenUserServer, 0},  {128, HostedServer, 0},
      {129, HostedLIDServer, 0}, {2, DefaultUserServer, 2}, {200, DefaultUserServer, 200},
  };
  for (const auto& c : cases) {
    JID jid = NewADJID("55", c.agent, 7);
    EXPECT_EQ(jid.Server, c.server) << int(c.agent);
    EXPECT_EQ(jid.RawAgent, c.rawAgent) << int(c.agent);
    EXPECT_EQ(jid.Device, 7);
    EXPECT_EQ(jid.User, "55");
  }
}

TEST(JIDTest, DerivedForms) {
  JID device = deviceJID("123", 0, 7, DefaultUserServer);
  EXPECT_EQ(device.ToNonAD().String(), "123@s.whatsapp.net");
  // Integrator is set to show that ToNonAD clears just the agent and the device.
  JID interop = deviceJID("9", 3, 4, InteropServer);
  interop.Integrator = 12;
  EXPECT_EQ(interop.ToNonAD(), [] {
    JID j = NewJID("9", InteropServer);
    j.Integrator = 12;
    return j;
  }());

  EXPECT_EQ(NewJID("123", DefaultUserServer).ADString(), "123.0:0@s.whatsapp.net");
  EXPECT_EQ(deviceJID("123", 1, 5, DefaultUserServer).ADString(), "123.1:5@s.whatsapp.net");

  EXPECT_EQ(NewJID("123", HiddenUserServer).SignalAddressUser(), "123_1");
  // The default server implies agent 0, so raw agent 5 is ignored here; the messenger server
  // implies none, so there it becomes the suffix.
  EXPECT_EQ(deviceJID("123", 5, 0, DefaultUserServer).SignalAddressUser(), "123");
  EXPECT_EQ(NewJID("123", HostedLIDServer).SignalAddressUser(), "123_129");
  EXPECT_EQ(deviceJID("123", 5, 0, MessengerServer).SignalAddressUser(), "123_5");
  EXPECT_EQ(deviceJID("123", 0, 3, HiddenUserServer).SignalAddress(),
            (SignalProtocolAddress{"123_1", 3}));
  EXPECT_EQ(deviceJID("123", 0, 3, HiddenUserServer).SignalAddress().String(), "123_1:3");

  EXPECT_EQ(NewJID("1", HostedServer).ActualAgent(), 128);
  EXPECT_EQ(deviceJID("1", 9, 0, GroupServer).ActualAgent(), 9);
}

// The rejected numbers each break one condition: the length, a non-digit in the tail, the prefix
// (131655501 is not 131655500), a device other than 0, or the server.
TEST(JIDTest, IsBotRecognisesTheBotServerAndReservedNumbers) {
  struct Case {
    JID jid;
    bool bot;
  } cases[] = {
      {NewJID("anything", BotServer), true},
      {NewJID("13135551234", DefaultUserServer), true},
      {NewJID("13165550012", DefaultUserServer), true},
      {NewJID("1313555123", DefaultUserServer), false},    // one digit short
      {NewJID("131355512345", DefaultUserServer), false},  // one digit too many
      {NewJID("1313555123x", DefaultUserServer), false},
      {NewJID("13165550112", DefaultUserServer), false},
      {deviceJID("13135551234", 0, 1, DefaultUserServer), false},  // a device, not the bot
      {NewJID("13135551234", HiddenUserServer), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.jid.IsBot(), c.bot) << c.jid.String();
}

TEST(JIDTest, JSONUsesTheTextForm) {
  JID jid = deviceJID("123", 0, 4, DefaultUserServer);
  nlohmann::json j = jid;
  EXPECT_EQ(j, "123:4@s.whatsapp.net");
  EXPECT_EQ(j.get<JID>(), jid);
  EXPECT_EQ(nlohmann::json(JID{}), "");
  EXPECT_TRUE(nlohmann::json("").get<JID>().IsZero());

  // Starts with a value so that the last check can show both throws left it alone. The first throw
  // comes from the parser's error, the second from get_ref on a number.
  JID target = jid;
  EXPECT_THROW(nlohmann::json("1.2.3@x").get_to(target), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(5).get_to(target), nlohmann::json::exception);
  EXPECT_EQ(target, jid);
}

TEST(JIDTest, UnmarshalTextLeavesTheTargetUnchangedOnError) {
  JID jid = NewJID("1", DefaultUserServer);
  auto status = jid.UnmarshalText("1:2:3@x");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(kErrUnexpectedColons));
  EXPECT_EQ(jid, NewJID("1", DefaultUserServer));
}

TEST(JIDTest, DatabaseForm) {
  EXPECT_FALSE(JID{}.Value().has_value());
  EXPECT_EQ(NewJID("1", GroupServer).Value(), std::optional<std::string>("1@g.us"));

  // One object is reused through the scans, so each check also shows that the earlier value was
  // replaced; NULL after 7@lid must leave it empty.
  JID jid;
  ASSERT_TRUE(jid.Scan(SQLValue(std::string("5:2@s.whatsapp.net"))).has_value());
  EXPECT_EQ(jid, deviceJID("5", 0, 2, DefaultUserServer));
  std::string blobText = "7@lid";
  ASSERT_TRUE(jid.Scan(SQLValue(std::vector<std::uint8_t>(blobText.begin(), blobText.end())))
                  .has_value());
  EXPECT_EQ(jid, NewJID("7", HiddenUserServer));
  ASSERT_TRUE(jid.Scan(SQLValue{}).has_value());
  EXPECT_TRUE(jid.IsZero());

  auto wrongType = jid.Scan(SQLValue(std::int64_t{5}));
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().text(), "unsupported type int64 for scanning JID");
  auto bad = jid.Scan(SQLValue(std::string("1.2.3@x")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrUnexpectedDots));
}

}  // namespace
}  // namespace corvane

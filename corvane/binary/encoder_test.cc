#include "corvane/binary/encoder.h"

#include <gtest/gtest.h>

#include "corvane/binary/decoder.h"
#include "corvane/binary/token/token.h"

namespace corvane {
namespace {

using base::Bytes;

// Joins literal bytes with encoded strings, so that expected values can be composed inside the
// tables.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes marshal(const Node& node) {
  auto bytes = Marshal(node);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
  // A failed Marshal yields an empty result, so the test goes on to report mismatches without
  // reading an absent value.
  return bytes.value_or(Bytes{});
}

// The bytes the string rule produces for `text`, read off a node that has it as content.
Bytes stringBytes(std::string_view text) {
  // Content is used because an empty text is still written there, whereas an empty attribute would
  // be left out. The prefix is the flag, a list of two items and the token of "iq".
  Bytes full = marshal(Node{"iq", {}, std::string(text)});
  EXPECT_GE(full.size(), 4u);
  EXPECT_EQ(Bytes(full.begin(), full.begin() + 4), (Bytes{0, 248, 2, 25}));
  return Bytes(full.begin() + 4, full.end());
}

// The bytes of one attribute value, read off <iq to=value/>.
Bytes attrBytes(AttrValue value) {
  // The value must be one that is written: an absent value or empty text drops the attribute, and
  // the prefix check fails.
  Node node{"iq", {{"to", std::move(value)}}, {}};
  Bytes full = marshal(node);
  EXPECT_GE(full.size(), 5u);
  EXPECT_EQ(Bytes(full.begin(), full.begin() + 5), (Bytes{0, 248, 3, 25, 17}));
  return Bytes(full.begin() + 5, full.end());
}

TEST(EncoderTest, StringRuleExamples) {
  // A first byte of 236 to 239 selects one of the dictionaries and the second byte is the index,
  // so "1961" is the last entry of the fourth. The "ABC" and "ABCD" rows differ in the odd flag:
  // 0x82 is two bytes holding three characters, 0x02 two bytes holding four.
  struct Case {
    std::string text;
    Bytes bytes;
  } cases[] = {
      {"xmlstreamstart", {1}},
      {std::string(DefaultUserServer), {3}},
      {"screen_height", {235}},
      {"0", {45}},  // a token, so never nibble-packed
      {"00", {176}},
      {"read-self", {236, 0}},
      {"mute_v2", {236, 255}},
      {"reject", {237, 0}},
      {"1961", {239, 255}},
      {"1.5-2", {255, 0x83, 0x1B, 0x5A, 0x2F}},
      {"ABC", {251, 0x82, 0xAB, 0xCF}},
      {"ABCD", {251, 0x02, 0xAB, 0xCD}},
      {"", {255, 0}},
      {"abc", {252, 3, 'a', 'b', 'c'}},  // lower case is not in the hex alphabet
      {"12A", {251, 0x82, 0x12, 0xAF}},  // digits with hex letters: hex packing
      {"1-A", {252, 3, '1', '-', 'A'}},  // mixes both alphabets: raw
  };
  for (const auto& c : cases) EXPECT_EQ(stringBytes(c.text), c.bytes) << c.text;
}

TEST(EncoderTest, PackingStopsAt127Characters) {
  std::string digits127(127, '7');
  Bytes packed = stringBytes(digits127);
  ASSERT_EQ(packed.size(), 2u + 64u);
  EXPECT_EQ(packed[0], 255);
  EXPECT_EQ(packed[1], 0x80 | 64);
  // The last character has no partner, so its byte is 7 followed by the filler 15.
  EXPECT_EQ(packed.back(), 0x7F);

  // One character more no longer packs, although the result takes twice the space: 128 raw bytes
  // behind a one-byte length.
  std::string digits128(128, '7');
  Bytes raw = stringBytes(digits128);
  ASSERT_EQ(raw.size(), 2u + 128u);
  EXPECT_EQ(raw[0], 252);
  EXPECT_EQ(raw[1], 128);
}

TEST(EncoderTest, ByteStringLengthForms) {
  // The sizes sit on both sides of each switch: 255 and 256 for the one-byte length, 2^20 - 1 and
  // 2^20 for the 20-bit one.
  struct Case {
    std::size_t size;
    Bytes header;
  } cases[] = {
      {0, {252, 0}},
      {255, {252, 255}},
      {256, {253, 0x00, 0x01, 0x00}},
      {300, {253, 0x00, 0x01, 0x2C}},
      {(1u << 20) - 1, {253, 0x0F, 0xFF, 0xFF}},
      {1u << 20, {254, 0x00, 0x10, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Node node{"enc", {}, Bytes(c.size, 0xAA)};
    Bytes full = marshal(node);
    // flag, 248, 2, "enc" token, then the content.
    ASSERT_EQ(full.size(), 4 + c.header.size() + c.size) << c.size;
    EXPECT_EQ(Bytes(full.begin() + 4, full.begin() + 4 + static_cast<long>(c.header.size())),
              c.header)
        << c.size;
  }
}

TEST(EncoderTest, AddressForms) {
  JID lid2 = NewADJID("77", 1, 2);
  JID group = NewJID("123-456", GroupServer);
  JID messenger = NewJID("5", MessengerServer);
  // The two bytes differ, here and in the integrator below, so a swapped byte order would fail the
  // comparison.
  messenger.Device = 0x0102;
  JID interop = NewJID("5", InteropServer);
  interop.Device = 3;
  interop.Integrator = 0x0A0B;
  // These strings come from the text helper, so the rows hold whether or not the texts are
  // dictionary tokens.
  Bytes five = stringBytes("5");
  Bytes msgr = stringBytes(MessengerServer);
  Bytes interopServer = stringBytes(InteropServer);

  // Tag 247 is followed by agent, device and user. User 77 shows the choice of form: with device 2
  // it is 247 1 2, without a device it is a pair that spells out the server.
  struct Case {
    JID jid;
    Bytes bytes;
  } cases[] = {
      {NewJID("123", DefaultUserServer), {250, 255, 0x82, 0x12, 0x3F, 3}},
      {NewADJID("123", 0, 3), {247, 0, 3, 255, 0x82, 0x12, 0x3F}},
      {lid2, {247, 1, 2, 255, 0x01, 0x77}},
      {NewJID("77", HiddenUserServer), Bytes{250, 255, 0x01, 0x77} + stringBytes("lid")},
      {NewADJID("5550001", 128, 0), {247, 128, 0, 255, 0x84, 0x55, 0x50, 0x00, 0x1F}},  // any device
      {NewADJID("5550001", 129, 4), {247, 129, 4, 255, 0x84, 0x55, 0x50, 0x00, 0x1F}},
      {group, {250, 255, 0x84, 0x12, 0x3A, 0x45, 0x6F, 28}},
      {NewJID("", DefaultUserServer), {250, 0, 3}},
      {messenger, Bytes{246} + five + Bytes{0x01, 0x02} + msgr},
      {interop, Bytes{245} + five + Bytes{0x00, 0x03, 0x0A, 0x0B} + interopServer},
  };
  for (const auto& c : cases) EXPECT_EQ(attrBytes(c.jid), c.bytes) << c.jid.String();
}

TEST(EncoderTest, RefusesADeviceThatDoesNotFitOneByte) {
  // 256 is the first device that needs a second byte; cut to one byte it would become device 0.
  JID jid = NewADJID("1", 0, 256);
  Node node{"iq", {{"to", jid}}, {}};
  auto bytes = Marshal(node);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().text(),
            "device 256 of 1:256@s.whatsapp.net does not fit the device address form");
}

TEST(EncoderTest, ScalarAttributesTravelAsDecimalText) {
  EXPECT_EQ(attrBytes(std::int64_t{-5}), stringBytes("-5"));
  // The largest unsigned 64-bit number; passing through a signed type would turn it into -1.
  EXPECT_EQ(attrBytes(std::uint64_t{18446744073709551615u}), stringBytes("18446744073709551615"));
  EXPECT_EQ(attrBytes(true), stringBytes("true"));
  EXPECT_EQ(attrBytes(false), stringBytes("false"));
  EXPECT_EQ(attrBytes(Bytes{1, 2}), (Bytes{252, 2, 1, 2}));
}

TEST(EncoderTest, NodeShapes) {
  // Tag "0" is the empty list whatever the node holds.
  EXPECT_EQ(marshal(Node{"0", {{"id", "1"}}, std::string("x")}), (Bytes{0, 248, 0}));
  // Empty-text and absent attributes are not written and do not count.
  EXPECT_EQ(marshal(Node{"iq", {{"id", ""}, {"to", std::monostate{}}}, {}}),
            (Bytes{0, 248, 1, 25}));
  // One attribute and content: list size 4.
  EXPECT_EQ(marshal(Node{"iq", {{"type", "get"}}, std::vector<Node>{Node{"ping", {}, {}}}}),
            (Bytes{0, 248, 4, 25, 4, 41, 248, 1, 248, 1, 86}));
  // Present but empty child list: a content of 0.
  EXPECT_EQ(marshal(Node{"iq", {}, std::vector<Node>{}}), (Bytes{0, 248, 2, 25, 0}));
}

TEST(EncoderTest, LongListsUseTheTwoByteHeader) {
  // 300 is above 255, the most the one-byte header can count.
  std::vector<Node> children(300, Node{"item", {}, {}});
  Bytes full = marshal(Node{"list", {}, children});
  // flag, 248 2, "list", then 249 and 300 big-endian.
  ASSERT_GT(full.size(), 7u);
  EXPECT_EQ(Bytes(full.begin() + 4, full.begin() + 7), (Bytes{249, 0x01, 0x2C}));
}

// The item count of a node is written after its attributes; past 255 items its bytes move on by
// one, also when the buffer grew while they were written.
TEST(EncoderTest, AttributeCountsAroundTheTwoByteHeader) {
  struct Case {
    int attributes;
    bool content;
    std::size_t valueSize;  // large values make the buffer grow before the count is written
    Bytes header;
  } cases[] = {
      {127, false, 1, {248, 255}},      {127, true, 1, {249, 0x01, 0x00}},
      {128, false, 1, {249, 0x01, 0x01}}, {128, true, 300, {249, 0x01, 0x02}},
      {127, false, 300, {248, 255}},
  };
  for (const auto& c : cases) {
    Node node{"iq", {}, {}};
    for (int i = 0; i < c.attributes; ++i) {
      node.Attrs[fmt::format("k{:03}", i)] = std::string(c.valueSize, 'v');
    }
    if (c.content) node.Content = std::vector<Node>{Node{"ping", {}, {}}};
    Bytes full = marshal(node);
    ASSERT_GT(full.size(), 1 + c.header.size());
    EXPECT_EQ(Bytes(full.begin() + 1, full.begin() + 1 + static_cast<std::ptrdiff_t>(c.header.size())),
              c.header)
        << c.attributes << " attributes";
    auto decoded = Unmarshal(std::span(full).subspan(1));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, node) << c.attributes << " attributes";
  }
}

// The encoder keeps its buffer between calls: what an earlier encoding (a large one, or one that
// failed half-way) left in it never shows in the next.
TEST(EncoderTest, EachEncodingStartsClean) {
  const Node small{"iq", {{"type", "get"}}, std::vector<Node>{Node{"ping", {}, {}}}};
  const Bytes expected{0, 248, 4, 25, 4, 41, 248, 1, 248, 1, 86};
  ASSERT_TRUE(Marshal(Node{"media", {}, Bytes(200 << 10, 7)}).has_value());
  EXPECT_EQ(marshal(small), expected);
  Node failing{"iq", {{"to", NewADJID("1", 0, 12)}}, std::vector<Node>(65536, Node{"x", {}, {}})};
  ASSERT_FALSE(Marshal(failing).has_value());
  EXPECT_EQ(marshal(small), expected);
}

TEST(EncoderTest, RefusesListsThatTheHeaderCannotHold) {
  // One more than two bytes can count; cut to 16 bits, the size would read as 0.
  std::vector<Node> children(65536, Node{"item", {}, {}});
  auto bytes = Marshal(Node{"list", {}, std::move(children)});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().text(), "list is too large: 65536");
}

}  // namespace
}  // namespace corvane

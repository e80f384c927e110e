// The stand-in's stanza codec on its own: the byte forms the encoding fixes, the asymmetries
// between what is written and what is read back, and malformed input ending in named errors.
#include "sim/wa/stanza.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "corvane/service.h"
#include "sim/wa/stanza_dict.h"

namespace velkor::sim::wa {
namespace {

using Bytes = base::Bytes;

// The byte tables below write these two servers as their single tokens, 3 and 28, and some
// expected texts spell the first out as s.whatsapp.net, so a changed constant fails those cases.
const std::string kUserServer(corvane::DefaultUserServer);
const std::string kGroupServer(corvane::GroupServer);

// Joins the parts in order. An inner brace list such as {3} becomes a Bytes holding that one
// value, not three zero bytes, which is what lets the tables mix literal bytes with repeat().
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parentheses matter: they pick the count-and-value constructor, while braces would ask for a
// list of the two values themselves.
Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// With one attribute and no content the list size is 3, for tag, key and value, which is the
// second byte of kIqId. That head also fixes the key "id", so cases with the key "to" write out
// their own head with token 17.
Stanza iqWith(std::string key, StanzaAttr value) {
  return Stanza{.tag = "iq", .attrs = {{std::move(key), std::move(value)}}};
}
// With no attributes the list size is 2, for tag and content, so the expected bytes start 248, 2,
// 25. The argument's type matters: a std::string and a Bytes holding the same characters are
// different content and do not compare equal.
Stanza iqContent(StanzaContent content) {
  return Stanza{.tag = "iq", .content = std::move(content)};
}

// The head of an "iq" stanza with one attribute "id" (token 8); the value bytes follow.
const Bytes kIqId = {248, 3, 25, 8};

// A stanza belongs here only if decoding gives back an equal one. Text content that is neither a
// token nor packable does not qualify, since it returns as bytes; the long content cases therefore
// start from Bytes.
struct ExactCase {
  const char* name;
  Stanza stanza;
  Bytes body;  // without the flag byte
};

// Each stanza encodes to exactly these bytes, and these bytes decode to exactly the stanza.
std::vector<ExactCase> exactCases() {
  // 256 is the smallest child count that no longer fits the one-byte count after 248, so the list
  // head becomes 249 with the count 0x01, 0x00.
  std::vector<Stanza> manyPings(256, Stanza{.tag = "ping"});
  Bytes manyPingBytes;
  // Each child is a list of size 1 holding only its tag, token 86 for "ping", so the 256 children
  // take 768 bytes.
  for (int i = 0; i < 256; ++i) manyPingBytes.insert(manyPingBytes.end(), {248, 1, 86});
  // In the packed forms the low seven bits of the count byte give the bytes that follow, and the
  // high bit marks an odd length whose last nibble is filler F. So "1.5-2" gives 0x83, then 1B 5A
  // 2F, with '-' as A and '.' as B. 127 digits fill 64 bytes, hence 0xC0; one digit more goes out
  // raw. Raw lengths take one byte up to 255, then 20 bits (300 is 00 01 2C), then four bytes from
  // 1 << 20 on.
  return {
      {"DefaultUserServerIsToken3", iqWith("id", kUserServer), cat({kIqId, {3}})},
      {"FirstAndLastSingleTokens",
       Stanza{.tag = "xmlstreamstart", .content = "screen_height"},
       {248, 2, 1, 235}},
      {"ZeroIsToken45NotPacked", iqWith("id", "0"), cat({kIqId, {45}})},
      {"DoubleZeroIsToken176", iqWith("id", "00"), cat({kIqId, {176}})},
      {"DoubleByteFirstOfDictionary0", iqWith("id", "read-self"), cat({kIqId, {236, 0}})},
      {"DoubleByteLastOfDictionary0", iqWith("id", "mute_v2"), cat({kIqId, {236, 255}})},
      {"DoubleByteFirstOfDictionary1", iqWith("id", "reject"), cat({kIqId, {237, 0}})},
      {"DoubleByteLastOfDictionary3", iqWith("id", "1961"), cat({kIqId, {239, 255}})},
      {"NibblePackedOddLength", iqWith("id", "1.5-2"), cat({kIqId, {255, 0x83, 0x1B, 0x5A, 0x2F}})},
      {"HexPackedUpperCase", iqWith("id", "ABC"), cat({kIqId, {251, 0x82, 0xAB, 0xCF}})},
      {"LowerCaseHexIsRawText", iqWith("id", "abc"), cat({kIqId, {252, 3, 'a', 'b', 'c'}})},
      {"EmptyTextContentIsNibblePackedEmpty", iqContent(std::string()), {248, 2, 25, 255, 0}},
      {"127DigitsArePacked", iqWith("id", std::string(127, '1')),
       cat({kIqId, {255, 0xC0}, repeat(63, 0x11), {0x1F}})},
      {"128DigitsAreRawText", iqWith("id", std::string(128, '1')),
       cat({kIqId, {252, 128}, repeat(128, '1')})},
      {"Binary255UsesShortLength", iqContent(repeat(255, 'x')),
       cat({{248, 2, 25, 252, 255}, repeat(255, 'x')})},
      {"Binary300UsesMediumLength", iqContent(repeat(300, 'x')),
       cat({{248, 2, 25, 253, 0x00, 0x01, 0x2C}, repeat(300, 'x')})},
      {"Binary2To20UsesLongLength", iqContent(repeat(1 << 20, 'x')),
       cat({{248, 2, 25, 254, 0x00, 0x10, 0x00, 0x00}, repeat(1 << 20, 'x')})},
      {"AccountAddressIsAPair",
       iqWith("to", StanzaAddress{.user = "123", .server = kUserServer}),
       {248, 3, 25, 17, 250, 255, 0x82, 0x12, 0x3F, 3}},
      {"ServerOnlyAddressHasNoUser",
       iqWith("to", StanzaAddress{.server = kUserServer}),
       {248, 3, 25, 17, 250, 0, 3}},
      {"DeviceAddress",
       iqWith("to", StanzaAddress{.user = "123", .device = 3, .server = kUserServer}),
       {248, 3, 25, 17, 247, 0, 3, 255, 0x82, 0x12, 0x3F}},
      {"LIDDeviceAddress",
       iqWith("to", StanzaAddress{.user = "123", .device = 2, .server = "lid"}),
       {248, 3, 25, 17, 247, 1, 2, 255, 0x82, 0x12, 0x3F}},
      {"HostedMainDeviceUsesDeviceForm",
       iqWith("to", StanzaAddress{.user = "123", .server = "hosted.lid"}),
       {248, 3, 25, 17, 247, 129, 0, 255, 0x82, 0x12, 0x3F}},
      {"GroupAddress",
       iqWith("to", StanzaAddress{.user = "123-456", .server = kGroupServer}),
       {248, 3, 25, 17, 250, 255, 0x84, 0x12, 0x3A, 0x45, 0x6F, 28}},
      {"MessengerAddress",
       iqWith("to", StanzaAddress{.user = "123", .device = 513, .server = "msgr"}),
       {248, 3, 25, 17, 246, 255, 0x82, 0x12, 0x3F, 0x02, 0x01, 204}},
      {"InteropAddress",
       iqWith("to",
              StanzaAddress{.user = "123", .device = 1, .integrator = 0x0203, .server = "interop"}),
       {248,  3,    25,  17, 245, 255, 0x82, 0x12, 0x3F, 0x00, 0x01,
        0x02, 0x03, 252, 7,  'i', 'n', 't',  'e',  'r',  'o',  'p'}},
      // List size 3: one attribute, no content; list size 4: one attribute and content.
      {"OddListSizeHasNoContent", iqWith("id", "1"), {248, 3, 25, 8, 85}},
      {"EvenListSizeHasContent",
       Stanza{.tag = "iq", .attrs = {{"id", "1"}}, .content = std::vector<Stanza>{{.tag = "ping"}}},
       {248, 4, 25, 8, 85, 248, 1, 248, 1, 86}},
      {"256ChildrenUseTwoByteCount", iqContent(manyPings),
       cat({{248, 2, 25, 249, 0x01, 0x00}, manyPingBytes})},
  };
}

// Both directions are checked against the table rather than against each other, so an error made
// alike in encoder and decoder cannot cancel out.
TEST(StanzaCodecTest, EncodesAndDecodesTheFixedByteForms) {
  for (const auto& c : exactCases()) {
    // The assertions below do not print the case name themselves; the trace adds it to whatever
    // fails in this round.
    SCOPED_TRACE(c.name);
    auto encoded = encodeStanza(c.stanza);
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(*encoded, cat({{0}, c.body}));
    // Decodes the table's bytes, not the encoder's output, so a wrong encoding does not also
    // disturb this half. The leading 0 is the flag byte of an uncompressed payload.
    auto decoded = decodeStanza(cat({{0}, c.body}));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.stanza);
  }
}

// Covers 4 times 256 pairs. The first byte is 236 plus the dictionary, so dictionary 1, index 0 is
// 237, 0 and reads as "reject".
TEST(StanzaCodecTest, EveryDoubleBytePositionDecodes) {
  for (std::uint8_t d = 0; d < kStanzaDoubleDictionaries; ++d) {
    // The counter is an int because a std::uint8_t wraps from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) {
      // A list of size 1 carries only a tag, so the pair under test is read as the tag and no
      // other field is needed.
      const Bytes body = {248, 1, static_cast<std::uint8_t>(236 + d), static_cast<std::uint8_t>(i)};
      auto s = decodeStanzaBody(body);
      // Without the int conversion the dictionary number would be streamed as a character.
      ASSERT_TRUE(s) << int(d) << "/" << i << ": " << s.error().text();
      EXPECT_EQ(s->tag, kStanzaDoubleTokens[d][static_cast<std::size_t>(i)]);
      // And the encoder chooses the same two bytes for that string.
      auto back = encodeStanza(*s);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, cat({{0}, body}));
    }
  }
}

// Single and double tokens are counted together because a string in two places would have two
// encodings. The encoder returns one of them, and the byte-for-byte check in the test above would
// fail for the other.
TEST(StanzaCodecTest, DictionaryListsHaveNoRepeatedEntry) {
  std::map<std::string_view, int> seen;
  // Starts at 1 because entry 0 is the empty string, which would trip the last check of this test.
  for (std::size_t i = 1; i < kStanzaSingleTokens.size(); ++i) ++seen[kStanzaSingleTokens[i]];
  for (const auto& list : kStanzaDoubleTokens) {
    for (auto s : list) ++seen[s];
  }
  for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
  // Finds a list that is one entry short: std::array fills the missing place with an empty view,
  // and a single one would pass the count check above. count() is used because operator[] would
  // insert the key.
  EXPECT_EQ(seen.count(""), 0u);
}

// What is written is not always what is read back; these are the forms where the two differ.
TEST(StanzaCodecTest, TagZeroIsWrittenAsAnEmptyListWhateverItsAttributes) {
  // The attributes vanish along with the tag: only a list of size 0 goes out. The result is not
  // decoded here because the decoder refuses an empty list as an invalid node, as the EmptyList
  // case below shows.
  auto encoded = encodeStanza(Stanza{.tag = "0", .attrs = {{"id", "1"}, {"type", "get"}}});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, (Bytes{0, 248, 0}));
}

TEST(StanzaCodecTest, EmptyAndAbsentAttributesAreNotWrittenNorCounted) {
  // Only "type" survives, so the size is 1 + 2 * 1 = 3, followed by 25 for the tag, 4 for the key
  // and 41 for "get". Counting all three attributes would announce 7 items and send the reader
  // past the end.
  Stanza s{.tag = "iq", .attrs = {{"id", ""}, {"to", std::monostate{}}, {"type", "get"}}};
  auto encoded = encodeStanza(s);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, (Bytes{0, 248, 3, 25, 4, 41}));
}

// "hello" is no token and has letters outside both packed alphabets, so it goes out in the 252
// form. That form does not record whether the bytes were text, and for content the decoder settles
// on bytes.
TEST(StanzaCodecTest, UnpackableTextContentComesBackAsBytes) {
  auto encoded = encodeStanza(iqContent(std::string("hello")));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, (Bytes{0, 248, 2, 25, 252, 5, 'h', 'e', 'l', 'l', 'o'}));
  auto decoded = decodeStanza(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->content, StanzaContent(base::toBytes("hello")));
}

// The same 252 form is text in an attribute and bytes in content; the position decides. The two
// bytes are the UTF-8 form of one non-ASCII letter and must arrive unchanged.
TEST(StanzaCodecTest, BinaryInAnAttributeReadsAsText) {
  auto s = decodeStanzaBody(cat({kIqId, {252, 2, 0xC3, 0xA9}}));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->attrs.at("id"), StanzaAttr(std::string("\xC3\xA9")));
}

TEST(StanzaCodecTest, AbsentValueDecodesAsAbsentAttributeAndNoContent) {
  // Size 4 announces tag, key, value and content, and the two zeros fill the last two places. The
  // key stays in the map with an absent value. Encoding this stanza again would give the shorter
  // 248, 1, 25, as absent attributes are not written.
  auto s = decodeStanzaBody(Bytes{248, 4, 25, 8, 0, 0});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (Stanza{.tag = "iq", .attrs = {{"id", std::monostate{}}}}));
}

// Agents 0, 1, 128 and 129 are fully expressed by the server, so rawAgent keeps its default. An
// agent outside that set, here 7, falls back to the default user server and is kept in rawAgent so
// that its value is not lost.
TEST(StanzaCodecTest, DeviceAgentsMapToTheirServers) {
  struct Case {
    std::uint8_t agent;
    StanzaAddress want;
  };
  for (const auto& c : std::vector<Case>{
           {0, {.user = "1", .device = 4, .server = kUserServer}},
           {1, {.user = "1", .device = 4, .server = "lid"}},
           {128, {.user = "1", .device = 4, .server = "hosted"}},
           {129, {.user = "1", .device = 4, .server = "hosted.lid"}},
           {7, {.user = "1", .rawAgent = 7, .device = 4, .server = kUserServer}},
       }) {
    // After 247 come the agent, the device and then the user, here token 85 for "1". No server is
    // sent, which is why the agent has to supply it.
    auto s = decodeStanzaBody(cat({kIqId, {247, c.agent, 4, 85}}));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->attrs.at("id"), StanzaAttr(c.want)) << int(c.agent);
  }
}

TEST(StanzaCodecTest, MediumLengthIgnoresTheHighBitsOfItsFirstByte) {
  // Only the low four bits of the first length byte count, so F0 00 01 means 1. Taken whole it
  // would be 15728641, and the read would run past the input.
  auto s = decodeStanzaBody(Bytes{248, 2, 25, 253, 0xF0, 0x00, 0x01, 'x'});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->content, StanzaContent(Bytes{'x'}));
}

TEST(StanzaCodecTest, FlagByteSelectsCompressionAndItsOtherBitsAreIgnored) {
  // The content is long and uniform so that compression shows plainly: uncompressed the payload
  // takes 1010 bytes, against the limit of 100 checked below. It is given as Bytes so that it
  // compares equal after decoding.
  const Stanza s{.tag = "iq", .attrs = {{"id", "1"}}, .content = repeat(1000, 'z')};
  auto compressed = encodeStanza(s, StanzaCompression::kZlib);
  ASSERT_TRUE(compressed);
  // The value 2 is the compression bit. Below, 0xFF keeps it set and 0xFD clears it while setting
  // the other seven, so the two changed payloads must still take their original paths.
  EXPECT_EQ(compressed->front(), 2);
  EXPECT_LT(compressed->size(), 100u);
  auto decoded = decodeStanza(*compressed);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, s);

  (*compressed)[0] = 0xFF;  // every other bit set as well
  EXPECT_TRUE(decodeStanza(*compressed));
  auto plain = encodeStanza(s);
  ASSERT_TRUE(plain);
  (*plain)[0] = 0xFD;  // every bit but the compression bit
  decoded = decodeStanza(*plain);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, s);
}

// Each case must fail as a whole with no partial output. The expected text is searched for inside
// the error, so context added around it does not break the test.
TEST(StanzaCodecTest, EncoderRefusesWhatCannotTravel) {
  struct Case {
    const char* name;
    Stanza stanza;
    std::string error;
  };
  // The numeric cases sit one past a limit: device 256 does not fit one byte, and 65536 children
  // do not fit the two-byte count. The empty child shows that a fault in a nested stanza fails the
  // outer one too.
  const std::vector<Case> cases = {
      {"EmptyTag", Stanza{}, "invalid node"},
      {"DeviceAbove255",
       iqWith("to", StanzaAddress{.user = "1", .device = 256, .server = kUserServer}),
       "device 256 of 1:256@s.whatsapp.net does not fit the one-byte device form"},
      {"EmptyTagOfAChild", iqContent(std::vector<Stanza>{Stanza{}}), "invalid node"},
      {"MoreThan65535Children", iqContent(std::vector<Stanza>(65536, Stanza{.tag = "a"})),
       "too many items in one list: 65536"},
  };
  for (const auto& c : cases) {
    auto encoded = encodeStanza(c.stanza);
    ASSERT_FALSE(encoded) << c.name;
    EXPECT_NE(encoded.error().text().find(c.error), std::string::npos)
        << c.name << ": " << encoded.error().text();
  }
}

// Each level adds five bytes: an "iq" of size 2 (248, 2, 25) whose content is a list of one child
// (248, 1). A plain "iq" closes the chain, so depth levels give depth + 1 stanzas; nested(2) is 13
// bytes with 3 stanzas. The loop builds even 200'000 levels without recursion.
Bytes nested(int depth) {
  Bytes b;
  for (int i = 0; i < depth; ++i) b.insert(b.end(), {248, 2, 25, 248, 1});
  b.insert(b.end(), {248, 1, 25});
  return b;
}

Bytes zlibOf(const Bytes& in) {
  // compressBound gives the worst-case size, so the buffer cannot be too small. compress() then
  // overwrites size with the length really used, and the resize below cuts the unused tail, which
  // would otherwise follow the stream as stray bytes.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  Bytes out(size);
  // EXPECT is required here: an ASSERT returns without a value, which does not compile in a
  // function that returns Bytes.
  EXPECT_EQ(compress(out.data(), &size, in.data(), static_cast<uLong>(in.size())), Z_OK);
  out.resize(size);
  return out;
}

// The two expectations complement each other. A null sentinel leaves only the text to check, and
// an empty text matches every message and leaves only the sentinel, so a case should give at least
// one.
struct MalformedCase {
  const char* name;
  Bytes payload;                // with the flag byte
  const base::Error* sentinel;  // the fixed error it wraps, if any
  std::string text;             // a part of the error text
};

std::vector<MalformedCase> malformedCases() {
  // This body decodes without error as it stands, so the two damaged copies below can fail only
  // because of the damage to their compression.
  const Bytes wellFormed = {248, 2, 25, 252, 4, 'd', 'a', 't', 'a'};
  Bytes truncatedZlib = zlibOf(wellFormed);
  // A zlib stream ends in a four-byte checksum. Dropping three bytes leaves the compressed data
  // whole and cuts only the checksum, so the reader must notice the early end even though all the
  // content was recovered.
  truncatedZlib.resize(truncatedZlib.size() - 3);
  Bytes corruptZlib = zlibOf(wellFormed);
  // The first two bytes are the zlib header. Damage at index 3 lies behind it, so the reader opens
  // normally and the failure comes while inflating.
  corruptZlib[3] ^= 0xFF;
  // Positions in the texts count from the first byte after the flag: in {0, 248, 1, 241} the tag
  // 241 is at position 2. A packed count of 0x80 claims an odd length with no bytes, so there is
  // no last character to drop. In 0xF1 the filler stands where a character is due, and the low
  // nibble of 0x1C is 12, which has no character.
  return {
      {"EmptyPayload", {}, &kErrStanzaEmptyFrame, "flag byte"},
      {"FlagOnly", {0}, &kErrStanzaTruncated, "at position 0"},
      {"ListCountMissing", {0, 248}, &kErrStanzaTruncated, "at position 1"},
      {"TagMissing", {0, 248, 1}, &kErrStanzaTruncated, ""},
      {"UnknownListTag", {0, 241}, nullptr, "readListSize with unknown tag 241 at position 0"},
      {"Tag241",
       {0, 248, 1, 241},
       &kErrStanzaInvalidToken,
       "invalid token with tag 241 at position 2"},
      {"Tag244", {0, 248, 2, 25, 244}, &kErrStanzaInvalidToken, "invalid token with tag 244"},
      {"EmptyList", {0, 248, 0}, &kErrStanzaInvalidNode, "invalid node"},
      {"AbsentTag", {0, 248, 1, 0}, &kErrStanzaInvalidNode, "invalid node"},
      {"EmptyTag", {0, 248, 1, 252, 0}, &kErrStanzaInvalidNode, "invalid node"},
      {"AddressAsTag", {0, 248, 1, 250, 0, 3}, &kErrStanzaInvalidNode, "JID"},
      {"AddressAsKey",
       {0, 248, 3, 25, 250, 0, 3, 85},
       &kErrStanzaNonStringKey,
       "non-string key at position 3 (JID): s.whatsapp.net"},
      {"AbsentKey", {0, 248, 3, 25, 0, 85}, &kErrStanzaNonStringKey, "(nil)"},
      {"ListAsAttributeValue",
       {0, 248, 3, 25, 8, 248, 1, 248, 1, 25},
       &kErrStanzaInvalidNode,
       "attribute 'id'"},
      {"AttributeValueMissing", {0, 248, 3, 25, 8}, &kErrStanzaTruncated, "at position 4"},
      {"ContentMissing", {0, 248, 2, 25}, &kErrStanzaTruncated, ""},
      {"LeftoverBytes", {0, 248, 1, 25, 25, 25}, nullptr, "2 leftover bytes after decoding"},
      {"DoubleByteIndexMissing", {0, 248, 1, 237}, &kErrStanzaTruncated, ""},
      {"HugeLongLength", {0, 248, 2, 25, 254, 0xFF, 0xFF, 0xFF, 0xFF}, &kErrStanzaTruncated, ""},
      {"MediumLengthBeyondInput",
       {0, 248, 2, 25, 253, 0x0F, 0xFF, 0xFF, 'x'},
       &kErrStanzaTruncated,
       ""},
      {"ShortLengthBeyondInput", {0, 248, 2, 25, 252, 3, 'x'}, &kErrStanzaTruncated, ""},
      {"ListCountBeyondInput",
       {0, 248, 2, 25, 249, 0xFF, 0xFF, 248, 1, 86},
       &kErrStanzaTruncated,
       ""},
      {"PackedCountBeyondInput", {0, 248, 1, 255, 0x05, 0x12}, &kErrStanzaTruncated, ""},
      {"NibbleOutsideAlphabet",
       {0, 248, 1, 255, 0x01, 0x1C},
       nullptr,
       "unpackNibble with value 12"},
      {"FillerInsideEvenString",
       {0, 248, 1, 255, 0x01, 0xF1},
       nullptr,
       "unpackNibble with value 15"},
      {"OddPackedStringWithoutBytes", {0, 248, 1, 255, 0x80}, nullptr, "odd but has no bytes"},
      {"MessengerWithWrongServer",
       {0, 248, 3, 25, 8, 246, 85, 0, 0, 3},
       &kErrStanzaInvalidAddress,
       "invalid JID type: expected \"msgr\", got \"s.whatsapp.net\""},
      {"InteropWithWrongServer",
       {0, 248, 3, 25, 8, 245, 85, 0, 0, 0, 0, 204},
       &kErrStanzaInvalidAddress,
       "expected \"interop\", got \"msgr\""},
      {"PairWithoutServer", {0, 248, 3, 25, 8, 250, 0, 0}, &kErrStanzaInvalidAddress, "server"},
      {"PairNestedInPair",
       {0, 248, 3, 25, 8, 250, 250, 0, 3, 3},
       &kErrStanzaInvalidAddress,
       "not a string"},
      {"DeviceAddressWithoutUser",
       {0, 248, 3, 25, 8, 247, 0, 1, 0},
       &kErrStanzaInvalidAddress,
       "not a string"},
      {"DeviceAddressCut", {0, 248, 3, 25, 8, 247, 0}, &kErrStanzaTruncated, ""},
      {"NestedTooDeep", cat({{0}, nested(kMaxStanzaDepth)}), &kErrStanzaInvalidNode,
       "nested deeper than 64"},
      {"HostileNesting", cat({{0}, nested(200'000)}), &kErrStanzaInvalidNode, "nested deeper"},
      {"ZlibHeaderMissing", {2, 0x78}, nullptr, "failed to create zlib reader"},
      {"NotZlib", {2, 248, 1, 25}, nullptr, "failed to create zlib reader: zlib: invalid header"},
      {"ZlibTruncated", cat({{2}, truncatedZlib}), nullptr, "zlib: unexpected EOF"},
      {"ZlibCorrupt", cat({{2}, corruptZlib}), nullptr, "zlib: "},
      {"ZlibBomb", cat({{2}, zlibOf(repeat(kMaxStanzaInflated + 1, 0))}), &kErrStanzaTooLarge, ""},
      {"CompressedButMalformedInside", cat({{2}, zlibOf({248, 1, 241})}), &kErrStanzaInvalidToken,
       "241"},
  };
}

TEST(StanzaCodecTest, MalformedInputEndsInANamedError) {
  for (const auto& c : malformedCases()) {
    auto s = decodeStanza(c.payload);
    // The decoded stanza is rendered only if the assertion fails, when a value does exist.
    // Stopping here also keeps error() below from being called on a success.
    ASSERT_FALSE(s) << c.name << " decoded as " << s->Text();
    const auto& err = s.error();
    EXPECT_NE(err.text().find(c.text), std::string::npos) << c.name << ": " << err.text();
    if (c.sentinel != nullptr) {
      // Compares by base::Is rather than by text, because the decoder adds details such as the
      // position to the fixed error.
      EXPECT_TRUE(base::Is(err, *c.sentinel)) << c.name << ": " << err.text();
    }
  }
}

TEST(StanzaCodecTest, DepthLimitLeavesOrdinaryNestingAlone) {
  // This input holds exactly kMaxStanzaDepth stanzas, one inside the other. Together with the
  // NestedTooDeep case, which has one more, it pins the limit from both sides.
  auto s = decodeStanzaBody(nested(kMaxStanzaDepth - 1));
  ASSERT_TRUE(s) << s.error().text();
}

// The device is left out when it is 0, unless an agent is present: agent 1 with device 0 gives
// "123.1:0". Without a user the server stands alone, with no '@', and an empty address gives empty
// text.
TEST(StanzaAddressTest, TextForm) {
  struct Case {
    StanzaAddress address;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{}, ""},
           {{.server = kUserServer}, kUserServer},
           {{.user = "123", .server = kUserServer}, "123@s.whatsapp.net"},
           {{.user = "123", .device = 5, .server = kUserServer}, "123:5@s.whatsapp.net"},
           {{.user = "123", .rawAgent = 1, .server = kUserServer}, "123.1:0@s.whatsapp.net"},
           {{.user = "123", .rawAgent = 1, .device = 5, .server = kUserServer},
            "123.1:5@s.whatsapp.net"},
       }) {
    EXPECT_EQ(c.address.Text(), c.text);
  }
}

TEST(StanzaTextTest, Rendering) {
  // Both children carry the same bytes, so the expected text shows that the redaction goes by the
  // tag: "token" is hidden while "te2" appears as hex.
  const Stanza relay{.tag = "relay",
                     .content = std::vector<Stanza>{{.tag = "token", .content = Bytes{1, 2}},
                                                    {.tag = "te2", .content = Bytes{1, 2}}}};
  // The expected form of 128 bytes of 0xAB, two lower-case digits for each byte. 128 is the
  // largest size shown as hex; the 129-byte case gets only its length.
  std::string hex128;
  for (int i = 0; i < 128; ++i) hex128 += "ab";
  struct Case {
    const char* name;
    Stanza stanza;
    bool indent;
    std::string text;
  };
  // Bytes are shown as text when they are printable UTF-8, with a line break written as backslash
  // and n so that the output stays on one line. C3 28 fails this because C3 opens a two-byte
  // sequence that 28 cannot continue. The first case lists "type" before "to" and expects them
  // sorted. Indentation adds two spaces for each level.
  const std::vector<Case> cases = {
      {"AttributesSortedAndAddressesAsText",
       Stanza{.tag = "iq",
              .attrs = {{"type", "get"},
                        {"to", StanzaAddress{.user = "1", .device = 2, .server = kUserServer}}}},
       false, "<iq to=\"1:2@s.whatsapp.net\" type=\"get\"/>"},
      {"MediaConnSecretsRedacted",
       Stanza{.tag = "media_conn", .attrs = {{"auth", "secret"}, {"ip_token", "t"}, {"ttl", "9"}}},
       false, "<media_conn auth=\"[redacted]\" ip_token=\"[redacted]\" ttl=\"9\"/>"},
      {"RelayTokensRedacted", relay, false,
       "<relay><token>[redacted]</token><te2>0102</te2></relay>"},
      {"PrintableBytesAsTextWithEscapedLineBreaks", iqContent(base::toBytes("a\nb")), false,
       "<iq>a\\nb</iq>"},
      {"LongBinaryAsLength", iqContent(repeat(129, 0)), false, "<iq><!-- 129 bytes --></iq>"},
      {"BinaryUpTo128BytesAsHex", iqContent(repeat(128, 0xAB)), false, "<iq>" + hex128 + "</iq>"},
      {"InvalidUTF8IsBinary", iqContent(Bytes{0xC3, 0x28}), false, "<iq>c328</iq>"},
      {"IndentedChildren",
       Stanza{.tag = "iq",
              .content =
                  std::vector<Stanza>{
                      {.tag = "a"},
                      {.tag = "b", .content = std::vector<Stanza>{{.tag = "c"}, {.tag = "d"}}}}},
       true, "<iq>\n  <a/>\n  <b>\n    <c/>\n    <d/>\n  </b>\n</iq>"},
      {"IndentOffKeepsOneLine",
       Stanza{.tag = "iq", .content = std::vector<Stanza>{{.tag = "a"}, {.tag = "b"}}}, false,
       "<iq><a/><b/></iq>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.stanza.Text(c.indent), c.text) << c.name;
}

}  // namespace
}  // namespace velkor::sim::wa

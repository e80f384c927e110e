#include "corvane/binary/decoder.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "corvane/binary/encoder.h"
#include "corvane/binary/token/token.h"

namespace corvane {
namespace {

using base::Bytes;

base::Result<Node> decode(const Bytes& node) { return Unmarshal(node); }

// The node must be one that Marshal accepts, because the frame is read even after a failed
// expectation.
Bytes encodedNode(const Node& node) {
  auto frame = Marshal(node);
  EXPECT_TRUE(frame.has_value());
  return Bytes(frame->begin() + 1, frame->end());  // without the flag byte
}

Bytes deflate(const Bytes& data) {
  // compressBound gives the worst-case size for the buffer. compress then overwrites `size` with
  // the length really used, and the resize below cuts the unused tail, which would otherwise
  // follow the stream as stray bytes.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())), Z_OK);
  out.resize(size);
  return out;
}

// A message stanza with a few attributes, an address and binary content.
Node sampleMessage() {
  // The values take different wire forms: the id is packed as hex, the timestamp as nibbles, the
  // sender uses the device form because its device is 12, and the content is a raw byte string.
  // The truncation and corruption tests therefore reach many decoder branches with one stanza.
  return Node{"message",
              {{"id", "3EB0C431C26A1916E07A"},
               {"from", NewADJID("15551234567", 0, 12)},
               {"t", "1734250000"},
               {"type", "text"}},
              std::vector<Node>{Node{"enc", {{"v", "2"}, {"type", "msg"}}, Bytes(40, 0x5C)}}};
}

// A node's list size is one for the tag, two per attribute and one more for content, so an odd
// size means no content. Packed text holds two characters per byte: in 255 0x83 0x1B 0x5A 0x2F the
// length byte says three bytes with an odd count, giving 1 . 5 - 2 and a filler nibble that is
// dropped.
TEST(DecoderTest, DecodesTheEncoderExamples) {
  struct Case {
    Bytes bytes;
    Node node;
  } cases[] = {
      {{248, 1, 3}, Node{std::string(DefaultUserServer), {}, {}}},
      {{248, 1, 255, 0x83, 0x1B, 0x5A, 0x2F}, Node{"1.5-2", {}, {}}},
      {{248, 1, 251, 0x82, 0xAB, 0xCF}, Node{"ABC", {}, {}}},
      {{248, 1, 239, 255}, Node{"1961", {}, {}}},
      {{248, 1, 236, 0}, Node{"read-self", {}, {}}},
      {{248, 3, 25, 17, 250, 255, 0x84, 0x12, 0x3A, 0x45, 0x6F, 28},
       Node{"iq", {{"to", NewJID("123-456", GroupServer)}}, {}}},
      {{248, 3, 25, 17, 247, 0, 3, 255, 0x82, 0x12, 0x3F},
       Node{"iq", {{"to", NewADJID("123", 0, 3)}}, {}}},
      {{248, 3, 25, 17, 247, 1, 2, 255, 0x01, 0x77},
       Node{"iq", {{"to", NewADJID("77", 1, 2)}}, {}}},
      {{248, 3, 25, 17, 250, 0, 3}, Node{"iq", {{"to", NewJID("", DefaultUserServer)}}, {}}},
      // List size 4: one attribute and content; 3: one attribute, no content.
      {{248, 4, 25, 4, 41, 248, 1, 248, 1, 86},
       Node{"iq", {{"type", "get"}}, std::vector<Node>{Node{"ping", {}, {}}}}},
      {{248, 3, 25, 4, 41}, Node{"iq", {{"type", "get"}}, {}}},
      // Binary data is a byte string as content and text as an attribute.
      {{248, 4, 29, 4, 252, 2, 'h', 'i', 252, 2, 1, 2},
       Node{"enc", {{"type", "hi"}}, Bytes{1, 2}}},
      {{249, 0, 2, 29, 255, 0x81, 0x1F}, Node{"enc", {}, std::string("1")}},
      {{248, 2, 29, 253, 0x00, 0x01, 0x00}, Node{"enc", {}, Bytes{}}},  // overwritten below
      // An absent attribute value stays in the map as absent.
      {{248, 3, 25, 8, 0}, Node{"iq", {{"id", std::monostate{}}}, {}}},
      // An address as content is kept as its text.
      {{248, 2, 25, 250, 0, 28}, Node{"iq", {}, std::string(GroupServer)}},
      {{248, 2, 25, 248, 0}, Node{"iq", {}, std::vector<Node>{}}},
  };
  // 253 with length 256 needs the bytes themselves.
  cases[13].bytes.insert(cases[13].bytes.end(), 256, 0xEE);
  // The index is the row's place in the table, so a row inserted before it shifts it. The length
  // bytes 0x00 0x01 0x00 mean 256, which the appended bytes satisfy.
  cases[13].node.Content = Bytes(256, 0xEE);
  for (const auto& c : cases) {
    auto node = decode(c.bytes);
    ASSERT_TRUE(node.has_value()) << c.node.Tag << ": " << node.error().text();
    EXPECT_EQ(*node, c.node) << node->String();
  }
}

// Another sender may write attributes in any order and repeat one: they are kept in key order,
// a repeated key with its last value.
TEST(DecoderTest, AttributesOutOfOrderOrRepeatedAreSortedAndTheLastValueKept) {
  // The tag "n", then c=1 a=2 c=3 b=4, each a one-byte string.
  Bytes in{token::kList8, 9};
  for (char c : std::string_view("nc1a2c3b4"))
    in.insert(in.end(), {token::kBinary8, 1, static_cast<std::uint8_t>(c)});
  auto node = decode(in);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->Attrs, (AttrMap{{"a", "2"}, {"b", "4"}, {"c", "3"}}));
  std::string keys;
  for (const auto& [key, value] : node->Attrs) keys += key;
  EXPECT_EQ(keys, "abc");
  EXPECT_EQ(encodedNode(*node), encodedNode(Node{"n", {{"c", "3"}, {"b", "4"}, {"a", "2"}}, {}}));
}

// Device 258 is 0x0102: it needs both bytes of the device field, and since they differ, a swapped
// byte order would change the value.
TEST(DecoderTest, MessengerAndInteropAddresses) {
  JID messenger = NewJID("5", MessengerServer);
  messenger.Device = 258;
  JID interop = NewJID("6", InteropServer);
  interop.Device = 1;
  interop.Integrator = 99;
  Node node{"iq", {{"from", messenger}, {"to", interop}}, {}};
  auto decoded = decode(encodedNode(node));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, node);
}

struct Malformed {
  std::string name;
  Bytes bytes;
  const base::Error* sentinel;  // null when the error is not one of the fixed values
  std::string text;
};

TEST(DecoderTest, RejectsMalformedInputWithNamedErrors) {
  // The user is "1" in packed form (255, 0x81, 0x1F), followed by two bytes of device and two of
  // integrator. The last byte, 3, is the token of a server other than the one that tag 245
  // demands. The next input does the same for tag 246, which has no integrator.
  Bytes interopWrongServer = {248, 3, 25, 17, 245, 255, 0x81, 0x1F, 0, 0, 0, 0, 3};
  Bytes messengerWrongServer = {248, 3, 25, 17, 246, 255, 0x81, 0x1F, 0, 0, 28};
  // Positions count from the first byte of the node, without a flag byte. An invalid node is
  // mostly reported at the start of its list and a bad token at its own byte. An end of input is
  // reported where the read would have begun: with 254 and four length bytes, the data starts at
  // position 8.
  Malformed cases[] = {
      {"list tag not a list", {5, 25}, nullptr, "readListSize with unknown tag 5 at position 0"},
      {"list size 0", {0, 25}, &kErrInvalidNode, "invalid node at position 0"},
      {"248 with size 0", {248, 0, 25}, &kErrInvalidNode, "invalid node at position 0"},
      {"address as tag", {248, 1, 250, 0, 3}, &kErrInvalidNode, "invalid node at position 0"},
      {"empty tag", {248, 1, 255, 0}, &kErrInvalidNode, "invalid node at position 0"},
      {"absent tag", {248, 1, 0}, &kErrInvalidNode, "invalid node at position 0"},
      {"token tag 241", {248, 1, 241}, &kErrInvalidToken, "invalid token with tag 241 at position 2"},
      {"token tag 240 in attribute", {248, 3, 25, 8, 240}, &kErrInvalidToken,
       "invalid token with tag 240 at position 4"},
      {"token tag 244 as content", {248, 2, 25, 244}, &kErrInvalidToken,
       "invalid token with tag 244 at position 3"},
      {"address as key", {248, 3, 25, 250, 0, 3, 4}, &kErrNonStringKey,
       "non-string key at position 3 (JID): s.whatsapp.net"},
      {"absent key", {248, 3, 25, 0, 4}, &kErrNonStringKey, "non-string key at position 3 (nil): <nil>"},
      {"interop server", interopWrongServer, &kErrInvalidJIDType,
       "invalid JID type: expected \"interop\", got \"s.whatsapp.net\""},
      {"messenger server", messengerWrongServer, &kErrInvalidJIDType,
       "invalid JID type: expected \"msgr\", got \"g.us\""},
      {"pair without server", {248, 3, 25, 17, 250, 0, 0}, &kErrInvalidJIDType,
       "invalid JID type: address server is nil"},
      {"pair with address user", {248, 3, 25, 17, 250, 250, 0, 3, 3}, &kErrInvalidJIDType,
       "invalid JID type: address inside an address at position 5"},
      {"device address with address user", {248, 3, 25, 17, 247, 0, 1, 245}, &kErrInvalidJIDType,
       "invalid JID type: address inside an address at position 7"},
      {"device address without text user", {248, 3, 25, 17, 247, 0, 1, 0}, &kErrInvalidJIDType,
       "invalid JID type: device address user is nil"},
      {"list as attribute", {248, 3, 25, 8, 248, 1, 248, 1, 86}, &kErrInvalidNode,
       "invalid node: attribute 'id' holds a list at position 4"},
      {"nibble 12", {248, 1, 255, 0x01, 0xC0}, nullptr, "unpackNibble with value 12"},
      {"filler inside a nibble string", {248, 1, 255, 0x02, 0xF1, 0x23}, nullptr,
       "unpackNibble with value 15"},
      {"odd flag on empty packed string", {248, 1, 255, 0x80}, nullptr,
       "empty packed string marked odd at position 3"},
      {"long length beyond the input", {248, 2, 29, 254, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2},
       &kErrUnexpectedEOF, "unexpected end of input: wanted 4294967295 bytes at position 8, 2 left"},
      {"medium length beyond the input", {248, 2, 29, 253, 0x0F, 0xFF, 0xFF}, &kErrUnexpectedEOF,
       "unexpected end of input: wanted 1048575 bytes at position 7, 0 left"},
      {"huge child count", {248, 2, 29, 249, 0xFF, 0xFF, 248, 1, 86}, &kErrUnexpectedEOF,
       "unexpected end of input: wanted 1 bytes at position 9, 0 left"},
      {"empty input", {}, &kErrUnexpectedEOF,
       "unexpected end of input: wanted 1 bytes at position 0, 0 left"},
  };
  for (const auto& c : cases) {
    auto node = decode(c.bytes);
    ASSERT_FALSE(node.has_value()) << c.name;
    // Comparing the whole text also pins the reported position and value, which the sentinel check
    // alone would let drift.
    EXPECT_EQ(node.error().text(), c.text) << c.name;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(node.error().Is(*c.sentinel)) << c.name;
    }
  }
}

TEST(DecoderTest, EveryTruncationEndsInEndOfInput) {
  Bytes whole = encodedNode(sampleMessage());
  ASSERT_TRUE(decode(whole).has_value());
  // List sizes and lengths are announced before the items they count, so every proper prefix still
  // owes bytes. The full length is left out because it decodes, as asserted above.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto node = decode(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
    ASSERT_FALSE(node.has_value()) << n;
    EXPECT_TRUE(node.error().Is(kErrUnexpectedEOF)) << n << ": " << node.error().text();
  }
}

TEST(DecoderTest, EverySingleByteCorruptionIsHandled) {
  // Whatever a flipped byte turns into, decoding ends in a node or an error, never a crash;
  // the sanitizers watch the reads.
  Bytes whole = encodedNode(sampleMessage());
  // No exact count is expected: a changed byte inside the binary content, for example, still gives
  // a valid node.
  int errors = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // 0 is the absent value, 0xFF opens a packed string and 241 is refused as a token. The
    // exclusive-or always differs from the original byte, while a fixed value may happen to equal
    // it and leave the input intact.
    for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{0xFF}, std::uint8_t{241},
                               static_cast<std::uint8_t>(whole[i] ^ 0x5A)}) {
      Bytes corrupt = whole;
      corrupt[i] = value;
      if (!decode(corrupt).has_value()) ++errors;
    }
  }
  EXPECT_GT(errors, 0);
}

// The bytes 248 1 86 are a complete node, so decoding has succeeded before the two trailing zeros
// are noticed. The typed lookup gives access to that node despite the error.
TEST(DecoderTest, LeftoverBytesAreAnErrorThatKeepsTheNode) {
  Bytes bytes = {248, 1, 86, 0, 0};
  auto node = decode(bytes);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().text(), "2 leftover bytes after decoding");
  const auto* leftover = node.error().As<LeftoverBytesError>();
  ASSERT_NE(leftover, nullptr);
  EXPECT_EQ(leftover->count, 2u);
  EXPECT_EQ(leftover->node.Tag, "ping");
}

// Each round opens a node whose content is a list of one child, and the closing three bytes are
// the innermost node. The result has `depth` levels and 5 * (depth - 1) + 3 bytes; depth 2 gives
// 248 2 25 248 1 248 1 86.
Bytes nested(int depth) {
  Bytes bytes;
  for (int i = 1; i < depth; ++i) bytes.insert(bytes.end(), {248, 2, 25, 248, 1});
  bytes.insert(bytes.end(), {248, 1, 86});
  return bytes;
}

TEST(DecoderTest, BoundsTheNestingDepth) {
  auto deepest = decode(nested(kMaxNodeDepth));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().text();
  auto tooDeep = decode(nested(kMaxNodeDepth + 1));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_TRUE(tooDeep.error().Is(kErrInvalidNode));
  // The 64 permitted levels take five bytes each, so the 65th node starts at 64 * 5 = 320.
  EXPECT_EQ(tooDeep.error().text(), "invalid node: nested deeper than 64 levels at position 320");
  // Far deeper input (a hostile frame) is refused the same way, without exhausting the stack.
  EXPECT_TRUE(decode(nested(200000)).error().Is(kErrInvalidNode));
}

TEST(DecoderTest, RefusesAddressesNestedInAddresses) {
  // Found by fuzzing: a chain of address pairs used to recurse until the stack ran out.
  Bytes bytes = {248, 3, 25, 17};
  // Tag 250 is followed by the user of the address, so in this run each 250 stands where the
  // previous one expects its user. The decoder must refuse the second one rather than descend into
  // it.
  bytes.insert(bytes.end(), 200000, 250);
  auto node = decode(bytes);
  ASSERT_FALSE(node.has_value());
  EXPECT_TRUE(node.error().Is(kErrInvalidJIDType));
}

TEST(UnpackTest, PlainFramesAreViewedWithoutCopying) {
  Bytes frame = {0, 248, 1, 86};
  auto unpacked = Unpack(frame);
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_FALSE(unpacked->inflated());
  // Equal pointers, one byte past the flag, prove that the result refers to the frame itself.
  EXPECT_EQ(unpacked->data().data(), frame.data() + 1);
  EXPECT_EQ(unpacked->data().size(), 3u);
  // Flag bits other than 2 do not matter.
  Bytes flagged = {0xFD, 248, 1, 86};
  // 0xFD has every bit set except the one of value 2. It includes the bit of value 4, so this also
  // settles that the compression flag is the mask 0x02 and not bit number two.
  EXPECT_FALSE(Unpack(flagged)->inflated());
}

TEST(UnpackTest, InflatesCompressedFrames) {
  Bytes node = encodedNode(sampleMessage());
  // 0x83 is 0x80 + 0x02 + 0x01: the compression bit must be honoured whatever its neighbours hold.
  for (std::uint8_t flag : {std::uint8_t{2}, std::uint8_t{0x83}}) {
    Bytes frame = {flag};
    Bytes packed = deflate(node);
    frame.insert(frame.end(), packed.begin(), packed.end());
    auto unpacked = Unpack(frame);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().text();
    EXPECT_TRUE(unpacked->inflated());
    auto decoded = Unmarshal(unpacked->data());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Tag, "message");
  }
}

TEST(UnpackTest, RejectsBadFrames) {
  Bytes stream = deflate(encodedNode(sampleMessage()));
  auto withFlag = [](Bytes body) {
    body.insert(body.begin(), 2);
    return body;
  };
  Bytes badHeader = withFlag(stream);
  // Index 1 is the first byte of the stream, after the flag. The two zlib header bytes, read as
  // one big-endian number, must be divisible by 31; this flip changes the number by 256, which
  // leaves a remainder of 8.
  badHeader[1] ^= 0x01;  // breaks the header checksum
  // Six bytes are the four of the trailer and two of compressed data, so the stream stops before
  // its data is complete.
  Bytes truncated = withFlag(Bytes(stream.begin(), stream.end() - 6));
  Bytes corruptCheck = withFlag(stream);
  corruptCheck.back() ^= 0xFF;  // the Adler-32 trailer
  // Failures in the stream header carry the "failed to create zlib reader" prefix and later ones
  // do not. In the dictionary row 0x78BB is 31 * 997, so the header check passes and the
  // dictionary bit in 0xBB is what causes the refusal.
  Malformed cases[] = {
      {"empty frame", {}, &kErrEmptyFrame, "empty frame"},
      {"flag without stream", {2}, nullptr, "failed to create zlib reader: unexpected EOF"},
      {"bad header", badHeader, nullptr, "failed to create zlib reader: zlib: invalid header"},
      {"preset dictionary", {2, 0x78, 0xBB, 0, 0, 0, 0}, nullptr,
       "failed to create zlib reader: zlib: invalid dictionary"},
      {"truncated stream", truncated, nullptr, "unexpected EOF"},
      {"checksum", corruptCheck, nullptr, "zlib: incorrect data check"},
  };
  for (const auto& c : cases) {
    auto unpacked = Unpack(c.bytes);
    ASSERT_FALSE(unpacked.has_value()) << c.name;
    EXPECT_EQ(unpacked.error().text(), c.text) << c.name;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(unpacked.error().Is(*c.sentinel)) << c.name;
    }
  }
}

// The limit is inclusive: 100000 bytes pass a limit of 100000 and fail one of 99999. The error
// names the limit, not the size reached.
TEST(UnpackTest, BoundsTheInflatedSize) {
  Bytes zeros(100000, 0);
  Bytes frame = {2};
  Bytes packed = deflate(zeros);
  frame.insert(frame.end(), packed.begin(), packed.end());
  auto exact = Unpack(frame, zeros.size());
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(exact->data().size(), zeros.size());
  auto over = Unpack(frame, zeros.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrFrameTooLarge));
  EXPECT_EQ(over.error().text(), "inflated frame is too large: more than 99999 bytes");
}

// A list of `count` minimal nodes (a one-item list holding a single-byte tag token) under one
// root: three input bytes per node.
Bytes minimalNodes(std::size_t count) {
  Bytes out = {token::kList8, 2, 1, token::kList16};  // root: tag, then a list of lists
  // Rounds up, since one list header counts at most 65535 items. A million nodes need 16 lists,
  // the last holding 16975; 100000 nodes need two.
  std::size_t lists = (count + 65534) / 65535;
  out.push_back(static_cast<std::uint8_t>(lists >> 8));
  out.push_back(static_cast<std::uint8_t>(lists));
  for (std::size_t left = count; left > 0;) {
    std::size_t n = std::min<std::size_t>(left, 65535);
    left -= n;
    // A content list holds nodes, so each inner list is wrapped in a node of its own, at six extra
    // bytes per list.
    for (std::uint8_t b : {token::kList8, std::uint8_t{2}, std::uint8_t{1}, token::kList16,
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}) {
      out.push_back(b);
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::uint8_t b : {token::kList8, std::uint8_t{1}, std::uint8_t{1}}) out.push_back(b);
    }
  }
  return out;
}

// One node with `count` attributes, each a single-byte key token and value token.
Bytes minimalAttributes(std::size_t count) {
  // One item for the tag and two per attribute. The count may be at most 32767, which gives
  // exactly 65535, the largest size the two header bytes can carry.
  std::size_t size = 1 + 2 * count;
  Bytes out = {token::kList16, static_cast<std::uint8_t>(size >> 8),
               static_cast<std::uint8_t>(size), 1};
  for (std::size_t i = 0; i < count; ++i) {
    // Keys run through the tokens 1 to 200 and then repeat. They stay below 236, where two-byte
    // dictionary tokens begin and a key would take a second byte.
    out.push_back(static_cast<std::uint8_t>(1 + i % 200));
    out.push_back(2);
  }
  return out;
}

// A frame of minimal nodes is tiny once compressed, yet each 3-byte node costs far more memory
// decoded: the decoder refuses input whose decoded form outgrows its budget instead of
// allocating gigabytes.
TEST(DecoderTest, RefusesInputThatDecodesFarLargerThanItIs) {
  Bytes bomb = minimalNodes(1'000'000);  // 3 MB of input, ~130 MB decoded without a bound
  Bytes frame = {2};
  Bytes packed = deflate(bomb);
  EXPECT_LT(packed.size(), 64u << 10);
  frame.insert(frame.end(), packed.begin(), packed.end());
  auto unpacked = Unpack(frame);
  // About 3 MB is well under the 32 MiB inflation limit, so Unpack must succeed. That leaves the
  // decoded-size limit as the one under test.
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().text();
  auto node = Unmarshal(unpacked->data());
  ASSERT_FALSE(node.has_value());
  EXPECT_TRUE(node.error().Is(kErrStanzaTooLarge)) << node.error().text();
}

// Attributes cost memory too: nodes with many of them are bounded the same way (2 input bytes
// per attribute; 255 such nodes in one 16 MB stanza).
TEST(DecoderTest, RefusesAttributesThatDecodeFarLargerThanTheyAre) {
  Bytes attrs = minimalAttributes(32767);
  // 255 children of 32767 attributes make 8355585 attributes. The 64 MiB budget is passed as soon
  // as each one counts for nine bytes.
  Bytes many = {token::kList8, 2, 1, token::kList8, 255};
  for (int i = 0; i < 255; ++i) many.insert(many.end(), attrs.begin(), attrs.end());
  auto wide = Unmarshal(many);
  ASSERT_FALSE(wide.has_value());
  EXPECT_TRUE(wide.error().Is(kErrStanzaTooLarge)) << wide.error().text();
}

TEST(DecoderTest, DecodesLargeStanzasWithinTheBudget) {
  auto many = Unmarshal(minimalNodes(100'000));
  ASSERT_TRUE(many.has_value()) << many.error().text();
  // The 100000 nodes are split over two wrapper nodes, the first of them full. Checking both
  // levels shows that a list of the largest possible size decodes completely.
  EXPECT_EQ(many->GetChildren().size(), 2u);
  EXPECT_EQ(many->GetChildren()[0].GetChildren().size(), 65535u);
  // A large binary payload decodes whole: its cost is its size.
  Node big{"iq", {}, Bytes(24u << 20, 0x41)};
  auto decoded = Unmarshal(encodedNode(big));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(std::get<Bytes>(decoded->Content).size(), 24u << 20);
}

}  // namespace
}  // namespace corvane

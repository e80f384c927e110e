// Property test: random stanzas survive Marshal, Unpack and Unmarshal, up to the normalisation
// the wire form implies (scalars become text, raw text content comes back as bytes).
#include <random>

#include <gtest/gtest.h>

#include "corvane/binary/decoder.h"
#include "corvane/binary/encoder.h"
#include "corvane/binary/token/token.h"

namespace corvane {
namespace {

using base::Bytes;

// Draws random stanzas from one seeded engine. Each draw advances the shared state, so adding,
// removing or reordering calls to pick changes all the stanzas that follow.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Node node(int depth) {
    Node n;
    n.Tag = tag();
    int attrs = pick(0, 5);
    // A name drawn twice overwrites the earlier value, so a node may end up with fewer attributes
    // than were drawn.
    for (int i = 0; i < attrs; ++i) n.Attrs.insert_or_assign(tag(), attrValue());
    // Beyond depth 3 the child-list case is out of range, which ends the recursion: nodes at depth
    // 4 are always leaves.
    switch (pick(0, depth > 3 ? 2 : 3)) {
      case 0:
        break;
      case 1:
        // One time in ten the size starts at 256, beyond a one-byte length, and can pass 65535,
        // beyond a two-byte one.
        n.Content = bytes(pick(0, 9) != 0 ? pick(0, 300) : pick(256, 70000));
        break;
      case 2:
        n.Content = text();
        break;
      default: {
        std::vector<Node> children;
        // Now and then a list long enough for the two-byte header, of leaves only.
        bool longList = depth == 0 && pick(0, 9) == 0;
        int count = longList ? pick(256, 300) : pick(1, 4);
        // Passing depth 4 forces leaves, so a list of up to 300 children does not multiply into a
        // huge tree. The count is at least 1, so an empty child list is not generated.
        for (int i = 0; i < count; ++i) children.push_back(node(longList ? 4 : depth + 1));
        n.Content = std::move(children);
      }
    }
    return n;
  }

 private:
  // Both bounds are inclusive, which is why callers index with size - 1 as the upper bound.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string tag() {
    std::string t;
    // Also used for attribute names. Empty text and "0" are drawn again, so this test does not
    // cover them as names.
    do t = text(); while (t.empty() || t == "0");
    return t;
  }

  std::string text() {
    switch (pick(0, 5)) {
      case 0:
        // Starts at 1 because entry 0 of the single-byte dictionary is the empty string.
        return std::string(token::kSingleByteTokens[static_cast<std::size_t>(pick(1, 235))]);
      case 1:
        return std::string(token::kDoubleByteTokens[static_cast<std::size_t>(pick(0, 3))]
                                                    [static_cast<std::size_t>(pick(0, 255))]);
      case 2:
        // Lengths up to 130 fall on both sides of the 127-character limit that travelsAsText
        // applies to packed strings.
        return from("0123456789-.", pick(0, 130));
      case 3:
        return from("0123456789ABCDEF", pick(0, 130));
      case 4:
        return from("abcxyz_:@ ", pick(0, 20));
      default: {
        // Arbitrary bytes, so the text may hold zero bytes and invalid UTF-8, which have to
        // survive unchanged.
        Bytes raw = bytes(pick(0, 300));
        return std::string(raw.begin(), raw.end());
      }
    }
  }

  std::string from(std::string_view alphabet, int length) {
    std::string s;
    for (int i = 0; i < length; ++i) s += alphabet[static_cast<std::size_t>(pick(0, int(alphabet.size()) - 1))];
    return s;
  }

  Bytes bytes(int length) {
    Bytes b(static_cast<std::size_t>(length));
    for (auto& x : b) x = static_cast<std::uint8_t>(pick(0, 255));
    return b;
  }

  // Covers each address form with its own ranges. User parts are mostly digits, but one in four is
  // arbitrary text, and group and broadcast addresses may have no user at all.
  JID jid() {
    std::string user = pick(0, 3) == 0 ? text() : from("0123456789", pick(1, 15));
    switch (pick(0, 6)) {
      case 0: return NewJID(user, DefaultUserServer);
      case 1: return NewADJID(user, static_cast<std::uint8_t>(pick(0, 1)), static_cast<std::uint16_t>(pick(1, 255)));
      case 2: return NewADJID(user, pick(0, 1) ? 128 : 129, static_cast<std::uint16_t>(pick(0, 255)));
      case 3: return NewJID(pick(0, 1) ? user : "", pick(0, 1) ? GroupServer : BroadcastServer);
      case 4: {
        JID j = NewJID(user, MessengerServer);
        j.Device = static_cast<std::uint16_t>(pick(0, 65535));
        return j;
      }
      case 5: {
        JID j = NewJID(user, InteropServer);
        j.Device = static_cast<std::uint16_t>(pick(0, 65535));
        j.Integrator = static_cast<std::uint16_t>(pick(0, 65535));
        return j;
      }
      default: return NewJID(user, HiddenUserServer);
    }
  }

  AttrValue attrValue() {
    switch (pick(0, 7)) {
      case 0: return text();
      case 1: return jid();
      // The product is computed in 64 bits and reaches 100000 * 100003 = 10000300000 either way,
      // beyond the 32-bit range.
      case 2: return std::int64_t{pick(-100000, 100000)} * 100003;
      // Two 32-bit draws fill the high and low halves, so values above the signed 64-bit maximum
      // occur too.
      case 3: return std::uint64_t{rng_()} << 32 | rng_();
      case 4: return pick(0, 1) == 1;
      case 5: return bytes(pick(0, 300));
      case 6: return std::string();
      default: return std::monostate{};
    }
  }

  std::mt19937 rng_;
};

// Predicts whether text content comes back as text or as bytes. Tokens qualify at any length;
// other text needs at most 127 characters, all from one of the two alphabets. "12-3" and "1F"
// qualify, but "1-F" fits neither alphabet as a whole and comes back as bytes. Empty text leaves
// both flags true and stays text.
bool travelsAsText(const std::string& text) {
  if (token::IndexOfSingleToken(text) || token::IndexOfDoubleByteToken(text)) return true;
  if (text.size() > 127) return false;
  bool nibble = true, hex = true;
  for (char c : text) {
    nibble = nibble && ((c >= '0' && c <= '9') || c == '-' || c == '.');
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  }
  return nibble || hex;
}

// What the receiving side sees for a node it was sent.
Node expected(const Node& sent) {
  Node n{sent.Tag, {}, {}};
  for (const auto& [key, value] : sent.Attrs) {
    // Absent values and empty strings are expected to vanish, so the received node has no entry
    // for them.
    if (std::holds_alternative<std::monostate>(value)) continue;
    if (const auto* t = std::get_if<std::string>(&value); t && t->empty()) continue;
    if (const auto* jid = std::get_if<JID>(&value)) {
      n.Attrs[key] = *jid;
    } else if (const auto* b = std::get_if<Bytes>(&value)) {
      // Byte values are expected back as text with the same bytes, whereas byte content further
      // down keeps its type.
      n.Attrs[key] = std::string(b->begin(), b->end());
    } else {
      // Covers strings, which AttrValueText returns unchanged, and integers and booleans, which
      // become decimal text or "true" and "false".
      n.Attrs[key] = AttrValueText(value);
    }
  }
  if (const auto* children = std::get_if<std::vector<Node>>(&sent.Content)) {
    std::vector<Node> out;
    for (const auto& c : *children) out.push_back(expected(c));
    n.Content = std::move(out);
  } else if (const auto* text = std::get_if<std::string>(&sent.Content)) {
    if (travelsAsText(*text)) {
      n.Content = *text;
    } else {
      n.Content = Bytes(text->begin(), text->end());
    }
  } else {
    n.Content = sent.Content;
  }
  return n;
}

// Searches the whole tree, because one byte-string attribute at any depth is enough to make the
// second frame differ.
bool hasByteAttributes(const Node& node) {
  for (const auto& [key, value] : node.Attrs) {
    if (std::holds_alternative<Bytes>(value)) return true;
  }
  for (const auto& child : node.GetChildren()) {
    if (hasByteAttributes(child)) return true;
  }
  return false;
}

TEST(RoundTripTest, RandomStanzasSurviveTheWire) {
  // The fixed seed makes a failure repeatable in the same build; the index i in the messages tells
  // which stanza failed.
  Generator gen(20261215);
  for (int i = 0; i < 300; ++i) {
    Node sent = gen.node(0);
    auto frame = Marshal(sent);
    ASSERT_TRUE(frame.has_value()) << i << ": " << frame.error().text();
    auto unpacked = Unpack(*frame);
    ASSERT_TRUE(unpacked.has_value()) << i;
    auto received = Unmarshal(unpacked->data());
    ASSERT_TRUE(received.has_value()) << i << ": " << received.error().text();
    ASSERT_EQ(*received, expected(sent)) << i;
    // Decoding loses nothing the encoder needs: the received node encodes to the same frame.
    // (Byte-string attributes are the exception: they come back as text, which may pack.)
    if (!hasByteAttributes(sent)) {
      // Comparing whole frames works because attributes are kept ordered by key, so both encodings
      // visit them in the same order.
      auto again = Marshal(*received);
      ASSERT_TRUE(again.has_value());
      ASSERT_EQ(*again, *frame) << i;
    }
  }
}

}  // namespace
}  // namespace corvane

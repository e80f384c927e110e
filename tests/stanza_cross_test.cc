// The stand-in's codec against the client's: the two were written apart, so every agreement
// here is evidence and every disagreement a fault on one side. The dictionaries are compared
// entry by entry, and random stanzas from a fixed seed cross in both directions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/binary/decoder.h"
#include "corvane/binary/encoder.h"
#include "corvane/binary/node.h"
#include "corvane/binary/token/token.h"
#include "corvane/service.h"
#include "sim/wa/stanza.h"
#include "sim/wa/stanza_dict.h"
#include "tests/client_convert.h"

namespace velkor::sim::wa {
namespace {

namespace tok = corvane::token;
using testing::toStanza;

// Mismatches are gathered as text and reported at the end, so one run lists all the differing
// entries instead of stopping at the first. Each table is checked forwards, by index to string,
// and backwards, by string to index.
TEST(StanzaDictionaryCrossTest, EveryEntryEqualsTheClients) {
  std::vector<std::string> differences;
  ASSERT_EQ(kStanzaSingleTokens.size(), tok::kSingleByteTokens.size());
  for (std::size_t i = 0; i < kStanzaSingleTokens.size(); ++i) {
    const auto mine = kStanzaSingleTokens[i];
    if (tok::kSingleByteTokens[i] != mine) {
      differences.push_back(fmt::format("single {}: client \"{}\", stand-in \"{}\"", i,
                                        tok::kSingleByteTokens[i], mine));
    }
    if (i == 0) continue;  // never a token
    // The reverse lookup gives one position per string, so a string held twice in the table fails
    // here for at least one of its places.
    const auto index = tok::IndexOfSingleToken(mine);
    if (!index || *index != i) {
      differences.push_back(fmt::format("client IndexOfSingleToken(\"{}\") is not {}", mine, i));
    }
  }
  EXPECT_FALSE(tok::IndexOfSingleToken(""));
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 256; ++i) {
      const auto mine =
          kStanzaDoubleTokens[static_cast<std::size_t>(d)][static_cast<std::size_t>(i)];
      // This lookup can fail. The error is recorded and the entry skipped, since there is then no
      // value to dereference.
      auto theirs = tok::GetDoubleToken(d, i);
      if (!theirs) {
        differences.push_back(
            fmt::format("double {}/{}: client error {}", d, i, theirs.error().text()));
        continue;
      }
      if (*theirs != mine) {
        differences.push_back(
            fmt::format("double {}/{}: client \"{}\", stand-in \"{}\"", d, i, *theirs, mine));
      }
      // Both the dictionary and the index must come back, so a string repeated in another of the
      // four dictionaries is reported even when its index is the same.
      const auto index = tok::IndexOfDoubleByteToken(mine);
      if (!index || index->dictionary != d || index->index != i) {
        differences.push_back(
            fmt::format("client IndexOfDoubleByteToken(\"{}\") is not {}/{}", mine, d, i));
      }
    }
  }
  for (const auto& d : differences) ADD_FAILURE() << d;
}

// Random stanzas, drawn so that what one side writes the other must read back unchanged (see
// toStanza for the forms that legitimately change on the way).
class Generator {
 public:
  // One engine feeds all draws, so adding, removing or reordering a draw changes every stanza
  // after it. The distributions are left to the standard library, so a seed repeats its stanzas
  // only under the same library.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  corvane::Node node(int depth = 0) {
    corvane::Node n{.Tag = word()};
    if (n.Tag == "0") n.Tag = "iq";  // written as an empty list, which is no stanza
    // The value is drawn before the key, as assignment evaluates its right side first. A repeated
    // key overwrites the earlier value, so a node may end up with fewer attributes than were
    // drawn.
    for (int i = uniform(0, 4); i > 0; --i) n.Attrs[word()] = attr();
    // Children are possible only at depths 0 to 2. A node at depth 3 draws from 0 to 2 and stays a
    // leaf, which ends the recursion after four levels.
    switch (uniform(0, depth < 3 ? 3 : 2)) {
      case 0:
        break;
      case 1:
        n.Content = bytes();
        break;
      case 2:
        n.Content = packableOrToken();
        break;
      default: {
        std::vector<corvane::Node> children;
        for (int i = uniform(1, 4); i > 0; --i) children.push_back(node(depth + 1));
        n.Content = std::move(children);
      }
    }
    return n;
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Draws from the whole range of T. The standard does not allow 8-bit types in this distribution,
  // which is why bytes() draws ints and narrows them.
  template <class T>
  T any() {
    return std::uniform_int_distribution<T>()(rng_);
  }

  std::string token() {
    if (uniform(0, 1) == 0)
      return std::string(tok::kSingleByteTokens[static_cast<std::size_t>(uniform(1, 235))]);
    return std::string(tok::kDoubleByteTokens[static_cast<std::size_t>(uniform(0, 3))]
                                             [static_cast<std::size_t>(uniform(0, 255))]);
  }
  // The length runs from 0 to maxLen inclusive, so callers must expect an empty string. The
  // alphabet must not be empty, or the upper bound would be -1.
  std::string from(std::string_view alphabet, int maxLen) {
    std::string s(static_cast<std::size_t>(uniform(0, maxLen)), ' ');
    for (auto& c : s) c = alphabet[static_cast<std::size_t>(uniform(0, int(alphabet.size()) - 1))];
    return s;
  }
  std::string digits() { return from("0123456789", 20); }
  std::string packableOrToken() {
    switch (uniform(0, 3)) {
      case 0:
        return token();
      case 1:
        // These 12 symbols, like the 16 of the next case, fit in four bits each. Odd and even
        // lengths both occur, up to the packing limit of 127.
        return from("0123456789-.", 127);
      case 2:
        return from("0123456789ABCDEF", 127);
      default:
        return digits();
    }
  }
  // Two draws in three are tokens. An empty random word becomes "x", so it never serves as a tag
  // or attribute key.
  std::string word() {
    if (uniform(0, 2) > 0) return token();
    auto w = from("abcdefghijklmnopqrstuvwxyz_:-", 12);
    return w.empty() ? "x" : w;
  }
  std::string text() {
    switch (uniform(0, 3)) {
      case 0:
        return packableOrToken();
      case 1:
        return "";  // not written
      case 2:
        // Only lengths 128 to 140 pass the limit, 13 of the 141 possible; the shorter ones can
        // still be packed.
        return from("0123456789", 140);  // past the packing limit
      default:
        // Characters are picked byte by byte, so the two bytes of the accented letter can appear
        // apart. The text must therefore cross as plain bytes, not as valid UTF-8.
        return from("abcXYZ 019-.\xC3\xA9\n", 300);  // raw text, any length form
    }
  }
  base::Bytes bytes() {
    // Half the draws are short and half lie between 200 and 400, on both sides of 255, the largest
    // length one byte can hold.
    base::Bytes b(
        static_cast<std::size_t>(uniform(0, 1) == 0 ? uniform(0, 20) : uniform(200, 400)));
    for (auto& x : b) x = static_cast<std::uint8_t>(uniform(0, 255));
    return b;
  }
  corvane::JID jid() {
    const std::string user = digits();
    switch (uniform(0, 6)) {
      case 0:
        return {.User = user, .Server = std::string(corvane::DefaultUserServer)};
      case 1:
        // Device 0 on the default server is already covered by the case above, so this one starts
        // at 1.
        return {.User = user,
                .Device = static_cast<std::uint16_t>(uniform(1, 255)),
                .Server = std::string(uniform(0, 1) ? corvane::DefaultUserServer : "lid")};
      case 2:
        return {.User = user,
                .Device = static_cast<std::uint16_t>(uniform(0, 255)),
                .Server = uniform(0, 1) ? "hosted" : "hosted.lid"};
      case 3:
        return {.User = user, .Device = any<std::uint16_t>(), .Server = "msgr"};
      case 4:
        return {.User = user,
                .Device = any<std::uint16_t>(),
                .Integrator = any<std::uint16_t>(),
                .Server = "interop"};
      case 5:
        return {.Server = std::string(corvane::DefaultUserServer)};
      default: {
        static const std::vector<std::string> servers = {std::string(corvane::GroupServer),
                                                         std::string(corvane::LegacyUserServer),
                                                         "broadcast",
                                                         "newsletter",
                                                         "bot",
                                                         "lid"};
        // The hyphen keeps the user from being all digits, and either side of it may be empty,
        // down to a lone "-".
        return {.User = user + "-" + digits(),
                .Server = servers[static_cast<std::size_t>(uniform(0, int(servers.size()) - 1))]};
      }
    }
  }
  corvane::AttrValue attr() {
    switch (uniform(0, 5)) {
      case 0:
      case 1:
        return text();
      case 2:
        return jid();
      case 3:
        // Each branch is wrapped separately because a bare conditional would convert the signed
        // value to unsigned, and negative numbers would never be tried.
        return uniform(0, 1) ? corvane::AttrValue(any<std::int64_t>())
                             : corvane::AttrValue(any<std::uint64_t>());
      case 4:
        return uniform(0, 1) == 1;
      default: {
        // Raw data whose first byte is no character of any packed or token form, so that
        // both sides necessarily write it with a length prefix.
        auto b = bytes();
        // Setting the top bit gives 0x80 to 0xFF: a draw of 5 becomes 0x85. The insertion also
        // means this data is never empty.
        b.insert(b.begin(), static_cast<std::uint8_t>(0x80 | uniform(0, 127)));
        return b;
      }
    }
  }

  std::mt19937 rng_;
};

// Unpack comes before Unmarshal, so the same helper reads both plain and compressed payloads. A
// failure of either step is returned to the caller.
base::Result<corvane::Node> clientDecode(const base::Bytes& payload) {
  auto frame = corvane::Unpack(payload);
  if (!frame) return base::Fail(frame.error());
  return corvane::Unmarshal(frame->data());
}

TEST(StanzaCodecCrossTest, RandomStanzasCrossBothWays) {
  Generator gen(20240611);
  for (int i = 0; i < 400; ++i) {
    const corvane::Node node = gen.node();
    // Both directions are judged against this converted form, not the node itself, because some
    // values change their form on the way.
    const Stanza want = toStanza(node);
    SCOPED_TRACE(fmt::format("stanza {}: {}", i, want.Text()));

    auto theirs = corvane::Marshal(node);
    ASSERT_TRUE(theirs) << theirs.error().text();
    auto mineDecoded = decodeStanza(*theirs);
    ASSERT_TRUE(mineDecoded) << mineDecoded.error().text();
    EXPECT_EQ(*mineDecoded, want);

    auto mine = encodeStanza(want);
    ASSERT_TRUE(mine) << mine.error().text();
    // Both sides write attributes in key order, so the same stanza is the same bytes.
    EXPECT_EQ(*mine, *theirs);
    auto theirsDecoded = clientDecode(*mine);
    ASSERT_TRUE(theirsDecoded) << theirsDecoded.error().text();
    EXPECT_EQ(toStanza(*theirsDecoded), want);

    auto compressed = encodeStanza(want, StanzaCompression::kZlib);
    ASSERT_TRUE(compressed);
    auto inflated = clientDecode(*compressed);
    ASSERT_TRUE(inflated) << inflated.error().text();
    EXPECT_EQ(toStanza(*inflated), want);
    if (HasFailure()) break;  // one reported stanza is enough to follow a fault
  }
}

// The forms the random stanzas do not reach: the long binary length and a wide list.
TEST(StanzaCodecCrossTest, LongBinaryAndWideListCrossBothWays) {
  // The content is 1048577 bytes, above 1048575, the largest length that fits in 20 bits.
  corvane::Node node{.Tag = "iq",
                     .Content = std::vector<corvane::Node>{
                         corvane::Node{.Tag = "enc", .Content = base::Bytes((1 << 20) + 1, 0x5A)}}};
  // With the first child this makes 301, too many for a one-byte count; the random nodes have at
  // most four.
  for (int i = 0; i < 300; ++i) {
    std::get<std::vector<corvane::Node>>(node.Content).push_back(corvane::Node{.Tag = "item"});
  }
  const Stanza want = toStanza(node);
  auto theirs = corvane::Marshal(node);
  ASSERT_TRUE(theirs);
  auto mineDecoded = decodeStanza(*theirs);
  ASSERT_TRUE(mineDecoded) << mineDecoded.error().text();
  // Compared inside EXPECT_TRUE so that a failure prints the expression and not a stanza of over a
  // megabyte.
  EXPECT_TRUE(*mineDecoded == want);
  auto mine = encodeStanza(want);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(*mine == *theirs);
  auto theirsDecoded = clientDecode(*mine);
  ASSERT_TRUE(theirsDecoded) << theirsDecoded.error().text();
  EXPECT_TRUE(toStanza(*theirsDecoded) == want);
}

}  // namespace
}  // namespace velkor::sim::wa

/*
 * Checks both directions of the padding: which length a random byte yields, that padded text comes
 * back unchanged, and which endings are refused. PadPlaintext is fed a fixed byte or a failing
 * source where the outcome has to be predictable; with the default source only ranges can be
 * checked. Unpadding is also run against hand-written hex.
 */
#include "corvane/message/padding.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace corvane::message {
namespace {

// Dereferences the decoder's result unchecked, so the literals passed here must be valid hex.
base::Bytes hex(std::string_view h) { return *base::hexDecode(h); }

RandomByteSource fixedByte(std::uint8_t b) {
  return [b]() -> base::Result<std::uint8_t> { return b; };
}

TEST(Padding, LengthIsTheLowNibbleOrFifteenWhenItIsZero) {
  struct Case {
    std::uint8_t random;
    std::size_t added;
  };
  // The low nibble decides alone: 0x10 and 0xF0 both end in 0 and give 15, while 0x81 gives 1 just
  // as 0x01 does.
  const Case cases[] = {{0x00, 15}, {0x10, 15}, {0xF0, 15}, {0x01, 1}, {0x81, 1},
                        {0x09, 9},  {0x37, 7},  {0xFE, 14}, {0x0F, 15}, {0xFF, 15}};
  const base::Bytes text = hex("0a0568656c6c6f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    auto padded = PadPlaintext(text, fixedByte(c.random));
    ASSERT_TRUE(padded.has_value()) << padded.error().text();
    ASSERT_EQ(padded->size(), text.size() + c.added);
    EXPECT_TRUE(std::equal(text.begin(), text.end(), padded->begin()));
    for (std::size_t i = text.size(); i < padded->size(); ++i) {
      EXPECT_EQ((*padded)[i], c.added) << "byte " << i;
    }
  }
}

TEST(Padding, EveryRandomByteRoundTrips) {
  // The last text already ends in 0f 0f, bytes that look like padding, so stripping must stop
  // exactly at the added run even when that run is 0f as well.
  for (const base::Bytes& text : {base::Bytes{}, hex("00"), hex("0a0568656c6c6f0f0f")}) {
    for (int r = 0; r < 256; ++r) {
      SCOPED_TRACE(r);
      auto padded = PadPlaintext(text, fixedByte(static_cast<std::uint8_t>(r)));
      ASSERT_TRUE(padded.has_value());
      const std::size_t added = padded->size() - text.size();
      EXPECT_GE(added, 1u);
      EXPECT_LE(added, 15u);
      EXPECT_EQ(padded->back(), added);
      auto back = UnpadPlaintext(*padded);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(*back, text);
    }
  }
}

TEST(Padding, RandomSourceFailureIsReturnedAndNothingIsPadded) {
  const base::Error broken = base::Error::Sentinel("entropy pool gone");
  auto padded = PadPlaintext(hex("0a01"), [&]() -> base::Result<std::uint8_t> {
    return base::Fail(broken);
  });
  ASSERT_FALSE(padded.has_value());
  // PadPlaintext wraps the source's error, so the check asks for the wrapped error instead of
  // comparing texts.
  EXPECT_TRUE(base::Is(padded.error(), broken)) << padded.error().text();
}

TEST(Padding, DefaultSourceVariesTheLength) {
  std::set<std::size_t> lengths;
  for (int i = 0; i < 200; ++i) {
    auto padded = PadPlaintext(hex("0a01"));
    ASSERT_TRUE(padded.has_value()) << padded.error().text();
    // Two bytes of text plus 1 to 15 of padding.
    ASSERT_GE(padded->size(), 3u);
    ASSERT_LE(padded->size(), 17u);
    lengths.insert(padded->size());
  }
  // Two hundred draws of a fixed length would mean the source is not random at all.
  EXPECT_GT(lengths.size(), 1u);
}

TEST(Padding, UnpadChecksEveryPaddingByte) {
  struct Case {
    const char* name;
    const char* in;
    std::optional<std::string> out;  // hex; nullopt when it must fail
    const base::Error* err;
  };
  // In 6103040404 the last byte asks for four bytes, and those are 03 04 04 04, so it fails; in
  // 610504040404 the four are all 04 and the 05 before them stays in the text.
  const Case cases[] = {
      {"three_threes", "6162030303", "6162", nullptr},
      {"whole_plaintext_is_padding", "0202", "", nullptr},
      {"one_byte_of_one", "0a0161" "01", "0a0161", nullptr},
      {"fifteen", "61" "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", "61", nullptr},
      {"last_byte_zero_removes_nothing", "616200", "616200", nullptr},
      {"only_zero", "00", "00", nullptr},
      {"middle_byte_differs", "61030203", std::nullopt, &kErrUnexpectedPadding},
      {"first_padding_byte_differs", "6103040404", std::nullopt, &kErrUnexpectedPadding},
      {"byte_before_padding_is_not_checked", "610504040404", "6105", nullptr},
      {"lone_five", "05", std::nullopt, &kErrUnexpectedPadding},
      {"shorter_than_its_padding", "0303", std::nullopt, &kErrUnexpectedPadding},
      {"empty", "", std::nullopt, &kErrPlaintextEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnpadPlaintext(hex(c.in));
    // A case with no expected text must name its error, since err is dereferenced below.
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(base::hexEncode(*got), *c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << base::hexEncode(*got);
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().text();
    }
  }
}

TEST(Padding, UnpadErrorTextsAreExact) {
  EXPECT_EQ(UnpadPlaintext({}).error().text(), "plaintext is empty");
  EXPECT_EQ(UnpadPlaintext(hex("05")).error().text(), "plaintext doesn't have expected padding");
}

}  // namespace
}  // namespace corvane::message

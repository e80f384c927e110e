/*
 * Checks both encodings against fixed texts, decodes the Base64 ones back and feeds the decoders
 * malformed input.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Encoding, HexRoundTripAndRejects) {
  // The length is given because the text starts with a zero byte; a view built from the pointer
  // alone would be empty.
  EXPECT_EQ(hexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*hexDecode("00FF10"), (Bytes{0x00, 0xff, 0x10}));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Encoding, Base64Forms) {
  struct Case {
    std::string_view in;
    Base64 form;
    std::string_view out;
  } cases[] = {
      {"", Base64::kStd, ""},
      {"f", Base64::kStd, "Zg=="},
      {"fo", Base64::kStd, "Zm8="},
      {"foo", Base64::kStd, "Zm9v"},
      {"\xfb\xff", Base64::kStd, "+/8="},
      {"\xfb\xff", Base64::kURL, "-_8="},
      {"\xfb\xff", Base64::kURLRaw, "-_8"},
      {"fo", Base64::kStdRaw, "Zm8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in, c.form), c.out);
    auto back = base64Decode(c.out, c.form);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(asText(*back), c.in);
  }
}

TEST(Encoding, Base64RejectsMalformed) {
  // In turn: two wrong lengths, a surplus '=', a character outside the alphabet, the URL alphabet
  // and a non-zero trailing bit.
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "-_8=", "Zh=="}) {
    EXPECT_FALSE(base64Decode(bad, Base64::kStd)) << bad;
  }
}

}  // namespace
}  // namespace base

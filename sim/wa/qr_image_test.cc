// The phone's camera reads back a code drawn as the program's page draws it (a 320-pixel grey
// PNG), and refuses what is no such image.
#include "sim/wa/qr_image.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "sim/wa/testing/qr_png.h"

namespace velkor::sim::wa {
namespace {

using testing::PNGDataAddress;
using testing::QRPNG;

TEST(QRImage, ReadsTheCodeThePageShows) {
  // The text mixes '#', '+', '/', '=' and commas and is compared whole, so a changed or lost
  // character fails the test.
  const std::string text =
      "https://link.velkor-sim.test/settings/linked_devices#ref+/=,"
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=,ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=,"
      "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=,9";
  auto read = ReadQRImage(PNGDataAddress(QRPNG(text)));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, text);
}

TEST(QRImage, RefusesWhatIsNoCode) {
  // The picture for the "no code" case. Were it empty, that case would fail at the PNG step and
  // never reach the QR scan.
  const base::Bytes blank = QRPNG("");
  ASSERT_FALSE(blank.empty());
  // Half of a real PNG still makes a valid address and valid Base64, so the refusal has to come
  // from a later step.
  base::Bytes truncated = QRPNG("hello");
  truncated.resize(truncated.size() / 2);
  const struct {
    const char* name;
    std::string address;
  } cases[] = {
      {"other type", "data:image/jpeg;base64," + base::base64Encode(QRPNG("x"))},
      {"not base64", "data:image/png;base64,@@@"},
      {"not a png", PNGDataAddress(base::toBytes("GIF89a not a png at all"))},
      {"truncated png", PNGDataAddress(truncated)},
      {"no code", PNGDataAddress(blank)},
  };
  for (const auto& c : cases) {
    auto read = ReadQRImage(c.address);
    ASSERT_FALSE(read) << c.name;
    // Checks the error's identity, not its wording, so the reasons can be reworded freely.
    EXPECT_TRUE(base::Is(read.error(), kErrQRImage)) << c.name << ": " << read.error().text();
  }
}

}  // namespace
}  // namespace velkor::sim::wa

/*
 * Checks the QR picture by reading it back, not by comparing bytes with a stored image. The data
 * address is decoded to grey pixels with libpng, zbar scans those pixels, and the text found must
 * equal the text given. The cases run up to the longest text that fits, and a second test goes one
 * byte past it.
 */
#include "app/whatsapp/qr_image.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zbar.h>

#include "base/encoding.h"

namespace velkor {
namespace {

struct Decoded {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> grey;
};

// The PNG behind a data address, as 8-bit grey pixels.
std::optional<Decoded> readImage(const std::string& address) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!address.starts_with(kPrefix)) return std::nullopt;
  auto bytes = base::base64Decode(std::string_view(address).substr(kPrefix.size()));
  if (!bytes) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
  // Set between the two read calls: it tells libpng to deliver one grey byte per pixel, and
  // PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_GRAY;
  Decoded out{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.grey.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// What a QR reader finds in the picture (a camera would see the same pixels).
std::vector<std::string> scan(const Decoded& picture) {
  using namespace zbar;  // the C interface, in a namespace under C++
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  // Y800 is plain 8-bit grey, the layout readImage returns.
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, picture.width, picture.height);
  // With no cleanup handler zbar only borrows the pixels, so `picture` must outlive `image`.
  zbar_image_set_data(image, picture.grey.data(), picture.grey.size(), nullptr);
  std::vector<std::string> found;
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
      // Copied out with its length, because the symbols go away with the image below.
      found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return found;
}

TEST(QRImage, AReaderFindsTheTextInA320PixelImage) {
  const std::string linking =
      "2@Xb3dZmCqv1sQ+fLw6yXz9Kq0Rr4tUe8pNn7Mm2Jj5Hh1Gg6Ff3Dd0Ss9Aa8Ww4Ee7Tt2Yy5Uu1Ii6Oo3Pp0==,"
      "9kdWJ2L3p1Zk1vYmQ3YzR0dnB4b2p1cW1xZ2N0bGw=,dG9xY3VqeHZ6a2x3b2Rrc2Z5aGVuYmx0cWFzZmc=,"
      "bWZxcGF3d2RrbHNkaGp6eGN2Ym5tcXdlcnR5dWlvcGE=,1";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a linking code", linking},
      {"one character", "x"},
      {"Arabic text", "مرحبا بك في متجرنا"},
      {"the longest text error correction M holds", std::string(2331, 'a')},
  };
  for (const Case& c : cases) {
    auto address = qrDataAddress(c.text);
    // ASSERT ends the test here, since the next lines dereference the result; the EXPECT checks
    // let the remaining cases run.
    ASSERT_TRUE(address) << c.name << ": " << address.error().text();
    auto picture = readImage(*address);
    ASSERT_TRUE(picture) << c.name;
    EXPECT_EQ(picture->width, 320u) << c.name;
    EXPECT_EQ(picture->height, 320u) << c.name;
    EXPECT_EQ(scan(*picture), std::vector<std::string>{c.text}) << c.name;
  }
}

TEST(QRImage, TextNoCodeCanHoldFails) {
  // One byte more than the longest case above.
  EXPECT_FALSE(qrDataAddress(std::string(2332, 'a')));
}

}  // namespace
}  // namespace velkor

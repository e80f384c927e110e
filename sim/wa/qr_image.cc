/*
 * Takes the Base64 part of the data address, decodes the PNG in memory to 8-bit grey and hands
 * those pixels to zbar with only QR codes enabled. Each step runs only when the one before
 * succeeded, and a failure returns kErrQRImage with the reason added. Exactly one symbol must be
 * found; its text is copied out before the zbar objects are destroyed.
 */
#include "sim/wa/qr_image.h"

#include <cstring>
#include <memory>
#include <vector>

#include <png.h>
#include <zbar.h>

#include "base/encoding.h"

namespace velkor::sim::wa {

const base::Error kErrQRImage = base::Error::Sentinel("sim: no QR code read from the image");

namespace {

constexpr std::string_view kDataPrefix = "data:image/png;base64,";
// Larger images are refused before decoding; the page's code is 320 pixels square.
constexpr png_uint_32 kMaxSide = 4096;

// The sentinel is wrapped, so base::Is still finds it, and its text comes first: "sim: no QR code
// read from the image: the data is not Base64".
base::Error imageError(std::string_view why) {
  return base::Wrapf(kErrQRImage, "{}: {}", kErrQRImage, why);
}

}  // namespace

base::Result<std::string> ReadQRImage(std::string_view dataAddress) {
  if (!dataAddress.starts_with(kDataPrefix)) return base::Fail(imageError("not a PNG data address"));
  auto png = base::base64Decode(dataAddress.substr(kDataPrefix.size()));
  if (!png) return base::Fail(imageError("the data is not Base64"));

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png->data(), png->size()) == 0) {
    return base::Fail(imageError(image.message));
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return base::Fail(imageError("the image size is out of range"));
  }
  image.format = PNG_FORMAT_GRAY;  // zbar reads 8-bit grey ("Y800")
  // PNG_IMAGE_SIZE depends on the format, so that is set first. Grey takes one byte a pixel: 320
  // by 320 needs 102400 bytes.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return base::Fail(imageError(why));
  }

  std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
      zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
  // ZBAR_NONE addresses all symbologies, so this turns everything off before the next call enables
  // QR alone; swapped, QR would be off too.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> zimage(
      zbar::zbar_image_create(), zbar::zbar_image_destroy);
  zbar::zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(zimage.get(), image.width, image.height);
  // The pixels outlive the image: no cleanup handler.
  zbar::zbar_image_set_data(zimage.get(), pixels.data(), pixels.size(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), zimage.get()) <= 0) {
    return base::Fail(imageError("no QR code in the image"));
  }
  const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(zimage.get());
  std::string text(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
  if (zbar::zbar_symbol_next(symbol) != nullptr) {
    return base::Fail(imageError("more than one QR code in the image"));
  }
  return text;
}

}  // namespace velkor::sim::wa

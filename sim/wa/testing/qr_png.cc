/*
 * Turns a text into a QR code held as a greyscale PNG in memory, and wraps PNG bytes into a data
 * address. The code is drawn pixel by pixel into a square buffer that starts out white, which
 * libpng then encodes.
 */
#include "sim/wa/testing/qr_png.h"

#include <cstring>
#include <vector>

#include <png.h>
#include <qrencode.h>

namespace velkor::sim::wa::testing {

base::Bytes QRPNG(const std::string& text) {
  constexpr int kSide = kQRImageSide;
  std::vector<std::uint8_t> pixels(kSide * kSide, 0xFF);
  if (!text.empty()) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (code == nullptr) return {};
    const int modules = code->width + 8;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        // Scales pixels to modules, less the four-module border: for a code 25 wide (33 with
        // borders), pixel 38 gives -1 and stays white, pixel 39 gives module 0.
        const int mx = x * modules / kSide - 4, my = y * modules / kSide - 4;
        if (mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
            (code->data[my * code->width + mx] & 1)) {
          pixels[y * kSide + x] = 0;
        }
      }
    }
    QRcode_free(code);
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kSide;
  image.height = kSide;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // Without a buffer, libpng only reports the size needed.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) == 0) {
    return {};
  }
  base::Bytes out(size);
  if (png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string PNGDataAddress(const base::Bytes& png) {
  return "data:image/png;base64," + base::base64Encode(png);
}

}  // namespace velkor::sim::wa::testing

/*
 * Draws a text as a QR code wholly in memory and returns it as an address an <img> can show.
 * libqrencode makes the grid of modules, the code paints each dark one as a square of whole pixels
 * on a white canvas, and libpng packs the canvas for base64. Nothing is kept between calls, and a
 * failing step returns its error at once.
 */
#include "app/whatsapp/qr_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>
#include <qrencode.h>

#include "base/encoding.h"

namespace velkor {
namespace {

constexpr int kQuietZone = 4;  // modules of white around the code, as readers expect

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

base::Result<std::string> qrDataAddress(std::string_view text) {
  std::string input(text);  // the library wants a terminated string
  // Version 0 lets the library pick the smallest code that holds the text.
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(input.size()),
                        reinterpret_cast<const unsigned char*>(input.data()), 0, QR_ECLEVEL_M));
  if (!code) return base::Failf("QR code of {} bytes: {}", input.size(), std::strerror(errno));

  const int modules = code->width + 2 * kQuietZone;
  const int scale = kQRImageSize / modules;
  if (scale < 1) return base::Failf("QR code of {} modules does not fit {} pixels", modules, kQRImageSize);
  // A 21-module code makes 29 with its margins: scale 320 / 29 = 11, 319 pixels used, offset (320
  // - 319) / 2 + 44 = 44.
  const int offset = (kQRImageSize - scale * modules) / 2 + scale * kQuietZone;

  std::vector<unsigned char> pixels(static_cast<std::size_t>(kQRImageSize) * kQRImageSize, 0xff);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: dark module
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<std::size_t>(offset + y * scale + dy) * kQRImageSize];
        std::fill_n(row + offset + x * scale, scale, 0);
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kQRImageSize;
  image.height = kQRImageSize;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With no buffer, libpng only reports the size needed; the second call writes the bytes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    return base::Failf("QR image: {}", image.message);
  std::vector<unsigned char> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr))
    return base::Failf("QR image: {}", image.message);
  png.resize(size);
  return "data:image/png;base64," + base::base64Encode(std::span<const std::uint8_t>(png));
}

}  // namespace velkor

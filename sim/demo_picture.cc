/*
 * Computes a 320 by 240 RGB image pixel by pixel from simple geometric tests, then encodes it as
 * PNG in memory. A pixel depends only on its coordinates, the palette and the picture asked for.
 * The raster is complete before libpng is set up; the encoder reads it through row pointers and
 * appends its output to the byte vector that is returned.
 */
#include "sim/demo_picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <vector>

#include <png.h>

namespace velkor::sim {

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

using Rgb = std::array<std::uint8_t, 3>;

struct Palette {
  Rgb background, floor, upper, sole, laces, stripe;
};

// Where the shoe is: the top edge of its upper at column x (the ankle high on the left, the toe
// low and rounded on the right), or -1 outside the shoe.
int upperTop(int x) {
  if (x < 50 || x > 270) return -1;
  if (x < 120) return 80;                                       // the ankle
  // Integer arithmetic lowers the edge 55 rows over 80 columns: x = 160 gives 80 + 27 = 107, and x
  // = 199 gives 134, which meets the 135 where the toe starts.
  if (x < 200) return 80 + (x - 120) * 55 / 80;                 // the instep, down to the toe
  // A quarter ellipse, from 135 at x = 200 to 170 at x = 270, so the edge stays above the sole's
  // top at 172.
  const double dx = (x - 200) / 70.0;                           // the rounded toe
  return 135 + static_cast<int>(35 * (1 - std::sqrt(std::max(0.0, 1 - dx * dx))));
}

Rgb pixel(const Palette& p, DemoPicture which, int x, int y) {
  constexpr int kSoleTop = 172, kSoleBottom = 190;
  if (which == DemoPicture::kCampaignBanner && y >= 12 && y < 44) return p.stripe;
  const int top = upperTop(x);
  if (top >= 0 && y >= kSoleTop && y < kSoleBottom) return p.sole;
  if (top >= 0 && y >= top && y < kSoleTop) {
    // Three laces across the instep.
    for (int lace : {135, 155, 175}) {
      // Each lace hangs from the edge at its own centre column, so the laces step down with the
      // instep: the one at 155 starts from 104 and covers rows 108 to 129, five columns wide.
      const int laceTop = upperTop(lace);
      if (std::abs(x - lace) <= 2 && y >= laceTop + 4 && y < laceTop + 26) return p.laces;
    }
    return p.upper;
  }
  return y >= 200 ? p.floor : p.background;
}

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<base::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

base::Result<base::Bytes> DrawPicture(DemoPicture which) {
  // The photo's stripe stays zero because pixel() reads that colour only for the banner.
  const Palette palette =
      which == DemoPicture::kShoePhoto
          ? Palette{{196, 210, 222}, {120, 134, 150}, {200, 30, 40}, {245, 245, 245},
                    {250, 250, 250}, {}}
          : Palette{{245, 140, 30}, {210, 105, 20}, {252, 252, 252}, {40, 40, 40},
                    {30, 90, 200}, {200, 20, 60}};
  std::vector<png_byte> rows(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = pixel(palette, which, x, y);
      std::copy(c.begin(), c.end(), rows.begin() + (static_cast<std::ptrdiff_t>(y) * kWidth + x) * 3);
    }
  }
  std::vector<png_bytep> rowPointers(kHeight);
  // These pointers go into rows, which must not be resized until the image is written.
  for (int y = 0; y < kHeight; ++y) rowPointers[y] = rows.data() + static_cast<std::ptrdiff_t>(y) * kWidth * 3;

  base::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return base::Failf("png: cannot create a writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return base::Failf("png: cannot create a writer");
  }
  // libpng reports errors by longjmp; nothing between here and the end needs unwinding.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Failf("png: writing the picture failed");
  }
  png_set_write_fn(png, &out, appendBytes, nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rowPointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace velkor::sim

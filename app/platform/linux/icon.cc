#include "app/platform/linux/icon.h"

#include <algorithm>
#include <cstring>

#include "app/platform/icon.h"
#include "app/platform/linux/desktop_ui.h"

namespace velkor::desktop {
namespace {

// Hands cairo's PNG reader the embedded bytes, in the pieces it asks for.
struct PngReader {
  std::string_view bytes;
  std::size_t at = 0;
};

cairo_status_t readPng(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->bytes.data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// The program's rendering of `size` pixels square; empty when it has none.
std::string_view iconPng(int size) {
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  host().iconPng(size, &data, &length);
  return {reinterpret_cast<const char*>(data), data == nullptr ? 0 : length};
}

// The smallest rendering at least `size` pixels square (the largest when none is), so that the
// icon is only ever scaled down.
std::string_view renderingFor(double size) {
  for (int s : kIconSizes)
    if (s >= size) return iconPng(s);
  return iconPng(kIconSizes[std::size(kIconSizes) - 1]);
}

}  // namespace

void paintAppIcon(cairo_t* cr, double x, double y, double size) {
  PngReader reader{renderingFor(size)};
  cairo_surface_t* png = cairo_image_surface_create_from_png_stream(readPng, &reader);
  if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
    const int width = cairo_image_surface_get_width(png);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, size / width, size / width);
    cairo_set_source_surface(cr, png, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_surface_destroy(png);
}

}  // namespace velkor::desktop

#include "app/platform/linux/icon.h"

#include <numbers>

namespace velkor::linux_platform {
namespace {

void roundedSquare(cairo_t* cr, double x, double y, double size, double radius) {
  constexpr double kQuarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + size - radius, y + radius, radius, -kQuarter, 0);
  cairo_arc(cr, x + size - radius, y + size - radius, radius, 0, kQuarter);
  cairo_arc(cr, x + radius, y + size - radius, radius, kQuarter, 2 * kQuarter);
  cairo_arc(cr, x + radius, y + radius, radius, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

}  // namespace

// A stand-in until the designed icon exists: a lime tile with a dark speech bubble.
void paintAppIcon(cairo_t* cr, double x, double y, double size) {
  cairo_save(cr);
  roundedSquare(cr, x, y, size, size * 0.22);
  cairo_set_source_rgb(cr, 0xC9 / 255.0, 0xF2 / 255.0, 0x6B / 255.0);
  cairo_fill(cr);

  const double cx = x + size * 0.5;
  const double cy = y + size * 0.46;
  const double r = size * 0.28;
  cairo_arc(cr, cx, cy, r, 0, 2 * std::numbers::pi);
  cairo_move_to(cr, cx - r * 0.75, cy + r * 0.55);
  cairo_line_to(cr, cx - r * 1.05, cy + r * 1.35);
  cairo_line_to(cr, cx - r * 0.15, cy + r * 0.95);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x0B / 255.0, 0x3D / 255.0, 0x31 / 255.0);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace velkor::linux_platform

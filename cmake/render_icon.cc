// Build tool: renders the program's icon drawing into a square PNG of the given size, so that
// the window, the splash and the menus get sharp pixels at each size instead of a scaled one.
// Usage: render_icon <drawing.svg> <size> <out.png>
#include <cstdio>
#include <cstdlib>

#include <cairo.h>
#include <librsvg/rsvg.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <drawing.svg> <size> <out.png>\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size <= 0 || size > 4096) {
    std::fprintf(stderr, "render_icon: bad size %s\n", argv[2]);
    return 2;
  }
  GError* error = nullptr;
  RsvgHandle* drawing = rsvg_handle_new_from_file(argv[1], &error);
  if (drawing == nullptr) {
    std::fprintf(stderr, "render_icon: %s: %s\n", argv[1], error ? error->message : "unreadable");
    return 1;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  int rc = 0;
  if (!rsvg_handle_render_document(drawing, cr, &viewport, &error)) {
    std::fprintf(stderr, "render_icon: %s: %s\n", argv[1], error ? error->message : "not drawn");
    rc = 1;
  } else if (cairo_surface_write_to_png(surface, argv[3]) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "render_icon: cannot write %s\n", argv[3]);
    rc = 1;
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(drawing);
  return rc;
}

// The program's icon, drawn for the loading screen and the window. Internal to the desktop
// modules.
#pragma once

#include <cairo.h>

namespace velkor::desktop {

// Paints the icon into the square (x, y, size) of `cr`, leaving the state of `cr` as it was.
// It is the program's own icon (app/platform/icon.h), as the menu entries show it.
void paintAppIcon(cairo_t* cr, double x, double y, double size);

}  // namespace velkor::desktop

// What the window shares with the dialogs. Internal to platform/linux.
#pragma once

#include <gtk/gtk.h>

namespace velkor::linux_platform {

// The program's window while runUI shows it, else null. Main thread only.
GtkWindow* programWindow();
void setProgramWindow(GtkWindow* window);

}  // namespace velkor::linux_platform

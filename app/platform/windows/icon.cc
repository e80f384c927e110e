// The program's icon for the loading screen and the message boxes: made at run time from the
// PNG renderings embedded in the program (app/platform/icon.h), so that the single copied file
// carries it without a resource. The .ico resource the shell shows for the file itself belongs
// to packaging.
#include "app/platform/icon.h"

#include "app/platform/windows/desktop.h"

namespace velkor::windows_desktop {

HICON appIcon(int size) {
  // The smallest rendering at least that large, so the system only ever scales it down.
  std::string_view png;
  for (int s : kIconSizes) {
    if (s >= size) {
      png = appIconPng(s);
      break;
    }
  }
  if (png.empty()) png = appIconPng(kIconSizes[std::size(kIconSizes) - 1]);
  if (png.empty()) return nullptr;
  // An icon resource may hold a PNG as it is.
  auto* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(png.data()));
  return CreateIconFromResourceEx(bytes, static_cast<DWORD>(png.size()), TRUE, 0x00030000, size,
                                  size, LR_DEFAULTCOLOR);
}

}  // namespace velkor::windows_desktop

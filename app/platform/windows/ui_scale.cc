// Logical pixels to screen pixels from the system's DPI. GetDpiForSystem exists from Windows 10
// 1607 on: it is looked up when first needed, and without it pixels stay as they are.
#include <windows.h>

#include "app/platform/window.h"

namespace velkor {
namespace {

constexpr int kBaseDpi = 96;

int systemDpi() {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return 0;
  using DpiFunction = UINT(WINAPI*)();
  auto dpiForSystem =
      reinterpret_cast<DpiFunction>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForSystem")));
  return dpiForSystem ? static_cast<int>(dpiForSystem()) : 0;
}

}  // namespace

int uiScale(int px) {
  static const int dpi = systemDpi();
  return dpi > 0 ? px * dpi / kBaseDpi : px;
}

}  // namespace velkor

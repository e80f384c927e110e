#include "app/platform/splash.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform/window.h"
#include "app/platform/windows/desktop.h"

namespace velkor {
namespace {

// The screen's pixels inside `r`, as 0xRRGGBB, row by row.
std::vector<unsigned> capture(const RECT& r) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  std::vector<unsigned> out(static_cast<const unsigned*>(bits),
                            static_cast<const unsigned*>(bits) + static_cast<std::size_t>(w) * h);
  for (unsigned& p : out) p &= 0xFFFFFF;
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return out;
}

// The loading screen as the owner sees it: its size, colours and moving bar at sample points.
// Needs a display (Xvfb under wine); without one there is nothing to look at.
TEST(WindowsSplash, DrawnAsDesigned) {
  startSplash(kSplashOpening);
  HWND window = FindWindowW(L"VelkorWhatsAppSplash", nullptr);
  if (window == nullptr) GTEST_SKIP() << "no display for the loading screen";
  Sleep(300);
  RECT r{};
  ASSERT_TRUE(GetWindowRect(window, &r));
  const int w = uiScale(440), h = uiScale(270);
  EXPECT_EQ(r.right - r.left, w);
  EXPECT_EQ(r.bottom - r.top, h);
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - w) / 2);
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW),
            WS_EX_TOPMOST | WS_EX_TOOLWINDOW);

  auto at = [&](const std::vector<unsigned>& px, int x, int y) {
    return px[static_cast<std::size_t>(uiScale(y)) * w + uiScale(x)];
  };
  const std::vector<unsigned> first = capture(r);
  EXPECT_EQ(at(first, 5, 5), 0x0B3D31u) << "background";
  EXPECT_EQ(at(first, 220, 200), 0x0B3D31u) << "between the text and the track";
  int titleWhite = 0, textLight = 0, iconPixels = 0;
  for (int y = 104; y < 150; ++y)
    for (int x = 0; x < 440; ++x) titleWhite += at(first, x, y) == 0xFFFFFFu;
  for (int y = 152; y < 186; ++y)
    for (int x = 0; x < 440; ++x) textLight += at(first, x, y) == 0xDBE7E2u;
  for (int y = 38; y < 94; ++y)
    for (int x = 192; x < 248; ++x) iconPixels += at(first, x, y) != 0x0B3D31u;
  EXPECT_GT(titleWhite, 100) << "the program's name in white";
  EXPECT_GT(textLight, 30) << "the text in #DBE7E2";
  EXPECT_GT(iconPixels, 500) << "the icon";

  // The track from 90 to width - 90, rows 208 to 211, holds only the track and the bar, and
  // the bar moves between two looks.
  auto trackRow = [&](const std::vector<unsigned>& px) {
    std::vector<unsigned> row;
    for (int x = 90; x < 350; ++x) row.push_back(at(px, x, 209));
    return row;
  };
  const auto before = trackRow(first);
  for (unsigned p : before) EXPECT_TRUE(p == 0x1A5646u || p == 0xC9F26Bu) << std::hex << p;
  EXPECT_EQ(at(first, 89, 209), 0x0B3D31u);
  EXPECT_EQ(at(first, 350, 209), 0x0B3D31u);
  EXPECT_EQ(at(first, 200, 207), 0x0B3D31u);
  EXPECT_EQ(at(first, 200, 212), 0x0B3D31u);
  Sleep(200);
  EXPECT_NE(trackRow(capture(r)), before) << "the bar moves";

  const auto start = std::chrono::steady_clock::now();
  closeSplash();
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // Under wine on a display without a window manager, taking a window down waits 2 s for the
  // X server to say it is gone, so the screen may go a moment after closeSplash stopped
  // waiting for it.
  for (int i = 0; i < 20 && FindWindowW(L"VelkorWhatsAppSplash", nullptr) != nullptr; ++i)
    Sleep(50);
  EXPECT_EQ(FindWindowW(L"VelkorWhatsAppSplash", nullptr), nullptr);
}

}  // namespace
}  // namespace velkor

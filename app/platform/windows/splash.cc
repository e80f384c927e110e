// The loading screen: a GDI pop-up on its own thread with its own message loop, so that it goes
// on moving while the start keeps the main thread busy. Each frame is drawn into a memory
// bitmap and copied to the screen in one go, so the moving bar never flickers.
#include "app/platform/splash.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/core/version.h"
#include "app/platform/window.h"
#include "app/platform/windows/desktop.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velkor {
namespace wd = windows_desktop;

namespace {

constexpr UINT kRepaintMs = 33;
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr const wchar_t* kClassName = L"VelkorWhatsAppSplash";
constexpr COLORREF kBackground = RGB(0x0B, 0x3D, 0x31);
constexpr COLORREF kTrack = RGB(0x1A, 0x56, 0x46);
constexpr COLORREF kBar = RGB(0xC9, 0xF2, 0x6B);
constexpr COLORREF kTitle = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF kText = RGB(0xDB, 0xE7, 0xE2);

// The current text, read by the painter at each repaint. Its own lock, held only to copy it,
// so a repaint never waits for startSplash or closeSplash.
base::Mutex& textMutex() {
  static base::Mutex mu;
  return mu;
}
std::wstring& textSlot() {  // guarded by textMutex()
  static std::wstring text;
  return text;
}
std::wstring splashText() {
  base::MutexLock lock(textMutex());
  return textSlot();
}

// What one screen's thread draws with; made and destroyed on that thread.
struct Paint {
  int width = 0, height = 0;
  HICON icon = nullptr;
  HBRUSH background = nullptr, track = nullptr, bar = nullptr;
  HFONT title = nullptr, text = nullptr;
  std::chrono::steady_clock::time_point started;
};

// One running screen.
struct Screen {
  std::thread thread;
  std::atomic<HWND> window{nullptr};
  std::shared_future<void> done;
};

base::Mutex& splashMutex() {
  static base::Mutex mu;
  return mu;
}

// The screen up now, and one taken down whose thread still has to be joined. Guarded by
// splashMutex(); a function-local static cannot carry the annotation.
struct Slots {
  std::unique_ptr<Screen> current;
  std::unique_ptr<Screen> leaving;
  ~Slots() {
    for (auto* s : {&current, &leaving}) {
      if (*s && (*s)->thread.joinable()) {
        if (HWND w = (*s)->window.load()) PostMessageW(w, WM_CLOSE, 0, 0);
        (*s)->thread.join();
      }
    }
  }
};
Slots& slots() {
  static Slots s;
  return s;
}

void fill(HDC dc, int left, int top, int right, int bottom, HBRUSH brush) {
  RECT r{left, top, right, bottom};
  FillRect(dc, &r, brush);
}

// A single line centred in the band from `top` to `bottom`, read right to left.
void drawLine(HDC dc, const std::wstring& text, HFONT font, COLORREF color, int width, int top,
              int bottom) {
  SelectObject(dc, font);
  SetTextColor(dc, color);
  RECT band{0, top, width, bottom};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &band,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_RTLREADING);
}

void draw(HDC dc, const Paint& p) {
  fill(dc, 0, 0, p.width, p.height, p.background);
  const int iconSize = uiScale(56);
  if (p.icon != nullptr)
    DrawIconEx(dc, (p.width - iconSize) / 2, uiScale(38), p.icon, iconSize, iconSize, 0,
               nullptr, DI_NORMAL);
  SetBkMode(dc, TRANSPARENT);
  drawLine(dc, wd::wide(kAppTitle), p.title, kTitle, p.width, uiScale(104), uiScale(150));
  drawLine(dc, splashText(), p.text, kText, p.width, uiScale(152), uiScale(186));

  const int left = uiScale(90);
  const int right = p.width - uiScale(90);
  const int top = uiScale(208);
  const int bottom = uiScale(212);
  fill(dc, left, top, right, bottom, p.track);
  // A bar 30 % of the track long slides left to right at one pixel per 4 ms and comes back
  // once it has left the track.
  const int span = right - left;
  if (span <= 0) return;
  const int seg = span * 3 / 10;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - p.started)
                      .count();
  const int pos = static_cast<int>((ms / 4) % (span + seg));
  const int barRight = std::min(left + pos, right);
  const int barLeft = std::max(left + pos - seg, left);
  if (barRight > barLeft) fill(dc, barLeft, top, barRight, bottom, p.bar);
}

void paint(HWND window, const Paint& p) {
  PAINTSTRUCT ps;
  HDC screen = BeginPaint(window, &ps);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, p.width, p.height);
  if (memory != nullptr && bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    HGDIOBJ oldFont = GetCurrentObject(memory, OBJ_FONT);
    draw(memory, p);
    BitBlt(screen, 0, 0, p.width, p.height, memory, 0, 0, SRCCOPY);
    SelectObject(memory, oldFont);
    SelectObject(memory, old);
  } else {
    draw(screen, p);  // unbuffered rather than blank
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memory != nullptr) DeleteDC(memory);
  EndPaint(window, &ps);
}

LRESULT CALLBACK splashProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case WM_TIMER:
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      if (auto* p = reinterpret_cast<const Paint*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        paint(window, *p);
        return 0;
      }
      break;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wp, lp);
}

HFONT makeFont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

void runScreen(Screen& screen, std::promise<void>& ready, std::promise<void>& done) {
  Paint p;
  p.width = uiScale(440);
  p.height = uiScale(270);
  p.icon = wd::appIcon(uiScale(56));
  p.background = CreateSolidBrush(kBackground);
  p.track = CreateSolidBrush(kTrack);
  p.bar = CreateSolidBrush(kBar);
  p.title = makeFont(uiScale(26), FW_BOLD);
  p.text = makeFont(uiScale(15), FW_NORMAL);
  p.started = std::chrono::steady_clock::now();

  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = splashProc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32514));  // IDC_WAIT, whatever UNICODE says
  wc.lpszClassName = kClassName;
  // A second screen in this process finds the class already there.
  const bool registered =
      RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  HWND window = nullptr;
  DWORD error = 0;
  if (registered) {
    const int x = (GetSystemMetrics(SM_CXSCREEN) - p.width) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - p.height) / 2;
    window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClassName,
                             wd::wide(kAppTitle).c_str(), WS_POPUP | WS_VISIBLE, x, y, p.width,
                             p.height, nullptr, nullptr, module, nullptr);
  }
  if (window == nullptr) error = GetLastError();
  if (window != nullptr) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&p));
    screen.window = window;
  }
  ready.set_value();
  if (window == nullptr) {
    base::logf("loading screen: {}",
               error != 0 ? wd::errorText(error) : std::string("no window could be made"));
  } else {
    InvalidateRect(window, nullptr, FALSE);
    SetTimer(window, 1, kRepaintMs, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(p.background), static_cast<HGDIOBJ>(p.track),
                    static_cast<HGDIOBJ>(p.bar), static_cast<HGDIOBJ>(p.title),
                    static_cast<HGDIOBJ>(p.text)}) {
    if (o != nullptr) DeleteObject(o);
  }
  if (p.icon != nullptr) DestroyIcon(p.icon);
  done.set_value();
}

}  // namespace

void startSplash(std::string_view text) {
  {
    base::MutexLock lock(textMutex());
    textSlot() = wd::wide(text);
  }
  if (wd::headless()) return;

  std::future<void> ready;
  {
    base::MutexLock lock(splashMutex());
    Slots& s = slots();
    if (s.current) return;  // the new text shows at the next repaint
    if (s.leaving && s.leaving->thread.joinable()) s.leaving->thread.join();
    s.leaving.reset();
    auto screen = std::make_unique<Screen>();
    auto readyPromise = std::make_shared<std::promise<void>>();
    auto donePromise = std::make_shared<std::promise<void>>();
    ready = readyPromise->get_future();
    screen->done = donePromise->get_future().share();
    Screen* raw = screen.get();
    screen->thread = std::thread([raw, readyPromise, donePromise] {
      runScreen(*raw, *readyPromise, *donePromise);
    });
    s.current = std::move(screen);
  }
  ready.wait();
}

void closeSplash() {
  std::shared_future<void> done;
  {
    base::MutexLock lock(splashMutex());
    Slots& s = slots();
    if (!s.current) return;
    done = s.current->done;
    // The window belongs to the screen's thread: it is asked to close, never destroyed here.
    if (HWND w = s.current->window.load()) PostMessageW(w, WM_CLOSE, 0, 0);
    if (s.leaving && s.leaving->thread.joinable()) s.leaving->thread.join();
    s.leaving = std::move(s.current);
  }
  if (done.wait_for(kCloseWait) != std::future_status::ready) {
    base::logf("loading screen: still up after {} s", kCloseWait.count());
    return;
  }
  base::MutexLock lock(splashMutex());
  Slots& s = slots();
  if (s.leaving && s.leaving->thread.joinable()) s.leaving->thread.join();
  s.leaving.reset();
}

}  // namespace velkor

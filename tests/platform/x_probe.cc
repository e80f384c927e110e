// x_probe: what the desktop tests ask the X server, and the owner's hand on it. Tests only.
//
//   x_probe list                 top-level windows, bottom to top of the stack, one a line:
//                                "<id> <viewable 0|1> <override 0|1> <x> <y> <w> <h> <type> <name>"
//   x_probe focus                the top-level window holding the input focus (0 for none)
//   x_probe shot FILE[@X,Y,W,H] X,Y...
//                                saves the screen (or the part given) as a PNG and prints
//                                "#rrggbb" at each point of the screen
//   x_probe lower ID             puts the window at the bottom and the focus on the root
//   x_probe close ID             asks the window to close, as a title bar's close button does
//   x_probe key ID KEYSYM        focuses the window and presses and releases the key (XTest)
//   x_probe cover MS             a plain window "cover" above the others for MS milliseconds
//   x_probe dpi N                announces N dots per inch to new clients (0: announces none)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

namespace {

Display* display = nullptr;

std::string textProperty(Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 1024, False, type,
                         &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    if (format == 32 && count > 0) {
      char* atomName = XGetAtomName(display, reinterpret_cast<Atom*>(data)[0]);
      if (atomName != nullptr) {
        out = atomName;
        XFree(atomName);
      }
    }
    XFree(data);
  }
  return out;
}

std::vector<Window> topLevels() {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, root, &root, &parent, &children, &count) && children != nullptr) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

Window topLevelOf(Window w) {
  Window root = DefaultRootWindow(display);
  while (w != None && w != PointerRoot && w != root) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &r, &parent, &children, &count)) return None;
    if (children != nullptr) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return None;
}

int list() {
  for (Window w : topLevels()) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a)) continue;
    std::string name = textProperty(w, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False));
    if (name.empty()) name = textProperty(w, "WM_NAME", XA_STRING);
    std::string type = textProperty(w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    std::printf("%lu %d %d %d %d %d %d %s %s\n", w, a.map_state == IsViewable ? 1 : 0,
                a.override_redirect ? 1 : 0, a.x, a.y, a.width, a.height,
                type.empty() ? "-" : type.c_str(), name.c_str());
  }
  return 0;
}

int focus() {
  Window w = None;
  int revert = 0;
  XGetInputFocus(display, &w, &revert);
  std::printf("%lu\n", topLevelOf(w));
  return 0;
}

int shot(std::string file, int argc, char** points) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes a;
  XGetWindowAttributes(display, root, &a);
  int left = 0, top = 0, width = a.width, height = a.height;
  if (auto at = file.rfind('@'); at != std::string::npos) {
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(file.c_str() + at + 1, "%d,%d,%d,%d", &x, &y, &w, &h) == 4 && x >= 0 &&
        y >= 0 && w > 0 && h > 0 && x + w <= a.width && y + h <= a.height) {
      left = x, top = y, width = w, height = h;
    }
    file.resize(at);
  }
  XImage* image = XGetImage(display, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (image == nullptr) return 1;
  auto rgb = [&](int x, int y) {
    unsigned long p = XGetPixel(image, x, y);
    return std::array<unsigned char, 3>{static_cast<unsigned char>((p >> 16) & 0xFF),
                                        static_cast<unsigned char>((p >> 8) & 0xFF),
                                        static_cast<unsigned char>(p & 0xFF)};
  };
  if (FILE* out = std::fopen(file.c_str(), "wb")) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, out);
      png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_write_info(png, info);
      std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          auto c = rgb(left + x, top + y);
          std::memcpy(&row[static_cast<std::size_t>(x) * 3], c.data(), 3);
        }
        png_write_row(png, row.data());
      }
      png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
  }
  for (int i = 0; i < argc; ++i) {
    int x = 0, y = 0;
    if (std::sscanf(points[i], "%d,%d", &x, &y) != 2 || x < 0 || y < 0 || x >= a.width ||
        y >= a.height) {
      std::printf("-\n");
      continue;
    }
    auto c = rgb(x, y);
    std::printf("#%02x%02x%02x\n", c[0], c[1], c[2]);
  }
  XDestroyImage(image);
  return 0;
}

int lower(Window w) {
  XLowerWindow(display, w);
  XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
  return 0;
}

int close(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, w, False, NoEventMask, &e);
  return 0;
}

// `names` is one key or a chord such as "Alt_L+y": pressed in order, released in reverse.
int key(Window w, const std::string& names) {
  std::vector<KeyCode> codes;
  for (std::size_t start = 0; start <= names.size();) {
    std::size_t end = names.find('+', start);
    if (end == std::string::npos) end = names.size();
    KeySym sym = XStringToKeysym(names.substr(start, end - start).c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) return 2;
    codes.push_back(code);
    start = end + 1;
  }
  XSetInputFocus(display, w, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, 0);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    XTestFakeKeyEvent(display, *it, False, 0);
  return 0;
}

// A plain window named "cover" on top of the others for `ms` milliseconds.
int cover(int ms) {
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 2560, 1600, 0, 0,
                                 0x808080);
  XStoreName(display, w, "cover");
  XMapRaised(display, w);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

int dpi(int n) {
  Window root = DefaultRootWindow(display);
  Atom resources = XInternAtom(display, "RESOURCE_MANAGER", False);
  if (n <= 0) {
    XDeleteProperty(display, root, resources);
    return 0;
  }
  std::string text = "Xft.dpi:\t" + std::to_string(n) + "\n";
  XChangeProperty(display, root, resources, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  return 0;
}

// Windows come and go while they are looked at: a window gone since the list was taken is
// simply skipped, instead of ending the probe as Xlib's default handler would.
int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_probe: no display\n");
    return 3;
  }
  XSetErrorHandler(ignoreError);
  std::string command = argv[1];
  auto id = [&](int i) { return argc > i ? std::strtoul(argv[i], nullptr, 10) : 0UL; };
  int rc = 2;
  if (command == "list") rc = list();
  else if (command == "focus") rc = focus();
  else if (command == "shot" && argc > 2) rc = shot(argv[2], argc - 3, argv + 3);
  else if (command == "lower" && argc > 2) rc = lower(id(2));
  else if (command == "close" && argc > 2) rc = close(id(2));
  else if (command == "key" && argc > 3) rc = key(id(2), argv[3]);
  else if (command == "cover" && argc > 2) rc = cover(std::atoi(argv[2]));
  else if (command == "dpi" && argc > 2) rc = dpi(std::atoi(argv[2]));
  XSync(display, False);
  XCloseDisplay(display);
  return rc;
}

// The real program with a display (an Xvfb server, started by ctest through xvfb-run): the
// loading screen, the window's reveal, a second start, the close question and the links the
// page may open. The X server is read and driven through tests/platform/x_probe.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "tests/program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using Clock = std::chrono::steady_clock;

struct XWindow {
  unsigned long id = 0;
  bool viewable = false;
  bool overrideRedirect = false;
  int x = 0, y = 0, width = 0, height = 0;
  std::string type, name;
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string probe(const std::string& args) { return run(std::string(VELKOR_X_PROBE) + " " + args); }

// Viewable top-level windows, bottom of the stack first.
std::vector<XWindow> shownWindows() {
  std::vector<XWindow> out;
  std::istringstream lines(probe("list"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    XWindow w;
    int viewable = 0, override = 0;
    if (!(f >> w.id >> viewable >> override >> w.x >> w.y >> w.width >> w.height >> w.type))
      continue;
    std::getline(f >> std::ws, w.name);
    w.viewable = viewable == 1;
    w.overrideRedirect = override == 1;
    if (w.viewable) out.push_back(w);
  }
  return out;
}

enum class Kind { kSplash, kWindow, kDialog };

std::optional<XWindow> shown(Kind kind) {
  for (const XWindow& w : shownWindows()) {
    if (w.name != "Velkor WhatsApp") continue;
    const bool normal = !w.overrideRedirect && w.type == "_NET_WM_WINDOW_TYPE_NORMAL";
    bool match = kind == Kind::kSplash   ? w.overrideRedirect
                 : kind == Kind::kDialog ? w.type == "_NET_WM_WINDOW_TYPE_DIALOG"
                                         : normal;
    if (match) return w;
  }
  return std::nullopt;
}

std::optional<XWindow> waitShown(Kind kind, std::chrono::milliseconds timeout) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (auto w = shown(kind)) return w;
  return std::nullopt;
}

bool waitShownNamed(const std::string& name, std::chrono::milliseconds timeout) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms))
    for (const XWindow& w : shownWindows())
      if (w.name == name) return true;
  return false;
}

bool waitGone(Kind kind, std::chrono::milliseconds timeout) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (!shown(kind)) return true;
  return false;
}

std::filesystem::path shotPath(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(VELKOR_BUILD_DIR) / "desktop-screenshots";
  std::filesystem::create_directories(dir);
  return dir / (name + ".png");
}

// Saves the screen and returns the colour at each point.
std::vector<std::string> screenshot(const std::string& name,
                                    const std::vector<std::pair<int, int>>& points,
                                    std::optional<XWindow> region = std::nullopt) {
  std::string args = "shot " + shotPath(name).string();
  if (region)
    args += "@" + std::to_string(region->x) + "," + std::to_string(region->y) + "," +
            std::to_string(region->width) + "," + std::to_string(region->height);
  for (auto [x, y] : points) args += " " + std::to_string(x) + "," + std::to_string(y);
  std::vector<std::string> out;
  std::istringstream lines(probe(args));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

int channel(const std::string& hex, int i) {
  return std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16);
}
bool near(const std::string& got, const std::string& want, int slack) {
  if (got.size() != 7 || got[0] != '#') return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs(channel(got, i) - channel(want, i)) > slack) return false;
  return true;
}

long residentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The processes `pid` started (the web view's own), with their names.
std::vector<std::pair<int, std::string>> childrenOf(int pid) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    auto open = line.find('(');
    if (ppid == pid) out.emplace_back(std::stoi(name), line.substr(open + 1, close - open - 1));
  }
  return out;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server (run through xvfb-run)";
    probe("dpi 0");
    configure(program_);
  }
  void TearDown() override {
    if (std::getenv("DISPLAY") != nullptr) probe("dpi 0");
  }

  void configure(Program& p) {
    p.env().erase("VELKOR_HEADLESS");
    p.env()["DISPLAY"] = std::getenv("DISPLAY");
    if (const char* auth = std::getenv("XAUTHORITY")) p.env()["XAUTHORITY"] = auth;
    // WebKit's own sandbox cannot start as root in a container; tests only.
    p.env()["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    p.env()["LIBGL_ALWAYS_SOFTWARE"] = "1";
    p.env()["NO_AT_BRIDGE"] = "1";
    if (const char* lsan = std::getenv("LSAN_OPTIONS")) p.env()["LSAN_OPTIONS"] = lsan;
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's sanitizer runtime misreads some dynamic TLS blocks of libraries loaded after
    // the start (GTK and WebKitGTK, through the desktop modules), and the leak check at exit
    // then crashes on the range it recorded. Those blocks are left untracked.
    std::string asan = p.env()["ASAN_OPTIONS"];
    p.env()["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "intercept_tls_get_addr=0";
#endif
  }

  // A page of our own instead of the program's, as a data: address.
  void showPage(const std::string& html) {
    program_.env()["VELKOR_TEST_WINDOW_URL"] = "data:text/html;charset=utf-8," + html;
  }

  // The assistant is on from the start, as the owner left it.
  void switchAssistantOn() {
    std::filesystem::create_directories(program_.dataDir());
    ASSERT_TRUE(base::writeFileAtomic(
        program_.dataDir() / "config.json",
        R"({"geminiKey":"","model":"","store":{"name":"","instructions":"","catalog":"",)"
        R"("collect":"","lessons":""},"enabled":true,"accountsOff":[],"installId":""})"));
  }

  void closeAndExpectExit(const XWindow& window) {
    probe("close " + std::to_string(window.id));
    EXPECT_EQ(program_.wait(30s), 0) << program_.stderrText();
  }

  TempDir home_;
  Program program_{home_.path()};
};

struct ScaleCase {
  int dpi;  // 0: the desktop announces none
  int splashWidth, splashHeight, windowWidth, windowHeight;
};

class DesktopScale : public Desktop, public ::testing::WithParamInterface<ScaleCase> {};

// The loading screen as drawn, then the window once the page reports, at the size of the screen's
// resolution and centred on it (Xvfb has no window manager to maximise it).
TEST_P(DesktopScale, SplashThenWindowRevealedWhenThePageReports) {
  const ScaleCase c = GetParam();
  if (c.dpi > 0) probe("dpi " + std::to_string(c.dpi));
  program_.env()["VELKOR_TEST_REVEAL_MS"] = "120000";  // only the page's report reveals it
  // The page reports late, so that the loading screen can be looked at.
  showPage("<script>setTimeout(() => window.appReady(), 6000)</script><p>late</p>");
  program_.start();

  auto splash = waitShown(Kind::kSplash, 30s);
  ASSERT_TRUE(splash) << program_.stderrText();
  EXPECT_EQ(splash->width, c.splashWidth);
  EXPECT_EQ(splash->height, c.splashHeight);
  EXPECT_EQ(splash->x, (2560 - c.splashWidth) / 2);
  EXPECT_EQ(splash->y, (1600 - c.splashHeight) / 2);

  auto scaled = [&](int px) { return c.dpi > 0 ? px * c.dpi / 96 : px; };
  const int x0 = splash->x, y0 = splash->y, w = splash->width;
  std::vector<std::pair<int, int>> points = {
      {x0 + 3, y0 + 3},                                     // background
      {x0 + w / 2, y0 + scaled(38) + scaled(17)},  // the icon's speech bubble, above its check
      {x0 + scaled(90) - 2, y0 + scaled(210)},              // just left of the track
  };
  const int trackLeft = scaled(90), trackRight = w - scaled(90);
  for (int i = 0; i < 12; ++i)
    points.emplace_back(x0 + trackLeft + (trackRight - trackLeft) * i / 12 + 1, y0 + scaled(209));
  const int textRow = static_cast<int>(points.size());
  for (int x = scaled(60); x < w - scaled(60); ++x) points.emplace_back(x0 + x, y0 + scaled(127));
  const int subRow = static_cast<int>(points.size());
  for (int x = scaled(60); x < w - scaled(60); ++x) points.emplace_back(x0 + x, y0 + scaled(169));

  // The window is mapped an instant before its first frame is drawn.
  std::vector<std::string> colours;
  for (auto end = Clock::now() + 5s; Clock::now() < end;) {
    colours = screenshot("splash-" + std::to_string(c.dpi), points, splash);
    if (colours.size() > 1 && colours[1] != "#0b3d31") break;
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_EQ(colours.size(), points.size());
  EXPECT_EQ(colours[0], "#0b3d31");
  EXPECT_EQ(colours[1], "#c9f26b");
  EXPECT_EQ(colours[2], "#0b3d31");
  int track = 0;
  for (int i = 3; i < textRow; ++i) {
    EXPECT_TRUE(colours[i] == "#1a5646" || colours[i] == "#c9f26b") << i << " " << colours[i];
    track += colours[i] == "#1a5646";
  }
  EXPECT_GT(track, 0) << "the bar covers 30 % of the track, never all of it";
  auto any = [&](int from, int to, const std::string& want, int slack) {
    for (int i = from; i < to; ++i)
      if (near(colours[i], want, slack)) return true;
    return false;
  };
  EXPECT_TRUE(any(textRow, subRow, "#ffffff", 0)) << "the title in white";
  EXPECT_TRUE(any(subRow, static_cast<int>(colours.size()), "#dbe7e2", 8)) << "the text in #DBE7E2";

  // The bar moves: a later frame has it elsewhere.
  std::vector<std::pair<int, int>> track1(points.begin() + 3, points.begin() + textRow);
  std::vector<std::string> first(colours.begin() + 3, colours.begin() + textRow), later;
  for (int i = 0; i < 20 && (later.empty() || later == first); ++i) {
    std::this_thread::sleep_for(50ms);
    if (!shown(Kind::kSplash)) break;
    later = screenshot("splash-later", track1, splash);
  }
  if (shown(Kind::kSplash)) {
    EXPECT_NE(later, first);
  }

  auto window = waitShown(Kind::kWindow, 90s);
  ASSERT_TRUE(window) << program_.stderrText();
  EXPECT_EQ(window->width, c.windowWidth);
  EXPECT_EQ(window->height, c.windowHeight);
  EXPECT_EQ(window->x, (2560 - c.windowWidth) / 2);
  EXPECT_EQ(window->y, (1600 - c.windowHeight) / 2);
  EXPECT_TRUE(waitGone(Kind::kSplash, 2s)) << "the loading screen goes with the reveal";
  closeAndExpectExit(*window);  // the assistant is off: no question
}

INSTANTIATE_TEST_SUITE_P(Dpi, DesktopScale,
                         ::testing::Values(ScaleCase{0, 440, 270, 1180, 820},
                                           ScaleCase{144, 660, 405, 1770, 1230}));

// The program's own page reports through the injected bridge once it has drawn itself.
TEST_F(Desktop, TheProgramsPageRevealsTheWindow) {
  program_.env()["VELKOR_TEST_REVEAL_MS"] = "120000";
  const auto started = Clock::now();
  program_.start();
  auto window = waitShown(Kind::kWindow, 90s);
  ASSERT_TRUE(window) << program_.stderrText();
  const auto revealed = Clock::now();
  EXPECT_TRUE(waitGone(Kind::kSplash, 2s)) << "the loading screen goes with the reveal";
  std::this_thread::sleep_for(1500ms);  // let the page settle for the picture
  screenshot("window", {}, window);

  std::ostringstream figures;
  figures << "revealed after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(revealed - started).count()
          << " ms; resident: program " << residentKb(program_.pid()) / 1024 << " MB";
  for (auto [pid, name] : childrenOf(program_.pid()))
    figures << ", " << name << " " << residentKb(pid) / 1024 << " MB";
  RecordProperty("figures", figures.str());
  std::printf("%s\n", figures.str().c_str());
  closeAndExpectExit(*window);
}

// A page that never reports still gets its window, once the (shortened) wait is over.
TEST_F(Desktop, PageThatNeverReportsIsRevealedAfterTheWait) {
  showPage("<p>no report</p>");
  program_.env()["VELKOR_TEST_REVEAL_MS"] = "3000";
  const auto started = Clock::now();
  program_.start();
  auto window = waitShown(Kind::kWindow, 60s);
  ASSERT_TRUE(window) << program_.stderrText();
  EXPECT_GE(Clock::now() - started, 3s);
  closeAndExpectExit(*window);
}

// openExternal hands only https addresses to the browser; everything else is dropped.
TEST_F(Desktop, OpenExternalOpensOnlyHttpsAddresses) {
  auto bin = home_.path() / "bin";
  auto record = home_.path() / "opened.txt";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(base::writeFileAtomic(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> " +
                                                          record.string() + "\n"));
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  program_.env()["PATH"] = bin.string() + ":/usr/bin:/bin";
  // In order: whatever was opened before the last address was asked for before it too.
  showPage(
      "<script>"
      "for (const u of ['http://a.example/x', 'ftp://f.example/x', 'HTTPS://c.example/x',"
      " 'javascript:alert(1)', 'https:/', ' https://d.example/', 'https://b.example/ok'])"
      " window.openExternal(u);"
      "window.appReady();"
      "</script>");
  program_.start();
  auto window = waitShown(Kind::kWindow, 60s);
  ASSERT_TRUE(window) << program_.stderrText();
  std::string opened;
  for (auto end = Clock::now() + 10s; Clock::now() < end && opened.empty();) {
    std::this_thread::sleep_for(50ms);
    opened = base::readFile(record).value_or("");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::readFile(record).value_or(""), "https://b.example/ok\n");
  closeAndExpectExit(*window);
}

// A second start raises the running window and ends at once.
TEST_F(Desktop, SecondStartRaisesTheWindow) {
  showPage("<script>window.appReady()</script><p>first</p>");
  program_.start();
  auto window = waitShown(Kind::kWindow, 60s);
  ASSERT_TRUE(window) << program_.stderrText();
  std::this_thread::sleep_for(1s);  // the reveal's own raise and focus are done
  // Another program's window on top of it, and the focus elsewhere.
  run(std::string(VELKOR_X_PROBE) + " cover 30000 >/dev/null 2>&1 &");
  ASSERT_TRUE(waitShownNamed("cover", 10s));
  probe("lower " + std::to_string(window->id));
  auto before = shownWindows();
  ASSERT_FALSE(before.empty());
  EXPECT_NE(before.back().id, window->id);
  EXPECT_NE(probe("focus"), std::to_string(window->id) + "\n");

  Program second(home_.path());
  configure(second);
  second.start();
  EXPECT_EQ(second.wait(30s), 0) << second.stderrText();
  bool raised = false;
  for (auto end = Clock::now() + 10s; Clock::now() < end && !raised;) {
    std::this_thread::sleep_for(50ms);
    auto now = shownWindows();
    raised = !now.empty() && now.back().id == window->id &&
             probe("focus") == std::to_string(window->id) + "\n";
  }
  EXPECT_TRUE(raised) << "on top of the others and focused";
  closeAndExpectExit(*window);
}

// Closing while the assistant is on asks first: No (the default button) keeps the window, Yes
// ends the program.
TEST_F(Desktop, ClosingWithTheAssistantOnAsksFirst) {
  switchAssistantOn();
  showPage("<script>window.appReady()</script><p>on</p>");
  program_.start();
  auto window = waitShown(Kind::kWindow, 60s);
  ASSERT_TRUE(window) << program_.stderrText();

  probe("close " + std::to_string(window->id));
  auto dialog = waitShown(Kind::kDialog, 10s);
  ASSERT_TRUE(dialog) << "the question is asked";
  std::this_thread::sleep_for(500ms);
  screenshot("close-question", {}, dialog);
  probe("key " + std::to_string(dialog->id) + " Return");  // the default button
  EXPECT_TRUE(waitGone(Kind::kDialog, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(shown(Kind::kWindow)) << "No keeps the window";
  EXPECT_FALSE(program_.wait(0ms));

  probe("close " + std::to_string(window->id));
  dialog = waitShown(Kind::kDialog, 10s);
  ASSERT_TRUE(dialog);
  probe("key " + std::to_string(dialog->id) + " Alt_L+y");
  EXPECT_EQ(program_.wait(30s), 0) << "Yes ends the program";
}

// A start that installs nothing says from its first frame that the program is opening. One
// that waits for the running copy to let go of the lock (as after an update) keeps its loading
// screen up long enough to be read: its text is the running copy's, drawn the same way.
TEST_F(Desktop, LoadingScreenSaysOpeningWhenNothingIsInstalled) {
  program_.env()["VELKOR_TEST_REVEAL_MS"] = "120000";
  showPage("<script>setTimeout(() => window.appReady(), 3000)</script><p>late</p>");
  // The text's row of the loading screen, once its text is drawn.
  auto textRow = [](const std::string& name, const XWindow& splash) {
    std::vector<std::pair<int, int>> row;
    for (int x = 60; x < splash.width - 60; ++x) row.emplace_back(splash.x + x, splash.y + 169);
    std::vector<std::string> colours;
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(30ms)) {
      colours = screenshot(name, row, splash);
      if (std::any_of(colours.begin(), colours.end(),
                      [](const std::string& c) { return near(c, "#dbe7e2", 8); }))
        break;
    }
    return colours;
  };
  program_.start();
  auto splash = waitShown(Kind::kSplash, 30s);
  ASSERT_TRUE(splash) << program_.stderrText();
  const std::vector<std::string> opening = textRow("splash-opening", *splash);
  auto window = waitShown(Kind::kWindow, 60s);
  ASSERT_TRUE(window) << program_.stderrText();
  ASSERT_TRUE(waitGone(Kind::kSplash, 5s));

  Program second(home_.path());
  configure(second);
  second.start({"--updated"});
  auto waiting = waitShown(Kind::kSplash, 30s);
  ASSERT_TRUE(waiting) << second.stderrText();
  EXPECT_EQ(textRow("splash-waiting", *waiting), opening);
  second.signal(Signal::kKill);
  closeAndExpectExit(*window);
}

// Without WebKitGTK the program tells the owner which package to install (a message box while
// GTK is there; standard error and the log when GTK is missing too) and ends without a crash. A
// library that fails to load stands in for the missing one.
TEST_F(Desktop, MissingWebViewIsToldAndTheProgramEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> unloadable;
    bool dialog;
  } cases[] = {
      {"without WebKitGTK", {"libwebkit2gtk-4.1.so.0"}, true},
      {"without GTK either", {"libwebkit2gtk-4.1.so.0", "libgtk-3.so.0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto stubs = home.path() / "stubs";
    std::filesystem::create_directories(stubs);
    for (const std::string& library : c.unloadable)
      ASSERT_TRUE(base::writeFileAtomic(stubs / library, "not a library\n"));
    Program app(home.path());
    configure(app);
    app.env()["LD_LIBRARY_PATH"] = stubs.string();
    app.start();
    if (c.dialog) {
      auto dialog = waitShown(Kind::kDialog, 60s);
      ASSERT_TRUE(dialog) << app.stderrText();
      std::this_thread::sleep_for(500ms);
      screenshot("webview-missing", {}, dialog);
      probe("key " + std::to_string(dialog->id) + " Return");
    }
    EXPECT_EQ(app.wait(60s), 0) << app.stderrText();
    const std::string told = app.stderrText();
    const std::string log = base::readFile(app.dataDir() / "velkor.log").value_or("");
    EXPECT_NE(log.find("WebKitGTK is missing"), std::string::npos) << log;
    EXPECT_EQ(told.find("libwebkit2gtk-4.1-0") != std::string::npos, !c.dialog) << told;
    EXPECT_EQ(log.find("libwebkit2gtk-4.1-0") != std::string::npos, !c.dialog) << log;
    EXPECT_FALSE(shown(Kind::kWindow));
  }
}

// The libraries that only a window, a loading screen or a message box needs.
constexpr const char* kDesktopLibraries[] = {"libgtk-3.", "libgdk-3.", "libwebkit2gtk",
                                             "libjavascriptcoregtk", "libcairo.", "libpango",
                                             "libX11."};

std::vector<std::string> mappedDesktopLibraries(int pid) {
  std::vector<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::string file = line.substr(line.rfind('/') == std::string::npos
                                             ? line.size()
                                             : line.rfind('/') + 1);
    for (const char* library : kDesktopLibraries)
      if (file.starts_with(library) && std::find(out.begin(), out.end(), file) == out.end())
        out.push_back(file);
  }
  return out;
}

// A run without a window maps none of them: they are loaded only to show something.
TEST(DesktopNoDisplay, HeadlessRunMapsNoDesktopLibrary) {
  struct Case {
    const char* name;
    bool headless;
    bool display;
  } cases[] = {{"headless with a display", true, true}, {"no display", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Program app(home.path());
    if (!c.headless) app.env().erase("VELKOR_HEADLESS");
    if (c.display && std::getenv("DISPLAY") != nullptr) app.env()["DISPLAY"] = std::getenv("DISPLAY");
    if (!c.display) app.env().erase("DISPLAY");
    app.start();
    ASSERT_TRUE(app.waitRunning(30s)) << app.stderrText();
    std::vector<std::string> mapped = mappedDesktopLibraries(app.pid());
    EXPECT_TRUE(mapped.empty()) << fmt::format("{}", fmt::join(mapped, ", "));
    app.signal(Signal::kTerminate);
    EXPECT_EQ(app.wait(20s), 0);
  }
}

// Without a display the program says so and serves the page headless.
TEST(DesktopNoDisplay, SaysSoAndRunsHeadless) {
  TempDir home;
  Program app(home.path());
  app.env().erase("VELKOR_HEADLESS");
  app.env().erase("DISPLAY");
  app.start();
  ASSERT_TRUE(app.waitRunning(30s)) << app.stderrText();
  EXPECT_NE(app.stderrText().find("no display"), std::string::npos) << app.stderrText();
  app.signal(Signal::kTerminate);
  EXPECT_EQ(app.wait(20s), 0);
}

}  // namespace
}  // namespace velkor::testing

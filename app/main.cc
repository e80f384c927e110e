// The program's entry: the start sequence, the background tasks, the local HTTP server and
// the window. At the end the server stops, the background tasks are ended and joined, and the
// program returns: every change was saved when it was made, so nothing is saved at exit.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/core/version.h"
#include "app/http/routes.h"
#include "app/http/server.h"
#include "app/platform/dialog.h"
#include "app/platform/paths.h"
#include "app/platform/window.h"
#include "app/start.h"
#include "base/files.h"
#include "base/log.h"

namespace velkor {
namespace {

constexpr std::string_view kCouldNotStart = "Could not start: ";
constexpr std::string_view kCouldNotRead =
    "تعذّرت قراءة بيانات البرنامج المحفوظة، فلم يبدأ ولم يُغيَّر أي ملف. تأكد أن مجلد البيانات "
    "يسمح بالقراءة ثم أعد تشغيل البرنامج.\n\n";

// The port of the last run, kept in the data folder. The page keeps the owner's unsent work and
// its two flags in the browser's storage, which belongs to the page's address: the same port
// from run to run keeps them. Any free port serves when that one is taken.
std::filesystem::path portPath() { return dataDir() / "port"; }

int listenLocal(HttpServer& server) {
  if (auto saved = base::readFile(portPath())) {
    int previous = 0;
    auto [end, ec] = std::from_chars(saved->data(), saved->data() + saved->size(), previous);
    if (ec == std::errc() && end == saved->data() + saved->size() && previous > 1023 &&
        previous < 65536) {
      if (auto port = server.listen("127.0.0.1", previous)) return *port;
    }
  }
  auto port = server.listen("127.0.0.1", 0);
  if (!port) {
    base::logf("could not listen on 127.0.0.1: {}", port.error().text());
    return -1;
  }
  (void)base::writeFileAtomic(portPath(), std::to_string(*port));
  return *port;
}

int run(int argc, char** argv) {
  auto start = startProgram(argc, argv);
  if (!start) {
    ask(std::string(kCouldNotStart) + start.error().text(), AskButtons::kOK, AskIcon::kWarning);
    return 1;
  }

  HttpServer server;
  int port = listenLocal(server);
  if (port <= 0) {
    showRunningInstance("http://" + start->address + "/");
    return 0;
  }
  std::string listenPort = std::to_string(port);
  std::string address = "http://127.0.0.1:" + listenPort + "/";
  if (!start->token.empty()) address += "?t=" + start->token;

  // Opening the program while it runs is the owner's way back to a working page: a tab left
  // from an earlier run holds a session the guard no longer knows, and only the first-load
  // address of this run makes a new one. Without the program's window (which raises itself
  // instead) it is announced again, and opened in the browser when there is a desktop for it.
  onShowRequest([address] {
    base::logf("Velkor WhatsApp was asked to show its window");
    std::string line = fmt::format("{} is running at {}\n", kAppTitle, address);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const char* headless = std::getenv("VELKOR_HEADLESS");
    if (!(headless && std::string_view(headless) == "1")) openInBrowser(address);
  });

  auto options = appOptionsFromEnv();
  if (!options) {
    ask(std::string(kCouldNotStart) + options.error().text(), AskButtons::kOK, AskIcon::kWarning);
    return 1;
  }
  auto created = App::NewApp(dataDir(), std::move(*options));
  if (!created) {
    ask(std::string(kCouldNotRead) + created.error().text(), AskButtons::kOK, AskIcon::kWarning);
    return 1;
  }
  App& app = **created;
  for (const std::string& problem : app.core().startProblems())
    ask(problem, AskButtons::kOK, AskIcon::kWarning);
  app.setAccess(start->token, listenPort);

  app.start();
  // Connections that came while the app was being built wait in the listen queue until now.
  routes(server, app);

  runUI(address, [&app] { return app.core().enabled(); });

  // The server first (its handlers use the app), then the app's tasks.
  server.stop();
  app.stop();
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) { return velkor::run(argc, argv); }

// The program's entry: the start sequence, the background loops, the local HTTP server and
// the window.
#include <cstdio>
#include <thread>

#include <httplib.h>

#include "app/app.h"
#include "app/platform.h"
#include "app/proclog.h"
#include "app/routes.h"
#include "base/log.h"

namespace velkor {
namespace {

constexpr std::string_view kCouldNotStart = "Could not start: ";
constexpr std::string_view kCouldNotRead = "Could not read saved data: ";
constexpr time_t kReadHeaderTimeoutSeconds = 10;

int run(int argc, char** argv) {
  auto start = platformStart(argc, argv);
  if (!start) {
    ask(std::string(kCouldNotStart) + start.error().text(), AskButtons::kOK, AskIcon::kWarning);
    return 1;
  }

  onShowRequest([] { base::logf("Velkor WhatsApp was asked to show its window"); });

  auto server = std::make_unique<httplib::Server>();
  server->set_read_timeout(kReadHeaderTimeoutSeconds, 0);
  // httplib writes the head and the body of an answer separately; with Nagle's algorithm the body
  // waits for the browser's delayed acknowledgement (40 ms on Linux) on every request. Set before
  // the bind: accepted sockets take it from the listening one.
  server->set_tcp_nodelay(true);
  int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    showRunningInstance("http://" + start->address + "/");
    return 0;
  }
  std::string listenPort = std::to_string(port);
  std::string address = "http://127.0.0.1:" + listenPort + "/";
  if (!start->token.empty()) address += "?t=" + start->token;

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
  app.token = start->token;
  app.listenPort = listenPort;

  // Background tasks live as long as the process; the threads are detached on purpose at the
  // end, since nothing needs an orderly shutdown (every change was saved when it was made).
  base::Context forever = base::Context::Background();
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&app, forever] {
    if (auto st = app.wa->Start(forever); !st) base::logf("WhatsApp start: {}", st.error().text());
  });
  app.loadCampaign(forever);
  tasks.emplace_back([&app, forever] { app.agentLoop(forever); });
  tasks.emplace_back([&app, forever] { app.awakeLoop(forever); });
  routes(*server, app);
  tasks.emplace_back([&server] {
    if (!server->listen_after_bind()) std::puts("http server stopped");
  });

  runUI(address, [&app] {
    std::lock_guard lock(app.mu);
    return app.cfg.Enabled;
  });

  for (auto& t : tasks) t.detach();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) { return velkor::run(argc, argv); }

// GET /api/status against a state with 200 log lines, 20 needs and 10,000 orders. The server
// runs in this process; the load comes from a child process over loopback, with keep-alive, so
// the figures are what the page's poll costs the program.
#include <algorithm>
#include <filesystem>
#include <numeric>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "app/app.h"
#include "app/routes.h"

namespace velkor {
namespace {

constexpr int kRequests = 2000;

struct Figures {
  double seconds;
  double medianMicros;
  double p99Micros;
};

// In the child: kRequests requests, then the figures through the pipe.
void drive(int port, const std::string& token, int out) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  httplib::Headers headers{{"Host", "127.0.0.1:" + std::to_string(port)},
                           {"Cookie", "velkor_session=" + token}};
  std::vector<double> micros;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.Get("/api/status", headers);
    if (!r || r->status != 200) _exit(2);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  Figures f{seconds, micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
  ssize_t n = ::write(out, &f, sizeof f);
  _exit(n == sizeof f ? 0 : 3);
}

void BM_StatusFromAnotherProcess(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("velkor_status_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto app = std::move(*App::NewApp(dir));
  {
    std::lock_guard lock(app->mu);
    base::Time now = app->now();
    for (int i = 0; i < 200; ++i) app->logLocked("info", "رد على زبون (واتساب): شكرًا لتواصلك معنا، الطلب في الطريق");
    for (int i = 0; i < 20; ++i)
      app->state.Needs.push_back(Need{"c" + std::to_string(i), "زبون", "whatsapp", "يريد التحدث مع صاحب المحل", "https://wa.me/213661234567", now});
    for (int i = 0; i < 10000; ++i)
      app->state.Orders.push_back(Order{now, "whatsapp", "أمين", "0661234567", "وهران", "حذاء رياضي مقاس 42", ""});
  }
  app->token = std::string(64, 'a');
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  app->listenPort = std::to_string(port);
  routes(server, *app);
  std::thread serving([&] { server.listen_after_bind(); });

  Figures last{};
  for (auto _ : state) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) state.SkipWithError("pipe");
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipefd[0]);
      drive(port, app->token, pipefd[1]);
    }
    ::close(pipefd[1]);
    ssize_t n = ::read(pipefd[0], &last, sizeof last);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n != sizeof last || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("load process failed");
    state.SetIterationTime(last.seconds);
  }
  state.counters["requests_per_s"] = kRequests / last.seconds;
  state.counters["median_us"] = last.medianMicros;
  state.counters["p99_us"] = last.p99Micros;
  server.stop();
  serving.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusFromAnotherProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();

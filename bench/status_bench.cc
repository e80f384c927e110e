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
#include "app/http/routes.h"
#include "app/http/server.h"
#include "base/testing/temp_dir.h"

namespace velkor {
namespace {

constexpr int kRequests = 2000;

struct Figures {
  double seconds;
  double medianMicros;
  double p99Micros;
};

struct Job {
  int port;  // 0: no more work
  char token[64];
};

// The load process, forked in main before any thread exists (a fork from a process with running
// server threads can inherit a lock held by one of them and hang). It runs one batch of requests
// per job it reads and answers with the figures.
struct LoadProcess {
  pid_t pid = -1;
  int jobs = -1;
  int figures = -1;

  static void serve(int in, int out) {
    Job job{};
    while (::read(in, &job, sizeof job) == sizeof job && job.port != 0) {
      httplib::Client client("127.0.0.1", job.port);
      client.set_keep_alive(true);
      httplib::Headers headers{{"Host", "127.0.0.1:" + std::to_string(job.port)},
                               {"Cookie", "velkor_session=" + std::string(job.token, sizeof job.token)}};
      std::vector<double> micros;
      micros.reserve(kRequests);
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
      if (::write(out, &f, sizeof f) != sizeof f) _exit(3);
    }
    _exit(0);
  }

  bool start() {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      serve(toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    jobs = toChild[1];
    figures = fromChild[0];
    return true;
  }

  bool run(int port, const std::string& token, Figures& out) {
    Job job{};
    job.port = port;
    std::copy_n(token.begin(), std::min(token.size(), sizeof job.token), job.token);
    return ::write(jobs, &job, sizeof job) == sizeof job && ::read(figures, &out, sizeof out) == sizeof out;
  }

  void stop() {
    Job job{};
    (void)::write(jobs, &job, sizeof job);
    ::close(jobs);
    ::close(figures);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

LoadProcess load;

void BM_StatusFromAnotherProcess(benchmark::State& state) {
  base::testing::TempDir tmp("velkor-status-bench");
  auto app = std::move(*App::NewApp(tmp.path()));
  {
    Core::Locked locked(app->core());
    base::Time now = app->core().now();
    for (int i = 0; i < 200; ++i) locked.log("info", "رد على زبون (واتساب): شكرًا لتواصلك معنا، الطلب في الطريق");
    for (int i = 0; i < 20; ++i)
      locked.state().Needs.push_back(Need{"c" + std::to_string(i), "زبون", "whatsapp", "يريد التحدث مع صاحب المحل", "https://wa.me/213661234567", now});
    for (int i = 0; i < 10000; ++i)
      locked.state().Orders.push_back(Order{now, "whatsapp", "أمين", "0661234567", "وهران", "حذاء رياضي مقاس 42", ""});
  }
  HttpServer server;
  int port = *server.listen("127.0.0.1", 0);
  app->setAccess(std::string(64, 'a'), std::to_string(port));
  routes(server, *app);

  Figures last{};
  for (auto _ : state) {
    if (!load.run(port, app->token(), last)) {
      state.SkipWithError("load process failed");
      break;
    }
    state.SetIterationTime(last.seconds);
  }
  state.counters["requests_per_s"] = kRequests / last.seconds;
  state.counters["median_us"] = last.medianMicros;
  state.counters["p99_us"] = last.p99Micros;
  server.stop();
}
BENCHMARK(BM_StatusFromAnotherProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  if (!velkor::load.start()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velkor::load.stop();
  return 0;
}

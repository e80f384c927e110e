// The local server under a siege from another program on the machine (no session cookie
// needed): the owner's status request, each on a fresh connection as the page's poll makes it
// after an idle pause, first with nothing else going on and then while 200 connections sit on
// half-sent heads and 20 more trickle a head one byte at a time; and the program's resident
// memory while 20 requests without the session cookie each send a 10 MB body. The real program
// runs headless in a child process.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/testing/temp_dir.h"
#include "tests/program.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdle = 200;
constexpr int kTrickling = 20;
constexpr int kSamples = 40;
constexpr auto kAnswerTimeout = 20s;
constexpr int kBodies = 20;
constexpr std::size_t kBodySize = 10'000'000;

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One status request on a new connection; the time until the whole answer arrived, or nothing
// when it failed or took longer than kAnswerTimeout.
std::optional<double> statusMillis(const velkor::testing::Session& s) {
  auto t0 = Clock::now();
  int fd = connectTo(s.port);
  if (fd < 0) return std::nullopt;
  std::string request = "GET /api/status HTTP/1.1\r\nHost: " + s.host + "\r\nCookie: " + s.cookie +
                        "\r\nConnection: close\r\n\r\n";
  std::string answer;
  bool ok = sendAll(fd, request);
  char buf[16384];
  while (ok) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + kAnswerTimeout - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ok = false;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !answer.starts_with("HTTP/1.1 200")) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
  double median = 0, worst = 0;
  int failed = 0;
};

Figures measure(const velkor::testing::Session& s) {
  std::vector<double> millis;
  Figures f;
  for (int i = 0; i < kSamples; ++i) {
    if (auto ms = statusMillis(s)) millis.push_back(*ms);
    else ++f.failed;
    std::this_thread::sleep_for(50ms);
  }
  std::sort(millis.begin(), millis.end());
  if (f.failed > 0) millis.push_back(std::chrono::duration<double, std::milli>(kAnswerTimeout).count());
  std::sort(millis.begin(), millis.end());
  f.median = millis[millis.size() / 2];
  f.worst = millis.back();
  return f;
}

// Keeps kIdle connections on a half-sent head and kTrickling connections sending one more byte
// of an endless head every 500 ms; a connection the server closes is opened again at once.
class Siege {
 public:
  explicit Siege(int port) : port_(port) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Siege() {
    thread_.request_stop();
    thread_.join();
  }
  long reopened() const { return reopened_; }

 private:
  struct Conn {
    int fd = -1;
    bool trickle = false;
    Clock::time_point nextByte;
  };

  void open(Conn& c) {
    c.fd = connectTo(port_);
    if (c.fd < 0) return;
    std::string head = "POST /api/setup HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.trickle) head += "X-Slow: ";
    (void)sendAll(c.fd, head);
    c.nextByte = Clock::now() + 500ms;
  }

  void run(std::stop_token stop) {
    std::vector<Conn> conns(kIdle + kTrickling);
    for (int i = 0; i < kIdle + kTrickling; ++i) {
      conns[static_cast<std::size_t>(i)].trickle = i >= kIdle;
      open(conns[static_cast<std::size_t>(i)]);
    }
    std::vector<pollfd> fds(conns.size());
    char buf[4096];
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < conns.size(); ++i) fds[i] = pollfd{conns[i].fd, POLLIN, 0};
      ::poll(fds.data(), fds.size(), 20);
      auto now = Clock::now();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        bool closed = c.fd < 0;
        if (!closed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          closed = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 || (fds[i].revents & POLLHUP);
        }
        if (!closed && c.trickle && now >= c.nextByte) {
          closed = !sendAll(c.fd, "a");
          c.nextByte = now + 500ms;
        }
        if (closed) {
          if (c.fd >= 0) ::close(c.fd);
          ++reopened_;
          open(c);
        }
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  int port_;
  std::atomic<long> reopened_ = 0;
  std::jthread thread_;
};

struct Running {
  base::testing::TempDir home{"velkor-siege"};
  velkor::testing::Program program{home.path()};
  std::optional<velkor::testing::Session> session;

  Running() {
    program.start();
    if (auto address = program.waitRunning(30s)) session = velkor::testing::openSession(*address);
  }
  ~Running() {
    program.signal(base::testing::Signal::kTerminate);
    program.wait(30s);
  }
};

void BM_StatusUnderSiege(benchmark::State& state) {
  Running r;
  if (!r.session) return state.SkipWithError("program did not start");
  Figures quiet, besieged;
  long reopened = 0;
  for (auto _ : state) {
    quiet = measure(*r.session);
    Siege siege(r.session->port);
    std::this_thread::sleep_for(1s);  // every siege connection is open and accepted
    besieged = measure(*r.session);
    reopened = siege.reopened();
  }
  state.counters["quiet_median_ms"] = quiet.median;
  state.counters["quiet_worst_ms"] = quiet.worst;
  state.counters["siege_median_ms"] = besieged.median;
  state.counters["siege_worst_ms"] = besieged.worst;
  state.counters["siege_failed"] = besieged.failed;
  state.counters["siege_reopened"] = static_cast<double>(reopened);
}
BENCHMARK(BM_StatusUnderSiege)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_UnsignedBodiesMemory(benchmark::State& state) {
  Running r;
  if (!r.session) return state.SkipWithError("program did not start");
  std::this_thread::sleep_for(3s);  // past the first agent and keep-awake passes
  long before = residentKiB(r.program.pid());
  long peak = before;
  int refused = 0;
  for (auto _ : state) {
    std::atomic<bool> done = false;
    std::jthread sampler([&] {
      while (!done) {
        peak = std::max(peak, residentKiB(r.program.pid()));
        std::this_thread::sleep_for(2ms);
      }
    });
    std::atomic<int> refusedNow = 0;
    std::vector<std::jthread> senders;
    const std::string body(kBodySize, 'x');
    for (int i = 0; i < kBodies; ++i) {
      senders.emplace_back([&] {
        int fd = connectTo(r.session->port);
        if (fd < 0) return;
        std::string head = "POST /api/setup HTTP/1.1\r\nHost: " + r.session->host +
                           "\r\nOrigin: http://" + r.session->host +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        (void)sendAll(fd, head);
        (void)sendAll(fd, body);  // the server may close before taking it all
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 403"))
          ++refusedNow;
        ::close(fd);
      });
    }
    senders.clear();
    std::this_thread::sleep_for(200ms);
    done = true;
    refused = refusedNow;
  }
  long after = residentKiB(r.program.pid());
  state.counters["rss_before_KiB"] = static_cast<double>(before);
  state.counters["rss_peak_growth_KiB"] = static_cast<double>(peak - before);
  state.counters["rss_after_growth_KiB"] = static_cast<double>(after - before);
  state.counters["refused_403"] = refused;
}
BENCHMARK(BM_UnsignedBodiesMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();

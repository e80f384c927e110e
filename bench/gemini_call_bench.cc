// The calling task's CPU time per Gemini call over loopback HTTPS: a new client for every call
// (a new TCP and TLS connection, the trust store read again) against one client whose
// connection is kept alive and reused. The trust store is the system's bundle with the
// stand-in's throw-away authority added, so a new connection pays what it pays against Google.
// Only the calling thread's time counts: the stand-in runs in this process on its own threads.
//
//   ninja -C build/bench gemini_call_bench && build/bench/bench/gemini_call_bench [calls]
//
// Prints both figures with the goal for the reused connection; exits 1 when the goal is missed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/assistant/gemini.h"
#include "base/testing/https_server.h"
#include "sim/gemini_sim.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr double kGoalMsPerCall = 0.3;  // on a reused connection
constexpr int kDefaultCalls = 200;
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

double cpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct PerCall {
  double thread = 0;   // the calling thread: the program's own cost
  double process = 0;  // with the stand-in's side of the connection
};

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// CPU milliseconds per call over `calls` answers; `shared` keeps one HTTP client for all.
PerCall perCall(sim::GeminiSim& sim, const std::string& trust, int calls, bool shared) {
  const std::vector<Turn> turns = {Turn{true, {Part{.Text = "بكم الحذاء الأسود؟"}}}};
  const StoreInfo store{.Name = "متجر النور", .Catalog = "أحذية"};
  base::HTTPClient kept(kGeminiTimeout, trust);
  // One call before measuring: the first connection is paid once per client in both modes.
  if (!Gemini(sim.base(), "k", "gemini-3.6-flash", kept)
           .Answer(base::Context::Background(), "whatsapp", turns, store)) {
    std::fprintf(stderr, "the warm-up call failed\n");
    std::exit(2);
  }
  double threadStart = cpuMs(RUSAGE_THREAD);
  double processStart = cpuMs(RUSAGE_SELF);
  for (int i = 0; i < calls; ++i) {
    base::HTTPClient client = shared ? kept : base::HTTPClient(kGeminiTimeout, trust);
    auto a = Gemini(sim.base(), "k", "gemini-3.6-flash", client)
                 .Answer(base::Context::Background(), "whatsapp", turns, store);
    if (!a) {
      std::fprintf(stderr, "call %d failed: %s\n", i, a.error().text().c_str());
      std::exit(2);
    }
  }
  return {.thread = (cpuMs(RUSAGE_THREAD) - threadStart) / calls,
          .process = (cpuMs(RUSAGE_SELF) - processStart) / calls};
}

int run(int calls) {
  auto ca = base::testing::MakeTestCA();
  if (!ca) {
    std::fprintf(stderr, "cannot make the test authority: %s\n", ca.error().text().c_str());
    return 2;
  }
  std::string trust = readFile(kSystemBundle);
  if (trust.empty()) {
    std::fprintf(stderr, "no system bundle at %s: the stand-in's authority alone\n",
                 kSystemBundle);
  }
  trust += "\n" + ca->caPEM;

  sim::GeminiSim sim;
  sim.useTLS({.certPEM = ca->certPEM, .keyPEM = ca->keyPEM});
  sim.setDefault(sim::GeminiReply::Answer(
      {{"reply", "أهلا"},
       {"action", "answer"},
       {"reason", ""},
       {"order", nlohmann::ordered_json::object()}}));
  if (!sim.start()) {
    std::fprintf(stderr, "cannot start the stand-in\n");
    return 2;
  }

  PerCall fresh = perCall(sim, trust, calls, false);
  PerCall reused = perCall(sim, trust, calls, true);
  bool met = reused.thread <= kGoalMsPerCall;
  std::printf("Gemini call over loopback HTTPS, CPU ms per call, %d calls each\n", calls);
  std::printf("                            calling thread   whole process (stand-in too)\n");
  std::printf("  new connection per call   %8.3f         %8.3f\n", fresh.thread, fresh.process);
  std::printf("  reused connection         %8.3f         %8.3f"
              "   goal <= %.1f ms (calling thread)   %s\n",
              reused.thread, reused.process, kGoalMsPerCall, met ? "met" : "MISSED");
  std::printf("  connections at the stand-in: %zu\n", sim.connections());
  return met ? 0 : 1;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : velkor::kDefaultCalls;
  if (calls <= 0) calls = velkor::kDefaultCalls;
  return velkor::run(calls);
}

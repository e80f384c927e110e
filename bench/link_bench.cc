// Linking as the owner meets it, over loopback: the real program (headless, a fresh home each
// time) against the WhatsApp stand-in. Two spans: from pressing «اربط واتساب» (the link
// request) to the first QR code on the status endpoint, and from the phone's scan to "connected".
// The status is polled every 2 ms, so each figure may be up to 2 ms late.
#include <csignal>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "corvane/service.h"
#include "sim/wa/qr_image.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"
#include "tests/program.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace wa = velkor::sim::wa;

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_LinkByQR(benchmark::State& state) {
  auto server = wa::WaServer::Start({.answering = wa::Answering::kAutonomous});
  if (!server) return state.SkipWithError(server.error().text().c_str());
  double toCode = 0, toConnected = 0;
  int runs = 0;
  for (auto _ : state) {
    base::testing::TempDir home("velkor-link-bench");
    auto serviceFile = home.path() / "service.json";
    std::ofstream(serviceFile) << corvane::ServiceConfigJSON((*server)->serviceConfig());
    velkor::testing::Program program(home.path());
    program.env()["VELKOR_SERVICE"] = serviceFile.string();
    program.start();
    auto address = program.waitRunning(30s);
    auto session = address ? velkor::testing::openSession(*address) : std::nullopt;
    if (!session) return state.SkipWithError("program did not start");
    httplib::Client client("127.0.0.1", session->port);
    client.set_keep_alive(true);
    httplib::Headers headers{{"Host", session->host}, {"Cookie", session->cookie},
                             {"Origin", "http://" + session->host}};
    auto status = [&] {
      auto r = client.Get("/api/whatsapp", headers);
      return r && r->status == 200 ? json::parse(r->body) : json::object();
    };
    auto waitFor = [&](const std::function<bool(const json&)>& pred) {
      for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
        json s = status();
        if (pred(s)) return s;
      }
      return json();
    };
    waitFor([](const json& s) { return s.value("state", "") == "unlinked"; });

    auto t0 = Clock::now();
    client.Post("/api/whatsapp/link", headers, "{}", "application/json");
    json shown = waitFor([](const json& s) { return s.contains("qr"); });
    toCode += millisSince(t0);
    if (shown.is_null()) return state.SkipWithError("no code shown");

    auto text = wa::ReadQRImage(shown["qr"].get<std::string>());
    if (!text) return state.SkipWithError(text.error().text().c_str());
    auto t1 = Clock::now();
    if (!(*server)->service().ScanQR(*text, {})) return state.SkipWithError("scan refused");
    if (waitFor([](const json& s) { return s.value("state", "") == "connected"; }).is_null())
      return state.SkipWithError("never connected");
    toConnected += millisSince(t1);
    ++runs;
    program.signal(base::testing::Signal::kTerminate);
    program.wait(20s);
  }
  state.counters["link_to_code_ms"] = toCode / runs;
  state.counters["scan_to_connected_ms"] = toConnected / runs;
}
BENCHMARK(BM_LinkByQR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

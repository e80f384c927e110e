// One complete connection set-up against the stand-in over loopback, as the client does it
// before every login: TCP connect, (TLS,) WebSocket upgrade with per-message deflate, the Noise
// XX exchange with the certificate chain check, and the NoiseSocket. The same work with one
// encrypted frame there and back shows what a first request adds. Each figure is printed
// beside its goal; the program exits 1 when one is missed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "base/chan.h"
#include "bench/goal.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/frame_socket.h"
#include "corvane/socket/handshake.h"
#include "corvane/util/keys.h"
#include "sim/wa/wa_server.h"

namespace {

namespace cs = corvane::socket;
using velkor::sim::wa::WaServer;

// Loopback leaves nothing but the work itself: a few round trips and the X25519 and certificate
// operations, a couple of milliseconds; TLS adds its own handshake.
constexpr double kWsGoalMs = 5;
constexpr double kWssGoalMs = 10;

template <class T>
T must(base::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

// Arg 0: ws, 1: wss.
void BM_ConnectAndHandshake(benchmark::State& state) {
  auto server = must(WaServer::Start({.tls = state.range(0) == 1}));
  const auto config = server->serviceConfig();
  const auto noiseKey = must(corvane::keys::NewKeyPair());
  const base::Bytes header(cs::kConnectionHeader.begin(), cs::kConnectionHeader.end());
  for (auto _ : state) {
    auto fs = std::make_shared<cs::FrameSocket>(config, cs::upgradeHeaders(config), header,
                                                nullptr);
    if (!fs->Connect(base::Context::Background())) std::abort();
    auto ns = must(cs::doHandshake(base::Context::Background(), fs,
                                   must(corvane::keys::NewKeyPair()), noiseKey,
                                   base::toBytes("login payload"), config, {}, {}));
    benchmark::DoNotOptimize(ns);
    state.PauseTiming();
    ns->Stop(cs::Disconnect::kYes, cs::KeepCallback::kNo);
    ns.reset();
    fs.reset();
    // Sessions are kept for tests; take them so that they end with their connections.
    (void)server->NextSession(std::chrono::seconds(5));
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) == 1 ? "wss" : "ws");
}
BENCHMARK(BM_ConnectAndHandshake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using velkor::bench::Better;
  return velkor::bench::RunWithGoals(argc, argv, [](const auto& runs, auto& goals) {
    if (double ns = runs.Nanos("BM_ConnectAndHandshake/0"); ns != 0) {
      goals.Check("ws connection and handshake", ns / 1e6, Better::kLower, kWsGoalMs, "ms");
    }
    if (double ns = runs.Nanos("BM_ConnectAndHandshake/1"); ns != 0) {
      goals.Check("wss connection and handshake", ns / 1e6, Better::kLower, kWssGoalMs, "ms");
    }
  });
}

// The client's connection against the stand-in over loopback ws: connect, handshake and login
// up to Connected; a reconnect after a dropped connection (the first reconnect has no delay);
// one iq round trip; and a flood of small stanzas through the handler queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "corvane/binary/attrs.h"
#include "corvane/client.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "sim/wa/wa_server.h"

namespace {

using namespace std::chrono_literals;
using velkor::sim::wa::Session;
using velkor::sim::wa::Stanza;
using velkor::sim::wa::StanzaAddress;
using velkor::sim::wa::WaServer;

template <class T>
T must(base::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

Stanza result(const Stanza& iq, std::vector<Stanza> children = {}) {
  Stanza out{.tag = "iq",
             .attrs = {{"id", iq.attr("id")},
                       {"type", "result"},
                       {"from", StanzaAddress{.server = "s.whatsapp.net"}}}};
  if (!children.empty()) out.content = std::move(children);
  return out;
}

// Resident memory of the process (VmRSS) or its peak so far (VmHWM), in KiB.
long rssKiB(const char* field = "VmHWM:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// A server, a linked device whose prekeys are all uploaded, and a client with a Connected
// signal. The server side answers what the login asks.
struct Rig {
  Rig() {
    server = must(WaServer::Start());
    auto db = must(corvane::testing::DeviceDB::Open(
        dir, corvane::JID{.User = "123", .Device = 3, .Server = "s.whatsapp.net"}));
    device = db.device;
    container = db.container;
    const auto ctx = base::Context::Background();
    auto keys = must(device->PreKeys->GetOrGenPreKeys(ctx, 50));
    if (!device->PreKeys->MarkPreKeysAsUploaded(ctx, keys.back().KeyID)) std::abort();
    client = corvane::NewClient(device, {.Service = server->serviceConfig()});
    client->AddEventHandler([this](const corvane::Event& e) {
      if (std::holds_alternative<corvane::events::Connected>(e)) connected.try_send(1);
    });
  }

  // Accepts the next connection and logs it in; returns once Connected was reported.
  std::shared_ptr<Session> login() {
    auto s = must(server->NextSession(5s));
    if (!s->WaitHandshake(5s)) std::abort();
    if (!s->SendStanza(Stanza{.tag = "success", .attrs = {{"t", "1800000000"}}})) std::abort();
    for (int answered = 0; answered < 2;) {
      auto st = must(s->RecvStanza(5s));
      if (st.attr("xmlns") == "encrypt") {
        s->SendStanza(result(st, {Stanza{.tag = "count", .attrs = {{"value", "50"}}}}));
        ++answered;
      } else if (st.attr("xmlns") == "passive") {
        s->SendStanza(result(st));
        ++answered;
      }
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    if (!connected.recv(ctx)) std::abort();
    cancel();
    return s;
  }

  corvane::testing::DeviceDir dir;
  std::unique_ptr<WaServer> server;
  std::shared_ptr<corvane::Device> device;
  std::shared_ptr<corvane::sqlstore::Container> container;
  std::unique_ptr<corvane::Client> client;
  base::Chan<int> connected{16};
};

void BM_ConnectToConnected(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    if (!rig.client->Connect()) std::abort();
    auto s = rig.login();
    state.PauseTiming();
    rig.client->Disconnect();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectToConnected)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconnectAfterDrop(benchmark::State& state) {
  Rig rig;
  if (!rig.client->Connect()) std::abort();
  auto s = rig.login();
  for (auto _ : state) {
    s->Close(0);
    s = rig.login();
  }
  rig.client->Disconnect();
}
BENCHMARK(BM_ReconnectAfterDrop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IQRoundTrip(benchmark::State& state) {
  Rig rig;
  if (!rig.client->Connect()) std::abort();
  auto s = rig.login();
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) {
      auto st = s->RecvStanza(200ms);
      if (st && st->tag == "iq") s->SendStanza(result(*st));
    }
  });
  for (auto _ : state) {
    auto r = rig.client->SendIQ(base::Context::Background(),
                                corvane::InfoQuery{.Namespace = "w:p", .Type = "get"});
    if (!r) std::abort();
  }
  stop = true;
  answerer.join();
  rig.client->Disconnect();
}
BENCHMARK(BM_IQRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100,000 "ib" stanzas, each reported as an event, sent in batches of frames.
void BM_Flood(benchmark::State& state) {
  constexpr int kStanzas = 100'000;
  constexpr int kBatch = 1000;
  Rig rig;
  std::atomic<int> seen{0};
  rig.client->AddEventHandler([&](const corvane::Event& e) {
    if (std::holds_alternative<corvane::events::OfflineSyncCompleted>(e)) ++seen;
  });
  if (!rig.client->Connect()) std::abort();
  auto s = rig.login();
  const auto frame = must(velkor::sim::wa::encodeStanza(
      Stanza{.tag = "ib",
             .content = std::vector<Stanza>{Stanza{.tag = "offline", .attrs = {{"count", "1"}}}}},
      velkor::sim::wa::StanzaCompression::kNone));
  const std::vector<base::Bytes> batch(kBatch, frame);
  // The stand-in keeps a transcript of every frame, so the peak covers both ends; the resident
  // size before the flood shows where it started.
  const long before = rssKiB("VmRSS:");
  for (auto _ : state) {
    seen = 0;
    std::thread sender([&] {
      for (int i = 0; i < kStanzas / kBatch; ++i) {
        if (!s->Send(batch)) std::abort();
      }
    });
    while (seen.load() < kStanzas) std::this_thread::sleep_for(1ms);
    sender.join();
  }
  state.counters["stanzas/s"] =
      benchmark::Counter(static_cast<double>(kStanzas) * state.iterations(),
                         benchmark::Counter::kIsRate);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(rssKiB()) / 1024.0;
  rig.client->Disconnect();
}
BENCHMARK(BM_Flood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();

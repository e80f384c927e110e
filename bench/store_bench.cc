// The device store's cost on the message path: one message encrypted by one device and
// decrypted by the other, through the SQL stores (two whatsapp.db files) and through in-memory
// stores. The ratio of the two is what the database adds. Also the cost of opening a container
// on an existing file and loading its device.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "corvane/signal/signal.h"
#include "corvane/store/device.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/testing/two_peers.h"

namespace {

using namespace corvane;

base::Context bg() { return base::Context::Background(); }

template <class T>
T must(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::abort();
  }
  return std::move(*r);
}

void roundTrips(benchmark::State& state, Device& alice, Device& bob) {
  auto bobAddr = bob.ID->SignalAddress();
  auto aliceAddr = alice.ID->SignalAddress();
  base::Bytes text(200, 'x');
  for (auto _ : state) {
    auto msg = must(signal::Encrypt(bg(), alice, bobAddr, text));
    auto plain = must(signal::DecryptMessage(bg(), bob, aliceAddr, msg.Data));
    benchmark::DoNotOptimize(plain);
  }
}

void BM_EncryptDecryptSQL(benchmark::State& state) {
  testing::DeviceDir dir;
  {
    auto peers = must(testing::SQLPeers::Open(dir));
    roundTrips(state, *peers.alice.device, *peers.bob.device);
  }
}
BENCHMARK(BM_EncryptDecryptSQL)->Unit(benchmark::kMicrosecond);

void BM_EncryptDecryptMemory(benchmark::State& state) {
  auto peers = must(testing::MemoryPeers::Make());
  roundTrips(state, *peers.alice, *peers.bob);
}
BENCHMARK(BM_EncryptDecryptMemory)->Unit(benchmark::kMicrosecond);

void BM_OpenContainer(benchmark::State& state) {
  testing::DeviceDir dir;
  std::string addr = dir.dbAddress("a");
  must(testing::DeviceDB::Open(dir, testing::AliceID(), "a")).container->Close();
  for (auto _ : state) {
    auto c = must(sqlstore::Container::New(bg(), "sqlite", addr, nullptr));
    auto d = must(c->GetFirstDevice(bg()));
    benchmark::DoNotOptimize(d);
    c->Close();
  }
}
BENCHMARK(BM_OpenContainer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

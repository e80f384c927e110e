// The device store's cost on the message path: one message encrypted by one device and
// decrypted by the other, through the SQL stores (two whatsapp.db files) and through in-memory
// stores. The ratio of the two is what the database adds. Also the cost of opening a container
// on an existing file and loading its device, and the receive path against a concurrent send:
// one device decrypting incoming messages in decryption transactions while another of its tasks
// sets up sessions and encrypts for new peers, each alone and both at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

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

// The receive path with a send going on. Bob receives kMessages messages from alice, each
// decrypted and buffered in one decryption transaction (as an incoming stanza is), and sends a
// first message to kMessages new devices of carol, each a prekey bundle processed and a message
// encrypted outside any transaction (as a reply or a campaign message to a new contact is).
// Arg 0: receive alone, 1: send alone, 2: both at once on two threads. The counters give each
// side's time per operation and its slowest operation; a stall between the two shows as a
// slowest operation of seconds (the database's busy timeout) when they run together.
constexpr int kMessages = 100;

struct OpTimes {
  double totalMs = 0;
  double maxMs = 0;
};

template <class F>
OpTimes timeOps(int n, F op) {
  OpTimes t;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    op(i);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    t.totalMs += ms;
    t.maxMs = std::max(t.maxMs, ms);
  }
  return t;
}

void BM_ReceiveWhileSending(benchmark::State& state) {
  const bool receive = state.range(0) != 1;
  const bool send = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::DeviceDir dir;
    auto peers = must(testing::SQLPeers::Open(dir));
    auto carol = must(testing::DeviceDB::Open(dir, NewADJID("333", 0, 3), "carol"));
    Device& alice = *peers.alice.device;
    Device& bob = *peers.bob.device;
    auto bundle = must(testing::BundleOf(*carol.device));
    std::vector<base::Bytes> incoming;
    for (int i = 0; i < kMessages; ++i) {
      incoming.push_back(
          must(signal::Encrypt(bg(), alice, bob.ID->SignalAddress(), base::Bytes(200, 'r'))).Data);
    }
    auto aliceAddr = alice.ID->SignalAddress();
    state.ResumeTiming();

    OpTimes recv, sent;
    auto receiveAll = [&] {
      recv = timeOps(kMessages, [&](int i) {
        Hash32 hash{};
        hash[0] = static_cast<std::uint8_t>(i);
        hash[1] = static_cast<std::uint8_t>(i >> 8);
        auto st = bob.EventBuffer->DoDecryptionTxn(bg(), [&](const StoreContext& tx) -> base::Status {
          auto plain = signal::DecryptMessage(tx, bob, aliceAddr, incoming[i]);
          if (!plain) return base::Fail(plain.error());
          return bob.EventBuffer->PutBufferedEvent(tx, hash, *plain, base::Time::FromUnix(1));
        });
        if (!st) {
          std::fprintf(stderr, "receive %d: %s\n", i, st.error().text().c_str());
          std::abort();
        }
      });
    };
    auto sendAll = [&] {
      sent = timeOps(kMessages, [&](int i) {
        SignalProtocolAddress to = carol.address();
        to.DeviceID = static_cast<std::uint32_t>(10 + i);
        if (auto st = signal::ProcessBundle(bg(), bob, to, bundle); !st) {
          std::fprintf(stderr, "send %d: %s\n", i, st.error().text().c_str());
          std::abort();
        }
        benchmark::DoNotOptimize(must(signal::Encrypt(bg(), bob, to, base::Bytes(200, 's'))));
      });
    };
    if (receive && send) {
      std::thread sender(sendAll);
      receiveAll();
      sender.join();
    } else if (receive) {
      receiveAll();
    } else {
      sendAll();
    }
    state.PauseTiming();
    if (receive) {
      state.counters["recv_ms_per_op"] = recv.totalMs / kMessages;
      state.counters["recv_max_ms"] = recv.maxMs;
    }
    if (send) {
      state.counters["send_ms_per_op"] = sent.totalMs / kMessages;
      state.counters["send_max_ms"] = sent.maxMs;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReceiveWhileSending)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

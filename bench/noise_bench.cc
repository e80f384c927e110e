// The Noise transport's costs: one complete XX handshake (both sides in one process), and the
// per-frame work of the encrypted socket, first as pure computation (seal, frame, reassemble,
// open) and then end to end through two NoiseSockets over an in-memory connection. One X25519
// agreement through keys::X25519 is measured beside the bare OpenSSL derive with both keys
// loaded once; the program exits 1 when the agreement costs more than kAgreementGoal of it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

#include "bench/goal.h"

#include "base/chan.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/framing.h"
#include "corvane/socket/noise_handshake.h"
#include "corvane/testing/memory_conn.h"
#include "corvane/util/keys.h"

namespace corvane::socket {
namespace {

template <class T>
T must(base::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}
void must(base::Status s) {
  if (!s) std::abort();
}

// One agreement is one scalar multiplication; loading the keys may add a little, not another.
constexpr double kAgreementGoal = 1.25;

void BM_X25519(benchmark::State& state) {
  const auto own = must(keys::NewKeyPair());
  const auto peer = must(keys::NewKeyPair());
  for (auto _ : state) benchmark::DoNotOptimize(must(keys::X25519(own.Priv, peer.Pub)));
}
BENCHMARK(BM_X25519)->Unit(benchmark::kMicrosecond);

// The bare operation: the derive alone, on keys and a context prepared once.
void BM_BareX25519(benchmark::State& state) {
  const auto own = must(keys::NewKeyPair());
  const auto peer = must(keys::NewKeyPair());
  using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  Pkey ownKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.Priv.data(), 32),
              EVP_PKEY_free);
  Pkey peerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.Pub.data(), 32),
               EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(ownKey.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1) {
    std::abort();
  }
  keys::Key out{};
  for (auto _ : state) {
    std::size_t len = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareX25519)->Unit(benchmark::kMicrosecond);

// Initiator and responder run the XX pattern (-> e; <- e, ee, s, es; -> s, se) with fresh
// ephemeral keys, as every connection does, and split the transport keys.
void BM_XXHandshake(benchmark::State& state) {
  const auto clientStatic = must(keys::NewKeyPair());
  const auto serverStatic = must(keys::NewKeyPair());
  for (auto _ : state) {
    NoiseHandshake client, server;
    const auto ce = must(keys::NewKeyPair());
    const auto se = must(keys::NewKeyPair());
    must(client.Start(kNoiseStartPattern, kConnectionHeader));
    must(server.Start(kNoiseStartPattern, kConnectionHeader));
    // -> e
    client.Authenticate(ce.Pub);
    server.Authenticate(ce.Pub);
    // <- e, ee, s, es
    server.Authenticate(se.Pub);
    must(server.MixSharedSecretIntoKey(se.Priv, ce.Pub));
    auto encServerStatic = must(server.Encrypt(serverStatic.Pub));
    must(server.MixSharedSecretIntoKey(serverStatic.Priv, ce.Pub));
    auto encCert = must(server.Encrypt(base::Bytes(300, 1)));
    client.Authenticate(se.Pub);
    must(client.MixSharedSecretIntoKey(ce.Priv, se.Pub));
    auto gotServerStatic = must(client.Decrypt(encServerStatic));
    must(client.MixSharedSecretIntoKey(ce.Priv, gotServerStatic));
    benchmark::DoNotOptimize(must(client.Decrypt(encCert)));
    // -> s, se
    auto encClientStatic = must(client.Encrypt(clientStatic.Pub));
    must(client.MixSharedSecretIntoKey(clientStatic.Priv, se.Pub));
    auto encPayload = must(client.Encrypt(base::Bytes(200, 2)));
    auto gotClientStatic = must(server.Decrypt(encClientStatic));
    must(server.MixSharedSecretIntoKey(se.Priv, gotClientStatic));
    benchmark::DoNotOptimize(must(server.Decrypt(encPayload)));
    benchmark::DoNotOptimize(must(client.Split()));
    benchmark::DoNotOptimize(must(server.Split()));
  }
}
BENCHMARK(BM_XXHandshake)->Unit(benchmark::kMicrosecond);

// One frame's computation on both sides: seal with the counter nonce, add the length prefix,
// reassemble, open.
void BM_FrameSealOpen(benchmark::State& state) {
  NoiseHandshake hs;
  must(hs.Start(kNoiseStartPattern, kConnectionHeader));
  auto [writeKey, readKey] = must(hs.Split());
  // The same key on both ends, as initiator-write and responder-read are.
  auto& sendKey = writeKey;
  auto& recvKey = writeKey;
  (void)readKey;
  NonceCounter sendNonces, recvNonces;
  FrameAssembler assembler;
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    auto nonce = sendNonces.Next();
    if (!nonce) {
      sendNonces.Reset();
      recvNonces.Reset();
      nonce = sendNonces.Next();
    }
    auto sealed = must(sendKey.Seal(*nonce, payload, {}));
    auto frame = must(EncodeFrame({}, sealed));
    auto frames = assembler.Feed(frame);
    auto opened = must(recvKey.Open(*recvNonces.Next(), frames.front(), {}));
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameSealOpen)->Arg(64)->Arg(1024)->Arg(16 << 10)->Arg(256 << 10);

// End to end: SendFrame on one NoiseSocket, delivery to the other's frame handler, over the
// in-memory connection (its reader task and the consumer task included). Batches of 64 frames
// are sent and all received before the next batch.
void BM_NoiseSocketThroughput(benchmark::State& state) {
  auto [a, b] = testing::MemoryConn::Pair(
      base::Bytes(kConnectionHeader.begin(), kConnectionHeader.end()));
  NoiseHandshake hs;
  must(hs.Start(kNoiseStartPattern, kConnectionHeader));
  std::atomic<std::int64_t> received{0};
  base::Chan<bool> batchDone(1);
  constexpr int kBatch = 64;
  auto server = must(hs.Finish(
      b,
      [&](const base::Context&, base::Bytes) {
        if (received.fetch_add(1) % kBatch == kBatch - 1) batchDone.send(true);
      },
      {}, NoiseRole::kResponder));
  auto client = must(hs.Finish(a, {}, {}, NoiseRole::kInitiator));
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) must(client->SendFrame(ctx, payload));
    batchDone.recv();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch *
                          state.range(0));
  client->Stop(Disconnect::kYes, KeepCallback::kNo);
  server->Stop(Disconnect::kNo, KeepCallback::kNo);
}
BENCHMARK(BM_NoiseSocketThroughput)->Arg(1024)->Arg(64 << 10)->UseRealTime();

}  // namespace
}  // namespace corvane::socket

int main(int argc, char** argv) {
  return velkor::bench::RunWithGoals(argc, argv, [](const auto& runs, auto& goals) {
    const double mine = runs.Nanos("BM_X25519"), bare = runs.Nanos("BM_BareX25519");
    if (mine == 0 || bare == 0) return;
    goals.Note("X25519 agreement", mine / 1e3, "us");
    goals.Note("bare X25519 derive", bare / 1e3, "us");
    goals.Check("X25519 agreement", mine / bare, velkor::bench::Better::kLower,
                corvane::socket::kAgreementGoal, "x bare");
  });
}

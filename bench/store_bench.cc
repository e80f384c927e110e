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
#include "corvane/store/memstore.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/testing/device_dir.h"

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
void must(base::Status s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    std::abort();
  }
}

std::shared_ptr<Device> sqlDevice(const std::shared_ptr<sqlstore::Container>& c, const JID& id) {
  auto d = must(c->GetFirstDevice(bg()));
  d->ID = id;
  d->Account.AccountSignature.assign(64, 1);
  d->Account.AccountSignatureKey.assign(32, 1);
  d->Account.DeviceSignature.assign(64, 1);
  must(c->PutDevice(bg(), *d));
  return d;
}

std::shared_ptr<Device> memoryDevice(const JID& id) {
  auto d = std::make_shared<Device>();
  auto mem = std::make_shared<MemorySignalStore>();
  d->Identities = mem;
  d->Sessions = mem;
  d->PreKeys = mem;
  d->SenderKeys = mem;
  d->IdentityKey = must(signal::GenerateKeyPair());
  d->RegistrationID = 1234;
  d->SignedPreKey = must(sqlstore::NewSignedPreKey(d->IdentityKey, 1));
  d->ID = id;
  return d;
}

void link(Device& alice, Device& bob) {
  PreKey pk = must(bob.PreKeys->GetOrGenPreKeys(bg(), 1)).front();
  signal::PreKeyBundle b;
  b.RegistrationID = bob.RegistrationID;
  b.DeviceID = bob.ID->Device;
  b.PreKeyID = pk.KeyID;
  b.PreKeyPub = pk.Keys.Pub;
  b.SignedPreKeyID = bob.SignedPreKey.KeyID;
  b.SignedPreKeyPub = bob.SignedPreKey.Keys.Pub;
  b.SignedPreKeySignature = *bob.SignedPreKey.Signature;
  b.IdentityKey = bob.IdentityKey.Pub;
  auto bobAddr = bob.ID->SignalAddress();
  auto aliceAddr = alice.ID->SignalAddress();
  must(signal::ProcessBundle(bg(), alice, bobAddr, b));
  auto first = must(signal::Encrypt(bg(), alice, bobAddr, base::toBytes("hello")));
  must(signal::DecryptPreKeyMessage(bg(), bob, aliceAddr, first.Data));
  auto reply = must(signal::Encrypt(bg(), bob, aliceAddr, base::toBytes("hi")));
  must(signal::DecryptMessage(bg(), alice, bobAddr, reply.Data));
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
    auto ca = must(sqlstore::Container::New(bg(), "sqlite", dir.dbAddress("a"), nullptr));
    auto cb = must(sqlstore::Container::New(bg(), "sqlite", dir.dbAddress("b"), nullptr));
    auto alice = sqlDevice(ca, NewADJID("111", 0, 1));
    auto bob = sqlDevice(cb, NewADJID("222", 0, 2));
    link(*alice, *bob);
    roundTrips(state, *alice, *bob);
  }
}
BENCHMARK(BM_EncryptDecryptSQL)->Unit(benchmark::kMicrosecond);

void BM_EncryptDecryptMemory(benchmark::State& state) {
  auto alice = memoryDevice(NewADJID("111", 0, 1));
  auto bob = memoryDevice(NewADJID("222", 0, 2));
  link(*alice, *bob);
  roundTrips(state, *alice, *bob);
}
BENCHMARK(BM_EncryptDecryptMemory)->Unit(benchmark::kMicrosecond);

void BM_OpenContainer(benchmark::State& state) {
  testing::DeviceDir dir;
  std::string addr = dir.dbAddress("a");
  {
    auto c = must(sqlstore::Container::New(bg(), "sqlite", addr, nullptr));
    sqlDevice(c, NewADJID("111", 0, 1));
    c->Close();
  }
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

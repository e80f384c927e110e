// Applying a full app-state snapshot of 10,000 mutations (the contacts of a shop's phone, in
// "critical_unblock_low"): the fetch answered at once, the blob parsed, every LTHash term, MAC
// and decryption, and the version, hash, MAC pairs and contact names written to a real
// whatsapp.db; onto an empty collection (the goal) and over a stored copy (a figure). Beside it,
// in the same run, the bare cryptography over the same records: one HMAC-SHA-512 over each value
// blob, its AES-256-CBC decryption and one HMAC-SHA-256 over the plaintext, with OpenSSL's plain
// calls (as media_bench's floor). Goal: the whole apply at least half the bare rate.
//   ninja -C build/rel appstate_bench && build/rel/bench/appstate_bench
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "bench/goal.h"
#include "corvane/appstate/syncer.h"
#include "corvane/proto/appstate.pb.h"
#include "corvane/testing/device_db.h"
#include "corvane/util/cbcutil.h"

namespace corvane::appstate {
namespace {

constexpr int kMutations = 10'000;
// The snapshot lands on an empty collection, as on the first sync after linking (the previous
// round's rows are dropped untimed), or replaces a stored copy of itself, whose 10,000 MAC pairs
// the full sync deletes first.
constexpr int kFirstSync = 0;
constexpr int kResync = 1;
constexpr std::string_view kCollection = "critical_unblock_low";
const base::Bytes kKeyID{0x00, 0x00, 0x2a};
const base::Bytes kKeyData(32, 0x3c);

template <class T>
T must(base::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

std::string str(std::span<const std::uint8_t> b) { return base::toText(b); }

// The phone's snapshot: one contact per record, each under its own IV.
proto::SyncdSnapshot makeSnapshot() {
  const ExpandedKeys keys = ExpandKeys(kKeyData);
  proto::SyncdSnapshot snap;
  snap.mutable_version()->set_version(9);
  snap.mutable_keyid()->set_id(str(kKeyID));
  std::vector<proto::SyncdMutation> sets(kMutations);
  std::vector<const proto::SyncdMutation*> ptrs;
  for (int i = 0; i < kMutations; ++i) {
    const std::string jid = std::to_string(213550000000LL + i) + "@s.whatsapp.net";
    proto::SyncActionData data;
    data.set_index(R"(["contact",")" + jid + R"("])");
    data.set_version(2);
    data.mutable_value()->set_timestamp(1767225600000 + i);
    data.mutable_value()->mutable_contactaction()->set_fullname("Customer " + std::to_string(i));
    data.mutable_value()->mutable_contactaction()->set_firstname("Customer");
    base::Bytes iv(16);
    for (int b = 0; b < 16; ++b) iv[b] = static_cast<std::uint8_t>(i * 31 + b);
    base::Bytes blob = iv;
    const std::string plain = data.SerializeAsString();
    auto ct = must(cbcutil::Encrypt(keys.ValueEncryption, iv, base::asBytes(plain)));
    blob.insert(blob.end(), ct.begin(), ct.end());
    const Key32 mac = ContentMAC(Operation::kSet, blob, kKeyID, keys.ValueMAC);
    blob.insert(blob.end(), mac.begin(), mac.end());
    auto* r = snap.add_records();
    r->mutable_index()->set_blob(str(IndexMAC(base::asBytes(data.index()), keys.Index)));
    r->mutable_value()->set_blob(str(blob));
    r->mutable_keyid()->set_id(str(kKeyID));
    *sets[i].mutable_record() = *r;
    ptrs.push_back(&sets[i]);
  }
  HashState state{.Version = 9};
  auto none = [](std::span<const std::uint8_t>) -> base::Result<base::Bytes> {
    return base::Bytes{};
  };
  if (!UpdateHash(state.Hash, ptrs, none)) std::abort();
  snap.set_mac(str(SnapshotMAC(state, kCollection, keys.SnapshotMAC)));
  return snap;
}

const proto::SyncdSnapshot& snapshot() {
  static const proto::SyncdSnapshot* s = new proto::SyncdSnapshot(makeSnapshot());
  return *s;
}

// The client: every fetch is answered with the snapshot, downloaded from memory.
class Phone final : public ClientPort {
 public:
  explicit Phone(std::shared_ptr<Device> d)
      : device_(std::move(d)), blob_(snapshot().SerializeAsString()) {}

  base::Result<Node> SendIQ(const base::Context&, InfoQuery) override {
    proto::ExternalBlobReference ref;
    ref.set_directpath("/snapshot");
    Node col{.Tag = "collection",
             .Attrs = {{"name", std::string(kCollection)}},
             .Content = std::vector<Node>{
                 Node{.Tag = "snapshot", .Content = base::toBytes(ref.SerializeAsString())}}};
    return Node{.Tag = "iq",
                .Content = std::vector<Node>{
                    Node{.Tag = "sync", .Content = std::vector<Node>{std::move(col)}}}};
  }
  base::Status SendNode(const base::Context&, const Node&) override { return {}; }
  std::shared_ptr<Device> device() override { return device_; }
  std::shared_ptr<Logger> log() override { return noopLogger(); }
  base::Time now() override { return base::Time::FromUnix(1'800'000'000); }
  base::Context backgroundContext() override { return base::Context::Background(); }
  bool DispatchEvent(const Event&) override { return true; }
  bool spawn(std::function<void()> fn) override {
    fn();
    return true;
  }
  base::Result<base::Bytes> downloadBlob(const base::Context&,
                                         const proto::ExternalBlobReference&) override {
    return base::toBytes(blob_);
  }
  base::Status sendPeerMessage(const base::Context&, const proto::Message&) override {
    return {};
  }
  void pushNameChanged(const base::Context&) override {}

 private:
  std::shared_ptr<Device> device_;
  std::string blob_;
};

void BM_ApplySnapshot(benchmark::State& state) {
  snapshot();
  testing::DeviceDir dir;
  auto db = must(testing::DeviceDB::Open(dir, NewJID("213550000001", DefaultUserServer)));
  const auto ctx = base::Context::Background();
  const AppStateSyncKey key{.Data = kKeyData, .Timestamp = 1};
  if (!db.device->AppStateKeys->PutAppStateSyncKey(ctx, kKeyID, key)) {
    std::abort();
  }
  Phone phone(db.device);
  Syncer syncer(phone);
  const bool resync = state.range(0) == kResync;
  for (auto _ : state) {
    if (!resync) {
      state.PauseTiming();
      if (!db.device->AppState->DeleteAppStateVersion(ctx, std::string(kCollection))) {
        std::abort();
      }
      state.ResumeTiming();
    }
    if (auto st = syncer.FetchAppState(ctx, std::string(kCollection), resync, false); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  auto name = db.device->Contacts->GetContact(ctx, NewJID("213550009999", DefaultUserServer));
  if (!name || name->FirstName != "Customer") state.SkipWithError("the contacts were not stored");
  state.SetItemsProcessed(state.iterations() * kMutations);
}

// The floor: what no decoder can avoid for these records.
void BM_BareDecryptAndMAC(benchmark::State& state) {
  const ExpandedKeys keys = ExpandKeys(kKeyData);
  const auto& snap = snapshot();
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> plain(4096);
  unsigned char mac[64];
  unsigned int macLen = 0;
  for (auto _ : state) {
    for (const auto& r : snap.records()) {
      const auto blob = base::asBytes(r.value().blob());
      const auto content = blob.first(blob.size() - 32);
      HMAC(EVP_sha512(), keys.ValueMAC.data(), 32, content.data(), content.size(), mac, &macLen);
      benchmark::DoNotOptimize(mac);
      int len = 0, tail = 0;
      EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, keys.ValueEncryption.data(),
                         content.data());
      EVP_DecryptUpdate(cipher, plain.data(), &len, content.data() + 16,
                        static_cast<int>(content.size() - 16));
      if (EVP_DecryptFinal_ex(cipher, plain.data() + len, &tail) != 1) std::abort();
      HMAC(EVP_sha256(), keys.Index.data(), 32, plain.data(), static_cast<std::size_t>(len + tail),
           mac, &macLen);
      benchmark::DoNotOptimize(mac);
    }
  }
  EVP_CIPHER_CTX_free(cipher);
  state.SetItemsProcessed(state.iterations() * kMutations);
}

BENCHMARK(BM_BareDecryptAndMAC)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ApplySnapshot)
    ->Arg(kFirstSync)
    ->Arg(kResync)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

}  // namespace
}  // namespace corvane::appstate

int main(int argc, char** argv) {
  return velkor::bench::RunWithGoals(argc, argv, [](const auto& reporter, auto& goals) {
    using corvane::appstate::kMutations;
    const double bare = reporter.Nanos("BM_BareDecryptAndMAC");
    const double first = reporter.Nanos("BM_ApplySnapshot/0");
    const double resync = reporter.Nanos("BM_ApplySnapshot/1");
    if (bare <= 0) return;
    const double bareRate = 1e9 * kMutations / bare;
    goals.Note("bare AES-256-CBC + HMAC-SHA-512/256", bareRate, "mutations/s");
    if (first > 0) {
      const double rate = 1e9 * kMutations / first;
      goals.Note("snapshot applied to an empty collection", rate, "mutations/s");
      goals.Check("snapshot applied / bare operations", rate / bareRate,
                  velkor::bench::Better::kHigher, 0.5);
    }
    if (resync > 0) {
      const double rate = 1e9 * kMutations / resync;
      goals.Note("snapshot replacing a stored one", rate, "mutations/s");
      goals.Note("snapshot replacing a stored one / bare operations", rate / bareRate);
    }
  });
}

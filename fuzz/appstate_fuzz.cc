// libFuzzer target for app-state snapshots and patches through the client's whole check and
// decode path: LTHash, snapshot, patch, content and index MACs, decryption, the action record
// and its index, under two fixed sync keys (fuzz/appstate_phone.h).
//
// An input is one mode byte and an encoded SyncdSnapshot or SyncdPatch:
//   bit 0     clear: a snapshot (over the empty collection); set: a patch
//   bits 1-2  0 or 3: decoded as it comes, so every MAC must already hold;
//             1: the content MACs, then the snapshot and patch MACs, are recomputed first, so
//                mutations of the ciphertext reach decryption;
//             2: each value blob is the IV and the plain SyncActionData, sealed and signed here
//                first, so mutations of the action record and its index reach their parsers
//   bit 3     (patches, modes 1 and 2) the snapshot MAC is kept as it came and only the patch
//             MAC is recomputed: the one LTHash mismatch a valid patch may carry
//   bit 4     (patches) decoded over the empty collection instead of the base one
//
// A decode that fails must fail with one of its named errors, and the index parser must agree
// with a JSON document's reading of every index it is given. One that succeeds must account
// for every record, and the pairs it leaves in the store must sum to the hash it reports: the
// next patch is verified against that hash and those pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "corvane/appstate/decode.h"
#include "corvane/appstate/lthash.h"
#include "corvane/log.h"
#include "corvane/proto/appstate.pb.h"
#include "fuzz/appstate_phone.h"

namespace {

namespace appstate = corvane::appstate;
namespace proto = corvane::proto;
using velkor::fuzz::MACStore;

constexpr std::uint8_t kModePatch = 1 << 0;
constexpr std::uint8_t kSigningShift = 1;
constexpr std::uint8_t kSigningMask = 3;
constexpr std::uint8_t kSigningRemac = 1;
constexpr std::uint8_t kSigningSeal = 2;
constexpr std::uint8_t kModeKeepSnapshotMAC = 1 << 3;
constexpr std::uint8_t kModeOverEmpty = 1 << 4;

[[noreturn]] void fail() { std::abort(); }

struct World {
  velkor::fuzz::FixedKeys keys;
  velkor::fuzz::BaseCollection base = velkor::fuzz::MakeBase(keys);
};

World& world() {
  static World* w = new World();  // lives for the process
  return *w;
}

// The index as a JSON document would read it: what ParseIndex, which reads it without one,
// must agree with.
std::optional<std::vector<std::string>> indexByDocument(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : doc) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

void checkIndexParser(const proto::SyncdRecord& r) {
  const std::string& blob = r.value().blob();
  proto::SyncActionData data;
  if (blob.size() <= 16 || !data.ParseFromString(blob.substr(16))) return;
  auto fast = appstate::ParseIndex(data.index());
  auto reference = indexByDocument(data.index());
  if (fast.has_value() != reference.has_value()) fail();
  if (fast && *fast != *reference) fail();
}

void prepare(proto::SyncdRecord& r, appstate::Operation op, int signing, const World& w) {
  if (signing == kSigningSeal) {
    checkIndexParser(r);
    velkor::fuzz::Seal(r, op, w.keys);
  }
  if (signing == kSigningRemac) velkor::fuzz::Remac(r, op, w.keys);
}

bool startsWithAny(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// The store after `d` is written over `stored`, and the hash of what it then holds.
void checkAccounted(const appstate::Decoded& d, MACStore stored, std::size_t records,
                    std::uint64_t version) {
  if (d.State.Version != version || d.Mutations.size() != records) fail();
  for (const auto& m : d.Mutations) {
    if (m.Action == nullptr || m.IndexMAC.size() != 32 || m.ValueMAC.size() != 32) fail();
    if (m.PatchVersion != version) fail();
  }
  std::set<base::Bytes> added;
  for (const auto& pair : d.AddedMACs) {
    if (!added.insert(pair.IndexMAC).second) fail();  // one pair per index and batch
  }
  for (const auto& index : d.RemovedMACs) stored.erase(index);
  for (const auto& pair : d.AddedMACs) stored.insert_or_assign(pair.IndexMAC, pair.ValueMAC);
  std::vector<base::Bytes> live;
  for (const auto& [index, value] : stored) live.push_back(value);
  appstate::Hash128 sum{};
  appstate::SubtractThenAdd(sum, {}, live);
  if (sum != d.State.Hash) fail();
}

void fuzzSnapshot(const std::uint8_t* data, std::size_t size, int signing, World& w) {
  proto::SyncdSnapshot snapshot;
  if (!snapshot.ParseFromArray(data, static_cast<int>(size))) return;
  if (signing == kSigningSeal || signing == kSigningRemac) {
    for (auto& r : *snapshot.mutable_records()) prepare(r, appstate::Operation::kSet, signing, w);
    velkor::fuzz::SignSnapshot(snapshot, w.keys);
  }
  auto d = appstate::DecodeSnapshot(base::Context::Background(), velkor::fuzz::kCollection,
                                    snapshot, w.keys);
  if (!d) {
    if (!startsWithAny(d.error().text(),
                       {"failed to verify snapshot: ", "failed to decode snapshot of v"})) {
      fail();
    }
    return;
  }
  checkAccounted(*d, {}, static_cast<std::size_t>(snapshot.records_size()),
                 snapshot.version().version());
}

void fuzzPatch(const std::uint8_t* data, std::size_t size, std::uint8_t mode, int signing,
               World& w) {
  proto::SyncdPatch patch;
  if (!patch.ParseFromArray(data, static_cast<int>(size))) return;
  const bool overEmpty = (mode & kModeOverEmpty) != 0;
  const appstate::HashState current = overEmpty ? appstate::HashState{} : w.base.State;
  const MACStore empty;
  const MACStore& stored = overEmpty ? empty : w.base.Stored;
  if (signing == kSigningSeal || signing == kSigningRemac) {
    for (auto& m : *patch.mutable_mutations()) {
      prepare(*m.mutable_record(), velkor::fuzz::OpOf(m), signing, w);
    }
    velkor::fuzz::SignPatch(patch, current, stored, (mode & kModeKeepSnapshotMAC) != 0, w.keys);
  }
  std::vector<const proto::SyncdMutation*> mutations;
  for (const auto& m : patch.mutations()) mutations.push_back(&m);
  auto lookup = [&](std::span<const std::uint8_t> index) -> base::Result<base::Bytes> {
    auto it = stored.find(base::Bytes(index.begin(), index.end()));
    return it == stored.end() ? base::Bytes{} : it->second;
  };
  auto d = appstate::DecodePatch(base::Context::Background(), velkor::fuzz::kCollection, current,
                                 patch, mutations, w.keys, lookup, *corvane::noopLogger());
  if (!d) {
    if (!startsWithAny(d.error().text(),
                       {"failed to verify patch v", "failed to decode patch v"})) {
      fail();
    }
    return;
  }
  checkAccounted(*d, stored, mutations.size(), patch.version().version());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::uint8_t mode = data[0];
  const int signing = (mode >> kSigningShift) & kSigningMask;
  if ((mode & kModePatch) != 0) {
    fuzzPatch(data + 1, size - 1, mode, signing, w);
  } else {
    fuzzSnapshot(data + 1, size - 1, signing, w);
  }
  return 0;
}

// The phone's plain copy of a collection: what a device that cannot heal a collection by
// syncing gets instead of a snapshot. It carries no snapshot or patch MAC to check; the records
// come under the phone's keys, the hash as the phone computed it.
#include <zlib.h>

#include <array>

#include <fmt/format.h>

#include "base/bytes.h"
#include "corvane/appstate/syncer.h"
#include "corvane/proto/appstate.pb.h"

namespace corvane::appstate {
namespace {

// A copy of one collection is far smaller; anything larger is refused rather than held in memory.
constexpr std::size_t kMaxRecoverySize = 64 << 20;
constexpr std::size_t kHashSize = std::tuple_size_v<Hash128>;
constexpr std::size_t kValueMACSize = 32;

base::Result<base::Bytes> gunzip(std::span<const std::uint8_t> in) {
  if (in.size() < 2 || in[0] != 0x1f || in[1] != 0x8b) {
    return base::Failf("failed to start decompressing: {}", "no gzip header");
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return base::Failf("failed to start decompressing: {}", zs.msg ? zs.msg : "zlib refused");
  }
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  base::Bytes out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string why = zs.msg                ? zs.msg
                              : rc == Z_BUF_ERROR ? "unexpected end of data"
                                                  : fmt::format("zlib error {}", rc);
      inflateEnd(&zs);
      return base::Failf("failed to decompress: {}", why);
    }
    out.insert(out.end(), chunk.begin(), chunk.end() - zs.avail_out);
    if (out.size() > kMaxRecoverySize) {
      inflateEnd(&zs);
      return base::Failf("failed to decompress: {}",
                         fmt::format("more than {} bytes", kMaxRecoverySize));
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string upperHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

}  // namespace

base::Status Syncer::HandleRecovery(const base::Context& ctx,
                                    std::span<const std::uint8_t> snapshot, bool compressed) {
  base::Bytes plain;
  if (compressed) {
    auto inflated = gunzip(snapshot);
    if (!inflated) return base::Fail(inflated.error());
    plain = std::move(*inflated);
  } else {
    plain.assign(snapshot.begin(), snapshot.end());
  }
  auto recovery = std::make_shared<proto::SyncdSnapshotRecovery>();
  if (!recovery->ParseFromArray(plain.data(), static_cast<int>(plain.size()))) {
    return base::Failf("failed to unmarshal app state recovery: {}", "invalid protobuf");
  }
  const std::string& name = recovery->collectionname();
  const std::uint64_t version = recovery->version().version();

  std::vector<Event> events;
  {
    base::MutexLock lock(fetchMu_);
    auto device = client_.device();
    auto& store = *device->AppState;
    auto current = store.GetAppStateVersion(ctx, name);
    if (!current) {
      return base::Fail(base::Wrapf(current.error(), "failed to get app state {} version: {}",
                                    name, current.error()));
    }
    if (current->Version >= version) {
      log_->Infof("Ignoring app state recovery response for {} as current version {} is newer "
                  "than or equal to recovery version {}",
                  name, current->Version, version);
      return {};
    }
    if (recovery->collectionlthash().size() != kHashSize) {
      return base::Failf("invalid lthash length: {}", recovery->collectionlthash().size());
    }
    std::vector<Mutation> mutations;
    std::vector<AppStateMutationMAC> macs;
    for (int i = 0; i < recovery->mutationrecords_size(); ++i) {
      const auto& record = recovery->mutationrecords(i);
      const auto number = static_cast<std::size_t>(i) + 1;
      const auto keyID = base::asBytes(record.keyid().id());
      auto keys = keys_.Get(ctx, keyID);
      if (!keys) {
        if (keys.error().Is(kErrKeyNotFound)) {
          client_.spawn([this, id = base::Bytes(keyID.begin(), keyID.end())] {
            requestMissingKeys(client_.backgroundContext(), {id});
          });
        }
        return base::Fail(base::Wrapf(keys.error(), "failed to get key {} to decode mutation: {}",
                                      upperHex(keyID), keys.error()));
      }
      if (record.mac().size() != kValueMACSize) {
        return base::Failf("value MAC of mutation #{} has {} bytes", number, record.mac().size());
      }
      auto index = ParseIndex(record.value().index());
      if (!index) {
        return base::Fail(base::Wrapf(index.error(),
                                      "failed to unmarshal index of mutation #{}: {}", number,
                                      index.error()));
      }
      const Key32 indexMAC = IndexMAC(base::asBytes(record.value().index()), keys->Index);
      Mutation m{.KeyID = base::Bytes(keyID.begin(), keyID.end()),
                 .Op = Operation::kSet,
                 // Shares the ownership of the parsed copy, as decoded patches do.
                 .Action = std::shared_ptr<const proto::SyncActionValue>(
                     recovery, &recovery->mutationrecords(i).value().value()),
                 .ActionVersion = record.value().version(),
                 .Index = std::move(*index),
                 .IndexMAC = base::Bytes(indexMAC.begin(), indexMAC.end()),
                 .ValueMAC = base::toBytes(record.mac()),
                 .PatchVersion = version};
      // One pair per index: a later record of the same index replaces an earlier one.
      std::erase_if(macs, [&](const AppStateMutationMAC& p) { return p.IndexMAC == m.IndexMAC; });
      macs.push_back({m.IndexMAC, m.ValueMAC});
      mutations.push_back(std::move(m));
    }

    Hash128 hash{};
    std::copy(recovery->collectionlthash().begin(), recovery->collectionlthash().end(),
              hash.begin());
    if (auto st = store.DeleteAppStateVersion(ctx, name); !st) {
      return base::Fail(base::Wrapf(st.error(), "failed to reset app state {} version: {}", name,
                                    st.error()));
    }
    if (auto st = storeDecoded(ctx, name,
                               Decoded{.State = {.Version = version, .Hash = hash},
                                       .AddedMACs = std::move(macs)});
        !st) {
      return st;
    }
    log_->Infof("Recovered app state {} at version {} from the phone's copy ({} records)", name,
                version, mutations.size());
    applyMutations(ctx, name, /*fullSync=*/false, mutations, events);
  }
  for (const auto& e : events) client_.DispatchEvent(e);
  return {};
}

}  // namespace corvane::appstate

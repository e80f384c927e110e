#include "corvane/appstate/decode.h"

#include <algorithm>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/bytes.h"
#include "corvane/proto/appstate.pb.h"
#include "corvane/util/cbcutil.h"
#include "corvane/util/hashutil.h"

namespace corvane::appstate {

const base::Error kErrMismatchingContentMAC = base::Error::Sentinel("mismatching content MAC");
const base::Error kErrMismatchingIndexMAC = base::Error::Sentinel("mismatching index MAC");
const base::Error kErrMismatchingLTHash = base::Error::Sentinel("mismatching LTHash");
const base::Error kErrMismatchingPatchMAC = base::Error::Sentinel("mismatching patch MAC");
const base::Error kErrMissingPreviousSetValue =
    base::Error::Sentinel("missing value MAC of previous SET operation");

namespace {

constexpr std::size_t kMACSize = 32;
constexpr std::size_t kIVSize = cbcutil::kBlockSize;

std::string upperHex(std::span<const std::uint8_t> bytes) {
  return fmt::format("{:02X}", fmt::join(bytes, ""));
}

std::array<std::uint8_t, 8> bigEndian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = v & 0xff;
  return out;
}

bool equalMAC(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Key32 toKey(const hashutil::Digest& d) {
  Key32 k;
  std::copy(d.begin(), d.end(), k.begin());
  return k;
}

// HMAC-SHA-256 over the concatenation of `parts`.
Key32 hmac256(const Key32& key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  base::Bytes joined;
  for (auto p : parts) joined.insert(joined.end(), p.begin(), p.end());
  return toKey(hashutil::HMACSHA256(key, joined));
}

std::span<const std::uint8_t> bytesOf(const std::string& s) { return base::asBytes(s); }

std::span<const std::uint8_t> valueMACOf(const proto::SyncdRecord& record) {
  auto blob = bytesOf(record.value().blob());
  return blob.subspan(blob.size() - kMACSize);
}

bool isAllZero(const Hash128& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

// Checks, decrypts and parses one record. `number` counts from 1 for the messages.
base::Result<Mutation> decodeRecord(const StoreContext& ctx, Operation op,
                                    const proto::SyncdRecord& record, std::size_t number,
                                    std::uint64_t version, KeySource& keySource) {
  const auto keyID = bytesOf(record.keyid().id());
  auto keys = keySource.Get(ctx, keyID);
  if (!keys) {
    return base::Fail(base::Wrapf(keys.error(), "failed to get key {} to decode mutation: {}",
                                  upperHex(keyID), keys.error()));
  }
  const auto blob = bytesOf(record.value().blob());
  if (blob.size() < kIVSize + cbcutil::kBlockSize + kMACSize) {
    return base::Failf("value blob of mutation #{} is too short ({} bytes)", number, blob.size());
  }
  const auto content = blob.first(blob.size() - kMACSize);
  const auto valueMAC = blob.subspan(blob.size() - kMACSize);
  if (!equalMAC(ContentMAC(op, content, keyID, keys->ValueMAC), valueMAC)) {
    return base::Fail(base::Wrapf(kErrMismatchingContentMAC,
                                  "failed to verify mutation #{} with key {}: {}", number,
                                  upperHex(keyID), kErrMismatchingContentMAC));
  }
  auto plain =
      cbcutil::Decrypt(keys->ValueEncryption, content.first(kIVSize), content.subspan(kIVSize));
  if (!plain) {
    return base::Fail(
        base::Wrapf(plain.error(), "failed to decrypt mutation #{}: {}", number, plain.error()));
  }
  auto data = std::make_shared<proto::SyncActionData>();
  if (!data->ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return base::Failf("failed to unmarshal mutation #{}: {}", number, "invalid protobuf");
  }
  const auto indexMAC = bytesOf(record.index().blob());
  if (!equalMAC(IndexMAC(bytesOf(data->index()), keys->Index), indexMAC)) {
    return base::Fail(base::Wrapf(kErrMismatchingIndexMAC,
                                  "failed to verify mutation #{} with key {}: {}", number,
                                  upperHex(keyID), kErrMismatchingIndexMAC));
  }
  Mutation m{.KeyID = base::Bytes(keyID.begin(), keyID.end()),
             .Op = op,
             .ActionVersion = data->version(),
             .IndexMAC = base::Bytes(indexMAC.begin(), indexMAC.end()),
             .ValueMAC = base::Bytes(valueMAC.begin(), valueMAC.end()),
             .PatchVersion = version};
  auto index = ParseIndex(data->index());
  if (!index) {
    return base::Fail(base::Wrapf(index.error(), "failed to unmarshal index of mutation #{}: {}",
                                  number, index.error()));
  }
  m.Index = std::move(*index);
  // The action outlives the parsed record without a copy: the pointer shares its ownership.
  m.Action = std::shared_ptr<const proto::SyncActionValue>(data, &data->value());
  return m;
}

// The pairs a batch leaves: a SET replaces the pair of its index set earlier in the batch, a
// REMOVE drops it.
void collectMACs(Decoded& out, const Mutation& m) {
  auto sameIndex = [&](const AppStateMutationMAC& p) { return p.IndexMAC == m.IndexMAC; };
  std::erase_if(out.AddedMACs, sameIndex);
  if (m.Op == Operation::kSet) {
    out.AddedMACs.push_back({m.IndexMAC, m.ValueMAC});
  } else {
    out.RemovedMACs.push_back(m.IndexMAC);
  }
}

}  // namespace

base::Result<std::vector<std::string>> ParseIndex(std::string_view json) {
  auto index = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  const bool texts = index.is_array() && std::all_of(index.begin(), index.end(), [](const auto& e) {
                       return e.is_string();
                     });
  if (!texts) return base::Failf("not a JSON array of texts");
  std::vector<std::string> out;
  for (const auto& e : index) out.push_back(e.template get<std::string>());
  return out;
}

Key32 SnapshotMAC(const HashState& state, std::string_view name, const Key32& key) {
  const auto version = bigEndian(state.Version);
  return hmac256(key, {state.Hash, version, base::asBytes(name)});
}

Key32 PatchMAC(std::span<const std::uint8_t> snapshotMAC, std::span<const base::Bytes> valueMACs,
               std::uint64_t version, std::string_view name, const Key32& key) {
  base::Bytes joined(snapshotMAC.begin(), snapshotMAC.end());
  for (const auto& mac : valueMACs) joined.insert(joined.end(), mac.begin(), mac.end());
  const auto v = bigEndian(version);
  return hmac256(key, {joined, v, base::asBytes(name)});
}

Key32 ContentMAC(Operation op, std::span<const std::uint8_t> ivAndCiphertext,
                 std::span<const std::uint8_t> keyID, const Key32& key) {
  const std::uint8_t opByte = static_cast<std::uint8_t>(static_cast<int>(op) + 1);
  const auto keyIDLength = bigEndian(keyID.size() + 1);
  base::Bytes joined;
  joined.reserve(1 + keyID.size() + ivAndCiphertext.size() + keyIDLength.size());
  joined.push_back(opByte);
  joined.insert(joined.end(), keyID.begin(), keyID.end());
  joined.insert(joined.end(), ivAndCiphertext.begin(), ivAndCiphertext.end());
  joined.insert(joined.end(), keyIDLength.begin(), keyIDLength.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
  unsigned int length = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), joined.data(), joined.size(),
       full.data(), &length);
  Key32 out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

Key32 IndexMAC(std::span<const std::uint8_t> index, const Key32& key) {
  return toKey(hashutil::HMACSHA256(key, index));
}

base::Result<std::vector<base::Error>> UpdateHash(
    Hash128& hash, std::span<const proto::SyncdMutation* const> mutations,
    const StoredValueMAC& stored) {
  std::vector<base::Bytes> added;
  std::vector<base::Bytes> removed;
  std::vector<base::Error> warnings;
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto& m = *mutations[i];
    if (m.record().value().blob().size() < kMACSize) {
      return base::Failf("value blob of mutation #{} is too short ({} bytes)", i + 1,
                         m.record().value().blob().size());
    }
    const std::string& index = m.record().index().blob();
    if (m.operation() == proto::SyncdMutation::SET) {
      auto mac = valueMACOf(m.record());
      added.emplace_back(mac.begin(), mac.end());
    }
    base::Bytes previous;
    bool foundInBatch = false;
    for (std::size_t j = i; j-- > 0;) {
      const auto& earlier = *mutations[j];
      if (earlier.record().index().blob() != index) continue;
      foundInBatch = true;
      if (earlier.operation() == proto::SyncdMutation::SET) {
        auto mac = valueMACOf(earlier.record());
        previous.assign(mac.begin(), mac.end());
      }
      break;
    }
    if (!foundInBatch) {
      auto fromStore = stored(bytesOf(index));
      if (!fromStore) {
        return base::Fail(base::Wrapf(fromStore.error(),
                                      "failed to get value MAC of previous SET operation: {}",
                                      fromStore.error()));
      }
      previous = std::move(*fromStore);
    }
    if (!previous.empty()) {
      removed.push_back(std::move(previous));
    } else if (m.operation() == proto::SyncdMutation::REMOVE) {
      warnings.push_back(base::Wrapf(kErrMissingPreviousSetValue, "{} for {}",
                                     kErrMissingPreviousSetValue, upperHex(bytesOf(index))));
    }
  }
  SubtractThenAdd(hash, removed, added);
  return warnings;
}

base::Result<Decoded> DecodeSnapshot(const StoreContext& ctx, std::string_view name,
                                     const proto::SyncdSnapshot& snapshot, KeySource& keys) {
  Decoded out;
  out.State.Version = snapshot.version().version();
  std::vector<proto::SyncdMutation> asMutations(static_cast<std::size_t>(snapshot.records_size()));
  std::vector<const proto::SyncdMutation*> pointers;
  for (int i = 0; i < snapshot.records_size(); ++i) {
    auto& m = asMutations[static_cast<std::size_t>(i)];
    m.set_operation(proto::SyncdMutation::SET);
    *m.mutable_record() = snapshot.records(i);
    pointers.push_back(&m);
  }
  // A snapshot has no stored state below it: its records have no previous values.
  auto none = [](std::span<const std::uint8_t>) -> base::Result<base::Bytes> {
    return base::Bytes{};
  };
  if (auto hashed = UpdateHash(out.State.Hash, pointers, none); !hashed) {
    return base::Fail(
        base::Wrapf(hashed.error(), "failed to verify snapshot: {}", hashed.error()));
  }
  const auto keyID = bytesOf(snapshot.keyid().id());
  auto key = keys.Get(ctx, keyID);
  if (!key) {
    return base::Fail(base::Wrapf(key.error(), "failed to verify snapshot: {}",
                                  base::Wrapf(key.error(), "failed to get key {}: {}",
                                              upperHex(keyID), key.error())));
  }
  if (!equalMAC(SnapshotMAC(out.State, name, key->SnapshotMAC), bytesOf(snapshot.mac()))) {
    return base::Fail(base::Wrapf(kErrMismatchingLTHash, "failed to verify snapshot: {}",
                                  kErrMismatchingLTHash));
  }
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    auto m = decodeRecord(ctx, Operation::kSet, pointers[i]->record(), i + 1, out.State.Version,
                          keys);
    if (!m) {
      return base::Fail(base::Wrapf(m.error(), "failed to decode snapshot of v{}: {}",
                                    out.State.Version, m.error()));
    }
    collectMACs(out, *m);
    out.Mutations.push_back(std::move(*m));
  }
  return out;
}

base::Result<Decoded> DecodePatch(const StoreContext& ctx, std::string_view name,
                                  const HashState& current, const proto::SyncdPatch& patch,
                                  std::span<const proto::SyncdMutation* const> mutations,
                                  KeySource& keys, const StoredValueMAC& stored, Logger& log) {
  Decoded out;
  out.State = current;
  const std::uint64_t version = patch.version().version();
  const auto keyID = bytesOf(patch.keyid().id());
  auto failVerify = [&](const base::Error& cause) {
    return base::Fail(base::Wrapf(cause, "failed to verify patch v{} with key {}: {}", version,
                                  upperHex(keyID), cause));
  };
  auto warnings = UpdateHash(out.State.Hash, mutations, stored);
  if (!warnings) return failVerify(warnings.error());
  out.State.Version = version;
  auto key = keys.Get(ctx, keyID);
  if (!key) return failVerify(key.error());

  const bool hashMatches =
      equalMAC(SnapshotMAC(out.State, name, key->SnapshotMAC), bytesOf(patch.snapshotmac()));
  // The one mismatch a valid patch may carry: the very next version over a hash that is known.
  const bool mismatchAcceptable =
      version == current.Version + 1 && (!isAllZero(current.Hash) || version == 1);
  if (!hashMatches && !mismatchAcceptable) return failVerify(kErrMismatchingLTHash);

  std::vector<base::Bytes> valueMACs;
  valueMACs.reserve(mutations.size());
  for (const auto* m : mutations) {
    auto mac = valueMACOf(m->record());
    valueMACs.emplace_back(mac.begin(), mac.end());
  }
  if (!equalMAC(PatchMAC(bytesOf(patch.snapshotmac()), valueMACs, version, name, key->PatchMAC),
                bytesOf(patch.patchmac()))) {
    return failVerify(kErrMismatchingPatchMAC);
  }
  if (!hashMatches) {
    std::vector<std::string> texts;
    for (const auto& w : *warnings) texts.push_back(w.text());
    log.Warnf("Ignoring mismatching LTHash in {} v{} as patch MAC is valid (warnings: [{}])", name,
              version, fmt::join(texts, " "));
  }
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto op = mutations[i]->operation() == proto::SyncdMutation::REMOVE ? Operation::kRemove
                                                                               : Operation::kSet;
    auto m = decodeRecord(ctx, op, mutations[i]->record(), i + 1, version, keys);
    if (!m) {
      return base::Fail(
          base::Wrapf(m.error(), "failed to decode patch v{}: {}", version, m.error()));
    }
    collectMACs(out, *m);
    out.Mutations.push_back(std::move(*m));
  }
  return out;
}

}  // namespace corvane::appstate

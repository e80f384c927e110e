#include "corvane/appstate/decode.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>

#include <fmt/ranges.h>
#include <google/protobuf/arena.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/bytes.h"
#include "corvane/appstate/hmac.h"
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

// The two MACs and the decryption of every record, their contexts kept for one snapshot or
// patch.
struct RecordCrypto {
  HMAC content{HMAC::Digest::kSHA512};
  HMAC index{HMAC::Digest::kSHA256};
  cbcutil::Decrypter decrypter;
  // The batch's action records, kept by the actions handed out (as a parsed recovery copy is):
  // thousands of small records are then allocated in a few blocks and freed at once.
  std::shared_ptr<google::protobuf::Arena> arena = std::make_shared<google::protobuf::Arena>();
  // The keys of the previous record: a batch is nearly always under one key.
  std::string lastKeyID;
  std::optional<ExpandedKeys> lastKeys;
};

Key32 contentMAC(HMAC& hmac, Operation op, std::span<const std::uint8_t> ivAndCiphertext,
                 std::span<const std::uint8_t> keyID, const Key32& key) {
  const std::uint8_t opByte = static_cast<std::uint8_t>(static_cast<int>(op) + 1);
  const auto keyIDLength = bigEndian(keyID.size() + 1);
  hmac.Init(key);
  // A record is small: joined first, it is one update instead of four.
  std::array<std::uint8_t, 512> joined;
  const std::size_t total = 1 + keyID.size() + ivAndCiphertext.size() + keyIDLength.size();
  if (total <= joined.size()) {
    auto at = joined.begin();
    *at++ = opByte;
    at = std::copy(keyID.begin(), keyID.end(), at);
    at = std::copy(ivAndCiphertext.begin(), ivAndCiphertext.end(), at);
    std::copy(keyIDLength.begin(), keyIDLength.end(), at);
    hmac.Update(std::span<const std::uint8_t>(joined).first(total));
  } else {
    hmac.Update({&opByte, 1});
    hmac.Update(keyID);
    hmac.Update(ivAndCiphertext);
    hmac.Update(keyIDLength);
  }
  Key32 out;
  hmac.Final(out);
  return out;
}

Key32 indexMAC(HMAC& hmac, std::span<const std::uint8_t> index, const Key32& key) {
  hmac.Init(key);
  hmac.Update(index);
  Key32 out;
  hmac.Final(out);
  return out;
}

bool isAllZero(const Hash128& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

// Checks, decrypts and parses one record. `number` counts from 1 for the messages.
base::Result<Mutation> decodeRecord(const StoreContext& ctx, Operation op,
                                    const proto::SyncdRecord& record, std::size_t number,
                                    std::uint64_t version, KeySource& keySource,
                                    RecordCrypto& crypto) {
  const auto keyID = bytesOf(record.keyid().id());
  if (!crypto.lastKeys || crypto.lastKeyID != record.keyid().id()) {
    auto got = keySource.Get(ctx, keyID);
    if (!got) {
      return base::Fail(base::Wrapf(got.error(), "failed to get key {} to decode mutation: {}",
                                    upperHex(keyID), got.error()));
    }
    crypto.lastKeyID = record.keyid().id();
    crypto.lastKeys = *got;
  }
  const ExpandedKeys* keys = &*crypto.lastKeys;
  const auto blob = bytesOf(record.value().blob());
  if (blob.size() < kIVSize + cbcutil::kBlockSize + kMACSize) {
    return base::Failf("value blob of mutation #{} is too short ({} bytes)", number, blob.size());
  }
  const auto content = blob.first(blob.size() - kMACSize);
  const auto valueMAC = blob.subspan(blob.size() - kMACSize);
  if (!equalMAC(contentMAC(crypto.content, op, content, keyID, keys->ValueMAC), valueMAC)) {
    return base::Fail(base::Wrapf(kErrMismatchingContentMAC,
                                  "failed to verify mutation #{} with key {}: {}", number,
                                  upperHex(keyID), kErrMismatchingContentMAC));
  }
  auto plain = crypto.decrypter.Decrypt(keys->ValueEncryption, content.first(kIVSize),
                                     content.subspan(kIVSize));
  if (!plain) {
    return base::Fail(
        base::Wrapf(plain.error(), "failed to decrypt mutation #{}: {}", number, plain.error()));
  }
  auto* data = google::protobuf::Arena::CreateMessage<proto::SyncActionData>(crypto.arena.get());
  if (!data->ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return base::Failf("failed to unmarshal mutation #{}: {}", number, "invalid protobuf");
  }
  const auto givenIndexMAC = bytesOf(record.index().blob());
  if (!equalMAC(indexMAC(crypto.index, bytesOf(data->index()), keys->Index), givenIndexMAC)) {
    return base::Fail(base::Wrapf(kErrMismatchingIndexMAC,
                                  "failed to verify mutation #{} with key {}: {}", number,
                                  upperHex(keyID), kErrMismatchingIndexMAC));
  }
  Mutation m{.KeyID = base::Bytes(keyID.begin(), keyID.end()),
             .Op = op,
             .ActionVersion = data->version(),
             .IndexMAC = base::Bytes(givenIndexMAC.begin(), givenIndexMAC.end()),
             .ValueMAC = base::Bytes(valueMAC.begin(), valueMAC.end()),
             .PatchVersion = version};
  auto index = ParseIndex(data->index());
  if (!index) {
    return base::Fail(base::Wrapf(index.error(), "failed to unmarshal index of mutation #{}: {}",
                                  number, index.error()));
  }
  m.Index = std::move(*index);
  // The action outlives the batch without a copy: the pointer shares the arena's ownership.
  m.Action = std::shared_ptr<const proto::SyncActionValue>(crypto.arena, &data->value());
  return m;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The positions of a batch's keys sorted by key, equal keys in batch order, and for each
// position the nearest earlier one with the same key (kNone when none). Sorting positions keeps
// a snapshot of thousands of records at two vectors, not a map node per record.
struct SameKeys {
  std::vector<std::size_t> Order;
  std::vector<std::size_t> Previous;
};

template <class KeyAt>
SameKeys sameKeys(std::size_t n, KeyAt keyAt) {
  SameKeys out{std::vector<std::size_t>(n), std::vector<std::size_t>(n, kNone)};
  std::iota(out.Order.begin(), out.Order.end(), std::size_t{0});
  std::sort(out.Order.begin(), out.Order.end(), [&](std::size_t a, std::size_t b) {
    const int c = keyAt(a).compare(keyAt(b));
    return c < 0 || (c == 0 && a < b);
  });
  for (std::size_t k = 1; k < n; ++k) {
    if (keyAt(out.Order[k]) == keyAt(out.Order[k - 1])) {
      out.Previous[out.Order[k]] = out.Order[k - 1];
    }
  }
  return out;
}

// The pairs a batch leaves: a SET replaces the pair of its index set earlier in the batch, a
// REMOVE drops it. So a pair is added for each index whose last mutation is a SET, and every
// REMOVE's index goes. The pairs come sorted by index MAC: the store files them in an index over
// that MAC, and inserting thousands of random keys in order is several times cheaper.
// `same` is that of the batch's index blobs, which are the mutations' index MACs.
void collectMACs(Decoded& out, const SameKeys& same) {
  const auto& ms = out.Mutations;
  out.AddedMACs.reserve(ms.size());
  for (const Mutation& m : ms) {
    if (m.Op == Operation::kRemove) out.RemovedMACs.push_back(m.IndexMAC);
  }
  for (std::size_t k = 0; k < same.Order.size(); ++k) {
    const std::size_t i = same.Order[k];
    const bool last = k + 1 == same.Order.size() || same.Previous[same.Order[k + 1]] != i;
    if (last && ms[i].Op == Operation::kSet) {
      out.AddedMACs.push_back({ms[i].IndexMAC, ms[i].ValueMAC});
    }
  }
}

// One mutation as the hash sees it.
struct HashEntry {
  bool Set;
  const proto::SyncdRecord* Record;
};

SameKeys sameIndexes(std::span<const HashEntry> mutations) {
  return sameKeys(mutations.size(), [&](std::size_t i) -> std::string_view {
    return mutations[i].Record->index().blob();
  });
}

// UpdateHash over records that need not be wrapped in mutations first; `same` is
// sameIndexes(mutations).
base::Result<std::vector<base::Error>> updateHash(Hash128& hash,
                                                  std::span<const HashEntry> mutations,
                                                  const StoredValueMAC& stored,
                                                  const SameKeys& same) {
  std::vector<MACView> added;
  std::vector<MACView> removed;
  std::vector<base::Bytes> fromStore;  // previous values read from the store, seen by `removed`
  std::vector<base::Error> warnings;
  added.reserve(mutations.size());
  fromStore.reserve(mutations.size());
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const HashEntry& m = mutations[i];
    if (m.Record->value().blob().size() < kMACSize) {
      return base::Failf("value blob of mutation #{} is too short ({} bytes)", i + 1,
                         m.Record->value().blob().size());
    }
    const std::string& index = m.Record->index().blob();
    if (m.Set) added.push_back(valueMACOf(*m.Record));
    MACView previous;
    if (const std::size_t earlier = same.Previous[i]; earlier != kNone) {
      if (mutations[earlier].Set) previous = valueMACOf(*mutations[earlier].Record);
    } else {
      auto value = stored(bytesOf(index));
      if (!value) {
        return base::Fail(base::Wrapf(value.error(),
                                      "failed to get value MAC of previous SET operation: {}",
                                      value.error()));
      }
      if (!value->empty()) previous = fromStore.emplace_back(std::move(*value));
    }
    if (!previous.empty()) {
      removed.push_back(previous);
    } else if (!m.Set) {
      warnings.push_back(base::Wrapf(kErrMissingPreviousSetValue, "{} for {}",
                                     kErrMissingPreviousSetValue, upperHex(bytesOf(index))));
    }
  }
  SubtractThenAddViews(hash, removed, added);
  return warnings;
}

// Collects the texts of a top-level JSON array and refuses any other value, so that an index is
// read without building a document first.
class IndexReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> texts;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& val) override {
    if (depth_ != 1) return false;
    texts.push_back(std::move(val));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override { return depth_++ == 0; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
};

// The shape nearly every index has: texts of printable ASCII with neither quote nor backslash,
// no spaces, e.g. ["contact","213550000002@s.whatsapp.net"]. Such texts read as themselves, so
// no JSON reader is needed; anything else (escapes, other bytes, spaces, errors) is left to it.
std::optional<std::vector<std::string>> plainIndex(std::string_view json) {
  if (json.size() < 2 || json.front() != '[' || json.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  std::size_t at = 1;
  const std::size_t end = json.size() - 1;
  if (at == end) return out;
  while (true) {
    if (json[at] != '"') return std::nullopt;
    const std::size_t start = ++at;
    while (at < end && json[at] != '"') {
      const auto c = static_cast<unsigned char>(json[at]);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++at;
    }
    if (at == end) return std::nullopt;
    out.emplace_back(json.substr(start, at - start));
    ++at;  // the closing quote
    if (at == end) return out;
    if (json[at] != ',') return std::nullopt;
    ++at;
  }
}

}  // namespace

base::Result<std::vector<std::string>> ParseIndex(std::string_view json) {
  if (auto plain = plainIndex(json)) return std::move(*plain);
  IndexReader reader;
  if (!nlohmann::json::sax_parse(json, &reader)) return base::Failf("not a JSON array of texts");
  return std::move(reader.texts);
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
  HMAC hmac(HMAC::Digest::kSHA512);
  return contentMAC(hmac, op, ivAndCiphertext, keyID, key);
}

Key32 IndexMAC(std::span<const std::uint8_t> index, const Key32& key) {
  HMAC hmac(HMAC::Digest::kSHA256);
  return indexMAC(hmac, index, key);
}

namespace {

std::vector<HashEntry> entriesOf(std::span<const proto::SyncdMutation* const> mutations) {
  std::vector<HashEntry> entries;
  entries.reserve(mutations.size());
  for (const auto* m : mutations) {
    entries.push_back({m->operation() == proto::SyncdMutation::SET, &m->record()});
  }
  return entries;
}

}  // namespace

base::Result<std::vector<base::Error>> UpdateHash(
    Hash128& hash, std::span<const proto::SyncdMutation* const> mutations,
    const StoredValueMAC& stored) {
  const auto entries = entriesOf(mutations);
  return updateHash(hash, entries, stored, sameIndexes(entries));
}

base::Result<Decoded> DecodeSnapshot(const StoreContext& ctx, std::string_view name,
                                     const proto::SyncdSnapshot& snapshot, KeySource& keys) {
  Decoded out;
  out.State.Version = snapshot.version().version();
  std::vector<HashEntry> records;
  records.reserve(static_cast<std::size_t>(snapshot.records_size()));
  for (const auto& r : snapshot.records()) records.push_back({true, &r});
  // A snapshot has no stored state below it: its records have no previous values.
  auto none = [](std::span<const std::uint8_t>) -> base::Result<base::Bytes> {
    return base::Bytes{};
  };
  const SameKeys same = sameIndexes(records);
  if (auto hashed = updateHash(out.State.Hash, records, none, same); !hashed) {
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
  RecordCrypto crypto;
  out.Mutations.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto m = decodeRecord(ctx, Operation::kSet, *records[i].Record, i + 1, out.State.Version,
                          keys, crypto);
    if (!m) {
      return base::Fail(base::Wrapf(m.error(), "failed to decode snapshot of v{}: {}",
                                    out.State.Version, m.error()));
    }
    out.Mutations.push_back(std::move(*m));
  }
  collectMACs(out, same);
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
  const auto entries = entriesOf(mutations);
  const SameKeys same = sameIndexes(entries);
  auto warnings = updateHash(out.State.Hash, entries, stored, same);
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
  RecordCrypto crypto;
  out.Mutations.reserve(mutations.size());
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto op = mutations[i]->operation() == proto::SyncdMutation::REMOVE ? Operation::kRemove
                                                                               : Operation::kSet;
    auto m = decodeRecord(ctx, op, mutations[i]->record(), i + 1, version, keys, crypto);
    if (!m) {
      return base::Fail(
          base::Wrapf(m.error(), "failed to decode patch v{}: {}", version, m.error()));
    }
    out.Mutations.push_back(std::move(*m));
  }
  collectMACs(out, same);
  return out;
}

}  // namespace corvane::appstate

#include "fuzz/appstate_phone.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "corvane/util/cbcutil.h"

namespace velkor::fuzz {
namespace {

constexpr std::size_t kIVSize = 16;
constexpr std::size_t kMACSize = 32;

std::string str(std::span<const std::uint8_t> b) { return base::toText(b); }

std::vector<const proto::SyncdMutation*> pointers(const proto::SyncdPatch& p) {
  std::vector<const proto::SyncdMutation*> out;
  for (const auto& m : p.mutations()) out.push_back(&m);
  return out;
}

}  // namespace

appstate::Operation OpOf(const proto::SyncdMutation& m) {
  return m.operation() == proto::SyncdMutation::REMOVE ? appstate::Operation::kRemove
                                                       : appstate::Operation::kSet;
}

FixedKeys::FixedKeys()
    : a_(appstate::ExpandKeys(base::Bytes(32, 0x11))),
      b_(appstate::ExpandKeys(base::Bytes(32, 0x22))) {}

const appstate::ExpandedKeys* FixedKeys::find(std::string_view keyID) const {
  if (keyID == kKeyA) return &a_;
  if (keyID == kKeyB) return &b_;
  return nullptr;
}

base::Result<appstate::ExpandedKeys> FixedKeys::Get(const corvane::StoreContext&,
                                                    std::span<const std::uint8_t> keyID) {
  const auto* k = find(base::asText(keyID));
  if (k == nullptr) return base::Fail(appstate::kErrKeyNotFound);
  return *k;
}

void Seal(proto::SyncdRecord& record, appstate::Operation op, const FixedKeys& keys) {
  const auto* k = keys.find(record.keyid().id());
  if (k == nullptr) return;
  const std::string& blob = record.value().blob();
  base::Bytes iv(kIVSize, 0);
  std::copy_n(blob.begin(), std::min(blob.size(), kIVSize), iv.begin());
  const std::string plain = blob.size() > kIVSize ? blob.substr(kIVSize) : std::string();
  auto ct = corvane::cbcutil::Encrypt(k->ValueEncryption, iv, base::asBytes(plain), kMACSize);
  if (!ct) std::abort();
  base::Bytes sealed = iv;
  sealed.insert(sealed.end(), ct->begin(), ct->end());
  const auto mac = appstate::ContentMAC(op, sealed, base::asBytes(record.keyid().id()),
                                        k->ValueMAC);
  sealed.insert(sealed.end(), mac.begin(), mac.end());
  record.mutable_value()->set_blob(str(sealed));
  proto::SyncActionData data;
  if (data.ParseFromString(plain)) {
    const auto indexMAC = appstate::IndexMAC(base::asBytes(data.index()), k->Index);
    record.mutable_index()->set_blob(str(indexMAC));
  }
}

void Remac(proto::SyncdRecord& record, appstate::Operation op, const FixedKeys& keys) {
  const auto* k = keys.find(record.keyid().id());
  std::string& blob = *record.mutable_value()->mutable_blob();
  if (k == nullptr || blob.size() < kMACSize) return;
  const auto content = base::asBytes(blob).first(blob.size() - kMACSize);
  const auto mac = appstate::ContentMAC(op, content, base::asBytes(record.keyid().id()),
                                        k->ValueMAC);
  std::copy(mac.begin(), mac.end(), blob.end() - kMACSize);
}

void SignSnapshot(proto::SyncdSnapshot& snapshot, const FixedKeys& keys) {
  const auto* k = keys.find(snapshot.keyid().id());
  if (k == nullptr) return;
  std::vector<proto::SyncdMutation> sets(static_cast<std::size_t>(snapshot.records_size()));
  std::vector<const proto::SyncdMutation*> ptrs;
  for (int i = 0; i < snapshot.records_size(); ++i) {
    *sets[static_cast<std::size_t>(i)].mutable_record() = snapshot.records(i);
    ptrs.push_back(&sets[static_cast<std::size_t>(i)]);
  }
  appstate::HashState state{.Version = snapshot.version().version()};
  auto none = [](std::span<const std::uint8_t>) -> base::Result<base::Bytes> {
    return base::Bytes{};
  };
  if (!appstate::UpdateHash(state.Hash, ptrs, none)) return;
  snapshot.set_mac(str(appstate::SnapshotMAC(state, kCollection, k->SnapshotMAC)));
}

void SignPatch(proto::SyncdPatch& patch, const appstate::HashState& current,
               const MACStore& stored, bool keepSnapshotMAC, const FixedKeys& keys) {
  const auto* k = keys.find(patch.keyid().id());
  if (k == nullptr) return;
  appstate::HashState next{.Version = patch.version().version(), .Hash = current.Hash};
  auto lookup = [&](std::span<const std::uint8_t> index) -> base::Result<base::Bytes> {
    auto it = stored.find(base::Bytes(index.begin(), index.end()));
    return it == stored.end() ? base::Bytes{} : it->second;
  };
  if (!appstate::UpdateHash(next.Hash, pointers(patch), lookup)) return;
  if (!keepSnapshotMAC) {
    patch.set_snapshotmac(str(appstate::SnapshotMAC(next, kCollection, k->SnapshotMAC)));
  }
  std::vector<base::Bytes> valueMACs;
  for (const auto& m : patch.mutations()) {
    const std::string& blob = m.record().value().blob();
    valueMACs.emplace_back(blob.end() - kMACSize, blob.end());  // UpdateHash checked the size
  }
  patch.set_patchmac(str(appstate::PatchMAC(base::asBytes(patch.snapshotmac()), valueMACs,
                                            next.Version, kCollection, k->PatchMAC)));
}

proto::SyncdRecord PlainRecord(const proto::SyncActionData& data, std::uint8_t ivByte,
                               const std::string& keyID) {
  proto::SyncdRecord r;
  r.mutable_value()->set_blob(std::string(kIVSize, static_cast<char>(ivByte)) +
                              data.SerializeAsString());
  r.mutable_keyid()->set_id(keyID);
  return r;
}

BaseCollection MakeBase(const FixedKeys& keys) {
  BaseCollection base;
  auto add = [&](const std::string& index, auto fill, const std::string& keyID) {
    proto::SyncActionData data;
    data.set_index(index);
    data.set_version(2);
    data.mutable_value()->set_timestamp(1767225600000);
    fill(*data.mutable_value());
    *base.Plain.add_records() =
        PlainRecord(data, static_cast<std::uint8_t>(base.Plain.records_size() + 1), keyID);
  };
  add(R"(["setting_pushName"])",
      [](proto::SyncActionValue& v) { v.mutable_pushnamesetting()->set_name("Velkor Shop"); },
      kKeyA);
  add(R"(["contact","213550000002@s.whatsapp.net"])",
      [](proto::SyncActionValue& v) {
        v.mutable_contactaction()->set_fullname("Amina Customer");
        v.mutable_contactaction()->set_firstname("Amina");
      },
      kKeyA);
  add(R"(["mute","213550000003@s.whatsapp.net"])",
      [](proto::SyncActionValue& v) {
        v.mutable_muteaction()->set_muted(true);
        v.mutable_muteaction()->set_muteendtimestamp(-1);
      },
      kKeyB);
  base.Plain.mutable_version()->set_version(3);
  base.Plain.mutable_keyid()->set_id(kKeyA);
  base.Snapshot = base.Plain;
  for (auto& r : *base.Snapshot.mutable_records()) Seal(r, appstate::Operation::kSet, keys);
  SignSnapshot(base.Snapshot, keys);

  FixedKeys source;
  auto decoded = appstate::DecodeSnapshot(base::Context::Background(), kCollection, base.Snapshot,
                                          source);
  if (!decoded) std::abort();
  base.State = decoded->State;
  for (const auto& pair : decoded->AddedMACs) base.Stored[pair.IndexMAC] = pair.ValueMAC;
  return base;
}

}  // namespace velkor::fuzz

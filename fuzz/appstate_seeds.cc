// Writes the seed inputs of appstate_fuzz into <dir>/appstate: snapshots and patches of each
// kind of action, both signed (decoded as they are) and plain (sealed and signed by the target),
// including REMOVEs of stored and of same-patch indexes and the one accepted LTHash mismatch.
// Deterministic, so the committed corpus can be made again.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/appstate_phone.h"

namespace {

namespace fs = std::filesystem;
namespace appstate = corvane::appstate;
using namespace velkor::fuzz;  // NOLINT: the helpers are this program's vocabulary

// Must match the target's mode bits.
constexpr std::uint8_t kSnapshot = 0;
constexpr std::uint8_t kPatch = 1;
constexpr std::uint8_t kSeal = 2 << 1;
constexpr std::uint8_t kKeepSnapshotMAC = 1 << 3;
constexpr std::uint8_t kOverEmpty = 1 << 4;

proto::SyncActionData action(const std::string& index,
                             const std::function<void(proto::SyncActionValue&)>& fill) {
  proto::SyncActionData data;
  data.set_index(index);
  data.set_version(3);
  data.mutable_value()->set_timestamp(1767312000000);
  fill(*data.mutable_value());
  return data;
}

std::vector<proto::SyncActionData> everyKind() {
  const std::string chat = "213550000004@s.whatsapp.net";
  return {
      action(R"(["setting_pushName"])",
             [](auto& v) { v.mutable_pushnamesetting()->set_name("متجر فلكور"); }),
      action(R"(["contact",")" + chat + R"("])",
             [](auto& v) {
               v.mutable_contactaction()->set_fullname("Karim B.");
               v.mutable_contactaction()->set_firstname("Karim");
             }),
      action(R"(["mute",")" + chat + R"("])",
             [](auto& v) {
               v.mutable_muteaction()->set_muted(true);
               v.mutable_muteaction()->set_muteendtimestamp(1767398400000);
             }),
      action(R"(["pin_v1",")" + chat + R"("])",
             [](auto& v) { v.mutable_pinaction()->set_pinned(true); }),
      action(R"(["archive",")" + chat + R"("])",
             [](auto& v) { v.mutable_archivechataction()->set_archived(true); }),
      action(R"(["nct_salt_sync"])",
             [](auto& v) { v.mutable_nctsaltsyncaction()->set_salt(std::string(32, '\x5a')); }),
      action(R"(["star",")" + chat + R"(","3EB0C431C26A1916E07A","1","0"])", [](auto&) {}),
  };
}

void write(const fs::path& dir, const std::string& name, std::uint8_t mode,
           const std::string& message) {
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(mode));
  out << message;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

proto::SyncdMutation plainMutation(proto::SyncdMutation::SyncdOperation op,
                                   const proto::SyncActionData& data, std::uint8_t iv,
                                   const std::string& keyID) {
  proto::SyncdMutation m;
  m.set_operation(op);
  *m.mutable_record() = PlainRecord(data, iv, keyID);
  return m;
}

// The plain patch as given, and its signed copy over `current` and `stored`.
void writePatch(const fs::path& dir, const std::string& name, proto::SyncdPatch plain,
                const appstate::HashState& current, const MACStore& stored, std::uint8_t mode,
                const FixedKeys& keys) {
  write(dir, name + ".plain", kPatch | kSeal | mode, plain.SerializeAsString());
  for (auto& m : *plain.mutable_mutations()) {
    Seal(*m.mutable_record(), OpOf(m), keys);
  }
  SignPatch(plain, current, stored, (mode & kKeepSnapshotMAC) != 0, keys);
  write(dir, name + ".signed", kPatch | mode, plain.SerializeAsString());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "appstate";
  fs::create_directories(dir);
  const FixedKeys keys;
  const BaseCollection base = MakeBase(keys);

  write(dir, "base_snapshot.signed", kSnapshot, base.Snapshot.SerializeAsString());
  write(dir, "base_snapshot.plain", kSnapshot | kSeal, base.Plain.SerializeAsString());

  // Every kind of action in one snapshot, alternating the two keys.
  proto::SyncdSnapshot all;
  all.mutable_version()->set_version(12);
  all.mutable_keyid()->set_id(kKeyB);
  std::uint8_t iv = 0x40;
  for (const auto& data : everyKind()) {
    ++iv;
    *all.add_records() = PlainRecord(data, iv, iv % 2 ? kKeyA : kKeyB);
  }
  write(dir, "every_kind_snapshot.plain", kSnapshot | kSeal, all.SerializeAsString());
  for (auto& r : *all.mutable_records()) Seal(r, appstate::Operation::kSet, keys);
  SignSnapshot(all, keys);
  write(dir, "every_kind_snapshot.signed", kSnapshot, all.SerializeAsString());

  // Over the base collection: new values, a REMOVE of a stored index, a SET and REMOVE of the
  // same index in one patch.
  const auto kinds = everyKind();
  const auto& storedContact = base.Plain.records(1).value().blob();
  proto::SyncActionData removedContact;
  removedContact.ParseFromString(storedContact.substr(16));
  proto::SyncdPatch next;
  next.mutable_version()->set_version(4);
  next.mutable_keyid()->set_id(kKeyA);
  *next.add_mutations() = plainMutation(proto::SyncdMutation::SET, kinds[0], 0x61, kKeyA);
  *next.add_mutations() = plainMutation(proto::SyncdMutation::REMOVE, removedContact, 0x62, kKeyA);
  *next.add_mutations() = plainMutation(proto::SyncdMutation::SET, kinds[3], 0x63, kKeyA);
  *next.add_mutations() = plainMutation(proto::SyncdMutation::REMOVE, kinds[3], 0x64, kKeyA);
  *next.add_mutations() = plainMutation(proto::SyncdMutation::SET, kinds[5], 0x65, kKeyB);
  writePatch(dir, "next_patch", next, base.State, base.Stored, 0, keys);

  // The next version with a snapshot MAC that does not match (accepted: the patch MAC holds).
  proto::SyncdPatch mismatch;
  mismatch.mutable_version()->set_version(4);
  mismatch.mutable_keyid()->set_id(kKeyB);
  mismatch.set_snapshotmac(std::string(32, '\x01'));
  *mismatch.add_mutations() = plainMutation(proto::SyncdMutation::SET, kinds[2], 0x71, kKeyB);
  writePatch(dir, "lthash_mismatch_patch", mismatch, base.State, base.Stored, kKeepSnapshotMAC,
             keys);

  // The first patch of an empty collection, with every kind of action.
  proto::SyncdPatch first;
  first.mutable_version()->set_version(1);
  first.mutable_keyid()->set_id(kKeyA);
  iv = 0x80;
  for (const auto& data : kinds) {
    *first.add_mutations() = plainMutation(proto::SyncdMutation::SET, data, ++iv, kKeyA);
  }
  writePatch(dir, "first_patch", first, {}, {}, kOverEmpty, keys);
  return 0;
}

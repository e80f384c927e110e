// The phone's side of app state, for appstate_fuzz and its seeds: two fixed sync keys, the
// sealing and signing of records, snapshots and patches with them, and the one collection every
// patch input is decoded over. Signing uses the client's own MAC functions: the target explores
// the decoder, not whether the client agrees with an independent phone (the stand-in's job).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "corvane/appstate/decode.h"
#include "corvane/proto/appstate.pb.h"

namespace velkor::fuzz {

namespace appstate = corvane::appstate;
namespace proto = corvane::proto;

inline constexpr std::string_view kCollection = "regular";

// The key IDs the target's key source holds; any other ID is a missing key.
inline const std::string kKeyA{"\x00\x01", 2};
inline const std::string kKeyB{"\x00\x02", 2};

// The expanded keys of the two fixed sync keys.
class FixedKeys final : public appstate::KeySource {
 public:
  FixedKeys();
  base::Result<appstate::ExpandedKeys> Get(const corvane::StoreContext& ctx,
                                           std::span<const std::uint8_t> keyID) override;
  // Null for an ID that is not one of the two.
  const appstate::ExpandedKeys* find(std::string_view keyID) const;

 private:
  appstate::ExpandedKeys a_;
  appstate::ExpandedKeys b_;
};

// A mutation's operation as the decoder reads it (any value but REMOVE is a SET).
appstate::Operation OpOf(const proto::SyncdMutation& m);

// Value MACs by index MAC, as the device's store keeps them.
using MACStore = std::map<base::Bytes, base::Bytes>;

// A record whose value blob holds the 16-byte IV and then the plain SyncActionData (a shorter
// blob is taken as IV only, zero-filled): encrypts it, appends the content MAC, and sets the
// index blob to the index MAC of the plaintext's index when it parses. A record under an unknown
// key is left as it is.
void Seal(proto::SyncdRecord& record, appstate::Operation op, const FixedKeys& keys);
// Recomputes the content MAC of a sealed value blob (its last 32 bytes) over the rest.
void Remac(proto::SyncdRecord& record, appstate::Operation op, const FixedKeys& keys);

// Sets the snapshot's MAC over the LTHash of its records (left alone under an unknown key).
void SignSnapshot(proto::SyncdSnapshot& snapshot, const FixedKeys& keys);
// Sets the patch's snapshot MAC over `current` updated with its mutations (unless
// `keepSnapshotMAC`) and then its patch MAC.
void SignPatch(proto::SyncdPatch& patch, const appstate::HashState& current,
               const MACStore& stored, bool keepSnapshotMAC, const FixedKeys& keys);

// A plain record: the IV (all `ivByte`) and then `data` encoded, under `keyID`.
proto::SyncdRecord PlainRecord(const proto::SyncActionData& data, std::uint8_t ivByte,
                               const std::string& keyID);

// The collection patch inputs start from: a snapshot of a few records, its state and pairs.
struct BaseCollection {
  proto::SyncdSnapshot Snapshot;   // sealed and signed
  proto::SyncdSnapshot Plain;      // the same before sealing
  appstate::HashState State;
  MACStore Stored;
};
BaseCollection MakeBase(const FixedKeys& keys);

}  // namespace velkor::fuzz

// Verifying and decrypting what the server holds of a collection: a snapshot (every live record
// at one version) or a patch (the mutations from one version to the next). Each record carries
// its index MAC and a value MAC over its ciphertext; the collection's LTHash sums the live value
// MACs, and each patch (or snapshot) is signed over that hash and its version. Decoding checks
// all of them (constant-time) before anything is decrypted for use.
//
// Nothing here writes: a decoded snapshot or patch comes back with the new hash state and the
// MAC pairs to store, and the caller stores them before decoding the next patch, whose previous
// value MACs are read from the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/appstate/keys.h"
#include "corvane/appstate/lthash.h"
#include "corvane/keys/store_context.h"
#include "corvane/log.h"
#include "corvane/store/types.h"

namespace corvane::proto {
class SyncActionValue;
class SyncdMutation;
class SyncdPatch;
class SyncdSnapshot;
}  // namespace corvane::proto

namespace corvane::appstate {

extern const base::Error kErrMismatchingContentMAC;  // "mismatching content MAC"
extern const base::Error kErrMismatchingIndexMAC;    // "mismatching index MAC"
extern const base::Error kErrMismatchingLTHash;      // "mismatching LTHash"
extern const base::Error kErrMismatchingPatchMAC;    // "mismatching patch MAC"
// A REMOVE whose SET is known neither in its patch nor in the store (a warning, not a failure).
extern const base::Error kErrMissingPreviousSetValue;  // "missing value MAC of previous SET operation"

enum class Operation { kSet = 0, kRemove = 1 };

// One decoded mutation.
struct Mutation {
  base::Bytes KeyID;
  Operation Op = Operation::kSet;
  std::shared_ptr<const proto::SyncActionValue> Action;  // never null
  std::int32_t ActionVersion = 0;
  std::vector<std::string> Index;
  base::Bytes IndexMAC;
  base::Bytes ValueMAC;
  std::uint64_t PatchVersion = 0;
};

// The MACs of one collection at one version.
struct HashState {
  std::uint64_t Version = 0;
  Hash128 Hash{};
};

// ---- the MACs ----
Key32 SnapshotMAC(const HashState& state, std::string_view name, const Key32& key);
Key32 PatchMAC(std::span<const std::uint8_t> snapshotMAC, std::span<const base::Bytes> valueMACs,
               std::uint64_t version, std::string_view name, const Key32& key);
// The first 32 bytes of HMAC-SHA-512 over operation, key ID, IV and ciphertext, key ID length.
Key32 ContentMAC(Operation op, std::span<const std::uint8_t> ivAndCiphertext,
                 std::span<const std::uint8_t> keyID, const Key32& key);
Key32 IndexMAC(std::span<const std::uint8_t> index, const Key32& key);

// A mutation's index: its JSON array of texts. Fails "not a JSON array of texts".
base::Result<std::vector<std::string>> ParseIndex(std::string_view json);

// The value MAC of the latest SET of an index MAC in the store; empty when none is stored.
using StoredValueMAC = std::function<base::Result<base::Bytes>(std::span<const std::uint8_t>)>;

// Adds the value MACs of `mutations`' SETs to `hash` and subtracts those they replace or remove:
// the previous value of an index is looked for first among the earlier mutations of the list
// (a REMOVE there means none), then in the store. Returns the warnings of REMOVEs with no
// previous value. A mutation whose value blob is too short to hold a MAC fails.
base::Result<std::vector<base::Error>> UpdateHash(
    Hash128& hash, std::span<const proto::SyncdMutation* const> mutations,
    const StoredValueMAC& stored);

// What one snapshot or patch changes.
struct Decoded {
  HashState State;                             // after it
  std::vector<Mutation> Mutations;             // in order
  std::vector<AppStateMutationMAC> AddedMACs;  // the pairs to insert, with State.Version
  std::vector<base::Bytes> RemovedMACs;        // the index MACs whose pairs go
};

// A snapshot over the empty state. Fails "failed to verify snapshot: …" (kErrMismatchingLTHash
// inside when the MAC is wrong), "failed to decode snapshot of vN: …".
base::Result<Decoded> DecodeSnapshot(const StoreContext& ctx, std::string_view name,
                                     const proto::SyncdSnapshot& snapshot, KeySource& keys);

// One patch over `current`, whose mutations are `mutations` (the patch's own or its external
// ones). A wrong LTHash is accepted, with a warning in `log`, only for the very next version
// after a non-empty hash (or version 1) and only when the patch MAC holds. Fails "failed to
// verify patch vN with key X: …", "failed to decode patch vN: …" with the cause inside.
base::Result<Decoded> DecodePatch(const StoreContext& ctx, std::string_view name,
                                  const HashState& current, const proto::SyncdPatch& patch,
                                  std::span<const proto::SyncdMutation* const> mutations,
                                  KeySource& keys, const StoredValueMAC& stored, Logger& log);

}  // namespace corvane::appstate

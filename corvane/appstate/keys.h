// The keys of app-state mutations: each sync key the phone shares expands into five 32-byte
// keys, cached in memory per key ID so that a snapshot of thousands of records runs HKDF once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvane/keys/store_context.h"
#include "corvane/store/store.h"

namespace corvane::appstate {

// The store holds no key with the asked ID: the phone has to share it first.
extern const base::Error kErrKeyNotFound;  // "didn't find app state key"
// The device has no key store yet: it is not linked.
extern const base::Error kErrNoKeyStore;  // "no app state key store (device not linked)"

using Key32 = std::array<std::uint8_t, 32>;

struct ExpandedKeys {
  Key32 Index;
  Key32 ValueEncryption;
  Key32 ValueMAC;
  Key32 SnapshotMAC;
  Key32 PatchMAC;
};

// HKDF-SHA-256 of a sync key's data (no salt, "WhatsApp Mutation Keys"), cut in five.
ExpandedKeys ExpandKeys(std::span<const std::uint8_t> keyData);

// Where decoding gets the expanded keys of a key ID.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // kErrKeyNotFound when no such key is stored; a store error as it came.
  virtual base::Result<ExpandedKeys> Get(const StoreContext& ctx,
                                         std::span<const std::uint8_t> keyID) = 0;
};

// The expanded keys of the sync keys in the store `store()` gives, cached by key ID. The store
// is asked for on every miss, not kept: a device that links after the cache was made gets its
// stores only then. Safe for concurrent use. A key once expanded stays cached: the phone never
// changes the data of a key ID (a share with different data is refused before it reaches the
// store).
class KeyCache final : public KeySource {
 public:
  using StoreGetter = std::function<std::shared_ptr<AppStateSyncKeyStore>()>;
  explicit KeyCache(StoreGetter store) : store_(std::move(store)) {}

  // Also fails with kErrNoKeyStore while the device has no stores (not linked).
  base::Result<ExpandedKeys> Get(const StoreContext& ctx,
                                 std::span<const std::uint8_t> keyID) override EXCLUDES(mu_);

 private:
  StoreGetter store_;
  base::Mutex mu_;
  std::map<std::string, ExpandedKeys, std::less<>> cache_ GUARDED_BY(mu_);  // by Base64 key ID
};

}  // namespace corvane::appstate

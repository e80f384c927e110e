#include "corvane/appstate/keys.h"

#include <algorithm>
#include <string_view>

#include "base/bytes.h"
#include "corvane/util/hkdfutil.h"

namespace corvane::appstate {
namespace {

constexpr std::string_view kMutationKeysInfo = "WhatsApp Mutation Keys";
constexpr std::size_t kExpandedSize = 5 * 32;

}  // namespace

const base::Error kErrKeyNotFound = base::Error::Sentinel("didn't find app state key");
const base::Error kErrNoKeyStore =
    base::Error::Sentinel("no app state key store (device not linked)");

ExpandedKeys ExpandKeys(std::span<const std::uint8_t> keyData) {
  ExpandedKeys out{};
  auto okm = hkdfutil::SHA256(keyData, {}, base::asBytes(kMutationKeysInfo), kExpandedSize);
  if (!okm) return out;  // the length is fixed and valid, so this cannot happen
  Key32* parts[] = {&out.Index, &out.ValueEncryption, &out.ValueMAC, &out.SnapshotMAC,
                    &out.PatchMAC};
  for (std::size_t i = 0; i < 5; ++i) {
    std::copy_n(okm->begin() + static_cast<std::ptrdiff_t>(i * 32), 32, parts[i]->begin());
  }
  return out;
}

base::Result<ExpandedKeys> KeyCache::Get(const StoreContext& ctx,
                                         std::span<const std::uint8_t> keyID) {
  const std::string cacheKey = base::base64Encode(keyID, base::Base64::kStdRaw);
  base::MutexLock lock(mu_);
  if (auto it = cache_.find(cacheKey); it != cache_.end()) return it->second;
  const auto store = store_();
  if (!store) return base::Fail(kErrNoKeyStore);
  auto stored = store->GetAppStateSyncKey(ctx, keyID);
  if (!stored) return base::Fail(stored.error());
  if (!stored->has_value() || (*stored)->Data.empty()) return base::Fail(kErrKeyNotFound);
  ExpandedKeys keys = ExpandKeys((*stored)->Data);
  cache_.emplace(cacheKey, keys);
  return keys;
}

}  // namespace corvane::appstate

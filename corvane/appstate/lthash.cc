#include "corvane/appstate/lthash.h"

#include <string_view>

#include "base/bytes.h"
#include "corvane/util/hkdfutil.h"

namespace corvane::appstate {
namespace {

constexpr std::string_view kIntegrityInfo = "WhatsApp Patch Integrity";

enum class Sign { kAdd, kSubtract };

void apply(Hash128& hash, const base::Bytes& mac, Sign sign) {
  auto expanded = hkdfutil::SHA256(mac, {}, base::asBytes(kIntegrityInfo), hash.size());
  if (!expanded) return;  // only an empty MAC fails, and the wire never gives one
  for (std::size_t i = 0; i < hash.size(); i += 2) {
    const auto word = static_cast<std::uint16_t>(hash[i] | (hash[i + 1] << 8));
    const auto other = static_cast<std::uint16_t>((*expanded)[i] | ((*expanded)[i + 1] << 8));
    const auto out =
        static_cast<std::uint16_t>(sign == Sign::kAdd ? word + other : word - other);
    hash[i] = static_cast<std::uint8_t>(out & 0xff);
    hash[i + 1] = static_cast<std::uint8_t>(out >> 8);
  }
}

}  // namespace

void SubtractThenAdd(Hash128& hash, std::span<const base::Bytes> subtract,
                     std::span<const base::Bytes> add) {
  for (const auto& mac : subtract) apply(hash, mac, Sign::kSubtract);
  for (const auto& mac : add) apply(hash, mac, Sign::kAdd);
}

}  // namespace corvane::appstate

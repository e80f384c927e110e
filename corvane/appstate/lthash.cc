#include "corvane/appstate/lthash.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <openssl/crypto.h>

#include "base/bytes.h"
#include "corvane/appstate/hmac.h"

namespace corvane::appstate {
namespace {

constexpr std::string_view kIntegrityInfo = "WhatsApp Patch Integrity";

enum class Sign { kAdd, kSubtract };

// HKDF-SHA-256 of a value MAC with no salt and the integrity info, 128 bytes of output: the
// same as hkdfutil::SHA256, over two kept HMAC contexts (this runs once per record).
class Expander {
 public:
  // False only for an empty MAC, which HKDF refuses (and the wire never gives).
  bool expand(std::span<const std::uint8_t> mac, Hash128& out) {
    if (mac.empty()) return false;
    std::array<std::uint8_t, 32> prk{};
    extract_.Init({});
    extract_.Update(mac);
    extract_.Final(prk);
    // T(i) = HMAC(PRK, T(i-1) || info || i), its input joined first: one update per block.
    std::array<std::uint8_t, 32 + kIntegrityInfo.size() + 1> input{};
    std::copy(kIntegrityInfo.begin(), kIntegrityInfo.end(), input.begin() + 32);
    for (std::size_t at = 0, i = 1; at < out.size(); at += 32, ++i) {
      input.back() = static_cast<std::uint8_t>(i);
      expand_.Init(prk);
      expand_.Update(i == 1 ? std::span<const std::uint8_t>(input).subspan(32)
                            : std::span<const std::uint8_t>(input));
      const std::span<std::uint8_t> block(out.data() + at, 32);
      expand_.Final(block);
      std::copy(block.begin(), block.end(), input.begin());
    }
    OPENSSL_cleanse(prk.data(), prk.size());
    return true;
  }

 private:
  HMAC extract_{HMAC::Digest::kSHA256};
  HMAC expand_{HMAC::Digest::kSHA256};
};

void apply(Expander& expander, Hash128& hash, MACView mac, Sign sign) {
  Hash128 expanded;
  if (!expander.expand(mac, expanded)) return;
  for (std::size_t i = 0; i < hash.size(); i += 2) {
    const auto word = static_cast<std::uint16_t>(hash[i] | (hash[i + 1] << 8));
    const auto other = static_cast<std::uint16_t>(expanded[i] | (expanded[i + 1] << 8));
    const auto out =
        static_cast<std::uint16_t>(sign == Sign::kAdd ? word + other : word - other);
    hash[i] = static_cast<std::uint8_t>(out & 0xff);
    hash[i + 1] = static_cast<std::uint8_t>(out >> 8);
  }
}

}  // namespace

void SubtractThenAdd(Hash128& hash, std::span<const base::Bytes> subtract,
                     std::span<const base::Bytes> add) {
  const std::vector<MACView> s(subtract.begin(), subtract.end());
  const std::vector<MACView> a(add.begin(), add.end());
  SubtractThenAddViews(hash, s, a);
}

void SubtractThenAddViews(Hash128& hash, std::span<const MACView> subtract,
                          std::span<const MACView> add) {
  if (subtract.empty() && add.empty()) return;
  Expander expander;
  for (MACView mac : subtract) apply(expander, hash, mac, Sign::kSubtract);
  for (MACView mac : add) apply(expander, hash, mac, Sign::kAdd);
}

}  // namespace corvane::appstate

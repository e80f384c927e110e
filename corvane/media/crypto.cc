/*
 * Turns a media key into per-file keys, encrypts with them and computes the truncated MACs.
 * ExpandMediaKey comes first, since EncryptMedia, MediaMAC and StreamingSidecar all read the
 * MediaKeys it returns. EncryptMedia runs MediaMAC over its own ciphertext, and its finished
 * output, MAC included, is what StreamingSidecar takes. The MACs share one HMAC helper, and the
 * only state kept between calls is that helper's algorithm handle.
 */
#include "corvane/media/crypto.h"

#include <algorithm>
#include <initializer_list>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "corvane/util/cbcutil.h"
#include "corvane/util/hkdfutil.h"

namespace corvane::media {

namespace {

struct MACFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// HMAC-SHA256 over the concatenation of `parts`, so that IV ‖ ciphertext need not be copied
// into one buffer first.
std::array<std::uint8_t, 32> hmacSHA256(std::span<const std::uint8_t> key,
                                        std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Fetched once and kept for the life of the process, since a fetch is a lookup by name; the
  // static's initialization is thread-safe.
  static EVP_MAC* const kHMAC = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::array<std::uint8_t, 32> out{};
  std::unique_ptr<EVP_MAC_CTX, MACFree> ctx(kHMAC ? EVP_MAC_CTX_new(kHMAC) : nullptr);
  // OpenSSL's parameter constructor takes a non-const pointer, hence a local array; size 0 makes
  // it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
  for (auto part : parts) ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  // Only an allocation failure inside OpenSSL gets here; a zero MAC then never verifies.
  if (!ok) out.fill(0);
  return out;
}

}  // namespace

std::string_view MediaTypeToMMSType(MediaType type) {
  struct Entry {
    MediaType type;
    std::string_view category;
  };
  static constexpr Entry kTable[] = {
      {MediaImage, "image"},           {MediaVideo, "video"},
      {MediaAudio, "audio"},           {MediaDocument, "document"},
      {MediaHistory, "md-msg-hist"},   {MediaAppState, "md-app-state"},
      {MediaStickerPack, "sticker-pack"}, {MediaLinkThumbnail, "thumbnail-link"},
  };
  for (const auto& e : kTable)
    if (e.type == type) return e.category;
  return {};
}

base::Result<MediaKeys> ExpandMediaKey(std::span<const std::uint8_t> mediaKey, MediaType type) {
  auto expanded = hkdfutil::SHA256(mediaKey, {}, base::asBytes(type), kExpandedKeyLength);
  if (!expanded) return base::Fail(expanded.error());
  MediaKeys keys;
  // The 112 bytes are cut in a fixed order: 0-15 IV, 16-47 CipherKey, 48-79 MACKey, 80-111 RefKey.
  auto at = expanded->begin();
  std::copy_n(at, 16, keys.IV.begin());
  std::copy_n(at + 16, 32, keys.CipherKey.begin());
  std::copy_n(at + 48, 32, keys.MACKey.begin());
  std::copy_n(at + 80, 32, keys.RefKey.begin());
  return keys;
}

std::array<std::uint8_t, kMACLength> MediaMAC(const MediaKeys& keys,
                                              std::span<const std::uint8_t> ciphertext) {
  auto full = hmacSHA256(keys.MACKey, {keys.IV, ciphertext});
  std::array<std::uint8_t, kMACLength> mac{};
  std::copy_n(full.begin(), kMACLength, mac.begin());
  return mac;
}

base::Result<base::Bytes> EncryptMedia(const MediaKeys& keys,
                                       std::span<const std::uint8_t> plaintext) {
  auto enc = cbcutil::Encrypt(keys.CipherKey, keys.IV, plaintext, kMACLength);
  if (!enc) return base::Fail(enc.error());
  // Computed before the insert below, so that the MAC covers the ciphertext and not itself.
  auto mac = MediaMAC(keys, *enc);
  enc->insert(enc->end(), mac.begin(), mac.end());
  return std::move(*enc);
}

base::Bytes StreamingSidecar(const MediaKeys& keys, std::span<const std::uint8_t> encFile) {
  base::Bytes sidecar;
  // An upper bound: 65546 bytes give 65546 / 65536 + 1 = 2 windows, 20 bytes; an exact multiple
  // reserves one MAC too many.
  sidecar.reserve((encFile.size() / kSidecarChunk + 1) * kMACLength);
  for (std::size_t start = 0; start < encFile.size(); start += kSidecarChunk) {
    // The last window may be short: 65546 bytes end in one of 10. Later starts are at least 65536,
    // so `start - 16` stays in range.
    std::size_t n = std::min(kSidecarChunk, encFile.size() - start);
    // The window's 16 leading bytes: the IV for the first, else the previous window's tail.
    std::span<const std::uint8_t> lead =
        start == 0 ? std::span<const std::uint8_t>(keys.IV) : encFile.subspan(start - 16, 16);
    auto full = hmacSHA256(keys.MACKey, {lead, encFile.subspan(start, n)});
    sidecar.insert(sidecar.end(), full.begin(), full.begin() + kMACLength);
  }
  return sidecar;
}

}  // namespace corvane::media

#include "corvane/util/hkdfutil.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "corvane/util/hashutil.h"

namespace corvane::hkdfutil {

// Written over HMAC rather than OpenSSL's HKDF provider because that provider refuses an empty
// secret, which the Noise split (HKDF of the empty string) needs.
base::Result<base::Bytes> SHA256(std::span<const std::uint8_t> secret,
                                 std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > kMaxLength) {
    return base::Failf("invalid HKDF output length {} (must be 1 to {})", length, kMaxLength);
  }
  // Extract. An empty salt is HashLen zero bytes, which HMAC treats the same as no key.
  hashutil::Digest prk = hashutil::HMACSHA256(salt, secret);

  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  base::Bytes out;
  out.reserve(length);
  base::Bytes block;
  hashutil::Digest t{};
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = hashutil::HMACSHA256(prk, block);
    std::size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t.data(), t.size());
  if (!block.empty()) OPENSSL_cleanse(block.data(), block.size());
  return out;
}

}  // namespace corvane::hkdfutil

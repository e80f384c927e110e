/*
 * Hashes and authenticates bytes through OpenSSL, returning each digest by value. Neither function
 * reports an error: a failed library call or a digest that is not 32 bytes ends the process.
 */
#include "corvane/util/hashutil.h"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvane::hashutil {

Digest SHA256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // SHA-256 over memory fails only when allocation fails; there is no meaningful recovery.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  for (auto part : parts) {
    // An empty part adds nothing: "ab", "" and "c" hash like "abc".
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) std::abort();
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

Digest HMACSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest out{};
  unsigned int len = 0;
  // An empty span may hold a null pointer, so empty input goes in as this address with length 0.
  static const std::uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace corvane::hashutil

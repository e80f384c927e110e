/*
 * Signs and verifies by calling the protocol library's curve functions, turning their return codes
 * and reference-counted objects into a Result or a bool. Sign needs the shared library context,
 * while Verify passes none.
 */
#include "corvane/signal/xeddsa.h"

#include <algorithm>
#include <cstring>

#include "corvane/signal/library.h"

namespace corvane::xeddsa {

base::Result<Signature> Sign(const keys::Key& priv, std::span<const std::uint8_t> message) {
  signal_context* ctx = signal::LibraryContext();
  if (ctx == nullptr) return base::Failf("failed to set up the signature library");
  ec_private_key* rawKey = nullptr;
  if (curve_decode_private_point(&rawKey, priv.data(), priv.size(), ctx) != 0) {
    return base::Failf("failed to load signing key");
  }
  signal::Ref<ec_private_key> key(rawKey);
  signal_buffer* rawSig = nullptr;
  int rc = curve_calculate_signature(ctx, &rawSig, key.get(), signal::dataOrEmpty(message),
                                     message.size());
  // Owned before rc is looked at, so a buffer is released on the failure return too.
  signal::Buffer sig(rawSig);
  // The length check keeps the fixed-size memcpy below within the library's buffer.
  if (rc != 0 || !sig || signal_buffer_len(sig.get()) != kSignatureSize) {
    return base::Failf("failed to sign message");
  }
  Signature out{};
  std::memcpy(out.data(), signal_buffer_data(sig.get()), kSignatureSize);
  return out;
}

bool Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  // Must come first: the copy below writes pub.size() bytes into an array with room for one key
  // after the type byte.
  if (pub.size() != keys::kKeySize || signature.size() != kSignatureSize) return false;
  std::uint8_t encoded[1 + keys::kKeySize];
  encoded[0] = signal::kDjbType;
  std::copy(pub.begin(), pub.end(), encoded + 1);
  // Decoding and verifying a public key need nothing from the context.
  ec_public_key* rawKey = nullptr;
  if (curve_decode_point(&rawKey, encoded, sizeof encoded, nullptr) != 0) return false;
  signal::Ref<ec_public_key> key(rawKey);
  // The library returns 1 for valid, 0 for invalid and a negative code on error, so errors also
  // count as false.
  return curve_verify_signature(key.get(), signal::dataOrEmpty(message), message.size(),
                                signature.data(), signature.size()) == 1;
}

}  // namespace corvane::xeddsa

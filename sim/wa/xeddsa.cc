/*
 * Wraps libsignal's curve signatures for raw keys and byte spans. Each call builds its own context
 * with the OpenSSL crypto provider, decodes the raw key into a library object and runs one
 * signature operation, so calls share no state here. Library objects go into owning pointers as
 * soon as they exist, which covers the error returns. SignXEdDSA reports the step that failed,
 * while VerifyXEdDSA turns every failure, even a missing context, into false.
 */
#include "sim/wa/xeddsa.h"

#include <algorithm>
#include <memory>

#include <curve.h>
#include <signal_protocol.h>

#include "sim/wa/signal_crypto.h"

namespace velkor::sim::wa {

namespace {

struct ContextFree {
  void operator()(signal_context* c) const { signal_context_destroy(c); }
};
// Library keys are reference counted: this gives up the one reference that decoding handed out.
// SIGNAL_UNREF is a macro that also clears its argument, so it needs a variable, here the
// parameter.
struct KeyUnref {
  void operator()(ec_private_key* k) const { SIGNAL_UNREF(k); }
};
struct BufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_free(b); }
};

struct PublicKeyUnref {
  void operator()(ec_public_key* k) const { SIGNAL_UNREF(k); }
};

// The Curve25519 key type marker in front of a serialised public key.
constexpr std::uint8_t kDjbKeyType = 0x05;

base::Result<std::unique_ptr<signal_context, ContextFree>> newContext() {
  signal_context* rawContext = nullptr;
  if (signal_context_create(&rawContext, nullptr) != 0) {
    return base::Failf("xeddsa: no signal context");
  }
  // Owned before the provider is set, so a refused provider still destroys the context.
  std::unique_ptr<signal_context, ContextFree> context(rawContext);
  // The signature's random bytes come through the provider, as does the HMAC it requires.
  const signal_crypto_provider provider = OpenSSLCryptoProvider();
  if (signal_context_set_crypto_provider(context.get(), &provider) != 0) {
    return base::Failf("xeddsa: the library refused the crypto provider");
  }
  return context;
}

}  // namespace

base::Result<XEdDSASignature> SignXEdDSA(const CurveKey& priv,
                                         std::span<const std::uint8_t> message) {
  auto context = newContext();
  if (!context) return base::Fail(context.error());
  ec_private_key* rawKey = nullptr;
  // A private key is decoded from its bare 32 bytes; only public keys carry a type marker in
  // front.
  if (curve_decode_private_point(&rawKey, priv.data(), priv.size(), context->get()) != 0) {
    return base::Failf("xeddsa: the library refused the private key");
  }
  std::unique_ptr<ec_private_key, KeyUnref> key(rawKey);
  signal_buffer* rawSignature = nullptr;
  const int rc = curve_calculate_signature(context->get(), &rawSignature, key.get(), message.data(),
                                           message.size());
  // Wrapped before `rc` is looked at, so a buffer is freed on every path, including one of the
  // wrong length.
  std::unique_ptr<signal_buffer, BufferFree> signature(rawSignature);
  if (rc != 0 || !signature || signal_buffer_len(signature.get()) != kXEdDSASignatureSize) {
    return base::Failf("xeddsa: signing failed ({})", rc);
  }
  XEdDSASignature out;
  // Reads 64 bytes without a bound of its own; the length check above is what makes that valid.
  std::copy_n(signal_buffer_data(signature.get()), out.size(), out.begin());
  return out;
}

bool VerifyXEdDSA(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) {
  // Must come before the copy below: `serialised` has room for the marker and exactly 32 key
  // bytes, and a longer `pub` would overrun it.
  if (pub.size() != kCurveKeySize || signature.size() != kXEdDSASignatureSize) return false;
  auto context = newContext();
  if (!context) return false;
  std::uint8_t serialised[kCurveKeySize + 1];
  // The library expects 33 bytes: the marker at index 0, the key at 1 to 32.
  serialised[0] = kDjbKeyType;
  std::copy(pub.begin(), pub.end(), serialised + 1);
  ec_public_key* rawKey = nullptr;
  if (curve_decode_point(&rawKey, serialised, sizeof serialised, context->get()) != 0) {
    return false;
  }
  std::unique_ptr<ec_public_key, PublicKeyUnref> key(rawKey);
  // 1: valid; 0 or a negative error code: not.
  return curve_verify_signature(key.get(), message.data(), message.size(), signature.data(),
                                signature.size()) == 1;
}

}  // namespace velkor::sim::wa

#include "corvane/signal/library.h"

#include <mutex>

#include "corvane/signal/crypto_provider.h"
#include "corvane/signal/signal.h"

namespace corvane::signal {

namespace {

// The library serialises its read-modify-write sequences on session and sender-key state
// through these; one process-wide recursive lock (the library re-enters it). A std mutex, not
// base::Mutex: the library takes and releases it through C callbacks the thread-safety analysis
// cannot follow.
std::recursive_mutex& libraryMutex() {
  static std::recursive_mutex mu;
  return mu;
}
void lockFunc(void*) { libraryMutex().lock(); }
void unlockFunc(void*) { libraryMutex().unlock(); }

}  // namespace

std::unique_lock<std::recursive_mutex> LockLibrary() {
  return std::unique_lock<std::recursive_mutex>(libraryMutex());
}

signal_context* LibraryContext() {
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) return static_cast<signal_context*>(nullptr);
    signal_crypto_provider provider = OpenSSLCryptoProvider();
    if (signal_context_set_crypto_provider(c, &provider) != 0 ||
        signal_context_set_locking_functions(c, lockFunc, unlockFunc) != 0) {
      signal_context_destroy(c);
      return static_cast<signal_context*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

base::Bytes bytesOf(const signal_buffer* b) {
  const uint8_t* data = signal_buffer_const_data(b);
  return base::Bytes(data, data + signal_buffer_len(b));
}

const std::uint8_t* dataOrEmpty(std::span<const std::uint8_t> s) {
  static const std::uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

base::Result<Ref<ec_public_key>> publicKey(const keys::Key& key) {
  base::Bytes encoded = SerializePublicKey(key);
  ec_public_key* out = nullptr;
  if (curve_decode_point(&out, encoded.data(), encoded.size(), LibraryContext()) != 0) {
    return base::Failf("invalid public key");
  }
  return Ref<ec_public_key>(out);
}

base::Result<Ref<ec_key_pair>> keyPair(const KeyPair& kp) {
  auto pub = publicKey(kp.Pub);
  if (!pub) return base::Fail(pub.error());
  ec_private_key* priv = nullptr;
  if (curve_decode_private_point(&priv, kp.Priv.data(), kp.Priv.size(), LibraryContext()) != 0) {
    return base::Failf("invalid private key");
  }
  Ref<ec_private_key> privRef(priv);
  ec_key_pair* pair = nullptr;
  if (ec_key_pair_create(&pair, pub->get(), privRef.get()) != 0) {
    return base::Failf("failed to build key pair");
  }
  return Ref<ec_key_pair>(pair);
}

}  // namespace corvane::signal

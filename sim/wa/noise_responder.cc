/*
 * Runs the responder's half of the handshake by passing each step to one SymmetricState, while
 * keeping the two local key pairs and the initiator's public keys as they arrive. ReadEphemeral
 * stores the key that MixEE and MixES need, and ReadStatic the one for MixSE. Hash, chaining key
 * and counter carry over from step to step, so a different order from the initiator's yields
 * different keys and messages that do not open.
 */
#include "sim/wa/noise_responder.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace velkor::sim::wa {

NoiseResponder::NoiseResponder(std::span<const std::uint8_t> prologue, const CurveKeyPair& s,
                               const CurveKeyPair& e, std::string_view protocolName)
    : state_(base::asBytes(protocolName)), s_(s), e_(e) {
  state_.MixHash(prologue);
}

NoiseResponder::~NoiseResponder() {
  OPENSSL_cleanse(s_.priv.data(), s_.priv.size());
  OPENSSL_cleanse(e_.priv.data(), e_.priv.size());
}

base::Status NoiseResponder::ReadEphemeral(std::span<const std::uint8_t> re) {
  if (re.size() != kCurveKeySize) {
    return base::Failf("noise: initiator ephemeral of {} bytes (want {})", re.size(),
                       kCurveKeySize);
  }
  CurveKey key;
  std::copy(re.begin(), re.end(), key.begin());
  re_ = key;
  // Hashed only after the length check, so a refused key leaves the handshake hash as it was.
  state_.MixHash(key);
  return {};
}

CurveKey NoiseResponder::WriteEphemeral() {
  state_.MixHash(e_.pub);
  return e_.pub;
}

base::Result<base::Bytes> NoiseResponder::WriteStatic() { return state_.EncryptAndHash(s_.pub); }

base::Result<CurveKey> NoiseResponder::ReadStatic(std::span<const std::uint8_t> ciphertext) {
  auto plain = state_.DecryptAndHash(ciphertext);
  if (!plain) return base::Fail(plain.error());
  if (plain->size() != kCurveKeySize) {
    return base::Failf("noise: initiator static key of {} bytes (want {})", plain->size(),
                       kCurveKeySize);
  }
  CurveKey key;
  std::copy(plain->begin(), plain->end(), key.begin());
  rs_ = key;
  return key;
}

base::Status NoiseResponder::mixDH(const CurveKey& priv, const std::optional<CurveKey>& pub,
                                   std::string_view token) {
  // Checked before any key is mixed, so a token called too early leaves the state alone.
  if (!pub) return base::Failf("noise: {} before the initiator's key is known", token);
  auto secret = X25519(priv, *pub);
  if (!secret)
    return base::Fail(base::Error::Wrap(secret.error(), fmt::format("noise: {}", token)));
  auto mixed = state_.MixKey(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  return mixed;
}

base::Status NoiseResponder::MixEE() { return mixDH(e_.priv, re_, "ee"); }
// The first letter names the initiator's key and the second ours, so "es" pairs our static private
// key with the initiator's ephemeral.
base::Status NoiseResponder::MixES() { return mixDH(s_.priv, re_, "es"); }
base::Status NoiseResponder::MixSE() { return mixDH(e_.priv, rs_, "se"); }

base::Result<base::Bytes> NoiseResponder::WritePayload(std::span<const std::uint8_t> plaintext) {
  return state_.EncryptAndHash(plaintext);
}

base::Result<base::Bytes> NoiseResponder::ReadPayload(std::span<const std::uint8_t> ciphertext) {
  return state_.DecryptAndHash(ciphertext);
}

base::Result<TransportCiphers> NoiseResponder::Split() const {
  auto keys = state_.Split();
  if (!keys) return base::Fail(keys.error());
  // The first split key belongs to the initiator's sending direction, hence the swap: we receive
  // with it and send with the second.
  return TransportCiphers{.send = std::move(keys->second), .receive = std::move(keys->first)};
}

}  // namespace velkor::sim::wa

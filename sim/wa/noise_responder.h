// The responder's side of Noise_XX_25519_AESGCM_SHA256:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// One call per token and per payload; the caller runs them in the pattern's order and lays the
// results out on the wire (the service carries each field of a message in its own protobuf
// field; the published test vectors concatenate them). Calling a token whose keys are not known
// yet fails without changing the state. Not for concurrent use.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "sim/wa/noise_cipher.h"
#include "sim/wa/noise_symmetric.h"
#include "sim/wa/x25519.h"

namespace velkor::sim::wa {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_AESGCM_SHA256";

// The responder's transport keys after the handshake, each with its own counter from 0.
struct TransportCiphers {
  CipherState send;     // responder to initiator (the second split key)
  CipherState receive;  // initiator to responder (the first split key)
};

class NoiseResponder {
 public:
  // InitializeSymmetric(protocolName) and MixHash(prologue). `s` is the long-term static pair;
  // `e` the ephemeral pair, fresh for every handshake (the test vectors fix it).
  NoiseResponder(std::span<const std::uint8_t> prologue, const CurveKeyPair& s,
                 const CurveKeyPair& e, std::string_view protocolName = kNoiseProtocolName);
  ~NoiseResponder();
  NoiseResponder(const NoiseResponder&) = delete;
  NoiseResponder& operator=(const NoiseResponder&) = delete;

  // -> e: the initiator's ephemeral public key, mixed into the hash. Fails unless it is 32 bytes.
  base::Status ReadEphemeral(std::span<const std::uint8_t> re);
  // <- e: our ephemeral public key, mixed into the hash; it goes on the wire as it is.
  CurveKey WriteEphemeral();
  // <- s: our static public key, encrypted (48 bytes with the tag).
  base::Result<base::Bytes> WriteStatic();
  // -> s: the initiator's static public key, decrypted. Fails when it does not open or is not
  // 32 bytes.
  base::Result<CurveKey> ReadStatic(std::span<const std::uint8_t> ciphertext);

  // The Diffie-Hellman tokens from the responder's seat: ee = DH(e, re), es = DH(s, re),
  // se = DH(e, rs), each mixed into the key.
  base::Status MixEE();
  base::Status MixES();
  base::Status MixSE();

  // A message payload, after the message's tokens: encrypted and hashed, or only hashed while
  // there is no key (the first message).
  base::Result<base::Bytes> WritePayload(std::span<const std::uint8_t> plaintext);
  base::Result<base::Bytes> ReadPayload(std::span<const std::uint8_t> ciphertext);

  // After the last message: the transport keys.
  base::Result<TransportCiphers> Split() const;

  const NoiseDigest& HandshakeHash() const { return state_.HandshakeHash(); }

 private:
  base::Status mixDH(const CurveKey& priv, const std::optional<CurveKey>& pub,
                     std::string_view token);

  SymmetricState state_;
  CurveKeyPair s_;
  CurveKeyPair e_;
  std::optional<CurveKey> re_;
  std::optional<CurveKey> rs_;
};

}  // namespace velkor::sim::wa

// The symmetric state of a Noise handshake (pattern XX, Curve25519, AES-256-GCM, SHA-256): the
// running hash, the chaining key ("salt"), the current key and its nonce counter. The message
// order of the pattern is the caller's; this class supplies the operations. Not for concurrent
// use: one task runs a handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/socket/noise_socket.h"
#include "corvane/socket/nonce.h"
#include "corvane/util/gcmutil.h"
#include "corvane/util/hashutil.h"

namespace corvane::socket {

// Which side of the handshake this is; it decides which split key writes.
enum class NoiseRole { kInitiator, kResponder };

class NoiseHandshake {
 public:
  NoiseHandshake() = default;

  // Starts with the protocol name `pattern` (used as it is when it is 32 bytes long, padded
  // with zeros when shorter, hashed when longer) and mixes `header` in as the prologue.
  base::Status Start(std::span<const std::uint8_t> pattern, std::span<const std::uint8_t> header);

  // hash = SHA-256(hash || data).
  void Authenticate(std::span<const std::uint8_t> data);

  // Seals with the current key, the counter as nonce and the hash as associated data, then
  // mixes the ciphertext into the hash.
  base::Result<base::Bytes> Encrypt(std::span<const std::uint8_t> plaintext);
  // Opens likewise; the counter advances even on failure, and the hash changes only on success.
  base::Result<base::Bytes> Decrypt(std::span<const std::uint8_t> ciphertext);

  // (salt, key) = HKDF(data, salt) split in two 32-byte halves; the counter restarts at 0.
  base::Status MixIntoKey(std::span<const std::uint8_t> data);
  // MixIntoKey(X25519(priv, pub)).
  base::Status MixSharedSecretIntoKey(std::span<const std::uint8_t> priv,
                                      std::span<const std::uint8_t> pub);

  // The two transport keys of the final split: first the initiator's sending key, then the
  // responder's.
  base::Result<std::pair<gcmutil::Cipher, gcmutil::Cipher>> Split() const;

  // Splits and wraps `conn` in a NoiseSocket that writes with the key of `role`.
  base::Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameConn> conn,
                                                    FrameHandler onFrame,
                                                    DisconnectHandler onDisconnect,
                                                    NoiseRole role = NoiseRole::kInitiator,
                                                    std::shared_ptr<Logger> log = nullptr) const;

  const hashutil::Digest& Hash() const { return hash_; }

 private:
  hashutil::Digest hash_{};
  hashutil::Digest salt_{};
  std::optional<gcmutil::Cipher> key_;
  NonceCounter counter_;
};

}  // namespace corvane::socket

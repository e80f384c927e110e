/*
 * Carries out the key schedule of a handshake: a running hash binds each message to all earlier
 * ones, while a separate salt accumulates the secrets. Start must come first, since it sets the
 * hash, the salt and a first key. The caller then interleaves Authenticate, Encrypt, Decrypt and
 * the two mixing calls in the same order as the peer, because each result depends on the state
 * left by the previous step. Finish derives the transport keys from the salt and hands them to a
 * NoiseSocket.
 */
#include "corvane/socket/noise_handshake.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "corvane/socket/constants.h"
#include "corvane/util/hkdfutil.h"
#include "corvane/util/keys.h"

namespace corvane::socket {

namespace {

base::Status noKey() { return base::Failf("noise handshake used before Start"); }

}  // namespace

base::Status NoiseHandshake::Start(std::span<const std::uint8_t> pattern,
                                   std::span<const std::uint8_t> header) {
  if (pattern.size() <= hash_.size()) {
    // Clears what an earlier Start may have left: a 28-byte name fills bytes 0 to 27, and bytes 28
    // to 31 must be zero.
    hash_.fill(0);
    std::copy(pattern.begin(), pattern.end(), hash_.begin());
  } else {
    hash_ = hashutil::SHA256({pattern});
  }
  // Salt and first key both take the hash of the name alone, so this has to precede the mixing of
  // the header below.
  salt_ = hash_;
  auto key = gcmutil::Cipher::New(hash_);
  if (!key) return base::Fail(key.error());
  key_ = std::move(*key);
  counter_.Reset();
  Authenticate(header);
  return {};
}

void NoiseHandshake::Authenticate(std::span<const std::uint8_t> data) {
  hash_ = hashutil::SHA256({hash_, data});
}

base::Result<base::Bytes> NoiseHandshake::Encrypt(std::span<const std::uint8_t> plaintext) {
  if (!key_) return base::Fail(noKey().error());
  auto nonce = counter_.Next();
  if (!nonce) return base::Fail(kErrNonceExhausted);
  // The associated data is the hash before this ciphertext enters it, so the peer can open the
  // message only with an identical history.
  auto ciphertext = key_->Seal(*nonce, plaintext, hash_);
  if (!ciphertext) return ciphertext;
  Authenticate(*ciphertext);
  return ciphertext;
}

base::Result<base::Bytes> NoiseHandshake::Decrypt(std::span<const std::uint8_t> ciphertext) {
  if (!key_) return base::Fail(noKey().error());
  auto nonce = counter_.Next();
  if (!nonce) return base::Fail(kErrNonceExhausted);
  auto plaintext = key_->Open(*nonce, ciphertext, hash_);
  // The ciphertext is hashed, not the plaintext, matching what Encrypt does on the other side.
  if (plaintext) Authenticate(ciphertext);
  return plaintext;
}

base::Status NoiseHandshake::MixIntoKey(std::span<const std::uint8_t> data) {
  counter_.Reset();
  auto keys = hkdfutil::SHA256(data, salt_, {}, 64);
  if (!keys) return base::Fail(base::Wrapf(keys.error(), "failed to extract keys for mixing: {}",
                                           keys.error()));
  // Bytes 0 to 31 become the next salt and bytes 32 to 63 the key, so each secret mixed in affects
  // all later keys.
  std::copy(keys->begin(), keys->begin() + 32, salt_.begin());
  auto key = gcmutil::Cipher::New(std::span(*keys).subspan(32, 32));
  // Wiped before the result is checked, so the failure path leaves no key bytes in this buffer
  // either.
  OPENSSL_cleanse(keys->data(), keys->size());
  if (!key) {
    return base::Fail(base::Wrapf(key.error(), "failed to create new cipher while mixing keys: {}",
                                  key.error()));
  }
  key_ = std::move(*key);
  return {};
}

base::Status NoiseHandshake::MixSharedSecretIntoKey(std::span<const std::uint8_t> priv,
                                                    std::span<const std::uint8_t> pub) {
  auto secret = keys::X25519(priv, pub);
  if (!secret) {
    return base::Fail(base::Wrapf(secret.error(), "failed to do x25519 scalar multiplication: {}",
                                  secret.error()));
  }
  auto status = MixIntoKey(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  return status;
}

// Expands the salt with empty input and changes no state: a repeated call yields the same pair
// until the next mix.
base::Result<std::pair<gcmutil::Cipher, gcmutil::Cipher>> NoiseHandshake::Split() const {
  auto keys = hkdfutil::SHA256({}, salt_, {}, 64);
  if (!keys) {
    return base::Fail(
        base::Wrapf(keys.error(), "failed to extract final keys: {}", keys.error()));
  }
  auto first = gcmutil::Cipher::New(std::span(*keys).first(32));
  auto second = gcmutil::Cipher::New(std::span(*keys).subspan(32, 32));
  OPENSSL_cleanse(keys->data(), keys->size());
  if (!first) {
    return base::Fail(
        base::Wrapf(first.error(), "failed to create final write cipher: {}", first.error()));
  }
  if (!second) {
    return base::Fail(
        base::Wrapf(second.error(), "failed to create final read cipher: {}", second.error()));
  }
  return std::pair(std::move(*first), std::move(*second));
}

base::Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(
    std::shared_ptr<FrameConn> conn, FrameHandler onFrame, DisconnectHandler onDisconnect,
    NoiseRole role, std::shared_ptr<Logger> log) const {
  auto keys = Split();
  if (!keys) return base::Fail(keys.error());
  auto& [initiatorKey, responderKey] = *keys;
  // NoiseSocket uses the connection as soon as it starts, so a null one has to be refused here.
  if (!conn) {
    return base::Fail(
        base::Wrapf(kErrSocketClosed, "failed to create noise socket: {}", kErrSocketClosed));
  }
  if (role == NoiseRole::kInitiator) {
    return NoiseSocket::New(std::move(conn), std::move(initiatorKey), std::move(responderKey),
                            std::move(onFrame), std::move(onDisconnect), std::move(log));
  }
  // Swapped for the responder, so that the key one side writes with is the one the other reads
  // with.
  return NoiseSocket::New(std::move(conn), std::move(responderKey), std::move(initiatorKey),
                          std::move(onFrame), std::move(onDisconnect), std::move(log));
}

}  // namespace corvane::socket

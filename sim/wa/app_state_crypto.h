// The phone's side of app-state integrity, over OpenSSL alone: the five keys a sync key expands
// to, the mutation value's encryption and MACs, the LTHash over the live value MACs, and the
// snapshot and patch MACs. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim::wa {

inline constexpr std::size_t kAppStateKeySize = 32;
inline constexpr std::size_t kAppStateIvSize = 16;
inline constexpr std::size_t kValueMacSize = 32;
inline constexpr std::size_t kLTHashSize = 128;

using AppStateKey = std::array<std::uint8_t, kAppStateKeySize>;

// HKDF-SHA-256 of the key data (no salt, "WhatsApp Mutation Keys", 160 bytes), in this order.
struct MutationKeys {
  AppStateKey index, valueEncryption, valueMac, snapshotMac, patchMac;
};
base::Result<MutationKeys> ExpandMutationKeys(std::span<const std::uint8_t> keyData);

// 64 little-endian 16-bit words; a value MAC is expanded (HKDF-SHA-256, no salt, "WhatsApp
// Patch Integrity", 128 bytes) and added or subtracted word by word modulo 2^16.
class LTHash {
 public:
  using Bytes = std::array<std::uint8_t, kLTHashSize>;
  LTHash() = default;
  explicit LTHash(const Bytes& bytes) : bytes_(bytes) {}
  base::Status Add(std::span<const std::uint8_t> valueMac);
  base::Status Subtract(std::span<const std::uint8_t> valueMac);
  const Bytes& bytes() const { return bytes_; }
  friend bool operator==(const LTHash&, const LTHash&) = default;

 private:
  base::Status mix(std::span<const std::uint8_t> valueMac, bool add);
  Bytes bytes_{};
};

// HMAC-SHA-256 under the index key over the index JSON: the record's index blob.
base::Bytes IndexMac(const MutationKeys& keys, std::string_view indexJSON);

// AES-256-CBC with PKCS#7 of `plaintext` under the value-encryption key: IV then ciphertext.
base::Result<base::Bytes> EncryptMutationValue(const MutationKeys& keys,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> iv);

// HMAC-SHA-512 under the value-MAC key over (operation + 1) | key ID | IV and ciphertext |
// (key ID length + 1 as 8 bytes big-endian), cut to 32 bytes. `operation` is 0 for SET, 1 for
// REMOVE.
base::Bytes ContentMac(const MutationKeys& keys, int operation,
                       std::span<const std::uint8_t> keyID,
                       std::span<const std::uint8_t> ivAndCiphertext);

// HMAC-SHA-256 under the snapshot-MAC key over hash | version (8 bytes big-endian) | name.
base::Bytes SnapshotMac(const MutationKeys& keys, const LTHash& hash, std::uint64_t version,
                        std::string_view collection);

// HMAC-SHA-256 under the patch-MAC key over snapshotMAC | every value MAC in order | version
// (8 bytes big-endian) | name.
base::Bytes PatchMac(const MutationKeys& keys, std::span<const std::uint8_t> snapshotMac,
                     const std::vector<base::Bytes>& valueMacs, std::uint64_t version,
                     std::string_view collection);

}  // namespace velkor::sim::wa

// The stand-in's own media encryption, as a sending or receiving device does it: a random 32-byte
// media key expanded with HKDF-SHA256 under the media type's label into IV, AES-256 key and HMAC
// key; the file is the AES-256-CBC ciphertext of the PKCS#7-padded plaintext followed by the first
// 10 bytes of HMAC-SHA256(HMAC key, IV | ciphertext). Over OpenSSL alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim::wa {

// A media type: the key-derivation label and the category word of the URLs.
struct MediaType {
  std::string_view label;
  std::string_view category;
};
inline constexpr MediaType kMediaImage{"WhatsApp Image Keys", "image"};
inline constexpr MediaType kMediaVideo{"WhatsApp Video Keys", "video"};
inline constexpr MediaType kMediaAudio{"WhatsApp Audio Keys", "audio"};
inline constexpr MediaType kMediaDocument{"WhatsApp Document Keys", "document"};
inline constexpr MediaType kMediaHistory{"WhatsApp History Keys", "md-msg-hist"};
inline constexpr MediaType kMediaAppState{"WhatsApp App State Keys", "md-app-state"};

inline constexpr std::size_t kMediaKeySize = 32;
inline constexpr std::size_t kMediaMacSize = 10;

// The receiving side's failures, by identity.
extern const base::Error kErrMediaTooShort;       // "media file too short"
extern const base::Error kErrMediaEncHash;        // "media ciphertext hash mismatch"
extern const base::Error kErrMediaMac;            // "media MAC mismatch"
extern const base::Error kErrMediaPlainHash;      // "media plaintext hash mismatch"
extern const base::Error kErrMediaBadCiphertext;  // "media ciphertext does not decrypt"

struct EncryptedMedia {
  base::Bytes mediaKey;       // 32 bytes
  base::Bytes file;           // ciphertext | 10-byte MAC: what is uploaded
  base::Bytes fileSHA256;     // of the plaintext
  base::Bytes fileEncSHA256;  // of `file`
  std::uint64_t fileLength = 0;
};

base::Bytes Sha256(std::span<const std::uint8_t> data);

// Encrypts `plaintext` under a fresh random media key (or `mediaKey` when it has 32 bytes).
base::Result<EncryptedMedia> EncryptMedia(std::span<const std::uint8_t> plaintext,
                                          const MediaType& type,
                                          std::span<const std::uint8_t> mediaKey = {});

// Checks and decrypts a downloaded file as a receiving device must: longer than the MAC, its
// SHA-256 equal to `fileEncSHA256`, the MAC right, the padding sound, the plaintext's SHA-256
// equal to `fileSHA256`.
base::Result<base::Bytes> DecryptMedia(std::span<const std::uint8_t> file,
                                       std::span<const std::uint8_t> mediaKey,
                                       const MediaType& type,
                                       std::span<const std::uint8_t> fileEncSHA256,
                                       std::span<const std::uint8_t> fileSHA256);

// The upload token of a file: URL-safe Base64 with padding of its SHA-256 (44 characters).
std::string MediaToken(std::span<const std::uint8_t> fileEncSHA256);

}  // namespace velkor::sim::wa

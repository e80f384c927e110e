// Media types and the media encryption: a file is encrypted with keys expanded from a fresh
// 32-byte media key (HKDF-SHA256 with the media type as info), as AES-256-CBC of the padded
// plaintext followed by the first 10 bytes of HMAC-SHA256 over IV ‖ ciphertext. The IV is not
// stored in the file; both sides derive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::media {

// A media type is at once the key-derivation label and, through MediaTypeToMMSType, the category
// word of the media servers' URLs.
using MediaType = std::string_view;

inline constexpr MediaType MediaImage = "WhatsApp Image Keys";
inline constexpr MediaType MediaVideo = "WhatsApp Video Keys";
inline constexpr MediaType MediaAudio = "WhatsApp Audio Keys";
inline constexpr MediaType MediaDocument = "WhatsApp Document Keys";
inline constexpr MediaType MediaHistory = "WhatsApp History Keys";
inline constexpr MediaType MediaAppState = "WhatsApp App State Keys";
inline constexpr MediaType MediaStickerPack = "WhatsApp Sticker Pack Keys";
inline constexpr MediaType MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// The category ("mms-type") of a media type; empty for a type not listed above.
std::string_view MediaTypeToMMSType(MediaType type);

inline constexpr std::size_t kMediaKeyLength = 32;
inline constexpr std::size_t kExpandedKeyLength = 112;
inline constexpr std::size_t kMACLength = 10;
inline constexpr std::size_t kSHA256Length = 32;
// The bytes of the encrypted file each streaming-sidecar MAC covers after its 16-byte lead.
inline constexpr std::size_t kSidecarChunk = 65536;

struct MediaKeys {
  std::array<std::uint8_t, 16> IV{};
  std::array<std::uint8_t, 32> CipherKey{};
  std::array<std::uint8_t, 32> MACKey{};
  std::array<std::uint8_t, 32> RefKey{};
};

// Expands `mediaKey` (any length; 32 bytes in practice) for `type`.
base::Result<MediaKeys> ExpandMediaKey(std::span<const std::uint8_t> mediaKey, MediaType type);

// The first 10 bytes of HMAC-SHA256(MAC key, IV ‖ ciphertext).
std::array<std::uint8_t, kMACLength> MediaMAC(const MediaKeys& keys,
                                              std::span<const std::uint8_t> ciphertext);

// The encrypted file: ciphertext followed by its MAC, built in one allocation.
base::Result<base::Bytes> EncryptMedia(const MediaKeys& keys,
                                       std::span<const std::uint8_t> plaintext);

// The streaming sidecar of an encrypted video file (ciphertext plus MAC): a truncated MAC per
// window, the first window being IV ‖ the first 64 KiB, each next one the last 16 bytes of the
// previous window ‖ the next 64 KiB.
base::Bytes StreamingSidecar(const MediaKeys& keys, std::span<const std::uint8_t> encFile);

}  // namespace corvane::media

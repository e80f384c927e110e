// Fixed values and error identities of the WhatsApp transport (frames and the Noise handshake).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace corvane::socket {

// Sent once per connection, in front of the first frame; also the Noise prologue.
inline constexpr std::array<std::uint8_t, 4> kConnectionHeader = {'W', 'A', 6, 3};

// The Noise protocol name, padded with zero bytes to the 32-byte hash length.
inline constexpr std::array<std::uint8_t, 32> kNoiseStartPattern = {
    'N', 'o', 'i', 's', 'e', '_', 'X', 'X', '_', '2', '5', '5', '1', '9', '_', 'A',
    'E', 'S', 'G', 'C', 'M', '_', 'S', 'H', 'A', '2', '5', '6', 0,   0,   0,   0};

// Frames carry a 3-byte big-endian payload length, so payloads stay below 2^24 bytes.
inline constexpr std::size_t kFrameLengthSize = 3;
inline constexpr std::size_t kFrameMaxSize = std::size_t{1} << 24;

extern const base::Error kErrFrameTooLarge;  // "frame too large"
extern const base::Error kErrSocketClosed;   // "frame socket is closed"
extern const base::Error kErrHandshakeTimeout;  // "timed out waiting for handshake response"
// Every nonce of a key has been used; the key must not encrypt or decrypt any more.
extern const base::Error kErrNonceExhausted;  // "noise nonce counter exhausted"

}  // namespace corvane::socket

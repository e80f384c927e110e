// Fixed values and error identities of the WhatsApp transport (frames and the Noise handshake).
#pragma once

#include <array>
#include <chrono>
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

// How long the rest of a frame may keep the reader waiting once the frame has begun: each byte
// that arrives restarts it, so a large frame on a slow line is never cut while it moves. A gap
// of 30 s outlasts the retransmissions with which TCP rides out a short outage (on Linux 0.2 s
// doubling seven times is 25.4 s) and ends a stalled connection six times sooner than the
// keep-alive's 180 s would.
inline constexpr std::chrono::seconds kFrameStallTimeout{30};

extern const base::Error kErrFrameTooLarge;  // "frame too large"
extern const base::Error kErrSocketClosed;   // "frame socket is closed"
extern const base::Error kErrHandshakeTimeout;  // "timed out waiting for handshake response"
// Every nonce of a key has been used; the key must not encrypt or decrypt any more.
extern const base::Error kErrNonceExhausted;  // "noise nonce counter exhausted"

}  // namespace corvane::socket

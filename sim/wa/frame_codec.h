// The service's framing on the WebSocket, the stand-in's side. A frame is a 3-byte big-endian
// payload length followed by the payload; frames may be split across WebSocket messages and
// several may share one. The client puts the 4-byte connection header in front of its first
// frame, and the same bytes are the Noise prologue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim::wa {

inline constexpr std::array<std::uint8_t, 4> kConnectionHeader = {'W', 'A', 6, 3};
inline constexpr std::size_t kFrameLengthSize = 3;
// The largest payload the 3-byte length can announce.
inline constexpr std::size_t kMaxFramePayload = (std::size_t{1} << 24) - 1;

extern const base::Error kErrFrameTooLarge;  // "frame: payload too large"

// Appends the frame of `payload` to `out`. Fails with kErrFrameTooLarge (appending nothing) when
// the payload is larger than kMaxFramePayload.
base::Status AppendFrame(base::Bytes& out, std::span<const std::uint8_t> payload);

// Cuts frames out of a byte stream that arrives in arbitrary pieces. Every length the prefix can
// hold is acceptable, so there is no malformed input, only input that is not complete yet. Not
// for concurrent use.
class FrameReader {
 public:
  // Takes the next piece of the stream; returns the frames it completed, in order.
  std::vector<base::Bytes> Feed(std::span<const std::uint8_t> data);
  // Bytes held for a frame not complete yet, its length prefix included.
  std::size_t Pending() const { return prefixSize_ + payload_.size(); }

 private:
  std::array<std::uint8_t, kFrameLengthSize> prefix_{};
  std::size_t prefixSize_ = 0;  // bytes of the next frame's length prefix seen so far
  std::size_t length_ = 0;      // the length it announced, once whole
  base::Bytes payload_;         // the frame's payload so far
};

}  // namespace velkor::sim::wa

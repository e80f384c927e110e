// Decoding of frame payloads into stanzas. Every malformed input ends in an error value: the
// decoder checks each length against the input that remains before it allocates, bounds the
// nesting depth and the decoded size, and bounds how far a compressed frame may inflate.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/binary/errors.h"
#include "corvane/binary/node.h"

namespace corvane {

// Larger than any stanza the service sends; a compressed frame that inflates beyond this is
// refused (kErrFrameTooLarge) instead of exhausting memory.
inline constexpr std::size_t kMaxInflatedFrameSize = 32 << 20;

// What a decoded stanza may take in memory, counted as it is built: each node and attribute at
// its in-memory size, each text and byte string at its length. A node costs 3 input bytes but
// over a hundred bytes decoded, so without this bound a compressed frame of a few KiB could
// decode to gigabytes; the largest real stanzas stay far below it. Past it decoding fails with
// kErrStanzaTooLarge.
inline constexpr std::size_t kMaxDecodedStanzaSize = 64 << 20;

// Stanzas are a few levels deep; anything deeper than this is refused as an invalid node so that
// hostile input cannot exhaust the stack.
inline constexpr int kMaxNodeDepth = 64;

// The encoded node of one frame payload: a view of the payload itself when it was not compressed
// (the payload must then outlive this value), or the inflated bytes, owned here.
class UnpackedFrame {
 public:
  static UnpackedFrame View(std::span<const std::uint8_t> bytes) { return UnpackedFrame(bytes); }
  static UnpackedFrame Owned(base::Bytes bytes) { return UnpackedFrame(std::move(bytes)); }

  std::span<const std::uint8_t> data() const {
    return owned_ ? std::span<const std::uint8_t>(inflated_) : view_;
  }
  bool inflated() const { return owned_; }

 private:
  explicit UnpackedFrame(std::span<const std::uint8_t> view) : view_(view) {}
  explicit UnpackedFrame(base::Bytes bytes) : owned_(true), inflated_(std::move(bytes)) {}

  bool owned_ = false;
  std::span<const std::uint8_t> view_;
  base::Bytes inflated_;
};

// Strips the flag byte of a frame payload and, when its bit 2 is set, inflates the zlib stream
// that follows. Fails with kErrEmptyFrame on an empty payload, "failed to create zlib reader: ..."
// on a bad stream header, the inflater's own error on corrupt or truncated data, and
// kErrFrameTooLarge past `maxInflated` bytes.
base::Result<UnpackedFrame> Unpack(std::span<const std::uint8_t> frame,
                                   std::size_t maxInflated = kMaxInflatedFrameSize);

// The error Unmarshal returns when a whole node decoded but bytes remain after it; the node is
// kept in it (As<LeftoverBytesError>()).
struct LeftoverBytesError {
  std::size_t count;
  Node node;
  std::string text() const;  // "%d leftover bytes after decoding"
};

// Decodes exactly one node from `data` (the output of Unpack). Errors wrap the codec's fixed
// values (errors.h) with the offending byte and its position; kErrStanzaTooLarge when the
// decoded node would outgrow kMaxDecodedStanzaSize.
base::Result<Node> Unmarshal(std::span<const std::uint8_t> data);

}  // namespace corvane

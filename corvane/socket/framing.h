// The frame layer's byte handling, apart from any network code: length-prefixed frames out
// (with the connection header in front of the first) and the reassembly of incoming frames
// from WebSocket messages that may split or join them anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"

namespace corvane::socket {

// Sends one binary WebSocket message. Implemented over the real WebSocket by the frame socket
// and in memory by tests.
class BinarySender {
 public:
  virtual ~BinarySender() = default;
  // Writes `message` as one binary message. Returns kErrSocketClosed when there is no
  // connection, the context's error when `ctx` ends first.
  virtual base::Status SendBinary(const base::Context& ctx, base::Bytes message) = 0;
};

// Builds outgoing frames: 3-byte big-endian length + payload, with `header` in front of the
// first frame only, each frame in exactly one message. Safe for concurrent use; frames leave in
// the order of the calls.
class FrameWriter {
 public:
  // `sender` must outlive the writer. `header` may be empty (no header).
  FrameWriter(BinarySender& sender, base::Bytes header);

  // Fails with kErrFrameTooLarge (wrapped with the sizes) for payloads of kFrameMaxSize bytes or
  // more, and with the sender's error otherwise. The header is spent by the first attempt even
  // when it fails: a failed first write leaves the connection unusable anyway.
  base::Status SendFrame(const base::Context& ctx, std::span<const std::uint8_t> payload);

 private:
  BinarySender& sender_;
  base::Mutex mu_;
  base::Bytes header_ GUARDED_BY(mu_);
};

// Frames a payload without a header (exposed for tests and benchmarks).
base::Result<base::Bytes> EncodeFrame(std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> payload);

// Reassembles frames from a byte stream delivered in arbitrary pieces. Not for concurrent use:
// one read task feeds it. A frame can be at most kFrameMaxSize - 1 bytes, which the 3-byte
// length cannot exceed, so every length read is acceptable.
class FrameAssembler {
 public:
  using Warn = std::function<void(std::string_view)>;
  // `warn` receives the partial-header notice; may be empty.
  explicit FrameAssembler(Warn warn = {});

  // Consumes one WebSocket message and returns the frames it completed, in order.
  std::vector<base::Bytes> Feed(std::span<const std::uint8_t> data);

  // Forgets a frame in progress (after a reconnect).
  void Reset();

  // True once a byte of a frame has come and until the frame is complete: a partial length
  // prefix, or a length whose payload has not all arrived (possibly none of it yet).
  bool inProgress() const { return inFrame_ || !partialHeader_.empty(); }

  // Bytes of the frame in progress (for tests).
  std::size_t pendingBytes() const { return incoming_.size() + partialHeader_.size(); }

 private:
  Warn warn_;
  std::size_t incomingLength_ = 0;  // length of the frame in progress
  bool inFrame_ = false;
  base::Bytes incoming_;       // bytes of the frame in progress so far
  base::Bytes partialHeader_;  // 1 or 2 bytes of a length prefix split across messages
};

}  // namespace corvane::socket

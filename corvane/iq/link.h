// The connection as request tracking sees it: write a stanza, write a frame again, and wait for
// the next connection. The client implements it over its Noise socket; tests over a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "corvane/binary/node.h"

namespace corvane::iq {

class Link {
 public:
  virtual ~Link() = default;

  // Encodes and writes `node`; returns the frame written, for a later re-send.
  // kErrNotConnected without a connection.
  virtual base::Result<base::Bytes> WriteNode(const base::Context& ctx, const Node& node) = 0;
  // Writes a frame of an earlier WriteNode again. kErrNotConnected without a connection.
  virtual base::Status WriteFrame(const base::Context& ctx,
                                  std::span<const std::uint8_t> frame) = 0;
  // True once connected and logged in within `timeout`.
  virtual bool WaitForConnection(std::chrono::nanoseconds timeout) = 0;
};

}  // namespace corvane::iq

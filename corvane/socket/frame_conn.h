// What the Noise layer needs of a frame socket: send a frame, receive complete frames, learn
// about and cause the end of the connection. The WebSocket-backed frame socket implements it;
// tests use an in-memory pair.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace corvane::socket {

class FrameConn {
 public:
  // Called once, in a task of its own, when the connection ends: `remote` is true when the
  // network or the server ended it, false for a local close with a close code. When the peer
  // ended it, a connection may keep Ctx() running while the callback runs, so that the reader
  // can still finish the frames it took (the WebSocket frame socket does, and by then every
  // frame it read has been taken from Frames); Ctx() then ends with FinishRemoteEnd or when the
  // callback returns. A local close ends Ctx() before the callback.
  using DisconnectFn = std::function<void(const base::Context& ctx, bool remote)>;

  virtual ~FrameConn() = default;

  // Sends one frame. Blocks until it is written or the write failed; when `ctx` ends first it
  // returns the context's error, and the frame is still written, in order with later frames.
  // Errors: kErrSocketClosed, kErrFrameTooLarge, write failures.
  virtual base::Status SendFrame(const base::Context& ctx,
                                 std::span<const std::uint8_t> payload) = 0;

  // Complete incoming frames, in order. Unbuffered: the reader waits until a frame is taken or
  // the connection's context ends.
  virtual base::Chan<base::Bytes>& Frames() = 0;

  // Ends when the connection is closed.
  virtual base::Context Ctx() const = 0;

  // Installs the callback (an empty function removes it).
  virtual void SetOnDisconnect(DisconnectFn fn) = 0;

  // Called by the disconnect callback of an end by the peer once it finished the frames it
  // took: ends Ctx() if the connection kept it running, so that whatever the callback reports
  // next finds the connection's context ended. Does nothing otherwise.
  virtual void FinishRemoteEnd() {}

  // Closes the connection: code < 1 drops it without a close frame, otherwise a close frame
  // with `code` is sent. The disconnect callback, if any, runs with remote = (code == 0).
  virtual void Close(int code) = 0;
};

}  // namespace corvane::socket

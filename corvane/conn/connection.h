// The client's per-connection state, shared by its source files. Internal.
#pragma once

#include <atomic>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "corvane/binary/node.h"
#include "corvane/conn/client.h"
#include "corvane/socket/frame_socket.h"
#include "corvane/socket/noise_socket.h"

namespace corvane {

// What the frame handler of one connection needs: the handler queue and what overflows it.
// Holds no socket, so any task may release it.
struct Client::Pipe {
  explicit Pipe(base::Context socketCtx, base::Context connectCtx)
      : ctx(std::move(socketCtx)), connectCtx(std::move(connectCtx)) {}
  const base::Context ctx;         // ends with the socket
  const base::Context connectCtx;  // of the connect that built the socket
  base::Chan<Node> queue{kHandlerQueueSize};
  // Stanzas that found the queue full, moved into it in order by one pusher task. While it
  // holds any, new stanzas join it rather than pass them.
  base::Chan<Node> overflow{kHandlerOverflowSize};
  std::atomic<std::size_t> inOverflow{0};
  std::atomic<bool> pusherStarted{false};
};

struct Client::Connection {
  std::shared_ptr<Pipe> pipe;
  base::Event handlerQueueDone;
  std::shared_ptr<socket::FrameConn> fs;
  // fs as the WebSocket, when the client dialled it itself (no ClientOptions::Dial).
  std::shared_ptr<socket::FrameSocket> ws;
  // Last, so that it goes first: its consumer task uses the pipe.
  std::shared_ptr<socket::NoiseSocket> noise;
};

}  // namespace corvane

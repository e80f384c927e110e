// An in-process pair of frame connections, joined back to back: what one side sends as frames
// travels as framed binary messages (header in front of the first) to the other, which
// reassembles them. For tests and benchmarks of the layers above the WebSocket; tests only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "corvane/socket/frame_conn.h"
#include "corvane/socket/framing.h"

namespace corvane::testing {

class MemoryConn : public socket::FrameConn, private socket::BinarySender {
 public:
  // Two connected ends, client first: `header` goes in front of the client's first frame, and
  // the server end checks and removes it.
  static std::pair<std::shared_ptr<MemoryConn>, std::shared_ptr<MemoryConn>> Pair(
      base::Bytes header = {});

  ~MemoryConn() override;

  base::Status SendFrame(const base::Context& ctx, std::span<const std::uint8_t> payload) override;
  base::Chan<base::Bytes>& Frames() override { return frames_; }
  base::Context Ctx() const override { return ctx_; }
  void SetOnDisconnect(DisconnectFn fn) override;
  void Close(int code) override;

  // Sees (and may change) every binary message this side sends, before it travels.
  void SetTap(std::function<void(base::Bytes&)> tap);
  // The close code of the last Close, or -2 when not closed.
  int closeCode() const { return closeCode_.load(); }

 private:
  explicit MemoryConn(base::Bytes header);
  base::Status SendBinary(const base::Context& ctx, base::Bytes message) override;
  void readLoop();
  void closeFromPeer();

  base::Context ctx_;
  std::function<void()> cancel_;
  base::Chan<base::Bytes> frames_;
  base::Chan<base::Bytes> inbox_{4096};  // raw binary messages from the peer
  socket::FrameWriter writer_;
  std::weak_ptr<MemoryConn> peer_;
  std::atomic<int> closeCode_{-2};

  base::Mutex mu_;
  DisconnectFn onDisconnect_ GUARDED_BY(mu_);
  std::function<void(base::Bytes&)> tap_ GUARDED_BY(mu_);
  std::vector<std::thread> callbackThreads_ GUARDED_BY(mu_);
  base::Bytes expectHeader_;  // used by the reader task only
  std::thread reader_;
};

}  // namespace corvane::testing

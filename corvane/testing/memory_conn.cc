#include "corvane/testing/memory_conn.h"

#include <algorithm>

#include "corvane/socket/constants.h"

namespace corvane::testing {

using socket::kErrSocketClosed;

std::pair<std::shared_ptr<MemoryConn>, std::shared_ptr<MemoryConn>> MemoryConn::Pair(
    base::Bytes header) {
  std::shared_ptr<MemoryConn> a(new MemoryConn(header)), b(new MemoryConn({}));
  b->expectHeader_ = std::move(header);
  a->peer_ = b;
  b->peer_ = a;
  // The threads start last because readLoop reads expectHeader_ without a lock and may call Close,
  // which needs peer_. They hold raw pointers, so they don't keep their own end alive.
  a->reader_ = std::thread([p = a.get()] { p->readLoop(); });
  b->reader_ = std::thread([p = b.get()] { p->readLoop(); });
  return {a, b};
}

MemoryConn::MemoryConn(base::Bytes header)
    : ctx_(base::Context::Background()), writer_(*this, std::move(header)) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

MemoryConn::~MemoryConn() {
  cancel_();
  inbox_.close();
  // The last reference may go from one of this connection's own threads (a disconnect
  // callback releasing the socket that holds it): that thread is let go, not waited for.
  auto reap = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  };
  reap(reader_);
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    threads.swap(callbackThreads_);
  }
  for (auto& t : threads) reap(t);
}

base::Status MemoryConn::SendFrame(const base::Context& ctx, std::span<const std::uint8_t> payload) {
  if (ctx_.done()) return base::Fail(kErrSocketClosed);
  return writer_.SendFrame(ctx, payload);
}

base::Status MemoryConn::SendBinary(const base::Context& ctx, base::Bytes message) {
  if (auto err = ctx.err()) return base::Fail(*err);
  {
    base::MutexLock lock(mu_);
    // The tap runs with mu_ held, so it must not call SetTap, SetOnDisconnect or Close on this
    // end.
    if (tap_) tap_(message);
  }
  auto peer = peer_.lock();
  if (!peer || ctx_.done() || !peer->inbox_.send(std::move(message), ctx_)) {
    return base::Fail(kErrSocketClosed);
  }
  return {};
}

void MemoryConn::readLoop() {
  socket::FrameAssembler assembler;
  for (;;) {
    auto message = inbox_.recv(ctx_);
    if (!message) return;
    std::span<const std::uint8_t> data = *message;
    if (!expectHeader_.empty()) {
      // The client's header comes first, whole, as the frame writer sends it; a peer that
      // sends anything else is cut off, as a server would.
      if (data.size() < expectHeader_.size() ||
          !std::equal(expectHeader_.begin(), expectHeader_.end(), data.begin())) {
        Close(0);
        return;
      }
      // With a 4-byte header and a 20-byte first message, the assembler gets 16 bytes. Clearing
      // the header turns the check off for later messages.
      data = data.subspan(expectHeader_.size());
      expectHeader_.clear();
    }
    for (auto& frame : assembler.Feed(data)) {
      if (!frames_.send(std::move(frame), ctx_)) return;
    }
  }
}

void MemoryConn::SetOnDisconnect(DisconnectFn fn) {
  base::MutexLock lock(mu_);
  onDisconnect_ = std::move(fn);
}

void MemoryConn::SetTap(std::function<void(base::Bytes&)> tap) {
  base::MutexLock lock(mu_);
  tap_ = std::move(tap);
}

void MemoryConn::Close(int code) {
  int expected = -2;
  // The first Close wins, which also stops the two ends from closing each other forever. After
  // Close(1000) here, the peer closes with 0 and calls back, and that call returns at this line.
  if (!closeCode_.compare_exchange_strong(expected, code)) return;
  cancel_();
  {
    base::MutexLock lock(mu_);
    if (onDisconnect_) {
      callbackThreads_.emplace_back(
          [fn = std::move(onDisconnect_), remote = code == 0] {
            fn(base::Context::Background(), remote);
          });
      onDisconnect_ = nullptr;
    }
  }
  if (auto peer = peer_.lock()) peer->closeFromPeer();
}

void MemoryConn::closeFromPeer() { Close(0); }

}  // namespace corvane::testing

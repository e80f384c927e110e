#include "corvane/socket/noise_socket.h"

#include <utility>

#include <fmt/format.h>

#include "base/time.h"

#include "corvane/socket/constants.h"

namespace corvane::socket {

namespace {

constexpr int kNormalClosure = 1000;

}  // namespace

base::Result<std::shared_ptr<NoiseSocket>> NoiseSocket::New(
    std::shared_ptr<FrameConn> conn, gcmutil::Cipher writeKey, gcmutil::Cipher readKey,
    FrameHandler onFrame, DisconnectHandler onDisconnect, std::shared_ptr<Logger> log,
    std::chrono::nanoseconds closeDrain) {
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(std::move(conn), std::move(writeKey),
                                                  std::move(readKey), std::move(onFrame),
                                                  std::move(onDisconnect), std::move(log),
                                                  closeDrain));
  if (auto st = ns->start(); !st) return base::Fail(st.error());
  return ns;
}

NoiseSocket::NoiseSocket(std::shared_ptr<FrameConn> conn, gcmutil::Cipher writeKey,
                         gcmutil::Cipher readKey, FrameHandler onFrame,
                         DisconnectHandler onDisconnect, std::shared_ptr<Logger> log,
                         std::chrono::nanoseconds closeDrain)
    : conn_(std::move(conn)),
      onFrame_(std::move(onFrame)),
      onDisconnect_(std::move(onDisconnect)),
      log_(std::move(log)),
      writeKey_(std::move(writeKey)),
      readKey_(std::move(readKey)),
      closeDrain_(closeDrain) {
  if (!log_) log_ = noopLogger();
}

base::Status NoiseSocket::start() {
  // The callback holds the socket weakly: a disconnect reported after the socket is gone is
  // simply dropped. So is one whose close took the callback before a Stop that detached the
  // handler, but whose task runs only after it.
  //
  // The consumer's contexts come first: a close may run the callback, which stops the consumer,
  // as soon as it is installed.
  auto [handleCtx, stopHandling] = base::Context::WithCancel(conn_->Ctx());
  auto [recvCtx, stopTaking] = base::Context::WithCancel(handleCtx);
  handleCtx_ = handleCtx;
  stopHandling_ = stopHandling;
  stopTaking_ = stopTaking;
  std::weak_ptr<NoiseSocket> weak = weak_from_this();
  conn_->SetOnDisconnect([weak](const base::Context& ctx, bool remote) {
    auto self = weak.lock();
    if (!self || !self->onDisconnect_ || self->detached_.load()) return;
    if (remote) {
      self->drain();
      self->conn_->FinishRemoteEnd();
    }
    // A Stop while draining detached the handler, or reported nothing; either way it is not told.
    if (self->detached_.load()) return;
    if (self->endReported_.exchange(true)) return;
    self->onDisconnect_(ctx, *self, remote);
  });
  // A close that came before the callback was installed had nothing to tell (a server that
  // refuses the login by closing right after the handshake's last frame does exactly that):
  // the connection's context has ended. The socket is then refused, which is the one report of
  // that end, unless a close racing with the installation already claimed the report.
  if (conn_->Ctx().done() && !endReported_.exchange(true)) {
    destroyed_ = true;
    consumerDone_->set();  // there is none
    conn_->SetOnDisconnect({});
    return base::Fail(
        base::Wrapf(kErrSocketClosed, "failed to create noise socket: {}", kErrSocketClosed));
  }
  consumer_ = std::thread([this, recvCtx = recvCtx, handleCtx = handleCtx, conn = conn_,
                           handler = onFrame_, log = log_, done = consumerDone_] {
    consume(recvCtx, handleCtx, *conn, handler, *log);
    done->set();
  });
  return {};
}

void NoiseSocket::drain() {
  // The connection takes no frame any more: the consumer ends once it handled what it holds.
  stopTaking_();
  const int r = base::select({consumerDone_.get(), handleCtx_.waitable()}, closeDrain_);
  if (r >= 0) return;
  log_->Warnf("Frame handler still busy {} after the connection closed; reporting the close "
              "without waiting for it",
              base::formatDuration(closeDrain_));
  stopHandling_();
}

NoiseSocket::~NoiseSocket() {
  Stop(Disconnect::kNo, KeepCallback::kNo);
  if (consumer_.joinable()) {
    if (consumer_.get_id() == std::this_thread::get_id()) {
      // Released from within the frame handler: the task ends right after the handler returns
      // and touches nothing of the socket any more.
      consumer_.detach();
    } else {
      consumer_.join();
    }
  }
}

void NoiseSocket::Stop(Disconnect disconnect, KeepCallback keepCallback) {
  if (destroyed_.exchange(true)) return;
  stopHandling_();
  if (keepCallback == KeepCallback::kNo) {
    detached_ = true;
    conn_->SetOnDisconnect({});
  }
  if (disconnect == Disconnect::kYes) conn_->Close(kNormalClosure);
}

base::Status NoiseSocket::SendFrame(const base::Context& ctx,
                                    std::span<const std::uint8_t> plaintext) {
  base::MutexLock lock(writeLock_);
  if (auto err = ctx.err()) return base::Fail(*err);
  // Refused before a nonce is spent: the receiver counts only frames that arrive.
  if (std::size_t sealed = plaintext.size() + gcmutil::kTagSize; sealed >= kFrameMaxSize) {
    return base::Fail(base::Wrapf(kErrFrameTooLarge, "{} (got {} bytes, max {} bytes)",
                                  kErrFrameTooLarge, sealed, kFrameMaxSize));
  }
  auto nonce = writeCounter_.Next();
  if (!nonce) return base::Fail(kErrNonceExhausted);
  auto ciphertext = writeKey_.Seal(*nonce, plaintext, {});
  if (!ciphertext) return base::Fail(ciphertext.error());
  return conn_->SendFrame(ctx, *ciphertext);
}

// The connection, handler and logger are the task's own copies, and after the handler returns
// nothing of the socket is touched until the context is checked: the handler may release the
// last reference to the socket, whose destructor then ends `handleCtx`.
//
// A frame taken from the connection is handled unless `handleCtx` ended (the socket was stopped,
// or closed from this side): when the peer ends the connection only `recvCtx` ends, and the
// frames that came before the end are still handled, in order.
void NoiseSocket::consume(base::Context recvCtx, base::Context handleCtx, FrameConn& conn,
                          const FrameHandler& handler, Logger& log) {
  for (;;) {
    auto frame = conn.Frames().recv(recvCtx);
    if (!frame) return;
    // The counter advances for every frame, opened or not, to stay in step with the sender.
    auto nonce = readCounter_.Next();
    base::Result<base::Bytes> plain =
        nonce ? readKey_.Open(*nonce, *frame, {}) : base::Fail(kErrNonceExhausted);
    if (!plain) {
      log.Warnf("Failed to decrypt frame: {}", plain.error());
      continue;
    }
    if (handleCtx.done()) return;
    handler(recvCtx, std::move(*plain));
    if (handleCtx.done()) return;
  }
}

}  // namespace corvane::socket

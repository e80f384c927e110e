// The encrypted transport after the Noise handshake: every frame is sealed with AES-256-GCM
// under a per-direction key, with a per-direction counter as the nonce and no associated data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvane/log.h"
#include "corvane/socket/frame_conn.h"
#include "corvane/socket/nonce.h"
#include "corvane/util/gcmutil.h"

namespace corvane::socket {

class NoiseSocket;

// Receives each decrypted frame, in order, on the socket's one consumer task. It should only
// decode and queue: while it runs no further frame is read.
using FrameHandler = std::function<void(const base::Context& ctx, base::Bytes frame)>;
// Told once when the connection ends while the socket is attached (see Stop). When the peer
// ended it, the frame handler has first finished every frame that arrived before the end, or
// was still busy with one after kCloseDrainTimeout.
using DisconnectHandler =
    std::function<void(const base::Context& ctx, NoiseSocket& socket, bool remote)>;

// NoiseSocket::Stop's options. Disconnect: whether Stop closes the connection (with code 1000,
// normal closure) or leaves it open. KeepCallback: whether the disconnect handler stays attached
// after Stop (it is then still told when the connection ends) or is detached.
enum class Disconnect { kNo, kYes };
enum class KeepCallback { kNo, kYes };

// How long the report of a connection the peer ended waits for the frame handler to finish the
// frames that came before the end. A handler stuck longer does not hold the report.
inline constexpr std::chrono::nanoseconds kCloseDrainTimeout = std::chrono::seconds(3);

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  // Takes over `conn`'s incoming frames and disconnect callback and starts the consumer task.
  // Fails with kErrSocketClosed when the connection already ended before the callback was taken
  // over (nothing else reports that end); a connection that ends afterwards is reported to
  // `onDisconnect`. Either way each end is reported exactly once.
  static base::Result<std::shared_ptr<NoiseSocket>> New(std::shared_ptr<FrameConn> conn, gcmutil::Cipher writeKey,
                                          gcmutil::Cipher readKey, FrameHandler onFrame,
                                          DisconnectHandler onDisconnect,
                                          std::shared_ptr<Logger> log = nullptr,
                                          std::chrono::nanoseconds closeDrain = kCloseDrainTimeout);

  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;
  // Stops without closing the connection and waits for the consumer task (unless called from
  // it).
  ~NoiseSocket();

  // Encrypts `plaintext` and sends it as one frame. Frames leave in call order and no nonce is
  // used twice. Returns `ctx`'s error if it is already done, or ends before the write completes
  // (the write still happens). Fails with kErrNonceExhausted after 2^32 frames, and with
  // kErrFrameTooLarge, spending no nonce, when the sealed frame would not fit the framing.
  base::Status SendFrame(const base::Context& ctx, std::span<const std::uint8_t> plaintext);

  // Effective once. Stops the consumer task, then detaches the disconnect handler and closes
  // the connection as the two options say. Once detached, the handler is not called, not even
  // by a close that began before Stop and whose report was still on its way.
  void Stop(Disconnect disconnect, KeepCallback keepCallback);

  bool IsConnected() const { return !destroyed_.load(); }
  FrameConn& conn() { return *conn_; }

 private:
  NoiseSocket(std::shared_ptr<FrameConn> conn, gcmutil::Cipher writeKey, gcmutil::Cipher readKey,
              FrameHandler onFrame, DisconnectHandler onDisconnect, std::shared_ptr<Logger> log,
              std::chrono::nanoseconds closeDrain);
  base::Status start();
  // `recvCtx` ends when no frame is to be taken any more; `handleCtx` (its parent) when no frame
  // is to be handled any more.
  void consume(base::Context recvCtx, base::Context handleCtx, FrameConn& conn,
               const FrameHandler& handler, Logger& log);
  // After the peer ended the connection: lets the consumer finish what it took, for at most
  // closeDrain_.
  void drain();

  std::shared_ptr<FrameConn> conn_;
  FrameHandler onFrame_;
  DisconnectHandler onDisconnect_;
  std::shared_ptr<Logger> log_;

  base::Mutex writeLock_;
  gcmutil::Cipher writeKey_ GUARDED_BY(writeLock_);
  NonceCounter writeCounter_ GUARDED_BY(writeLock_);
  gcmutil::Cipher readKey_;     // used by the consumer task only
  NonceCounter readCounter_;    // used by the consumer task only

  std::atomic<bool> destroyed_{false};
  std::atomic<bool> detached_{false};     // Stop detached the disconnect handler
  std::atomic<bool> endReported_{false};  // the end of the connection was reported
  const std::chrono::nanoseconds closeDrain_;
  // The consumer's two contexts (see consume), both children of the connection's: Stop ends
  // both at once; the end of the connection by the peer ends only the taking.
  base::Context handleCtx_ = base::Context::Background();
  std::function<void()> stopHandling_;
  std::function<void()> stopTaking_;
  // Set when the consumer task ends; the task's own copy outlives the socket.
  std::shared_ptr<base::Event> consumerDone_ = std::make_shared<base::Event>();
  std::thread consumer_;
};

}  // namespace corvane::socket

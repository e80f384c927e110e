// The WebSocket under the Noise layer: dials the service's endpoint, sends length-prefixed
// frames (the connection header in front of the first) and hands complete incoming frames, in
// order, to the layer above. The network runs on one I/O thread owned by the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvane/log.h"
#include "corvane/service.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/frame_conn.h"

namespace corvane::socket {

// The WebSocket read limit: a larger incoming message ends the connection.
inline constexpr std::size_t kWebSocketReadLimit = std::size_t{1} << 24;

// Every failure of Connect's dial wraps this value ("failed to dial whatsapp web websocket").
extern const base::Error kErrDialFailed;
extern const base::Error kErrSocketAlreadyOpen;  // "frame socket is already open"

// A dial whose upgrade request got an HTTP answer other than the switch to WebSocket. Its text
// is the text of the error it carries. base::Error keeps one chain of causes, so the dial error
// with a status is this typed error holding the wrapped chain (kErrDialFailed and the cause)
// in `Err`; IsDialFailure and DialStatusCode look through both forms.
struct ErrWithStatusCode {
  int StatusCode = 0;
  base::Error Err;
  std::string text() const { return Err.text(); }
};

// True for every error Connect returns from a failed dial.
bool IsDialFailure(const base::Error& err);
// The HTTP status of a declined upgrade, if the error carries one.
std::optional<int> DialStatusCode(const base::Error& err);

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The upgrade request headers: Origin, Cache-Control and Pragma, User-Agent only when
// `userAgent` is not empty, then every entry of `extra` (replacing one of the same name).
HTTPHeaders upgradeHeaders(const ServiceConfig& config, const std::string& userAgent = "",
                           const HTTPHeaders& extra = {});

class FrameSocket : public FrameConn {
 public:
  // `header` goes in front of the first frame sent (usually kConnectionHeader). The endpoint
  // and the trusted authorities come from `config`. `log` may be null. Once a frame has begun,
  // a gap of `frameStall` (positive) before its next byte ends the connection as a failed read:
  // the disconnect callback runs with remote = true.
  FrameSocket(const ServiceConfig& config, HTTPHeaders headers, base::Bytes header,
              std::shared_ptr<Logger> log,
              std::chrono::nanoseconds frameStall = kFrameStallTimeout);
  // Drops the connection if still open (without telling the disconnect callback) and joins the
  // I/O thread and any callback task.
  ~FrameSocket() override;

  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Dials the endpoint and starts reading. Fails with kErrSocketAlreadyOpen while connected,
  // and with an error wrapping kErrDialFailed (and ErrWithStatusCode when the server answered
  // the upgrade with another HTTP status) when the dial fails or `ctx` ends first.
  base::Status Connect(const base::Context& ctx);

  // FrameConn. Close's callback runs with the context given to Connect.
  base::Status SendFrame(const base::Context& ctx, std::span<const std::uint8_t> payload) override;
  base::Chan<base::Bytes>& Frames() override { return frames_; }
  base::Context Ctx() const override;
  void SetOnDisconnect(DisconnectFn fn) override;
  void Close(int code) override;
  void FinishRemoteEnd() override;

  bool IsConnected() const;
  const std::string& URL() const { return url_; }

 private:
  class Session;
  class Writer;

  // Takes the connection and closes the WebSocket (code < 1: drops it); false when there was
  // none. The context and the callback are left to the caller.
  bool dropLocked(int code) REQUIRES(mu_);
  void closeLocked(int code) REQUIRES(mu_);
  // Runs endAfterRead in a task of its own.
  void startCloseTask(const Session* session);
  // Ends `session`, if it is still the connection, after its read ended: the disconnect
  // callback (remote) runs before the connection's context ends.
  void endAfterRead(const Session* session) EXCLUDES(mu_, ctxMu_, cbMu_);
  void reapThreads();

  const ServiceConfig config_;
  const std::string url_;
  const HTTPHeaders headers_;
  const base::Bytes header_;
  std::shared_ptr<Logger> log_;
  const std::chrono::nanoseconds frameStall_;
  base::Chan<base::Bytes> frames_;

  // Serialises Connect and Close. Taken before ctxMu_ and cbMu_, never after them.
  mutable base::Mutex mu_;
  std::shared_ptr<Session> conn_ GUARDED_BY(mu_);
  std::shared_ptr<Writer> writer_ GUARDED_BY(mu_);  // one per connection
  std::vector<std::shared_ptr<Session>> retired_ GUARDED_BY(mu_);  // closed connections
  base::Context parentCtx_ GUARDED_BY(mu_) = base::Context::Background();
  std::atomic<bool> closed_{false};

  mutable base::Mutex ctxMu_;
  base::Context cancelCtx_ GUARDED_BY(ctxMu_) = base::Context::Background();
  std::function<void()> cancel_ GUARDED_BY(ctxMu_);
  // The cancel function of a connection the peer ended while its callback runs.
  std::function<void()> endingCancel_ GUARDED_BY(ctxMu_);

  base::Mutex cbMu_;
  DisconnectFn onDisconnect_ GUARDED_BY(cbMu_);
  std::vector<std::thread> tasks_ GUARDED_BY(cbMu_);  // close and callback tasks
};

}  // namespace corvane::socket

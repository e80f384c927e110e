#include "corvane/socket/frame_socket.h"

#include <chrono>
#include <deque>
#include <iterator>
#include <stop_token>
#include <string_view>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "corvane/socket/constants.h"
#include "corvane/socket/framing.h"

namespace corvane::socket {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

const base::Error kErrDialFailed = base::Error::Sentinel("failed to dial whatsapp web websocket");
const base::Error kErrSocketAlreadyOpen = base::Error::Sentinel("frame socket is already open");

namespace {

using namespace std::chrono_literals;

// Time for the TCP connect and the TLS handshake; the WebSocket upgrade has its own limit of
// the same length (the library's suggestion for clients).
constexpr auto kDialTimeout = 30s;
// How long a close frame already sent may wait for the server's answer when the socket is
// destroyed.
constexpr auto kCloseGrace = 1s;
// The message type number the log line names for text messages (RFC 6455 opcode).
constexpr int kTextMessageType = 1;
// The most one read takes from a WebSocket message. Messages are read in pieces, so that the
// bytes of a frame are seen as they arrive and not only once a large message is complete.
constexpr std::size_t kReadPiece = std::size_t{64} << 10;

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

base::Result<Endpoint> parseURL(std::string_view url) {
  Endpoint ep;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    ep.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return base::Failf("unsupported websocket URL {:?}", std::string(url));
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ep.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  ep.hostHeader = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Failf("bad websocket host {:?}", std::string(authority));
    ep.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (ep.host.empty()) return base::Failf("websocket URL {:?} has no host", std::string(url));
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);
  return ep;
}

base::Error beastError(const beast::error_code& ec) { return base::Error(ec.message()); }

// One operation a caller thread waits for while the I/O thread does it.
struct Completion {
  base::Event done;
  base::Mutex mu;
  std::optional<base::Error> err GUARDED_BY(mu);
  std::optional<int> status GUARDED_BY(mu);  // HTTP status of a declined upgrade

  void finish(std::optional<base::Error> e, std::optional<int> httpStatus = std::nullopt) {
    {
      base::MutexLock lock(mu);
      err = std::move(e);
      status = httpStatus;
    }
    done.set();
  }
  std::optional<base::Error> error() {
    base::MutexLock lock(mu);
    return err;
  }
};

// What the connection tells its session; called on the I/O thread.
struct ConnHooks {
  std::function<void(std::vector<base::Bytes>)> deliver;  // frames of one message
  std::function<void(const beast::error_code&)> readEnded;
  std::function<void()> closed;  // a close frame was answered (or the close failed)
  std::shared_ptr<Logger> log;
};

// The WebSocket connection on the I/O thread; every member function runs there.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  virtual void dial(const Endpoint& ep, HTTPHeaders headers, std::shared_ptr<Completion> c) = 0;
  virtual void read() = 0;
  virtual void write(base::Bytes message, std::shared_ptr<Completion> c) = 0;
  virtual void close(int code) = 0;
  virtual void forceClose() = 0;
  virtual bool closing() const = 0;
};

template <class Stream>
class ConnImpl : public Conn {
 public:
  // `frameStall`: see kFrameStallTimeout.
  template <class... Args>
  ConnImpl(net::io_context& ioc, ConnHooks hooks, std::chrono::nanoseconds frameStall,
           Args&&... args)
      : resolver_(ioc), ws_(std::forward<Args>(args)...), hooks_(std::move(hooks)),
        assembler_([log = hooks_.log](std::string_view text) { log->warn(text); }),
        frameStall_(frameStall), stallTimer_(ioc) {}

  void dial(const Endpoint& ep, HTTPHeaders headers, std::shared_ptr<Completion> c) override {
    ep_ = ep;
    dialDone_ = std::move(c);
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_.set_option(pmd);
    ws_.read_message_max(kWebSocketReadLimit);
    ws_.binary(true);
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::request_type& req) {
          // Only the headers given: no library User-Agent.
          req.erase(http::field::user_agent);
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    beast::get_lowest_layer(ws_).expires_after(kDialTimeout);
    resolver_.async_resolve(ep_.host, ep_.port,
                            [self = shared()](const beast::error_code& ec, tcp::resolver::results_type r) {
                              self->onResolve(ec, std::move(r));
                            });
  }

  // Reads the next piece. While a frame or a message is in progress the piece must come within
  // frameStall_, or the connection ends as a failed read (beast::error::timeout): nothing
  // else can arrive behind it.
  void read() override {
    const std::uint64_t seq = ++readSeq_;
    reading_ = true;
    if (assembler_.inProgress() || midMessage_) {
      stallTimer_.expires_after(frameStall_);
      stallTimer_.async_wait([self = shared(), seq](const beast::error_code& ec) {
        if (!ec) self->onStall(seq);
      });
    }
    ws_.async_read_some(buf_, kReadPiece,
                        [self = shared()](const beast::error_code& ec, std::size_t) {
                          self->onRead(ec);
                        });
  }

  void write(base::Bytes message, std::shared_ptr<Completion> c) override {
    writes_.push_back({std::move(message), std::move(c)});
    if (writes_.size() == 1) writeNext();
  }

  void close(int code) override {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                    [self = shared()](const beast::error_code& ec) {
                      if (ec) self->hooks_.log->Warnf("Error sending close to websocket: {}", ec.message());
                      self->closing_ = false;
                      self->shutdownSocket();
                      if (self->hooks_.closed) self->hooks_.closed();
                    });
  }

  void forceClose() override {
    aborted_ = true;
    resolver_.cancel();
    stallTimer_.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      if (ec) hooks_.log->Debugf("Error force closing websocket: {}", ec.message());
    }
    beast::get_lowest_layer(ws_).cancel();
  }

  bool closing() const override { return closing_; }

 private:
  struct PendingWrite {
    base::Bytes message;
    std::shared_ptr<Completion> done;
  };

  std::shared_ptr<ConnImpl> shared() {
    return std::static_pointer_cast<ConnImpl>(shared_from_this());
  }

  void shutdownSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void failDial(const base::Error& err, std::optional<int> status = std::nullopt) {
    if (auto c = std::exchange(dialDone_, nullptr)) c->finish(err, status);
  }

  // A dial step that completed after forceClose: cancelling the resolver does not stop a name
  // resolution that already finished (its completion is queued with success), and connecting
  // would open a new socket; each step therefore ends the dial once it was given up.
  bool abortedDial() {
    if (!aborted_) return false;
    failDial(beastError(net::error::operation_aborted));
    return true;
  }

  void onResolve(const beast::error_code& ec, tcp::resolver::results_type results) {
    if (abortedDial()) return;
    if (ec) return failDial(beastError(ec));
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = shared()](const beast::error_code& ec, const tcp::endpoint&) {
          self->onConnect(ec);
        });
  }

  void onConnect(const beast::error_code& ec) {
    if (abortedDial()) return;
    if (ec) return failDial(beastError(ec));
    // Stanzas are small and most wait for an answer. With Nagle's algorithm a stanza written
    // while the previous one is not yet acknowledged stays in the kernel until the server's
    // delayed ACK (40 ms on Linux): every reply that follows a receipt's ack paid that.
    beast::error_code noDelayErr;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), noDelayErr);
    if constexpr (kTLS) {
      SSL* ssl = ws_.next_layer().native_handle();
      beast::error_code addrErr;
      net::ip::make_address(ep_.host, addrErr);
      const bool isAddress = !addrErr;
      // The name the certificate must carry: an IP address entry for a literal address, the
      // host name (and SNI) otherwise.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, ep_.host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, ep_.host.c_str(), 0);
      if (ok != 1 || (!isAddress && SSL_set_tlsext_host_name(ssl, ep_.host.c_str()) != 1)) {
        return failDial(base::Errorf("failed to set the TLS host name {:?}", ep_.host));
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [self = shared()](const beast::error_code& ec) {
                                         self->onTLS(ec);
                                       });
    } else {
      onTLS({});
    }
  }

  void onTLS(const beast::error_code& ec) {
    if (abortedDial()) return;
    if (ec) return failDial(beastError(ec));
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.async_handshake(res_, ep_.hostHeader, ep_.target,
                        [self = shared()](const beast::error_code& ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(const beast::error_code& ec) {
    if (ec) {
      // A status only when the server did answer the upgrade with one.
      std::optional<int> status;
      if (ec == websocket::error::upgrade_declined) status = static_cast<int>(res_.result_int());
      return failDial(status ? base::Errorf("{} (HTTP status {})", ec.message(), *status)
                             : beastError(ec),
                      status);
    }
    if (auto c = std::exchange(dialDone_, nullptr)) c->finish(std::nullopt);
  }

  // The timer of the read `seq` expired. A read that completed meanwhile (its handler queued
  // before the timer's cancel could reach it) is not stalled.
  void onStall(std::uint64_t seq) {
    if (!reading_ || seq != readSeq_ || stalled_) return;
    stalled_ = true;
    hooks_.log->Errorf("A frame stalled: nothing more of it came for {} ms, ending the connection",
                       std::chrono::duration_cast<std::chrono::milliseconds>(frameStall_).count());
    forceClose();
  }

  void onRead(const beast::error_code& ec) {
    reading_ = false;
    stallTimer_.cancel();
    if (ec || stalled_) {
      hooks_.readEnded(stalled_ ? beast::error_code(beast::error::timeout) : ec);
      return;
    }
    const bool messageStart = !midMessage_;
    midMessage_ = !ws_.is_message_done();
    if (!ws_.got_binary()) {
      if (messageStart) {
        hooks_.log->Warnf("Got unexpected websocket message type {}", kTextMessageType);
      }
      buf_.consume(buf_.size());
      read();
      return;
    }
    const auto data = buf_.cdata();
    auto frames = assembler_.Feed(
        std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    buf_.consume(buf_.size());
    // A message's frames go up only once the whole message was read: one that breaks the read
    // limit (or the connection) halfway delivers none of them.
    held_.insert(held_.end(), std::make_move_iterator(frames.begin()),
                 std::make_move_iterator(frames.end()));
    if (midMessage_ || held_.empty()) {
      read();
      return;
    }
    // The next read starts once the frames were taken (the session asks for it).
    hooks_.deliver(std::exchange(held_, {}));
  }

  void writeNext() {
    ws_.async_write(net::buffer(writes_.front().message),
                    [self = shared()](const beast::error_code& ec, std::size_t) {
                      auto done = std::move(self->writes_.front().done);
                      self->writes_.pop_front();
                      if (ec == net::error::operation_aborted || ec == websocket::error::closed) {
                        done->finish(kErrSocketClosed);
                      } else if (ec) {
                        done->finish(base::Errorf("failed to write to websocket: {}", ec.message()));
                      } else {
                        done->finish(std::nullopt);
                      }
                      if (!self->writes_.empty()) self->writeNext();
                    });
  }

  static constexpr bool kTLS =
      !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

  tcp::resolver resolver_;
  bool aborted_ = false;  // forceClose ran; I/O thread only
  Stream ws_;
  ConnHooks hooks_;
  FrameAssembler assembler_;
  const std::chrono::nanoseconds frameStall_;
  net::steady_timer stallTimer_;
  std::uint64_t readSeq_ = 0;  // counts reads started
  bool reading_ = false;       // a read is outstanding
  bool stalled_ = false;       // the stall timer ended the connection
  bool midMessage_ = false;    // the last piece read did not end its message
  std::vector<base::Bytes> held_;  // frames of the message being read
  Endpoint ep_;
  std::shared_ptr<Completion> dialDone_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
  std::deque<PendingWrite> writes_;
  bool closing_ = false;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// One connection: its I/O thread, the WebSocket on it, and the task that hands complete frames
// to Frames (so that the I/O thread stays free for writes while a reader is slow).
class FrameSocket::Session {
 public:
  Session(std::shared_ptr<Logger> log, base::Chan<base::Bytes>& frames, base::Context cancelCtx,
          std::chrono::nanoseconds frameStall)
      : log_(std::move(log)), frames_(frames), cancelCtx_(std::move(cancelCtx)),
        frameStall_(frameStall), work_(net::make_work_guard(ioc_)) {}

  // Ends the I/O thread. Handlers that did not run by then are destroyed with the I/O context
  // (the library's timers would otherwise keep it running for their full time-out).
  ~Session() {
    net::post(ioc_, [this] {
      shuttingDown_ = true;
      if (conn_ && conn_->closing()) {
        // A close frame is on its way: give the server a moment to answer it.
        graceTimer_.emplace(ioc_, kCloseGrace);
        graceTimer_->async_wait([this](const beast::error_code&) { stopIO(); });
      } else {
        stopIO();
      }
    });
    work_.reset();
    if (io_.joinable()) io_.join();
    batches_.close();
    if (delivery_.joinable()) delivery_.join();
  }

  // Starts the I/O thread and dials. `onReadEnd` is told (on the I/O thread) when reading
  // stops.
  base::Status dial(const base::Context& ctx, const Endpoint& ep, const ServiceConfig& config,
                    const HTTPHeaders& headers,
                    std::function<void(const beast::error_code&)> onReadEnd) {
    ConnHooks hooks{
        .deliver = [this](std::vector<base::Bytes> frames) { batches_.try_send(std::move(frames)); },
        .readEnded = std::move(onReadEnd),
        .closed = [this] { if (shuttingDown_) stopIO(); },
        .log = log_,
    };
    if (ep.tls) {
      sslCtx_.emplace(ssl::context::tls_client);
      sslCtx_->set_verify_mode(ssl::verify_peer);
      beast::error_code ec;
      if (!config.TrustedCAPEM.empty()) {
        sslCtx_->add_certificate_authority(net::buffer(config.TrustedCAPEM), ec);
      } else {
        sslCtx_->set_default_verify_paths(ec);
      }
      if (ec) return base::Fail(base::Errorf("failed to load trusted certificates: {}", ec.message()));
      conn_ = std::make_shared<ConnImpl<TLSStream>>(ioc_, std::move(hooks), frameStall_, ioc_,
                                                    *sslCtx_);
    } else {
      conn_ = std::make_shared<ConnImpl<PlainStream>>(ioc_, std::move(hooks), frameStall_, ioc_);
    }
    io_ = std::thread([this] { ioc_.run(); });
    delivery_ = std::thread([this] { deliverLoop(); });

    auto done = std::make_shared<Completion>();
    net::post(ioc_, [c = conn_, ep, headers, done] { c->dial(ep, headers, done); });
    if (base::select({&done->done, ctx.waitable()}) != 0) {
      forceClose();
      done->done.wait();
      return base::Fail(*ctx.err());
    }
    if (auto err = done->error()) {
      base::MutexLock lock(done->mu);
      status_ = done->status;
      return base::Fail(*err);
    }
    return {};
  }

  std::optional<int> status() const { return status_; }

  void startReading() {
    net::post(ioc_, [c = conn_] { c->read(); });
  }

  // Posts one binary message and waits for the write, `ctx` or the end of the connection.
  base::Status write(const base::Context& ctx, base::Bytes message) {
    auto done = std::make_shared<Completion>();
    net::post(ioc_, [c = conn_, m = std::move(message), done]() mutable {
      c->write(std::move(m), done);
    });
    if (base::select({&done->done, ctx.waitable(), cancelCtx_.waitable()}) != 0 &&
        !done->done.isSet()) {
      if (auto err = ctx.err()) return base::Fail(*err);
      return base::Fail(kErrSocketClosed);
    }
    if (auto err = done->error()) return base::Fail(*err);
    return {};
  }

  void close(int code) {
    net::post(ioc_, [c = conn_, code] { c->close(code); });
  }
  void forceClose() {
    net::post(ioc_, [c = conn_] { c->forceClose(); });
  }

  // Ends the connection when the context given to Connect ends (cancellation or deadline),
  // as a read with that context would.
  void watch(const base::Context& ctx, std::function<void()> onEnd) {
    stopCb_.emplace(ctx.stopToken(), onEnd);
    if (auto deadline = ctx.deadline()) {
      net::post(ioc_, [this, d = *deadline, onEnd = std::move(onEnd)] {
        deadlineTimer_.emplace(ioc_, d);
        deadlineTimer_->async_wait([onEnd](const beast::error_code& ec) {
          if (!ec) onEnd();
        });
      });
    }
  }

  void unwatch() { stopCb_.reset(); }

 private:
  // I/O thread only.
  void stopIO() {
    if (conn_) conn_->forceClose();
    ioc_.stop();
  }

  void deliverLoop() {
    for (;;) {
      auto batch = batches_.recv();
      if (!batch) return;
      for (auto& frame : *batch) {
        // A frame nobody takes before the connection ends is dropped.
        if (!frames_.send(std::move(frame), cancelCtx_)) return;
      }
      net::post(ioc_, [c = conn_] { c->read(); });
    }
  }

  std::shared_ptr<Logger> log_;
  base::Chan<base::Bytes>& frames_;
  base::Context cancelCtx_;
  const std::chrono::nanoseconds frameStall_;
  std::optional<ssl::context> sslCtx_;  // outlives the I/O context and the streams in it
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::shared_ptr<Conn> conn_;
  bool shuttingDown_ = false;  // I/O thread only
  std::optional<int> status_;
  std::optional<net::steady_timer> graceTimer_;     // I/O thread only
  std::optional<net::steady_timer> deadlineTimer_;  // I/O thread only
  std::optional<std::stop_callback<std::function<void()>>> stopCb_;
  base::Chan<std::vector<base::Bytes>> batches_{1};
  std::thread io_;
  std::thread delivery_;
};

// Frames of one connection go out through its session, the header in front of the first.
class FrameSocket::Writer : public BinarySender {
 public:
  Writer(std::shared_ptr<Session> session, base::Bytes header)
      : session_(std::move(session)), frames_(*this, std::move(header)) {}
  base::Status SendFrame(const base::Context& ctx, std::span<const std::uint8_t> payload) {
    return frames_.SendFrame(ctx, payload);
  }

 private:
  base::Status SendBinary(const base::Context& ctx, base::Bytes message) override {
    return session_->write(ctx, std::move(message));
  }

  std::shared_ptr<Session> session_;
  FrameWriter frames_;
};

bool IsDialFailure(const base::Error& err) {
  if (err.Is(kErrDialFailed)) return true;
  const auto* withStatus = err.As<ErrWithStatusCode>();
  return withStatus != nullptr && withStatus->Err.Is(kErrDialFailed);
}

std::optional<int> DialStatusCode(const base::Error& err) {
  if (const auto* withStatus = err.As<ErrWithStatusCode>()) return withStatus->StatusCode;
  return std::nullopt;
}

HTTPHeaders upgradeHeaders(const ServiceConfig& config, const std::string& userAgent,
                           const HTTPHeaders& extra) {
  HTTPHeaders headers = {
      {"Origin", config.Origin},
      {"Cache-Control", "no-cache"},
      {"Pragma", "no-cache"},
  };
  if (!userAgent.empty()) headers.emplace_back("User-Agent", userAgent);
  for (const auto& [name, value] : extra) {
    std::erase_if(headers, [&](const auto& h) {
      return beast::iequals(h.first, name);
    });
    headers.emplace_back(name, value);
  }
  return headers;
}

FrameSocket::FrameSocket(const ServiceConfig& config, HTTPHeaders headers, base::Bytes header,
                         std::shared_ptr<Logger> log, std::chrono::nanoseconds frameStall)
    : config_(config), url_(config.WebSocketURL), headers_(std::move(headers)),
      header_(std::move(header)), log_(log ? std::move(log) : noopLogger()),
      frameStall_(frameStall) {
  // Until Connect there is no connection, so the context has ended already.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  cancelCtx_ = ctx;
  cancel_ = cancel;
}

FrameSocket::~FrameSocket() {
  std::shared_ptr<Session> session;
  std::shared_ptr<Writer> writer;
  std::vector<std::shared_ptr<Session>> retired;
  {
    base::MutexLock lock(mu_);
    session = std::move(conn_);
    writer = std::move(writer_);
    retired.swap(retired_);
    closed_ = true;
  }
  {
    base::MutexLock lock(cbMu_);
    onDisconnect_ = nullptr;
  }
  {
    base::MutexLock lock(ctxMu_);
    cancel_();
  }
  writer.reset();
  if (session) session->unwatch();
  // Joining the sessions' threads first means no read can end and start a close task later.
  session.reset();
  retired.clear();
  reapThreads();
}

void FrameSocket::reapThreads() {
  std::vector<std::thread> tasks;
  {
    base::MutexLock lock(cbMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.get_id() == std::this_thread::get_id()) {
      // The socket is being released from within its own disconnect callback.
      t.detach();
    } else {
      t.join();
    }
  }
}

base::Context FrameSocket::Ctx() const {
  base::MutexLock lock(ctxMu_);
  return cancelCtx_;
}

bool FrameSocket::IsConnected() const {
  base::MutexLock lock(mu_);
  return conn_ != nullptr;
}

void FrameSocket::SetOnDisconnect(DisconnectFn fn) {
  base::MutexLock lock(cbMu_);
  onDisconnect_ = std::move(fn);
}

base::Status FrameSocket::Connect(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (conn_) return base::Fail(kErrSocketAlreadyOpen);
  parentCtx_ = ctx;
  auto [cancelCtx, cancel] = base::Context::WithCancel(ctx);
  {
    base::MutexLock ctxLock(ctxMu_);
    cancelCtx_ = cancelCtx;
    cancel_ = cancel;
    endingCancel_ = nullptr;
  }
  closed_ = false;
  log_->Debugf("Dialing {}", url_);

  auto fail = [&](const base::Error& cause, std::optional<int> status) {
    cancel();
    auto joined = base::Wrapf(kErrDialFailed, "{}: {}", kErrDialFailed, cause);
    if (!status) return base::Fail(joined);
    return base::Fail(base::Error::Typed(ErrWithStatusCode{*status, joined}));
  };
  auto ep = parseURL(url_);
  if (!ep) return fail(ep.error(), std::nullopt);

  auto session = std::make_shared<Session>(log_, frames_, cancelCtx, frameStall_);
  auto dialed = session->dial(ctx, *ep, config_, headers_,
                              [this, raw = session.get()](const beast::error_code& ec) {
                                // The read pump ended: worth a line unless the socket was
                                // closed on purpose.
                                if (!closed_.load() && !Ctx().done()) {
                                  log_->Errorf("Error reading from websocket: {}", ec.message());
                                }
                                startCloseTask(raw);
                              });
  if (!dialed) {
    auto status = session->status();
    retired_.push_back(std::move(session));
    return fail(dialed.error(), status);
  }
  session->watch(cancelCtx, [this, weak = std::weak_ptr<Session>(session)] {
    if (closed_.load()) return;
    if (auto live = weak.lock()) live->forceClose();
  });
  writer_ = std::make_shared<Writer>(session, header_);
  conn_ = std::move(session);
  conn_->startReading();
  return {};
}

void FrameSocket::startCloseTask(const Session* session) {
  base::MutexLock lock(cbMu_);
  tasks_.emplace_back([this, session] { endAfterRead(session); });
}

// The peer ended the connection (or the read failed). Reads are paced by the hand-over (the next
// message is read only once every frame of the last one was taken from Frames), so whatever was
// read before the end has been taken by now; the reader may still be handling the last of it.
// The callback is therefore told before the connection's context ends, so that the layer above
// can finish those frames first; the context ends with FinishRemoteEnd, or when the callback
// returns.
void FrameSocket::endAfterRead(const Session* session) {
  DisconnectFn fn;
  base::Context parent = base::Context::Background();
  std::function<void()> cancel;
  {
    base::MutexLock lock(mu_);
    if (conn_.get() != session) return;
    dropLocked(0);
    parent = parentCtx_;
    {
      base::MutexLock cbLock(cbMu_);
      fn = std::exchange(onDisconnect_, nullptr);
    }
    base::MutexLock ctxLock(ctxMu_);
    cancel = cancel_;
    if (fn) endingCancel_ = cancel;
  }
  if (!fn) {
    cancel();
    // A callback installed between the two looks saw the context still running, so it must be
    // told; one installed after this look sees the context ended.
    base::MutexLock cbLock(cbMu_);
    fn = std::exchange(onDisconnect_, nullptr);
    if (!fn) return;
  }
  // Nothing of the socket is touched after the callback: it may release the socket.
  fn(parent, true);
  cancel();
}

base::Status FrameSocket::SendFrame(const base::Context& ctx,
                                    std::span<const std::uint8_t> payload) {
  std::shared_ptr<Writer> writer;
  {
    base::MutexLock lock(mu_);
    if (!conn_) return base::Fail(kErrSocketClosed);
    writer = writer_;
  }
  // Outside the lock: a write may wait for `ctx`, and Close must not wait for it. A close in
  // the meantime fails the write with kErrSocketClosed.
  return writer->SendFrame(ctx, payload);
}

void FrameSocket::FinishRemoteEnd() {
  base::MutexLock lock(ctxMu_);
  if (auto cancel = std::exchange(endingCancel_, nullptr)) cancel();
}

void FrameSocket::Close(int code) {
  base::MutexLock lock(mu_);
  closeLocked(code);
}

bool FrameSocket::dropLocked(int code) {
  auto session = std::move(conn_);
  if (!session) return false;
  closed_ = true;
  session->unwatch();
  if (code < 1) {
    session->forceClose();
  } else {
    session->close(code);
  }
  // Kept until the socket is destroyed, so that a close frame can still be answered.
  retired_.push_back(std::move(session));
  return true;
}

void FrameSocket::closeLocked(int code) {
  if (!dropLocked(code)) return;
  // A close from this side is immediate: a frame not yet handed over is dropped.
  {
    base::MutexLock ctxLock(ctxMu_);
    cancel_();
  }
  base::MutexLock cbLock(cbMu_);
  if (auto fn = std::exchange(onDisconnect_, nullptr)) {
    tasks_.emplace_back([fn = std::move(fn), ctx = parentCtx_, remote = code == 0] {
      fn(ctx, remote);
    });
  }
}

}  // namespace corvane::socket

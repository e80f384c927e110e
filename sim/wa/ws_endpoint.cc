#include "sim/wa/ws_endpoint.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "sim/wa/frame_codec.h"

namespace velkor::sim::wa {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using namespace std::chrono_literals;

// One deadline set in start covers the TLS handshake, the request and any refusal response
// together; the WebSocket handshake then gets its own.
constexpr auto kRequestTimeout = 10s;
// Larger than the client's limit, so that tests can send it an oversized message.
constexpr std::size_t kServerReadLimit = std::size_t{64} << 20;
constexpr std::string_view kRefusalBody = "refused by velkor-sim";

// Posts to the I/O context until the endpoint detaches it.
class Poster : public IoPoster {
 public:
  explicit Poster(net::io_context& ioc) : ioc_(&ioc) {}
  // Returns false, without running the function, once the endpoint has detached. The lock is held
  // across the post so that the context cannot disappear halfway through. Posting never runs the
  // function inline, so a posted function may itself call Post without deadlock.
  bool Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (ioc_ == nullptr) return false;
    net::post(*ioc_, std::move(fn));
    return true;
  }
  // Waits for a Post in progress to finish; after it returns no caller can reach the context
  // through this object.
  void detach() {
    std::lock_guard lock(mu_);
    ioc_ = nullptr;
  }

 private:
  std::mutex mu_;
  net::io_context* ioc_;  // guarded by mu_; null once the endpoint stops
};

// What every connection shares with its endpoint.
struct EndpointState {
  std::string path;
  std::string origin;
  std::shared_ptr<Poster> io;
  std::atomic<bool> stopped{false};
  std::atomic<int> rejectStatus{0};
  std::atomic<int> refused{0};
};

// The stream-independent part of a connection, so that the endpoint can close any of them.
class ConnBase : public WsConnection, public std::enable_shared_from_this<ConnBase> {
 public:
  // I/O thread only: closes the socket at once.
  virtual void forceClose() = 0;
};

// The status an upgrade request gets instead of acceptance, 0 when it is accepted.
int upgradeRefusal(const http::request<http::string_body>& req, const EndpointState& state) {
  if (int status = state.rejectStatus.load(); status != 0) return status;
  if (req.target() != state.path) return 404;
  if (!websocket::is_upgrade(req)) return 400;
  if (req[http::field::origin] != state.origin || req[http::field::cache_control] != "no-cache" ||
      req[http::field::pragma] != "no-cache") {
    return 403;
  }
  return 0;
}

template <class Stream>
class Conn : public ConnBase {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

  // The trailing arguments build the stream: the socket alone for plain connections, the socket
  // and the TLS context for the others. The stream refers to that context, which must outlive it.
  template <class... Args>
  Conn(std::shared_ptr<EndpointState> state, WsEndpoint::OnAccept onAccept, Args&&... args)
      : state_(std::move(state)),
        onAccept_(std::move(onAccept)),
        ws_(std::forward<Args>(args)...) {}

  // Cannot be part of the constructor: self() works only once a shared pointer owns the object.
  // The compile-time branch is needed because the plain stream's next layer has no TLS handshake
  // to call.
  void start() {
    beast::get_lowest_layer(ws_).expires_after(kRequestTimeout);
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = self()](const beast::error_code& ec) {
                                         if (ec) return self->refuse();
                                         self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  // Skips both the WebSocket and the TLS goodbye. Closing cancels pending operations, whose
  // handlers still get called with an error while the context runs. Errors are ignored, so a
  // second call does no harm.
  void forceClose() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  // I/O thread only. A stream allows one write at a time, and a message stays at the front of the
  // queue until its write completes, so a size of one means nothing was in flight. With A being
  // written, B makes the size two and waits; A's completion then starts B.
  void Write(base::Bytes message, MessageType type, WriteDone done) override {
    writes_.push_back({std::move(message), type == MessageType::kText, std::move(done)});
    if (writes_.size() == 1) writeNext();
  }

  void Close(int code) override {
    // Codes from 1000 up are sent to the peer in a close frame, and the socket is closed
    // afterwards whether or not that worked. Anything lower, such as 0, drops the connection with
    // no close frame.
    if (code >= 1000) {
      ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                      [self = self()](const beast::error_code&) { self->forceClose(); });
    } else {
      forceClose();
    }
  }

 private:
  struct PendingWrite {
    base::Bytes message;
    bool text;
    WriteDone done;
  };

  // Each pending operation captures this pointer, and that is what keeps the connection alive,
  // since the endpoint holds only weak ones. Once nothing is pending and nobody else holds it, the
  // connection is destroyed.
  std::shared_ptr<Conn> self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  // Ends a connection that never became a WebSocket, or that is not our client's.
  void refuse() {
    state_->refused.fetch_add(1);
    forceClose();
  }

  void readRequest() {
    http::async_read(ws_.next_layer(), buf_, req_,
                     [self = self()](const beast::error_code& ec, std::size_t) {
                       if (ec) return self->refuse();
                       self->onRequest();
                     });
  }

  void onRequest() {
    // The response is sent before the connection is closed so that the client can read the status.
    // The refusal is counted in the completion, once, even if the write fails.
    if (const int status = upgradeRefusal(req_, *state_); status != 0) {
      res_.result(static_cast<unsigned>(status));
      res_.version(11);
      res_.keep_alive(false);
      res_.body() = kRefusalBody;
      res_.prepare_payload();
      http::async_write(ws_.next_layer(), res_,
                        [self = self()](const beast::error_code&, std::size_t) { self->refuse(); });
      return;
    }
    // The stream's own deadline must go, or it would cut the open connection ten seconds after it
    // began; the WebSocket layer has timeouts of its own.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    ws_.set_option(pmd);
    ws_.read_message_max(kServerReadLimit);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kRequestTimeout;
    // With no idle limit and no pings a quiet connection stays open as long as both sides leave
    // it, so the endpoint never disturbs a test about silence.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.async_accept(req_, [self = self()](const beast::error_code& ec) {
      if (ec) return self->refuse();
      self->onAccepted();
    });
  }

  void onAccepted() {
    Headers headers;
    for (const auto& field : req_) {
      // Names are lowercased so that handlers can look them up in one spelling; values stay as
      // sent, and a repeated field keeps an entry each time. The unsigned char matters because
      // tolower is undefined for negative values.
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      headers.emplace_back(std::move(name), std::string(field.value()));
    }
    // Runs before the first read, so no message can arrive before the handler is in place. The
    // connection is passed as a weak pointer: it owns its handler, and a strong pointer back would
    // keep both alive forever.
    handler_ = onAccept_({.conn = std::weak_ptr<WsConnection>(shared_from_this()),
                          .headers = std::move(headers),
                          .io = state_->io});
    onAccept_ = nullptr;
    read();
  }

  void read() {
    ws_.async_read(buf_,
                   [self = self()](const beast::error_code& ec, std::size_t) { self->onRead(ec); });
  }

  // Moving the handler out first means it hears OnClosed at most once, and it is released when
  // this returns.
  void ended(int code, std::string reason) {
    forceClose();
    if (auto handler = std::move(handler_)) handler->OnClosed(code, std::move(reason));
  }

  void onRead(const beast::error_code& ec) {
    if (ec) {
      // The peer's close code counts only after a proper close: a close with 1000 reports 1000,
      // while a reset or a cancelled read reports 0.
      const int code = ec == websocket::error::closed ? ws_.reason().code : 0;
      return ended(code, ec.message());
    }
    const auto data = buf_.cdata();
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    // Text messages are dropped before the header check, so one sent first does not use up the
    // header's turn; the next binary message must still begin with it.
    if (ws_.got_text()) {
      buf_.consume(buf_.size());
      return read();
    }
    if (!sawHeader_) {
      // The header comes whole in front of the first frame; anything else is not our client.
      if (bytes.size() < kConnectionHeader.size() ||
          !std::equal(kConnectionHeader.begin(), kConnectionHeader.end(), bytes.begin())) {
        buf_.consume(buf_.size());
        // The upgrade had been accepted, so this connection is counted as refused and its handler
        // is told of the end as well.
        state_->refused.fetch_add(1);
        return ended(0, "wrong connection header");
      }
      sawHeader_ = true;
      bytes = bytes.subspan(kConnectionHeader.size());
    }
    // The span points into the read buffer, which is emptied right after the call, so a handler
    // must copy what it wants to keep. A first message holding nothing but the header arrives as
    // an empty span.
    if (handler_) handler_->OnBinary(bytes);
    buf_.consume(buf_.size());
    if (!state_->stopped.load()) read();
  }

  void writeNext() {
    // Text or binary is a setting of the stream, not of a single write, so it is set again for
    // each message.
    ws_.text(writes_.front().text);
    ws_.async_write(net::buffer(writes_.front().message),
                    [self = self()](const beast::error_code& ec, std::size_t) {
                      auto done = std::move(self->writes_.front().done);
                      self->writes_.pop_front();
                      if (done) {
                        done(ec ? base::Status(base::Failf("sim: write failed: {}", ec.message()))
                                : base::Status());
                      }
                      if (!self->writes_.empty()) self->writeNext();
                    });
  }

  std::shared_ptr<EndpointState> state_;
  WsEndpoint::OnAccept onAccept_;       // until the upgrade is accepted
  std::shared_ptr<WsHandler> handler_;  // from the accepted upgrade until the end
  Stream ws_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  // A deque because appending does not move its elements: the write in flight keeps reading from
  // the front entry's message while others queue up.
  std::deque<PendingWrite> writes_;
  bool sawHeader_ = false;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class EndpointImpl : public WsEndpoint {
 public:
  EndpointImpl(EndpointOptions options, OnAccept onAccept)
      : options_(std::move(options)), onAccept_(std::move(onAccept)) {
    state_->path = options_.path;
    state_->origin = options_.origin;
    state_->io = std::make_shared<Poster>(ioc_);
  }

  // Must not run on the I/O thread, which it joins. Detaching first stops outside posts; the
  // closing is then posted, because the acceptor and the connection list belong to that thread. If
  // init failed, no thread was started, the posted function never runs, and there is nothing to
  // join.
  ~EndpointImpl() override {
    state_->stopped = true;
    state_->io->detach();
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& weak : conns_) {
        if (auto c = weak.lock()) c->forceClose();
      }
      // What is still pending (the library's timers) is dropped with the I/O context.
      ioc_.stop();
    });
    work_.reset();
    if (io_.joinable()) io_.join();
  }

  base::Status init() {
    if (options_.tls) {
      beast::error_code ec;
      sslCtx_.use_certificate_chain(net::buffer(options_.tls->certPEM), ec);
      if (!ec) sslCtx_.use_private_key(net::buffer(options_.tls->keyPEM), ssl::context::pem, ec);
      if (ec) return base::Failf("sim: TLS setup failed: {}", ec.message());
    }
    beast::error_code ec;
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), options_.port);
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so the message reports the first failure.
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Failf("sim: cannot listen: {}", ec.message());
    // Read back from the socket because port 0 lets the system choose a free one.
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread exists, so nothing here races with it.
    accept();
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  std::uint16_t port() const override { return port_; }
  // Checked per upgrade request, so it affects later requests and not open connections; 0 turns
  // normal checking back on.
  void RejectUpgrades(int status) override { state_->rejectStatus = status; }
  int RefusedConnections() const override { return state_->refused.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (ec || state_->stopped.load()) return;
      // Handshake messages are small and answered one by one: without this, each reply waits
      // for the peer's delayed acknowledgement (about 40 ms a round on loopback).
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::erase_if(conns_, [](const auto& w) { return w.expired(); });
      if (options_.tls) {
        auto c = std::make_shared<Conn<TLSStream>>(state_, onAccept_, std::move(socket), sslCtx_);
        conns_.push_back(c);
        c->start();
      } else {
        auto c = std::make_shared<Conn<PlainStream>>(state_, onAccept_, std::move(socket));
        conns_.push_back(c);
        c->start();
      }
      accept();
    });
  }

  EndpointOptions options_;
  OnAccept onAccept_;
  std::shared_ptr<EndpointState> state_ = std::make_shared<EndpointState>();
  // Declared before the I/O context: destroyed after everything that runs on it.
  ssl::context sslCtx_{ssl::context::tls_server};
  net::io_context ioc_{1};
  // Keeps the thread's run() from returning when no operation is pending; the destructor gives it
  // up.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::vector<std::weak_ptr<ConnBase>> conns_;  // I/O thread only
  std::thread io_;
};

}  // namespace

base::Result<std::unique_ptr<WsEndpoint>> WsEndpoint::Start(EndpointOptions options,
                                                            OnAccept onAccept) {
  auto endpoint = std::make_unique<EndpointImpl>(std::move(options), std::move(onAccept));
  // On failure the half-built endpoint is destroyed here, and the caller gets only the error.
  if (auto s = endpoint->init(); !s) return base::Fail(s.error());
  return std::unique_ptr<WsEndpoint>(std::move(endpoint));
}

}  // namespace velkor::sim::wa

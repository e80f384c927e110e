#include "app/http/server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/platform/limits.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velkor {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

// How long a refused request's body, which is not read, is taken and dropped after the answer,
// so that the client sees the answer instead of a reset connection.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// A failed accept (no file descriptor left) is tried again after this pause.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// While accepts keep failing, one line tells of it this often at most.
constexpr auto kAcceptLogInterval = std::chrono::minutes(1);
// Connections without an admitted request, when the options leave it to the server: a share of
// the open-file limit that leaves most of it to the page, the stores and the network clients.
constexpr std::size_t kUnadmittedMax = 256;
constexpr std::size_t kUnadmittedMin = 8;
constexpr std::uint64_t kUnadmittedShareOfFiles = 4;  // one descriptor in four

std::size_t unadmittedLimit(std::size_t configured) {
  if (configured > 0) return configured;
  std::uint64_t files = openFileLimit().value_or(kUnadmittedMax * kUnadmittedShareOfFiles);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(files / kUnadmittedShareOfFiles, kUnadmittedMin, kUnadmittedMax));
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (a malformed one is kept as it is); in a query '+' is a space.
std::string percentDecode(std::string_view in, bool plusIsSpace) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// The value of query parameter `name`, if present.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// A request body that keeps its first `cap` bytes and drops the rest as it arrives, so that
// what a route does not read costs no memory.
struct CappedBody {
  struct value_type {
    std::string text;
    std::size_t cap = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBuffers>
    std::size_t put(const ConstBuffers& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (net::const_buffer b : beast::buffers_range_ref(buffers)) {
        std::size_t room = body_.cap - std::min(body_.cap, body_.text.size());
        body_.text.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        taken += b.size();
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Threads for the requests: a job starts on an idle worker, or on a new one while fewer than
// `max` exist; beyond that it waits its turn. Workers stay until stop().
class Workers {
 public:
  explicit Workers(int max) : max_(std::max(1, max)) {}
  ~Workers() { stop(); }

  void run(std::function<void()> job) {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    if (idle_ == 0 && static_cast<int>(threads_.size()) < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      ready_.notify_one();
    }
  }

  // Runs what is queued, then joins every worker.
  void stop() {
    std::vector<std::jthread> threads;
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    threads.clear();
  }

 private:
  void work() {
    base::MutexLock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        ++idle_;
        ready_.wait(lock);
        --idle_;
      }
      if (queue_.empty()) return;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
    }
  }

  const int max_;
  base::Mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalNoCase(key, name)) return value;
  }
  return "";
}

std::string HttpRequest::param(std::string_view name) const {
  return queryParam(query, name).value_or("");
}

bool HttpRequest::hasParam(std::string_view name) const {
  return queryParam(query, name).has_value();
}

void HttpResponse::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  setHeader("Content-Type", std::string(contentType));
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [name](const auto& h) { return equalNoCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::setRedirect(std::string location, int redirectStatus) {
  status = redirectStatus;
  setHeader("Location", std::move(location));
}

class HttpServer::Impl {
 public:
  class Session;

  explicit Impl(Options options)
      : options_(options),
        unadmittedLimit_(unadmittedLimit(options.unadmittedLimit)),
        workers_(options.maxWorkers) {}

  base::Result<int> listen(const std::string& host, int port) {
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) return base::Failf("listen: {}", ec.message());
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    tcp::acceptor acceptor(io_);
    // Address reuse alone is what a quick restart needs; no port sharing with other programs.
    if (acceptor.open(endpoint.protocol(), ec) ||
        acceptor.set_option(net::socket_base::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) ||
        acceptor.listen(net::socket_base::max_listen_connections, ec)) {
      return base::Failf("listen on {}:{}: {}", host, port, ec.message());
    }
    acceptor_.emplace(std::move(acceptor));
    return acceptor_->local_endpoint().port();
  }

  void start(Admit admit, Serve serve) {
    admit_ = std::move(admit);
    serve_ = std::move(serve);
    if (acceptor_) accept();
    network_ = std::jthread([this] { io_.run(); });
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    if (network_.joinable()) {
      // Nothing new comes in and every open connection ends; requests that run finish.
      std::promise<void> closed;
      net::post(io_, [this, &closed] {
        closeAll();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    workers_.stop();
    work_.reset();
    io_.stop();
    if (network_.joinable()) network_.join();
  }

  const Options& options() const { return options_; }
  const Admit& admit() const { return admit_; }
  const Serve& serve() const { return serve_; }
  Workers& workers() { return workers_; }

  // Sessions register here so that stop() can close them; the list is only touched on the
  // network thread.
  std::list<std::weak_ptr<Session>>::iterator enroll(std::weak_ptr<Session> s) {
    return sessions_.insert(sessions_.end(), std::move(s));
  }
  void leave(std::list<std::weak_ptr<Session>>::iterator it) { sessions_.erase(it); }
  bool stopping() const { return stopped_; }

  // Connections without an admitted request, oldest first; network thread only. A session
  // joins when it starts, making room first, and leaves when a request of its is admitted or
  // when it ends.
  using Unadmitted = std::list<Session*>;
  Unadmitted::iterator joinUnadmitted(Session* s);
  void leaveUnadmitted(Unadmitted::iterator it) { unadmitted_.erase(it); }

 private:
  void accept();
  void acceptFailed(const beast::error_code& ec);
  void acceptWorks();
  // Closes the oldest connection without an admitted request; false when there is none.
  bool closeOldestUnadmitted();
  void closeAll();

  const Options options_;
  const std::size_t unadmittedLimit_;
  // Before the context: sessions still queued in it at the end leave these lists when it goes.
  std::list<std::weak_ptr<Session>> sessions_;
  Unadmitted unadmitted_;
  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::steady_timer> retry_;
  // The last accept failure that was logged, and the failures since that were not.
  std::optional<std::chrono::steady_clock::time_point> acceptLogged_;
  int acceptUnlogged_ = 0;
  Admit admit_;
  Serve serve_;
  Workers workers_;
  std::atomic<bool> stopped_ = false;
  std::jthread network_;
};

// One connection: reads a request's head, admits or refuses it, reads its body, hands it to a
// worker, writes the answer, and waits for the next request while the client keeps it alive.
// Everything but the handler runs on the network thread.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void start() {
    registration_ = server_.enroll(weak_from_this());
    unadmitted_ = server_.joinUnadmitted(this);
    readHead();
  }

  ~Session() {
    server_.leave(registration_);
    if (unadmitted_) server_.leaveUnadmitted(*unadmitted_);
  }

  // Called by the server as it takes this session off its list of unadmitted ones to close it.
  void evict() {
    unadmitted_.reset();
    close();
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options().headLimit));
    parser_->body_limit(server_.options().bodyCeiling);
    req_ = HttpRequest();
    res_ = HttpResponse();
    stream_.expires_after(server_.options().headTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->onHead(ec);
                             });
  }

  void onHead(beast::error_code ec) {
    if (!stream_.socket().is_open()) return;  // closed to make room for a newer connection
    if (ec == bhttp::error::header_limit) return refuse(431, "request head too large\n");
    if (ec == bhttp::error::body_limit) return refuse(413, "request body too large\n");
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return refuse(400, "bad request\n");

    auto& head = parser_->get();
    req_.method = std::string(head.method_string());
    std::string_view target = head.target();
    std::size_t q = target.find('?');
    req_.path = percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) req_.query = std::string(target.substr(q + 1));
    for (const auto& field : head) {
      req_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    std::size_t bodyLimit = 0;
    if (!server_.admit()(req_, res_, bodyLimit)) {
      // The body, if any, is not read; the connection ends after the answer.
      bool hasBody = !parser_->is_done();
      return write(/*keepAlive=*/false, hasBody);
    }
    if (unadmitted_) {
      server_.leaveUnadmitted(*unadmitted_);
      unadmitted_.reset();
    }
    parser_->get().body().cap = bodyLimit;
    if (parser_->is_done()) return run();
    if (equalNoCase(head[bhttp::field::expect], "100-continue")) {
      continue_.emplace(bhttp::status::continue_, head.version());
      stream_.expires_after(server_.options().writeTimeout);
      return bhttp::async_write(stream_, *continue_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->close();
                                  self->readBody();
                                });
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(server_.options().bodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::body_limit)
                          return self->refuse(413, "request body too large\n");
                        if (ec) return self->close();
                        self->run();
                      });
  }

  // The handler on a worker; its answer goes back to the network thread.
  void run() {
    req_.body = std::move(parser_->get().body().text);
    bool keepAlive = parser_->get().keep_alive();
    server_.workers().run([self = shared_from_this(), keepAlive]() mutable {
      self->server_.serve()(self->req_, self->res_);
      // The worker keeps no hold on the session: it ends on the network thread.
      auto executor = self->stream_.get_executor();
      net::post(executor, [self = std::move(self), keepAlive] {
        self->write(keepAlive && !self->server_.stopping(), false);
      });
    });
  }

  // Answers a request that cannot be taken and ends the connection; what the client still
  // sends is dropped for a moment so that it sees the answer.
  void refuse(int status, std::string text) {
    res_ = HttpResponse();
    res_.status = status;
    res_.setContent(std::move(text), "text/plain; charset=utf-8");
    write(false, true);
  }

  void write(bool keepAlive, bool linger) {
    out_ = {};
    out_.version(11);
    out_.result(static_cast<unsigned>(res_.status));
    for (const auto& [name, value] : res_.headers) out_.insert(name, value);
    out_.body() = std::move(res_.body);
    out_.keep_alive(keepAlive);
    out_.prepare_payload();
    stream_.expires_after(server_.options().writeTimeout);
    bhttp::async_write(stream_, out_,
                       [self = shared_from_this(), keepAlive, linger](beast::error_code ec,
                                                                      std::size_t) {
                         // A closing answer ends its write with end_of_stream.
                         if (ec && ec != bhttp::error::end_of_stream) return self->close();
                         if (keepAlive) return self->readHead();
                         if (linger) return self->drain();
                         self->close();
                       });
  }

  // Sends our end of the connection and takes what the client still sends until it closes
  // its end or the linger time ends; then closes.
  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    stream_.expires_after(kLingerTimeout);
    drainSome();
  }

  void drainSome() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drainSome();
                            });
  }

  beast::tcp_stream stream_;
  Impl& server_;
  std::list<std::weak_ptr<Session>>::iterator registration_;
  std::optional<Impl::Unadmitted::iterator> unadmitted_;  // set until a request is admitted
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<CappedBody>> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  bhttp::response<bhttp::string_body> out_;
  HttpRequest req_;
  HttpResponse res_;
  std::array<char, 16384> scratch_;
};

void HttpServer::Impl::accept() {
  acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) {
      // Out of file descriptors, most likely. The oldest connection that never had a request
      // admitted gives its descriptor up at once; the others end at their deadlines. Either
      // way the accept is tried again after a pause instead of spinning.
      acceptFailed(ec);
      closeOldestUnadmitted();
      retry_.emplace(io_, kAcceptRetry);
      retry_->async_wait([this](beast::error_code waitEc) {
        if (!waitEc && acceptor_->is_open()) accept();
      });
      return;
    }
    acceptWorks();
    beast::error_code optionEc;
    // Head and body go out in one write, but small answers should not wait for an
    // acknowledgement either way.
    socket.set_option(tcp::no_delay(true), optionEc);
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

HttpServer::Impl::Unadmitted::iterator HttpServer::Impl::joinUnadmitted(Session* s) {
  while (unadmitted_.size() >= unadmittedLimit_ && closeOldestUnadmitted()) {
  }
  return unadmitted_.insert(unadmitted_.end(), s);
}

bool HttpServer::Impl::closeOldestUnadmitted() {
  if (unadmitted_.empty()) return false;
  Session* oldest = unadmitted_.front();
  unadmitted_.pop_front();
  oldest->evict();
  return true;
}

void HttpServer::Impl::acceptFailed(const beast::error_code& ec) {
  auto now = std::chrono::steady_clock::now();
  if (acceptLogged_ && now - *acceptLogged_ < kAcceptLogInterval) {
    ++acceptUnlogged_;
    return;
  }
  if (acceptUnlogged_ > 0) {
    base::logf("http: accept failed: {} ({} more failures since the last such line)",
               ec.message(), acceptUnlogged_);
  } else {
    base::logf("http: accept failed: {}", ec.message());
  }
  acceptLogged_ = now;
  acceptUnlogged_ = 0;
}

void HttpServer::Impl::acceptWorks() {
  if (acceptUnlogged_ == 0) return;
  base::logf("http: accepting again after {} more failed accepts", acceptUnlogged_);
  acceptUnlogged_ = 0;
}

void HttpServer::Impl::closeAll() {
  beast::error_code ec;
  if (acceptor_) acceptor_->close(ec);
  if (retry_) retry_->cancel();
  for (auto& weak : sessions_) {
    if (auto session = weak.lock()) session->close();
  }
}

HttpServer::HttpServer() : HttpServer(Options()) {}
HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(options)) {}
HttpServer::~HttpServer() { stop(); }

base::Result<int> HttpServer::listen(const std::string& host, int port) {
  return impl_->listen(host, port);
}

void HttpServer::start(Admit admit, Serve serve) { impl_->start(std::move(admit), std::move(serve)); }

void HttpServer::stop() { impl_->stop(); }

}  // namespace velkor

#include "sim/wa/media_host.h"

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <tuple>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/time.h"
#include "sim/wa/media_crypto.h"

namespace velkor::sim::wa {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUploadPrefix = "/mms/";
constexpr std::string_view kDirectPathPrefix = "/v/t62.7118-24/";
// 64 MiB. A larger request body makes the read fail, which ends the connection without an answer.
constexpr std::size_t kBodyLimit = std::size_t{64} << 20;
constexpr std::int64_t kUrlValidity = 14 * 24 * 3600;

// Gives two characters per byte, so 16 bytes make 32 hex digits. There is no way to report a
// failure of the random source, so it ends the process.
std::string randomHex(std::size_t bytes) {
  base::Bytes b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  return base::hexEncode(b);
}

std::string randomDigits(std::size_t n) {
  base::Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  std::string out;
  for (auto v : b) out += static_cast<char>('0' + v % 10);
  // Keeps the number from starting with a zero, so it has n significant digits.
  if (out[0] == '0') out[0] = '1';
  return out;
}

// Returns -1 for anything that is not a hex digit, which unescape() uses to leave a malformed
// escape alone.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query value: %XX and "+".
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // For "%3D" this gives 3 * 16 + 13 = 61, which is "=". A cut-off or invalid escape such as
    // "%3" or "%zz" is copied through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Target {
  std::string path;
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  // Returns the first match when a key is repeated. An absent key gives nullopt, while "key" and
  // "key=" both give an empty string.
  std::optional<std::string> param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
};

// The path is kept as sent and only the parameters are decoded. "/a?x=1&y" gives path "/a", query
// "x=1&y" and the parameters (x, "1") and (y, "").
Target parseTarget(std::string_view target) {
  Target t;
  const auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  t.query = std::string(target.substr(q + 1));
  std::string_view rest = t.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    // Splits at the first "=" only, so further ones stay in the value: "token=ab=" gives "ab=".
    // Decoding comes after the split, so an escaped "&" or "=" cannot act as a separator.
    const auto eq = item.find('=');
    t.params.emplace_back(unescape(item.substr(0, eq)),
                          eq == std::string_view::npos ? "" : unescape(item.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return t;
}

// Without a "?" find gives npos and substr returns the whole string, so both forms of a direct
// path lead to the same store key.
std::string_view pathOf(std::string_view directPath) {
  return directPath.substr(0, directPath.find('?'));
}

struct StoredFile {
  std::string directPath;
  std::string category;
  base::Bytes file;
  BlobKeys keys;
};

constexpr std::string_view kCompanionSecretHeader = "Companion_User_Secret";

using Response = http::response<http::string_body>;

class HostImpl;

// One listening port.
struct Listener {
  int index = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Declared last and so destroyed first: the thread is joined before the acceptor it uses goes
  // away.
  std::jthread thread;
};

class HostImpl : public MediaHost {
 public:
  explicit HostImpl(MediaHostOptions options)
      : options_(std::move(options)), tls_(ssl::context::tls_server) {}

  ~HostImpl() override {
    stopping_ = true;
    stopped_.set();
    for (auto& l : listeners_) ::shutdown(l->acceptor->native_handle(), SHUT_RDWR);
    for (auto& l : listeners_) {
      if (l->thread.joinable()) l->thread.join();
    }
    std::vector<std::jthread> threads;
    {
      base::MutexLock lock(mu_);
      for (auto& [id, conn] : connections_) {
        if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
        threads.push_back(std::move(conn.thread));
      }
      connections_.clear();
    }
    threads.clear();  // joins
    base::MutexLock lock(mu_);
    finished_.clear();
  }

  // Loads the TLS identity and opens the ports. On failure no thread has been started yet, and the
  // destructor copes with listeners that have none.
  base::Status init() {
    beast::error_code ec;
    tls_.use_certificate_chain(net::buffer(options_.certPEM), ec);
    if (!ec) tls_.use_private_key(net::buffer(options_.keyPEM), ssl::context::pem, ec);
    if (ec) return base::Failf("sim media: TLS identity not usable: {}", ec.message());
    for (int i = 0; i < kMediaHostCount; ++i) {
      auto l = std::make_unique<Listener>();
      l->index = i;
      l->acceptor = std::make_unique<tcp::acceptor>(ioc_);
      // Port 0 lets the system choose a free port, which local_endpoint() reports afterwards.
      const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
      l->acceptor->open(at.protocol(), ec);
      if (!ec) l->acceptor->bind(at, ec);
      if (!ec) l->acceptor->listen(net::socket_base::max_listen_connections, ec);
      if (ec) return base::Failf("sim media: cannot listen: {}", ec.message());
      hostnames_.push_back(fmt::format("127.0.0.1:{}", l->acceptor->local_endpoint().port()));
      listeners_.push_back(std::move(l));
    }
    // Threads start only once all ports listen. From then on hostnames_ and listeners_ no longer
    // change, so connection threads read hostnames_ without a guard, and the raw Listener pointers
    // stay valid.
    for (auto& l : listeners_) {
      l->thread = std::jthread([this, l = l.get()] { acceptLoop(*l); });
    }
    return {};
  }

  std::vector<std::string> Hostnames() const override { return hostnames_; }
  const std::string& origin() const override { return options_.origin; }

  std::string IssueAuth() override {
    // The 24 random bytes become 48 hex digits and then 64 Base64 characters of the URL alphabet,
    // so the value can stand in a query without escaping.
    std::string auth = base::base64Encode(base::asBytes(randomHex(24)), base::Base64::kURLRaw);
    base::MutexLock lock(mu_);
    auths_.push_back(auth);
    return auth;
  }

  StoredMedia Store(std::string_view category, base::Bytes file) override {
    base::MutexLock lock(mu_);
    // Host 0 only decides which host the URL names; the store is shared, so every port can serve
    // the file.
    return storeLocked(category, std::move(file), 0);
  }

  StoredMedia StoreBlob(std::string_view category, base::Bytes file, BlobKeys keys) override {
    base::MutexLock lock(mu_);
    return storeLocked(category, std::move(file), 0, std::move(keys));
  }

  std::optional<base::Bytes> Stored(std::string_view directPath) const override {
    base::MutexLock lock(mu_);
    // Accepts a direct path with or without its query, since the store is keyed by the bare path.
    auto it = store_.find(std::string(pathOf(directPath)));
    if (it == store_.end()) return std::nullopt;
    return it->second.file;
  }

  void FailDownloads(MediaFaultRule rule) override {
    base::MutexLock lock(mu_);
    downloadFaults_.push_back(std::move(rule));
  }
  void FailUploads(MediaFaultRule rule) override {
    base::MutexLock lock(mu_);
    uploadFaults_.push_back(std::move(rule));
  }
  void FailDeletes(MediaFaultRule rule) override {
    base::MutexLock lock(mu_);
    deleteFaults_.push_back(std::move(rule));
  }
  void ClearFaults() override {
    base::MutexLock lock(mu_);
    downloadFaults_.clear();
    uploadFaults_.clear();
    deleteFaults_.clear();
  }

  std::vector<DeleteRecord> Deletes() const override {
    base::MutexLock lock(mu_);
    return deletes_;
  }
  bool WaitDeletes(const std::function<bool(const std::vector<DeleteRecord>&)>& pred,
                   std::chrono::nanoseconds timeout) const override {
    return waitChange([&] { return pred(Deletes()); }, timeout);
  }

  std::vector<UploadRecord> Uploads() const override {
    base::MutexLock lock(mu_);
    return uploads_;
  }
  std::vector<DownloadRecord> Downloads() const override {
    base::MutexLock lock(mu_);
    return downloads_;
  }
  bool WaitUploads(const std::function<bool(const std::vector<UploadRecord>&)>& pred,
                   std::chrono::nanoseconds timeout) const override {
    return waitChange([&] { return pred(Uploads()); }, timeout);
  }
  bool WaitDownloads(const std::function<bool(const std::vector<DownloadRecord>&)>& pred,
                     std::chrono::nanoseconds timeout) const override {
    return waitChange([&] { return pred(Downloads()); }, timeout);
  }

 private:
  // Waits until pred holds or the time is up. pred is tested before the deadline is looked at, so
  // it is tried once even with a zero timeout and once more after the last wait.
  bool waitChange(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::shared_ptr<base::Event> ev;
      {
        base::MutexLock lock(mu_);
        // The event is fetched before pred is tested. A change that comes between the test and the
        // wait sets this very event, so the wait ends and the change is not missed.
        ev = changed_;
      }
      // Runs without mu_, because the predicates call Uploads() or Downloads(), which take it
      // themselves.
      if (pred()) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      ev->wait(base::Context::Background(), left);
    }
  }
  // Sets the event that present waiters hold and installs a new one for later waits. It takes mu_
  // itself, so it is called after the caller's own lock has ended.
  void changed() {
    base::MutexLock lock(mu_);
    changed_->set();
    changed_ = std::make_shared<base::Event>();
  }

  StoredMedia storeLocked(std::string_view category, base::Bytes file, int host,
                          BlobKeys keys = {}) REQUIRES(mu_) {
    const std::string objectId = randomHex(16);
    const std::string path =
        fmt::format("{}{}_{}_{}_n.enc", kDirectPathPrefix, randomDigits(9), randomDigits(15),
                    randomDigits(16));
    const std::int64_t expires = base::systemClock().now().unix() + kUrlValidity;
    StoredMedia m{.directPath = fmt::format("{}?ccb=11-4&oh=01_{}&oe={:X}", path, randomHex(16),
                                            expires),
                  .handle = randomHex(12),
                  .objectId = objectId};
    m.url = fmt::format("https://{}{}&_nc_cat=1&mms3=true", hostnames_[static_cast<std::size_t>(host)],
                        m.directPath);
    store_[path] = {.directPath = m.directPath,
                    .category = std::string(category),
                    .file = std::move(file),
                    .keys = std::move(keys)};
    return m;
  }

  // The fault and hold of the first rule that hits the request, spent by one.
  std::pair<MediaFault, std::chrono::milliseconds> take(std::vector<MediaFaultRule>& rules,
                                                        int host, std::string_view path)
      REQUIRES(mu_) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (it->host && *it->host != host) continue;
      if (!it->directPath.empty() && pathOf(it->directPath) != path) continue;
      const std::pair taken{it->fault, it->hold};
      if (it->times > 0 && --it->times == 0) rules.erase(it);
      return taken;
    }
    return {MediaFault::kNone, std::chrono::milliseconds(0)};
  }

  // Takes connections for one port until accept fails, which is also how the destructor ends it.
  void acceptLoop(Listener& l) {
    while (!stopping_) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      l.acceptor->accept(socket, ec);
      if (ec || stopping_) return;
      std::vector<std::jthread> ended;
      base::MutexLock lock(mu_);
      // Threads of ended connections are joined here, so a long run keeps none.
      for (int done : finished_) {
        // The thread handle is moved out before its entry is erased, as erasing a joinable jthread
        // would join it right here under the lock.
        ended.push_back(std::move(connections_[done].thread));
        connections_.erase(done);
      }
      finished_.clear();
      const int id = nextConnection_++;
      Connection& conn = connections_[id];
      // Read before the socket is moved into the thread's closure, since a moved-from socket no
      // longer has the descriptor.
      conn.fd = socket.native_handle();
      // Started while mu_ is held: even a connection that ends at once cannot mark itself finished
      // before conn.thread has been assigned.
      conn.thread = std::jthread([this, id, host = l.index, s = std::move(socket)]() mutable {
        beast::ssl_stream<tcp::socket> stream(std::move(s), tls_);
        serve(host, stream);
        // The socket closes after this; the destructor must not shut down a reused number.
        base::MutexLock lock(mu_);
        connections_[id].fd = -1;
        finished_.push_back(id);
      });
      lock.unlock();  // the ended threads are joined without the lock
      ended.clear();
    }
  }

  // Answers requests on one connection until the client is done, an error occurs or the host
  // stops. A failed handshake ends it without a record.
  void serve(int host, beast::ssl_stream<tcp::socket>& stream) {
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    // Kept across requests, because a read may already have taken in the beginning of the next
    // one.
    beast::flat_buffer buffer;
    while (!stopping_) {
      // A parser handles a single message, so each request gets a new one. The limit is raised
      // because Beast's default for request bodies is 1 MiB.
      http::request_parser<http::vector_body<std::uint8_t>> parser;
      parser.body_limit(kBodyLimit);
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto req = parser.release();
      if (!answer(host, stream, req)) return;
      // When the client asked for no further requests, the loop ends and the TLS session is closed
      // in order; the returns above skip that.
      if (!req.keep_alive()) break;
    }
    stream.shutdown(ec);
  }

  // False when the connection is to end.
  bool answer(int host, beast::ssl_stream<tcp::socket>& stream,
              http::request<http::vector_body<std::uint8_t>>& req) {
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    base::Bytes body;
    bool reset = false;
    if (req.method() == http::verb::post) {
      res = upload(host, req);
    } else if (req.method() == http::verb::delete_) {
      res = remove(host, req);
    } else if (req.method() == http::verb::get) {
      auto [r, file, resetMid] = download(host, req);
      res = std::move(r);
      body = std::move(file);
      reset = resetMid;
    } else {
      res.result(http::status::method_not_allowed);
    }
    beast::error_code ec;
    if (!reset) {
      if (!body.empty()) res.body().assign(body.begin(), body.end());
      res.prepare_payload();
      http::write(stream, res, ec);
      return !ec;
    }
    // Announce the whole body, send half of it, then reset the connection.
    res.content_length(body.size());
    http::response_serializer<http::string_body> sr(res);
    http::write_header(stream, sr, ec);
    net::write(stream, net::buffer(body.data(), body.size() / 2), ec);
    auto& sock = stream.next_layer();
    sock.set_option(net::socket_base::linger(true, 0), ec);
    sock.close(ec);
    return false;
  }

  Response upload(int host, const http::request<http::vector_body<std::uint8_t>>& req) {
    UploadRecord r{.host = host, .target = std::string(req.target())};
    const Target t = parseTarget(r.target);
    r.origin = std::string(req[http::field::origin]);
    r.referer = std::string(req[http::field::referer]);
    if (auto cl = req[http::field::content_length]; !cl.empty()) {
      try {
        r.contentLength = std::stoull(std::string(cl));
      } catch (const std::exception&) {
      }
    }
    r.body = req.body();
    if (t.path.starts_with(kUploadPrefix)) {
      std::string_view rest = std::string_view(t.path).substr(kUploadPrefix.size());
      const auto slash = rest.find('/');
      r.category = std::string(rest.substr(0, slash));
      if (slash != std::string_view::npos) r.pathToken = std::string(rest.substr(slash + 1));
    }
    r.queryAuth = t.param("auth").value_or("");
    r.queryToken = t.param("token").value_or("");
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    int status = 200;
    {
      base::MutexLock lock(mu_);
      r.fault = take(uploadFaults_, host, "").first;
      const std::string token = MediaToken(Sha256(r.body));
      auto refuse = [&](int code, std::string why) {
        if (status == 200) status = code;
        r.problems.push_back(std::move(why));
      };
      if (!t.path.starts_with(kUploadPrefix) || r.category.empty() || r.pathToken.empty()) {
        refuse(404, fmt::format("upload path \"{}\" is not /mms/<category>/<token>", t.path));
      }
      if (std::find(auths_.begin(), auths_.end(), r.queryAuth) == auths_.end()) {
        refuse(401, fmt::format("auth \"{}\" was never issued", r.queryAuth));
      }
      if (r.pathToken != token) refuse(400, "the path's token is not the body's hash");
      if (r.queryToken != token) refuse(400, "the query's token is not the body's hash");
      if (t.query.find("%3D") == std::string::npos && token.find('=') != std::string::npos) {
        refuse(400, "the query's token is not form-encoded");
      }
      if (t.params.size() < 2 || t.params[0].first != "auth" || t.params[1].first != "token") {
        refuse(400, "the query is not auth=...&token=...");
      }
      if (r.origin != options_.origin) refuse(403, fmt::format("Origin \"{}\"", r.origin));
      if (r.referer != options_.origin + "/") refuse(403, fmt::format("Referer \"{}\"", r.referer));
      if (!r.contentLength || *r.contentLength != r.body.size()) {
        refuse(400, "Content-Length is not the body's length");
      }
      if (status == 200 && r.fault != MediaFault::kNone && r.fault != MediaFault::kBadJSON) {
        status = MediaFaultStatus(r.fault);
      }
      if (status == 200) {
        StoredMedia m = storeLocked(r.category, r.body, host);
        r.directPath = m.directPath;
        if (r.fault == MediaFault::kBadJSON) {
          res.body() = "{\"url\": \"https://";
        } else {
          res.body() = nlohmann::json{{"url", m.url},
                                      {"direct_path", m.directPath},
                                      {"handle", m.handle},
                                      {"object_id", m.objectId}}
                           .dump();
          res.set(http::field::content_type, "application/json");
        }
      } else {
        res.body() = nlohmann::json{{"status", status}}.dump();
      }
      r.status = status;
      res.result(static_cast<http::status>(status));
      uploads_.push_back(std::move(r));
    }
    changed();
    return res;
  }

  Response remove(int host, const http::request<http::vector_body<std::uint8_t>>& req) {
    DeleteRecord r{.host = host, .target = std::string(req.target())};
    const Target t = parseTarget(r.target);
    r.origin = std::string(req[http::field::origin]);
    r.referer = std::string(req[http::field::referer]);
    if (auto it = req.find(kCompanionSecretHeader); it != req.end()) {
      r.companionSecret = std::string(it->value());
    }
    if (t.path.starts_with(kUploadPrefix)) {
      std::string_view rest = std::string_view(t.path).substr(kUploadPrefix.size());
      const auto slash = rest.find('/');
      r.category = std::string(rest.substr(0, slash));
      if (slash != std::string_view::npos) r.pathToken = std::string(rest.substr(slash + 1));
    }
    r.queryToken = t.param("token").value_or("");
    r.dMd = t.param("d_md").value_or("");
    r.auth = t.param("auth").value_or("");
    r.eHandle = t.param("e_handle");
    int status = 200;
    auto refuse = [&](int code, std::string why) {
      if (status == 200) status = code;
      r.problems.push_back(std::move(why));
    };
    {
      base::MutexLock lock(mu_);
      auto it = store_.begin();
      while (it != store_.end() && MediaToken(Sha256(it->second.file)) != r.pathToken) ++it;
      r.fault = take(deleteFaults_, host, it == store_.end() ? "" : it->first).first;
      if (it == store_.end()) {
        refuse(404, fmt::format("no stored file has the token \"{}\"", r.pathToken));
      } else {
        const StoredFile& f = it->second;
        r.directPath = f.directPath;
        if (r.category != f.category) {
          refuse(404, fmt::format("category \"{}\", the file is \"{}\"", r.category, f.category));
        }
        if (r.queryToken != r.pathToken) refuse(400, "the query's token is not the path's");
        const std::string dMd =
            base::base64Encode(base::asBytes(pathOf(f.directPath)), base::Base64::kURLRaw);
        if (r.dMd != dMd) {
          refuse(400, fmt::format("d_md \"{}\" is not the direct path's \"{}\"", r.dMd, dMd));
        }
        if (f.keys.encHandle.empty() && r.eHandle) {
          refuse(400, "e_handle for a blob that has none");
        } else if (!f.keys.encHandle.empty() && r.eHandle != f.keys.encHandle) {
          refuse(400, fmt::format("e_handle \"{}\" is not the blob's", r.eHandle.value_or("")));
        }
        if (r.companionSecret && (!r.eHandle || !f.keys.companionSecret)) {
          refuse(403, "Companion_User_Secret without an e_handle and a nonce to send");
        } else if (r.companionSecret != f.keys.companionSecret && !f.keys.encHandle.empty()) {
          refuse(403, fmt::format("Companion_User_Secret \"{}\" is not the companion nonce",
                                  r.companionSecret.value_or("")));
        }
      }
      if (std::find(auths_.begin(), auths_.end(), r.auth) == auths_.end()) {
        refuse(401, fmt::format("auth \"{}\" was never issued", r.auth));
      }
      if (r.origin != options_.origin) refuse(403, fmt::format("Origin \"{}\"", r.origin));
      if (r.referer != options_.origin + "/") refuse(403, fmt::format("Referer \"{}\"", r.referer));
      if (status == 200 && MediaFaultStatus(r.fault) != 200) status = MediaFaultStatus(r.fault);
      if (status == 200) {
        store_.erase(it);
        r.removed = true;
      }
      r.status = status;
      deletes_.push_back(r);
    }
    changed();
    Response res{static_cast<http::status>(status), req.version()};
    res.keep_alive(req.keep_alive());
    return res;
  }

  std::tuple<Response, base::Bytes, bool> download(
      int host, const http::request<http::vector_body<std::uint8_t>>& req) {
    DownloadRecord r{.host = host, .target = std::string(req.target())};
    const Target t = parseTarget(r.target);
    r.origin = std::string(req[http::field::origin]);
    r.referer = std::string(req[http::field::referer]);
    r.hash = t.param("hash").value_or("");
    r.mmsType = t.param("mms-type").value_or("");
    r.waMms = t.param("__wa-mms").has_value();
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    base::Bytes body;
    bool reset = false;
    int status = 200;
    std::chrono::milliseconds hold{0};
    {
      base::MutexLock lock(mu_);
      std::tie(r.fault, hold) = take(downloadFaults_, host, t.path);
    }
    if (hold.count() > 0) stopped_.wait(base::Context::Background(), hold);
    {
      base::MutexLock lock(mu_);
      auto it = store_.find(t.path);
      if (it != store_.end()) {
        r.directPath = it->second.directPath;
        if (!r.target.starts_with(r.directPath + "&hash=")) {
          r.problems.push_back("the target is not the direct path followed by &hash=");
        }
      }
      if (r.mmsType.empty()) r.problems.push_back("no mms-type");
      if (!r.waMms) r.problems.push_back("no __wa-mms");
      if (r.origin != options_.origin) r.problems.push_back(fmt::format("Origin \"{}\"", r.origin));
      if (r.referer != options_.origin + "/") {
        r.problems.push_back(fmt::format("Referer \"{}\"", r.referer));
      }
      const int faultStatus = MediaFaultStatus(r.fault);
      if (r.fault != MediaFault::kNone && faultStatus != 200) {
        status = faultStatus;
        if (r.fault == MediaFault::kRateLimited) res.set(http::field::retry_after, "0");
      } else if (it == store_.end()) {
        status = 404;
        r.problems.push_back("no such media");
      } else if (r.hash != MediaToken(Sha256(it->second.file))) {
        status = 404;
        r.problems.push_back("hash is not the stored file's");
      } else {
        body = it->second.file;
        switch (r.fault) {
          case MediaFault::kAlteredBody:
            if (!body.empty()) body.front() ^= 0x01;
            break;
          case MediaFault::kAlteredMac:
            for (std::size_t i = body.size() >= kMediaMacSize ? body.size() - kMediaMacSize : 0;
                 i < body.size(); ++i) {
              body[i] ^= 0xFF;
            }
            break;
          case MediaFault::kTooShort:
            body.resize(std::min(body.size(), kMediaMacSize));
            break;
          case MediaFault::kResetMidBody:
            reset = true;
            break;
          default:
            break;
        }
      }
      r.status = status;
      res.result(static_cast<http::status>(status));
      downloads_.push_back(std::move(r));
    }
    changed();
    return {std::move(res), std::move(body), reset};
  }

  const MediaHostOptions options_;
  ssl::context tls_;
  net::io_context ioc_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::string> hostnames_;
  std::atomic<bool> stopping_{false};
  base::Event stopped_;  // set when the host ends: held downloads stop waiting

  mutable base::Mutex mu_;
  struct Connection {
    int fd = -1;  // the socket, until its thread is done with it
    std::jthread thread;
  };
  std::map<int, Connection> connections_ GUARDED_BY(mu_);
  std::vector<int> finished_ GUARDED_BY(mu_);
  int nextConnection_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> auths_ GUARDED_BY(mu_);
  std::map<std::string, StoredFile> store_ GUARDED_BY(mu_);  // by path without query
  std::vector<MediaFaultRule> downloadFaults_ GUARDED_BY(mu_);
  std::vector<MediaFaultRule> uploadFaults_ GUARDED_BY(mu_);
  std::vector<MediaFaultRule> deleteFaults_ GUARDED_BY(mu_);
  std::vector<DeleteRecord> deletes_ GUARDED_BY(mu_);
  std::vector<UploadRecord> uploads_ GUARDED_BY(mu_);
  std::vector<DownloadRecord> downloads_ GUARDED_BY(mu_);
  std::shared_ptr<base::Event> changed_ GUARDED_BY(mu_) = std::make_shared<base::Event>();
};

}  // namespace

// Faults that do not replace the status, among them kNone, kBadJSON and those that damage a
// download's body, give 200. Callers read 200 as "go on normally".
int MediaFaultStatus(MediaFault fault) {
  switch (fault) {
    case MediaFault::kRateLimited: return 429;
    case MediaFault::kBadGateway: return 502;
    case MediaFault::kUnavailable: return 503;
    case MediaFault::kGatewayTimeout: return 504;
    case MediaFault::kForbidden: return 403;
    case MediaFault::kNotFound: return 404;
    case MediaFault::kGone: return 410;
    case MediaFault::kServerError: return 500;
    default: return 200;
  }
}

base::Result<std::unique_ptr<MediaHost>> MediaHost::Start(MediaHostOptions options) {
  auto host = std::make_unique<HostImpl>(std::move(options));
  // On failure the half-built host is destroyed here, and the ports it had opened are closed with
  // it.
  if (auto s = host->init(); !s) return base::Fail(s.error());
  return std::unique_ptr<MediaHost>(std::move(host));
}

}  // namespace velkor::sim::wa

#include "base/http_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include <curl/curl.h>

#include "base/mutex.h"

namespace base {

const Error kErrHTTPTimeout = Error::Sentinel("HTTP request timed out");

namespace {

constexpr long kMaxRedirects = 10;
// Longest single wait on the sockets; cancellation wakes the wait earlier, so this only bounds
// how late a passed context deadline is noticed when curl has no timer of its own.
constexpr auto kPollSlice = std::chrono::milliseconds(1000);
// Idle transfer slots a client keeps, each with its connections. One is what a client used by
// one task at a time needs; the rest serve calls that overlap (the assistant's pass and a key
// check from the page) without closing their connections when they end.
constexpr std::size_t kMaxIdleLanes = 4;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool lowerEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One transfer slot, used by one call at a time: the multi handle's connection cache keeps the
// connections alive between calls, and curl's CA cache lives there too.
struct Lane {
  std::unique_ptr<CURLM, MultiDeleter> multi;  // declared first: outlives the easy handle
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// What the callbacks fill while the transfer runs (all on the calling task).
struct Transfer {
  const Context* ctx = nullptr;
  std::size_t maxBody = kNoBodyLimit;
  HTTPResponse response;
  bool headDone = false;     // the final status line and its headers arrived
  bool overCeiling = false;  // the write callback stopped the transfer at maxBody
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer or a redirect came before; start over.
    t->response.headers.clear();
    t->headDone = false;
    return n;
  }
  std::string_view trimmed = trimBlanks(line);
  if (trimmed.empty()) {
    // End of a header block. Interim answers (1xx) are followed by another status line.
    t->headDone = true;
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trimBlanks(trimmed.substr(0, colon))),
                                     std::string(trimBlanks(trimmed.substr(colon + 1))));
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string& body = t->response.body;
  std::size_t room = t->maxBody - body.size();
  if (n > room) {
    body.append(data, room);
    t->response.truncated = true;
    t->overCeiling = true;
    return 0;  // anything but n makes curl stop the transfer
  }
  body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

bool validHeaderPart(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == s.npos;
}

}  // namespace

struct HTTPClient::Pool {
  explicit Pool(std::string pem) : trustedCAPEM(std::move(pem)) {}

  // An idle lane, the most recently used first (its connection is the likeliest to be alive),
  // else a new one; null when curl cannot make one.
  std::unique_ptr<Lane> take() {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Lane> lane = std::move(idle.back());
        idle.pop_back();
        return lane;
      }
    }
    globalInit();
    auto lane = std::make_unique<Lane>();
    lane->multi.reset(curl_multi_init());
    lane->easy.reset(curl_easy_init());
    if (!lane->multi || !lane->easy) return nullptr;
    return lane;
  }

  // Takes back a lane whose easy handle is no longer on its multi handle. Its options (which
  // point into the finished call's frame) are cleared; its connections stay.
  void give(std::unique_ptr<Lane> lane) {
    curl_easy_reset(lane->easy.get());
    MutexLock lock(mu);
    if (idle.size() < kMaxIdleLanes) idle.push_back(std::move(lane));
    // Beyond the limit the lane is destroyed here, closing its connections.
  }

  const std::string trustedCAPEM;
  std::atomic<std::size_t> opened{0};
  Mutex mu;
  std::vector<std::unique_ptr<Lane>> idle GUARDED_BY(mu);
};

HTTPClient::HTTPClient(Duration timeout, std::string trustedCAPEM)
    : timeout_(timeout), pool_(std::make_shared<Pool>(std::move(trustedCAPEM))) {}

HTTPClient::~HTTPClient() = default;

std::size_t HTTPClient::connectionsOpened() const { return pool_->opened.load(); }

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lowerEqual(k, name)) return v;
  return std::nullopt;
}

std::string redactURL(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& request) const {
  const std::string where = fmt::format("{} {}", request.method, redactURL(request.url));
  if (auto err = ctx.err()) return Fail(Error::Wrap(*err, where));

  std::unique_ptr<curl_slist, ListDeleter> headerList;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !validHeaderPart(name) || name.find(':') != std::string::npos ||
        !validHeaderPart(value)) {
      return Fail(Error(where + ": invalid request header"));
    }
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown == nullptr) return Fail(Error(where + ": out of memory"));
    (void)headerList.release();
    headerList.reset(grown);
  }
  // curl would otherwise wait for "100 Continue" before sending a large body.
  if (curl_slist* grown = curl_slist_append(headerList.get(), "Expect:")) {
    (void)headerList.release();
    headerList.reset(grown);
  }

  // curl would label any body a form; a body without a stated type goes out without one.
  const std::string& method = request.method;
  bool sendsBody = !request.body.empty() || method == "POST" || method == "PUT" ||
                   method == "PATCH";
  bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                           [](const auto& h) { return lowerEqual(h.first, "Content-Type"); });
  if (sendsBody && !typed) {
    if (curl_slist* grown = curl_slist_append(headerList.get(), "Content-Type:")) {
      (void)headerList.release();
      headerList.reset(grown);
    }
  }

  // Declared before the handles, which use them until they are cleaned up.
  Transfer t;
  t.ctx = &ctx;
  t.maxBody = request.maxBody;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  struct Lease {
    Pool& pool;
    std::unique_ptr<Lane> lane;
    ~Lease() {
      if (lane) pool.give(std::move(lane));
    }
  } lease{*pool_, pool_->take()};
  if (!lease.lane) return Fail(Error(where + ": cannot start a transfer"));
  Lane& lane = *lease.lane;

  CURL* h = lane.easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  // Like most HTTP clients, never send loopback traffic through a proxy from the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (request.redirects == Redirects::kFollow) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  const std::string& trustedCAPEM = pool_->trustedCAPEM;
  if (!trustedCAPEM.empty()) {
    curl_blob blob{const_cast<char*>(trustedCAPEM.data()), trustedCAPEM.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // Without this the default certificate folder would still be trusted next to the blob.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
             v != nullptr && v->cainfo != nullptr) {
    // The system's bundle alone: with a certificate folder beside it curl would parse the
    // whole bundle again for every new connection instead of keeping it in the lane's cache.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (timeout_ > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout_).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(ms));
  }

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_multi_add_handle(lane.multi.get(), h);
  bool ended = false;  // the context ended while the transfer ran
  CURLcode code = CURLE_OK;
  {
    CURLM* m = lane.multi.get();
    // Cancellation interrupts the socket wait at once; a deadline bounds the wait below.
    std::stop_callback wake(ctx.stopToken(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return Fail(Error(fmt::format("{}: {}", where, curl_multi_strerror(mc))));
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        break;
      }
      if (ctx.done()) {
        ended = true;
        break;
      }
      std::chrono::milliseconds slice = kPollSlice;
      if (auto deadline = ctx.deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        slice = std::clamp(left, std::chrono::milliseconds(0), slice);
      }
      curl_multi_poll(m, nullptr, 0, int(slice.count()), nullptr);
    }
  }
  curl_multi_remove_handle(lane.multi.get(), h);

  long fresh = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &fresh);
  if (fresh > 0) pool_->opened += std::size_t(fresh);

  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.done()) ended = true;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = int(status);
  bool haveHead = t.headDone && status >= 200;

  std::optional<Error> failure;
  if (ended) {
    failure = Error::Wrap(ctx.err().value_or(kErrCanceled), where);
  } else if (code == CURLE_WRITE_ERROR && t.overCeiling) {
    // The ceiling was reached: the body is complete as far as the caller asked.
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    failure = Error::WrapText(
        kErrHTTPTimeout,
        fmt::format("{}: {} after {}", where, kErrHTTPTimeout.text(), formatDuration(timeout_)));
  } else if (code != CURLE_OK) {
    std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    failure = Error(fmt::format("{}: {}", where, detail));
  }

  if (failure) {
    if (!haveHead) return Fail(*failure);
    t.response.readError = std::move(failure);
  }
  return std::move(t.response);
}

}  // namespace base

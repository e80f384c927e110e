// A small HTTP(S) client over libcurl: one blocking request at a time per call, bound to a
// Context, with an overall time-out per request and a ceiling on the bytes read from the body.
// A client keeps its connections alive between calls: a second call to the same host reuses the
// first one's TCP and TLS connection instead of opening another.
// Nothing here logs; request headers (which carry API keys) never appear in error texts, and the
// query part of the URL is left out of them too.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace base {

// The overall time-out of the client ran out ("HTTP request timed out"), recognised with Is().
extern const Error kErrHTTPTimeout;

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kNoBodyLimit = std::numeric_limits<std::size_t>::max();

enum class Redirects {
  kRefuse,  // a 3xx answer is returned as it is
  kFollow,  // up to 10 redirects; the request's headers go to every host on the way, so never
            // combine this with a secret header
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HTTPHeaders headers;  // names and values without CR or LF
  std::string body;     // sent as is when not empty (or when the method is POST/PUT/PATCH)
  // Keep at most this many bytes of the response body (after decoding any gzip or brotli the
  // server chose); the transfer stops once more arrives.
  std::size_t maxBody = kNoBodyLimit;
  Redirects redirects = Redirects::kRefuse;
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;  // of the final answer, in the order received
  std::string body;     // at most the request's maxBody bytes
  // More than maxBody bytes were on their way; the rest was not read.
  bool truncated = false;
  // The transfer broke after the status and headers had arrived (network failure, time-out or
  // the context ending while the body was read); `body` holds what arrived before.
  std::optional<Error> readError;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class HTTPClient {
 public:
  // `timeout` bounds each request from connecting to the last byte; zero means no bound other
  // than the context's. `trustedCAPEM` (PEM certificates), when not empty, is the only trust
  // anchor for https: the system's store is not consulted.
  explicit HTTPClient(Duration timeout = Duration::zero(), std::string trustedCAPEM = {});

  // Copies share the original's connections (and its limit on idle ones): hand a copy to every
  // user of one service so that they all reuse the same kept-alive connections.
  HTTPClient(const HTTPClient&) = default;
  HTTPClient& operator=(const HTTPClient&) = default;
  HTTPClient(HTTPClient&&) = default;
  HTTPClient& operator=(HTTPClient&&) = default;
  ~HTTPClient();

  Duration timeout() const { return timeout_; }

  // Sends the request and reads the answer. An HTTP error status is a response, not an Error.
  // Returns an Error when no complete response head arrived: a bad request (invalid header,
  // unsupported scheme), a network failure, the client's time-out (kErrHTTPTimeout) or the end of
  // `ctx` (its kErrCanceled / kErrDeadlineExceeded). A context cancellation aborts the transfer
  // at once. Safe to call from several tasks at the same time: each call takes a connection no
  // other call is using, an idle one when there is one, else a new one.
  //
  // A kept-alive connection the server closed while it sat idle is not a failure: the request
  // goes out again, once, on a fresh connection, within the same time-out.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request) const;

  // Connections opened by this client and its copies so far (for tests and benchmarks).
  std::size_t connectionsOpened() const;

 private:
  struct Pool;

  Duration timeout_;
  std::shared_ptr<Pool> pool_;  // never null
};

// The URL without its query and fragment, as error texts show it.
std::string redactURL(std::string_view url);

}  // namespace base

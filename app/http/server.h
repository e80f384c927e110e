// The local HTTP/1.1 server the page talks to. One network thread reads and writes every
// connection without blocking, so a connection that sends nothing, or sends its head one byte at
// a time, holds no thread and delays no one: it only holds its socket until its deadline. A
// request's head (request line and headers) is bounded and read first; the admission step then
// looks at it on the network thread and either refuses it at once, without reading the body, or
// gives the body limit of its route. Admitted requests run on worker threads, a new one whenever
// none is free, so a slow request (a call to the model that takes a minute) never holds up the
// page's polls. Connections that have not had a request admitted are few at any time (see
// Options::unadmittedLimit), and a failed accept (no descriptor left) is tried again after a
// pause and logged at most once a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velkor {

// A request as the handlers see it. Header names compare without regard to case.
struct HttpRequest {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // as sent, without the '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most the route's body limit: anything after it was read and dropped

  // The first value of the header, or "".
  std::string header(std::string_view name) const;
  // The first value of the query parameter, decoded ('+' is a space), or "".
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setContent(std::string content, std::string_view contentType);
  // Replaces any header of that name.
  void setHeader(std::string_view name, std::string value);
  void setRedirect(std::string location, int redirectStatus = 302);
};

class HttpServer {
 public:
  struct Options {
    // The request line and every header together.
    std::size_t headLimit = 16 << 10;
    // A body longer than this is refused (413) before it is read; up to it, what the route
    // does not need is read and dropped, so the connection stays usable.
    std::size_t bodyCeiling = 32 << 20;
    // From the moment the server waits for a request (a new connection, or the next request
    // on a kept-alive one) until its whole head has arrived.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
    // For the whole body, and for writing the whole answer.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
    // Requests that run at the same time; more wait for a free worker.
    int maxWorkers = 64;
    // Connections on which no request has been admitted yet. The page's connections are
    // admitted with their first request, a moment after they open; anyone else's can only
    // hold a descriptor until its deadline. Past this many, the oldest of them is closed to
    // make room for the new one, so that a crowd of them cannot take the descriptors the page
    // needs: refusing the newcomer instead would refuse the page's next connection too. 0: a
    // quarter of the process's open-file limit, at most 256 and at least 8.
    std::size_t unadmittedLimit = 0;
  };

  // Runs on the network thread with the request's head (no body yet). Returns true to go on,
  // with `bodyLimit` set to what the route reads of a body; false to answer `res` at once.
  using Admit =
      std::function<bool(const HttpRequest& head, HttpResponse& res, std::size_t& bodyLimit)>;
  // Runs on a worker thread with the whole request.
  using Serve = std::function<void(const HttpRequest& req, HttpResponse& res)>;

  HttpServer();
  explicit HttpServer(Options options);
  // stop()
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port, port 0 for any free port, with the system's usual backlog; the
  // connections that arrive before start() wait in it. Returns the port.
  base::Result<int> listen(const std::string& host, int port);
  // Starts answering. `admit` and `serve` must stay valid until stop() has returned.
  void start(Admit admit, Serve serve);
  // Closes the listening socket and every connection, waits for running requests to end and
  // joins the threads. Idempotent.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor

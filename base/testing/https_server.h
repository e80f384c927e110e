// An HTTPS server on 127.0.0.1 (port 0) for tests and benchmarks, with a throw-away certificate
// authority made in memory: a client trusts it only when told to. Each request is handed to one
// handler that decides the whole answer, including a body cut short by a dropped connection.
// Tests and benchmarks only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"

namespace base::testing {

struct TestCA {
  std::string caPEM;    // the authority's certificate, for the client to trust
  std::string certPEM;  // a server certificate for 127.0.0.1 and localhost, signed by the CA
  std::string keyPEM;   // its private key
};

// A new P-256 authority and a server certificate valid from an hour ago for a day.
Result<TestCA> MakeTestCA();

struct ServedRequest {
  std::string method;
  std::string target;  // the request target as sent: path and query, not decoded
  HTTPHeaders headers;
  std::string body;
  std::string header(std::string_view name) const;  // empty when absent
};

struct ServedResponse {
  int status = 200;
  HTTPHeaders headers;
  std::string body;
  // Announce the whole body's length but drop the connection after this many bytes.
  std::size_t cutAfter = std::string::npos;
};

class HTTPSServer {
 public:
  using Handler = std::function<ServedResponse(const ServedRequest&)>;

  // Serves with `ca`'s server certificate; `handler` runs on the server's threads.
  HTTPSServer(const TestCA& ca, Handler handler);
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  // False when the certificate could not be loaded or the port not bound.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>", the form a media host takes.
  std::string host() const;
  // Every request so far, in arrival order.
  std::vector<ServedRequest> requests() const;
  // Connections that carried at least one request so far.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace base::testing

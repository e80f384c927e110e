// A client socket on loopback that writes raw bytes and reads what comes back, for tests that
// play a misbehaving program on the machine: half-sent requests, trickled heads, bodies that
// never come.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/testing/socket.h"

namespace base::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return stream_ != nullptr; }
  // False when the connection is gone.
  bool send(std::string_view data);
  // What arrives until `done` says the text is complete, the peer closes, or `timeout`.
  std::string read(std::chrono::milliseconds timeout,
                   const std::function<bool(const std::string&)>& done);
  // One whole HTTP answer (its head, and a body of its Content-Length), or what came before the
  // timeout.
  std::string answer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closes the connection within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<Stream> stream_;
  bool closed_ = false;
  std::string got_;
};

// The body of an HTTP answer as answer() returns it.
std::string bodyOf(const std::string& answer);

}  // namespace base::testing

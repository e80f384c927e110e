// Plain TCP on 127.0.0.1 for tests that play the other side by hand: a listener on a free port,
// the connections it takes or makes, and a port that nobody listens on. Tests only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace base::testing {

// One connected socket. Every call returns at once or by its timeout; none throws.
class Stream {
 public:
  // Connects to 127.0.0.1:port (without Nagle's delay); null when nobody takes it.
  static std::unique_ptr<Stream> Connect(int port);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Writes all of `data`; false when the connection is gone.
  bool send(std::string_view data);
  // True when bytes (or the peer's close) are there to read within `timeout`.
  bool readable(std::chrono::milliseconds timeout);
  // What is there now, up to `max` bytes; empty when the peer closed or the connection failed.
  std::string receive(std::size_t max = 65536);

  struct Handle;  // the system's socket, defined per platform

 private:
  friend class Listener;
  explicit Stream(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// A listening socket on 127.0.0.1 at a port the system chose. Connections wait in the backlog
// until accepted, so a listener that never accepts is a peer that never answers.
class Listener {
 public:
  explicit Listener(int backlog = 8);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return handle_ != nullptr; }
  int port() const { return port_; }
  // The next connection within `timeout`, or null.
  std::unique_ptr<Stream> accept(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<Stream::Handle> handle_;
  int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago and has no listener: connecting is refused.
int unusedPort();

}  // namespace base::testing

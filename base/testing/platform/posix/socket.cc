#include "base/testing/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace base::testing {

struct Stream::Handle {
  explicit Handle(int d) : fd(d) {}
  ~Handle() { ::close(fd); }
  int fd;
};

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

Stream::Stream(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Stream::~Stream() = default;

std::unique_ptr<Stream> Stream::Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto handle = std::make_unique<Handle>(fd);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return std::unique_ptr<Stream>(new Stream(std::move(handle)));
}

bool Stream::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(handle_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Stream::readable(std::chrono::milliseconds timeout) {
  return waitReadable(handle_->fd, timeout);
}

std::string Stream::receive(std::size_t max) {
  std::string out(max, '\0');
  ssize_t n = ::recv(handle_->fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Listener::Listener(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  auto handle = std::make_unique<Stream::Handle>(fd);
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    return;
  }
  port_ = boundPort(fd);
  handle_ = std::move(handle);
}

Listener::~Listener() = default;

std::unique_ptr<Stream> Listener::accept(std::chrono::milliseconds timeout) {
  if (!handle_ || !waitReadable(handle_->fd, timeout)) return nullptr;
  int c = ::accept4(handle_->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  return std::unique_ptr<Stream>(new Stream(std::make_unique<Stream::Handle>(c)));
}

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  Stream::Handle handle(fd);
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  return boundPort(fd);
}

}  // namespace base::testing

#include "base/testing/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace base::testing {

struct Stream::Handle {
  explicit Handle(SOCKET s) : sock(s) {}
  ~Handle() { ::closesocket(sock); }
  SOCKET sock;
};

namespace {

// Winsock needs one start per process before its first call; it stays started until exit.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET newSocket() {
  if (!winsockReady()) return INVALID_SOCKET;
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int boundPort(SOCKET s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool waitReadable(SOCKET s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) > 0;
}

}  // namespace

Stream::Stream(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Stream::~Stream() = default;

std::unique_ptr<Stream> Stream::Connect(int port) {
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return nullptr;
  auto handle = std::make_unique<Handle>(s);
  sockaddr_in addr = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  BOOL yes = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  return std::unique_ptr<Stream>(new Stream(std::move(handle)));
}

bool Stream::send(std::string_view data) {
  while (!data.empty()) {
    int chunk = data.size() > (1u << 30) ? (1 << 30) : static_cast<int>(data.size());
    int n = ::send(handle_->sock, data.data(), chunk, 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Stream::readable(std::chrono::milliseconds timeout) {
  return waitReadable(handle_->sock, timeout);
}

std::string Stream::receive(std::size_t max) {
  std::string out(max, '\0');
  int want = max > (1u << 30) ? (1 << 30) : static_cast<int>(max);
  int n = ::recv(handle_->sock, out.data(), want, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Listener::Listener(int backlog) {
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return;
  auto handle = std::make_unique<Stream::Handle>(s);
  // Without exclusive use another socket could bind the same port beside this one.
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in addr = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0) {
    return;
  }
  port_ = boundPort(s);
  handle_ = std::move(handle);
}

Listener::~Listener() = default;

std::unique_ptr<Stream> Listener::accept(std::chrono::milliseconds timeout) {
  if (!handle_ || !waitReadable(handle_->sock, timeout)) return nullptr;
  SOCKET c = ::accept(handle_->sock, nullptr, nullptr);
  if (c == INVALID_SOCKET) return nullptr;
  return std::unique_ptr<Stream>(new Stream(std::make_unique<Stream::Handle>(c)));
}

int unusedPort() {
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return 0;
  Stream::Handle handle(s);
  sockaddr_in addr = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  return boundPort(s);
}

}  // namespace base::testing

/*
 * Opens a blocking loopback connection and exchanges raw bytes over it. read() gathers input in
 * got_ until its predicate, the deadline or the end of the connection stops it; answer() and
 * closedWithin() differ just in the predicate they pass.
 */
#include "base/testing/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace base::testing {

using Clock = std::chrono::steady_clock;

RawClient::RawClient(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    // Small pieces leave at once instead of being held back to be merged with later ones.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  fd_ = fd;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
    // process. The call may take part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawClient::read(std::chrono::milliseconds timeout,
                            const std::function<bool(const std::string&)>& done) {
  // One fixed deadline: bytes that trickle in do not extend it.
  auto until = Clock::now() + timeout;
  char buf[16384];
  while (!closed_ && !done(got_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero means the peer has closed; a receive error is treated the same way.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got_.append(buf, static_cast<std::size_t>(n));
  }
  std::string out = std::move(got_);
  got_.clear();
  return out;
}

std::string RawClient::answer(std::chrono::milliseconds timeout) {
  return read(timeout, [](const std::string& s) {
    std::size_t end = s.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t at = s.find("Content-Length: ");
    // A match after the blank line belongs to the body and does not count.
    if (at == std::string::npos || at > end) return true;
    // With the blank line at 40 and a length of 5, the text is complete at 49 bytes.
    return s.size() >= end + 4 + std::stoul(s.substr(at + 16));
  });
}

bool RawClient::closedWithin(std::chrono::milliseconds timeout) {
  read(timeout, [](const std::string&) { return false; });
  return closed_;
}

std::string bodyOf(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace base::testing

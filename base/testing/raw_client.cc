#include "base/testing/raw_client.h"

namespace base::testing {

using Clock = std::chrono::steady_clock;

RawClient::RawClient(int port) : stream_(Stream::Connect(port)) {}

RawClient::~RawClient() = default;

bool RawClient::send(std::string_view data) { return stream_ && stream_->send(data); }

std::string RawClient::read(std::chrono::milliseconds timeout,
                            const std::function<bool(const std::string&)>& done) {
  auto until = Clock::now() + timeout;
  while (stream_ && !closed_ && !done(got_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || !stream_->readable(left)) break;
    std::string bytes = stream_->receive(16384);
    if (bytes.empty()) {
      closed_ = true;
      break;
    }
    got_ += bytes;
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

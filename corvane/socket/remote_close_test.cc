// The end of a connection over a real WebSocket on loopback: what the peer sent before it
// closed is handled, in order, before the close is reported; a handler stuck on the last frame
// holds the report only for the drain time; a close from this side is immediate.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/encoding.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/frame_socket.h"
#include "corvane/socket/noise_handshake.h"
#include "corvane/socket/noise_socket.h"

namespace corvane::socket {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Cut { kMessagePerFrame, kOneMessage };
enum class PeerEnd { kDrop, kCloseFrame, kStayOpen };

// Keeps the warnings.
class Warnings : public Logger, public std::enable_shared_from_this<Warnings> {
 public:
  void error(std::string_view text) override { warn(text); }
  void warn(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  void info(std::string_view) override {}
  void debug(std::string_view) override {}
  std::shared_ptr<Logger> Sub(std::string_view) override { return shared_from_this(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The responder's transport key of a fixed handshake state, as both ends derive it.
std::pair<gcmutil::Cipher, gcmutil::Cipher> keys() {
  NoiseHandshake hs;
  EXPECT_TRUE(hs.Start(kNoiseStartPattern, kConnectionHeader));
  EXPECT_TRUE(hs.MixIntoKey(base::Bytes(32, 9)));
  return *hs.Split();
}

base::Context within(std::chrono::nanoseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d).first;
}

std::string label(int i) { return "frame " + std::to_string(i); }

// A WebSocket peer on loopback for one connection: sends `count` sealed frames (each a label
// padded to `size` bytes), cut into messages as asked, then ends the connection as asked.
class Peer {
 public:
  Peer(int count, std::size_t size, Cut cut, PeerEnd end)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([=, this] { run(count, size, cut, end); });
  }
  ~Peer() { thread_.join(); }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/chat";
  }

 private:
  void run(int count, std::size_t size, Cut cut, PeerEnd end) {
    tcp::socket sock(ioc_);
    acceptor_.accept(sock);
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept();
    ws.binary(true);
    auto sealer = keys().second;
    NonceCounter counter;
    base::Bytes all;
    for (int i = 0; i < count; ++i) {
      std::string plain = label(i);
      plain.resize(std::max(size, plain.size()), '.');
      auto sealed = *sealer.Seal(*counter.Next(), base::toBytes(plain), {});
      base::Bytes frame = {std::uint8_t(sealed.size() >> 16), std::uint8_t(sealed.size() >> 8),
                           std::uint8_t(sealed.size())};
      frame.insert(frame.end(), sealed.begin(), sealed.end());
      if (cut == Cut::kMessagePerFrame) {
        ws.write(net::buffer(frame));
      } else {
        all.insert(all.end(), frame.begin(), frame.end());
      }
    }
    if (cut == Cut::kOneMessage) ws.write(net::buffer(all));
    beast::error_code ec;
    switch (end) {
      case PeerEnd::kDrop:
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws.next_layer().close(ec);
        break;
      case PeerEnd::kCloseFrame:
        ws.close(websocket::close_code::normal, ec);
        break;
      case PeerEnd::kStayOpen: {
        // Until the client closes.
        beast::flat_buffer buf;
        while (!ec) ws.read(buf, ec);
        break;
      }
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The client end: a frame socket to the peer and a Noise socket on it, recording what the
// handler saw and, when the close was reported, how many frames it had finished by then.
struct Client {
  explicit Client(const std::string& url, std::chrono::nanoseconds drain = kCloseDrainTimeout,
                  std::function<void(int)> onFrame = {}) {
    ServiceConfig config;
    config.WebSocketURL = url;
    fs = std::make_shared<FrameSocket>(
        config, upgradeHeaders(config),
        base::Bytes(kConnectionHeader.begin(), kConnectionHeader.end()), log);
    if (auto st = fs->Connect(base::Context::Background()); !st) {
      ADD_FAILURE() << st.error().text();
      return;
    }
    auto [write, read] = keys();
    auto made = NoiseSocket::New(
        fs, std::move(write), std::move(read),
        [this, onFrame](const base::Context&, base::Bytes frame) {
          const std::string text(base::asText(frame).substr(0, base::asText(frame).find('.')));
          int index;
          {
            std::lock_guard lock(mu);
            index = static_cast<int>(seen.size());
            seen.push_back(text);
          }
          if (onFrame) onFrame(index);
          std::lock_guard lock(mu);
          ++finished;
        },
        [this](const base::Context&, NoiseSocket&, bool remote) {
          {
            std::lock_guard lock(mu);
            finishedAtReport = finished;
            ctxEndedAtReport = fs->Ctx().done();
          }
          reports.send(remote);
        },
        log, drain);
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return;
    }
    ns = *made;
  }
  // Waits until the sockets are gone: the close's task may hold them a moment longer, and the
  // callbacks use this object.
  ~Client() {
    std::weak_ptr<NoiseSocket> gone = ns;
    ns.reset();
    fs.reset();
    for (int i = 0; i < 10000 && !gone.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(gone.expired());
  }

  std::shared_ptr<Warnings> log = std::make_shared<Warnings>();
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<NoiseSocket> ns;
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  int finished = 0;               // guarded by mu
  int finishedAtReport = -1;      // guarded by mu
  bool ctxEndedAtReport = false;  // guarded by mu
  base::Chan<bool> reports{4};
};

// Over the rounds the peer's close lands at every moment of the last frame's handling; the
// last frame's handler is made slow so that a report that does not wait for it shows.
TEST(RemoteCloseTest, EveryFrameSentBeforeTheCloseIsHandledInOrderBeforeTheReport) {
  struct Case {
    const char* name;
    Cut cut;
    PeerEnd end;
    std::size_t size;
  };
  const Case cases[] = {
      {"message per frame, dropped", Cut::kMessagePerFrame, PeerEnd::kDrop, 64},
      {"message per frame, close frame", Cut::kMessagePerFrame, PeerEnd::kCloseFrame, 64},
      {"one message, dropped", Cut::kOneMessage, PeerEnd::kDrop, 64},
      {"large frames, dropped", Cut::kMessagePerFrame, PeerEnd::kDrop, 256 << 10},
  };
  constexpr int kFrames = 20;
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Peer peer(kFrames, c.size, c.cut, c.end);
      Client client(peer.url(), kCloseDrainTimeout, [&](int index) {
        if (index == kFrames - 1) std::this_thread::sleep_for(30ms);
      });
      ASSERT_TRUE(client.ns);
      auto remote = client.reports.recv(within(10s));
      ASSERT_TRUE(remote) << "no report";
      EXPECT_TRUE(*remote);
      std::lock_guard lock(client.mu);
      EXPECT_EQ(client.finishedAtReport, kFrames);
      EXPECT_TRUE(client.ctxEndedAtReport);
      ASSERT_EQ(client.seen.size(), std::size_t{kFrames});
      for (int i = 0; i < kFrames; ++i) EXPECT_EQ(client.seen[i], label(i));
    }
  }
}

TEST(RemoteCloseTest, HandlerStuckOnTheLastFrameHoldsTheReportOnlyForTheDrainTime) {
  constexpr int kFrames = 3;
  constexpr auto kDrain = 300ms;
  base::Event release;
  Peer peer(kFrames, 64, Cut::kMessagePerFrame, PeerEnd::kDrop);
  Client client(peer.url(), kDrain, [&](int index) {
    if (index == kFrames - 1) release.wait();
  });
  ASSERT_TRUE(client.ns);
  const auto start = Clock::now();
  auto remote = client.reports.recv(within(10s));
  const auto took = Clock::now() - start;
  release.set();
  ASSERT_TRUE(remote);
  EXPECT_TRUE(*remote);
  EXPECT_LT(took, kDrain + 2s);
  {
    std::lock_guard lock(client.mu);
    EXPECT_EQ(client.finishedAtReport, kFrames - 1);
  }
  const auto lines = client.log->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Frame handler still busy 300ms after the connection closed; reporting the "
                      "close without waiting for it"),
            lines.end())
      << ::testing::PrintToString(lines);
}

// The handler is busy with the first frame while the others wait to be taken: a close from
// this side is reported at once, and nothing more is handled after it.
TEST(RemoteCloseTest, LocalCloseIsImmediateAndHandsOverNothingMore) {
  struct Case {
    const char* name;
    std::function<void(Client&)> close;
  };
  const Case cases[] = {
      {"frame socket closed", [](Client& c) { c.fs->Close(1000); }},
      {"noise socket stopped", [](Client& c) { c.ns->Stop(Disconnect::kYes, KeepCallback::kYes); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Event busy, release;
    Peer peer(5, 64, Cut::kMessagePerFrame, PeerEnd::kStayOpen);
    Client client(peer.url(), 10s, [&](int index) {
      if (index == 0) {
        busy.set();
        release.wait();
      }
    });
    ASSERT_TRUE(client.ns);
    ASSERT_TRUE(busy.wait(base::Context::Background(), 10s));
    const auto start = Clock::now();
    c.close(client);
    auto remote = client.reports.recv(within(5s));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(remote);
    EXPECT_FALSE(*remote);
    EXPECT_LT(took, 1s);
    release.set();
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(client.mu);
    EXPECT_EQ(client.seen.size(), 1u);
  }
}

}  // namespace
}  // namespace corvane::socket

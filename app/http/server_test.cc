#include "app/http/server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/testing/descriptors.h"
#include "base/testing/raw_client.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Raw = base::testing::RawClient;
using base::testing::bodyOf;

// A server whose admission refuses every path under /refused and gives the rest `bodyLimit`;
// its handler answers with the method, path, the parameter "t" and the body it got, and waits
// at /slow until `release` opens.
class ServerTest : public ::testing::Test {
 protected:
  // The callbacks capture `this` and run on the server's threads, so the server has to be stopped,
  // as TearDown does, before the fixture's members go.
  void start(HttpServer::Options options = {}) {
    server_.emplace(options);
    auto port = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    server_->start(
        [this](const HttpRequest& head, HttpResponse& res, std::size_t& limit) {
          if (head.path.starts_with("/refused")) {
            res.status = 403;
            res.setContent("no\n", "text/plain");
            return false;
          }
          limit = bodyLimit;
          return true;
        },
        [this](const HttpRequest& req, HttpResponse& res) {
          // Counted before the wait, so a request held at /slow already shows here; tests poll the
          // count to know the handler was entered.
          ++served;
          if (req.path == "/slow") release.wait();
          res.setContent(req.method + " " + req.path + " t=" + req.param("t") + " body=" + req.body,
                         "text/plain");
        });
  }
  void TearDown() override {
    release.count_down();
    if (server_) server_->stop();
  }

  std::string get(const std::string& target) {
    Raw c(port_);
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.answer();
  }

  std::size_t bodyLimit = 1 << 20;
  std::atomic<int> served = 0;
  std::latch release{1};
  // Declared after the members the callbacks use, so it is destroyed before them.
  std::optional<HttpServer> server_;
  int port_ = 0;
};

TEST_F(ServerTest, PathAndQueryAreDecoded) {
  start();
  // In "x%2By+z" the bare '+' becomes a space while the escaped one stays a plus, giving "x+y z".
  // Malformed escapes ("%zz", a lone "%") pass through unchanged.
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/", "GET / t= body="},
      {"/a%20b?t=x%2By+z", "GET /a b t=x+y z body="},
      {"/?u=1&t=", "GET / t= body="},
      {"/bad%zz?t=%", "GET /bad%zz t=% body="},
  };
  for (const Case& c : cases) {
    std::string answer = get(c.target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.target;
    EXPECT_EQ(bodyOf(answer), c.want) << c.target;
  }
}

// Connections that send nothing, or half a head, hold no thread: a request on a new connection
// is answered at once although they outnumber the workers many times over and their deadline is
// far away.
TEST_F(ServerTest, IdleAndHalfSentConnectionsDelayNoOne) {
  // With 60 s to send a head, none of the 100 connections expires during the test, so a quick
  // answer cannot come from their being dropped.
  start({.headTimeout = 60s, .maxWorkers = 2});
  std::vector<std::unique_ptr<Raw>> siege;
  for (int i = 0; i < 100; ++i) {
    siege.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(siege.back()->connected());
    if (i % 2 == 0) siege.back()->send("POST /x HTTP/1.1\r\nHost: x\r\n");
  }
  EXPECT_TRUE(get("/").starts_with("HTTP/1.1 200"));
}

TEST_F(ServerTest, AHeadTrickledByteByByteIsCutAtItsDeadline) {
  start({.headTimeout = 300ms});
  Raw c(port_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX-Slow: "));
  auto began = Clock::now();
  bool cut = false;
  // About 50 ms per byte, up to 5 s in total. A deadline that restarted with each byte would never
  // cut this connection; one fixed at 300 ms does so after roughly six rounds.
  for (int i = 0; i < 100 && !cut; ++i) {
    cut = !c.send("a") || c.closedWithin(50ms);
  }
  EXPECT_TRUE(cut) << "the head kept the connection for 5 s";
  // Below 300 ms because the server's deadline starts before `began` is taken, at the connection.
  EXPECT_GE(Clock::now() - began, 250ms);
  EXPECT_EQ(served, 0);
}

TEST_F(ServerTest, HeadsOverTheLimitAreRefusedBeforeTheyAreRead) {
  start({.headLimit = 8 << 10});
  Raw big(port_);
  big.send("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(big.answer().starts_with("HTTP/1.1 431"));
  Raw headers(port_);
  headers.send("GET / HTTP/1.1\r\n");
  // Each header is small, but together they come to about 21 KB, over the 8 KB limit.
  for (int i = 0; i < 200; ++i) headers.send("X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n");
  headers.send("\r\n");
  EXPECT_TRUE(headers.answer().starts_with("HTTP/1.1 431"));
  EXPECT_EQ(served, 0);
  EXPECT_TRUE(get("/").starts_with("HTTP/1.1 200")) << "the server goes on";
}

// A refused request is answered from its head: its 10 MB body is never waited for or read.
TEST_F(ServerTest, RefusedRequestsAreAnsweredWithoutTheirBody) {
  start();
  Raw c(port_);
  c.send("POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
  std::string answer = c.answer(3s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  // The declared body is left unread, so the connection cannot be reused: the next request's start
  // would be unknown.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_EQ(served, 0);
}

TEST_F(ServerTest, BodiesKeepWhatTheRouteReadsAndTheConnectionGoesOn) {
  // Set before start(), since the admission callback reads it on the network thread.
  bodyLimit = 10;
  start({.bodyCeiling = 4096});
  Raw c(port_);
  std::string body(1000, 'b');
  c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body);
  EXPECT_EQ(bodyOf(c.answer()), "POST /p t= body=bbbbbbbbbb");
  // The chunks hold 5 + 8 = 13 bytes; the limit of 10 falls inside the second, so "abc" is
  // dropped.
  c.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n"
         "8\r\n56789abc\r\n0\r\n\r\n");
  EXPECT_EQ(bodyOf(c.answer()), "POST /c t= body=0123456789") << "a chunked body, on the same connection";

  Raw over(port_);
  // No body byte is sent, so the 413 can come only from the declared length.
  over.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_TRUE(over.answer().starts_with("HTTP/1.1 413")) << "over the ceiling, refused unread";
  Raw chunkedOver(port_);
  // 1388 is hexadecimal for 5000, over the 4096 ceiling. No Content-Length gives the size away in
  // the head.
  chunkedOver.send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
                   std::string(5000, 'c') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunkedOver.answer().starts_with("HTTP/1.1 413"));
  EXPECT_EQ(served, 2);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  Raw c(port_);
  c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = c.read(5s, [](const std::string& s) { return s.ends_with("\r\n\r\n"); });
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100")) << interim;
  c.send("abc");
  EXPECT_EQ(bodyOf(c.answer()), "POST /e t= body=abc");
}

// Requests that take long (a call to the model) do not hold up the others, beyond any fixed
// number of them.
TEST_F(ServerTest, SlowRequestsDoNotHoldUpOthers) {
  start({.maxWorkers = 16});
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<Raw>(port_));
    slow.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Waits until all 12 handlers are blocked, for 5 s at most; otherwise /fast could be answered
  // before they hold their workers.
  for (auto until = Clock::now() + 5s; served < 12 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(get("/fast").starts_with("HTTP/1.1 200"));
  release.count_down();
  for (auto& c : slow) EXPECT_EQ(bodyOf(c->answer()), "GET /slow t= body=");
}

TEST_F(ServerTest, StopEndsOpenConnectionsAndWaitsForRunningRequests) {
  start();
  Raw idle(port_);
  Raw half(port_);
  half.send("GET / HTTP/1.1\r\n");
  Raw running(port_);
  running.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (auto until = Clock::now() + 5s; served < 1 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  // stop() blocks until the /slow handler returns, so it runs on its own thread while the test
  // checks the other connections.
  std::jthread stopper([this] { server_->stop(); });
  EXPECT_TRUE(idle.closedWithin(5s));
  EXPECT_TRUE(half.closedWithin(5s));
  // Opened only after both checks, which shows that idle and half-sent connections are closed
  // without waiting for the running request.
  release.count_down();
  stopper.join();
  EXPECT_TRUE(running.closedWithin(5s));
}

// Connections that never get a request admitted cannot pile up: past the limit the oldest of
// them goes, oldest first, while a connection with an admitted request stays however many
// come after it.
TEST_F(ServerTest, PastTheLimitTheOldestUnadmittedConnectionIsClosed) {
  start({.headTimeout = 60s, .unadmittedLimit = 3});
  Raw admitted(port_);
  admitted.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(admitted.answer().starts_with("HTTP/1.1 200"));

  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Raw>(port_));
  EXPECT_FALSE(idle[0]->closedWithin(200ms)) << "within the limit nothing is closed";
  for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<Raw>(port_));
  EXPECT_TRUE(idle[0]->closedWithin(5s));
  EXPECT_TRUE(idle[1]->closedWithin(5s));
  for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closedWithin(100ms)) << i;

  admitted.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(admitted.answer()), "GET /b t= body=");
}

// At the open-file limit every accept fails until a descriptor is free again: the server tries
// again after a pause rather than at once, and tells of the failures in one line (and a count
// once accepting works again) rather than a line each.
TEST_F(ServerTest, AcceptFailuresAtTheDescriptorLimitArePacedAndLoggedOnce) {
  base::Mutex mu;
  std::vector<std::string> lines;
  base::setLogWriter([&](std::string_view line) {
    base::MutexLock lock(mu);
    lines.emplace_back(line);
  });
  start();
  // Every path of the server and of the log has run once: the undefined-behaviour checker
  // needs a descriptor the first time it checks a type, and would report a false fault.
  ASSERT_TRUE(get("/").starts_with("HTTP/1.1 200"));
  base::logf("before the shortage: {}", std::string("a line"));
  base::testing::DescriptorShortage shortage(/*spare=*/1);
  ASSERT_TRUE(shortage.ok());
  Raw waiting(port_);  // takes the last descriptor: the server's accept has none
  ASSERT_TRUE(waiting.connected());
  std::this_thread::sleep_for(1500ms);
  shortage.end();

  waiting.send("GET /w HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(waiting.answer()), "GET /w t= body=");
  base::setLogWriter(nullptr);
  base::MutexLock lock(mu);
  std::vector<std::string> failed, again;
  for (const auto& line : lines) {
    if (line.find("accept failed") != std::string::npos) failed.push_back(line);
    if (line.find("accepting again after") != std::string::npos) again.push_back(line);
  }
  ASSERT_EQ(failed.size(), 1u) << fmt::format("{}", fmt::join(lines, ""));
  ASSERT_EQ(again.size(), 1u) << fmt::format("{}", fmt::join(lines, ""));
  int more = std::atoi(again[0].c_str() + again[0].find("after") + 6);
  EXPECT_GE(more, 3) << again[0];   // tried again all along
  EXPECT_LE(more, 30) << again[0];  // but paced, not spinning
}

}  // namespace
}  // namespace velkor

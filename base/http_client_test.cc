#include "base/http_client.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/https_server.h"
#include "base/testing/socket.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers every request with fixed
// bytes, so a test controls exactly what the client sees: a complete answer, a head and a cut
// body, an endless body, or nothing at all.
class RawServer {
 public:
  // What happens to the connection once the reply is sent: close it, hold it open in silence, or
  // keep sending 'x' bytes. The last two occupy the only serving thread until the server is
  // stopped or, when streaming, until a send fails.
  enum class After { kClose, kStall, kStream };

  RawServer(std::string reply, After after = After::kClose)
      : reply_(std::move(reply)), after_(after) {
    EXPECT_TRUE(listener_.ok());
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~RawServer() {
    thread_.request_stop();
    thread_.join();
  }

  std::string url(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", listener_.port(), path);
  }
  // The last request as received: head and body.
  std::string request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  static bool readable(testing::Stream& c, std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (c.readable(20ms)) return true;
    }
    return false;
  }

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto c = listener_.accept(20ms);
      if (!c) continue;
      std::string got;
      std::size_t need = std::string::npos;
      while (readable(*c, stop)) {
        std::string bytes = c->receive();
        if (bytes.empty()) break;
        got += bytes;
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          need = end + 4;
          auto cl = got.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) need += std::stoul(got.substr(cl + 16));
        }
        if (need != std::string::npos && got.size() >= need) break;
      }
      {
        std::lock_guard lock(mu_);
        request_ = got;
      }
      c->send(reply_);
      if (after_ == After::kStream) {
        std::string chunk(65536, 'x');
        while (!stop.stop_requested() && c->send(chunk)) {
        }
      } else if (after_ == After::kStall) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::string reply_;
  After after_;
  testing::Listener listener_;
  // Mutable so that the const request() can lock it.
  mutable std::mutex mu_;
  std::string request_;  // guarded by mu_
  std::jthread thread_;
};

// Builds a complete answer whose Content-Length matches the body. Each line in extraHeaders must
// bring its own CRLF, since the next header follows directly.
std::string answer(std::string_view statusLine, std::string_view body,
                   std::string_view extraHeaders = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                     statusLine, body.size(), extraHeaders, body);
}

TEST(HTTPClient, GetReturnsStatusHeadersAndBody) {
  RawServer server(answer("200 OK", "hello", "X-Thing: one\r\nContent-Type: text/plain\r\n"));
  auto r = HTTPClient(5s).Do(Context::Background(), {.url = server.url("/a?b=c")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->truncated);
  EXPECT_FALSE(r->readError);
  EXPECT_EQ(r->header("x-thing"), "one");
  EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  // The query reaches the server unchanged; only error texts leave it out.
  EXPECT_TRUE(server.request().starts_with("GET /a?b=c HTTP/1.1\r\n"));
}

TEST(HTTPClient, PostSendsHeadersAndBodyWithoutWaitingForContinue) {
  RawServer server(answer("200 OK", "{}"));
  // At 2 MiB the body is also far larger than the server's 64 KiB read buffer, so it arrives over
  // many reads.
  std::string big(2 << 20, 'b');  // curl would ask "Expect: 100-continue" for this
  auto r = HTTPClient(5s).Do(Context::Background(),
                             {.method = "POST",
                              .url = server.url("/v1/x:go"),
                              .headers = {{"Content-Type", "application/json"},
                                          {"x-goog-api-key", "K1"}},
                              .body = big});
  ASSERT_TRUE(r) << r.error().text();
  std::string req = server.request();
  EXPECT_TRUE(req.starts_with("POST /v1/x:go HTTP/1.1\r\n"));
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nx-goog-api-key: K1\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Expect:"), std::string::npos);
  // Checks the whole body, and that nothing stands between it and the blank line.
  EXPECT_TRUE(req.ends_with("\r\n\r\n" + big));
}

// A body without a stated type goes out without one, not as a form (binary files are posted so).
TEST(HTTPClient, PostWithoutContentTypeSendsNone) {
  RawServer server(answer("200 OK", "{}"));
  auto r = HTTPClient(5s).Do(Context::Background(),
                             {.method = "POST", .url = server.url("/up"), .body = "\x01\x02"});
  ASSERT_TRUE(r) << r.error().text();
  std::string req = server.request();
  EXPECT_EQ(req.find("Content-Type"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nContent-Length: 2\r\n"), std::string::npos) << req;
}

TEST(HTTPClient, ErrorStatusIsAResponseNotAnError) {
  RawServer server(answer("404 Not Found", R"({"error":{}})"));
  auto r = HTTPClient(5s).Do(Context::Background(), {.url = server.url()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":{}})");
}

TEST(HTTPClient, RedirectIsNotFollowedUnlessAsked) {
  // The server would answer a followed request with the same 302, so the status alone could not
  // tell the two apart quickly; the Location header must come through for the caller to act on.
  RawServer server(answer("302 Found", "", "Location: /elsewhere\r\n"));
  auto r = HTTPClient(5s).Do(Context::Background(), {.url = server.url()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/elsewhere");
}

TEST(HTTPClient, BodyOverCeilingIsCutAndReported) {
  struct Case {
    std::size_t ceiling;
    std::string served;
    std::string kept;
    bool truncated;
  };
  // Covers both sides of the limit: 4 bytes under a ceiling of 4 are complete, a fifth sets
  // truncated and is dropped. A ceiling of 0 follows the same rule, so an empty body is not
  // reported as cut.
  for (const Case& c : {Case{4, "abcd", "abcd", false}, Case{4, "abcde", "abcd", true},
                        Case{0, "", "", false}, Case{0, "a", "", true}}) {
    SCOPED_TRACE(c.served);
    RawServer server(answer("200 OK", c.served));
    auto r = HTTPClient(5s).Do(Context::Background(), {.url = server.url(), .maxBody = c.ceiling});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, c.kept);
    EXPECT_EQ(r->truncated, c.truncated);
    // Stopping at the ceiling is the client's own choice and does not count as a broken transfer.
    EXPECT_FALSE(r->readError);
  }
}

TEST(HTTPClient, CeilingStopsAnEndlessBody) {
  // Without a Content-Length the body lasts until the connection closes, which this server does
  // not do by itself, so only the ceiling can end the transfer successfully.
  RawServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", RawServer::After::kStream);
  auto start = std::chrono::steady_clock::now();
  auto r = HTTPClient(20s).Do(Context::Background(), {.url = server.url(), .maxBody = 1 << 20});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body.size(), std::size_t(1) << 20);
  EXPECT_TRUE(r->truncated);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HTTPClient, ClientTimeoutBeforeHeadIsAnError) {
  RawServer server("", RawServer::After::kStall);
  auto r = HTTPClient(200ms).Do(Context::Background(), {.url = server.url("/slow?key=SECRET")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrHTTPTimeout));
  // The exact text shows the method, the limit that ran out and the URL without "?key=SECRET".
  EXPECT_EQ(r.error().text(),
            fmt::format("GET {}: HTTP request timed out after 200ms", server.url("/slow")));
}

TEST(HTTPClient, TimeoutDuringBodyKeepsHeadAndPartialBody) {
  // The head promises 100 bytes but only 5 follow, so the time-out strikes while the body is being
  // read. As the head is complete, the result is a response carrying the error, not an Error.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par", RawServer::After::kStall);
  auto r = HTTPClient(300ms).Do(Context::Background(), {.url = server.url()});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"par");
  ASSERT_TRUE(r->readError);
  EXPECT_TRUE(Is(*r->readError, kErrHTTPTimeout));
}

TEST(HTTPClient, CancelAbortsAWaitingRequestAtOnce) {
  RawServer server("", RawServer::After::kStall);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Declared after cancel, which it captures by reference, so it is joined before cancel is
  // destroyed.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = HTTPClient(30s).Do(ctx, {.url = server.url()});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  // Well under the one-second socket wait: the cancellation woke it.
  EXPECT_LT(took, 800ms);
}

TEST(HTTPClient, ContextDeadlineEndsRequest) {
  RawServer server("", RawServer::After::kStall);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
  auto start = std::chrono::steady_clock::now();
  // A client without a time-out of its own, so the context's 150 ms are the only bound, and the
  // error must be the context's rather than kErrHTTPTimeout.
  auto r = HTTPClient().Do(ctx, {.url = server.url()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(HTTPClient, EndedContextSendsNothing) {
  RawServer server(answer("200 OK", "x"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = HTTPClient(5s).Do(ctx, {.url = server.url()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  EXPECT_EQ(server.request(), "");
}

TEST(HTTPClient, RefusedConnectionIsAnErrorWithoutHeadersOrQuery) {
  const int port = testing::unusedPort();
  ASSERT_NE(port, 0);
  std::string url = fmt::format("http://127.0.0.1:{}/m?key=QUERYSECRET", port);
  auto r = HTTPClient(5s).Do(Context::Background(),
                             {.method = "POST", .url = url, .headers = {{"x-key", "HEADERSECRET"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      fmt::format("POST http://127.0.0.1:{}/m: ", port)))
      << r.error().text();
  EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos);
}

TEST(HTTPClient, HeaderWithLineBreakIsRefused) {
  RawServer server(answer("200 OK", "x"));
  // A line break in the value or the name, a colon in the name, and an empty name. All four share
  // one server, whose request() must still be empty after the loop.
  for (auto header : {std::pair<std::string, std::string>{"X-A", "v\r\nInjected: 1"},
                      {"X-A\n", "v"}, {"X:A", "v"}, {"", "v"}}) {
    auto r = HTTPClient(5s).Do(Context::Background(), {.url = server.url(), .headers = {header}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("GET {}: invalid request header", server.url()));
  }
  EXPECT_EQ(server.request(), "");
}

TEST(HTTPClient, OtherSchemesAreRefused) {
  auto r = HTTPClient(5s).Do(Context::Background(), {.url = "file:///etc/passwd"});
  ASSERT_FALSE(r);
}

TEST(HTTPClient, RedactURLDropsQueryAndFragment) {
  EXPECT_EQ(redactURL("https://h/p?k=v#f"), "https://h/p");
  EXPECT_EQ(redactURL("https://h/p#f"), "https://h/p");
  EXPECT_EQ(redactURL("https://h/p"), "https://h/p");
}

// A client told to trust one authority reaches servers it signed and refuses every other one;
// the same holds for the system store, which knows none of the throw-away authorities.
TEST(HTTPClient, TrustsOnlyTheGivenAuthority) {
  auto ca = testing::MakeTestCA();
  auto other = testing::MakeTestCA();
  ASSERT_TRUE(ca && other);
  testing::HTTPSServer server(*ca, [](const testing::ServedRequest&) {
    return testing::ServedResponse{.status = 200, .body = "hello"};
  });
  ASSERT_TRUE(server.ok());
  const std::string url = fmt::format("https://{}/x", server.host());

  // This success also shows that the server can be reached, so the failures below come down to the
  // choice of authority.
  auto trusted = HTTPClient(5s, ca->caPEM).Do(Context::Background(), {.url = url});
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "hello");

  struct Case {
    // An empty PEM string selects the system's store.
    const char* name;
    std::string caPEM;
  } cases[] = {{"another authority", other->caPEM}, {"the system store", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = HTTPClient(5s, c.caPEM).Do(Context::Background(), {.url = url});
    EXPECT_FALSE(refused);
  }
  // Only the accepted client got as far as sending a request; the refused ones gave up before
  // that.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Calls that overlap each get a connection of their own, never one another call is using; once
// they are over, later calls find those connections open and open no more.
TEST(HTTPClient, OverlappingCallsNeverShareAConnectionAndLaterOnesReuseThem) {
  auto ca = testing::MakeTestCA();
  ASSERT_TRUE(ca);
  testing::HTTPSServer server(*ca, [](const testing::ServedRequest& r) {
    std::this_thread::sleep_for(20ms);  // keeps the calls overlapping
    return testing::ServedResponse{.status = 200, .body = r.target};
  });
  ASSERT_TRUE(server.ok());
  const HTTPClient client(5s, ca->caPEM);

  constexpr int kTasks = 3;
  constexpr int kCallsEach = 4;
  std::atomic<int> wrong = 0;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kCallsEach; ++i) {
          std::string path = fmt::format("/{}/{}", t, i);
          HTTPClient copy = client;  // copies share the connections
          auto r = copy.Do(Context::Background(),
                           {.url = fmt::format("https://{}{}", server.host(), path)});
          if (!r || r->status != 200 || r->body != path) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  std::size_t opened = client.connectionsOpened();
  EXPECT_GE(opened, 1u);
  EXPECT_LE(opened, std::size_t(kTasks));

  for (int i = 0; i < kTasks; ++i) {
    const std::string url = fmt::format("https://{}/x", server.host());
    ASSERT_TRUE(client.Do(Context::Background(), {.url = url}));
  }
  EXPECT_EQ(client.connectionsOpened(), opened);
}

}  // namespace
}  // namespace base

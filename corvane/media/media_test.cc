#include "corvane/media/media.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/testing/fake_timers.h"
#include "base/testing/https_server.h"
#include "corvane/binary/attrs.h"
#include "corvane/util/cbcutil.h"
#include "corvane/util/hashutil.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using base::testing::HTTPSServer;
using base::testing::ServedRequest;
using base::testing::ServedResponse;

base::Context bg() { return base::Context::Background(); }

base::Bytes sha(std::span<const std::uint8_t> data) {
  auto d = hashutil::SHA256({data});
  return base::Bytes(d.begin(), d.end());
}

// Gives 3, 10, 17 and so on modulo 256, repeating after 256 bytes. The same length always yields
// the same bytes, so a test can call it again for the expected value.
base::Bytes pattern(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 3);
  return b;
}

// The default token holds "+", "/" and "=" so that the upload test can see them escaped. The TTL
// is text so that a test can pass one that is not a number.
Node mediaConnNode(const std::vector<std::string>& hosts, std::string_view ttl = "300",
                   std::string_view auth = "AUTH+/=token") {
  std::vector<Node> kids;
  for (const auto& h : hosts) kids.push_back(Node{.Tag = "host", .Attrs = {{"hostname", h}}});
  return Node{.Tag = "media_conn",
              .Attrs = {{"auth", std::string(auth)},
                        {"ttl", std::string(ttl)},
                        {"auth_ttl", "21600"},
                        {"max_buckets", "12"}},
              .Content = std::move(kids)};
}

Node iqResult(Node child) {
  return Node{.Tag = "iq", .Attrs = {{"type", "result"}},
              .Content = std::vector<Node>{std::move(child)}};
}

// The client as the media layer sees it: the iq answer is scripted, time is fake.
class FakePort final : public ClientPort {
 public:
  explicit FakePort(std::string caPEM) : caPEM_(std::move(caPEM)) {}

  // Counts and records the query before waiting at the gate, so a test can see a query that has
  // not been answered yet.
  base::Result<Node> SendIQ(const base::Context&, InfoQuery query) override {
    ++queries;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(query);
    }
    // Waited on without `mu_`, so that the methods taking that lock stay usable while a query is
    // held up.
    if (gate) gate->wait();
    std::lock_guard lock(mu_);
    // Runs with `mu_` held, so a scripted answer must not call setHosts, setAnswer or lastQuery:
    // the mutex is not recursive.
    return answer(query);
  }
  base::Status SendNode(const base::Context&, const Node&) override { return {}; }
  std::shared_ptr<Logger> log() override { return noopLogger(); }
  base::Timers& timers() override { return timers_; }
  std::string origin() override { return "https://web.example.test"; }
  std::string userAgent() override { return ""; }
  std::string trustedCAPEM() override { return caPEM_; }

  void setHosts(std::vector<std::string> hosts) {
    std::lock_guard lock(mu_);
    // The host list is captured by value because the closure outlives this call.
    answer = [hosts](const InfoQuery&) -> base::Result<Node> {
      return iqResult(mediaConnNode(hosts));
    };
  }
  void setAnswer(std::function<base::Result<Node>(const InfoQuery&)> fn) {
    std::lock_guard lock(mu_);
    answer = std::move(fn);
  }
  InfoQuery lastQuery() {
    std::lock_guard lock(mu_);
    // Needs at least one earlier query; back() on an empty vector is undefined.
    return asked_.back();
  }

  base::testing::FakeTimers timers_;
  // Atomic because uploads on several threads may query, and tests read it without the lock.
  std::atomic<int> queries{0};
  std::shared_ptr<base::Context> gate;  // when set, queries wait until it ends

 private:
  std::mutex mu_;
  std::function<base::Result<Node>(const InfoQuery&)> answer;
  std::vector<InfoQuery> asked_;
  std::string caPEM_;
};

// Moves the fake clock past every retry wait as soon as it starts, and notes the waits.
class Clockwork {
 public:
  explicit Clockwork(base::testing::FakeTimers& timers)
      : thread_([this, &timers](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // The 10 ms limit lets the loop notice a stop request when no alarm is ever set.
            if (!timers.waitForAlarms(1, 10ms)) continue;
            auto pending = timers.pending();
            if (pending.empty()) continue;
            {
              // Noted before the clock moves, so by the time the download wakes its wait is
              // already in the list. The lock is released before the advance.
              std::lock_guard lock(mu_);
              waits_.push_back(pending.front());
            }
            // Advances by just the wait that was pending, so each retry wait is run through and
            // noted separately.
            timers.advance(pending.front());
          }
        }) {}

  std::vector<base::Duration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Duration> waits_;
  // Declared last: the thread starts after the mutex and the list it uses exist, and it is stopped
  // and joined before they are destroyed.
  std::jthread thread_;
};

// A media host: stores uploads by their token and serves downloads by path, unless a test
// scripts the answers of the coming requests.
class MediaHost {
 public:
  explicit MediaHost(const base::testing::TestCA& ca)
      : server_(ca, [this](const ServedRequest& r) { return serve(r); }) {}

  std::string host() const { return server_.host(); }
  std::vector<ServedRequest> requests() const { return server_.requests(); }
  std::size_t connections() const { return server_.connections(); }

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  // The next requests get these answers, in order; then the stored files again.
  void script(std::vector<ServedResponse> answers) {
    std::lock_guard lock(mu_);
    scripted_ = std::move(answers);
  }
  // The extra "other" field is one the response has no place for; the upload test expects it to do
  // no harm.
  std::string uploadReply = R"({"url":"https://mmg.example/d/f","direct_path":"/v/t62/f?ccb=1",)"
                            R"("handle":"h1","object_id":"o1","other":5})";

 private:
  ServedResponse serve(const ServedRequest& r) {
    std::lock_guard lock(mu_);
    // A scripted answer is used up by the next request whatever its method or path, so uploads and
    // downloads draw on the same list.
    if (!scripted_.empty()) {
      ServedResponse next = scripted_.front();
      scripted_.erase(scripted_.begin());
      return next;
    }
    if (r.method == "POST") {
      files_["upload"] = r.body;
      return {.status = 200, .body = uploadReply};
    }
    for (const auto& [path, body] : files_) {
      // The "&" marks the end of the stored path: "/p?x" serves "/p?x&hash=…" but not
      // "/p?xy&hash=…".
      if (r.target.starts_with(path + "&")) return {.status = 200, .body = body};
    }
    return {.status = 404};
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<ServedResponse> scripted_;
  // Declared last because its handler uses the members above: they exist before it is built and
  // outlive it.
  HTTPSServer server_;
};

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that run SetUp again per case: the previous manager's kept-alive connections would
    // hold the old hosts' workers (up to their idle time-out) while they shut down.
    media.reset();
    port.reset();
    auto made = base::testing::MakeTestCA();
    ASSERT_TRUE(made);
    ca = *made;
    hostA = std::make_unique<MediaHost>(ca);
    hostB = std::make_unique<MediaHost>(ca);
    port = std::make_unique<FakePort>(ca.caPEM);
    port->setHosts({hostA->host(), hostB->host()});
    media = std::make_unique<Manager>(*port);
  }

  struct Encrypted {
    DownloadableMessage msg;
    std::string file;
  };

  // `plaintext` encrypted as an upload would, and the image record that points at it.
  static Encrypted encrypt(const base::Bytes& plaintext, const std::string& path) {
    // A fixed media key in place of a random one makes the encrypted file the same on every run.
    Encrypted e{.msg = {.Kind = "ImageMessage",
                        .Type = std::string(MediaImage),
                        .DirectPath = path,
                        .MediaKey = pattern(32)}};
    auto keys = ExpandMediaKey(e.msg.MediaKey, MediaImage);
    EXPECT_TRUE(keys);
    auto enc = EncryptMedia(*keys, plaintext);
    EXPECT_TRUE(enc);
    // Both hashes are taken from the real bytes, so the record is valid until a test damages one
    // part of it.
    e.msg.FileSHA256 = sha(plaintext);
    e.msg.FileEncSHA256 = sha(*enc);
    e.file.assign(enc->begin(), enc->end());
    return e;
  }

  // Encrypts `plaintext` and puts it on both hosts under `path`.
  DownloadableMessage stored(const base::Bytes& plaintext, const std::string& path) {
    auto e = encrypt(plaintext, path);
    hostA->put(path, e.file);
    hostB->put(path, e.file);
    return e.msg;
  }

  base::testing::TestCA ca;
  std::unique_ptr<MediaHost> hostA, hostB;
  std::unique_ptr<FakePort> port;
  // Declared after `port`, which it holds by reference, so the manager is destroyed first.
  std::unique_ptr<Manager> media;
};

// ---- upload ----

TEST_F(MediaTest, UploadPostsTheEncryptedFileToTheFirstHostWithTokenInPathAndQuery) {
  base::Bytes plaintext = base::toBytes("a photo of the new stock");
  auto up = media->Upload(bg(), plaintext, MediaImage);
  ASSERT_FALSE(up.Error) << up.Error->text();
  const UploadResponse& r = up.Response;

  auto seen = hostA->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(hostB->requests().empty());
  const ServedRequest& post = seen[0];
  EXPECT_EQ(post.method, "POST");
  std::string token = base::base64Encode(r.FileEncSHA256, base::Base64::kURL);
  ASSERT_EQ(token.size(), 44u);
  ASSERT_TRUE(token.ends_with("="));
  std::string escaped = token.substr(0, 43) + "%3D";
  EXPECT_EQ(post.target, "/mms/image/" + token + "?auth=AUTH%2B%2F%3Dtoken&token=" + escaped);
  EXPECT_EQ(post.header("Origin"), "https://web.example.test");
  EXPECT_EQ(post.header("Referer"), "https://web.example.test/");
  EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_EQ(port->lastQuery().Namespace, "w:m");
  EXPECT_EQ(port->lastQuery().Type, "set");

  EXPECT_EQ(r.URL, "https://mmg.example/d/f");
  EXPECT_EQ(r.DirectPath, "/v/t62/f?ccb=1");
  EXPECT_EQ(r.Handle, "h1");
  EXPECT_EQ(r.ObjectID, "o1");
  EXPECT_EQ(r.FileLength, plaintext.size());
  EXPECT_EQ(r.FileSHA256, sha(plaintext));
  EXPECT_EQ(r.FileEncSHA256, sha(base::toBytes(post.body)));
  EXPECT_TRUE(r.StreamingSidecar.empty());

  // The posted file is the plaintext under the returned key: CBC, then the truncated MAC.
  auto keys = ExpandMediaKey(r.MediaKey, MediaImage);
  ASSERT_TRUE(keys);
  base::Bytes body = base::toBytes(post.body);
  std::span<const std::uint8_t> ct(body.data(), body.size() - kMACLength);
  auto full = hashutil::HMACSHA256(keys->MACKey, [&] {
    base::Bytes m(keys->IV.begin(), keys->IV.end());
    m.insert(m.end(), ct.begin(), ct.end());
    return m;
  }());
  EXPECT_TRUE(std::equal(full.begin(), full.begin() + kMACLength, body.end() - kMACLength));
  auto back = cbcutil::Decrypt(keys->CipherKey, keys->IV, ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plaintext);
}

TEST_F(MediaTest, UploadSizesFollowThePadding) {
  struct Case {
    // Padding always adds 1 to 16 bytes. Lengths 0, 1 and 15 become 16, plus the 10-byte MAC 26;
    // 16 and 17 become 32, plus 10 is 42.
    std::size_t plain, posted;
  } cases[] = {{0, 26}, {1, 26}, {15, 26}, {16, 42}, {17, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    base::Bytes plaintext = pattern(c.plain);
    auto up = media->Upload(bg(), plaintext, MediaDocument);
    ASSERT_FALSE(up.Error) << up.Error->text();
    // The host keeps the requests of earlier cases, so the latest one is this case's.
    EXPECT_EQ(hostA->requests().back().body.size(), c.posted);
    EXPECT_EQ(up.Response.FileLength, c.plain);
    EXPECT_EQ(up.Response.FileSHA256, sha(plaintext));
  }
}

TEST_F(MediaTest, VideoUploadCarriesASidecarWithOneMACPerChainedWindow) {
  base::Bytes plaintext = pattern(2 * kSidecarChunk + 100);
  auto up = media->Upload(bg(), plaintext, MediaVideo);
  ASSERT_FALSE(up.Error) << up.Error->text();
  base::Bytes enc = base::toBytes(hostA->requests().back().body);
  auto keys = ExpandMediaKey(up.Response.MediaKey, MediaVideo);
  ASSERT_TRUE(keys);
  base::Bytes want;
  for (std::size_t start = 0; start < enc.size(); start += kSidecarChunk) {
    base::Bytes window = start == 0 ? base::Bytes(keys->IV.begin(), keys->IV.end())
                                    : base::Bytes(enc.begin() + start - 16, enc.begin() + start);
    window.insert(window.end(), enc.begin() + start,
                  enc.begin() + std::min(enc.size(), start + kSidecarChunk));
    auto mac = hashutil::HMACSHA256(keys->MACKey, window);
    want.insert(want.end(), mac.begin(), mac.begin() + kMACLength);
  }
  EXPECT_EQ(want.size(), 3 * kMACLength);
  EXPECT_EQ(up.Response.StreamingSidecar, want);
}

TEST_F(MediaTest, UploadFailuresKeepWhatWasComputed) {
  struct Case {
    const char* name;
    ServedResponse answer;
    std::string error;  // the whole text, or its start when it ends with "…"
  } cases[] = {
      {"server error", {.status = 500}, "upload failed with status code 500"},
      {"not JSON", {.status = 200, .body = "<html>"}, "failed to parse upload response: …"},
      {"not an object", {.status = 200, .body = "[1]"}, "failed to parse upload response: …"},
      {"wrong type", {.status = 200, .body = R"({"url":5})"}, "failed to parse upload response: …"},
      {"cut short", {.status = 200, .body = R"({"url":"https://x/y"})", .cutAfter = 5},
       "failed to execute request: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostA->script({c.answer});
    base::Bytes plaintext = base::toBytes("catalogue");
    auto up = media->Upload(bg(), plaintext, MediaImage);
    ASSERT_TRUE(up.Error);
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(up.Error->text().starts_with(c.error.substr(0, c.error.size() - 3)))
          << up.Error->text();
    } else {
      EXPECT_EQ(up.Error->text(), c.error);
    }
    EXPECT_EQ(up.Response.MediaKey.size(), kMediaKeyLength);
    EXPECT_EQ(up.Response.FileSHA256, sha(plaintext));
    EXPECT_EQ(up.Response.FileEncSHA256.size(), 32u);
    EXPECT_EQ(up.Response.URL, "");
  }
}

TEST_F(MediaTest, UploadWithoutHostsOrTypeSendsNothing) {
  port->setHosts({});
  auto none = media->Upload(bg(), base::toBytes("x"), MediaImage);
  ASSERT_TRUE(none.Error);
  EXPECT_TRUE(none.Error->Is(kErrNoMediaHosts));

  port->setHosts({hostA->host()});
  auto unknown = media->Upload(bg(), base::toBytes("x"), "WhatsApp Hologram Keys");
  ASSERT_TRUE(unknown.Error);
  EXPECT_TRUE(unknown.Error->Is(kErrUnknownMediaType));
  EXPECT_EQ(unknown.Error->text(), "unknown media type WhatsApp Hologram Keys");
  EXPECT_TRUE(hostA->requests().empty());
}

TEST_F(MediaTest, HostSignedByAnotherAuthorityIsRefused) {
  auto other = base::testing::MakeTestCA();
  ASSERT_TRUE(other);
  FakePort untrusting(other->caPEM);
  untrusting.setHosts({hostA->host()});
  Manager m(untrusting);
  auto up = m.Upload(bg(), base::toBytes("secret price list"), MediaImage);
  ASSERT_TRUE(up.Error);
  EXPECT_TRUE(up.Error->text().starts_with("failed to execute request: ")) << up.Error->text();
  EXPECT_EQ(up.Error->text().find("AUTH"), std::string::npos) << "the token leaked";
  EXPECT_TRUE(hostA->requests().empty());
}

// ---- the media connection ----

TEST_F(MediaTest, MediaConnIsCachedUntilItsTTLRunsOut) {
  auto first = media->RefreshMediaConn(bg());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Auth, "AUTH+/=token");
  EXPECT_EQ(first->TTL, 300);
  EXPECT_EQ(first->AuthTTL, 21600);
  EXPECT_EQ(first->MaxBuckets, 12);
  ASSERT_EQ(first->Hosts.size(), 2u);
  EXPECT_EQ(first->Hosts[1].Hostname, hostB->host());
  EXPECT_EQ(port->queries, 1);

  // With a TTL of 300, second 300 is the last one served from the cache; the single second added
  // next tips it over.
  port->timers_.advance(300s);
  ASSERT_TRUE(media->RefreshMediaConn(bg()));
  EXPECT_EQ(port->queries, 1) << "still within the TTL";
  port->timers_.advance(1s);
  ASSERT_TRUE(media->RefreshMediaConn(bg()));
  EXPECT_EQ(port->queries, 2) << "expired";
  // The connection was renewed a moment ago, so only the `force` argument can cause this third
  // query.
  ASSERT_TRUE(media->RefreshMediaConn(bg(), true));
  EXPECT_EQ(port->queries, 3) << "forced";
}

TEST_F(MediaTest, MalformedMediaConnAnswersAreRefusedAndNothingIsCached) {
  // Takes the node by value, so the attribute is erased from a copy.
  auto without = [](Node n, const char* attr) {
    n.Attrs.erase(attr);
    return n;
  };
  // The nameless-host case borrows the attributes of a valid answer, so that parsing gets past
  // them and fails at the host.
  struct Case {
    const char* name;
    base::Result<Node> answer;
    std::string error;
  } cases[] = {
      {"iq error", base::Fail(base::Error("server said no")),
       "failed to query media connections: server said no"},
      {"other child", iqResult(Node{.Tag = "media"}),
       "failed to query media connections: unexpected child tag"},
      {"no children", Node{.Tag = "iq"}, "failed to query media connections: unexpected child tag"},
      {"no auth", iqResult(without(mediaConnNode({"h"}), "auth")),
       "failed to parse media connections: …"},
      {"bad ttl", iqResult(mediaConnNode({"h"}, "soon")), "failed to parse media connections: …"},
      {"host without name",
       iqResult(Node{.Tag = "media_conn",
                     .Attrs = mediaConnNode({}).Attrs,
                     .Content = std::vector<Node>{Node{.Tag = "host"}}}),
       "failed to parse media connection host: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closure refers to the current case and is replaced at the start of the next one.
    port->setAnswer([&](const InfoQuery&) { return c.answer; });
    int before = port->queries;
    auto mc = media->RefreshMediaConn(bg());
    ASSERT_FALSE(mc);
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(mc.error().text().starts_with(c.error.substr(0, c.error.size() - 3)))
          << mc.error().text();
    } else {
      EXPECT_EQ(mc.error().text(), c.error);
    }
    // The failure left nothing behind: the next call asks again.
    EXPECT_FALSE(media->RefreshMediaConn(bg()));
    // Two calls make two queries; anything cached by the first would have answered the second.
    EXPECT_EQ(port->queries, before + 2);
  }
  // An attribute error names the attribute.
  port->setAnswer([&](const InfoQuery&) -> base::Result<Node> {
    return iqResult(without(mediaConnNode({"h"}), "max_buckets"));
  });
  auto mc = media->RefreshMediaConn(bg());
  ASSERT_FALSE(mc);
  EXPECT_NE(mc.error().text().find("max_buckets"), std::string::npos) << mc.error().text();
  // The list of attribute errors can still be reached by type after being wrapped in the message
  // text.
  ASSERT_NE(mc.error().As<ErrorList>(), nullptr);
}

TEST_F(MediaTest, ConcurrentUploadsShareOneQuery) {
  auto [gate, open] = base::Context::WithCancel(bg());
  port->gate = std::make_shared<base::Context>(gate);
  std::vector<std::jthread> uploads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    uploads.emplace_back([&] {
      if (!media->Upload(bg(), base::toBytes("x"), MediaImage).Error) ++ok;
    });
  }
  // Let every upload reach the media connection before the one query is answered.
  std::this_thread::sleep_for(100ms);
  open();
  uploads.clear();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(port->queries, 1);
}

// ---- download ----

TEST_F(MediaTest, DownloadFetchesFromTheFirstHostAndDecrypts) {
  base::Bytes plaintext = pattern(5000);
  // The path has a query of its own, as the appended "&hash=" requires.
  auto msg = stored(plaintext, "/v/t62.7118-24/abc?ccb=11-4&oh=01");
  auto got = media->Download(bg(), msg);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, plaintext);

  auto seen = hostA->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The whole target is compared, so the order of the parameters and the empty last one are fixed
  // by this test.
  EXPECT_EQ(seen[0].target, "/v/t62.7118-24/abc?ccb=11-4&oh=01&hash=" +
                                base::base64Encode(msg.FileEncSHA256, base::Base64::kURL) +
                                "&mms-type=image&__wa-mms=");
  EXPECT_EQ(seen[0].header("Origin"), "https://web.example.test");
  EXPECT_EQ(seen[0].header("Referer"), "https://web.example.test/");
  EXPECT_TRUE(hostB->requests().empty());
}

TEST_F(MediaTest, UploadedMediaDownloadsAgain) {
  base::Bytes plaintext = pattern(70000);
  auto up = media->Upload(bg(), plaintext, MediaAudio);
  ASSERT_FALSE(up.Error) << up.Error->text();
  // The host does not serve an upload under the direct path of its reply, so the posted body is
  // put where the record will look for it.
  std::string body = hostA->requests().back().body;
  hostA->put("/d/voice?x=1", body);
  DownloadableMessage msg{.Kind = "AudioMessage",
                          .Type = std::string(MediaAudio),
                          .DirectPath = "/d/voice?x=1",
                          .MediaKey = up.Response.MediaKey,
                          .FileSHA256 = up.Response.FileSHA256,
                          .FileEncSHA256 = up.Response.FileEncSHA256};
  auto got = media->Download(bg(), msg);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, plaintext);
}

// A damaged file fails its check on every host; only a plaintext-hash mismatch stops at the
// first host.
TEST_F(MediaTest, DamagedFilesFailWithTheirNamedError) {
  const std::string path = "/m/f?a=1";
  struct Case {
    const char* name;
    std::function<void(DownloadableMessage&, std::string&)> damage;
    const base::Error* error;
    bool triesNextHost;
  } cases[] = {
      {"MAC altered (hashes of the altered file)",
       [](DownloadableMessage& m, std::string& body) {
         body.back() ^= 1;
         m.FileEncSHA256 = sha(base::toBytes(body));
       },
       &kErrInvalidMediaHMAC, true},
      {"body altered", [](auto&, std::string& body) { body[3] ^= 1; },
       &kErrInvalidMediaEncSHA256, true},
      {"file too short",
       [](DownloadableMessage& m, std::string& body) {
         body.resize(kMACLength);
         m.FileEncSHA256 = sha(base::toBytes(body));
       },
       &kErrFileTooShort, true},
      {"no plaintext hash", [](DownloadableMessage& m, std::string&) { m.FileSHA256.clear(); },
       &kErrInvalidMediaSHA256, false},
      {"wrong media key", [](DownloadableMessage& m, std::string&) { m.MediaKey[0] ^= 1; },
       &kErrInvalidMediaHMAC, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto [message, body] = encrypt(pattern(100), path);
    c.damage(message, body);
    hostA->put(path, body);
    hostB->put(path, body);
    auto got = media->Download(bg(), message);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.error)) << got.error().text();
    EXPECT_EQ(hostA->requests().size(), 1u);
    EXPECT_EQ(hostB->requests().size(), c.triesNextHost ? 1u : 0u);
    if (c.triesNextHost) {
      EXPECT_EQ(got.error().text(),
                "failed to download media from last host: " + c.error->text());
    }
  }
}

// Uploads and downloads to one host go over one kept-alive connection, not one each.
TEST_F(MediaTest, TransfersToAHostReuseOneConnection) {
  base::Bytes plaintext = pattern(3000);
  auto up = media->Upload(bg(), plaintext, MediaImage);
  ASSERT_FALSE(up.Error) << up.Error->text();
  auto msg = stored(plaintext, "/v/t62/f?ccb=1");
  for (int i = 0; i < 3; ++i) {
    auto got = media->Download(bg(), msg);
    ASSERT_TRUE(got) << got.error().text();
  }
  EXPECT_EQ(hostA->requests().size(), 4u);
  EXPECT_EQ(hostA->connections(), 1u);
}

TEST_F(MediaTest, DownloadRefusesRecordsItCannotFetch) {
  // A valid record; each case spoils a copy of it.
  auto msg = stored(pattern(10), "/p?x");
  struct Case {
    const char* name;
    std::function<void(DownloadableMessage&)> change;
    std::string error;
  } cases[] = {
      {"URL without direct path",
       [](DownloadableMessage& m) {
         m.URL = "https://mmg.example/full";
         m.DirectPath.clear();
       },
       "no url present"},
      {"record without media type",
       [](DownloadableMessage& m) {
         m.Kind = "ContactMessage";
         m.Type.clear();
       },
       "unknown media type ContactMessage"},
      {"relative path", [](DownloadableMessage& m) { m.DirectPath = "p?x"; },
       "media download path does not start with slash: p?x"},
      {"short checksum", [](DownloadableMessage& m) { m.FileEncSHA256.pop_back(); },
       "invalid checksum length: expected 32, got 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = msg;
    c.change(m);
    auto got = media->Download(bg(), m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_TRUE(media->Download(bg(), DownloadableMessage{.Type = std::string(MediaImage), .URL = "u"})
                  .error()
                  .Is(kErrNoURLPresent));
  // Each of these refusals comes before a media host is asked.
  EXPECT_TRUE(hostA->requests().empty());
  EXPECT_TRUE(hostB->requests().empty());

  // The empty list takes effect only because the refused downloads above returned before querying,
  // leaving no connection cached.
  port->setHosts({});
  auto none = media->Download(bg(), msg);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoMediaHosts));
}

TEST_F(MediaTest, UnencryptedDownloadChecksThePlainHash) {
  hostA->put("/plain?x", "plain bytes");
  DownloadableMessage msg{.Kind = "ImageMessage",
                          .Type = std::string(MediaImage),
                          .DirectPath = "/plain?x",
                          .MediaKey = pattern(32),  // ignored without a ciphertext hash
                          .FileSHA256 = sha(base::toBytes("plain bytes"))};
  auto got = media->Download(bg(), msg);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, base::toBytes("plain bytes"));

  msg.FileSHA256 = sha(base::toBytes("other"));
  hostB->put("/plain?x", "plain bytes");
  got = media->Download(bg(), msg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrInvalidMediaUnencSHA256));
}

TEST_F(MediaTest, ForbiddenOrMissingFileEndsTheDownloadAtTheFirstHost) {
  for (int status : {403, 404, 410}) {
    SCOPED_TRACE(status);
    SetUp();
    auto msg = stored(pattern(10), "/gone?x");
    // Only the first request is refused. A retry, or a try at host B, would get the good file and
    // the download would succeed.
    hostA->script({{.status = status}});
    auto got = media->Download(bg(), msg);
    ASSERT_FALSE(got);
    const auto* http = got.error().As<DownloadHTTPError>();
    ASSERT_NE(http, nullptr);
    // Equality looks at the status code alone, so the expected value needs no response.
    EXPECT_EQ(*http, (DownloadHTTPError{.StatusCode = status}));
    EXPECT_EQ(got.error().text(), fmt::format("download failed with status code {}", status));
    EXPECT_EQ(hostA->requests().size(), 1u);
    EXPECT_TRUE(hostB->requests().empty());
  }
}

TEST_F(MediaTest, BusyHostIsRetriedFiveTimesThenTheNextHostServes) {
  // Without it the first retry wait would never end, since nothing else moves the fake clock.
  Clockwork clock(port->timers_);
  auto msg = stored(pattern(300), "/busy?x");
  // As many as the attempts on one host; a sixth request to A would have been given the file.
  hostA->script(std::vector<ServedResponse>(5, {.status = 503}));
  auto got = media->Download(bg(), msg);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, pattern(300));
  EXPECT_EQ(hostA->requests().size(), 5u);
  EXPECT_EQ(hostB->requests().size(), 1u);
  // Five attempts have four waits between them, and moving to the next host adds none.
  EXPECT_EQ(clock.waits(), (std::vector<base::Duration>{1s, 2s, 3s, 4s}));
}

TEST_F(MediaTest, EveryHostBusyEndsWithTheLastHostsError) {
  Clockwork clock(port->timers_);
  auto msg = stored(pattern(10), "/busy?x");
  hostA->script(std::vector<ServedResponse>(5, {.status = 502}));
  hostB->script(std::vector<ServedResponse>(5, {.status = 504}));
  auto got = media->Download(bg(), msg);
  ASSERT_FALSE(got);
  // Host A's 502 is dropped; the last host's failure alone is reported.
  EXPECT_EQ(got.error().text(),
            "failed to download media from last host: download failed with status code 504");
  EXPECT_EQ(*got.error().As<DownloadHTTPError>(), DownloadHTTPError{.StatusCode = 504});
  EXPECT_EQ(hostA->requests().size(), 5u);
  EXPECT_EQ(hostB->requests().size(), 5u);
}

TEST_F(MediaTest, RetryAfterSetsTheWait) {
  // The fake wall clock stands at 2027-01-15 08:00:00 UTC (Unix 1800000000).
  struct Case {
    const char* name;
    std::string retryAfter;
    std::vector<base::Duration> waits;
  } cases[] = {
      {"zero seconds", "0", {}},
      {"seconds", "7", {7s}},
      {"HTTP date", "Fri, 15 Jan 2027 08:00:09 GMT", {9s}},
      {"date in the past", "Fri, 15 Jan 2027 07:00:00 GMT", {}},
      {"obsolete date form", "Friday, 15-Jan-27 08:00:05 GMT", {5s}},
      {"asctime date", "Fri Jan 15 08:00:03 2027", {3s}},
      {"asctime, one-digit day", "Thu Jan  7 08:00:00 2027", {}},
      {"date without its zone", "Fri, 15 Jan 2027 08:00:09", {1s}},
      {"unreadable", "soon", {1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Clockwork clock(port->timers_);
    auto msg = stored(pattern(10), "/slow?x");
    hostA->script({{.status = 429, .headers = {{"Retry-After", c.retryAfter}}}});
    auto got = media->Download(bg(), msg);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(hostA->requests().size(), 2u);
    EXPECT_TRUE(hostB->requests().empty());
    EXPECT_EQ(clock.waits(), c.waits);
  }
}

TEST_F(MediaTest, ConnectionResetMidBodyIsRetriedOnTheSameHost) {
  Clockwork clock(port->timers_);
  base::Bytes plaintext = pattern(200000);
  auto [msg, file] = encrypt(plaintext, "/big?x");
  hostA->put("/big?x", file);
  // The answer starts as a normal 200, but the connection breaks after 70000 bytes of the body.
  // This has to count as a network error, not as a short file.
  hostA->script({{.status = 200, .body = file, .cutAfter = 70000}});
  auto got = media->Download(bg(), msg);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, plaintext);
  EXPECT_EQ(hostA->requests().size(), 2u);
  EXPECT_EQ(clock.waits(), (std::vector<base::Duration>{1s}));
}

TEST_F(MediaTest, CancellationDuringARetryWaitEndsTheDownload) {
  auto msg = stored(pattern(10), "/busy?x");
  hostA->script({{.status = 503}});
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  std::jthread canceller([&, cancel = cancel] {
    // Waits until the retry alarm is set, so the cancellation falls within the wait and not within
    // the request. No Clockwork runs here, so nothing else can end that wait.
    port->timers_.waitForAlarms(1);
    cancel();
  });
  auto got = media->Download(ctx, msg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kErrCanceled)) << got.error().text();
  // The cancelled wait is followed by neither another attempt nor the next host.
  EXPECT_EQ(hostA->requests().size(), 1u);
  EXPECT_TRUE(hostB->requests().empty());
}

TEST_F(MediaTest, DownloadLimitStopsAnOversizedFile) {
  base::Bytes plaintext = pattern(1000);
  auto msg = stored(plaintext, "/large?x");
  const std::size_t fileSize = 1008 + kMACLength;  // 1000 bytes pad to 1008
  // The limit applies to the encrypted file: 1008 + 10 = 1018 bytes, so 1017 is too small although
  // the plaintext has only 1000.
  auto tooSmall = media->Download(bg(), msg, {.MaxSize = fileSize - 1});
  ASSERT_FALSE(tooSmall);
  EXPECT_TRUE(tooSmall.error().Is(kErrMediaTooLarge));
  EXPECT_TRUE(hostB->requests().empty()) << "no other host serves a smaller file";

  // A file exactly as large as the limit is still accepted.
  auto exact = media->Download(bg(), msg, {.MaxSize = fileSize});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(*exact, plaintext);
}

TEST_F(MediaTest, DownloadFromAnUntrustedHostFailsOverToTheNext) {
  auto other = base::testing::MakeTestCA();
  ASSERT_TRUE(other);
  // Its certificate comes from an authority the port does not trust.
  MediaHost impostor(*other);
  auto msg = stored(pattern(10), "/f?x");
  port->setHosts({impostor.host(), hostB->host()});
  Clockwork clock(port->timers_);
  auto got = media->Download(bg(), msg);
  ASSERT_TRUE(got) << got.error().text();
  // Each handshake fails before a request is sent, so the attempts leave no trace on this host.
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(hostB->requests().size(), 1u);
  // A refused certificate is treated like any other network error: all five attempts are used up
  // before host B is asked.
  EXPECT_EQ(clock.waits(), (std::vector<base::Duration>{1s, 2s, 3s, 4s}));
}

// ---- delete ----

TEST_F(MediaTest, DeleteSendsOneDeleteToTheFirstHostWithTokenPathAuthAndHandle) {
  // The hash is pattern(32): "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dw=" in URL-safe Base64.
  const std::string token = "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dw=";
  const std::string escaped = "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dw%3D";
  const std::string dmd = "L3YvdDYyLjcvaGlzdC0x";  // "/v/t62.7/hist-1", no padding
  struct Case {
    const char* name;
    std::string handle;
    std::string secret;
    std::string query;   // after the token
    std::string header;  // Companion_User_Secret; empty: not sent
  } cases[] = {
      {"handle and secret", "eh/1", "nonce-1",
       "&d_md=" + dmd + "&auth=AUTH%2B%2F%3Dtoken&e_handle=eh%2F1", "nonce-1"},
      {"no handle: no secret either", "", "nonce-1", "&d_md=" + dmd + "&auth=AUTH%2B%2F%3Dtoken",
       ""},
      {"handle without secret", "eh", "", "&d_md=" + dmd + "&auth=AUTH%2B%2F%3Dtoken&e_handle=eh",
       ""},
  };
  for (const auto& c : cases) {
    SetUp();
    hostA->script({{.status = 204}});
    auto st = media->DeleteMedia(bg(),
                                 DeletableMedia{.DirectPath = "/v/t62.7/hist-1?ccb=9-4&oh=01",
                                                .FileEncSHA256 = pattern(32),
                                                .EncHandle = c.handle},
                                 MediaHistory, c.secret);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    auto seen = hostA->requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_TRUE(hostB->requests().empty()) << c.name;
    EXPECT_EQ(seen[0].method, "DELETE") << c.name;
    EXPECT_EQ(seen[0].target, "/mms/md-msg-hist/" + token + "?token=" + escaped + c.query)
        << c.name;
    EXPECT_EQ(seen[0].header("Origin"), "https://web.example.test") << c.name;
    EXPECT_EQ(seen[0].header("Referer"), "https://web.example.test/") << c.name;
    EXPECT_EQ(seen[0].header("Companion_User_Secret"), c.header) << c.name;
  }
}

TEST_F(MediaTest, DeleteFailuresAreNamedAndNothingIsSentWithoutAPath) {
  const DeletableMedia blob{.DirectPath = "/v/t62.7/hist-1", .FileEncSHA256 = pattern(32)};
  EXPECT_TRUE(media->DeleteMedia(bg(), DeletableMedia{.FileEncSHA256 = pattern(32)},
                                 MediaHistory, ""));
  EXPECT_EQ(port->queries.load(), 0);
  EXPECT_TRUE(hostA->requests().empty());

  hostA->script({{.status = 404}});
  auto refused = media->DeleteMedia(bg(), blob, MediaHistory, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "media delete failed with status code 404");

  port->setHosts({});
  media = std::make_unique<Manager>(*port);
  auto noHost = media->DeleteMedia(bg(), blob, MediaHistory, "");
  ASSERT_FALSE(noHost);
  EXPECT_TRUE(noHost.error().Is(kErrNoMediaHosts));

  port->setAnswer([](const InfoQuery&) -> base::Result<Node> {
    return base::Fail(base::Error("iq timed out"));
  });
  media = std::make_unique<Manager>(*port);
  auto noConn = media->DeleteMedia(bg(), blob, MediaHistory, "");
  ASSERT_FALSE(noConn);
  EXPECT_TRUE(noConn.error().text().starts_with("failed to refresh media connections: "));
}

}  // namespace
}  // namespace corvane::media

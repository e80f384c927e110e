// The stand-in's media hosts over HTTPS, with a plain Beast client that trusts the stand-in's
// authority: uploads checked and stored, downloads served by hash, each fault switch, and the
// stand-in's own media encryption.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "sim/wa/contact_media.h"
#include "sim/wa/media_crypto.h"
#include "sim/wa/media_host.h"
#include "sim/wa/test_ca.h"

namespace velkor::sim::wa {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The host is started with this origin and requests carry it by default, so a header mismatch only
// happens where a test sets one on purpose.
constexpr std::string_view kOrigin = "https://web.whatsapp.com";

// What the tests look at in an answer; retryAfter is empty when the header was absent.
struct Reply {
  int status = 0;
  std::string retryAfter;
  std::string body;
};

struct Request {
  http::verb method = http::verb::get;
  std::string target;
  std::string body;
  std::string origin = std::string(kOrigin);
  std::string referer = std::string(kOrigin) + "/";
  std::vector<std::pair<std::string, std::string>> headers;
};

class MediaHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = makeTestCA();
    ASSERT_TRUE(ca) << ca.error().text();
    // Kept for the whole test because fetch builds a new TLS context on each call and has to trust
    // this authority there.
    caPEM = ca->caPEM;
    auto h = MediaHost::Start({.origin = std::string(kOrigin), .certPEM = ca->certPEM,
                               .keyPEM = ca->keyPEM});
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests may use host
    // without checking it.
    ASSERT_TRUE(h) << h.error().text();
    host = std::move(*h);
  }

  // One request on a fresh TLS connection to host `index`, the server's certificate checked.
  base::Result<Reply> fetch(const Request& r, int index = 0) {
    const std::string name = host->Hostnames()[static_cast<std::size_t>(index)];
    const auto colon = name.find(':');
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    beast::error_code ec;
    ctx.add_certificate_authority(net::buffer(caPEM), ec);
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    tcp::resolver resolver(ioc);
    auto at = resolver.resolve(name.substr(0, colon), name.substr(colon + 1), ec);
    if (!ec) beast::get_lowest_layer(stream).connect(at, ec);
    if (!ec) stream.handshake(ssl::stream_base::client, ec);
    if (ec) return base::Failf("connect: {}", ec.message());
    http::request<http::string_body> req{r.method, r.target, 11};
    req.set(http::field::host, name);
    if (!r.origin.empty()) req.set(http::field::origin, r.origin);
    if (!r.referer.empty()) req.set(http::field::referer, r.referer);
    for (const auto& [name, value] : r.headers) req.set(name, value);
    req.body() = r.body;
    if (r.method == http::verb::post) req.prepare_payload();
    http::write(stream, req, ec);
    if (ec) return base::Failf("write: {}", ec.message());
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec) return base::Failf("read: {}", ec.message());
    return Reply{.status = static_cast<int>(res.result_int()),
                 .retryAfter = std::string(res[http::field::retry_after]),
                 .body = res.body()};
  }

  // Builds the target of a valid image upload. The token stands in the path as it is, but in the
  // query its '=' must be percent-encoded: the 44 characters for a 32-byte hash end in one '=',
  // which makes the query form 46 characters long.
  std::string uploadTarget(const EncryptedMedia& m, const std::string& auth) {
    const std::string token = MediaToken(m.fileEncSHA256);
    std::string query = token;
    // The replacement holds no '=', so each pass removes one and the loop ends.
    for (std::size_t at; (at = query.find('=')) != std::string::npos;) query.replace(at, 1, "%3D");
    return "/mms/image/" + token + "?auth=" + auth + "&token=" + query;
  }

  // An uploaded image and the direct path the host gave it.
  std::pair<EncryptedMedia, std::string> uploaded(std::string_view plain = "a picture") {
    auto m = EncryptMedia(base::asBytes(plain), kMediaImage);
    EXPECT_TRUE(m);
    auto r = fetch({.method = http::verb::post, .target = uploadTarget(*m, host->IssueAuth()),
                    .body = base::toText(m->file)});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
    const auto json = nlohmann::json::parse(r ? r->body : "{}", nullptr, false);
    return {*m, json.value("direct_path", "")};
  }

  // The direct path already has a query of its own (it contains "?ccb="), so the further
  // parameters are joined with '&'. The type is fixed to image to match the category in
  // uploadTarget.
  std::string downloadTarget(const std::string& directPath, const EncryptedMedia& m) {
    return directPath + "&hash=" + MediaToken(m.fileEncSHA256) + "&mms-type=image&__wa-mms=";
  }

  std::string caPEM;
  std::unique_ptr<MediaHost> host;
};

TEST_F(MediaHostTest, UploadIsCheckedStoredAndServedByHashOnEveryHost) {
  auto m = EncryptMedia(base::asBytes("a picture"), kMediaImage);
  ASSERT_TRUE(m);
  const std::string auth = host->IssueAuth();
  auto r = fetch(
      {.method = http::verb::post, .target = uploadTarget(*m, auth), .body = base::toText(m->file)});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  const auto json = nlohmann::json::parse(r->body);
  const std::string path = json.at("direct_path");
  EXPECT_TRUE(path.starts_with("/v/t62.7118-24/")) << path;
  EXPECT_NE(path.find("?ccb="), std::string::npos) << path;
  EXPECT_NE(path.find("&oh="), std::string::npos) << path;
  EXPECT_NE(path.find("&oe="), std::string::npos) << path;
  EXPECT_TRUE(std::string(json.at("url")).starts_with("https://127.0.0.1:"));
  EXPECT_FALSE(std::string(json.at("handle")).empty());
  EXPECT_FALSE(std::string(json.at("object_id")).empty());

  const auto uploads = host->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].problems.empty());
  EXPECT_EQ(uploads[0].category, "image");
  EXPECT_EQ(uploads[0].queryAuth, auth);
  EXPECT_EQ(uploads[0].pathToken.size(), 44u);
  EXPECT_EQ(uploads[0].body, m->file);
  EXPECT_EQ(uploads[0].directPath, path);

  for (int h : {0, 1}) {
    auto d = fetch({.target = downloadTarget(path, *m)}, h);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(d->status, 200);
    auto plain = DecryptMedia(base::asBytes(d->body), m->mediaKey, kMediaImage, m->fileEncSHA256,
                              m->fileSHA256);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(base::toText(*plain), "a picture");
  }
  const auto downloads = host->Downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].host, 1);
  EXPECT_EQ(downloads[0].directPath, path);
  EXPECT_EQ(downloads[0].mmsType, "image");
  EXPECT_TRUE(downloads[0].waMms);
  EXPECT_TRUE(downloads[0].problems.empty());

  // Another file's hash, or a path never given out, is not served.
  auto other = EncryptMedia(base::asBytes("another"), kMediaImage);
  auto wrongHash = fetch({.target = downloadTarget(path, *other)});
  ASSERT_TRUE(wrongHash);
  EXPECT_EQ(wrongHash->status, 404);
  auto unknown = fetch({.target = downloadTarget("/v/t62.7118-24/1_2_3_n.enc?ccb=11-4", *m)});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(MediaHostTest, WrongUploadsAreRefusedAndNothingIsStored) {
  auto m = EncryptMedia(base::asBytes("a picture"), kMediaImage);
  ASSERT_TRUE(m);
  const std::string auth = host->IssueAuth();
  const std::string good = uploadTarget(*m, auth);
  const std::string token = MediaToken(m->fileEncSHA256);
  struct Case {
    std::string name;
    Request request;
    int status;
    std::string problem;
  };
  const std::vector<Case> cases{
      {"AuthNeverIssued", {.target = uploadTarget(*m, "made-up")}, 401, "never issued"},
      {"PathTokenOfAnotherBody",
       {.target = "/mms/image/" + std::string(44, 'A') + good.substr(good.find('?'))}, 400,
       "path's token"},
      {"QueryTokenMissing", {.target = "/mms/image/" + token + "?auth=" + auth}, 400,
       "query's token"},
      {"QueryTokenNotFormEncoded",
       {.target = "/mms/image/" + token + "?auth=" + auth + "&token=" + token}, 400,
       "form-encoded"},
      {"NoOrigin", {.target = good, .origin = ""}, 403, "Origin"},
      {"WrongReferer", {.target = good, .referer = std::string(kOrigin)}, 403, "Referer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = c.request;
    r.method = http::verb::post;
    r.body = base::toText(m->file);
    auto reply = fetch(r);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, c.status);
    const auto up = host->Uploads().back();
    EXPECT_TRUE(up.directPath.empty());
    ASSERT_FALSE(up.problems.empty());
    EXPECT_NE(up.problems[0].find(c.problem), std::string::npos) << up.problems[0];
  }
}

// Goes through the status faults first, then the faults that damage the body, and last the reset.
// Each rule is used up before the next is added; a leftover one would be tried first and answer in
// its place.
TEST_F(MediaHostTest, DownloadFaultsAnswerAsSwitchedThenServe) {
  auto [m, path] = uploaded();
  ASSERT_FALSE(path.empty());
  struct Case {
    MediaFault fault;
    int status;
  };
  for (const auto& c : std::vector<Case>{{MediaFault::kRateLimited, 429},
                                         {MediaFault::kBadGateway, 502},
                                         {MediaFault::kUnavailable, 503},
                                         {MediaFault::kGatewayTimeout, 504},
                                         {MediaFault::kForbidden, 403},
                                         {MediaFault::kNotFound, 404},
                                         {MediaFault::kGone, 410},
                                         {MediaFault::kServerError, 500}}) {
    SCOPED_TRACE(c.status);
    // With times = 2 the two requests in the loop meet the fault and the third must get 200, which
    // shows that the rule counts down and then stops.
    host->FailDownloads({.fault = c.fault, .times = 2, .directPath = path});
    for (int i = 0; i < 2; ++i) {
      auto r = fetch({.target = downloadTarget(path, m)});
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->retryAfter, c.status == 429 ? "0" : "");
    }
    auto ok = fetch({.target = downloadTarget(path, m)});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }

  // Body faults: served with 200, caught by the receiving side's checks.
  struct BodyCase {
    MediaFault fault;
    base::Error error;
  };
  // Ten bytes would fail the hash check as well, so expecting kErrMediaTooShort also pins that
  // DecryptMedia looks at the length before the hash.
  for (const auto& c : std::vector<BodyCase>{{MediaFault::kAlteredBody, kErrMediaEncHash},
                                             {MediaFault::kTooShort, kErrMediaTooShort}}) {
    SCOPED_TRACE(c.error.text());
    host->FailDownloads({.fault = c.fault});
    auto r = fetch({.target = downloadTarget(path, m)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto plain = DecryptMedia(base::asBytes(r->body), m.mediaKey, kMediaImage, m.fileEncSHA256,
                              m.fileSHA256);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().Is(c.error)) << plain.error().text();
  }
  // An altered MAC: the body no longer has the uploaded hash, and its MAC is wrong under the key.
  host->FailDownloads({.fault = MediaFault::kAlteredMac});
  auto r = fetch({.target = downloadTarget(path, m)});
  ASSERT_TRUE(r);
  const base::Bytes body = base::toBytes(r->body);
  // Fatal, because the comparisons below step back 10 bytes from both ends and assume equal
  // lengths.
  ASSERT_EQ(body.size(), m.file.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end() - 10, m.file.begin()));
  EXPECT_FALSE(std::equal(body.end() - 10, body.end(), m.file.end() - 10));
  // The hash of the received body is passed in place of the uploaded one. With m.fileEncSHA256 the
  // check would stop at kErrMediaEncHash, as for kAlteredBody, and the MAC would never be reached.
  auto plain = DecryptMedia(body, m.mediaKey, kMediaImage, Sha256(body), m.fileSHA256);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(kErrMediaMac)) << plain.error().text();

  host->FailDownloads({.fault = MediaFault::kResetMidBody});
  EXPECT_FALSE(fetch({.target = downloadTarget(path, m)}));
  EXPECT_EQ(host->Downloads().back().fault, MediaFault::kResetMidBody);
}

// A held download is answered in full once its hold is over; a host ended meanwhile does not
// wait the hold out.
TEST_F(MediaHostTest, AHeldDownloadIsServedAfterItsHoldAndEndsWithTheHost) {
  auto [m, path] = uploaded();
  host->FailDownloads({.hold = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch({.target = downloadTarget(path, m)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(base::toBytes(r->body), m.file);

  host->FailDownloads({.hold = 1h});
  std::jthread held([&, target = downloadTarget(path, m)] { (void)fetch({.target = target}); });
  std::this_thread::sleep_for(200ms);  // the request is in and held
  const auto ending = std::chrono::steady_clock::now();
  host.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s);
}

TEST_F(MediaHostTest, OneHostFailsUntilClearedWhileTheOtherServes) {
  auto [m, path] = uploaded();
  // With times = -1 the rule does not wear out, and host = 0 leaves the other host untouched.
  host->FailDownloads({.fault = MediaFault::kUnavailable, .times = -1, .host = 0});
  for (int i = 0; i < 3; ++i) {
    auto r = fetch({.target = downloadTarget(path, m)}, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
  auto second = fetch({.target = downloadTarget(path, m)}, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  host->ClearFaults();
  auto first = fetch({.target = downloadTarget(path, m)}, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
}

TEST_F(MediaHostTest, UploadFaultsAnswerWithTheirStatusOrBrokenJSON) {
  auto m = EncryptMedia(base::asBytes("a picture"), kMediaImage);
  ASSERT_TRUE(m);
  for (auto [fault, status] : std::vector<std::pair<MediaFault, int>>{
           {MediaFault::kServerError, 500}, {MediaFault::kForbidden, 403},
           {MediaFault::kUnavailable, 503}}) {
    host->FailUploads({.fault = fault});
    auto r = fetch({.method = http::verb::post, .target = uploadTarget(*m, host->IssueAuth()),
                    .body = base::toText(m->file)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_TRUE(host->Uploads().back().directPath.empty());
  }
  host->FailUploads({.fault = MediaFault::kBadJSON});
  auto r = fetch({.method = http::verb::post, .target = uploadTarget(*m, host->IssueAuth()),
                  .body = base::toText(m->file)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(r->body, nullptr, false).is_discarded());
  // The switch was for one upload.
  auto next = fetch({.method = http::verb::post, .target = uploadTarget(*m, host->IssueAuth()),
                     .body = base::toText(m->file)});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_FALSE(nlohmann::json::parse(next->body, nullptr, false).is_discarded());
}

// Pins the size rule: padding to 16-byte blocks plus a 10-byte MAC. Empty input gives 16 + 10 =
// 26, and 16 bytes give 32 + 10 = 42, because a full block still gains a whole block of padding.
TEST(MediaCryptoTest, SizesAndChecksOfTheEncryptedFile) {
  auto empty = EncryptMedia({}, kMediaImage);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->file.size(), 26u);  // one padding block and the MAC
  EXPECT_EQ(empty->fileLength, 0u);
  EXPECT_EQ(empty->fileSHA256, Sha256({}));
  const base::Bytes sixteen(16, 7);
  auto full = EncryptMedia(sixteen, kMediaAudio);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->file.size(), 42u);
  EXPECT_EQ(MediaToken(full->fileEncSHA256).size(), 44u);

  auto back = DecryptMedia(full->file, full->mediaKey, kMediaAudio, full->fileEncSHA256,
                           full->fileSHA256);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sixteen);
  // The label is part of the key: the same file under another media type fails its MAC.
  auto otherType = DecryptMedia(full->file, full->mediaKey, kMediaImage, full->fileEncSHA256,
                                full->fileSHA256);
  ASSERT_FALSE(otherType);
  EXPECT_TRUE(otherType.error().Is(kErrMediaMac));
  // The file, key and type are right here, so the earlier checks pass and only the comparison with
  // the plaintext hash can fail.
  auto noPlainHash = DecryptMedia(full->file, full->mediaKey, kMediaAudio, full->fileEncSHA256,
                                  base::Bytes(32, 0));
  ASSERT_FALSE(noPlainHash);
  EXPECT_TRUE(noPlainHash.error().Is(kErrMediaPlainHash));
}

TEST_F(MediaHostTest, ContactMediaRecordOpensWithTheStandInsOwnCode) {
  auto m = UploadContactMedia(*host, {.kind = MediaKind::kDocument,
                                      .bytes = base::toBytes("%PDF-1.4 ..."),
                                      .caption = "the menu",
                                      .fileName = "menu.pdf"});
  ASSERT_TRUE(m) << m.error().text();
  const auto& doc = m->documentmessage();
  EXPECT_EQ(doc.caption(), "the menu");
  EXPECT_EQ(doc.mimetype(), "application/pdf");
  EXPECT_EQ(doc.filelength(), 12u);
  EXPECT_EQ(doc.mediakey().size(), 32u);
  auto plain = OpenMedia(*host, doc);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(base::toText(*plain), "%PDF-1.4 ...");

  {
    auto tampered = doc;
    tampered.set_filesha256(std::string(32, 'x'));
    auto bad = OpenMedia(*host, tampered);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(kErrMediaPlainHash));
    tampered.clear_directpath();
    auto noPath = OpenMedia(*host, tampered);
    ASSERT_FALSE(noPath);
    EXPECT_TRUE(noPath.error().Is(kErrMediaNoPath));
  }
}


// A history blob's delete: what the device must send, and one thing wrong at a time.
struct DeleteCase {
  std::string name;
  BlobKeys keys;
  std::function<void(Request&)> change;  // applied to the right request
  int status;
  std::string problem;  // part of the first problem; empty: none
};

TEST_F(MediaHostTest, DeleteOfAHistoryBlobChecksEveryPartBeforeRemovingIt) {
  const BlobKeys withHandle{.encHandle = "EH-1", .companionSecret = "nonce-1"};
  auto header = [](std::string value) {
    return std::pair<std::string, std::string>{"Companion_User_Secret", std::move(value)};
  };
  auto replace = [](std::string& s, std::string_view from, std::string_view to) {
    const auto at = s.find(from);
    ASSERT_NE(at, std::string::npos) << s << " has no " << from;
    s.replace(at, from.size(), to);
  };
  const std::vector<DeleteCase> cases = {
      {"right", withHandle, [](Request&) {}, 200, ""},
      {"without a handle and secret", {}, [](Request& r) { r.headers.clear(); }, 200, ""},
      {"no e_handle", withHandle,
       [&](Request& r) { replace(r.target, "&e_handle=EH-1", ""); }, 400, "e_handle \"\""},
      {"e_handle of a blob without one", {.encHandle = ""},
       [&](Request& r) { r.headers.clear(); }, 400, "e_handle for a blob"},
      {"query token not the path's", withHandle,
       [&](Request& r) { replace(r.target, "?token=", "?token=A"); }, 400, "query's token"},
      {"d_md with padding", withHandle, [&](Request& r) { replace(r.target, "&auth", "%3D&auth"); },
       400, "d_md"},
      {"auth never issued", withHandle,
       [&](Request& r) { replace(r.target, "&auth=", "&auth=x"); }, 401, "never issued"},
      {"secret missing", withHandle, [](Request& r) { r.headers.clear(); }, 403,
       "Companion_User_Secret \"\""},
      {"secret wrong", withHandle, [&](Request& r) { r.headers = {header("nonce-2")}; }, 403,
       "is not the companion nonce"},
      {"secret without a nonce to send", {.encHandle = "EH-1"}, [](Request&) {}, 403,
       "without an e_handle"},
      {"another category", withHandle,
       [&](Request& r) { replace(r.target, "/mms/md-msg-hist/", "/mms/image/"); }, 404,
       "category \"image\""},
      {"no Origin", withHandle, [](Request& r) { r.origin.clear(); }, 403, "Origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = EncryptMedia(base::asBytes("chunk " + c.name), kMediaHistory);
    ASSERT_TRUE(m);
    const StoredMedia stored = host->StoreBlob("md-msg-hist", m->file, c.keys);
    const std::string token = MediaToken(m->fileEncSHA256);
    const std::string path = stored.directPath.substr(0, stored.directPath.find('?'));
    Request r{.method = http::verb::delete_,
              .target = "/mms/md-msg-hist/" + token + "?token=" + token +
                        "&d_md=" + base::base64Encode(path, base::Base64::kURLRaw) +
                        "&auth=" + host->IssueAuth() + "&e_handle=EH-1",
              .headers = {header("nonce-1")}};
    if (c.keys.encHandle.empty() && c.problem.empty()) replace(r.target, "&e_handle=EH-1", "");
    c.change(r);
    const auto before = host->Deletes().size();
    auto reply = fetch(r);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, c.status);
    const auto deletes = host->Deletes();
    ASSERT_EQ(deletes.size(), before + 1);
    const DeleteRecord& d = deletes.back();
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.directPath, stored.directPath);
    EXPECT_EQ(d.removed, c.status == 200);
    EXPECT_EQ(host->Stored(stored.directPath).has_value(), c.status != 200);
    if (c.problem.empty()) {
      EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    } else {
      ASSERT_FALSE(d.problems.empty());
      EXPECT_NE(d.problems.front().find(c.problem), std::string::npos) << d.problems.front();
    }
  }
}

TEST_F(MediaHostTest, DeleteOfAGoneBlobIsNotFoundAndAFaultKeepsTheBlob) {
  auto m = EncryptMedia(base::asBytes("chunk"), kMediaHistory);
  ASSERT_TRUE(m);
  const StoredMedia stored = host->StoreBlob("md-msg-hist", m->file, {});
  const std::string token = MediaToken(m->fileEncSHA256);
  const std::string path = stored.directPath.substr(0, stored.directPath.find('?'));
  const Request r{.method = http::verb::delete_,
                  .target = "/mms/md-msg-hist/" + token + "?token=" + token + "&d_md=" +
                            base::base64Encode(path, base::Base64::kURLRaw) +
                            "&auth=" + host->IssueAuth()};
  host->FailDeletes({.fault = MediaFault::kServerError});
  auto failed = fetch(r);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(host->Stored(stored.directPath));
  auto removed = fetch(r);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  auto again = fetch(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  const auto deletes = host->Deletes();
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_EQ(deletes[0].fault, MediaFault::kServerError);
  EXPECT_TRUE(deletes[1].removed);
  EXPECT_FALSE(deletes[2].removed);
}

}  // namespace
}  // namespace velkor::sim::wa

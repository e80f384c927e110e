#include "sim/update_server.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/testing/temp_dir.h"
#include "sim/sim_process.h"

namespace velkor::sim {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr std::string_view kFile = "velkor-whatsapp-1.2.1";

// Bytes of every value, so a server that treats the file as text shows it.
std::string programBytes() {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return bytes;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const std::uint8_t>(digest, length));
}

// The text a description's signature covers, written here from the format rather than taken
// from the stand-in, so that a mistake there shows.
std::string canonicalText(const json& d) {
  return "velkor-update 1\nversion " + d.value("version", "") + "\nurl " + d.value("url", "") +
         "\nsha256 " + d.value("sha256", "") + "\nsize " +
         std::to_string(d.value("size", std::uint64_t{0})) + "\npublished " +
         d.value("published", "") + "\nnotes " + d.value("notes", "") + "\n";
}

// Whether `signatureB64` is a pure Ed25519 signature over `text` by the key `publicHex`.
bool verifies(const std::string& publicHex, const std::string& text,
              const std::string& signatureB64) {
  auto raw = base::hexDecode(publicHex);
  auto signature = base::base64Decode(signatureB64);
  if (!raw || raw->size() != 32 || !signature || signature->size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key != nullptr && ctx != nullptr &&
                  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature->data(), signature->size(),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

bool verifiesAsServed(const std::string& publicHex, const json& d) {
  return d.contains("signature") && d["signature"].is_string() &&
         verifies(publicHex, canonicalText(d), d["signature"]);
}

// One request written byte for byte over TLS (no normalising of the target, as curl would do),
// answered with the status code, or 0 when nothing came back.
int rawStatus(int port, const std::string& target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_ssl_connect(ctx);
  BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
  std::string answer;
  if (BIO_do_connect(bio) == 1) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    BIO_write(bio, request.data(), int(request.size()));
    char buffer[4096];
    for (int n; (n = BIO_read(bio, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(served);
    ASSERT_TRUE(base::writeFileAtomic(served / kFile, program));
    ASSERT_TRUE(server.start());
  }

  base::HTTPResponse get(const std::string& path, base::HTTPHeaders headers = {}) {
    auto r = base::HTTPClient(10s, server.caPEM())
                 .Do(base::Context::Background(),
                     {.url = server.base() + path, .headers = std::move(headers)});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : base::HTTPResponse{};
  }
  json latest() {
    auto r = get("/latest.json");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  const std::string program = programBytes();
  base::testing::TempDir dir{"update-server-test"};
  const std::filesystem::path served = dir.path() / "srv";
  UpdateServer server{served};
};

TEST_F(UpdateServerTest, ServesADescriptionSignedOverItsCanonicalText) {
  ASSERT_TRUE(server.setRelease({{"version", "1.2.1"},
                                 {"file", kFile},
                                 {"notes", "إصلاحات\nسطر ثانٍ"}}));
  auto r = get("/latest.json", {{"Cache-Control", "no-cache"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json d = json::parse(r.body);
  EXPECT_EQ(d["version"], "1.2.1");
  EXPECT_EQ(d["url"], server.base() + "/" + std::string(kFile));
  EXPECT_EQ(d["sha256"], sha256Hex(program));
  EXPECT_EQ(d["size"], program.size());
  EXPECT_EQ(d["notes"], "إصلاحات\nسطر ثانٍ");
  const std::string published = d["published"];
  ASSERT_TRUE(std::regex_match(published, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << published;
  auto when = base::Time::Parse(published);
  ASSERT_TRUE(when);
  EXPECT_LT(base::systemClock().now().sub(*when), 60s);

  ASSERT_EQ(server.publicKeyHex().size(), 64u);
  EXPECT_TRUE(verifiesAsServed(server.publicKeyHex(), d)) << canonicalText(d);
  EXPECT_EQ(base::base64Decode(d["signature"].get<std::string>())->size(), 64u);

  // The request as the program sent it, for the tests that check what it sends.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/latest.json");
  EXPECT_EQ(server.requests()[0].header("cache-control"), "no-cache");
  EXPECT_FALSE(server.requests()[0].header("REMOTE_ADDR"));
}

TEST_F(UpdateServerTest, TrustedOnlyThroughItsOwnAuthority) {
  ASSERT_TRUE(server.setRelease({{"version", "1.2.1"}, {"file", kFile}}));
  auto file = base::readFile(server.caPath());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, server.caPEM());
  auto systemTrust = base::HTTPClient(10s).Do(base::Context::Background(),
                                             {.url = server.base() + "/latest.json"});
  EXPECT_FALSE(systemTrust);
}

// Each fault a test can ask for in release.json, and what the description then carries.
TEST_F(UpdateServerTest, ReleaseFaultsChangeTheDescription) {
  struct Case {
    const char* name;
    json extra;
    // What the served description must show besides the signature check.
    std::function<void(const json&)> check;
    bool verifiesAsServed;
  };
  const std::string foreign = "https://elsewhere.example/velkor-whatsapp-1.2.1";
  const std::string upper(64, 'A');
  const Case cases[] = {
      {"none", {{"signature", "none"}},
       [](const json& d) { EXPECT_FALSE(d.contains("signature")); }, false},
      {"wrong-key", {{"signature", "wrong-key"}},
       [](const json& d) {
         EXPECT_EQ(base::base64Decode(d["signature"].get<std::string>())->size(), 64u);
       },
       false},
      {"tamper", {{"signature", "tamper"}},
       [this](const json& d) {
         EXPECT_EQ(d["version"], "1.2.2");
         json signedOne = d;
         signedOne["version"] = "1.2.1";
         EXPECT_TRUE(verifiesAsServed(server.publicKeyHex(), signedOne));
       },
       false},
      {"sha256", {{"sha256", upper}}, [&](const json& d) { EXPECT_EQ(d["sha256"], upper); }, true},
      {"url", {{"url", foreign}}, [&](const json& d) { EXPECT_EQ(d["url"], foreign); }, true},
      {"size", {{"size", 5}}, [](const json& d) { EXPECT_EQ(d["size"], 5); }, true},
      {"published", {{"published", "2026-11-01T00:00:00Z"}},
       [](const json& d) { EXPECT_EQ(d["published"], "2026-11-01T00:00:00Z"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json release = {{"version", "1.2.1"}, {"file", kFile}, {"notes", "n"}};
    release.update(c.extra);
    ASSERT_TRUE(server.setRelease(release));
    json d = latest();
    c.check(d);
    EXPECT_EQ(verifiesAsServed(server.publicKeyHex(), d), c.verifiesAsServed);
  }
}

TEST_F(UpdateServerTest, ReleaseStatusAndBrokenReleasesAnswerAnError) {
  struct Case {
    const char* name;
    std::string release;
    int status;
  };
  const Case cases[] = {
      {"asked for", R"({"version": "1.2.1", "file": "velkor-whatsapp-1.2.1", "status": 503})", 503},
      {"not JSON", "{", 500},
      {"no version", R"({"file": "velkor-whatsapp-1.2.1"})", 500},
      {"missing file", R"({"version": "1.2.1", "file": "velkor-whatsapp-9"})", 500},
      {"file outside", R"({"version": "1.2.1", "file": "../velkor-whatsapp-1.2.1"})", 500},
      {"unknown fault", R"({"version": "1.2.1", "file": "velkor-whatsapp-1.2.1",
                            "signature": "maybe"})", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::writeFileAtomic(served / "release.json", c.release));
    EXPECT_EQ(get("/latest.json").status, c.status);
  }
  // A description that needs no file: everything the file would give is overridden.
  ASSERT_TRUE(server.setRelease({{"version", "1.2.1"},
                                 {"file", "velkor-whatsapp-9"},
                                 {"sha256", std::string(64, 'a')},
                                 {"size", 10}}));
  EXPECT_TRUE(verifiesAsServed(server.publicKeyHex(), latest()));
}

TEST_F(UpdateServerTest, HandMadeLatestIsServedVerbatimOverTheRelease) {
  EXPECT_EQ(get("/latest.json").status, 404);
  ASSERT_TRUE(server.setRelease({{"version", "1.2.1"}, {"file", kFile}}));
  const std::string handMade = "{ \"version\":\"9.9.9\" ,\"x\": [1,2]}\n";
  ASSERT_TRUE(server.setLatest(handMade));
  auto r = get("/latest.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, handMade);
  ASSERT_TRUE(server.clearLatest());
  EXPECT_EQ(latest()["version"], "1.2.1");
}

TEST_F(UpdateServerTest, ServesFilesByteForByteAndCountsRequests) {
  auto r = get("/" + std::string(kFile));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == program) << "body differs, " << r.body.size() << " bytes";
  EXPECT_EQ(r.header("Content-Length"), std::to_string(program.size()));
  get("/" + std::string(kFile));
  get("/latest.json");
  EXPECT_EQ(server.hits("/" + std::string(kFile)), 2u);
  EXPECT_EQ(server.hits("/latest.json"), 1u);
  EXPECT_TRUE(server.waitForHits("/latest.json", 1, 1s));
  EXPECT_FALSE(server.waitForHits("/latest.json", 2, 50ms));

  auto stats = json::parse(get("/_stats").body);
  EXPECT_EQ(stats, json({{"/latest.json", 1}, {"/" + std::string(kFile), 2}}));
}

// Only plain, visible file names inside the folder are served: nothing climbs out, reaches a
// sub-folder or a hidden file, or gives the signing key away, however the name is spelt.
TEST_F(UpdateServerTest, PathEscapesAnswer404) {
  ASSERT_TRUE(base::writeFileAtomic(dir.path() / "secret", "outside"));
  std::filesystem::create_directory(served / "sub");
  ASSERT_TRUE(base::writeFileAtomic(served / "sub" / "inner", "inside a sub-folder"));
  ASSERT_TRUE(base::writeFileAtomic(served / ".hidden", "hidden"));
  ASSERT_TRUE(base::writeFileAtomic(served / "update-key.pem", server.privateKeyPEM()));
  std::filesystem::create_symlink(dir.path() / "secret", served / "link");

  // The raw client reaches a served file, so the 404s below are the server's refusals.
  ASSERT_EQ(rawStatus(server.port(), "/" + std::string(kFile)), 200);
  for (const char* target :
       {"/../secret", "/%2e%2e/secret", "/%2E%2E%2Fsecret", "/..%2fsecret", "/sub/inner",
        "/sub%2Finner", "/sub", "/.hidden", "/%2ehidden", "/.update-ca.pem", "/update-key.pem",
        "/update%2Dkey.pem", "/link", "/", "//etc/passwd", "/%2Fetc%2Fpasswd", "/..",
        "/velkor-whatsapp-1.2.1%00", "/sub%5Cinner"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(rawStatus(server.port(), target), 404);
  }
}

// A restart keeps the key only when the key file is there; without it each start signs anew.
TEST_F(UpdateServerTest, KeyKeptAcrossRestartsOnlyWithTheKeyFile) {
  const std::string first = server.publicKeyHex();
  server.stop();
  ASSERT_TRUE(server.start());
  const std::string second = server.publicKeyHex();
  EXPECT_NE(second, first);

  ASSERT_TRUE(base::writeFileAtomic(served / "update-key.pem", server.privateKeyPEM()));
  server.stop();
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.publicKeyHex(), second);
  ASSERT_TRUE(server.setRelease({{"version", "1.2.1"}, {"file", kFile}}));
  EXPECT_TRUE(verifiesAsServed(second, latest()));

  server.stop();
  ASSERT_TRUE(base::writeFileAtomic(served / "update-key.pem", "not a key"));
  EXPECT_FALSE(server.start());
}

// velkor-sim's lines: the base, the key and the authority's file, enough for a client that
// knows nothing else to fetch and check a description.
TEST(VelkorSimUpdate, PrintsWhatAClientNeedsAndServesSignedDescriptions) {
  base::testing::TempDir dir("velkor-sim-update-test");
  ASSERT_TRUE(base::writeFileAtomic(dir.path() / kFile, "program"));
  ASSERT_TRUE(base::writeFileAtomic(dir.path() / "release.json",
                                    R"({"version": "1.2.1", "file": "velkor-whatsapp-1.2.1"})"));
  auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velkor-sim";
  SimProcess sim(program.string(), {"--update-port", "0", "--update-dir", dir.path().string()});
  ASSERT_TRUE(sim.running());
  std::map<std::string, std::string> lines;
  for (std::string line; lines.size() < 6 && !(line = sim.readLine()).empty();) {
    auto space = line.find(' ');
    lines[line.substr(0, space)] = line.substr(space + 1);
  }
  ASSERT_TRUE(lines.contains("update-ca")) << "no update-ca line";
  EXPECT_TRUE(std::regex_match(lines["update"], std::regex(R"(https://127\.0\.0\.1:\d+)")))
      << lines["update"];
  EXPECT_TRUE(std::regex_match(lines["update-key"], std::regex("[0-9a-f]{64}")));
  auto ca = base::readFile(lines["update-ca"]);
  ASSERT_TRUE(ca);

  auto r = base::HTTPClient(10s, *ca).Do(base::Context::Background(),
                                        {.url = lines["update"] + "/latest.json"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200);
  json d = json::parse(r->body);
  EXPECT_EQ(d["sha256"], sha256Hex("program"));
  EXPECT_TRUE(verifiesAsServed(lines["update-key"], d));
  EXPECT_TRUE(sim.stop());
}

}  // namespace
}  // namespace velkor::sim

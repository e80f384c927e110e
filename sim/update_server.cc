#include "sim/update_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/files.h"
#include "sim/https_serving.h"
#include "sim/wa/test_ca.h"

namespace velkor::sim {

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kKeyFile = "update-key.pem";
constexpr std::string_view kCAFile = ".update-ca.pem";
constexpr std::string_view kReleaseFile = "release.json";
constexpr std::string_view kLatestFile = "latest.json";
constexpr std::string_view kLatestPath = "/latest.json";
constexpr std::string_view kStatsPath = "/_stats";
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr std::size_t kEd25519SignatureSize = 64;

template <auto fn>
struct Free {
  template <class T>
  void operator()(T* p) const { fn(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;

bool lowerEqual(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A name the folder may serve: one plain, visible file name. Anything that could climb out of
// the folder, name a sub-folder or a hidden file, or carry a control byte is refused.
bool servableName(std::string_view name) {
  if (name.empty() || name.starts_with('.') || name == kKeyFile) return false;
  return std::ranges::none_of(name, [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::string nowRFC3339() {
  return base::Time::FromUnix(base::systemClock().now().unix()).rfc3339();
}

// "1.2.1" -> "1.2.2": the last number raised by one, so the changed version still looks newer.
std::string raisedVersion(std::string_view version) {
  std::size_t digits = version.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(version[digits - 1]))) --digits;
  if (digits == version.size() || version.size() - digits > 18) return std::string(version) + ".1";
  const std::uint64_t last = std::stoull(std::string(version.substr(digits)));
  return fmt::format("{}{}", version.substr(0, digits), last + 1);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const std::uint8_t>(digest, length));
}

}  // namespace

std::string UpdateCanonicalText(std::string_view version, std::string_view url,
                                std::string_view sha256, std::uint64_t size,
                                std::string_view published, std::string_view notes) {
  return fmt::format(
      "velkor-update 1\nversion {}\nurl {}\nsha256 {}\nsize {}\npublished {}\nnotes {}\n", version,
      url, sha256, size, published, notes);
}

std::optional<std::string> UpdateRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lowerEqual(k, name)) return v;
  }
  return std::nullopt;
}

// An Ed25519 key pair.
struct UpdateServer::Key {
  KeyPtr pkey;

  static base::Result<std::shared_ptr<const Key>> Generate() {
    KeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) return base::Failf("cannot make an Ed25519 key");
    return std::make_shared<const Key>(Key{std::move(pkey)});
  }

  static base::Result<std::shared_ptr<const Key>> FromPEM(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    KeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!pkey) return base::Failf("not a private key in PEM");
    if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
      return base::Failf("not an Ed25519 key");
    }
    return std::make_shared<const Key>(Key{std::move(pkey)});
  }

  std::string publicHex() const {
    std::uint8_t raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), raw, &length) != 1) return "";
    return base::hexEncode(std::span<const std::uint8_t>(raw, length));
  }

  std::string privatePEM() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return "";
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  }

  // Pure Ed25519 over the text itself; base64 of the 64 bytes.
  std::string sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    std::uint8_t signature[kEd25519SignatureSize];
    std::size_t length = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
      return "";
    }
    return base::base64Encode(std::span<const std::uint8_t>(signature, length));
  }
};

struct UpdateServer::Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

UpdateServer::UpdateServer(std::filesystem::path dir) : dir_(std::move(dir)) {}

UpdateServer::~UpdateServer() { stop(); }

std::string UpdateServer::base() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::string UpdateServer::publicKeyHex() const { return key_ ? key_->publicHex() : ""; }

std::string UpdateServer::privateKeyPEM() const { return key_ ? key_->privatePEM() : ""; }

std::filesystem::path UpdateServer::caPath() const { return dir_ / kCAFile; }

std::string UpdateServer::sign(std::string_view text) const { return key_ ? key_->sign(text) : ""; }

base::Status UpdateServer::start(int port) {
  if (server_) return base::Failf("the update stand-in is already running");

  const auto keyPath = dir_ / kKeyFile;
  std::error_code ec;
  if (std::filesystem::exists(keyPath, ec)) {
    auto pem = base::readFile(keyPath);
    if (!pem) return base::Fail(pem.error());
    auto key = Key::FromPEM(*pem);
    if (!key) return base::Failf("{}: {}", base::asText(keyPath), key.error().text());
    key_ = std::move(*key);
  } else {
    auto key = Key::Generate();
    if (!key) return base::Fail(key.error());
    key_ = std::move(*key);
  }
  auto other = Key::Generate();
  if (!other) return base::Fail(other.error());
  otherKey_ = std::move(*other);

  auto ca = wa::makeTestCA();
  if (!ca) return base::Fail(ca.error());
  caPEM_ = ca->caPEM;
  if (auto written = base::writeFileAtomic(caPath(), caPEM_); !written) return written;
  auto made = makeHTTPSServer({.certPEM = ca->certPEM, .keyPEM = ca->keyPEM},
                              "the update stand-in");
  if (!made) return base::Fail(made.error());
  std::unique_ptr<httplib::Server> server = std::move(*made);
  server->set_tcp_nodelay(true);

  // Every request but the statistics is kept before it is routed, so a client that has its
  // answer finds its request counted.
  server->set_pre_routing_handler([this](const httplib::Request& in, httplib::Response&) {
    if (in.path != kStatsPath) {
      UpdateRequest req{.method = in.method, .path = in.path, .target = in.target};
      for (const auto& [k, v] : in.headers) {
        if (!isPseudoHeader(k)) req.headers.emplace_back(k, v);
      }
      record(std::move(req));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto reply = [](httplib::Response& res, const Answer& a) {
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
  };
  server->Get(std::string(kLatestPath),
              [=, this](const httplib::Request&, httplib::Response& res) { reply(res, latest()); });
  server->Get(std::string(kStatsPath), [=, this](const httplib::Request&, httplib::Response& res) {
    reply(res, {.body = statsJSON()});
  });
  server->Get(".*", [=, this](const httplib::Request& in, httplib::Response& res) {
    reply(res, file(in.path));
  });

  int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                        : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return base::Failf("cannot listen on 127.0.0.1:{}", port);
  port_ = bound;
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + kStartWait;
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

void UpdateServer::stop() {
  if (!server_) return;
  // httplib's stop() only reaches a server whose accept loop already runs.
  auto until = std::chrono::steady_clock::now() + kStartWait;
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

UpdateServer::Answer UpdateServer::latest() const {
  auto fault = [](std::string text) {
    return Answer{.status = 500, .body = json{{"error", std::move(text)}}.dump()};
  };
  const auto latestPath = dir_ / kLatestFile;
  std::error_code ec;
  if (std::filesystem::exists(latestPath, ec)) {
    auto text = base::readFile(latestPath);
    if (!text) return fault(text.error().text());
    return {.body = std::move(*text)};
  }
  const auto releasePath = dir_ / kReleaseFile;
  if (!std::filesystem::exists(releasePath, ec)) {
    return {.status = 404, .body = R"({"error":"no release"})"};
  }
  auto text = base::readFile(releasePath);
  if (!text) return fault(text.error().text());
  json release = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!release.is_object()) return fault("release.json is not a JSON object");

  auto stringField = [&](const char* name) -> std::optional<std::string> {
    auto it = release.find(name);
    if (it == release.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto it = release.find("status"); it != release.end()) {
    if (!it->is_number_integer() || *it < 100 || *it > 599) {
      return fault("release.json: status is not an HTTP status");
    }
    const int status = it->get<int>();
    return {.status = status, .body = json{{"error", fmt::format("status {}", status)}}.dump()};
  }
  const auto version = stringField("version");
  if (!version) return fault("release.json: version is missing");
  const auto fileName = stringField("file");
  auto url = stringField("url");
  auto sha256 = stringField("sha256");
  std::optional<std::uint64_t> size;
  if (auto it = release.find("size"); it != release.end()) {
    if (!it->is_number_unsigned()) return fault("release.json: size is not a number");
    size = it->get<std::uint64_t>();
  }
  if (!url || !sha256 || !size) {
    if (!fileName || !servableName(*fileName)) {
      return fault("release.json: file is missing or not a plain file name");
    }
    if (!url) url = base() + "/" + *fileName;
    if (!sha256 || !size) {
      auto bytes = base::readFile(dir_ / base::pathFromUtf8(*fileName));
      if (!bytes) return fault(bytes.error().text());
      if (!sha256) sha256 = sha256Hex(*bytes);
      if (!size) size = bytes->size();
    }
  }
  const std::string published = stringField("published").value_or(nowRFC3339());
  const std::string notes = stringField("notes").value_or("");
  const std::string signing = stringField("signature").value_or("");
  if (!signing.empty() && signing != "none" && signing != "wrong-key" && signing != "tamper") {
    return fault("release.json: signature is none, wrong-key or tamper");
  }

  const std::string canonical =
      UpdateCanonicalText(*version, *url, *sha256, *size, published, notes);
  json description = {{"version", *version}, {"url", *url},        {"sha256", *sha256},
                      {"size", *size},       {"notes", notes},     {"published", published}};
  if (signing == "wrong-key") {
    description["signature"] = otherKey_->sign(canonical);
  } else if (signing != "none") {
    description["signature"] = key_->sign(canonical);
  }
  if (signing == "tamper") description["version"] = raisedVersion(*version);
  return {.body = description.dump(2)};
}

UpdateServer::Answer UpdateServer::file(std::string_view path) const {
  const Answer notFound{.status = 404, .body = R"({"error":"not found"})"};
  if (!path.starts_with('/')) return notFound;
  const std::string_view name = path.substr(1);
  if (!servableName(name)) return notFound;
  const auto target = dir_ / base::pathFromUtf8(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec))) {
    return notFound;
  }
  auto bytes = base::readFile(target);
  if (!bytes) return notFound;
  return {.body = std::move(*bytes), .contentType = "application/octet-stream"};
}

std::string UpdateServer::statsJSON() const {
  json stats = json::object();
  base::MutexLock lock(mu_);
  for (const auto& [path, n] : hits_) stats[path] = n;
  return stats.dump();
}

void UpdateServer::record(UpdateRequest req) {
  {
    base::MutexLock lock(mu_);
    ++hits_[req.path];
    requests_.push_back(std::move(req));
  }
  grew_.notify_all();
}

std::vector<UpdateRequest> UpdateServer::requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

std::size_t UpdateServer::hits(std::string_view path) const {
  base::MutexLock lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

bool UpdateServer::waitForHits(std::string_view path, std::size_t n,
                               base::Duration timeout) const {
  base::MutexLock lock(mu_);
  return grew_.wait_for(lock, timeout, [&] {
    mu_.assertHeld();
    auto it = hits_.find(path);
    return it != hits_.end() && it->second >= n;
  });
}

base::Status UpdateServer::setRelease(const json& release) {
  return base::writeFileAtomic(dir_ / kReleaseFile, release.dump(2));
}

base::Status UpdateServer::setLatest(std::string_view text) {
  return base::writeFileAtomic(dir_ / kLatestFile, text);
}

base::Status UpdateServer::clearLatest() {
  std::error_code ec;
  std::filesystem::remove(dir_ / kLatestFile, ec);
  if (ec) return base::Failf("cannot remove {}: {}", base::asText(dir_ / kLatestFile), ec.message());
  return {};
}

}  // namespace velkor::sim

// A stand-in for the maker's update server on 127.0.0.1, for tests and velkor-sim. Over https
// under its own certificate authority it serves, from one folder DIR:
//   GET /latest.json   built at each request from DIR/release.json and signed with the
//                      stand-in's Ed25519 key; DIR/latest.json instead, verbatim, when present;
//                      404 when neither is there
//   GET /<file>        DIR/<file>, a plain file name only (no "/", no "..", no hidden file, not
//                      the key file); 404 otherwise
//   GET /_stats        {"<path>": requests so far, ...}, not counted itself
// and keeps every request (path and headers) so a test can read back what the program sent.
//
// DIR/release.json names the release and the faults a test wants:
//   {"version": "1.2.1", "file": "velkor-whatsapp-1.2.1", "notes": "...",
//    "sha256": "...", "url": "...", "size": N, "published": "...",   served instead of the
//                                         real digest, base + "/" + file, the file's size, now
//    "signature": "none" | "wrong-key" | "tamper",   no signature / signed by another key /
//                                         signed, then the version served changed (its last
//                                         number raised by one)
//    "status": 500}                       that status instead of the description
// The signature covers the values as served (an overridden digest is signed like a real one):
// the canonical text of UpdateCanonicalText, base64 of the 64-byte signature.
//
// The key is fresh at each start, or the Ed25519 private key in DIR/update-key.pem (PEM, PKCS#8)
// when that file exists, so a test can restart the stand-in under the same key. The authority
// is fresh at each start; its certificate is written to DIR/.update-ca.pem for the client to
// trust.
//
// The server runs on its own threads from start() until stop() or destruction; every method is
// safe to call from any task while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace httplib {
class Server;
}

namespace velkor::sim {

// The text an update description's signature covers: the lines "velkor-update 1", "version V",
// "url U", "sha256 S", "size N", "published P", "notes T", each ending in "\n", values as
// they stand in the description.
std::string UpdateCanonicalText(std::string_view version, std::string_view url,
                                std::string_view sha256, std::uint64_t size,
                                std::string_view published, std::string_view notes);

// One request as the stand-in received it.
struct UpdateRequest {
  std::string method;
  std::string path;    // decoded, without the query: "/latest.json"
  std::string target;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, by name

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class UpdateServer {
 public:
  // Serves `dir`, which must exist while the server runs.
  explicit UpdateServer(std::filesystem::path dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Takes or makes the key, makes the authority and writes its certificate, then listens on
  // 127.0.0.1 at `port` (0: any free port). Fails on an unreadable or non-Ed25519 key file, a
  // folder it cannot write, or a port it cannot bind.
  base::Status start(int port = 0);
  // Stops serving and joins the threads. Idempotent; start() may follow.
  void stop();

  // After start():
  int port() const { return port_; }
  std::string base() const;          // "https://127.0.0.1:PORT"
  std::string publicKeyHex() const;  // the 32 raw bytes of the public key, lower-case hex
  // The private key as PEM: written to DIR/update-key.pem it keeps the key across a restart.
  std::string privateKeyPEM() const;
  const std::string& caPEM() const { return caPEM_; }
  std::filesystem::path caPath() const;
  const std::filesystem::path& dir() const { return dir_; }

  // Base64 of the stand-in's signature over `text`, for hand-made descriptions.
  std::string sign(std::string_view text) const;

  // --- what it serves ---

  // Writes DIR/release.json (atomically); it takes effect at the next request.
  base::Status setRelease(const nlohmann::ordered_json& release);
  // Writes DIR/latest.json, served byte for byte instead of the built description.
  base::Status setLatest(std::string_view text);
  // Removes DIR/latest.json, if any.
  base::Status clearLatest();

  // --- what it received ---

  std::vector<UpdateRequest> requests() const;
  // Requests for this decoded path since the first start.
  std::size_t hits(std::string_view path) const;
  // Waits until `path` was asked for at least `n` times or `timeout` passed; returns whether it
  // was.
  bool waitForHits(std::string_view path, std::size_t n, base::Duration timeout) const;

 private:
  struct Key;
  struct Answer;

  Answer latest() const;
  Answer file(std::string_view path) const;
  std::string statsJSON() const;
  void record(UpdateRequest req);

  const std::filesystem::path dir_;
  std::shared_ptr<const Key> key_;      // set by start(), fixed while serving
  std::shared_ptr<const Key> otherKey_;  // signs "wrong-key" descriptions
  std::string caPEM_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable base::Mutex mu_;
  mutable std::condition_variable_any grew_;  // requests_ grew
  std::vector<UpdateRequest> requests_ GUARDED_BY(mu_);
  std::map<std::string, std::size_t, std::less<>> hits_ GUARDED_BY(mu_);
};

}  // namespace velkor::sim

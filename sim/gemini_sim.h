// A stand-in for the Gemini REST API (v1beta) on 127.0.0.1, for tests and the demo. It serves
//   GET  {base}/models                       the model catalogue, with pageSize and pageToken
//   POST {base}/models/{model}:generateContent   answers taken from a script
// records every request so a test can read back exactly what the client sent, and answers the
// way the real service does (see shared/GEMINI.md): JSON answers in the parts' text, error
// envelopes, 429 with or without RetryInfo, blocked prompts, candidates without parts.
//
// It serves plain http, or https under a certificate the test made (useTLS), and tells how many
// connections carried the requests, so a test can see whether a client reuses its connection.
//
// The server runs on its own threads from start() until stop() or destruction; every method is
// safe to call from any task while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "sim/https_serving.h"

namespace httplib {
class Server;
}

namespace velkor::sim {

// One scripted answer to a generateContent call (or to the model list, see pushModelsReply).
struct GeminiReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Answer only to calls for this model; empty: any model.
  std::string model;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};

  // 200 with one candidate whose single text part is `answer` serialised.
  static GeminiReply Answer(const nlohmann::ordered_json& answer);
  // 200 with one candidate whose parts carry these texts, in order.
  static GeminiReply Parts(const std::vector<std::string>& texts);
  // 429 RESOURCE_EXHAUSTED; with a RetryInfo detail carrying `retryDelay` ("7s", "42.5s") when
  // given, without any RetryInfo otherwise.
  static GeminiReply RateLimited(std::optional<std::string> retryDelay);
  // The service's error envelope with the status name that goes with `status`.
  static GeminiReply Error(int status, std::string message);
  // 200 without candidates, with promptFeedback.blockReason (a blocked prompt).
  static GeminiReply Blocked();
  // 200 with one candidate whose content has no parts (an answer cut off).
  static GeminiReply NoParts();
  // 200 whose body is not JSON at all.
  static GeminiReply NotJSON();
  // Anything else, byte for byte.
  static GeminiReply Raw(int status, std::string body, std::string contentType = "text/plain");

  // Same reply, limited to one model / answered late.
  GeminiReply forModel(std::string name) &&;
  GeminiReply after(std::chrono::milliseconds wait) &&;
};

// Builds a reply from its JSON form (the script file of velkor-sim):
//   {"kind": "answer", "answer": {...}}      {"kind": "parts", "parts": ["..", ".."]}
//   {"kind": "rateLimited", "retryDelay": "7s"}   (retryDelay optional)
//   {"kind": "error", "status": 404, "message": "..."}
//   {"kind": "blocked"}  {"kind": "noParts"}  {"kind": "notJSON"}
//   {"kind": "raw", "status": 200, "body": "...", "contentType": "..."}
// each with optional "model" and "delayMs".
base::Result<GeminiReply> replyFromJSON(const nlohmann::ordered_json& j);

class GeminiSim;

// Applies a script (the JSON file velkor-sim reads) to a stand-in:
//   {"key": "K", "models": ["models/gemini-3.6-flash", {"name": "...", "methods": ["..."]}],
//    "default": reply, "replies": [reply, ...], "modelReplies": {"gemini-x": reply},
//    "modelsReplies": [reply, ...]}
// every key optional, each reply in the form replyFromJSON reads.
base::Status applyScript(GeminiSim& sim, const nlohmann::ordered_json& script);

struct GeminiModel {
  std::string name;  // as the service lists it, "models/gemini-3.6-flash"
  std::vector<std::string> methods = {"generateContent", "countTokens"};
};

// One request as the stand-in received it.
struct GeminiRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // without the query, "/v1beta/models/gemini-x:generateContent"
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name, not wire order
  std::string body;             // raw bytes
  nlohmann::ordered_json json;  // the body parsed (key order kept), or null when not JSON
  std::string model;            // for generateContent: the model named in the path
  int peerPort = 0;             // the client's port: one value per connection

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class GeminiSim {
 public:
  // `prefix` is the API's path prefix; the base URL is "http://127.0.0.1:PORT" + prefix.
  explicit GeminiSim(std::string prefix = "/v1beta");
  ~GeminiSim();
  GeminiSim(const GeminiSim&) = delete;
  GeminiSim& operator=(const GeminiSim&) = delete;

  // Listens on 127.0.0.1 at `port` (0: any free port) and serves on background threads.
  base::Status start(int port = 0);
  // Stops serving and joins the threads. Idempotent.
  void stop();

  // Before start(): serve https with `identity` instead of plain http.
  void useTLS(TLSIdentity identity);
  // Before start(): close a kept-alive connection once it sat idle this long (default 5 s).
  void setIdleTimeout(std::chrono::seconds idle);

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:PORT/v1beta", or https after useTLS

  // Connections that carried at least one request since start.
  std::size_t connections() const;

  // --- what it answers ---

  // The catalogue GET /models lists (default: empty). When not empty, generateContent for a
  // model outside it answers 404 NOT_FOUND unless a scripted reply matches the call.
  void setModels(std::vector<GeminiModel> models);
  // Requests must carry this key in x-goog-api-key: none gives 403 PERMISSION_DENIED, another
  // gives 400 INVALID_ARGUMENT (API_KEY_INVALID), as the real service does. Empty: any key.
  void setKey(std::string key);
  // Queued replies for generateContent, used once each: the first one whose model matches.
  void push(GeminiReply reply);
  // The reply for every call to `model` once the queue has none for it.
  void setModelReply(std::string model, GeminiReply reply);
  // The reply when nothing else applies (initially an "answer" with the reply "OK").
  void setDefault(GeminiReply reply);
  // Queued replies for GET /models, used once each before the catalogue is served.
  void pushModelsReply(GeminiReply reply);

  // --- what it received ---

  std::vector<GeminiRequest> requests() const;
  // Only the generateContent calls, in order.
  std::vector<GeminiRequest> generateRequests() const;
  void clearRequests();
  // Waits until at least `n` requests arrived or `timeout` passed; returns whether they did.
  bool waitForRequests(std::size_t n, base::Duration timeout) const;

 private:
  void handleModels(const GeminiRequest& req, int& status, std::string& body,
                    std::string& contentType);
  GeminiReply pickReply(const std::string& model);
  std::optional<GeminiReply> checkKey(const GeminiRequest& req) const;
  void record(GeminiRequest req);
  void sleepUnlessStopped(std::chrono::milliseconds d);

  const std::string prefix_;
  std::optional<TLSIdentity> tls_;
  std::optional<std::chrono::seconds> idleTimeout_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // requests_ grew or the server stops
  bool stopping_ = false;                       // guarded by mu_
  std::vector<GeminiModel> models_;             // guarded by mu_
  std::string key_;                             // guarded by mu_
  std::deque<GeminiReply> queue_;               // guarded by mu_
  std::deque<GeminiReply> modelsQueue_;         // guarded by mu_
  std::map<std::string, GeminiReply> perModel_;  // guarded by mu_
  GeminiReply default_;                         // guarded by mu_
  std::vector<GeminiRequest> requests_;         // guarded by mu_
  std::set<int> peers_;                         // guarded by mu_: every peerPort seen
};

}  // namespace velkor::sim

#include "sim/gemini_sim.h"

#include <algorithm>

#include <httplib.h>

#include "sim/https_serving.h"

namespace velkor::sim {

using json = nlohmann::ordered_json;

namespace {

constexpr int kDefaultPageSize = 50;
constexpr int kMaxPageSize = 1000;
constexpr std::string_view kPageTokenPrefix = "page-";
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr std::size_t kRequestsPerConnection = 10000;

// A code without a case, such as 502, becomes UNKNOWN, while the envelope still carries the number
// itself.
std::string statusName(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 429: return "RESOURCE_EXHAUSTED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
  }
}

// The service answers pretty-printed JSON.
std::string encode(const json& j) { return j.dump(2); }

// Null details leave the key out of the envelope altogether instead of writing "details": null.
json envelope(int status, std::string message, json details = nullptr) {
  json err = {{"code", status}, {"message", std::move(message)}, {"status", statusName(status)}};
  if (!details.is_null()) err["details"] = std::move(details);
  return json{{"error", std::move(err)}};
}

// Null candidates leave the key out, which is how Blocked() gets a body without it. The token
// counts are fixed (12 + 8 = 20) and don't follow the texts.
json answerBody(json candidates) {
  json body = json::object();
  if (!candidates.is_null()) body["candidates"] = std::move(candidates);
  body["usageMetadata"] = {
      {"promptTokenCount", 12}, {"candidatesTokenCount", 8}, {"totalTokenCount", 20}};
  body["modelVersion"] = "gemini-sim";
  body["responseId"] = "sim-response";
  return body;
}

// Ranges of different length compare unequal, so a prefix doesn't match. The casts matter because
// std::tolower is undefined for negative char values, which bytes above 127 can be.
bool lowerEqual(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// --- GeminiReply ---

GeminiReply GeminiReply::Answer(const json& answer) { return Parts({answer.dump()}); }

GeminiReply GeminiReply::Parts(const std::vector<std::string>& texts) {
  json parts = json::array();
  for (const auto& t : texts) parts.push_back({{"text", t}});
  json candidate = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}},
                    {"finishReason", "STOP"},
                    {"index", 0}};
  return GeminiReply{.status = 200, .body = encode(answerBody(json::array({candidate})))};
}

GeminiReply GeminiReply::RateLimited(std::optional<std::string> retryDelay) {
  json details = json::array();
  details.push_back({{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
                     {"violations",
                      json::array({{{"quotaMetric",
                                     "generativelanguage.googleapis.com/"
                                     "generate_content_free_tier_requests"},
                                    {"quotaId", "GenerateRequestsPerMinutePerProjectPerModel-FreeTier"},
                                    {"quotaValue", "15"}}})}});
  // Without a delay the details still hold the QuotaFailure entry, so a client has to cope with a
  // 429 that names a quota but no time to wait.
  if (retryDelay) {
    details.push_back(
        {{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", *retryDelay}});
  }
  return GeminiReply{
      .status = 429,
      .body = encode(envelope(429,
                              "You exceeded your current quota, please check your plan and "
                              "billing details.",
                              std::move(details)))};
}

GeminiReply GeminiReply::Error(int status, std::string message) {
  return GeminiReply{.status = status, .body = encode(envelope(status, std::move(message)))};
}

GeminiReply GeminiReply::Blocked() {
  json body = answerBody(nullptr);
  body["promptFeedback"] = {{"blockReason", "PROHIBITED_CONTENT"}};
  return GeminiReply{.status = 200, .body = encode(body)};
}

GeminiReply GeminiReply::NoParts() {
  json candidate = {{"content", {{"role", "model"}}}, {"finishReason", "MAX_TOKENS"}, {"index", 0}};
  return GeminiReply{.status = 200, .body = encode(answerBody(json::array({candidate})))};
}

GeminiReply GeminiReply::NotJSON() {
  return GeminiReply{.status = 200,
                     .body = "<html><body>upstream connect error</body></html>",
                     .contentType = "text/html"};
}

GeminiReply GeminiReply::Raw(int status, std::string body, std::string contentType) {
  return GeminiReply{.status = status, .body = std::move(body), .contentType = contentType};
}

// Callable on temporaries, so calls chain: Blocked().forModel("m").after(wait). A named reply must
// be passed through std::move first.
GeminiReply GeminiReply::forModel(std::string name) && {
  model = std::move(name);
  return std::move(*this);
}

GeminiReply GeminiReply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

// Missing optional fields take defaults through value(), while at() throws for required ones. That
// exception, like the one for a field of the wrong type, is caught below and becomes an error
// result, so bad input doesn't escape as a throw.
base::Result<GeminiReply> replyFromJSON(const json& j) {
  try {
    if (!j.is_object()) return base::Failf("a reply must be a JSON object");
    std::string kind = j.value("kind", "answer");
    GeminiReply r;
    if (kind == "answer") {
      r = GeminiReply::Answer(j.value("answer", json{{"reply", "OK"}, {"action", "answer"}}));
    } else if (kind == "parts") {
      r = GeminiReply::Parts(j.at("parts").get<std::vector<std::string>>());
    } else if (kind == "rateLimited") {
      std::optional<std::string> delay;
      if (j.contains("retryDelay")) delay = j.at("retryDelay").get<std::string>();
      r = GeminiReply::RateLimited(delay);
    } else if (kind == "error") {
      // The status is required here, whereas "raw" falls back to 200.
      r = GeminiReply::Error(j.at("status").get<int>(), j.value("message", std::string()));
    } else if (kind == "blocked") {
      r = GeminiReply::Blocked();
    } else if (kind == "noParts") {
      r = GeminiReply::NoParts();
    } else if (kind == "notJSON") {
      r = GeminiReply::NotJSON();
    } else if (kind == "raw") {
      r = GeminiReply::Raw(j.value("status", 200), j.value("body", std::string()),
                           j.value("contentType", std::string("text/plain")));
    } else {
      return base::Failf("unknown reply kind \"{}\"", kind);
    }
    // Set after the branches because each of them replaces r as a whole. This way both fields work
    // with every kind, for example {"kind": "blocked", "delayMs": 250}.
    r.model = j.value("model", std::string());
    r.delay = std::chrono::milliseconds(j.value("delayMs", 0));
    return r;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("bad reply: {}", e.what());
  }
}

base::Status applyScript(GeminiSim& sim, const json& script) {
  if (!script.is_object()) return base::Failf("the script must be a JSON object");
  // Adds the script key to the error, so the message tells which section held the bad reply.
  auto reply = [](const json& j, std::string_view where) -> base::Result<GeminiReply> {
    auto r = replyFromJSON(j);
    if (!r) return base::Fail(base::Error::Wrap(r.error(), where));
    return r;
  };
  try {
    if (script.contains("key")) sim.setKey(script.at("key").get<std::string>());
    if (script.contains("models")) {
      // Collected in full before setModels(), so a bad entry leaves the old catalogue untouched.
      std::vector<GeminiModel> models;
      for (const json& m : script.at("models")) {
        if (m.is_string()) {
          // A plain string keeps GeminiModel's default methods, as does an object without
          // "methods".
          models.push_back({.name = m.get<std::string>()});
        } else {
          GeminiModel model{.name = m.at("name").get<std::string>()};
          if (m.contains("methods")) model.methods = m.at("methods").get<std::vector<std::string>>();
          models.push_back(std::move(model));
        }
      }
      sim.setModels(std::move(models));
    }
    if (script.contains("default")) {
      auto r = reply(script.at("default"), "default");
      if (!r) return base::Fail(r.error());
      sim.setDefault(std::move(*r));
    }
    if (script.contains("replies")) {
      for (const json& j : script.at("replies")) {
        auto r = reply(j, "replies");
        if (!r) return base::Fail(r.error());
        sim.push(std::move(*r));
      }
    }
    if (script.contains("modelReplies")) {
      for (const auto& [model, j] : script.at("modelReplies").items()) {
        auto r = reply(j, "modelReplies");
        if (!r) return base::Fail(r.error());
        // The key of the object decides which model gets the reply; a "model" field inside the
        // reply isn't consulted for this lookup.
        sim.setModelReply(model, std::move(*r));
      }
    }
    if (script.contains("modelsReplies")) {
      for (const json& j : script.at("modelsReplies")) {
        auto r = reply(j, "modelsReplies");
        if (!r) return base::Fail(r.error());
        sim.pushModelsReply(std::move(*r));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("bad script: {}", e.what());
  }
  return {};
}

std::optional<std::string> GeminiRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lowerEqual(k, name)) return v;
  return std::nullopt;
}

// --- GeminiSim ---

GeminiSim::GeminiSim(std::string prefix)
    : prefix_(std::move(prefix)),
      default_(GeminiReply::Answer({{"reply", "OK"}, {"action", "answer"}})) {}

// Joins the server thread, since destroying a std::thread that is still joinable ends the process.
GeminiSim::~GeminiSim() { stop(); }

std::string GeminiSim::base() const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, prefix_);
}

void GeminiSim::useTLS(TLSIdentity identity) { tls_ = std::move(identity); }

void GeminiSim::setIdleTimeout(std::chrono::seconds idle) { idleTimeout_ = idle; }

std::size_t GeminiSim::connections() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

base::Status GeminiSim::start(int port) {
  if (server_) return base::Failf("the Gemini stand-in is already running");
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    peers_.clear();
  }
  std::unique_ptr<httplib::Server> server;
  if (tls_) {
    auto tlsServer = makeHTTPSServer(*tls_, "the Gemini stand-in");
    if (!tlsServer) return base::Fail(tlsServer.error());
    server = std::move(*tlsServer);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Without it a short answer written in two pieces waits out the client's delayed ACK (40 ms).
  server->set_tcp_nodelay(true);
  // The service lets a kept-alive connection carry many requests (the library would close it
  // after five).
  server->set_keep_alive_max_count(kRequestsPerConnection);
  if (idleTimeout_) server->set_keep_alive_timeout(time_t(idleTimeout_->count()));

  auto toRequest = [](const httplib::Request& in) {
    GeminiRequest req;
    req.method = in.method;
    req.path = in.path;
    for (const auto& [k, v] : in.params) req.query.emplace(k, v);
    for (const auto& [k, v] : in.headers)
      if (!isPseudoHeader(k)) req.headers.emplace_back(k, v);
    req.body = in.body;
    req.peerPort = in.remote_port;
    req.json = json::parse(in.body, nullptr, /*allow_exceptions=*/false);
    if (req.json.is_discarded()) req.json = nullptr;
    return req;
  };
  auto reply = [](httplib::Response& res, const GeminiReply& r) {
    res.status = r.status;
    res.set_content(r.body, r.contentType.c_str());
  };

  server->Get(prefix_ + "/models", [=, this](const httplib::Request& in, httplib::Response& res) {
    GeminiRequest req = toRequest(in);
    record(req);
    if (auto refused = checkKey(req)) return reply(res, *refused);
    std::optional<GeminiReply> scripted;
    {
      std::lock_guard lock(mu_);
      if (!modelsQueue_.empty()) {
        scripted = std::move(modelsQueue_.front());
        modelsQueue_.pop_front();
      }
    }
    if (scripted) {
      sleepUnlessStopped(scripted->delay);
      return reply(res, *scripted);
    }
    GeminiReply listed;
    handleModels(req, listed.status, listed.body, listed.contentType);
    reply(res, listed);
  });

  server->Post(prefix_ + R"(/models/([^/]+):generateContent)",
               [=, this](const httplib::Request& in, httplib::Response& res) {
                 GeminiRequest req = toRequest(in);
                 req.model = in.matches[1];
                 record(req);
                 if (auto refused = checkKey(req)) return reply(res, *refused);
                 if (req.json.is_null()) {
                   return reply(res, GeminiReply::Error(400, "Invalid JSON payload received."));
                 }
                 GeminiReply r = pickReply(req.model);
                 sleepUnlessStopped(r.delay);
                 reply(res, r);
               });

  // Anything else is what the service says about unknown paths.
  auto unknown = [=, this](const httplib::Request& in, httplib::Response& res) {
    record(toRequest(in));
    reply(res, GeminiReply::Error(404, "Requested entity was not found."));
  };
  server->Get(".*", unknown);
  server->Post(".*", unknown);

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

void GeminiSim::stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mu_);
    // Set and announced before the server is stopped, so handlers sitting out a long delay wake up
    // and the join doesn't have to wait for them.
    stopping_ = true;
  }
  cv_.notify_all();
  // httplib's stop() only reaches a server whose accept loop already runs.
  auto until = std::chrono::steady_clock::now() + kStartWait;
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// Pages through the catalogue with the offset written into the token. With three models and
// pageSize=2, the first call lists 0 and 1 and returns "page-2"; the second starts at 2, ends at
// min(3, 4) = 3 and returns no token.
void GeminiSim::handleModels(const GeminiRequest& req, int& status, std::string& body,
                             std::string& contentType) {
  contentType = "application/json";
  int pageSize = kDefaultPageSize;
  if (auto it = req.query.find("pageSize"); it != req.query.end()) {
    try {
      pageSize = std::stoi(it->second);
    } catch (const std::exception&) {
      // Sends text that isn't a number, or one too large for int, down the same 400 path as a
      // negative size.
      pageSize = -1;
    }
    if (pageSize < 0) {
      status = 400;
      body = encode(envelope(400, "Invalid value for pageSize."));
      return;
    }
    if (pageSize == 0) pageSize = kDefaultPageSize;
    // Oversized requests are cut down, not refused: 5000 becomes 1000.
    pageSize = std::min(pageSize, kMaxPageSize);
  }
  std::size_t offset = 0;
  if (auto it = req.query.find("pageToken"); it != req.query.end() && !it->second.empty()) {
    std::string_view token = it->second;
    bool ok = token.starts_with(kPageTokenPrefix);
    if (ok) {
      try {
        offset = std::stoul(std::string(token.substr(kPageTokenPrefix.size())));
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) {
      status = 400;
      body = encode(envelope(400, "Invalid page token."));
      return;
    }
  }
  // Works on a copy, so the JSON is built without holding the lock.
  std::vector<GeminiModel> models;
  {
    std::lock_guard lock(mu_);
    models = models_;
  }
  json list = json::array();
  std::size_t end = std::min(models.size(), offset + std::size_t(pageSize));
  // A token beyond the end gives an empty list, not an error: offset 10 with three models makes
  // end 3, and the loop doesn't run.
  for (std::size_t i = offset; i < end; ++i) {
    const GeminiModel& m = models[i];
    std::string id = m.name.starts_with("models/") ? m.name.substr(7) : m.name;
    list.push_back({{"name", m.name},
                    {"version", "001"},
                    {"displayName", id},
                    {"inputTokenLimit", 1048576},
                    {"outputTokenLimit", 65536},
                    {"supportedGenerationMethods", m.methods}});
  }
  json out = {{"models", std::move(list)}};
  if (end < models.size()) out["nextPageToken"] = fmt::format("{}{}", kPageTokenPrefix, end);
  status = 200;
  body = encode(out);
}

// Tries the queue, then the model's standing reply, then the catalogue's 404, then the default.
// The catalogue comes after the scripted replies so that a test can script a model that isn't
// listed.
GeminiReply GeminiSim::pickReply(const std::string& model) {
  std::lock_guard lock(mu_);
  // Replies for other models are skipped and stay queued. With one reply for A followed by one for
  // any model, a call for B takes the second, and a later call for A still gets the first.
  auto it = std::ranges::find_if(
      queue_, [&](const GeminiReply& r) { return r.model.empty() || r.model == model; });
  if (it != queue_.end()) {
    GeminiReply r = std::move(*it);
    queue_.erase(it);
    return r;
  }
  if (auto m = perModel_.find(model); m != perModel_.end()) return m->second;
  if (!models_.empty()) {
    bool listed = std::ranges::any_of(models_, [&](const GeminiModel& m) {
      // The path gives the bare name while the catalogue usually has the "models/" form, so either
      // spelling counts as listed.
      return m.name == model || m.name == "models/" + model;
    });
    if (!listed) {
      return GeminiReply::Error(
          404, fmt::format("models/{} is not found for API version v1beta, or is not supported "
                           "for generateContent. Call ListModels to see the list of available "
                           "models and their supported methods.",
                           model));
    }
  }
  return default_;
}

// Returns the refusal to send, or nothing when the request may go on. A missing header and an
// empty one are treated alike.
std::optional<GeminiReply> GeminiSim::checkKey(const GeminiRequest& req) const {
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = key_;
  }
  if (key.empty()) return std::nullopt;
  auto given = req.header("x-goog-api-key");
  if (!given || given->empty()) {
    return GeminiReply::Error(
        403, "Method doesn't allow unregistered callers (callers without established identity). "
             "Please use API Key or other form of API consumer identity to call this API.");
  }
  if (*given != key) {
    GeminiReply r = GeminiReply::Error(400, "API key not valid. Please pass a valid API key.");
    return r;
  }
  return std::nullopt;
}

void GeminiSim::record(GeminiRequest req) {
  {
    std::lock_guard lock(mu_);
    peers_.insert(req.peerPort);
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
}

void GeminiSim::sleepUnlessStopped(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  std::unique_lock lock(mu_);
  // The predicate looks at stopping_ alone, so a newly recorded request wakes the wait without
  // cutting the delay short.
  cv_.wait_for(lock, d, [this] { return stopping_; });
}

void GeminiSim::setModels(std::vector<GeminiModel> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}

void GeminiSim::setKey(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

void GeminiSim::push(GeminiReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void GeminiSim::setModelReply(std::string model, GeminiReply reply) {
  std::lock_guard lock(mu_);
  perModel_.insert_or_assign(std::move(model), std::move(reply));
}

void GeminiSim::setDefault(GeminiReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

void GeminiSim::pushModelsReply(GeminiReply reply) {
  std::lock_guard lock(mu_);
  modelsQueue_.push_back(std::move(reply));
}

// Returns a copy, which stays valid while the server threads append more.
std::vector<GeminiRequest> GeminiSim::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<GeminiRequest> GeminiSim::generateRequests() const {
  std::lock_guard lock(mu_);
  std::vector<GeminiRequest> out;
  for (const auto& r : requests_)
    if (!r.model.empty()) out.push_back(r);
  return out;
}

void GeminiSim::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// A request counts once it is recorded, which happens before its reply is sent. stop() also ends
// the wait, so the count is checked again and a stopped server with too few requests gives false.
bool GeminiSim::waitForRequests(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n || stopping_; }) &&
         requests_.size() >= n;
}

}  // namespace velkor::sim

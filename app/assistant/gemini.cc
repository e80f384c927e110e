#include "app/assistant/gemini.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/assistant/prompt.h"
#include "base/json_file.h"

namespace velkor {

using json = nlohmann::ordered_json;

const base::Error kErrNoAnswer = base::Error::Sentinel("Gemini returned no answer (possibly blocked)");
const base::Error kErrNoUsableModel = base::Error::Sentinel("no usable Gemini model on this key");
const base::Error kErrRequestTooLarge = base::Error::Sentinel("Gemini request too large");

namespace {

constexpr std::size_t kModelPageSize = 200;
constexpr std::string_view kModelPrefix = "models/";
constexpr std::string_view kGenerateMethod = "generateContent";
// Models worth trying first, best first.
constexpr std::array<std::string_view, 4> kPreferredModels = {
    "gemini-3.5-flash-lite", "gemini-3.6-flash", "gemini-3.1-flash-lite", "gemini-2.5-flash-lite"};
// A model whose name contains one of these is no chat model for us.
constexpr std::array<std::string_view, 9> kExcludedWords = {
    "image", "tts", "live", "audio", "preview", "exp", "transcribe", "embedding", "omni"};

constexpr auto kDefaultRetryWait = std::chrono::seconds(60);
// Also raises a shorter delay given by the service: 3 seconds become 15.
constexpr auto kMinRetryWait = std::chrono::seconds(15);

constexpr double kTemperature = 0.4;
// An answer cut off at this length is incomplete JSON, so Answer reports it as a decoding error
// instead of passing on half a reply.
constexpr int kMaxOutputTokens = 2048;

constexpr std::string_view kKeyLimitedHead = "بلغ هذا المفتاح حدّ ";
constexpr std::string_view kKeyLimitedTail = " مؤقتًا. أعد المحاولة بعد دقيقة.";
constexpr std::string_view kKeyRejectedHead = "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من ";
constexpr std::string_view kKeyRejectedTail = ".";
constexpr std::string_view kKeyUnreachableHead = "تعذّر الاتصال بـ ";
constexpr std::string_view kKeyUnreachableTail = ". تحقق من الإنترنت وأعد المحاولة.";

// --- reading the service's JSON the way our records read it: a missing or null key leaves the
// field empty, a value of another type is a decoding error. ---

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The member `key` of the object `obj`, or null when absent or null.
const json* member(const json& obj, std::string_view key) {
  // The result points into obj and must not outlive it. Treating absent and null alike lets
  // callers chain member, objectAt and arrayAt without a check at every step.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const json* objectAt(const json* v, std::string_view what) {
  // Null passes through untouched, as it stands for a missing value; a present value of the wrong
  // type throws.
  if (v != nullptr && !v->is_object())
    throw DecodeError(fmt::format("{}: expected an object, got {}", what, v->type_name()));
  return v;
}

const json* arrayAt(const json* v, std::string_view what) {
  if (v != nullptr && !v->is_array())
    throw DecodeError(fmt::format("{}: expected an array, got {}", what, v->type_name()));
  return v;
}

std::string stringAt(const json* v, std::string_view what) {
  if (v == nullptr) return {};
  // There is no conversion: a phone number written as 555 instead of "555" makes the whole answer
  // fail with "order.phone: expected a string, got number".
  if (!v->is_string())
    throw DecodeError(fmt::format("{}: expected a string, got {}", what, v->type_name()));
  return v->get<std::string>();
}

// Parses `text` as JSON; the message of a syntax error without the library's tag.
base::Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // The tag looks like "[json.exception.parse_error.101] ", and the text after it is what gets
    // reported.
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != what.npos) what.remove_prefix(end + 2);
    }
    return base::Failf("{}", what);
  }
}

// Decodes {"candidates": [{"content": {"parts": [{"text": text}]}}]} into the candidates'
// joined part texts.
std::vector<std::string> candidateTexts(const json& root) {
  std::vector<std::string> out;
  if (root.is_null()) return out;
  objectAt(&root, "response");
  const json* candidates = arrayAt(member(root, "candidates"), "candidates");
  if (candidates == nullptr) return out;
  for (const json& c : *candidates) {
    std::string joined;
    if (objectAt(c.is_null() ? nullptr : &c, "candidate") != nullptr) {
      const json* content = objectAt(member(c, "content"), "candidate.content");
      const json* parts =
          content ? arrayAt(member(*content, "parts"), "candidate.content.parts") : nullptr;
      if (parts != nullptr) {
        // The service may split one text over several parts, so they are joined in order without a
        // separator. Parts without text add nothing.
        for (const json& p : *parts) {
          if (objectAt(p.is_null() ? nullptr : &p, "part") == nullptr) continue;
          joined += stringAt(member(p, "text"), "part.text");
        }
      }
    }
    // A candidate without content still gets its entry, an empty string. An empty list thus means
    // no candidates at all, and the first entry belongs to the first candidate.
    out.push_back(std::move(joined));
  }
  return out;
}

// Missing fields stay empty and a null answer gives an empty record. Blank replies and unknown
// actions are not refused here; the caller has to judge them.
AgentAnswer decodeAnswer(const json& j) {
  AgentAnswer a;
  if (j.is_null()) return a;
  objectAt(&j, "answer");
  a.Reply = stringAt(member(j, "reply"), "reply");
  a.Action = stringAt(member(j, "action"), "action");
  a.Reason = stringAt(member(j, "reason"), "reason");
  if (const json* o = objectAt(member(j, "order"), "order")) {
    a.Order.Customer = stringAt(member(*o, "customer"), "order.customer");
    a.Order.Phone = stringAt(member(*o, "phone"), "order.phone");
    a.Order.Address = stringAt(member(*o, "address"), "order.address");
    a.Order.Items = stringAt(member(*o, "items"), "order.items");
    a.Order.Notes = stringAt(member(*o, "notes"), "order.notes");
  }
  return a;
}

// The whole seconds of the first `"retryDelay":<white space>"<digits>[.<digits>]s"` in `body`,
// as the regular expression "retryDelay":\s*"(\d+)(?:\.\d+)?s" would find them. Written out by
// hand: the body is untrusted and up to 4 MiB, and a backtracking engine recurses per
// character. Seconds that do not fit saturate.
std::optional<std::int64_t> retryDelaySeconds(std::string_view body) {
  constexpr std::string_view kKey = "\"retryDelay\":";
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // A match that breaks the pattern does not end the search: each "continue" looks for the next
  // key after this one. For "retryDelay": "42.5s" the loop reads 42, skips ".5", finds the closing
  // s" and returns 42.
  for (std::size_t at = body.find(kKey); at != body.npos; at = body.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                               body[i] == '\f' || body[i] == '\r'))
      ++i;
    if (i >= body.size() || body[i] != '"') continue;
    ++i;
    std::size_t digits = i;
    std::int64_t seconds = 0;
    // Keeps the number small enough to be expressed in nanoseconds in 64 bits, and also keeps
    // seconds * 10 from overflowing in the next round.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    while (i < body.size() && isDigit(body[i])) {
      seconds = std::min(kMax, seconds * 10 + (body[i] - '0'));
      ++i;
    }
    if (i == digits) continue;
    if (i < body.size() && body[i] == '.') {
      std::size_t fraction = ++i;
      while (i < body.size() && isDigit(body[i])) ++i;
      // A point needs at least one digit after it, so "42.s" is no match.
      if (i == fraction) continue;
    }
    // Both the unit and the closing quote are required; "42ms" stops at the m and is passed over.
    if (i + 1 < body.size() && body[i] == 's' && body[i + 1] == '"') return seconds;
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != text.npos; }

}  // namespace

Gemini::Gemini(std::string base, std::string key, std::string model)
    : Base(std::move(base)), Key(std::move(key)), Model(std::move(model)), Client(kGeminiTimeout) {}

Gemini::Gemini(std::string base, std::string key, std::string model, base::HTTPClient client)
    : Base(std::move(base)),
      Key(std::move(key)),
      Model(std::move(model)),
      Client(std::move(client)) {}

// Maps a failed response to RateLimited for 429 and to HTTPError for other statuses. The wait is
// the body's delay, 60 seconds if none is found, and at least 15: a delay of 42.5s gives 42
// seconds.
base::Error geminiError(int status, std::string_view body) {
  if (status == 429) {
    base::Duration wait = kDefaultRetryWait;
    if (auto seconds = retryDelaySeconds(body)) wait = std::chrono::seconds(*seconds);
    wait = std::max<base::Duration>(wait, kMinRetryWait);
    return base::Error::Typed(RateLimited{std::string(kGeminiService), wait});
  }
  std::string message;
  // The message is optional. Types are tested by hand rather than through objectAt and stringAt,
  // because callers run this outside a try block and a malformed error body must not throw or hide
  // the status.
  if (auto j = parse(body); j && j->is_object()) {
    const json* err = member(*j, "error");
    if (err != nullptr && err->is_object()) {
      const json* m = member(*err, "message");
      if (m != nullptr && m->is_string()) message = m->get<std::string>();
    }
  }
  return base::Error::Typed(HTTPError{status, "", std::move(message)});
}

base::Result<std::string> Gemini::post(const base::Context& ctx, std::string_view model,
                                       const json& body) const {
  std::string encoded = base::encodeJSON(body, -1);
  if (encoded.size() > kMaxRequestBytes) return base::Fail(kErrRequestTooLarge);
  base::HTTPRequest request{
      .method = "POST",
      .url = fmt::format("{}/models/{}:{}", Base, model, kGenerateMethod),
      .headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", Key}},
      .body = std::move(encoded),
      .maxBody = kGeminiMaxResponse,
  };
  auto response = Client.Do(ctx, request);
  if (!response) return base::Fail(response.error());
  // A read error just ends the body (response->readError is not looked at).
  if (response->status < 300) return std::move(response->body);
  return base::Fail(geminiError(response->status, response->body));
}

// Returns the names in the service's order, keeping models that contain "flash", support
// generateContent and contain none of the excluded words. An entry that is null is skipped, but
// one with a field of the wrong type fails the whole list.
base::Result<std::vector<std::string>> Gemini::listModels(const base::Context& ctx) const {
  base::HTTPRequest request{
      .method = "GET",
      .url = fmt::format("{}/models?pageSize={}", Base, kModelPageSize),
      .headers = {{"x-goog-api-key", Key}},
      .maxBody = kGeminiMaxResponse,
  };
  auto response = Client.Do(ctx, request);
  if (!response) return base::Fail(response.error());
  if (response->status > 299) return base::Fail(geminiError(response->status, response->body));

  auto root = parse(response->body);
  if (!root) return base::Fail(base::Error::Wrap(root.error(), "cannot decode Gemini model list"));
  std::vector<std::string> names;
  try {
    if (root->is_null()) return names;
    objectAt(&*root, "model list");
    const json* models = arrayAt(member(*root, "models"), "models");
    if (models == nullptr) return names;
    for (const json& m : *models) {
      if (objectAt(m.is_null() ? nullptr : &m, "model") == nullptr) continue;
      std::string name = stringAt(member(m, "name"), "model.name");
      bool generates = false;
      if (const json* methods = arrayAt(member(m, "supportedGenerationMethods"),
                                        "model.supportedGenerationMethods")) {
        for (const json& method : *methods) {
          if (stringAt(method.is_null() ? nullptr : &method, "model.supportedGenerationMethods") ==
              kGenerateMethod)
            generates = true;
        }
      }
      // post puts "/models/" in the address itself, so "models/gemini-3.7-flash" must be kept as
      // "gemini-3.7-flash". The preferred names are written without the prefix as well.
      if (name.starts_with(kModelPrefix)) name.erase(0, kModelPrefix.size());
      bool excluded = std::ranges::any_of(kExcludedWords, [&](auto w) { return contains(name, w); });
      if (contains(name, "flash") && generates && !excluded) names.push_back(std::move(name));
    }
  } catch (const DecodeError& e) {
    return base::Failf("cannot decode Gemini model list: {}", e.what());
  }
  return names;
}

// Tries the listed models one by one with a tiny real request and returns the first that answers,
// since being listed does not prove that this key may use a model. Each probe is a request of its
// own on the key, so the order matters: preferred names first, then the rest as listed.
base::Result<std::string> Gemini::PickModel(const base::Context& ctx) const {
  auto listed = listModels(ctx);
  if (!listed) return base::Fail(listed.error());

  std::vector<std::string> candidates;
  for (std::string_view preferred : kPreferredModels) {
    if (std::ranges::find(*listed, preferred) != listed->end())
      candidates.emplace_back(preferred);
  }
  for (const std::string& name : *listed) {
    // The check keeps a preferred model from being probed a second time.
    if (std::ranges::find(candidates, name) == candidates.end()) candidates.push_back(name);
  }

  const json probe = {{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", "ping"}}})}}})}};
  std::optional<base::Error> last;
  for (const std::string& candidate : candidates) {
    auto answered = post(ctx, candidate, probe);
    // Success of the request is enough; the text that came back is not looked at.
    if (answered) return candidate;
    last = answered.error();
    if (ctx.done()) break;  // every further probe would fail the same way
  }
  return base::Fail(last.value_or(kErrNoUsableModel));
}

json jsonParts(const std::vector<Part>& parts) {
  json out = json::array();
  for (const Part& p : parts) {
    // Data takes precedence: a part that has both data and text sends the data alone. A part with
    // neither is left out.
    if (!p.Data.empty()) {
      out.push_back({{"inline_data", {{"mime_type", p.Mime}, {"data", base::base64Encode(p.Data)}}}});
    } else if (!p.Text.empty()) {
      out.push_back({{"text", p.Text}});
    }
  }
  return out;
}

json fitContents(const std::vector<Turn>& turns, std::size_t budget) {
  // Sizes are those of the encoded pieces, plus a comma between any two of a list.
  auto encodedSize = [](const json& j) { return base::encodeJSON(j, -1).size(); };
  auto dataSize = [&](const Part& p) {
    return encodedSize({{"inline_data", {{"mime_type", p.Mime}, {"data", ""}}}}) +
           (p.Data.size() + 2) / 3 * 4;
  };
  std::size_t used = encodedSize(json::array());
  std::vector<json> newestFirst;
  bool full = false;
  for (auto turn = turns.rbegin(); turn != turns.rend() && !full; ++turn) {
    const json shell = {{"role", turn->Customer ? "user" : "model"}, {"parts", json::array()}};
    const std::size_t shellSize = encodedSize(shell) + (newestFirst.empty() ? 0 : 1);
    std::vector<json> parts;  // newest first
    std::size_t partsSize = 0;
    for (auto p = turn->Parts.rbegin(); p != turn->Parts.rend(); ++p) {
      const std::size_t opened = parts.empty() ? shellSize : 1;
      if (!p->Data.empty() && used + partsSize + opened + dataSize(*p) <= budget) {
        partsSize += opened + dataSize(*p);
        parts.push_back({{"inline_data",
                          {{"mime_type", p->Mime}, {"data", base::base64Encode(p->Data)}}}});
        continue;
      }
      if (p->Text.empty()) continue;
      json text = {{"text", p->Text}};
      const std::size_t size = opened + encodedSize(text);
      if (used + partsSize + size > budget) {
        full = true;
        break;
      }
      partsSize += size;
      parts.push_back(std::move(text));
    }
    if (parts.empty()) continue;
    used += partsSize;
    json one = shell;
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) one["parts"].push_back(std::move(*p));
    newestFirst.push_back(std::move(one));
  }
  json contents = json::array();
  for (auto t = newestFirst.rbegin(); t != newestFirst.rend(); ++t) contents.push_back(std::move(*t));
  return contents;
}

base::Result<AgentAnswer> Gemini::Answer(const base::Context& ctx, std::string_view platform,
                                         const std::vector<Turn>& turns,
                                         const StoreInfo& store) const {
  json body = json::object();
  body["systemInstruction"] = {{"parts", json::array({{{"text", systemPrompt(platform, store)}}})}};
  body["contents"] = json::array();
  body["generationConfig"] = {{"temperature", kTemperature},
                              {"maxOutputTokens", kMaxOutputTokens},
                              {"responseMimeType", "application/json"},
                              {"responseSchema", answerSchema()}};
  // The contents get what the rest of the request leaves of the ceiling ("[]" is counted there).
  const std::size_t rest = base::encodeJSON(body, -1).size() - 2;
  body["contents"] = fitContents(turns, rest < kMaxRequestBytes ? kMaxRequestBytes - rest : 0);

  auto answered = post(ctx, Model, body);
  if (!answered) return base::Fail(answered.error());

  auto root = parse(*answered);
  if (!root) return base::Fail(base::Error::Wrap(root.error(), "cannot decode Gemini response"));
  std::vector<std::string> texts;
  try {
    texts = candidateTexts(*root);
  } catch (const DecodeError& e) {
    return base::Failf("cannot decode Gemini response: {}", e.what());
  }
  if (texts.empty()) return base::Fail(kErrNoAnswer);

  auto decoded = parse(texts.front());
  if (decoded) {
    try {
      return decodeAnswer(*decoded);
    } catch (const DecodeError& e) {
      decoded = base::Failf("{}", e.what());
    }
  }
  return base::Fail(base::Wrapf(decoded.error(), "Gemini answer is not valid JSON: {}", decoded.error()));
}

// Decides what a failure calls for. Errors without an HTTP status, 5xx, 409 and 422 may pass by
// themselves and are transient; 404 means another model is needed, 400 may be cured by leaving out
// media, and the other 4xx, such as 401 and 403, are rejections. 429 is caught first, as
// geminiError turns it into RateLimited.
GeminiFailure classifyFailure(const base::Error& err) {
  if (base::As<RateLimited>(err) != nullptr) return GeminiFailure::kRateLimited;
  const HTTPError* h = base::As<HTTPError>(err);
  if (h == nullptr || h->Status < 400 || h->Status > 499 || h->Status == 409 || h->Status == 422)
    return GeminiFailure::kTransient;
  if (h->Status == 404) return GeminiFailure::kModelGone;
  if (h->Status == 400) return GeminiFailure::kBadRequest;
  return GeminiFailure::kRejected;
}

// Chooses the sentence shown to the owner about a key. Any 4xx other than the rate limit counts as
// a wrong key, including 404, while 5xx and connection errors are reported as the service being
// out of reach.
std::string keyProblem(std::string_view service, const base::Error& err) {
  if (base::As<RateLimited>(err) != nullptr) {
    return fmt::format("{}{}{}", kKeyLimitedHead, service, kKeyLimitedTail);
  }
  if (const HTTPError* h = base::As<HTTPError>(err); h && h->Status >= 400 && h->Status <= 499) {
    return fmt::format("{}{}{}", kKeyRejectedHead, service, kKeyRejectedTail);
  }
  return fmt::format("{}{}{}", kKeyUnreachableHead, service, kKeyUnreachableTail);
}

}  // namespace velkor

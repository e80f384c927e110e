// The Gemini REST client: one call that sends a conversation and decodes the
// structured answer, one that lists the models a key may use and picks one, and the mapping of
// the service's failures to the two error types the rest of the program reacts to.
//
// Failures, and what the assistant does with them:
//   429                      RateLimited (wait >= 15 s)        stop passes until the wait is over
//   404                      HTTPError                          pick a model again, retry once
//   400                      HTTPError                          retry once without media
//   other 4xx but 409, 422   HTTPError (401/403: rejected key)  hand the chat to the owner
//   409, 422, 5xx, network,  HTTPError / the transport error    count a failure on the message
//   time-out
//   no candidate             kErrNoAnswer                       as the previous row
//   answer not JSON          "Gemini answer is not valid JSON: %w"   as the previous row
// classifyFailure names the row of an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/service_errors.h"
#include "app/core/state.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"

namespace velkor {

inline constexpr base::Duration kGeminiTimeout = std::chrono::seconds(60);
inline constexpr std::size_t kGeminiMaxResponse = std::size_t(4) << 20;  // 4 MiB
inline constexpr std::string_view kGeminiService = "Gemini";
// The most one generateContent request weighs, encoded: room for a full-size photo (8 MiB,
// 10.7 MiB in Base64) with the conversation's text and the system prompt, under the 20 MB of
// inline data the API took before 2026 and a sixth of the 100 MB it takes since.
inline constexpr std::size_t kMaxRequestBytes = std::size_t(16) << 20;  // 16 MiB

// "Gemini returned no answer (possibly blocked)": HTTP 200 without any candidate.
extern const base::Error kErrNoAnswer;
// "no usable Gemini model on this key": the model list offered no candidate at all.
extern const base::Error kErrNoUsableModel;
// "Gemini request too large": a request body over kMaxRequestBytes, never sent.
extern const base::Error kErrRequestTooLarge;

// One piece of a turn: text, or data with its media type. A part with data may carry text as
// well: what the model is told instead when the request has no room for the data.
struct Part {
  std::string Text;
  std::string Mime;  // media type of Data
  base::Bytes Data;
};

// One turn of the conversation given to the model.
struct Turn {
  bool Customer = false;  // the customer's side; false for the business's
  std::vector<Part> Parts;
};

struct OrderDraft {
  std::string Customer;
  std::string Phone;
  std::string Address;
  std::string Items;
  std::string Notes;

  bool operator==(const OrderDraft&) const = default;
};

// The model's decoded answer. Any field may be empty.
struct AgentAnswer {
  std::string Reply;
  std::string Action;  // "answer", "handoff" or "order"
  std::string Reason;
  OrderDraft Order;

  bool operator==(const AgentAnswer&) const = default;
};

// One Gemini client, built per use from a copy of the settings. Its fields are its own; its
// HTTP client may be a copy shared with other Gemini values, which is safe from several tasks
// and lets them all reuse one kept-alive connection to the service.
struct Gemini {
  // A client for `base` (the API address ending in "/v1beta"), the key in clear and a model
  // name without "models/", with a new HTTP client that gives up after 60 seconds.
  Gemini(std::string base, std::string key, std::string model);
  // The same, sending through `client` (made with kGeminiTimeout): a copy of one the caller
  // keeps, so that the connection outlives this value.
  Gemini(std::string base, std::string key, std::string model, base::HTTPClient client);

  std::string Base;
  std::string Key;
  std::string Model;
  base::HTTPClient Client;

  // POSTs `body` to {Base}/models/{model}:generateContent and returns the answer body (at most
  // 4 MiB) when the status is below 300; otherwise geminiError. Transport errors (network,
  // time-out, the end of `ctx`) come back unchanged. A body over kMaxRequestBytes is not sent:
  // kErrRequestTooLarge.
  base::Result<std::string> post(const base::Context& ctx, std::string_view model,
                                 const nlohmann::ordered_json& body) const;

  // The first page (200 names) of the key's models, without "models/", keeping in the service's
  // order the flash models that support generateContent and are not image, tts, live, audio,
  // preview, exp, transcribe, embedding or omni variants.
  base::Result<std::vector<std::string>> listModels(const base::Context& ctx) const;

  // Probes the candidates, preferred ones first, with a one-word request and returns the first
  // that answers with success; otherwise the last probe's error, or kErrNoUsableModel when
  // there was nothing to probe. Does not change Model.
  base::Result<std::string> PickModel(const base::Context& ctx) const;

  // Asks Model for the next reply to `turns` under the system prompt for `platform` and
  // `store` (see prompt.h) and decodes it. The request holds what fits in kMaxRequestBytes
  // (see fitContents).
  base::Result<AgentAnswer> Answer(const base::Context& ctx, std::string_view platform,
                                   const std::vector<Turn>& turns, const StoreInfo& store) const;
};

// The error for an answer with `status` >= 300: RateLimited for 429 (the body's retryDelay in
// whole seconds, 60 without one, at least 15), else HTTPError with the envelope's message.
base::Error geminiError(int status, std::string_view body);

// The request's JSON parts: inline data (standard Base64) or text; a part with neither is left
// out.
nlohmann::ordered_json jsonParts(const std::vector<Part>& parts);

// The request's "contents" for `turns`, in at most `budget` bytes once encoded, the newest
// parts kept: data that does not fit gives way to its part's text, and the first text that does
// not fit ends the contents (everything older is left out with it). The empty list ("[]") is
// the least it returns, whatever the budget.
nlohmann::ordered_json fitContents(const std::vector<Turn>& turns, std::size_t budget);

// The row of the failure table above that an error from this client belongs to, so the
// assistant can pick its reaction in one place.
enum class GeminiFailure {
  kRateLimited,  // RateLimited: no pass until its Wait is over
  kModelGone,    // HTTPError 404: pick a model again and retry once
  kBadRequest,   // HTTPError 400: retry once without media
  kRejected,     // any other HTTPError 400..499 except 409 and 422: hand over to the owner
  kTransient,    // everything else: count a failure on the message
};
GeminiFailure classifyFailure(const base::Error& err);

// The Arabic text shown to the owner when testing a key failed with `err`.
std::string keyProblem(std::string_view service, const base::Error& err);

}  // namespace velkor

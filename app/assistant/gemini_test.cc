// The Gemini client against the stand-in (sim/gemini_sim.h) over real HTTP on 127.0.0.1,
// exactly as it talks to Google.
#include "app/assistant/gemini.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/assistant/prompt.h"
#include "base/encoding.h"
#include "base/testing/https_server.h"
#include "sim/gemini_sim.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using sim::GeminiReply;

// Sent in the x-goog-api-key header, which several tests compare with this value. The network
// failure test also searches the error text for it, so it must not be a string that could turn up
// in a URL.
constexpr std::string_view kKey = "AIza-test-key";

// GoogleTest builds a new fixture for every test, so queued replies, recorded requests and the
// model list do not carry over from one test to the next.
class GeminiTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test talks to a simulator that
  // did not start. The clients are built later, inside the bodies, and read the simulator's
  // address then.
  void SetUp() override { ASSERT_TRUE(sim.start()); }

  // Builds a new client per call with the production 60-second HTTP client. The default model name
  // is the one the expected request paths contain.
  Gemini client(std::string model = "gemini-3.6-flash") {
    return Gemini(sim.base(), std::string(kKey), std::move(model));
  }
  // The shortest way to provoke a decoded answer or an error: push a reply, call this, look at the
  // result. With nothing pushed the simulator answers with success, which the tests about the
  // request alone rely on.
  base::Result<AgentAnswer> answer(const std::vector<Turn>& turns = {customerSays("سلام")}) {
    return client().Answer(base::Context::Background(), "whatsapp", turns, store);
  }
  static Turn customerSays(std::string text) { return Turn{true, {Part{.Text = text}}}; }

  sim::GeminiSim sim;
  // Also given to systemPrompt when a test computes the expected prompt, so both sides are built
  // from the same data.
  StoreInfo store{.Name = "متجر النور", .Catalog = "أحذية"};
};

// --- requests ---

TEST_F(GeminiTest, AnswerSendsTheExactRequest) {
  sim.push(GeminiReply::Answer({{"reply", "مرحبا"}, {"action", "answer"}}));
  // Six parts in five turns shrink to three turns. The image bytes ff d8 01 become "/9gB"; the
  // slash shows the standard Base64 alphabet, since the URL-safe one would give an underscore.
  // Dropping the third and fourth turns keeps user and model alternating, and no turn with an
  // empty parts array is sent.
  std::vector<Turn> turns = {
      Turn{true, {Part{.Text = "سلام"}, Part{.Mime = "image/jpeg", .Data = {0xff, 0xd8, 0x01}}}},
      Turn{false, {Part{.Text = "مرحبا بك"}}},
      Turn{true, {Part{}, Part{.Mime = "audio/ogg"}}},  // nothing left: the turn vanishes
      Turn{false, {}},
      Turn{true, {Part{.Text = "بكم؟"}}},
  };
  ASSERT_TRUE(client().Answer(base::Context::Background(), "whatsapp", turns, store));

  auto reqs = sim.requests();
  // Must be fatal, because the next line indexes the vector.
  ASSERT_EQ(reqs.size(), 1u);
  // The fixture's member is also called sim, but a name before :: is looked up among namespaces
  // and types only, so this still finds the namespace.
  const sim::GeminiRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1beta/models/gemini-3.6-flash:generateContent");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("x-goog-api-key"), kKey);
  // Dumping the prompt as a JSON string adds the quotes and escapes, so it can be spliced into the
  // expected body as it is.
  std::string prompt = json(systemPrompt("whatsapp", store)).dump();
  // The comparison is byte for byte, so key order counts: it holds because ordered_json keeps
  // insertion order. Adding, removing or moving a key in the request means changing this text too.
  EXPECT_EQ(r.body,
            R"({"systemInstruction":{"parts":[{"text":)" + prompt + R"(}]},)"
            R"("contents":[)"
            R"({"role":"user","parts":[{"text":"سلام"},)"
            R"({"inline_data":{"mime_type":"image/jpeg","data":"/9gB"}}]},)"
            R"({"role":"model","parts":[{"text":"مرحبا بك"}]},)"
            R"({"role":"user","parts":[{"text":"بكم؟"}]}],)"
            R"("generationConfig":{"temperature":0.4,"maxOutputTokens":2048,)"
            R"("responseMimeType":"application/json","responseSchema":)"
            R"({"type":"OBJECT","properties":{"reply":{"type":"STRING"},)"
            R"("action":{"type":"STRING","enum":["answer","handoff","order"]},)"
            R"("reason":{"type":"STRING"},"order":{"type":"OBJECT","properties":{)"
            R"("customer":{"type":"STRING"},"phone":{"type":"STRING"},)"
            R"("address":{"type":"STRING"},"items":{"type":"STRING"},)"
            R"("notes":{"type":"STRING"}}}},"required":["reply","action"]}}})");
  // Checks the same prompt after parsing, so the escaping is shown to give back the original text.
  EXPECT_EQ(r.json["systemInstruction"]["parts"][0]["text"], systemPrompt("whatsapp", store));
}

TEST_F(GeminiTest, AnswerUsesThePlatformInThePrompt) {
  ASSERT_TRUE(client().Answer(base::Context::Background(), "test chat", {customerSays("x")}, store));
  // at(0) throws when no request arrived, which fails the test instead of reading past the end.
  // The conversion to std::string likewise throws if the value is not a string.
  std::string text = sim.requests().at(0).json["systemInstruction"]["parts"][0]["text"];
  EXPECT_EQ(text, systemPrompt("test chat", store));
}

TEST_F(GeminiTest, InvalidUTF8InTextIsReplacedNotFatal) {
  // The blank after \xfe is needed: a hex escape takes as many hex digits as follow, so it would
  // swallow the "e" of "end". By default nlohmann's dump throws on invalid UTF-8, so the client
  // has to ask for replacement.
  ASSERT_TRUE(answer({customerSays("ok \xff\xfe end")}));
  // One replacement character per bad byte, two here, with the text around them untouched.
  EXPECT_EQ(sim.requests().at(0).json["contents"][0]["parts"][0]["text"], "ok \uFFFD\uFFFD end");
}

TEST(JsonParts, DataThenTextAndEmptyPartsLeftOut) {
  // Data wins over text in the same part, so the caption is not sent. A media type without data
  // counts as nothing, while a single blank is text and stays. The bytes "ab" encode to "YWI=",
  // which shows that the padding is kept.
  std::vector<Part> parts = {
      {.Text = "hello"},
      {.Text = "caption ignored", .Mime = "image/png", .Data = {'a', 'b'}},
      {},
      {.Mime = "audio/ogg"},
      {.Text = " "},
  };
  EXPECT_EQ(jsonParts(parts).dump(),
            R"([{"text":"hello"},{"inline_data":{"mime_type":"image/png","data":"YWI="}},)"
            R"({"text":" "}])");
  // An empty list must be an empty array; a default-constructed JSON value would print as null.
  EXPECT_EQ(jsonParts({}).dump(), "[]");
}

// --- answers ---

// The contents never pass their budget, whatever it is, and keep the newest: data that does not
// fit leaves its note, and the first text that does not fit cuts off everything older.
TEST(FitContents, NewestKeptWithinEveryBudget) {
  const std::vector<Turn> turns = {
      Turn{true, {Part{.Text = "old question"}}},
      Turn{false, {Part{.Text = "old answer"}}},
      Turn{true,
           {Part{.Text = "[photo 1]", .Mime = "image/jpeg", .Data = base::Bytes(3000, 1)},
            Part{.Text = "[photo 2]", .Mime = "image/jpeg", .Data = base::Bytes(3000, 2)},
            Part{.Text = "بكم؟"}}},
  };
  json whole = json::array();
  for (const Turn& t : turns)
    whole.push_back({{"role", t.Customer ? "user" : "model"}, {"parts", jsonParts(t.Parts)}});
  const std::size_t wholeSize = whole.dump().size();
  EXPECT_EQ(fitContents(turns, wholeSize).dump(), whole.dump()) << "all fits: all sent";

  for (std::size_t budget = 2; budget <= wholeSize; budget += 7) {  // 2: "[]"
    SCOPED_TRACE(budget);
    EXPECT_LE(fitContents(turns, budget).dump().size(), budget);
  }

  const struct {
    std::string name;
    std::size_t budget;
    std::vector<std::string> parts;  // the kept parts, oldest first: a text, or "data N"
  } cases[] = {
      {"one photo's room", 4150, {"[photo 1]", "data 2", "بكم؟"}},
      {"no photo's room", 150, {"old answer", "[photo 1]", "[photo 2]", "بكم؟"}},
      {"room for the newest text only", 60, {"بكم؟"}},
      {"no room at all", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fitted = fitContents(turns, c.budget);
    EXPECT_LE(fitted.dump().size(), c.budget);
    std::vector<std::string> kept;
    for (const json& t : fitted) {
      for (const json& p : t["parts"]) {
        if (p.contains("text")) kept.push_back(p["text"]);
        if (p.contains("inline_data"))
          kept.push_back("data " + std::to_string(*base::base64Decode(p["inline_data"]["data"].get<std::string>())->begin()));
      }
    }
    EXPECT_EQ(kept, c.parts);
  }
}

// A burst of full-size photos makes a request under the ceiling, with the newest photo in it.
TEST_F(GeminiTest, ABurstOfFullSizePhotosStaysUnderTheRequestCeiling) {
  Turn burst{true, {}};
  for (std::uint8_t i = 1; i <= 4; ++i) {
    burst.Parts.push_back(Part{.Text = "[photo]", .Mime = "image/jpeg",
                               .Data = base::Bytes(8 << 20, i)});
  }
  ASSERT_TRUE(answer({customerSays("سلام"), burst}));
  auto reqs = sim.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_LE(reqs[0].body.size(), kMaxRequestBytes);
  const json& parts = reqs[0].json["contents"].back()["parts"];
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2]["text"], "[photo]");
  EXPECT_EQ(parts[3]["inline_data"]["data"].get<std::string>().substr(0, 4), "BAQE");
}

// A request over the ceiling is never sent, whoever built it.
TEST_F(GeminiTest, ABodyOverTheCeilingIsNotSent) {
  json body = {{"contents", std::string(kMaxRequestBytes, 'x')}};
  auto posted = client().post(base::Context::Background(), "gemini-3.6-flash", body);
  ASSERT_FALSE(posted);
  EXPECT_TRUE(base::Is(posted.error(), kErrRequestTooLarge));
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(GeminiTest, AnswerDecodesEveryField) {
  sim.push(GeminiReply::Answer({{"reply", "تم تسجيل طلبك"},
                                {"action", "order"},
                                {"reason", "confirmed"},
                                {"order",
                                 {{"customer", "أمين"},
                                  {"phone", "0550123456"},
                                  {"address", "وهران"},
                                  {"items", "حذاء 42"},
                                  {"notes", "أسود"}}},
                                {"confidence", 0.9}}));  // unknown keys are ignored
  auto a = answer();
  ASSERT_TRUE(a) << a.error().text();
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*a, (AgentAnswer{.Reply = "تم تسجيل طلبك",
                             .Action = "order",
                             .Reason = "confirmed",
                             .Order = {.Customer = "أمين",
                                       .Phone = "0550123456",
                                       .Address = "وهران",
                                       .Items = "حذاء 42",
                                       .Notes = "أسود"}}));
}

TEST_F(GeminiTest, MissingAndNullKeysStayEmpty) {
  // A null string and a null object are treated like absent keys. The action is absent as well,
  // although the response schema requires it, so callers must be ready for an empty Action.
  sim.push(GeminiReply::Parts({R"({"reply":"hi","reason":null,"order":null})"}));
  auto a = answer();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, AgentAnswer{.Reply = "hi"});
}

TEST_F(GeminiTest, AnswerSplitOverPartsIsJoinedBeforeDecoding) {
  // The cuts fall inside a string value and inside the key "action", so no piece is valid JSON
  // alone. Joining with a separator, or decoding piece by piece, would break this.
  sim.push(GeminiReply::Parts({R"({"reply":"سل)", R"(ام","act)", R"(ion":"handoff"})"}));
  auto a = answer();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Reply, "سلام");
  EXPECT_EQ(a->Action, "handoff");
}

TEST_F(GeminiTest, OnlyTheFirstCandidateCounts) {
  sim.push(GeminiReply::Raw(200, R"({"candidates":[
      {"content":{"parts":[{"text":"{\"reply\":\"first\"}"}]}},
      {"content":{"parts":[{"text":"{\"reply\":\"second\"}"}]}}]})"));
  auto a = answer();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Reply, "first");
}

// --- failures: every kind the client reports, through real HTTP ---

struct FailureCase {
  // Becomes the test's name suffix through the lambda at the end of the table. GoogleTest accepts
  // only letters, digits and underscores there and needs unique names, hence "42_5s" for 42.5
  // seconds.
  std::string name;
  GeminiReply reply;
  std::string text;  // the error's exact text, or its start when `prefix`
  // Set where the text ends in the JSON parser's own wording, which the test does not want to pin
  // down in full.
  bool prefix;
  // What classifyFailure must return for the error, checked separately from the text because the
  // assistant reacts to the kind.
  GeminiFailure kind;
};

// Inherits the running simulator from GeminiTest, so each table row gets its own server and empty
// queue.
class GeminiFailureTest : public GeminiTest, public ::testing::WithParamInterface<FailureCase> {};

// One reply is queued and one call made. If Answer repeated a failed request by itself, the second
// try would get the simulator's default success and the test would fail, so this also holds
// retries out of the client.
TEST_P(GeminiFailureTest, IsTypedForItsReaction) {
  const FailureCase& c = GetParam();
  sim.push(c.reply);
  auto a = answer();
  ASSERT_FALSE(a);
  if (c.prefix) {
    EXPECT_TRUE(a.error().text().starts_with(c.text)) << a.error().text();
  } else {
    EXPECT_EQ(a.error().text(), c.text);
  }
  EXPECT_EQ(classifyFailure(a.error()), c.kind);
}

// Gives only the JSON envelope of an error reply, for tests that call geminiError directly without
// HTTP.
std::string env(int status, std::string message) { return GeminiReply::Error(status, message).body; }

// A delay of 7s is raised to the minimum of 15s, 42.5s is cut to 42s, and no delay gives 60s. The
// 502 row has no readable envelope, so its text ends right after the colon. A candidate without
// parts joins to an empty text, which is a decoding error and not kErrNoAnswer. The two decoding
// prefixes tell a broken HTTP body from a broken answer inside a good one.
INSTANTIATE_TEST_SUITE_P(
    Table, GeminiFailureTest,
    ::testing::Values(
        FailureCase{"RateLimited7s", GeminiReply::RateLimited("7s"), "Gemini rate limited for 15s",
                    false, GeminiFailure::kRateLimited},
        FailureCase{"RateLimited42_5s", GeminiReply::RateLimited("42.5s"),
                    "Gemini rate limited for 42s", false, GeminiFailure::kRateLimited},
        FailureCase{"RateLimitedNoDelay", GeminiReply::RateLimited(std::nullopt),
                    "Gemini rate limited for 1m0s", false, GeminiFailure::kRateLimited},
        FailureCase{"ModelGone404", GeminiReply::Error(404, "models/x is not found"),
                    "HTTP 404: models/x is not found", false, GeminiFailure::kModelGone},
        FailureCase{"BadRequest400", GeminiReply::Error(400, "Unsupported MIME type: image/gif"),
                    "HTTP 400: Unsupported MIME type: image/gif", false,
                    GeminiFailure::kBadRequest},
        FailureCase{"KeyRejected401", GeminiReply::Error(401, "API keys are not supported"),
                    "HTTP 401: API keys are not supported", false, GeminiFailure::kRejected},
        FailureCase{"KeyRejected403", GeminiReply::Error(403, "Permission denied"),
                    "HTTP 403: Permission denied", false, GeminiFailure::kRejected},
        FailureCase{"Other4xx413", GeminiReply::Error(413, "too large"), "HTTP 413: too large",
                    false, GeminiFailure::kRejected},
        FailureCase{"Conflict409", GeminiReply::Error(409, "aborted"), "HTTP 409: aborted", false,
                    GeminiFailure::kTransient},
        FailureCase{"Unprocessable422", GeminiReply::Error(422, "x"), "HTTP 422: x", false,
                    GeminiFailure::kTransient},
        FailureCase{"Internal500", GeminiReply::Error(500, "An internal error has occurred."),
                    "HTTP 500: An internal error has occurred.", false, GeminiFailure::kTransient},
        FailureCase{"Unavailable503", GeminiReply::Error(503, "The model is overloaded."),
                    "HTTP 503: The model is overloaded.", false, GeminiFailure::kTransient},
        FailureCase{"ErrorBodyNotJSON502", GeminiReply::Raw(502, "<html>Bad Gateway</html>"),
                    "HTTP 502: ", false, GeminiFailure::kTransient},
        FailureCase{"Blocked", GeminiReply::Blocked(),
                    "Gemini returned no answer (possibly blocked)", false,
                    GeminiFailure::kTransient},
        FailureCase{"EmptyCandidates", GeminiReply::Raw(200, R"({"candidates":[]})"),
                    "Gemini returned no answer (possibly blocked)", false,
                    GeminiFailure::kTransient},
        FailureCase{"CandidateWithoutParts", GeminiReply::NoParts(),
                    "Gemini answer is not valid JSON: ", true, GeminiFailure::kTransient},
        FailureCase{"AnswerTextNotJSON", GeminiReply::Parts({"Sure! Here is your answer"}),
                    "Gemini answer is not valid JSON: parse error at line 1, column 1", true,
                    GeminiFailure::kTransient},
        FailureCase{"AnswerOfWrongType", GeminiReply::Parts({R"({"reply":5})"}),
                    "Gemini answer is not valid JSON: reply: expected a string, got number",
                    false, GeminiFailure::kTransient},
        FailureCase{"AnswerNotAnObject", GeminiReply::Parts({R"(["hi"])"}),
                    "Gemini answer is not valid JSON: answer: expected an object, got array",
                    false, GeminiFailure::kTransient},
        FailureCase{"BodyNotJSON", GeminiReply::NotJSON(), "cannot decode Gemini response: ", true,
                    GeminiFailure::kTransient},
        FailureCase{"BodyOfWrongShape", GeminiReply::Raw(200, R"({"candidates":{}})"),
                    "cannot decode Gemini response: candidates: expected an array, got object",
                    false, GeminiFailure::kTransient}),
    [](const auto& info) { return info.param.name; });

TEST_F(GeminiTest, AnswerNotJSONWrapsTheDecodingError) {
  // The object stops after its first key, so the failure comes from the parser, as with an answer
  // cut off in the middle.
  sim.push(GeminiReply::Parts({"{\"reply\": "}));
  auto a = answer();
  ASSERT_FALSE(a);
  // The decoding error must stay reachable as the cause, and not just be copied into the text.
  ASSERT_NE(a.error().cause(), nullptr);
  EXPECT_EQ(a.error().text(), "Gemini answer is not valid JSON: " + a.error().cause()->text());
}

TEST_F(GeminiTest, BlockedIsRecognisedByIdentity) {
  sim.push(GeminiReply::Blocked());
  auto a = answer();
  ASSERT_FALSE(a);
  // Matched against the shared error object, so callers can recognise a blocked answer without
  // comparing message text.
  EXPECT_TRUE(base::Is(a.error(), kErrNoAnswer));
}

TEST_F(GeminiTest, RateLimitAndHTTPErrorCarryTheirFields) {
  // Replies are handed out in the order pushed, so the first call below gets the 429 and the
  // second the 404.
  sim.push(GeminiReply::RateLimited("42.5s"));
  sim.push(GeminiReply::Error(404, "gone"));
  auto limited = answer();
  ASSERT_FALSE(limited);
  const RateLimited* rl = base::As<RateLimited>(limited.error());
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(rl->Service, "Gemini");
  EXPECT_EQ(rl->Wait, 42s);
  // The two types exclude each other: a 429 is not also an HTTPError, so code that looks for
  // HTTPError alone will miss it.
  EXPECT_EQ(base::As<HTTPError>(limited.error()), nullptr);

  auto gone = answer();
  ASSERT_FALSE(gone);
  const HTTPError* he = base::As<HTTPError>(gone.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Status, 404);
  EXPECT_EQ(he->Code, "");
  EXPECT_EQ(he->Message, "gone");
}

TEST_F(GeminiTest, ResponseIsReadUpTo4MiB) {
  std::string answerBody = GeminiReply::Answer({{"reply", "big"}}).body;
  // Trailing blanks are legal JSON whitespace, so the body can be filled to exactly 4,194,304
  // bytes and still decode.
  std::string exact = answerBody + std::string(kGeminiMaxResponse - answerBody.size(), ' ');
  sim.push(GeminiReply::Raw(200, exact, "application/json"));
  auto a = answer();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Reply, "big");

  // The extra nine bytes would make the body invalid JSON if they were read. Success shows that an
  // oversized body is cut at the limit without an error of its own.
  sim.push(GeminiReply::Raw(200, exact + "} garbage", "application/json"));
  a = answer();
  ASSERT_TRUE(a) << "what lies past 4 MiB is never read: " << a.error().text();
  EXPECT_EQ(a->Reply, "big");
}

TEST_F(GeminiTest, BodyPast4MiBIsCut) {
  std::string answerBody = GeminiReply::Answer({{"reply", "big"}}).body;
  // The padding comes first this time, so the cut leaves nothing but blanks. The call then fails
  // as an undecodable response; no separate "too large" error exists.
  std::string over = std::string(kGeminiMaxResponse, ' ') + answerBody;
  sim.push(GeminiReply::Raw(200, over, "application/json"));
  auto a = answer();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text().starts_with("cannot decode Gemini response: ")) << a.error().text();
}

TEST_F(GeminiTest, NetworkFailureIsReturnedUnchanged) {
  // The address is copied before the simulator stops and the client built by hand from the copy,
  // since client() would ask the stopped simulator. The variable hides the namespace of the same
  // name except before ::, so base::Context still works.
  std::string base = sim.base();
  sim.stop();
  Gemini g(base, std::string(kKey), "gemini-3.6-flash");
  auto a = g.Answer(base::Context::Background(), "whatsapp", {customerSays("x")}, store);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text().starts_with("POST " + base + "/models/gemini-3.6-flash:"))
      << a.error().text();
  // Error texts may be logged or shown, so the key must not be in them. It travels in a header and
  // not in the URL that the text quotes.
  EXPECT_EQ(a.error().text().find(kKey), std::string::npos);
  EXPECT_EQ(base::As<HTTPError>(a.error()), nullptr);
  // The error is neither RateLimited nor HTTPError, so it falls to the kind for everything else.
  EXPECT_EQ(classifyFailure(a.error()), GeminiFailure::kTransient);
}

TEST_F(GeminiTest, TimeoutIsATransportError) {
  // Checks the production limit by reading it, so the test need not wait a minute.
  EXPECT_EQ(client().Client.timeout(), 60s);
  sim.push(GeminiReply::Answer({{"reply", "late"}}).after(10s));
  Gemini g = client();
  // Swapping the public Client member shortens the limit to 200 ms, far below the reply's
  // 10-second delay, so the time-out comes first by a wide margin.
  g.Client = base::HTTPClient(200ms);
  auto a = g.Answer(base::Context::Background(), "whatsapp", {customerSays("x")}, store);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), base::kErrHTTPTimeout)) << a.error().text();
  EXPECT_EQ(classifyFailure(a.error()), GeminiFailure::kTransient);
}

TEST_F(GeminiTest, CancellingTheContextEndsTheCall) {
  sim.push(GeminiReply::Answer({{"reply", "late"}}).after(10s));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Declared after the context pair, so its joining destructor runs before those are destroyed.
  // The cancel function is captured by copy for the same thread.
  std::jthread canceller([this, cancel] {
    // Waiting until the request has arrived makes the cancellation hit a call in progress.
    // Cancelling at once could end the call before anything was sent.
    sim.waitForRequests(1, 10s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto a = client().Answer(ctx, "whatsapp", {customerSays("x")}, store);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), base::kErrCanceled)) << a.error().text();
  // Half the reply's delay: a call that ignored the context and waited for the answer would take
  // 10 seconds and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// --- the connection: over https, as to Google ---

// The stand-in serving https under a throw-away authority, and a Gemini built per call from a
// copy of one HTTP client, as the assistant builds one per pass.
class GeminiTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = base::testing::MakeTestCA();
    ASSERT_TRUE(ca) << ca.error().text();
    caPEM = ca->caPEM;
    sim.useTLS({.certPEM = ca->certPEM, .keyPEM = ca->keyPEM});
    sim.setIdleTimeout(1s);
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(sim.base().starts_with("https://"));
    http = base::HTTPClient(kGeminiTimeout, caPEM);
  }
  base::Result<AgentAnswer> answer() {
    Gemini g(sim.base(), std::string(kKey), "gemini-3.6-flash", http);
    return g.Answer(base::Context::Background(), "whatsapp",
                    {Turn{true, {Part{.Text = "سلام"}}}}, StoreInfo{.Name = "متجر"});
  }

  sim::GeminiSim sim;
  std::string caPEM;
  base::HTTPClient http;
};

TEST_F(GeminiTLSTest, CallsFromClientsSharingOneHTTPClientUseOneConnection) {
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) {
    auto a = answer();
    ASSERT_TRUE(a) << i << ": " << a.error().text();
    EXPECT_EQ(a->Reply, "OK");
  }
  EXPECT_EQ(sim.generateRequests().size(), std::size_t(kCalls));
  EXPECT_EQ(sim.connections(), 1u);
  EXPECT_EQ(http.connectionsOpened(), 1u);
}

// The stand-in drops a connection idle for a second: the next call must not fail for it.
TEST_F(GeminiTLSTest, ConnectionClosedWhileIdleIsReplacedWithoutAFailedCall) {
  ASSERT_TRUE(answer());
  std::this_thread::sleep_for(1800ms);
  auto again = answer();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Reply, "OK");
  EXPECT_EQ(sim.generateRequests().size(), 2u);
  EXPECT_EQ(sim.connections(), 2u);
}

// A reused connection keeps the client's time-out, and a call that timed out on it leaves the
// client able to answer the next one.
TEST_F(GeminiTLSTest, TimeOutHoldsOnAReusedConnectionAndTheClientRecovers) {
  http = base::HTTPClient(300ms, caPEM);
  ASSERT_TRUE(answer());
  sim.push(GeminiReply::Answer({{"reply", "late"}}).after(3s));
  auto start = std::chrono::steady_clock::now();
  auto late = answer();
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::kErrHTTPTimeout)) << late.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto after = answer();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->Reply, "OK");
}

// --- geminiError ---

TEST(GeminiError, RetryDelayRules) {
  struct Case {
    std::string body;
    base::Duration wait;
  };
  // The fraction is dropped before the minimum applies, so 14.99s becomes 14 and then 15. A value
  // needs digits, an optional fraction with at least one digit, and the unit s; "42.s", "42" and a
  // bare number fall back to 60s. The last row is not valid JSON as a whole and still gives 20s,
  // so the delay is found by searching the text, past the "1m" that does not fit.
  const Case cases[] = {
      {R"({"retryDelay":"7s"})", 15s},
      {R"({"retryDelay": "42.5s"})", 42s},
      {"{\"retryDelay\":\n\t \"45.837906927s\"}", 45s},
      {R"({"retryDelay":"14.99s"})", 15s},
      {R"({"retryDelay":"15s"})", 15s},
      {R"({"retryDelay":"0s"})", 15s},
      {R"({"retryDelay":"3600s"})", 3600s},
      {"", 60s},
      {"not json at all", 60s},
      {R"({"retryDelay":"42.s"})", 60s},
      {R"({"retryDelay":"42"})", 60s},
      {R"({"retryDelay":"s"})", 60s},
      {R"({"retryDelay":42})", 60s},
      {R"({"retryDelay" : "42s"})", 60s},  // no blank allowed before the colon
      {R"({"retryDelay":"1m"} then {"retryDelay":"20s"})", 20s},  // the first match counts
  };
  for (const Case& c : cases) {
    base::Error err = geminiError(429, c.body);
    const RateLimited* rl = base::As<RateLimited>(err);
    // Fatal because the next lines dereference the pointer; the body is printed to tell which row
    // failed.
    ASSERT_NE(rl, nullptr) << c.body;
    EXPECT_EQ(rl->Wait, c.wait) << c.body;
    EXPECT_EQ(rl->Service, "Gemini");
  }
}

TEST(GeminiError, HugeRetryDelaySaturatesInsteadOfOverflowing) {
  // More digits than a 64-bit integer holds, in a fragment that is not even a JSON object.
  base::Error err = geminiError(429, R"("retryDelay":"99999999999999999999999s")");
  const RateLimited* rl = base::As<RateLimited>(err);
  ASSERT_NE(rl, nullptr);
  // A value that wrapped round to a negative number would be raised to 15 seconds, and one treated
  // as unreadable would give 60, so a wait above 100 years rules out both. The exact ceiling is
  // left open.
  EXPECT_GT(rl->Wait, std::chrono::hours(24 * 365 * 100));
}

TEST(GeminiError, RateLimitTextUsesTheCompactDuration) {
  EXPECT_EQ((RateLimited{"Gemini", 15s}).text(), "Gemini rate limited for 15s");
  // Full minutes still show their zero seconds.
  EXPECT_EQ((RateLimited{"Gemini", 60s}).text(), "Gemini rate limited for 1m0s");
  EXPECT_EQ((RateLimited{"Gemini", 90s}).text(), "Gemini rate limited for 1m30s");
  // The empty Code leaves no trace in the text, which is built from the status and the message.
  EXPECT_EQ((HTTPError{503, "", "overloaded"}).text(), "HTTP 503: overloaded");
}

TEST(GeminiError, MessageComesFromTheEnvelopeOrStaysEmpty) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The message is taken only when it is a string inside an object under "error". Every other
  // shape, including unparsable and empty bodies, gives an empty message and must not throw.
  const Case cases[] = {
      {env(400, "API key not valid. Please pass a valid API key."),
       "API key not valid. Please pass a valid API key."},
      {R"({"error":{"code":404}})", ""},
      {R"({"error":"flat"})", ""},
      {R"({"error":{"message":7}})", ""},
      {R"({"error":{"message":null}})", ""},
      {"[1,2]", ""},
      {"<html>", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    base::Error err = geminiError(400, c.body);
    const HTTPError* he = base::As<HTTPError>(err);
    ASSERT_NE(he, nullptr) << c.body;
    // The status comes from the argument. The second row's envelope says 404 and the error still
    // carries 400.
    EXPECT_EQ(he->Status, 400);
    EXPECT_EQ(he->Code, "");
    EXPECT_EQ(he->Message, c.message) << c.body;
  }
}

// --- the model list ---

std::vector<sim::GeminiModel> catalogue() {
  // Of the sixteen entries below four survive the filter: 2.5-flash-lite, 3.6-flash, 3.8-flash and
  // 3.9-flash-Preview. Other tests count on that number and on 2.5-flash-lite standing before
  // 3.6-flash, so adding or moving an entry affects them.
  const std::vector<std::string> generate = {"generateContent", "countTokens"};
  return {
      {"models/gemini-2.5-flash-lite", generate},
      {"models/gemini-2.5-pro", generate},                   // not flash
      {"models/gemini-3.6-flash", generate},
      {"models/gemini-3.5-flash-preview-09-2026", generate},  // preview
      {"models/gemini-2.5-flash-image", generate},           // image
      {"models/gemini-2.5-flash-preview-tts", generate},     // tts
      {"models/gemini-live-2.5-flash", generate},            // live
      {"models/gemini-2.5-flash-native-audio", generate},    // audio
      {"models/gemini-2.0-flash-exp", generate},             // exp
      {"models/gemini-flash-transcribe", generate},          // transcribe
      {"models/gemini-embedding-flash", {"embedContent"}},   // embedding
      {"models/gemini-flash-omni", generate},                // omni
      {"models/gemini-3.7-flash", {"countTokens"}},          // cannot generate
      {"gemini-3.8-flash", generate},                        // no prefix
      {"models/gemini-3.9-flash-Preview", generate},         // the pattern is case-sensitive
      {"models/Gemini-FLASH", generate},                     // "flash" is case-sensitive too
  };
}

TEST_F(GeminiTest, ListModelsKeepsUsableFlashModelsInServiceOrder) {
  sim.setModels(catalogue());
  auto names = client().listModels(base::Context::Background());
  ASSERT_TRUE(names) << names.error().text();
  // A name that came without the "models/" prefix is kept as it is, and the order is that of the
  // service, not of the version numbers.
  EXPECT_EQ(*names, (std::vector<std::string>{"gemini-2.5-flash-lite", "gemini-3.6-flash",
                                              "gemini-3.8-flash", "gemini-3.9-flash-Preview"}));
  auto reqs = sim.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1beta/models");
  // Comparing the whole map means any further parameter fails the test, so the key cannot slip
  // into the URL.
  EXPECT_EQ(reqs[0].query, (std::map<std::string, std::string>{{"pageSize", "200"}}));
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), kKey);
}

TEST_F(GeminiTest, ListModelsReadsOnlyTheFirstPage) {
  std::vector<sim::GeminiModel> models;
  // These names show that the filter asks for "flash" and not for "gemini". The methods are left
  // at the simulator's default, which passes the filter.
  for (int i = 0; i < 250; ++i) models.push_back({.name = fmt::format("models/m{}-flash", i)});
  sim.setModels(models);
  auto names = client().listModels(base::Context::Background());
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(names->size(), 200u);
  // Counting starts at 0, so the 200th name is m199; the other 50 are out of reach because no
  // second page is requested.
  EXPECT_EQ(names->back(), "m199-flash");
  EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(GeminiTest, ListModelsFailures) {
  // Five replies for the five calls below, consumed in this order; a call added in between would
  // shift the rest.
  sim.pushModelsReply(GeminiReply::Error(403, "denied"));
  sim.pushModelsReply(GeminiReply::RateLimited("30s"));
  sim.pushModelsReply(GeminiReply::NotJSON());
  sim.pushModelsReply(GeminiReply::Raw(200, R"({"models":[{"name":3}]})"));
  sim.pushModelsReply(GeminiReply::Raw(200, R"({"models":null})"));

  // One client serves all five calls, so a failed call must leave nothing behind that affects the
  // next.
  Gemini g = client();
  auto ctx = base::Context::Background();
  auto denied = g.listModels(ctx);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "HTTP 403: denied");
  auto limited = g.listModels(ctx);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(), "Gemini rate limited for 30s");
  auto garbage = g.listModels(ctx);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().text().starts_with("cannot decode Gemini model list: "));
  auto wrongType = g.listModels(ctx);
  ASSERT_FALSE(wrongType);
  // One entry of the wrong type fails the whole list; it is not skipped.
  EXPECT_EQ(wrongType.error().text(),
            "cannot decode Gemini model list: model.name: expected a string, got number");
  auto none = g.listModels(ctx);
  // A null list counts as an empty one and succeeds. PickModel is what turns an empty list into
  // kErrNoUsableModel.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// --- picking a model ---

std::vector<std::string> probedModels(const sim::GeminiSim& sim) {
  // Built from the generate requests alone, so the list request is not counted and the order is
  // the order of probing.
  std::vector<std::string> out;
  for (const auto& r : sim.generateRequests()) out.push_back(r.model);
  return out;
}

TEST_F(GeminiTest, PickModelProbesPreferredFirst) {
  sim.setModels(catalogue());  // lists 2.5-flash-lite before 3.6-flash
  auto picked = client().PickModel(base::Context::Background());
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(*picked, "gemini-3.6-flash");
  auto probes = sim.generateRequests();
  // The first success ends the search, so the other three candidates cost no request.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].path, "/v1beta/models/gemini-3.6-flash:generateContent");
  // The probe carries no system prompt, schema or generation settings, so it tests whether the key
  // may use the model and little else.
  EXPECT_EQ(probes[0].body, R"({"contents":[{"role":"user","parts":[{"text":"ping"}]}]})");
  EXPECT_EQ(probes[0].header("x-goog-api-key"), kKey);
  EXPECT_EQ(probes[0].header("content-type"), "application/json");
}

TEST_F(GeminiTest, PickModelOrderIsPreferredListThenServiceOrder) {
  // The expected order shows the preferred names: 3.5-flash-lite, 3.6-flash, 3.1-flash-lite,
  // 2.5-flash-lite. The remaining 3.8 and 3.7 follow as the service listed them, so a higher
  // version gives no priority by itself.
  sim.setModels({{"models/gemini-3.8-flash"},
                 {"models/gemini-2.5-flash-lite"},
                 {"models/gemini-3.1-flash-lite"},
                 {"models/gemini-3.7-flash"},
                 {"models/gemini-3.6-flash"},
                 {"models/gemini-3.5-flash-lite"}});
  // Failing every probe forces PickModel through the whole list, which makes the full order
  // visible.
  sim.setDefault(GeminiReply::Error(500, "down"));
  auto picked = client().PickModel(base::Context::Background());
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().text(), "HTTP 500: down") << "the last probe's error";
  EXPECT_EQ(probedModels(sim),
            (std::vector<std::string>{"gemini-3.5-flash-lite", "gemini-3.6-flash",
                                      "gemini-3.1-flash-lite", "gemini-2.5-flash-lite",
                                      "gemini-3.8-flash", "gemini-3.7-flash"}));
}

TEST_F(GeminiTest, PickModelSkipsModelsThatFail) {
  sim.setModels(catalogue());
  // A limit on one model does not end the search, because another model on the same key may still
  // answer.
  sim.setModelReply("gemini-3.6-flash", GeminiReply::RateLimited("10s"));  // listed, not free
  auto picked = client().PickModel(base::Context::Background());
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(*picked, "gemini-2.5-flash-lite");
  EXPECT_EQ(probedModels(sim),
            (std::vector<std::string>{"gemini-3.6-flash", "gemini-2.5-flash-lite"}));
}

TEST_F(GeminiTest, PickModelWithEveryProbeRateLimitedReturnsTheRateLimit) {
  sim.setModels(catalogue());
  sim.setDefault(GeminiReply::RateLimited("20s"));
  auto picked = client().PickModel(base::Context::Background());
  ASSERT_FALSE(picked);
  const RateLimited* rl = base::As<RateLimited>(picked.error());
  ASSERT_NE(rl, nullptr) << picked.error().text();
  EXPECT_EQ(rl->Wait, 20s);
  // The caller has to be able to tell "wait and try again" from "this key has no model", so the
  // probe's error must not be replaced.
  EXPECT_FALSE(base::Is(picked.error(), kErrNoUsableModel));
  // All four usable catalogue entries were tried before giving up.
  EXPECT_EQ(probedModels(sim).size(), 4u);
}

TEST_F(GeminiTest, PickModelWithoutCandidates) {
  // Neither passes the filter: the first is not a flash model and the second is an image variant.
  sim.setModels({{"models/gemini-2.5-pro"}, {"models/gemini-2.5-flash-image"}});
  auto picked = client().PickModel(base::Context::Background());
  ASSERT_FALSE(picked);
  EXPECT_TRUE(base::Is(picked.error(), kErrNoUsableModel));
  EXPECT_EQ(picked.error().text(), "no usable Gemini model on this key");
  EXPECT_TRUE(probedModels(sim).empty());
}

TEST_F(GeminiTest, PickModelReturnsTheListError) {
  // A failed list ends the pick with that error unchanged, so a rejected key is reported as such
  // and not as a key without models.
  sim.pushModelsReply(GeminiReply::Error(401, "unauthenticated"));
  auto picked = client().PickModel(base::Context::Background());
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().text(), "HTTP 401: unauthenticated");
}

TEST_F(GeminiTest, PickModelStopsProbingWhenTheContextEnds) {
  sim.setModels(catalogue());
  // The delay keeps the first probe open while the other thread cancels.
  sim.setDefault(GeminiReply::Error(500, "slow").after(10s));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([this, cancel] {
    sim.waitForRequests(2, 10s);  // the list and the first probe
    cancel();
  });
  auto picked = client().PickModel(ctx);
  ASSERT_FALSE(picked);
  EXPECT_TRUE(base::Is(picked.error(), base::kErrCanceled)) << picked.error().text();
  // Three more candidates were waiting. Going on after the context ended would only collect
  // further cancellations.
  EXPECT_EQ(probedModels(sim).size(), 1u);
}

// --- key problems ---

TEST(KeyProblem, TextsByErrorKind) {
  const std::string limited = "بلغ هذا المفتاح حدّ Gemini مؤقتًا. أعد المحاولة بعد دقيقة.";
  const std::string rejected = "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.";
  const std::string unreachable = "تعذّر الاتصال بـ Gemini. تحقق من الإنترنت وأعد المحاولة.";
  struct Case {
    base::Error err;
    std::string text;
  };
  // 429 is tested before the 4xx range, which covers 400 to 499, so 404 also counts as a rejected
  // key here although classifyFailure gives it a kind of its own. 399 and 500 mark the edges of
  // that range. The last row shows that a wrapped error is still recognised.
  const Case cases[] = {
      {geminiError(429, ""), limited},
      {geminiError(400, ""), rejected},
      {geminiError(401, ""), rejected},
      {geminiError(403, ""), rejected},
      {geminiError(404, ""), rejected},
      {geminiError(499, ""), rejected},
      {geminiError(500, ""), unreachable},
      {geminiError(399, ""), unreachable},
      {base::Error("POST https://x: Could not resolve host"), unreachable},
      {base::Error::Wrap(geminiError(401, ""), "key test"), rejected},
  };
  for (const Case& c : cases) EXPECT_EQ(keyProblem("Gemini", c.err), c.text) << c.err.text();
}

TEST_F(GeminiTest, KeyProblemForKeysTheServiceRefuses) {
  // From here on the simulator refuses requests that carry another key or none.
  sim.setKey("the-right-key");
  sim.setModels(catalogue());
  // The model may stay empty, since PickModel takes its candidates from the list and never from
  // Model.
  Gemini wrong(sim.base(), "a-wrong-key", "");
  auto picked = wrong.PickModel(base::Context::Background());
  ASSERT_FALSE(picked);
  EXPECT_EQ(base::As<HTTPError>(picked.error())->Status, 400);
  // The service answers a wrong key with 400 and a missing one with 403. That is why keyProblem
  // must read 400 as a rejected key, while a conversation treats it as a reason to retry without
  // media.
  EXPECT_EQ(keyProblem("Gemini", picked.error()),
            "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.");

  Gemini missing(sim.base(), "", "");
  picked = missing.PickModel(base::Context::Background());
  ASSERT_FALSE(picked);
  EXPECT_EQ(base::As<HTTPError>(picked.error())->Status, 403);

  Gemini right(sim.base(), "the-right-key", "");
  // value_or turns a failure into a readable mismatch instead of a read from an empty result.
  EXPECT_EQ(right.PickModel(base::Context::Background()).value_or("none"), "gemini-3.6-flash");
}

}  // namespace
}  // namespace velkor

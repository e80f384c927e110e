#include "sim/gemini_sim.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/testing/temp_dir.h"
#include "sim/sim_process.h"

namespace velkor::sim {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

class GeminiSimTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a simulator
  // that did not start.
  void SetUp() override { ASSERT_TRUE(sim.start()); }

  // The path starts at the server root and includes the version prefix, unlike generate(), which
  // builds on sim.base(). No key is sent unless the caller passes one.
  base::HTTPResponse get(const std::string& pathAndQuery, base::HTTPHeaders headers = {}) {
    auto r = base::HTTPClient(10s).Do(base::Context::Background(),
                                      {.url = "http://127.0.0.1:" + std::to_string(sim.port()) +
                                              pathAndQuery,
                                       .headers = std::move(headers)});
    // EXPECT, because ASSERT cannot be used in a function that returns a value. Only a failed
    // exchange counts as an error here: a 404 or 400 comes back as a normal response for the test
    // to check.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : base::HTTPResponse{};
  }
  // Sends the key "K" by default; passing {} for the headers sends none.
  base::HTTPResponse generate(const std::string& model, std::string body = "{}",
                              base::HTTPHeaders headers = {{"x-goog-api-key", "K"}}) {
    auto r = base::HTTPClient(10s).Do(
        base::Context::Background(),
        {.method = "POST",
         .url = sim.base() + "/models/" + model + ":generateContent",
         .headers = std::move(headers),
         .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : base::HTTPResponse{};
  }

  GeminiSim sim;
};

// Names count from 0, so a model's number is also its offset in the whole list.
std::vector<GeminiModel> numberedModels(int n) {
  std::vector<GeminiModel> models;
  for (int i = 0; i < n; ++i) models.push_back({.name = "models/m-" + std::to_string(i)});
  return models;
}

TEST_F(GeminiSimTest, ModelListPagesWithTokens) {
  // Five models at two a page give m-0 and m-1, then m-2 and m-3, then m-4 alone. Only the last
  // page lacks a token, which is how a client knows to stop.
  sim.setModels(numberedModels(5));
  auto first = json::parse(get("/v1beta/models?pageSize=2").body);
  ASSERT_EQ(first["models"].size(), 2u);
  EXPECT_EQ(first["models"][0]["name"], "models/m-0");
  // numberedModels sets names only, so these methods are the simulator's defaults.
  EXPECT_EQ(first["models"][0]["supportedGenerationMethods"],
            json::array({"generateContent", "countTokens"}));
  std::string token = first["nextPageToken"];
  // The token goes into the query unescaped, so it must consist of characters that are valid
  // there.
  auto second = json::parse(get("/v1beta/models?pageSize=2&pageToken=" + token).body);
  EXPECT_EQ(second["models"][0]["name"], "models/m-2");
  auto last = json::parse(
      get("/v1beta/models?pageSize=2&pageToken=" + second["nextPageToken"].get<std::string>())
          .body);
  EXPECT_EQ(last["models"].size(), 1u);
  EXPECT_FALSE(last.contains("nextPageToken"));
}

TEST_F(GeminiSimTest, ModelListDefaultsTo50AndCapsAt1000) {
  // More than 1000 models, so that the second count below comes from the cap and not from the list
  // running out.
  sim.setModels(numberedModels(1200));
  EXPECT_EQ(json::parse(get("/v1beta/models").body)["models"].size(), 50u);
  EXPECT_EQ(json::parse(get("/v1beta/models?pageSize=5000").body)["models"].size(), 1000u);
  // A token that was not handed out is refused; it does not restart the list at the first page.
  EXPECT_EQ(get("/v1beta/models?pageToken=bogus").status, 400);
}

TEST_F(GeminiSimTest, RecordsRequestsWithParsedBody) {
  // "b" stands before "a" on purpose: a JSON type that sorts its keys would dump "a" first and
  // fail the comparison below.
  generate("gemini-x", R"({"b":1,"a":[true]})");
  auto reqs = sim.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(reqs[0].model, "gemini-x");
  // Sent in lower case and looked up in mixed case, so the lookup must ignore case.
  EXPECT_EQ(reqs[0].header("X-Goog-Api-Key"), "K");
  EXPECT_EQ(reqs[0].json.dump(), R"({"b":1,"a":[true]})");  // key order kept
  EXPECT_FALSE(reqs[0].header("REMOTE_ADDR"));
}

TEST_F(GeminiSimTest, QueueThenModelReplyThenUnknownModelThenDefault) {
  sim.setModels({{.name = "models/a"}, {.name = "models/b"}});
  // The reply for "b" is queued first, so the call for "a" has to pass over it and take the 503
  // behind it. The first "b" then gets its 500, and the second finds the queue empty and falls
  // back to the model's own 429. "c" is not in the list, and the last "a" has nothing set up for
  // it and gets the default answer.
  sim.push(GeminiReply::Error(500, "queued for b").forModel("b"));
  sim.push(GeminiReply::Error(503, "queued for any"));
  sim.setModelReply("b", GeminiReply::RateLimited("7s"));
  EXPECT_EQ(generate("a").status, 503);
  EXPECT_EQ(generate("b").status, 500);
  EXPECT_EQ(generate("b").status, 429);
  EXPECT_EQ(generate("c").status, 404);
  EXPECT_EQ(generate("a").status, 200);
}

TEST_F(GeminiSimTest, KeyIsCheckedLikeTheService) {
  sim.setKey("right");
  // A missing key and a wrong key are told apart: 403 for none, 400 for one that does not match.
  EXPECT_EQ(generate("m", "{}", {}).status, 403);
  auto wrong = generate("m", "{}", {{"x-goog-api-key", "wrong"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body)["error"]["status"], "INVALID_ARGUMENT");
  EXPECT_EQ(generate("m", "{}", {{"x-goog-api-key", "right"}}).status, 200);
  // The model list is guarded by the same key; get() sent none.
  EXPECT_EQ(get("/v1beta/models").status, 403);
}

TEST_F(GeminiSimTest, RepliesLookLikeTheService) {
  auto limited = json::parse(GeminiReply::RateLimited("42.5s").body);
  EXPECT_EQ(limited["error"]["code"], 429);
  EXPECT_EQ(limited["error"]["details"][1]["retryDelay"], "42.5s");
  // Parsing hides spacing, so the raw text is searched too: without the space after the colon the
  // check above would still pass.
  EXPECT_NE(GeminiReply::RateLimited("42.5s").body.find("\"retryDelay\": \"42.5s\""),
            std::string::npos);
  // With no delay the field is left out altogether, not written as null.
  EXPECT_EQ(GeminiReply::RateLimited(std::nullopt).body.find("retryDelay"), std::string::npos);
  auto blocked = json::parse(GeminiReply::Blocked().body);
  EXPECT_FALSE(blocked.contains("candidates"));
  EXPECT_EQ(blocked["promptFeedback"]["blockReason"], "PROHIBITED_CONTENT");
  auto noParts = json::parse(GeminiReply::NoParts().body);
  EXPECT_FALSE(noParts["candidates"][0]["content"].contains("parts"));
  // The halves join to {"reply":1}, but neither is valid JSON alone, so a reader must concatenate
  // the parts before parsing.
  auto split = json::parse(GeminiReply::Parts({"{\"re", "ply\":1}"}).body);
  EXPECT_EQ(split["candidates"][0]["content"]["parts"][1]["text"], "ply\":1}");
  // The false turns exceptions off, so a parse failure comes back as a discarded value.
  EXPECT_TRUE(json::parse(GeminiReply::NotJSON().body, nullptr, false).is_discarded());
}

TEST_F(GeminiSimTest, BodyThatIsNotJSONGets400) {
  EXPECT_EQ(generate("m", "not json").status, 400);
}

TEST_F(GeminiSimTest, UnknownPathGets404) { EXPECT_EQ(get("/v1beta/nothing").status, 404); }

TEST_F(GeminiSimTest, StopCutsADelayedReplyShort) {
  // The times work together: the client's 60s outlasts the 30s delay, and the 10s limit below is
  // shorter than it, so passing means stop() ended the wait.
  sim.push(GeminiReply::Answer({{"reply", "late"}}).after(30s));
  std::jthread caller([this] {
    base::HTTPClient(60s).Do(base::Context::Background(),
                             {.method = "POST",
                              .url = sim.base() + "/models/m:generateContent",
                              .body = "{}"});
  });
  // Without this wait stop() could run before the request arrives, and no delayed reply would be
  // pending.
  ASSERT_TRUE(sim.waitForRequests(1, 10s));
  auto start = std::chrono::steady_clock::now();
  sim.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(GeminiSimScript, AppliesEveryKey) {
  auto script = json::parse(R"({
    "key": "K",
    "models": ["models/gemini-3.6-flash", {"name": "models/x", "methods": ["embedContent"]}],
    "default": {"kind": "answer", "answer": {"reply": "D", "action": "answer"}},
    "replies": [{"kind": "rateLimited", "retryDelay": "7s"}, {"kind": "error", "status": 404}],
    "modelReplies": {"gemini-3.6-flash": {"kind": "blocked"}},
    "modelsReplies": [{"kind": "error", "status": 500, "message": "down"}]
  })");
  GeminiSim sim;
  ASSERT_TRUE(applyScript(sim, script));
  ASSERT_TRUE(sim.start());
  base::HTTPClient client(10s);
  auto post = [&](std::string model) {
    return client
        .Do(base::Context::Background(), {.method = "POST",
                                          .url = sim.base() + "/models/" + model + ":generateContent",
                                          .headers = {{"x-goog-api-key", "K"}},
                                          .body = "{}"})
        .value();
  };
  // The two queued replies go first, in script order. This 404 is the scripted one, since "x" is a
  // listed model.
  EXPECT_EQ(post("x").status, 429);
  EXPECT_EQ(post("x").status, 404);
  EXPECT_NE(post("gemini-3.6-flash").body.find("blockReason"), std::string::npos);
  // The answer travels as JSON text inside a JSON string, so its quotes appear escaped in the raw
  // body.
  EXPECT_NE(post("x").body.find("\\\"reply\\\":\\\"D\\\""), std::string::npos);
  auto models = [&] {
    return client.Do(base::Context::Background(),
                     {.url = sim.base() + "/models", .headers = {{"x-goog-api-key", "K"}}})
        .value();
  };
  // The modelsReplies entry serves one list request; the next gets the real list, where "x" keeps
  // its own methods.
  EXPECT_EQ(models().status, 500);
  auto listed = json::parse(models().body);
  EXPECT_EQ(listed["models"][1]["supportedGenerationMethods"], json::array({"embedContent"}));
}

TEST(GeminiSimScript, RejectsUnknownReplyKind) {
  GeminiSim sim;
  auto applied = applyScript(sim, json::parse(R"({"replies": [{"kind": "teapot"}]})"));
  ASSERT_FALSE(applied);
  // The message starts with the script key at fault, so the user can find the entry.
  EXPECT_EQ(applied.error().text(), "replies: unknown reply kind \"teapot\"");
  EXPECT_FALSE(applyScript(sim, json::parse(R"({"models": 5})")));
  EXPECT_FALSE(applyScript(sim, json::parse(R"([])")));
}

// The standalone program: it prints "gemini <base URL>", serves the script, and ends cleanly on
// SIGTERM.
TEST(VelkorSim, ServesAScriptUntilSigterm) {
  base::testing::TempDir dir("velkor-sim-test");
  auto scriptPath = dir.path() / "script.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it.
  std::ofstream(scriptPath) << R"({"replies": [{"kind": "error", "status": 418, "message": "x"}]})";
  // Looks beside the test binary itself, so the working directory does not matter, but both
  // programs must be built into one directory.
  auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velkor-sim";

  SimProcess sim(program.string(), {"--gemini-script", scriptPath.string()});
  ASSERT_TRUE(sim.running());
  // The program prints this after its servers have started, so reading it also serves as the wait
  // before the first request.
  std::string first = sim.readLine();
  if (first.starts_with("gemini http://127.0.0.1:")) {
    // "gemini " is 7 characters long; the rest is the base URL.
    std::string base = first.substr(7);
    EXPECT_TRUE(base.ends_with("/v1beta")) << base;
    auto r = base::HTTPClient(10s).Do(base::Context::Background(),
                                      {.method = "POST",
                                       .url = base + "/models/m:generateContent",
                                       .body = "{}"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 418);
  } else {
    ADD_FAILURE() << "first line: " << first;
  }
  EXPECT_TRUE(sim.stop());
}

}  // namespace
}  // namespace velkor::sim

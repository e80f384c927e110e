// The page's list of conversations with 10,000 chats held by the WhatsApp adapter, 40 messages
// each, at the API: GET /api/chats over loopback with keep-alive, as the page polls it. Three
// cases: the first page while nothing changes (the poll of a quiet shop), the first page after a
// customer's new message (the list is sorted again), and a search by a part of a number.
//
//   chat_list_bench [--chats=N]
//
// Prints each case's median and 99th percentile beside the goal (the first page under 50 ms at
// the API) and exits 1 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "app/app.h"
#include "app/http/routes.h"
#include "app/http/server.h"
#include "base/testing/temp_dir.h"
#include "bench/goal.h"
#include "corvane/proto/e2e.pb.h"

namespace velkor {
namespace {

constexpr int kRequests = 300;
constexpr int kMessagesPerChat = 40;
constexpr double kGoalMillis = 50;

corvane::events::Message incoming(int chat, std::int64_t n) {
  corvane::events::Message e;
  e.Info.Chat = corvane::JID{.User = fmt::format("2136610{:05}", chat), .Server = "s.whatsapp.net"};
  e.Info.Sender = e.Info.Chat;
  e.Info.ID = fmt::format("3EB0{:018X}", n);
  e.Info.PushName = fmt::format("Amine {}", chat);
  e.Info.Timestamp = base::Time::FromUnix(1'780'000'000 + n);
  auto content = std::make_shared<corvane::proto::Message>();
  content->set_conversation(
      "السلام عليكم، هل الحذاء الأسود متوفر بمقاس 42؟ وكم سعر التوصيل إلى ولاية وهران من فضلكم؟");
  e.Message = content;
  return e;
}

struct Figures {
  double median, p99;  // milliseconds
};

Figures figuresOf(std::vector<double> millis) {
  std::sort(millis.begin(), millis.end());
  return {millis[millis.size() / 2], millis[millis.size() * 99 / 100]};
}

int run(int chats) {
  base::testing::TempDir tmp("velkor-chat-list-bench");
  auto wa = std::make_shared<WA>((tmp.path() / "whatsapp.db").string(), corvane::ServiceConfig{},
                                 nullptr, nullptr);
  wa->handleEvent(corvane::events::Connected{});
  std::int64_t n = 0;
  for (int m = 0; m < kMessagesPerChat; ++m)
    for (int c = 0; c < chats; ++c) wa->handleEvent(incoming(c, n++));

  auto created = App::NewApp(tmp.path() / "data", {}, Ports{.channel = wa, .inbox = wa, .sender = wa});
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text().c_str());
    return 2;
  }
  std::unique_ptr<App> app = std::move(*created);
  HttpServer server;
  auto port = server.listen("127.0.0.1", 0);
  if (!port) return 2;
  const std::string token(64, 'a');
  app->setAccess(token, std::to_string(*port));
  routes(server, *app);

  httplib::Client client("127.0.0.1", *port);
  client.set_keep_alive(true);
  const httplib::Headers headers{{"Host", "127.0.0.1:" + std::to_string(*port)},
                                 {"Cookie", "velkor_session=" + token}};
  auto timed = [&](const std::string& path, auto before) -> std::vector<double> {
    std::vector<double> millis;
    for (int i = 0; i < kRequests; ++i) {
      before(i);
      auto t0 = std::chrono::steady_clock::now();
      auto r = client.Get(path, headers);
      auto t1 = std::chrono::steady_clock::now();
      if (!r || r->status != 200 || r->body.find("\"total\":0") != std::string::npos) {
        std::fprintf(stderr, "GET %s failed\n", path.c_str());
        return {};
      }
      millis.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return millis;
  };

  bench::Goals goals;
  std::printf("%d chats of %d messages each, %d requests per case\n", chats, kMessagesPerChat,
              kRequests);
  struct Case {
    const char* name;
    std::string path;
    bool newMessage;
  } cases[] = {
      {"first page, nothing new", "/api/chats", false},
      {"first page after a new message", "/api/chats", true},
      // Finds the one chat 213661000099, in its national form.
      {"search by a part of a number", "/api/chats?q=" + httplib::detail::encode_query_param("0661 000 099"), false},
  };
  for (const Case& c : cases) {
    auto millis = timed(c.path, [&](int i) {
      if (c.newMessage) wa->handleEvent(incoming((i * 7919) % chats, n++));
    });
    if (millis.empty()) return 2;
    const Figures f = figuresOf(std::move(millis));
    goals.Check(fmt::format("{}: median", c.name), f.median, bench::Better::kLower, kGoalMillis, "ms");
    goals.Note(fmt::format("{}: p99", c.name), f.p99, "ms");
  }
  server.stop();
  return goals.ExitCode();
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  int chats = 10'000;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--chats=", 8) == 0) chats = std::max(1, std::atoi(argv[i] + 8));
  return velkor::run(chats);
}

// What keeping the recent chats in chats.db costs per incoming message: the adapter taking a
// customer's text message into its chats, with the chats file (one SQLite transaction, synced,
// trimmed to 40 per chat) and without it (memory only). The ratio of the two is what the file
// adds to every message; the time column is the time of one add, in microseconds.
//
//   chat_store_bench [--benchmark_repetitions=3]
//
// The files go under TMPDIR: run it on a disk, since a folder in memory (tmpfs) makes the
// file's syncs free.
//
// The chats are full (40 messages each) before timing starts, so every add also trims. Arg is
// the number of chats the messages go round (one busy customer, or a thousand).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/whatsapp/wa.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "corvane/proto/e2e.pb.h"

namespace {

using velkor::WA;

corvane::events::Message incoming(std::int64_t chat, std::int64_t n) {
  corvane::events::Message e;
  e.Info.Chat = corvane::JID{.User = fmt::format("2136610{:05}", chat), .Server = "s.whatsapp.net"};
  e.Info.Sender = e.Info.Chat;
  e.Info.ID = fmt::format("3EB0{:018X}", n);
  e.Info.PushName = "Amine";
  e.Info.Timestamp = base::Time::FromUnix(1'780'000'000 + n);
  auto content = std::make_shared<corvane::proto::Message>();
  content->set_conversation(
      "السلام عليكم، هل الحذاء الأسود متوفر بمقاس 42؟ وكم سعر التوصيل إلى ولاية وهران من فضلكم؟");
  e.Message = content;
  return e;
}

void addMessages(benchmark::State& state, bool withFile) {
  base::testing::TempDir dir;
  WA::Options options;
  if (withFile) options.chatsPath = base::asText(dir.path() / "chats.db");
  WA wa((dir.path() / "whatsapp.db").string(), corvane::ServiceConfig{}, nullptr, nullptr,
        options);
  // An unlinked start opens the chats file and does not connect.
  if (auto st = wa.Start(base::Context::Background()); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  const std::int64_t chats = state.range(0);
  // Made before timing; after kEvents adds an ID comes back to a chat that has long trimmed it,
  // so it is a new message again.
  constexpr std::int64_t kEvents = 100'000;
  std::vector<corvane::events::Message> events;
  events.reserve(kEvents);
  for (std::int64_t n = 0; n < kEvents; ++n) events.push_back(incoming(n % chats, n));
  std::size_t next = 0;
  for (std::int64_t i = 0; i < chats * 40; ++i) wa.handleEvent(events[next++ % kEvents]);
  for (auto _ : state) wa.handleEvent(events[next++ % kEvents]);
  state.SetItemsProcessed(state.iterations());
}

void BM_AddInMemory(benchmark::State& state) { addMessages(state, false); }
void BM_AddWithChatsFile(benchmark::State& state) { addMessages(state, true); }

BENCHMARK(BM_AddInMemory)->ArgName("chats")->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddWithChatsFile)->ArgName("chats")->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

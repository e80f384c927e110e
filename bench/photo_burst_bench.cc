// The real program's resident memory when one contact sends a burst of large photos, each just
// under the size the program fetches, and the largest model request the burst makes. The
// assistant is on and the Gemini stand-in answers at once; with --assistant=0 nothing answers,
// and the figure is what the chat holds once the photos are fetched.
//
//   photo_burst_bench [--photos=40] [--kib=7987] [--assistant=1]
//
// GLIBC_TUNABLES, when set, is handed to the program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "bench/owner_world.h"

namespace velkor::bench {
namespace {

using namespace std::chrono_literals;
namespace wa = sim::wa;

int run(int argc, char** argv) {
  const long photos = flagValue(argc, argv, "photos", 40);
  const std::size_t bytes = static_cast<std::size_t>(flagValue(argc, argv, "kib", 7987)) * 1024;
  const bool assistant = flagValue(argc, argv, "assistant", 1) != 0;

  WorldOptions options{.assistant = assistant};
  // The allocator's settings, to see what of the figure is memory it keeps for reuse.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) options.env["GLIBC_TUNABLES"] = tunables;
  auto world = OwnerWorld::Start(options);
  if (!world) {
    fmt::print(stderr, "cannot start: {}\n", world.error().text());
    return 2;
  }
  OwnerWorld& w = **world;
  w.answerAtOnce();
  std::this_thread::sleep_for(5s);  // past the first passes and the account's first syncs
  const Memory idle = w.memory();

  auto added = w.addCustomers(1, "2136650");
  if (!added) {
    fmt::print(stderr, "{}\n", added.error().text());
    return 2;
  }
  const std::shared_ptr<wa::Contact> amine = added->front();
  w.gemini().clearRequests();

  base::Bytes photo(bytes);
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = std::uint8_t(i * 31 + 7);
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < photos; ++i) {
    photo[0] = std::uint8_t(i);
    auto sent = w.service().SendImage(amine, photo, i + 1 == photos ? "بكم هذه؟" : "");
    if (!sent) {
      fmt::print(stderr, "send: {}\n", sent.error().text());
      return 1;
    }
  }
  if (!assistant) {
    std::this_thread::sleep_for(30s);  // every fetch ended (over loopback, a few seconds)
    const Memory held = w.memory();
    fmt::print("{} photos of {} KiB from one contact, the assistant off\n", photos, bytes / 1024);
    fmt::print("  idle (linked, connected, no chats): VmRSS {:7} KiB  VmHWM {:7} KiB\n",
               idle.rssKiB, idle.hwmKiB);
    fmt::print("  30 s after the burst:               VmRSS {:7} KiB  VmHWM {:7} KiB\n",
               held.rssKiB, held.hwmKiB);
    return 0;
  }
  const bool replied = w.service().WaitDeliveries(
      [&](const std::vector<wa::Delivery>& all) {
        return std::any_of(all.begin(), all.end(), [&](const wa::Delivery& d) {
          return !d.peer && (d.to.user == amine->phone() || d.to.user == amine->lid());
        });
      },
      300s);
  if (!replied) {
    fmt::print(stderr, "no reply to the burst\n");
    return 1;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(3s);
  const Memory after = w.memory();

  std::size_t largest = 0;
  const auto requests = w.gemini().generateRequests();
  for (const sim::GeminiRequest& r : requests) largest = std::max(largest, r.body.size());

  fmt::print("{} photos of {} KiB from one contact, answered {:.1f} s after the first was sent\n",
             photos, bytes / 1024, s);
  fmt::print("  idle (linked, connected, no chats): VmRSS {:7} KiB  VmHWM {:7} KiB\n", idle.rssKiB,
             idle.hwmKiB);
  fmt::print("  after the reply:                    VmRSS {:7} KiB  VmHWM {:7} KiB\n",
             after.rssKiB, after.hwmKiB);
  fmt::print("  model requests: {}, the largest {} bytes ({:.1f} MiB)\n", requests.size(), largest,
             static_cast<double>(largest) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace
}  // namespace velkor::bench

int main(int argc, char** argv) { return velkor::bench::run(argc, argv); }

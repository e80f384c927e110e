// Crash safety of a campaign: the real program sends a 200-recipient campaign to the WhatsApp
// stand-in and is killed with SIGKILL, as a power cut would, at random points of a seeded
// schedule, then started again. After every kill campaign.json still parses, nothing recorded
// before is changed or lost and `next` never goes back; at the end every customer's devices hold
// exactly one message of the campaign: a recipient a kill caught in flight (sent, but killed before
// the outcome was saved) is sent to again after the start under the same message ID, which is
// one message to the service.
//
// The seed is printed; VELKOR_CRASH_SEED=<seed> runs the same schedule again.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/proto/e2e.pb.h"
#include "tests/linked_program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace wa = sim::wa;

constexpr int kRecipients = 200;

// The kills of one run: while the campaign sends, and in the first seconds after a start.
constexpr int kSendingKills = 16;
constexpr int kStartingKills = 6;

using CrashTest = LinkedProgramTest;

std::uint64_t crashSeed() {
  if (const char* v = std::getenv("VELKOR_CRASH_SEED"); v && *v) return std::strtoull(v, nullptr, 10);
  return std::random_device{}();
}

std::string phoneOf(int i) { return fmt::format("213662{:06d}", i); }
std::string nameOf(int i) { return i % 3 == 0 ? "" : fmt::format("زبون {}", i); }

// The program's own sends the stand-in has taken so far (peer messages to the phone aside).
int sendsTaken(wa::WaService& service) {
  int n = 0;
  for (const wa::Delivery& d : service.Deliveries()) n += d.peer ? 0 : 1;
  return n;
}

TEST_F(CrashTest, KilledAtRandomPointsOfA200RecipientCampaign) {
  const std::uint64_t seed = crashSeed();
  std::cout << "crash schedule seed: " << seed << " (VELKOR_CRASH_SEED=" << seed
            << " runs it again)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto draw = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // Kills between an outcome's send and its save count the sent message twice towards the day's
  // ceiling; the ceiling is raised, and the low ceiling of a new link turned off, so that it never
  // stops this campaign.
  presetConfig({{"dailyCap", 1000}, {"noRamp", true}});
  const std::map<std::string, std::string> env = {{"VELKOR_CAMPAIGN_PAUSE", "0-0"}};
  ASSERT_NO_FATAL_FAILURE(startLinked(false, env));

  std::vector<std::shared_ptr<wa::Contact>> contacts;
  std::string numbers;
  for (int i = 0; i < kRecipients; ++i) {
    auto c = service().AddContact({.phone = phoneOf(i)});
    ASSERT_TRUE(c) << c.error().text();
    contacts.push_back(*c);
    numbers += phoneOf(i) + (nameOf(i).empty() ? "" : ", " + nameOf(i)) + "\n";
  }
  auto [status, started] = post("/api/campaign/start", {{"numbers", numbers},
                                                        {"text", "عرض اليوم يا {الاسم}، مرحبا بك"},
                                                        {"image", ""},
                                                        {"footer", false},
                                                        {"speed", "normal"}});
  ASSERT_EQ(status, 200) << started.dump();
  EXPECT_EQ(started["dailyCap"], 1000);

  json last = campaignFile();
  ASSERT_TRUE(last.is_object());
  // How many kills found each recipient at `next`.
  std::map<int, int> inFlight;
  // The kinds of kill in a random order, the first while sending: those at any moment of the
  // first seconds after a start (opening the files, logging in, the runner's first steps), and
  // those while the campaign sends, each after the stand-in took a few more sends, a random
  // moment later.
  std::vector<bool> early(static_cast<std::size_t>(kSendingKills + kStartingKills), false);
  std::fill(early.begin() + kSendingKills, early.end(), true);
  std::shuffle(early.begin() + 1, early.end(), rng);
  // Sleeps `ms`, or less once the stand-in has taken `sends` sends: on a fast machine a pause-free
  // campaign sends dozens a second, and the kills must not run out of list before they are done.
  auto sleepAtMost = [&](int ms, int sends) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && sendsTaken(service()) < sends)
      std::this_thread::sleep_for(2ms);
  };
  int kills = 0, sendingKills = 0;
  for (const bool atStart : early) {
    const auto startedAt = std::chrono::steady_clock::now();
    if (atStart) {
      sleepAtMost(draw(0, 1500), sendsTaken(service()) + draw(1, 3));
    } else {
      ++sendingKills;
      // A few sends further than at the start: the kills are spread over the whole list.
      const int target = sendsTaken(service()) + draw(1, 5);
      ASSERT_TRUE(service().WaitDeliveries(
          [&](const std::vector<wa::Delivery>&) { return sendsTaken(service()) >= target; }, 90s))
          << "kill " << kills << ": the campaign stalled at " << campaignFile()["next"]
          << "\n" << logText();
      sleepAtMost(draw(0, 250), target + 2);
    }
    kill();
    ++kills;
    std::cout << fmt::format("kill {} ({}) {:.1f} s after the start, next {}", kills,
                             atStart ? "at a start" : "sending",
                             std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                           startedAt).count(),
                             campaignFile().value("next", -1))
              << std::endl;
    SCOPED_TRACE(fmt::format("after kill {}", kills));

    json now = campaignFile();
    ASSERT_TRUE(now.is_object()) << "campaign.json does not parse";
    EXPECT_EQ(now["id"], last["id"]);
    ASSERT_EQ(now["recipients"].size(), static_cast<std::size_t>(kRecipients));
    const int next = now["next"].get<int>(), before = last["next"].get<int>();
    ASSERT_GE(next, before) << "next went back";
    for (int i = 0; i < kRecipients; ++i) {
      const json& r = now["recipients"][i];
      if (i < before) {
        ASSERT_EQ(r, last["recipients"][i]) << "recorded outcome " << i << " changed";
      }
      if (i < next) {
        ASSERT_EQ(r.value("result", ""), "sent") << i;
      } else {
        ASSERT_FALSE(r.contains("result")) << i << " has an outcome past next";
      }
    }
    if (now.value("done", false)) break;
    inFlight[next] += 1;

    auto delivered = deliveriesByPhone(contacts);
    for (int i = 0; i < kRecipients; ++i) {
      const std::size_t got = delivered[phoneOf(i)].size();
      if (i < next) {
        EXPECT_GE(got, 1u) << i << " recorded as sent but never got it";
      }
      EXPECT_LE(got, 1u) << i << " got a second message ID";
    }
    last = now;
    ASSERT_NO_FATAL_FAILURE(start(env));
  }
  EXPECT_EQ(kills, kSendingKills + kStartingKills);

  // The last start finishes the campaign.
  if (!program_) {
    ASSERT_NO_FATAL_FAILURE(start(env));
  }
  json done = waitCampaign([](const json& v) { return v.value("done", false); }, 120s);
  EXPECT_EQ(done["sent"], kRecipients);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["skipped"], 0);
  json file = campaignFile();
  for (int i = 0; i < last["next"].get<int>(); ++i)
    EXPECT_EQ(file["recipients"][i], last["recipients"][i]) << i;

  auto delivered = deliveriesByPhone(contacts);
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kRecipients)) << "nobody else got anything";
  int again = 0;
  for (int i = 0; i < kRecipients; ++i) {
    SCOPED_TRACE(phoneOf(i));
    const auto& sends = delivered[phoneOf(i)];
    // One message ID per customer; its stanza may have come again after a kill.
    ASSERT_EQ(sends.size(), 1u) << "message IDs of one recipient";
    again += sends[0].resends > 0 ? 1 : 0;
    if (inFlight.count(i) == 0) {
      EXPECT_EQ(sends[0].resends, 0) << "only a send a kill caught is made again";
    }
    const std::string expected = (nameOf(i).empty() ? std::string("عرض اليوم يا، مرحبا بك")
                                                    : "عرض اليوم يا " + nameOf(i) + "، مرحبا بك");
    for (const wa::Delivery& d : sends) {
      // Every copy decrypts at its device, the owner's phone included: no kill left a Signal
      // session behind what went out.
      EXPECT_TRUE(d.problems.empty()) << ::testing::PrintToString(d.problems);
      for (const wa::DeliveryCopy& copy : d.copies) {
        ASSERT_TRUE(copy.message) << copy.error;
        EXPECT_EQ(copy.own ? copy.message->devicesentmessage().message().conversation()
                           : copy.message->conversation(),
                  expected);
      }
    }
  }
  std::cout << kills << " kills; " << again << " send(s) made again under the same message ID "
            << "after a kill caught them in flight" << std::endl;
}

}  // namespace
}  // namespace velkor::testing

// What one contact can make the real program hold and send to the model: a burst of photos near
// the per-item ceiling, and a burst of very long texts. The program runs under the sanitizers
// here, so its memory is checked against a generous bound; bench/photo_burst_bench measures it
// in an optimised build.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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
namespace wa = sim::wa;

// The program's ceiling on one model request, with room to spare under the API's own limit.
constexpr std::size_t kRequestCeiling = std::size_t(16) << 20;

class ContactBoundsTest : public LinkedProgramTest {
 protected:
  void SetUp() override {
    LinkedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    // The sanitizer keeps freed memory resident for a while (256 MB by default), which would
    // hide what the program itself holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    startLinked(/*assistant=*/true,
                {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8"}});
    if (HasFatalFailure()) return;
    gemini_.clearRequests();
    gemini_.setDefault(sim::GeminiReply::Answer(
        {{"reply", "وصلتنا رسائلك، شكرًا."}, {"action", "answer"}, {"reason", ""}, {"order", json::object()}}));
    std::this_thread::sleep_for(1100ms);  // messages carry whole seconds past the switch-on
  }

  std::shared_ptr<wa::Contact> customer() {
    auto c = service().AddContact({.phone = "213661234567", .pushName = "Amine"});
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  bool waitReply(const std::shared_ptr<wa::Contact>& c, std::chrono::seconds timeout) {
    return service().WaitDeliveries(
        [&](const std::vector<wa::Delivery>& all) {
          return std::any_of(all.begin(), all.end(), [&](const wa::Delivery& d) {
            return !d.peer && (d.to.user == c->phone() || d.to.user == c->lid());
          });
        },
        timeout);
  }
  std::size_t largestRequest() {
    std::size_t most = 0;
    for (const sim::GeminiRequest& r : gemini_.generateRequests()) most = std::max(most, r.body.size());
    return most;
  }
  // VmRSS of the program, in KiB (-1 when unreadable).
  long residentKiB() {
    std::ifstream in(fmt::format("/proc/{}/status", program_->pid()));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
  }
};

// 40 photos of 7.8 MiB, each under the 8 MiB the program fetches: one model request with one
// photo in it at most, and the program does not keep the burst in memory.
TEST_F(ContactBoundsTest, ABurstOfLargePhotosKeepsMemoryAndTheRequestBounded) {
  auto amine = customer();
  ASSERT_TRUE(amine);
  const long before = residentKiB();
  base::Bytes photo(std::size_t(7.8 * 1024 * 1024));
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = std::uint8_t(i * 31 + 7);
  for (int i = 0; i < 40; ++i) {
    photo[0] = std::uint8_t(i);
    ASSERT_TRUE(service().SendImage(amine, photo, i == 39 ? "بكم هذه؟" : ""));
  }
  ASSERT_TRUE(waitReply(amine, 240s)) << "no reply to the burst";
  const std::size_t largest = largestRequest();
  EXPECT_GT(largest, std::size_t(10) << 20) << "the newest photo reaches the model";
  EXPECT_LE(largest, kRequestCeiling);

  std::this_thread::sleep_for(2s);  // the answered burst's media go
  const long after = residentKiB();
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  // Holding the burst took over 600 MB more; the sanitizers' own share is part of the bound.
  EXPECT_LT(after - before, 160 * 1024) << "VmRSS before " << before << " KiB, after " << after;
}

// 40 messages of 1 MiB: each reaches the model as its start, and the request holds the newest
// of them only, so that the contact sets neither its size nor the size of later ones.
TEST_F(ContactBoundsTest, ABurstOfHugeTextsMakesASmallRequest) {
  auto amine = customer();
  ASSERT_TRUE(amine);
  for (int i = 0; i < 40; ++i) {
    corvane::proto::Message m;
    m.set_conversation(fmt::format("{:02d}", i) + std::string(1 << 20, 'a' + i % 26));
    ASSERT_TRUE(service().SendMessage(amine, m));
  }
  ASSERT_TRUE(waitReply(amine, 120s)) << "no reply to the burst";
  ASSERT_FALSE(gemini_.generateRequests().empty());
  const sim::GeminiRequest request = gemini_.generateRequests().back();
  EXPECT_LE(request.body.size(), std::size_t(128) << 10);
  const json& parts = request.json["contents"].back()["parts"];
  ASSERT_FALSE(parts.empty());
  EXPECT_TRUE(parts.back().value("text", "").starts_with("39nnn"))
      << "the newest message is in the request";

  // A short question afterwards costs about as little.
  gemini_.clearRequests();
  corvane::proto::Message m;
  m.set_conversation("كم التوصيل؟");
  ASSERT_TRUE(service().SendMessage(amine, m));
  ASSERT_TRUE(gemini_.waitForRequests(1, 30s));
  EXPECT_LE(largestRequest(), std::size_t(128) << 10);
}

}  // namespace
}  // namespace velkor::testing

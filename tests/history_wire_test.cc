// The account history through the real program: linked by QR code to the stand-in, the program
// takes the chunk the owner's phone hands over (a blob on the stand-in's media host) and keeps
// the LID mappings it carries, so that a campaign to a customer the history named goes out to
// that customer's LID without asking the service who the number is.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/client.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "sim/wa/history.h"
#include "tests/linked_program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace wa = sim::wa;

class HistoryWireTest : public LinkedProgramTest {
 protected:
  // The LID user whatsapp.db (which the program has open) maps `phone` to; empty: none.
  std::string storedLID(const std::string& phone) {
    const std::string address = "file:" + (dataFolder() / "whatsapp.db").string() +
                                "?_pragma=foreign_keys(1)&_pragma=busy_timeout(10000)";
    auto container = corvane::sqlstore::Container::New(base::Context::Background(), "sqlite",
                                                       address, corvane::noopLogger());
    EXPECT_TRUE(container) << container.error().text();
    if (!container) return "";
    std::string lid;
    EXPECT_TRUE((*container)->db().Query(
        base::Context::Background(), "SELECT lid FROM corvane_lid_map WHERE pn=?", {phone},
        [&](const corvane::sqlstore::Row& r) -> base::Status {
          lid = r.text(0);
          return {};
        }));
    (*container)->Close();
    return lid;
  }
  // The user lookups (not device-list queries) the program made that name `phone`.
  int lookupsOf(const std::string& phone) {
    int n = 0;
    for (const wa::IqRecord& r : service().UserLookups()) {
      n += r.request.Text().find(phone) != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

// Amina is in the history the phone hands over (her number on the old user server, as older
// phones still write it); Badr is not. The campaign reaches both on every device, Amina under
// her LID with no lookup at all, Badr after the lookup that finds him.
TEST_F(HistoryWireTest, ACampaignToACustomerFromTheHistorySendsWithoutAUserLookup) {
  ASSERT_NO_FATAL_FAILURE(startLinked(false, {{"VELKOR_CAMPAIGN_PAUSE", "1-1"}}));
  auto amina = service().AddContact(
      {.phone = "213661000001", .lid = "910000001", .devices = {0, 2}, .pushName = "Amina"});
  ASSERT_TRUE(amina) << amina.error().text();
  auto badr = service().AddContact({.phone = "213661000002", .devices = {0}});
  ASSERT_TRUE(badr) << badr.error().text();

  wa::HistoryChunk chunk{.type = corvane::proto::HistorySync::NON_BLOCKING_DATA};
  chunk.lidMappings.push_back({.pn = "213661000001@c.us", .lid = "910000001@lid"});
  auto sent = service().History().SendChunk(chunk);
  ASSERT_TRUE(sent) << sent.error().text();
  // Fetched, stored, and the blob taken off the media host.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       storedLID("213661000001").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(storedLID("213661000001"), "910000001");
  EXPECT_TRUE(service().Media()->WaitDeletes(
      [&](const std::vector<wa::DeleteRecord>& deletes) {
        return std::any_of(deletes.begin(), deletes.end(), [&](const wa::DeleteRecord& d) {
          return d.directPath == sent->stored->directPath && d.removed;
        });
      },
      30s));
  ASSERT_EQ(storedLID("213661000002"), "");

  auto [status, body] = post("/api/campaign/start", {{"numbers", "0661000001\n0661000002"},
                                                     {"text", "تخفيض الصيف"},
                                                     {"image", ""},
                                                     {"footer", false},
                                                     {"speed", "normal"}});
  ASSERT_EQ(status, 200) << body.dump();
  json done = waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  EXPECT_EQ(done["sent"], 2) << done.dump();

  EXPECT_EQ(lookupsOf("213661000001"), 0) << "the stored mapping was not used";
  EXPECT_GE(lookupsOf("213661000002"), 1) << "a number without a mapping is still looked up";

  auto delivered = deliveriesByPhone({*amina, *badr});
  const struct {
    std::string phone;
    std::vector<std::uint16_t> devices;
  } customers[] = {{"213661000001", {0, 2}}, {"213661000002", {0}}};
  for (const auto& [phone, devices] : customers) {
    SCOPED_TRACE(phone);
    ASSERT_EQ(delivered[phone].size(), 1u);
    const wa::Delivery& d = delivered[phone][0];
    EXPECT_TRUE(d.problems.empty()) << ::testing::PrintToString(d.problems);
    std::vector<std::uint16_t> reached;
    for (const wa::DeliveryCopy& copy : d.copies) {
      ASSERT_TRUE(copy.message) << copy.error;
      if (copy.own) continue;
      EXPECT_EQ(copy.message->conversation(), "تخفيض الصيف");
      reached.push_back(copy.device.device);
    }
    std::sort(reached.begin(), reached.end());
    EXPECT_EQ(reached, devices);
  }
  EXPECT_EQ(delivered["213661000001"][0].to.user, "910000001") << "not sent to the LID";
}

}  // namespace
}  // namespace velkor::testing

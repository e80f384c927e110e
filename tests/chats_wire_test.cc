// The conversations the page shows, and taking over from it, on the wire: the real program,
// linked to the WhatsApp stand-in, with the Gemini stand-in's answers. What the owner relies on
// is checked where it shows: the chat list and one chat's messages, the stanzas the customer's
// devices decrypted, and what the assistant does next.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "corvane/proto/e2e.pb.h"
#include "tests/linked_program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace wa = sim::wa;

class ChatsWireTest : public LinkedProgramTest {
 protected:
  void SetUp() override {
    LinkedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    startLinked(/*assistant=*/true);
    if (HasFatalFailure()) return;
    // Customers write from the next whole second on, after the assistant was switched on.
    std::this_thread::sleep_for(1100ms);
  }

  std::shared_ptr<wa::Contact> customer(const std::string& phone, const std::string& name,
                                        std::vector<std::uint16_t> devices = {0}) {
    auto c = service().AddContact({.phone = phone, .devices = std::move(devices), .pushName = name});
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  void say(const std::shared_ptr<wa::Contact>& from, const std::string& text) {
    corvane::proto::Message m;
    m.set_conversation(text);
    auto sent = service().SendMessage(from, m, {});
    EXPECT_TRUE(sent) << sent.error().text();
  }
  std::vector<wa::Delivery> deliveriesTo(const std::shared_ptr<wa::Contact>& c) {
    std::vector<wa::Delivery> out;
    for (wa::Delivery& d : service().Deliveries())
      if (!d.peer && (d.to.user == c->phone() || d.to.user == c->lid())) out.push_back(std::move(d));
    return out;
  }
  bool waitDeliveries(const std::shared_ptr<wa::Contact>& c, std::size_t n) {
    bool ok = service().WaitDeliveries(
        [&](const std::vector<wa::Delivery>& all) {
          return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const wa::Delivery& d) {
                   return !d.peer && (d.to.user == c->phone() || d.to.user == c->lid());
                 })) >= n;
        },
        40s);
    if (!ok) ADD_FAILURE() << "no message " << n << " to " << c->phone();
    return ok;
  }

  // The summary of the chat with `phone` in the list's first page; null when it is not there.
  json listed(const std::string& phone) {
    json page = get("/api/chats");
    for (const json& c : page.value("chats", json::array()))
      if (c.value("phone", "") == "+" + phone) return c;
    return json();
  }
  json waitListed(const std::string& phone, const std::function<bool(const json&)>& pred,
                  std::string_view what) {
    return waitFor([&] { return listed(phone); },
                   [&](const json& c) { return c.is_object() && pred(c); }, 20s, what);
  }
  // Waits until the assistant's pass has looked at the chat's newest message and left it.
  void waitLookedAt(const std::string& phone, std::string_view lastText) {
    waitListed(phone, [&](const json& c) { return c["last"].value("text", "") == lastText; },
               "the customer's message in the list");
    // A pass runs every 3 s and the burst's quiet time is 8 s: past both, a reply would be out.
    std::this_thread::sleep_for(12s);
  }
};

TEST_F(ChatsWireTest, ABurstAndItsReplyShowAndTheOwnersPhonePausesWithItsTime) {
  auto amine = customer("213661234567", "Amine");
  answer("أهلا أمين، الحذاء متوفر بمقاس 42.");
  say(amine, "سلام");
  say(amine, "هل الحذاء الأسود متوفر بمقاس 42؟");
  ASSERT_TRUE(waitDeliveries(amine, 1));
  json c = waitListed("213661234567", [](const json& s) { return s["last"].value("by", "") == "assistant"; },
                      "the reply in the list");
  EXPECT_EQ(c["name"], "Amine");
  EXPECT_EQ(c["state"], "answering");
  json one = get("/api/chats/one?id=" + c["id"].get<std::string>());
  ASSERT_TRUE(one.is_object());
  std::vector<std::string> by;
  for (const json& m : one["messages"]) by.push_back(m["by"]);
  EXPECT_EQ(by, (std::vector<std::string>{"customer", "customer", "assistant"}));
  EXPECT_EQ(one["messages"][2]["text"], "أهلا أمين، الحذاء متوفر بمقاس 42.");

  corvane::proto::Message own;
  own.set_conversation("سأتصل بك بعد قليل.");
  auto owner = service().SendFromPhone({.user = amine->phone(), .server = "s.whatsapp.net"}, own);
  ASSERT_TRUE(owner) << owner.error().text();
  const std::int64_t ownerAt = std::stoll(owner->stanza.attr("t"));
  c = waitListed("213661234567", [](const json& s) { return s.value("state", "") == "paused"; },
                 "the owner's pause");
  EXPECT_EQ(c["last"]["by"], "owner");
  auto until = base::Time::Parse(c.value("until", ""));
  ASSERT_TRUE(until) << c.dump();
  EXPECT_EQ(until->unix(), ownerAt + 12 * 3600);
}

TEST_F(ChatsWireTest, AReplyFromThePageReachesTheCustomersDevicesAndPausesTheAssistant) {
  auto amine = customer("213661234567", "Amine", {0, 3});
  answer("السعر 4500 دج.");
  say(amine, "بكم الحذاء؟");
  ASSERT_TRUE(waitDeliveries(amine, 1));
  json c = waitListed("213661234567", [](const json& s) { return s["last"].value("by", "") == "assistant"; },
                      "the reply in the list");

  const std::string text = "أمين، سأرسل لك صورًا أخرى الآن.";
  auto [code, body] = post("/api/chats/reply", {{"id", c["id"]}, {"text", text}});
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["chat"]["state"], "paused");
  EXPECT_EQ(body["chat"]["last"]["by"], "owner");
  ASSERT_TRUE(waitDeliveries(amine, 2));
  const wa::Delivery d = deliveriesTo(amine)[1];
  std::vector<std::uint16_t> devices;
  for (const wa::DeliveryCopy& copy : d.copies) {
    if (copy.own) continue;
    ASSERT_TRUE(copy.message) << copy.error;
    EXPECT_EQ(copy.message->conversation(), text);
    devices.push_back(copy.device.device);
  }
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<std::uint16_t>{0, 3})) << "every device of the customer";

  // The assistant leaves the customer to the owner now, and counted only its own reply.
  answer("رد لا يجب أن يُرسل");
  say(amine, "شكرًا، بانتظارك");
  waitLookedAt("213661234567", "شكرًا، بانتظارك");
  EXPECT_EQ(deliveriesTo(amine).size(), 2u);
  EXPECT_EQ(get("/api/status").value("sent", -1), 1);
  EXPECT_EQ(listed("213661234567")["state"], "paused");
}

TEST_F(ChatsWireTest, PauseAndResumeFromThePageDecideWhatTheAssistantDoesNext) {
  auto sara = customer("213771234567", "Sara");
  answer("أهلا سارة");
  say(sara, "مرحبا");
  ASSERT_TRUE(waitDeliveries(sara, 1));
  json c = waitListed("213771234567", [](const json& s) { return s["last"].value("by", "") == "assistant"; },
                      "the reply in the list");
  auto [paused, pausedBody] = post("/api/chats/pause", {{"id", c["id"]}, {"hours", 0}});
  ASSERT_EQ(paused, 200) << pausedBody.dump();
  EXPECT_EQ(pausedBody["chat"]["until"], "");

  answer("لا يجب أن يُرسل وهي موقوفة");
  say(sara, "هل التوصيل مجاني؟");
  waitLookedAt("213771234567", "هل التوصيل مجاني؟");
  EXPECT_EQ(deliveriesTo(sara).size(), 1u) << "a message after a pause is not answered";

  auto [resumed, resumedBody] = post("/api/chats/resume", {{"id", c["id"]}});
  ASSERT_EQ(resumed, 200) << resumedBody.dump();
  EXPECT_EQ(resumedBody["chat"]["state"], "answering");
  gemini_.clearRequests();
  say(sara, "ألو؟");
  ASSERT_TRUE(waitDeliveries(sara, 2)) << "after resume it is";
}

TEST_F(ChatsWireTest, AHandoffShowsItsReasonAndNeedAndAnOptOutShows) {
  auto amine = customer("213661234567", "Amine");
  answer("", "handoff", json::object(), "يطلب تخفيضًا على كمية كبيرة");
  say(amine, "أريد 10 أزواج، هل من تخفيض؟");
  ASSERT_TRUE(waitDeliveries(amine, 1));
  json c = waitListed("213661234567", [](const json& s) { return s.value("state", "") == "need"; },
                      "the handoff's need");
  EXPECT_EQ(c["reason"], "يطلب تخفيضًا على كمية كبيرة");
  EXPECT_EQ(get("/api/chats").value("needs", -1), 1);
  json one = get("/api/chats/one?id=" + c["id"].get<std::string>());
  ASSERT_EQ(one["messages"].size(), 2u);
  EXPECT_EQ(one["messages"][1]["reason"], "يطلب تخفيضًا على كمية كبيرة");

  auto sara = customer("213771234567", "Sara");
  say(sara, "توقف");
  waitListed("213771234567", [](const json& s) { return s.value("state", "") == "optedOut"; },
             "the opt-out");
}

}  // namespace
}  // namespace velkor::testing

// Customers' messages across a restart: the client receipts a message as soon as the adapter has
// taken it, so the service never delivers it again. The real program, linked to the stand-in,
// is ended (SIGTERM as a window close, SIGKILL as a crash or a power cut) between a customer's
// message and the assistant's answer, and started again: each customer gets exactly one answer.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/proto/e2e.pb.h"
#include "tests/linked_program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace wa = sim::wa;

class RestartWireTest : public LinkedProgramTest {
 protected:
  // Linked, set up and switched on; customers write from the next whole second on (messages
  // carry whole seconds, and the assistant answers nothing older than its switch-on).
  void SetUp() override {
    LinkedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    startLinked(/*assistant=*/true);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(1100ms);
  }

  std::shared_ptr<wa::Contact> customer(const std::string& phone, const std::string& name) {
    auto c = service().AddContact({.phone = phone, .pushName = name});
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  std::string say(const std::shared_ptr<wa::Contact>& from, const std::string& text) {
    corvane::proto::Message m;
    m.set_conversation(text);
    auto sent = service().SendMessage(from, m);
    EXPECT_TRUE(sent) << sent.error().text();
    return sent ? sent->id : "";
  }
  // Waits until the client has receipted (or acknowledged) the message `id`.
  bool waitHandled(const std::string& id, std::chrono::seconds timeout = 20s) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (service().Handled(id)) return true;
    }
    ADD_FAILURE() << "message " << id << " was never receipted";
    return false;
  }
  std::size_t sentTo(const std::shared_ptr<wa::Contact>& c) {
    return deliveriesByPhone({c})[c->phone()].size();
  }
  bool waitSentTo(const std::vector<std::shared_ptr<wa::Contact>>& customers,
                  std::chrono::seconds timeout) {
    return service().WaitDeliveries(
        [&](const std::vector<wa::Delivery>&) {
          auto by = deliveriesByPhone(customers);
          return std::all_of(customers.begin(), customers.end(),
                             [&](const auto& c) { return !by[c->phone()].empty(); });
        },
        timeout);
  }
  // Ends the program the way `how` says and starts it again, connected.
  void restart(Signal how) {
    if (how == Signal::kKill) {
      kill();
    } else {
      stop();
    }
    start();
    waitState("connected");
  }
  // Long enough for passes of the assistant after the answers: a second answer would come by now
  // (the quiet time is 8 s and a pass follows every change).
  static void letItSettle() { std::this_thread::sleep_for(12s); }
};

class RestartAfterReceiptTest : public RestartWireTest,
                                public ::testing::WithParamInterface<Signal> {};

// Ended about a second after the receipt, well within the 8 s the assistant waits for more.
TEST_P(RestartAfterReceiptTest, TheCustomerGetsExactlyOneAnswer) {
  auto amine = customer("213661234567", "Amine");
  const std::string reply = "أهلا أمين، الحذاء الأسود متوفر بـ 4500 دج.";
  answer(reply);
  answer("رد ثان لا ينبغي أن يُرسل");
  const std::string id = say(amine, "عندكم الحذاء الأسود؟");
  ASSERT_TRUE(waitHandled(id));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sentTo(amine), 0u) << "answered before the restart: the case shows nothing";

  restart(GetParam());
  ASSERT_TRUE(waitSentTo({amine}, 60s)) << "the receipted message was never answered";
  letItSettle();
  auto sent = deliveriesByPhone({amine})[amine->phone()];
  ASSERT_EQ(sent.size(), 1u);
  for (const wa::DeliveryCopy& copy : sent[0].copies) {
    if (!copy.own && copy.device.device == 0 && copy.message) {
      EXPECT_EQ(copy.message->conversation(), reply);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, RestartAfterReceiptTest,
                         ::testing::Values(Signal::kTerminate, Signal::kKill),
                         [](const ::testing::TestParamInfo<Signal>& info) {
                           return info.param == Signal::kKill ? std::string("SIGKILL")
                                                              : std::string("SIGTERM");
                         });

// Several customers write during the last 10 s before a crash; some of them may have been
// answered before it. After the start every one of them has exactly one answer.
TEST_F(RestartWireTest, MessagesOfTheLastTenSecondsBeforeACrashAreEachAnsweredOnce) {
  constexpr int kCustomers = 10;
  std::vector<std::shared_ptr<wa::Contact>> customers;
  for (int i = 0; i < kCustomers; ++i) {
    customers.push_back(customer(fmt::format("2136612345{:02}", i), fmt::format("Client{}", i)));
    ASSERT_TRUE(customers.back());
  }
  // One answer for each customer, and as many more for any answer given twice.
  for (int i = 0; i < 2 * kCustomers; ++i) answer(fmt::format("رد رقم {}", i));

  const auto first = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < kCustomers; ++i) {
    ids.push_back(say(customers[i], fmt::format("سؤال من الزبون {}", i)));
    std::this_thread::sleep_for(1s);
  }
  for (const std::string& id : ids) ASSERT_TRUE(waitHandled(id));
  std::this_thread::sleep_until(first + 10s);
  std::size_t before = 0;
  for (const auto& c : customers) before += sentTo(c) > 0;

  restart(Signal::kKill);
  ASSERT_TRUE(waitSentTo(customers, 90s)) << "a receipted message was never answered";
  letItSettle();
  std::size_t once = 0, twice = 0;
  for (const auto& c : customers) {
    const std::size_t n = sentTo(c);
    EXPECT_EQ(n, 1u) << c->phone();
    once += n == 1;
    twice += n > 1;
  }
  const std::string figures = fmt::format(
      "{} messages written in the last 10 s before SIGKILL; {} answered before it, {} after the "
      "start; {} answered exactly once, {} more than once",
      kCustomers, before, kCustomers - before, once, twice);
  std::cout << figures << "\n";
  RecordProperty("figures", figures);
}

}  // namespace
}  // namespace velkor::testing

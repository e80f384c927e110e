// Retry receipts against the stand-in over loopback, both ways: the client asks a customer to
// send again what it could not read, and sends again what a customer's device or the owner's
// phone could not read — the stand-in's own peers decrypt the resends.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/standin_client.h"

namespace velkor::testing {
namespace {

using sim::wa::AddressForm;
using sim::wa::Delivery;
using sim::wa::MessageFault;

const corvane::JID kAlicePN{.User = "213661000001", .Server = "s.whatsapp.net"};

class RetryCrossTest : public StandInClientTest {
 protected:
  // The resends the client made of message `id`, once `n` of them arrived.
  std::vector<Delivery> resendsOf(const std::string& id, std::size_t n) {
    std::vector<Delivery> found;
    service().WaitDeliveries(
        [&](const std::vector<Delivery>&) {
          found.clear();
          for (const auto& d : service().Resends()) {
            if (d.id == id) found.push_back(d);
          }
          return found.size() >= n;
        },
        kLoopbackWait);
    return found;
  }
  // By her phone number: the client learns her LID and sends there.
  std::string sendToAlice(const std::string& body) {
    auto sent = client_->Sending().SendMessage(base::Context::Background(), kAlicePN, text(body));
    EXPECT_TRUE(sent) << sent.error().text();
    return sent ? sent->ID : "";
  }
};

TEST_F(RetryCrossTest, AMessageTheClientCouldNotReadIsAskedForAndArrives) {
  auto sent = service().SendMessage(alice_, text("order: 3 boxes"),
                                    {.fault = MessageFault::kCorruptCiphertext});
  ASSERT_TRUE(sent);
  ASSERT_TRUE(undecryptable());
  // The client asked; the customer's phone sent it again with the count, and it was read.
  ASSERT_TRUE(service().WaitClientRetries([](const auto& r) { return !r.empty(); }, kLoopbackWait));
  const auto retry = service().ClientRetries().front();
  EXPECT_EQ(retry.parsed.count, 1);
  EXPECT_FALSE(retry.parsed.hasKeys) << "no keys with the first ask";
  EXPECT_TRUE(retry.parsed.problems.empty()) << ::testing::PrintToString(retry.parsed.problems);
  ASSERT_TRUE(retry.resent.has_value()) << retry.error;
  auto m = message(sent->id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message->conversation(), "order: 3 boxes");
  EXPECT_EQ(m->RetryCount, 1);
}

TEST_F(RetryCrossTest, ADeviceThatCouldNotReadGetsTheMessageAgain) {
  const std::string id = sendToAlice("yes, 2500 DA");
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    sim::wa::RetryReceiptOptions options;
    bool preKey;  // whether the resend must start a session
  };
  const Case cases[] = {
      {"her second device, session kept", {.device = 2, .count = 1}, false},
      {"her phone lost the session and sends keys", {.device = 0, .count = 2, .keys = true, .dropSession = true}, true},
      {"asked through her phone number", {.device = 2, .count = 1, .from = AddressForm::kPN}, false},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service().SendRetryReceipt(alice_, id, c.options));
    auto resends = resendsOf(id, ++seen);
    ASSERT_EQ(resends.size(), seen);
    const Delivery& d = resends.back();
    EXPECT_TRUE(d.problems.empty()) << ::testing::PrintToString(d.problems);
    EXPECT_EQ(d.retryCount, c.options.count);
    ASSERT_EQ(d.copies.size(), 1u);
    ASSERT_TRUE(d.copies[0].message.has_value()) << d.copies[0].error;
    EXPECT_EQ(d.copies[0].message->conversation(), "yes, 2500 DA");
    if (c.preKey) {
      EXPECT_EQ(d.copies[0].encType, "pkmsg");
      EXPECT_TRUE(d.deviceIdentity);
    }
  }
}

TEST_F(RetryCrossTest, TheOwnersPhoneGetsItsCopyAgainAndAskingTenTimesGetsNine) {
  const std::string id = sendToAlice("see you tomorrow");
  auto phone = service().Phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(service().SendRetryReceipt(*phone, id, {.count = 1}));
  auto own = resendsOf(id, 1);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_TRUE(own[0].copies.at(0).message.has_value()) << own[0].copies[0].error;
  EXPECT_EQ(own[0].copies[0].message->devicesentmessage().message().conversation(),
            "see you tomorrow");

  const std::string again = sendToAlice("again");
  // A device that keeps failing asks with a growing count (keys along from the second).
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(service().SendRetryReceipt(alice_, again, {.device = 2, .count = i}));
  }
  ASSERT_EQ(resendsOf(again, 9).size(), 9u);
  std::this_thread::sleep_for(kQuiet);  // a tenth must not follow
  int n = 0;
  for (const auto& d : service().Resends()) n += d.id == again;
  EXPECT_EQ(n, 9);
}

}  // namespace
}  // namespace velkor::testing

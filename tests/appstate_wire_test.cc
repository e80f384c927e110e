// The owner's settings through the real program: the stand-in's phone has a name, a contact and
// a muted chat in its app state and shares its keys once the program is linked by QR code. The
// name shows in the status the page reads, the program announces itself as available and its
// receipts stop being "inactive"; the contact and the mute land in whatsapp.db; a restart asks
// only for what changed since the stored versions.
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/log.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "sim/wa/app_state.h"
#include "tests/linked_program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace wa = sim::wa;

constexpr std::string_view kCustomerPhone = "213661000001";
const std::string kCustomerChat = std::string(kCustomerPhone) + "@s.whatsapp.net";

class AppStateWireTest : public LinkedProgramTest {
 protected:
  wa::PhoneAppState& phone() { return service().AppState(); }

  json waitName(const std::string& name) {
    return waitWhatsApp([&](const json& s) { return s.value("name", "") == name; }, 30s);
  }

  // One text column of whatsapp.db (which the program may have open).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    const std::string address = "file:" + (dataFolder() / "whatsapp.db").string() +
                                "?_pragma=foreign_keys(1)&_pragma=busy_timeout(10000)";
    auto container = corvane::sqlstore::Container::New(base::Context::Background(), "sqlite",
                                                       address, corvane::noopLogger());
    EXPECT_TRUE(container) << container.error().text();
    if (!container) return out;
    EXPECT_TRUE((*container)->db().Query(base::Context::Background(), sql, {},
                                         [&](const corvane::sqlstore::Row& r) -> base::Status {
                                           out.push_back(r.text(0));
                                           return {};
                                         }));
    (*container)->Close();
    return out;
  }
  void waitColumn(const std::string& sql, const std::vector<std::string>& want) {
    std::vector<std::string> last;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      last = column(sql);
      if (last == want) return;
    }
    ADD_FAILURE() << sql << " gave " << ::testing::PrintToString(last);
  }
};

TEST_F(AppStateWireTest, TheOwnersNameContactsAndMuteArriveAfterLinkingAndSurviveARestart) {
  // Written on the phone before this device existed.
  ASSERT_TRUE(phone().SetPushName("Dar Amina"));
  ASSERT_TRUE(phone().SetContactName(kCustomerChat, "Amina Benali", "Amina"));
  ASSERT_TRUE(phone().Mute(kCustomerChat, -1));
  service().SetShareAppStateKeysAfterLink(true);
  auto customer = service().AddContact({.phone = std::string(kCustomerPhone), .pushName = "Amina"});
  ASSERT_TRUE(customer) << customer.error().text();

  start();
  waitState("unlinked");
  linkByQR();
  json linked = waitName("Dar Amina");
  EXPECT_EQ(linked["state"], "connected");
  EXPECT_EQ(get("/api/status")["whatsapp"]["name"], "Dar Amina");

  // Available, with the name, once the name is known.
  EXPECT_TRUE(service().WaitClientStanzas(
      [](const std::vector<wa::ClientStanzaRecord>& records) {
        for (const auto& r : records) {
          if (r.stanza.tag == "presence" && r.stanza.attr("type") == "available" &&
              r.stanza.attr("name") == "Dar Amina") {
            return true;
          }
        }
        return false;
      },
      10s));
  // So a customer's message gets a plain delivery receipt.
  corvane::proto::Message m;
  m.set_conversation("salam, is the black one still there?");
  auto sent = service().SendMessage(*customer, m);
  ASSERT_TRUE(sent) << sent.error().text();
  std::optional<wa::Stanza> receipt;
  ASSERT_TRUE(service().WaitClientStanzas(
      [&](const std::vector<wa::ClientStanzaRecord>& records) {
        for (const auto& r : records) {
          if (r.stanza.tag == "receipt" && r.stanza.attr("id") == sent->id) {
            receipt = r.stanza;
            return true;
          }
        }
        return false;
      },
      10s));
  EXPECT_EQ(receipt->attr("type"), "");

  // The contact and the mute, as the program keeps them.
  waitColumn("SELECT first_name || '/' || full_name FROM corvane_contacts WHERE their_jid = '" +
                 kCustomerChat + "'",
             {"Amina/Amina Benali"});
  waitColumn("SELECT muted_until FROM corvane_chat_settings WHERE chat_jid = '" + kCustomerChat +
                 "'",
             {"-1"});
  stop();

  // A change while the program is off: the next start fetches only that patch.
  const std::size_t before = phone().Answers().size();
  ASSERT_TRUE(phone().SetPushName("Dar Amina Oran"));
  start();
  waitName("Dar Amina Oran");
  const auto answers = phone().Answers();
  ASSERT_GT(answers.size(), before);
  for (std::size_t i = before; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].collection);
    EXPECT_FALSE(answers[i].snapshotAsked);
    EXPECT_FALSE(answers[i].snapshotVersion.has_value());
    if (answers[i].collection == wa::kCriticalBlock) {
      EXPECT_EQ(answers[i].versionAsked, 1u);
      EXPECT_EQ(answers[i].patches, std::vector<std::uint64_t>{2});
    }
  }
}

}  // namespace
}  // namespace velkor::testing

// Linking WhatsApp the way the owner does it: the real program, headless, against the WhatsApp
// stand-in. The page asks for a code, the owner's phone reads the QR image the page shows,
// the program comes back linked (and stays linked across a restart), and unlinking undoes it.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/proto/e2e.pb.h"
#include "base/testing/other_user.h"
#include "tests/linked_program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace wa = sim::wa;

using WhatsAppLinkTest = LinkedProgramTest;

TEST_F(WhatsAppLinkTest, LinkByQRStaysLinkedAcrossARestartAndUnlinks) {
  start();
  EXPECT_EQ(waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 20s)["problem"], "");
  linkByQR();
  json linked = waitWhatsApp([](const json& s) { return s.value("state", "") == "connected"; }, 30s);
  EXPECT_EQ(linked["phone"], "+" + std::string(kOwnerPhone));
  EXPECT_TRUE(linked.contains("name")) << "the push name comes with the account's app state";
  EXPECT_EQ(linked["problem"], "");
  EXPECT_FALSE(linked.contains("qr"));
  ASSERT_TRUE(service().WaitPairings(
      [](const auto& p) { return !p.empty() && p.back().step == wa::PairStep::kLinked; }, 5s));
  // The service found nothing wrong in what the program said of itself, and the new device
  // filled its one-time prekeys at the service (a first batch of 812).
  for (const wa::LoginRecord& login : service().Logins())
    EXPECT_TRUE(login.payload.mismatches.empty()) << ::testing::PrintToString(login.payload.mismatches);
  const wa::StanzaAddress self{.user = std::string(kOwnerPhone),
                               .device = static_cast<std::uint16_t>(device_),
                               .server = "s.whatsapp.net"};
  for (auto until = std::chrono::steady_clock::now() + 10s;
       service().accounts().PreKeyCount(self) < 812 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service().accounts().PreKeyCount(self), 812);

  // The linked device is kept in whatsapp.db: a restart logs in without a code.
  stop();
  start();
  linked = waitWhatsApp([](const json& s) { return s.value("state", "") == "connected"; }, 30s);
  EXPECT_EQ(linked["phone"], "+" + std::string(kOwnerPhone));

  auto [status, body] = post("/api/whatsapp/unlink");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(whatsapp()["state"], "unlinked");
  EXPECT_FALSE(whatsapp().contains("phone"));
  // Gone at the service too, and from the data folder: a restart is unlinked.
  stop();
  start();
  EXPECT_EQ(waitWhatsApp([](const json& s) { return s.value("state", "") != "starting"; }, 20s)["state"],
            "unlinked");
}

// The assistant at work: a customer writes to the linked number, the program reads the
// message, asks the model with the customer's words, and the answer reaches every device of the
// customer. A stop request from another customer is recorded, and the owner's own message from
// the phone keeps the assistant out of that chat.
TEST_F(WhatsAppLinkTest, ACustomerWritesAndTheAssistantAnswers) {
  start();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 20s);
  linkByQR();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "connected"; }, 30s);
  auto [setup, setupBody] =
      post("/api/setup", {{"geminiKey", "good-key"}, {"store", {{"name", "متجر الأمل"}}}});
  ASSERT_EQ(setup, 200) << setupBody.dump();
  auto [toggle, toggleBody] = post("/api/toggle", {{"enabled", true}});
  ASSERT_EQ(toggle, 200) << toggleBody.dump();
  // Messages carry whole seconds: the customer writes after the second the assistant woke in.
  std::this_thread::sleep_for(1100ms);

  auto customer = service().AddContact(
      {.phone = "213661234567", .devices = {0, 3}, .pushName = "Amine"});
  ASSERT_TRUE(customer) << customer.error().text();
  const std::string reply = "أهلا أمين، الحذاء بـ 4500 دج.";
  gemini_.push(sim::GeminiReply::Answer(
      {{"reply", reply}, {"action", "answer"}, {"reason", ""}, {"order", json::object()}}));
  corvane::proto::Message question;
  question.set_conversation("السلام عليكم، بكم الحذاء الأسود؟");
  auto sent = service().SendMessage(*customer, question);
  ASSERT_TRUE(sent) << sent.error().text();

  // The agent waits until the customer has been quiet for 8 seconds, then answers once.
  // The client may address the chat by the customer's LID, which it learnt from the message.
  auto toCustomer = [&](const wa::Delivery& d) {
    return !d.peer && (d.to.user == "213661234567" || d.to.user == (*customer)->lid());
  };
  auto answered = [&](const std::vector<wa::Delivery>& all) {
    return std::any_of(all.begin(), all.end(), toCustomer);
  };
  ASSERT_TRUE(service().WaitDeliveries(answered, 40s))
      << client().Get("/api/status", headers())->body << "\n" << logText();
  ASSERT_TRUE(gemini_.waitForRequests(1, std::chrono::seconds(1)));
  bool asked = false;
  for (const sim::GeminiRequest& r : gemini_.generateRequests())
    asked = asked || r.body.find("بكم الحذاء الأسود") != std::string::npos;
  EXPECT_TRUE(asked) << "the model saw the customer's words";

  std::vector<std::uint16_t> reached;
  for (const wa::Delivery& d : service().Deliveries()) {
    if (!toCustomer(d)) continue;
    EXPECT_TRUE(d.problems.empty()) << ::testing::PrintToString(d.problems);
    for (const wa::DeliveryCopy& copy : d.copies) {
      ASSERT_TRUE(copy.message) << copy.error;
      // The owner's own devices get it inside the sent-by-me wrapper.
      EXPECT_EQ(copy.own ? copy.message->devicesentmessage().message().conversation()
                         : copy.message->conversation(),
                reply);
      if (!copy.own) reached.push_back(copy.device.device);
    }
  }
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(reached, (std::vector<std::uint16_t>{0, 3}));

  // The page shows the reply with the customer's name, and counts it.
  json status;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms)) {
    auto r = client().Get("/api/status", headers());
    if (r && r->status == 200) status = json::parse(r->body);
    if (status.value("sent", 0) == 1) break;
  }
  EXPECT_EQ(status["sent"], 1) << status.dump();
  bool logged = false;
  for (const json& line : status["logs"])
    logged = logged || line.dump().find("رد على Amine (واتساب): " + reply) != std::string::npos;
  EXPECT_TRUE(logged) << status["logs"].dump();

  // Another customer asks to be left alone: the number joins the opt-outs (its stop request is
  // also a message the assistant may answer, which this test does not look at).
  auto quiet = service().AddContact({.phone = "213771234567", .pushName = "Sara"});
  ASSERT_TRUE(quiet) << quiet.error().text();
  corvane::proto::Message stop;
  stop.set_conversation("توقف");
  ASSERT_TRUE(service().SendMessage(*quiet, stop, {.from = wa::AddressForm::kLID}));
  bool recorded = false;
  for (int i = 0; i < 100 && !recorded; ++i, std::this_thread::sleep_for(100ms)) {
    auto r = client().Get("/api/status", headers());
    if (r && r->status == 200)
      recorded = r->body.find("طلب +213771234567 التوقف عن استلام الرسائل") != std::string::npos;
  }
  EXPECT_TRUE(recorded) << "the stop request under the customer's LID names the phone number";
}

// A code that nobody scans runs out: the page says so and offers to link again.
TEST_F(WhatsAppLinkTest, ACodeNobodyScansEndsWithTheOwnerToldWhy) {
  start();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 20s);
  service().SetPairingRefs(1);  // one code of 20 seconds
  auto [status, body] = post("/api/whatsapp/link");
  ASSERT_EQ(status, 200) << body.dump();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "qr"; }, 30s);
  json ended = waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 40s);
  EXPECT_EQ(ended["problem"], "انتهت مدة رمز QR. اضغط «اربط واتساب» مرة أخرى.");
  // And a second try gives a fresh code.
  auto [again, againBody] = post("/api/whatsapp/link");
  ASSERT_EQ(again, 200) << againBody.dump();
  EXPECT_TRUE(waitWhatsApp([](const json& s) { return s.value("state", "") == "qr"; }, 30s).contains("qr"));
}

// Refusals that do not heal by themselves reach the owner as a clear Arabic text instead of an
// endless "connecting"; a device the phone unlinked asks to be linked again.
TEST_F(WhatsAppLinkTest, RefusedLoginsTellTheOwnerWhy) {
  start();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 20s);
  linkByQR();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "connected"; }, 30s);
  struct Case {
    const char* name;
    wa::LoginFailure failure;
    std::string state;
    std::vector<std::string> problemHas;
  } cases[] = {
      {"temporary ban with its end", {.reason = 402, .code = "101", .expire = "7200"}, "connecting",
       {"أوقفت واتساب حسابك مؤقتًا: أرسلت رسائل كثيرة إلى أشخاص لم يحفظوا رقمك.",
        "ينتهي الإيقاف في "}},
      {"temporary ban without an end", {.reason = 402, .code = "999"}, "connecting",
       {"ربما خالفت شروط استخدام واتساب.", "أوقف الإرسال الجماعي"}},
      {"client outdated", {.reason = 405}, "connecting",
       {"رفضت واتساب هذه النسخة من البرنامج لأنها قديمة"}},
      {"another refusal", {.reason = 409, .message = "bad agent"}, "connecting",
       {"رفضت واتساب الاتصال (409: bad agent). لن تُعاد المحاولة تلقائيًا"}},
      // Last: it deletes the device.
      {"unlinked from the phone", {.reason = 401}, "unlinked",
       {"أُلغي ربط هذا الحاسوب من هاتفك. اربطه من جديد لتشغيل المساعد."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    service().QueueLoginFailure(c.failure);
    start();
    json shown = waitWhatsApp([](const json& s) { return !s.value("problem", "").empty(); }, 30s);
    EXPECT_EQ(shown["state"], c.state);
    for (const std::string& part : c.problemHas)
      EXPECT_NE(shown.value("problem", "").find(part), std::string::npos) << shown["problem"];
    // Nothing heals it by itself: no second login is tried.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(whatsapp()["problem"], shown["problem"]);
  }
}

// What the service does to a linked program while it runs: a dropped connection heals by itself;
// the same device opened elsewhere and the device removed from the phone stop it, with the
// owner told why, and neither tries again.
TEST_F(WhatsAppLinkTest, TheServiceDropsReplacesAndRemovesTheDevice) {
  start();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 20s);
  linkByQR();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "connected"; }, 30s);

  // A drop: the client reconnects at once and logs in again.
  int before = logins();
  ASSERT_TRUE(service().Push(wa::OfflineStanza(0), wa::AfterPush::kDrop));
  ASSERT_TRUE(service().WaitLogins([&](const auto& l) { return static_cast<int>(l.size()) > before; }, 20s));
  json healed = waitWhatsApp([](const json& s) { return s.value("state", "") == "connected"; }, 20s);
  EXPECT_EQ(healed["problem"], "");

  // Opened elsewhere.
  before = logins();
  ASSERT_TRUE(service().Push(wa::StreamErrorStanza("409", wa::Conflict::kReplaced), wa::AfterPush::kClose));
  json replaced = waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 20s);
  EXPECT_EQ(replaced["problem"], "فُتح نفس الربط في مكان آخر. أعد تشغيل البرنامج.");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(logins(), before) << "no reconnect after being replaced";

  // The restart the text asks for logs in again; then the phone removes the device.
  stop();
  start();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "connected"; }, 30s);
  before = logins();
  ASSERT_TRUE(service().Push(wa::StreamErrorStanza("401", wa::Conflict::kDeviceRemoved), wa::AfterPush::kClose));
  json removed = waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 20s);
  EXPECT_EQ(removed["problem"], "أُلغي ربط هذا الحاسوب من هاتفك. اربطه من جديد لتشغيل المساعد.");
  EXPECT_FALSE(removed.contains("phone"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(logins(), before) << "no reconnect after the device was removed";
  // Its data is gone: the next start is unlinked and offers a new code.
  stop();
  start();
  EXPECT_EQ(waitWhatsApp([](const json& s) { return s.value("state", "") != "starting"; }, 20s)["state"], "unlinked");
}

// A build without the service's root certificate key cannot connect at all, and says so when
// the owner tries to link.
TEST_F(WhatsAppLinkTest, NoRootKeyConfiguredIsExplained) {
  corvane::ServiceConfig config = server_->serviceConfig();
  config.NoiseRootKey.fill(0);
  std::ofstream(serviceFile_) << corvane::ServiceConfigJSON(config);
  start();
  waitWhatsApp([](const json& s) { return s.value("state", "") == "unlinked"; }, 20s);
  auto [status, body] = post("/api/whatsapp/link");
  EXPECT_EQ(status, 502);
  EXPECT_NE(body.value("error", "").find("no root certificate key"), std::string::npos) << body;
  json shown = whatsapp();
  EXPECT_EQ(shown["state"], "unlinked");
  EXPECT_NE(shown.value("problem", "").find("مفتاح شهادة الخادم غير مضبوط"), std::string::npos)
      << shown;
}

// The data folder holds the device's keys (whatsapp.db) and customers' numbers (velkor.log,
// chats.db): another user of the machine reads none of it. A folder an older version left open
// (0755, a 0644 file) is closed at start, and every file the program makes later, the
// database's -wal and -shm among them, is born closed.
TEST_F(WhatsAppLinkTest, TheDataFolderIsClosedToOtherUsers) {
  namespace fs = std::filesystem;
  presetConfig(json{{"enabled", false}});
  std::ofstream(dataFolder() / "velkor.log") << "an older run\n";
  // Every folder above the data folder stays open to all, so that the data folder's own modes
  // are what keeps another user out.
  for (fs::path p = dataFolder().parent_path(); p != home_.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dataFolder(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  for (const char* name : {"config.json", "velkor.log"})
    fs::permissions(dataFolder() / name, fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);

  auto expectClosed = [&](std::string_view when) {
    EXPECT_EQ(fs::status(dataFolder()).permissions(), fs::perms::owner_all) << when;
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dataFolder())) {
      names.push_back(entry.path().filename().string());
      const fs::perms want = entry.is_directory() ? fs::perms::owner_all
                                                  : fs::perms::owner_read | fs::perms::owner_write;
      EXPECT_EQ(entry.symlink_status().permissions(), want)
          << when << ": " << entry.path().lexically_relative(dataFolder()).string();
    }
    return names;
  };

  start();
  waitState("unlinked");
  auto names = expectClosed("after start");
  EXPECT_NE(std::find(names.begin(), names.end(), "config.json"), names.end());

  linkByQR();
  waitState("connected");
  auto [setup, setupBody] =
      post("/api/setup", {{"geminiKey", kGeminiKey}, {"store", {{"name", "متجر الأمل"}}}});
  ASSERT_EQ(setup, 200) << setupBody.dump();
  names = expectClosed("after linking");
  for (const char* made : {"whatsapp.db", "whatsapp.db-wal", "whatsapp.db-shm", "velkor.log"})
    EXPECT_NE(std::find(names.begin(), names.end(), made), names.end()) << made;

  if (!base::testing::canActAsOtherUser()) {
    GTEST_SKIP() << "not root: the check as another user (nobody) is skipped";
  }
  constexpr unsigned kNobody = 65534;
  EXPECT_EQ(base::testing::openErrorAsUser(dataFolder() / "whatsapp.db", kNobody, kNobody),
            base::testing::permissionDeniedError());
  // Behind the folder the file itself is closed too: opened up, the folder alone lets nobody in.
  fs::permissions(dataFolder(), fs::perms::others_exec, fs::perm_options::add);
  EXPECT_EQ(base::testing::openErrorAsUser(dataFolder() / "whatsapp.db", kNobody, kNobody),
            base::testing::permissionDeniedError());
}

}  // namespace
}  // namespace velkor::testing

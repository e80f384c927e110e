// Campaigns as the owner runs them: the real program, linked by QR code to the WhatsApp
// stand-in, sends a pasted list through its own client. The stand-in's customers are real Signal
// peers, so every copy that reaches them is decrypted and looked at: who got the message, how
// often, on which devices, with which caption and image. What the program recorded is read from
// campaign.json and from the page's campaign view.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "corvane/proto/e2e.pb.h"
#include "sim/wa/testing/qr_png.h"
#include "tests/linked_program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace wa = sim::wa;

constexpr std::string_view kNotOnWhatsApp = "ليس على واتساب";
constexpr std::string_view kOptedOut = "طلب التوقف";
constexpr std::string_view kFinished = "انتهى الإرسال.";
constexpr std::string_view kDisconnected = "واتساب غير متصل. يتابع الإرسال وحده عند عودة الاتصال.";
constexpr std::string_view kRetryStatus = "تعذّر الإرسال مؤقتًا (";
constexpr std::string_view kFooter = "\n\nللتوقف عن استلام رسائلنا أرسل: توقف";
constexpr std::string_view kPausedByItself = "أوقفنا الإرسال تلقائيًا: ";

class CampaignWireTest : public LinkedProgramTest {
 protected:
  // A customer with a WhatsApp account (phone and devices) at the stand-in.
  std::shared_ptr<wa::Contact> customer(const std::string& phone,
                                        std::vector<std::uint16_t> devices = {0}) {
    auto c = service().AddContact({.phone = phone, .devices = std::move(devices)});
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  // The customer writes `text` to the shop (by LID, with the phone number beside it, when
  // `byLID`).
  void write(const std::shared_ptr<wa::Contact>& from, const std::string& text, bool byLID) {
    corvane::proto::Message m;
    m.set_conversation(text);
    auto sent = service().SendMessage(
        from, m, {.from = byLID ? wa::AddressForm::kLID : wa::AddressForm::kPN});
    ASSERT_TRUE(sent) << sent.error().text();
  }
  // The owner starts a campaign from the page.
  json startCampaign(const std::string& numbers, const std::string& text,
                     const std::string& image = "", bool footer = false) {
    auto [status, body] = post("/api/campaign/start", {{"numbers", numbers},
                                                       {"text", text},
                                                       {"image", image},
                                                       {"footer", footer},
                                                       {"speed", "normal"}});
    EXPECT_EQ(status, 200) << body.dump();
    return body;
  }
  // The program's own sends the stand-in took to the chat of `user` (peer messages aside).
  std::vector<wa::Delivery> sendsTo(std::string_view user) {
    std::vector<wa::Delivery> out;
    for (wa::Delivery& d : service().Deliveries())
      if (!d.peer && d.to.user == user) out.push_back(std::move(d));
    return out;
  }
  // The text a customer's own device (not the shop's devices) decrypted in `d`.
  static std::string received(const wa::Delivery& d) {
    for (const wa::DeliveryCopy& copy : d.copies)
      if (!copy.own && copy.message) return text(copy);
    return "";
  }
  // The own-account address of the linked device, as the stand-in's accounts name it.
  wa::StanzaAddress self() const {
    return {.user = std::string(kOwnerPhone), .device = static_cast<std::uint16_t>(device_),
            .server = "s.whatsapp.net"};
  }
  // The phone takes the device off the account, and the service tells the device so.
  void removeDeviceFromPhone() {
    ASSERT_TRUE(service().accounts().Remove(self()));
    ASSERT_TRUE(service().Push(wa::StreamErrorStanza("401", wa::Conflict::kDeviceRemoved),
                               wa::AfterPush::kClose));
  }
  // Waits until the stand-in has taken `n` of the program's own sends (its peer messages to the
  // phone aside).
  bool waitSends(std::size_t n) {
    return service().WaitDeliveries(
        [n](const std::vector<wa::Delivery>& all) {
          return static_cast<std::size_t>(std::count_if(
                     all.begin(), all.end(), [](const wa::Delivery& d) { return !d.peer; })) >= n;
        },
        30s);
  }
  static std::string text(const wa::DeliveryCopy& copy) {
    const corvane::proto::Message& m =
        copy.own ? copy.message->devicesentmessage().message() : *copy.message;
    return m.has_imagemessage() ? m.imagemessage().caption() : m.conversation();
  }
  // Every copy of `d` reached a device that decrypted it, and the service found nothing wrong.
  static void expectWhole(const wa::Delivery& d) {
    EXPECT_TRUE(d.problems.empty()) << ::testing::PrintToString(d.problems);
    for (const wa::DeliveryCopy& copy : d.copies) EXPECT_TRUE(copy.message) << copy.error;
  }
};

// Twenty pasted lines: fourteen customers on WhatsApp (some with several devices), four numbers
// without WhatsApp, one customer who asked to stop before the campaign and one who asks while it
// runs, by LID. Each customer on WhatsApp gets the image with the personalised caption exactly
// once on every device; nobody else gets anything; campaign.json and the page say what became of
// every number.
TEST_F(CampaignWireTest, ReachesEveryoneOnWhatsAppOnceAndSkipsTheRest) {
  enum Kind { kOn, kNotOn, kStoppedBefore, kStopsDuring };
  struct Line {
    std::string written;
    std::string phone;
    std::string name;
    Kind kind;
    std::vector<std::uint16_t> devices{0};
  };
  const std::vector<Line> lines = {
      {"0661000001, أمين", "213661000001", "أمين", kOn, {0, 2}},
      {"0661000002", "213661000002", "", kOn},
      {"سارة; 0771000003", "213771000003", "سارة", kOn},
      {"0551000004, Yacine", "213551000004", "Yacine", kNotOn},
      {"+213 661 000 005, نور", "213661000005", "نور", kOn, {0, 1, 4}},
      {"0661000006, رياض", "213661000006", "رياض", kStoppedBefore},
      {"0661000007, كريم", "213661000007", "كريم", kOn},
      {"0661000008", "213661000008", "", kNotOn},
      {"0661000009, ليلى", "213661000009", "ليلى", kOn},
      {"0661000010, Mehdi", "213661000010", "Mehdi", kOn},
      {"00213661000011, هدى", "213661000011", "هدى", kOn},
      {"0661000012, سمير", "213661000012", "سمير", kNotOn},
      {"0661000013, وسيم", "213661000013", "وسيم", kOn},
      {"0661000014, أنيس", "213661000014", "أنيس", kOn, {0, 1}},
      {"0661000015", "213661000015", "", kOn},
      {"0661000016, إيمان", "213661000016", "إيمان", kNotOn},
      {"0661000017, خالد", "213661000017", "خالد", kOn},
      {"0661000018, مريم", "213661000018", "مريم", kOn},
      {"0661000019, زينب", "213661000019", "زينب", kOn},
      {"0661000020, فاطمة", "213661000020", "فاطمة", kStopsDuring},
  };
  ASSERT_NO_FATAL_FAILURE(startLinked(false, {{"VELKOR_CAMPAIGN_PAUSE", "1-1"}}));

  std::vector<std::shared_ptr<wa::Contact>> contacts;
  std::map<std::string, std::shared_ptr<wa::Contact>> byPhone;
  std::string numbers;
  for (const Line& l : lines) {
    numbers += l.written + "\n";
    if (l.kind == kNotOn) continue;
    contacts.push_back(customer(l.phone, l.devices));
    ASSERT_TRUE(contacts.back());
    byPhone[l.phone] = contacts.back();
  }

  // رياض asked to be left alone before: the list check counts him as stopped.
  write(byPhone.at("213661000006"), "توقف", false);
  waitCampaign([](const json& v) { return v.value("optOuts", 0) == 1; }, 20s);
  auto [checked, check] = post("/api/campaign/check", {{"numbers", numbers}});
  ASSERT_EQ(checked, 200) << check.dump();
  EXPECT_EQ(check["count"], 19);
  EXPECT_EQ(check["stopped"], 1);
  EXPECT_EQ(check["duplicates"], 0);
  EXPECT_EQ(check["invalid"], json::array());

  const base::Bytes png = sim::wa::testing::QRPNG("https://velkor.example/summer");
  const std::string campaignText = "مرحبا {الاسم}، وصلت تشكيلة الصيف. تخفيض 20% هذا الأسبوع.";
  json started = startCampaign(numbers, campaignText,
                               sim::wa::testing::PNGDataAddress(png), true);
  EXPECT_EQ(started["total"], 19);
  EXPECT_EQ(started["hasImage"], true);

  // فاطمة, last on the list, asks to stop from a chat the shop knows by her LID while the
  // campaign is still on the first numbers.
  write(byPhone.at("213661000020"), "توقف", true);
  json seen = waitCampaign([](const json& v) { return v.value("optOuts", 0) == 2; }, 20s);
  ASSERT_LT(seen.value("next", 99), 18) << "the stop came too late for this test: " << seen.dump();

  json done = waitCampaign([](const json& v) { return v.value("done", false); }, 120s);
  EXPECT_EQ(done["status"], kFinished);
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["next"], 19);
  EXPECT_EQ(done["sent"], 14);
  EXPECT_EQ(done["skipped"], 5);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["sentToday"], 14);
  ASSERT_EQ(done["recent"].size(), 19u);
  EXPECT_EQ(done["recent"][0]["phone"], "213661000020");

  // What each customer should read.
  auto personal = [](const std::string& name) {
    return (name.empty() ? std::string("مرحبا") : "مرحبا " + name) +
           "، وصلت تشكيلة الصيف. تخفيض 20% هذا الأسبوع." + std::string(kFooter);
  };

  // campaign.json: one outcome per number, in the pasted order, without the opted-out one.
  json file = campaignFile();
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["done"], true);
  EXPECT_EQ(file["next"], 19);
  EXPECT_EQ(file["imageMime"], "image/png");
  EXPECT_EQ(file["image"], base::base64Encode(png));
  EXPECT_EQ(file["text"], campaignText + std::string(kFooter));
  ASSERT_EQ(file["recipients"].size(), 19u);
  std::size_t i = 0;
  for (const Line& l : lines) {
    if (l.kind == kStoppedBefore) continue;
    SCOPED_TRACE(l.written);
    const json& r = file["recipients"][i++];
    EXPECT_EQ(r["phone"], l.phone);
    EXPECT_EQ(r.value("name", ""), l.name);
    EXPECT_FALSE(r.value("at", "").empty());
    switch (l.kind) {
      case kOn:
        EXPECT_EQ(r["result"], "sent");
        EXPECT_FALSE(r.contains("note"));
        break;
      case kNotOn:
        EXPECT_EQ(r["result"], "skipped");
        EXPECT_EQ(r["note"], kNotOnWhatsApp);
        break;
      default:
        EXPECT_EQ(r["result"], "skipped");
        EXPECT_EQ(r["note"], kOptedOut);
    }
  }

  // The stand-in's side: one send to each customer on WhatsApp, none to anyone else.
  auto delivered = deliveriesByPhone(contacts);
  for (const auto& [phone, sends] : delivered) {
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const Line& l) { return l.phone == phone; });
    ASSERT_NE(line, lines.end()) << "a send to a chat of nobody on the list: " << phone;
    EXPECT_EQ(line->kind, kOn) << phone << " got " << sends.size() << " message(s)";
  }
  for (const Line& l : lines) {
    if (l.kind != kOn) continue;
    SCOPED_TRACE(l.written);
    auto it = delivered.find(l.phone);
    ASSERT_NE(it, delivered.end());
    ASSERT_EQ(it->second.size(), 1u);
    const wa::Delivery& d = it->second[0];
    expectWhole(d);
    EXPECT_EQ(d.resends, 0);
    std::vector<std::uint16_t> reached;
    for (const wa::DeliveryCopy& copy : d.copies) {
      if (!copy.message) continue;
      EXPECT_EQ(text(copy), personal(l.name));
      if (copy.own) continue;
      reached.push_back(copy.device.device);
      // The customer's device opens the image the program uploaded for this very send.
      ASSERT_TRUE(copy.message->has_imagemessage());
      const auto& image = copy.message->imagemessage();
      EXPECT_EQ(image.mimetype(), "image/png");
      auto opened = service().OpenMedia(image);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(*opened, png);
    }
    std::sort(reached.begin(), reached.end());
    EXPECT_EQ(reached, l.devices);
  }

  // Each image went up anew: no two customers share an upload.
  std::vector<std::string> paths;
  for (const auto& [phone, sends] : delivered)
    for (const wa::DeliveryCopy& copy : sends[0].copies)
      if (copy.message && !copy.own) paths.push_back(copy.message->imagemessage().directpath());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  EXPECT_EQ(paths.size(), 14u);

  json status = get("/api/status");
  EXPECT_NE(status.dump().find("انتهى الإرسال: أُرسلت 14، فشلت 0، تُخطّيت 5 من 19"), std::string::npos)
      << status["logs"].dump();
}

// A customer who got a campaign asks to stop from a chat under their LID that does not carry
// their phone number: the program still records the number (it learnt the LID for it when it
// sent), and the next campaign to that number passes them over.
TEST_F(CampaignWireTest, AStopFromALIDChatWithoutTheNumberKeepsTheNextCampaignAway) {
  ASSERT_NO_FATAL_FAILURE(startLinked(false, {{"VELKOR_CAMPAIGN_PAUSE", "1-1"}}));
  auto nadia = customer("213661000031");
  ASSERT_TRUE(nadia);
  const std::vector<std::shared_ptr<wa::Contact>> contacts = {nadia};

  startCampaign("0661000031, نادية", "مرحبا {الاسم}، وصلت تشكيلة الصيف.");
  json first = waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  ASSERT_EQ(first["sent"], 1) << first.dump();

  corvane::proto::Message stop;
  stop.set_conversation("توقف");
  auto sent = service().SendMessage(nadia, stop, {.from = wa::AddressForm::kLID, .withAlt = false});
  ASSERT_TRUE(sent) << sent.error().text();
  waitCampaign([](const json& v) { return v.value("optOuts", 0) == 1; }, 20s);
  std::ifstream in(dataFolder() / "state.json");
  json state = json::parse(in, nullptr, false);
  EXPECT_EQ(state.value("optOuts", json::array()), json::array({nadia->phone()})) << state.dump();

  auto [cleared, clearBody] = post("/api/campaign/clear");
  ASSERT_EQ(cleared, 200) << clearBody.dump();
  auto [code, body] = post("/api/campaign/start", {{"numbers", "0661000031\n0771000032"},
                                                   {"text", "تخفيض 20% هذا الأسبوع."},
                                                   {"image", ""},
                                                   {"footer", false},
                                                   {"speed", "normal"}});
  ASSERT_EQ(code, 200) << body.dump();
  waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  EXPECT_EQ(deliveriesByPhone(contacts)[nadia->phone()].size(), 1u)
      << "the campaign after the stop reached " << nadia->phone();
}

// The owner removes the device from the phone while a message is on its way. The page shows the
// device unlinked, the campaign waits and records nothing, and once the owner links again (same
// phone, new device) it goes on where it was. The message in flight had reached the service but
// its answer never came back: the program cannot know it arrived, keeps that customer as the next
// one and sends again from the new device, under the same message ID, so that the customer's
// phone takes it for the same message.
TEST_F(CampaignWireTest, DeviceRemovedMidCampaignWaitsAndGoesOnAfterRelinking) {
  ASSERT_NO_FATAL_FAILURE(startLinked(false, {{"VELKOR_CAMPAIGN_PAUSE", "1-1"}}));
  std::vector<std::shared_ptr<wa::Contact>> contacts;
  std::string numbers;
  for (int n = 1; n <= 6; ++n) {
    std::string phone = fmt::format("21366100010{}", n);
    contacts.push_back(customer(phone));
    ASSERT_TRUE(contacts.back());
    numbers += phone + ", زبون " + std::to_string(n) + "\n";
  }
  const int oldDevice = device_;
  startCampaign(numbers, "عرض خاص يا {الاسم}");

  // Two messages out; the service keeps the answer to the third back, then the phone removes
  // the device.
  ASSERT_TRUE(waitSends(2));
  service().SetAckFault({.fault = wa::AckFault::kWithheld, .span = wa::FaultSpan::kUntilCleared});
  ASSERT_TRUE(waitSends(3));
  const std::string inFlight = "213661000103";
  ASSERT_EQ(deliveriesByPhone(contacts)[inFlight].size(), 1u);
  EXPECT_EQ(campaign()["next"], 2);
  removeDeviceFromPhone();
  service().SetAckFault({});

  json removed = waitState("unlinked");
  EXPECT_EQ(removed["problem"], "أُلغي ربط هذا الحاسوب من هاتفك. اربطه من جديد لتشغيل المساعد.");
  // The send in flight comes back as a temporary failure, tried again in a minute, and after
  // that the runner waits for WhatsApp. Nothing is recorded meanwhile.
  json retrying = waitCampaign(
      [](const json& v) { return v.value("status", "").starts_with(kRetryStatus); }, 20s);
  EXPECT_EQ(retrying["next"], 2);
  json waiting =
      waitCampaign([](const json& v) { return v.value("status", "") == kDisconnected; }, 90s);
  EXPECT_EQ(waiting["next"], 2);
  EXPECT_EQ(waiting["sent"], 2);
  EXPECT_EQ(waiting["failed"], 0);
  json file = campaignFile();
  EXPECT_EQ(file["next"], 2);
  EXPECT_EQ(file["running"], true);
  EXPECT_FALSE(file["recipients"][2].contains("result"));

  // The owner links again from the page; the campaign goes on by itself.
  ASSERT_NO_FATAL_FAILURE(linkByQR());
  ASSERT_NE(device_, oldDevice);
  waitState("connected");
  json done = waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  EXPECT_EQ(done["sent"], 6);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["status"], kFinished);

  auto delivered = deliveriesByPhone(contacts);
  EXPECT_EQ(delivered.size(), 6u) << "nobody else got anything";
  for (const auto& c : contacts) {
    SCOPED_TRACE(c->phone());
    const auto& sends = delivered[c->phone()];
    ASSERT_EQ(sends.size(), c->phone() == inFlight ? 2u : 1u);
    EXPECT_EQ(sends.front().id, sends.back().id);
    for (const wa::Delivery& d : sends) {
      expectWhole(d);
      for (const wa::DeliveryCopy& copy : d.copies)
        if (copy.message) {
          EXPECT_EQ(text(copy), "عرض خاص يا زبون " + c->phone().substr(11));
        }
    }
    // Everyone after the removal, the customer in flight included, got it from the new device.
    if (c->phone() >= inFlight) {
      EXPECT_EQ(sends.back().sender.device, device_);
    }
  }
}

// The connection drops while a message waits for the service's answer. Back within seconds, the
// client sends the same stanza again and the service takes it once. Gone for longer, the send
// fails as a temporary fault: the page says the connection was lost, the campaign says it tries
// again in a minute, and then goes on; the message in flight is sent again under its first
// message ID, so the service takes one message per customer, nothing is recorded twice and
// nobody is left out.
TEST_F(CampaignWireTest, ALostConnectionMidSendIsTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(startLinked(false, {{"VELKOR_CAMPAIGN_PAUSE", "1-1"}}));
  std::vector<std::shared_ptr<wa::Contact>> contacts;
  std::string numbers;
  for (int n = 1; n <= 5; ++n) {
    std::string phone = fmt::format("21366100020{}", n);
    contacts.push_back(customer(phone));
    ASSERT_TRUE(contacts.back());
    numbers += phone + "\n";
  }
  startCampaign(numbers, "تخفيضات نهاية الموسم");

  // A short drop on the second send.
  ASSERT_TRUE(waitSends(1));
  service().SetAckFault({.fault = wa::AckFault::kDropConnection});
  // A long one on the fourth: the service refuses three logins with 503 first.
  ASSERT_TRUE(waitSends(3));
  for (int n = 0; n < 3; ++n) service().QueueLoginFailure({.reason = 503});
  service().SetAckFault({.fault = wa::AckFault::kDropConnection});

  json lost = waitWhatsApp([](const json& s) { return s.value("state", "") == "connecting"; }, 30s);
  EXPECT_EQ(lost["problem"], "انقطع الاتصال بواتساب، ستُعاد المحاولة تلقائيًا.");
  json retrying = waitCampaign(
      [](const json& v) { return v.value("status", "").starts_with(kRetryStatus); }, 30s);
  EXPECT_EQ(retrying["next"], 3);
  EXPECT_EQ(retrying["failed"], 0);
  EXPECT_EQ(campaignFile()["next"], 3);

  json done = waitCampaign([](const json& v) { return v.value("done", false); }, 100s);
  EXPECT_EQ(done["sent"], 5);
  EXPECT_EQ(done["failed"], 0);

  auto delivered = deliveriesByPhone(contacts);
  EXPECT_EQ(delivered.size(), 5u) << "nobody else got anything";
  std::vector<std::string> ids;
  for (const auto& c : contacts) {
    SCOPED_TRACE(c->phone());
    const auto& sends = delivered[c->phone()];
    ASSERT_EQ(sends.size(), 1u) << "one message ID per customer";
    expectWhole(sends[0]);
    ids.push_back(sends[0].id);
    // The second customer's stanza came again after the short drop, the fourth customer's send
    // was made again after the long one: both were taken once.
    if (c->phone() == "213661000202" || c->phone() == "213661000204") {
      EXPECT_GE(sends[0].resends, 1);
    } else {
      EXPECT_EQ(sends[0].resends, 0);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "each customer's own message ID";
}

// Broadcasts that the service keeps refusing leave the chat as it was for the assistant: after
// 45 refused sends to a customer it had answered, the customer's next message is answered, not
// taken as a chat the owner has taken over.
TEST_F(CampaignWireTest, RefusedBroadcastsDoNotSilenceTheAssistant) {
  ASSERT_NO_FATAL_FAILURE(startLinked(true, {{"VELKOR_CAMPAIGN_PAUSE", "1-1"}}));
  std::this_thread::sleep_for(1100ms);  // messages carry whole seconds
  auto c = customer("213661000301");
  ASSERT_TRUE(c);
  // What the customer's devices read in the program's messages to them, oldest first.
  auto repliesIn = [&](const std::vector<wa::Delivery>& all) {
    std::vector<std::string> texts;
    for (const wa::Delivery& d : all) {
      if (d.peer || d.ackFault == wa::AckFault::kError) continue;  // refused: never delivered
      if (d.to.user != c->phone() && d.to.user != c->lid()) continue;
      for (const wa::DeliveryCopy& copy : d.copies)
        if (!copy.own && copy.message) {
          texts.push_back(text(copy));
          break;
        }
    }
    return texts;
  };
  auto waitReplies = [&](std::size_t n) {
    return service().WaitDeliveries(
        [&](const std::vector<wa::Delivery>& all) { return repliesIn(all).size() >= n; }, 40s);
  };
  answer("أهلا بك، الحذاء متوفر");
  write(c, "السلام عليكم، عندكم الحذاء الأسود؟", false);
  ASSERT_TRUE(waitReplies(1));

  service().SetAckFault({.fault = wa::AckFault::kError, .span = wa::FaultSpan::kUntilCleared});
  for (int n = 1; n <= 45; ++n) {
    SCOPED_TRACE(n);
    startCampaign(c->phone(), fmt::format("عرض رقم {}", n));
    json done = waitCampaign([](const json& v) { return v.value("done", false); }, 30s);
    ASSERT_EQ(done["failed"], 1);
  }
  service().SetAckFault({});

  answer("التوصيل خلال يومين");
  write(c, "متى يصل الطلب؟", false);
  ASSERT_TRUE(waitReplies(2)) << "the customer's second message was not answered";
  EXPECT_EQ(repliesIn(service().Deliveries()), (std::vector<std::string>{"أهلا بك، الحذاء متوفر", "التوصيل خلال يومين"}));
}

// The preview is the message as the first recipient's devices receive it, personalised and with
// the footer; the test send reaches the owner's own number only and is counted nowhere: not in
// the day's count, not as a campaign, not as a recent campaign of anyone.
TEST_F(CampaignWireTest, ThePreviewIsWhatTheFirstRecipientGetsAndTheTestReachesOnlyTheOwner) {
  ASSERT_NO_FATAL_FAILURE(startLinked(false, {{"VELKOR_CAMPAIGN_PAUSE", "1-1"}}));
  auto first = customer("213661000401");
  auto second = customer("213661000402");
  ASSERT_TRUE(first && second);
  const std::string numbers = "0661000401, سلمى\n0661000402, رضا\n";
  const json request = {{"numbers", numbers},
                        {"text", "  أهلا {الاسم}، وصلت السلع الجديدة  "},
                        {"footer", true},
                        {"image", ""}};
  auto [checked, check] = post("/api/campaign/check", request);
  ASSERT_EQ(checked, 200) << check.dump();
  const std::string preview = check["preview"]["text"];
  EXPECT_EQ(preview, "أهلا سلمى، وصلت السلع الجديدة" + std::string(kFooter));
  EXPECT_EQ(check["preview"]["phone"], first->phone());

  auto [tested, test] = post("/api/campaign/test", request);
  ASSERT_EQ(tested, 200) << test.dump();
  EXPECT_EQ(test["to"], "+" + std::string(kOwnerPhone));
  // The own chat goes by the account's LID.
  auto owner = service().accounts().FindAccount(self());
  ASSERT_TRUE(owner);
  auto toOwner = sendsTo(owner->lid);
  ASSERT_EQ(service().Deliveries().size(), toOwner.size()) << "nothing but the test went out";
  ASSERT_EQ(toOwner.size(), 1u);
  expectWhole(toOwner[0]);
  ASSERT_FALSE(toOwner[0].copies.empty());
  for (const wa::DeliveryCopy& copy : toOwner[0].copies) EXPECT_EQ(text(copy), preview);
  json after = campaign();
  EXPECT_EQ(after["sentToday"], 0);
  EXPECT_EQ(after["active"], false);

  startCampaign(numbers, request["text"], "", true);
  json done = waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  EXPECT_EQ(done["sent"], 2);
  auto delivered = deliveriesByPhone({first, second});
  ASSERT_EQ(delivered[first->phone()].size(), 1u);
  expectWhole(delivered[first->phone()][0]);
  EXPECT_EQ(received(delivered[first->phone()][0]), preview);
  EXPECT_EQ(sendsTo(owner->lid).size(), 1u) << "the campaign sent nothing to the owner";
}

// Karim's complaint is an open need and Sara got the last promotion minutes ago: the check lists
// both with their reasons, the next campaign leaves them out, and once the owner ticks both boxes
// they are in.
TEST_F(CampaignWireTest, AnOpenNeedAndARecentCampaignAreLeftOutUnlessTicked) {
  ASSERT_NO_FATAL_FAILURE(startLinked(true, {{"VELKOR_CAMPAIGN_PAUSE", "1-1"}}));
  std::this_thread::sleep_for(1100ms);  // messages carry whole seconds
  auto karim = customer("213661000501");
  auto sara = customer("213661000502");
  auto amine = customer("213661000503");
  ASSERT_TRUE(karim && sara && amine);
  answer("", "handoff", json::object(), "شكوى من تأخر الطلب");
  write(karim, "طلبي تأخر أسبوعًا!", false);
  waitFor([this] { return get("/api/status"); },
          [](const json& s) { return s.value("needs", json::array()).size() == 1; }, 30s,
          "Karim's need");

  startCampaign("0661000502, سارة", "العرض الأول");
  waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  ASSERT_EQ(post("/api/campaign/clear").first, 200);

  const std::string numbers = "0661000501, كريم\n0661000502, سارة\n0661000503, أمين\n";
  auto [checked, check] = post("/api/campaign/check", {{"numbers", numbers}, {"text", "العرض الثاني"}});
  ASSERT_EQ(checked, 200) << check.dump();
  EXPECT_EQ(check["count"], 1);
  EXPECT_EQ(check["leftOut"], json::array({
      {{"phone", karim->phone()}, {"name", "كريم"}, {"reason", "need"},
       {"note", "ينتظر ردّك على طلب مفتوح"}},
      {{"phone", sara->phone()}, {"name", "سارة"}, {"reason", "recent"},
       {"note", "وصلته رسالة جماعية قبل أيام"}}}));
  EXPECT_EQ(check["needs"].size(), 1u);
  EXPECT_EQ(check["recent"].size(), 1u);
  EXPECT_EQ(check["paused"].size(), 1u) << "a handed-off chat is paused, and said so";
  EXPECT_EQ(check["preview"]["phone"], amine->phone());

  json second = startCampaign(numbers, "العرض الثاني");
  EXPECT_EQ(second["total"], 1);
  waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  ASSERT_EQ(post("/api/campaign/clear").first, 200);
  auto counts = [&] {
    auto d = deliveriesByPhone({karim, sara, amine});
    return std::tuple{d[karim->phone()].size(), d[sara->phone()].size(), d[amine->phone()].size()};
  };
  // Karim has the handoff text only, Sara the first campaign only.
  EXPECT_EQ(counts(), std::tuple(1u, 1u, 1u));

  const json ticked = {{"needs", false}, {"recent", false}};
  auto [rechecked, recheck] = post("/api/campaign/check", {{"numbers", numbers}, {"leaveOut", ticked}});
  EXPECT_EQ(recheck["count"], 3);
  EXPECT_EQ(recheck["leftOut"], json::array());
  auto [started, third] = post("/api/campaign/start", {{"numbers", numbers}, {"text", "العرض الثالث"},
                                                       {"image", ""}, {"speed", "normal"},
                                                       {"leaveOut", ticked}});
  ASSERT_EQ(started, 200) << third.dump();
  EXPECT_EQ(third["total"], 3);
  waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  EXPECT_EQ(counts(), std::tuple(2u, 2u, 2u));
}

// Five refused sends among the latest twenty pause the campaign with its reason; the service
// refusing the account itself (a rate limit) pauses it at once with the recipient still next;
// each time resume goes on from there.
TEST_F(CampaignWireTest, FailuresAndRateLimitsPauseTheCampaignAndResumeGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startLinked(false, {{"VELKOR_CAMPAIGN_PAUSE", "0-0"}}));
  std::vector<std::shared_ptr<wa::Contact>> contacts;
  std::string numbers;
  for (int n = 1; n <= 9; ++n) {
    contacts.push_back(customer(fmt::format("21366100060{}", n)));
    ASSERT_TRUE(contacts.back());
    numbers += contacts.back()->phone() + "\n";
  }
  service().SetAckFault({.fault = wa::AckFault::kError, .times = 5});
  startCampaign(numbers, "تخفيضات");
  json paused = waitCampaign([](const json& v) { return !v.value("running", true); }, 60s);
  EXPECT_EQ(paused["status"], "أوقفنا الإرسال تلقائيًا: فشلت 5 من آخر 5 رسائل. قد يكون واتساب "
                              "يقيّد رقمك؛ انتظر ساعة على الأقل ثم اضغط «تابع الإرسال».");
  EXPECT_EQ(paused["next"], 5);
  EXPECT_EQ(paused["failed"], 5);
  EXPECT_EQ(paused["done"], false);
  EXPECT_EQ(campaignFile()["running"], false);

  // The service now refuses the account: the resumed campaign pauses at its first send.
  service().SetAckFault({.fault = wa::AckFault::kError, .error = "429"});
  ASSERT_EQ(post("/api/campaign/resume").first, 200);
  json limited = waitCampaign([](const json& v) {
    return !v.value("running", true) && v.value("status", "").find("429") != std::string::npos;
  }, 60s);
  EXPECT_TRUE(limited["status"].get<std::string>().starts_with(kPausedByItself)) << limited.dump();
  EXPECT_EQ(limited["next"], 5) << "the refused recipient is still next";
  EXPECT_EQ(limited["failed"], 5) << "a refusal of the account is no failed recipient";
  EXPECT_FALSE(campaignFile()["recipients"][5].contains("result"));

  ASSERT_EQ(post("/api/campaign/resume").first, 200);
  json done = waitCampaign([](const json& v) { return v.value("done", false); }, 60s);
  EXPECT_EQ(done["sent"], 4);
  EXPECT_EQ(done["failed"], 5);
  // The send the service refused went again under its message ID: one message to the customer.
  auto delivered = deliveriesByPhone(contacts);
  const auto& again = delivered[contacts[5]->phone()];
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GE(again[0].resends, 1);
}

// The link's date is noted when the phone links the program, and the low ceiling of a new link
// holds after a restart, before any campaign.
TEST_F(CampaignWireTest, ANewLinksCeilingRampHoldsAcrossARestart) {
  presetConfig({{"dailyCap", 1000}});
  ASSERT_NO_FATAL_FAILURE(startLinked(false));
  json before = campaign();
  EXPECT_EQ(before["todayCap"], 50);
  EXPECT_EQ(before["ownerCap"], 1000);
  EXPECT_EQ(before["dailyCap"], 50);
  ASSERT_FALSE(before["linkedAt"].get<std::string>().empty());
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  waitState("connected");
  json after = campaign();
  EXPECT_EQ(after["todayCap"], 50);
  EXPECT_EQ(after["linkedAt"], before["linkedAt"]);
  // The owner who knows the number is an old one turns the ramp off.
  auto [set, settings] = post("/api/campaign/settings", {{"ramp", false}});
  ASSERT_EQ(set, 200) << settings.dump();
  EXPECT_EQ(settings["todayCap"], 1000);
}

}  // namespace
}  // namespace velkor::testing

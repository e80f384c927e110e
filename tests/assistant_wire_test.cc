// The assistant at work on the wire: the real program, linked to the WhatsApp stand-in, answers
// the stand-in's customers with the Gemini stand-in's answers. What the owner relies on is
// checked where it shows: the stanzas the service took (one reply per burst, one message per
// reply even across a lost connection), the model's requests (the customer's words and media),
// and the page (needs, orders, the log) with state.json and orders.csv.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/conv_rows.h"
#include "base/encoding.h"
#include "base/time.h"
#include "corvane/proto/e2e.pb.h"
#include "sim/wa/contact_media.h"
#include "sim/wa/pairing.h"
#include "tests/linked_program.h"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace wa = sim::wa;

class AssistantWireTest : public LinkedProgramTest {
 protected:
  // Linked, set up and switched on; the customers write from the next whole second on, after
  // the moment the assistant was switched on (messages carry whole seconds).
  void SetUp() override {
    LinkedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    startLinked(/*assistant=*/true);
    if (HasFatalFailure()) return;
    gemini_.clearRequests();  // the set-up's own model probes
    std::this_thread::sleep_for(1100ms);
  }

  std::shared_ptr<wa::Contact> customer(const std::string& phone, const std::string& name) {
    auto c = service().AddContact({.phone = phone, .pushName = name});
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  // The customer writes `text`; the message's ID.
  std::string say(const std::shared_ptr<wa::Contact>& from, const std::string& text,
                  const wa::SendOptions& options = {}) {
    corvane::proto::Message m;
    m.set_conversation(text);
    auto sent = service().SendMessage(from, m, options);
    EXPECT_TRUE(sent) << sent.error().text();
    return sent ? sent->id : "";
  }

  // The messages the program sent to the customer (the client may name the chat by phone
  // number or by LID). The service keeps one record per message ID: a stanza that comes again
  // under the same ID is counted in its `resends`, not delivered again.
  std::vector<wa::Delivery> deliveriesTo(const std::shared_ptr<wa::Contact>& c) {
    std::vector<wa::Delivery> out;
    for (wa::Delivery& d : service().Deliveries())
      if (!d.peer && (d.to.user == c->phone() || d.to.user == c->lid())) out.push_back(std::move(d));
    return out;
  }
  // Waits until the customer has been sent `n` messages.
  bool waitDeliveries(const std::shared_ptr<wa::Contact>& c, std::size_t n,
                      std::chrono::seconds timeout = 40s) {
    bool ok = service().WaitDeliveries(
        [&](const std::vector<wa::Delivery>& all) {
          return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const wa::Delivery& d) {
                   return !d.peer && (d.to.user == c->phone() || d.to.user == c->lid());
                 })) >= n;
        },
        timeout);
    if (!ok) ADD_FAILURE() << "no message " << n << " to " << c->phone() << ": " << status().dump();
    return ok;
  }
  // What the customer's phone (device 0) read in a message of the program.
  static std::string textOf(const wa::Delivery& d) {
    for (const wa::DeliveryCopy& copy : d.copies)
      if (!copy.own && copy.device.device == 0 && copy.message) return copy.message->conversation();
    return "";
  }

  json status() { return get("/api/status"); }
  // The status's count of replies sent, once it shows one: the customer's devices may hold a
  // reply a moment before the program counts it (the count follows the send's return).
  int sentCount() {
    return waitStatus([](const json& s) { return s.value("sent", 0) >= 1; }, "a reply counted")
        .value("sent", 0);
  }
  json waitStatus(const std::function<bool(const json&)>& pred, std::string_view what,
                  std::chrono::seconds timeout = 20s) {
    return waitFor([this] { return status(); }, pred, timeout, what);
  }
  // How many lines of the page's log contain `part`.
  static int logLines(const json& status, const std::string& part) {
    int n = 0;
    for (const json& line : status.value("logs", json::array()))
      n += line.value("text", "").find(part) != std::string::npos;
    return n;
  }

  json state() {
    std::ifstream in(dataDir() / "state.json");
    return json::parse(in, nullptr, false);
  }
  // The assistant's records of the chats, by conversation ID.
  json convs() {
    json out = json::object();
    for (const auto& [id, record] : velkor::testing::convRows(dataDir() / "conversations.db"))
      out[id] = json::parse(record, nullptr, false);
    return out;
  }
  // The assistant's record of the chat with `c`, or null.
  json convState(const std::shared_ptr<wa::Contact>& c) {
    const json all = convs();
    for (const auto& [id, conv] : all.items()) {
      std::string user = id.substr(0, id.find('@'));
      if (user == c->phone() || user == c->lid()) return conv;
    }
    return json();
  }
  // Waits until a pass of the assistant looked at the chat after its last change and found
  // nothing left to do in it: no reply will follow without a new message.
  json waitSettled(const std::shared_ptr<wa::Contact>& c) {
    return waitFor([&] { return convState(c); },
                   [](const json& cs) {
                     return cs.is_object() && !cs.value("settled", "").empty() &&
                            cs.value("pendingHash", "").empty();
                   },
                   20s, "a settled chat");
  }

  // The texts and inline media of the customer's last turn in a model request.
  struct LastTurn {
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> media;  // (mime_type, base64 data)
  };
  static LastTurn lastTurn(const sim::GeminiRequest& r) {
    LastTurn out;
    const json& contents = r.json.value("contents", json::array());
    if (contents.empty()) return out;
    for (const json& part : contents.back().value("parts", json::array())) {
      if (part.contains("text")) out.texts.push_back(part["text"].get<std::string>());
      if (part.contains("inline_data")) {
        out.media.emplace_back(part["inline_data"].value("mime_type", ""),
                               part["inline_data"].value("data", ""));
      }
    }
    return out;
  }
  std::vector<sim::GeminiRequest> asked(std::size_t atLeast) {
    EXPECT_TRUE(gemini_.waitForRequests(atLeast, 5s));
    return gemini_.generateRequests();
  }
};

// The customer writes three messages two seconds apart: the assistant waits until the last one
// is 8 seconds old, asks the model once with all three, and sends one reply; all three count as
// answered, and a later pass finds nothing more to say.
TEST_F(AssistantWireTest, ABurstOfThreeMessagesIsAnsweredOnceOnTheWire) {
  auto amine = customer("213661234567", "Amine");
  const std::string reply = "أهلا أمين، الحذاء الأسود متوفر بمقاس 42 بـ 4500 دج.";
  answer(reply);
  const std::vector<std::string> burst = {"السلام عليكم", "عندكم الحذاء الأسود؟", "مقاس 42"};
  std::vector<std::string> ids;
  for (const std::string& text : burst) {
    ids.push_back(say(amine, text));
    std::this_thread::sleep_for(1500ms);
  }
  ASSERT_TRUE(waitDeliveries(amine, 1));
  json cs = waitSettled(amine);

  auto requests = asked(1);
  ASSERT_EQ(requests.size(), 1u) << "one model request for the burst";
  EXPECT_EQ(lastTurn(requests[0]).texts, burst) << requests[0].body;
  auto sent = deliveriesTo(amine);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(textOf(sent[0]), reply);
  EXPECT_EQ(sent[0].resends, 0);
  for (const std::string& id : ids)
    EXPECT_NE(std::find(cs["answered"].begin(), cs["answered"].end(), id), cs["answered"].end())
        << id << " not answered: " << cs.dump();
  EXPECT_EQ(sentCount(), 1);
}

// The owner answers a customer from the phone: the assistant keeps out of that chat for 12 hours
// from the owner's message (the customer's next message gets no reply and is never put to the
// model), while another customer is answered as usual.
// The service's request to link again, sent to the linked program, is refused and changes
// nothing: after the next lost connection the program logs in again, the page shows it linked,
// and customers are still answered. It used to stay "connecting" until a restart.
TEST_F(AssistantWireTest, APairingRequestToTheLinkedProgramChangesNothing) {
  ASSERT_TRUE(service().Push(wa::PairDeviceStanza("pd-late", {"ref-late"})));
  ASSERT_TRUE(service().WaitClientStanzas(
      [](const std::vector<wa::ClientStanzaRecord>& all) {
        return std::any_of(all.begin(), all.end(), [](const wa::ClientStanzaRecord& r) {
          return r.stanza.tag == "iq" && r.stanza.attr("id") == "pd-late";
        });
      },
      10s));
  for (const wa::ClientStanzaRecord& r : service().ClientStanzas()) {
    if (r.stanza.attr("id") != "pd-late") continue;
    EXPECT_EQ(r.stanza.attr("type"), "error") << r.stanza;
    const wa::Stanza* err = r.stanza.child("error");
    EXPECT_TRUE(err) << r.stanza;
    if (err) {
      EXPECT_EQ(err->attr("code"), "409");
    }
  }
  EXPECT_NE(logText().find("Refusing pair-device request"), std::string::npos);

  const int before = logins();
  ASSERT_TRUE(service().Push(wa::OfflineStanza(0), wa::AfterPush::kDrop));
  ASSERT_TRUE(service().WaitLogins(
      [&](const auto& l) { return static_cast<int>(l.size()) > before; }, 20s));
  json linked = waitState("connected");
  EXPECT_EQ(linked["phone"], "+" + std::string(kOwnerPhone));
  EXPECT_EQ(linked["problem"], "");
  EXPECT_FALSE(linked.contains("qr"));

  auto amine = customer("213661234567", "Amine");
  const std::string reply = "أهلا أمين، نعم نوصل إلى وهران.";
  answer(reply);
  say(amine, "توصلون إلى وهران؟");
  ASSERT_TRUE(waitDeliveries(amine, 1));
  EXPECT_EQ(textOf(deliveriesTo(amine).at(0)), reply);
}

TEST_F(AssistantWireTest, TheOwnerTypingFromThePhonePausesThatChatFor12Hours) {
  auto amine = customer("213661234567", "Amine");
  auto sara = customer("213771234567", "Sara");
  corvane::proto::Message own;
  own.set_conversation("أهلا أمين، سأتصل بك بعد قليل.");
  auto owner = service().SendFromPhone({.user = amine->phone(), .server = "s.whatsapp.net"}, own);
  ASSERT_TRUE(owner) << owner.error().text();
  const std::int64_t ownerAt = std::stoll(owner->stanza.attr("t"));
  say(amine, "متى تتصل بي؟");
  const std::string reply = "أهلا سارة، التوصيل 400 دج لكل الولايات.";
  answer(reply);
  say(sara, "بكم التوصيل؟");

  // Sara's message came after Amine's: by her answer the assistant has passed over his chat.
  ASSERT_TRUE(waitDeliveries(sara, 1));
  EXPECT_EQ(textOf(deliveriesTo(sara)[0]), reply);
  json cs = waitSettled(amine);
  EXPECT_TRUE(deliveriesTo(amine).empty());
  for (const sim::GeminiRequest& r : gemini_.generateRequests())
    EXPECT_EQ(r.body.find("متى تتصل"), std::string::npos) << "the paused chat went to the model";
  auto until = base::Time::Parse(cs.value("pausedUntil", ""));
  ASSERT_TRUE(until) << cs.dump();
  EXPECT_EQ(until->unix(), ownerAt + 12 * 3600) << cs.dump();
  EXPECT_EQ(sentCount(), 1);
  EXPECT_TRUE(status()["needs"].empty()) << "a pause by the owner is no need";
}

// The customer's chat and the owner's answer may name the customer by phone number or by LID,
// in any pairing: the owner's message pauses the customer's chat whichever forms they used.
TEST_F(AssistantWireTest, TheOwnersMessagePausesTheChatInEveryAddressForm) {
  struct Case {
    std::string phone;
    wa::AddressForm customer;  // how the customer writes (with the other address beside it)
    wa::AddressForm owner;     // how the owner's phone names the chat
  };
  const std::vector<Case> cases = {
      {"213661000001", wa::AddressForm::kPN, wa::AddressForm::kPN},
      {"213661000002", wa::AddressForm::kPN, wa::AddressForm::kLID},
      {"213661000003", wa::AddressForm::kLID, wa::AddressForm::kPN},
      {"213661000004", wa::AddressForm::kLID, wa::AddressForm::kLID},
  };
  auto formName = [](wa::AddressForm f) { return f == wa::AddressForm::kLID ? "LID" : "PN"; };
  std::vector<std::shared_ptr<wa::Contact>> customers;
  for (const Case& c : cases) {
    auto who = customer(c.phone, "Customer " + c.phone.substr(c.phone.size() - 1));
    ASSERT_TRUE(who);
    customers.push_back(who);
    // The customer's first word makes their other address known to the program; the owner
    // answers before the assistant would, and the customer writes again.
    say(who, "السلام عليكم " + c.phone, {.from = c.customer});
    corvane::proto::Message own;
    own.set_conversation("أهلا، سأتصل بك بعد قليل.");
    const wa::StanzaAddress chat =
        c.owner == wa::AddressForm::kLID
            ? wa::StanzaAddress{.user = who->lid(), .server = "lid"}
            : wa::StanzaAddress{.user = who->phone(), .server = "s.whatsapp.net"};
    auto owner = service().SendFromPhone(chat, own);
    ASSERT_TRUE(owner) << owner.error().text();
    say(who, "متى تتصل بي؟ " + c.phone, {.from = c.customer});
  }
  // A customer who writes after all of them: by the answer to her, the assistant has passed
  // over every other chat.
  auto sara = customer("213771234567", "Sara");
  const std::string reply = "أهلا سارة، التوصيل 400 دج لكل الولايات.";
  answer(reply);
  say(sara, "بكم التوصيل؟");
  ASSERT_TRUE(waitDeliveries(sara, 1));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(fmt::format("customer by {}, owner by {}", formName(cases[i].customer),
                             formName(cases[i].owner)));
    json cs = waitSettled(customers[i]);
    EXPECT_FALSE(cs.value("pausedUntil", "").empty()) << cs.dump();
    EXPECT_TRUE(deliveriesTo(customers[i]).empty());
    for (const sim::GeminiRequest& r : gemini_.generateRequests())
      EXPECT_EQ(r.body.find(cases[i].phone), std::string::npos) << "the paused chat went to the model";
  }
  EXPECT_EQ(sentCount(), 1);
}

// A customer handed to the owner stays with the owner when they write next under their other
// address (by LID after writing by phone number, or the reverse).
TEST_F(AssistantWireTest, AHandedOffCustomerWritingInTheOtherFormIsNotAnswered) {
  struct Case {
    std::string phone;
    wa::AddressForm first, then;
  };
  const std::vector<Case> cases = {
      {"213661000001", wa::AddressForm::kPN, wa::AddressForm::kLID},
      {"213661000002", wa::AddressForm::kLID, wa::AddressForm::kPN},
  };
  const std::string handoffText = "شكرًا لتواصلك، سيرد عليك أحد من فريقنا قريبًا.";
  std::vector<std::shared_ptr<wa::Contact>> customers;
  for (const Case& c : cases) {
    auto who = customer(c.phone, "Customer " + c.phone.substr(c.phone.size() - 1));
    ASSERT_TRUE(who);
    customers.push_back(who);
    answer("", "handoff", json::object(), "يطلب تخفيضًا");
    say(who, "أريد تخفيضًا " + c.phone, {.from = c.first});
    ASSERT_TRUE(waitDeliveries(who, 1));
    EXPECT_EQ(textOf(deliveriesTo(who)[0]), handoffText);
    say(who, "ألو؟ هل من جواب؟ " + c.phone, {.from = c.then});
  }
  auto sara = customer("213771234567", "Sara");
  answer("أهلا سارة، كيف نساعدك؟");
  say(sara, "مرحبا");
  ASSERT_TRUE(waitDeliveries(sara, 1));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].phone);
    waitSettled(customers[i]);
    EXPECT_EQ(deliveriesTo(customers[i]).size(), 1u) << "only the handoff text";
    for (const sim::GeminiRequest& r : gemini_.generateRequests())
      EXPECT_EQ(r.body.find("ألو؟ هل من جواب؟ " + cases[i].phone), std::string::npos)
          << "the handed-off chat went to the model";
  }
  EXPECT_EQ(status()["needs"].size(), 2u) << status()["needs"].dump();
}

// An earlier version kept the chat of a customer who wrote by LID under that LID. Its pause
// still holds once the customer writes by phone number: the record moves to the number.
TEST_F(AssistantWireTest, APauseSavedUnderTheLIDHoldsWhenTheCustomerWritesByNumber) {
  auto amine = customer("213661234567", "Amine");
  const std::string lidKey = amine->lid() + "@lid";
  const std::string pnKey = amine->phone() + "@s.whatsapp.net";
  const std::string pausedUntil = base::systemClock().now().add(20h).utc().rfc3339();
  stop();
  std::ifstream in(dataFolder() / "state.json");
  json saved = json::parse(in, nullptr, false);
  ASSERT_TRUE(saved.is_object());
  saved["convs"][lidKey] = {{"settled", ""}, {"sent", json::array()}, {"answered", json::array()},
                            {"pendingHash", ""}, {"pendingIds", json::array()},
                            {"pausedUntil", pausedUntil},
                            {"ignoreOwnerTill", "0001-01-01T00:00:00Z"}, {"failMessageId", ""},
                            {"failCount", 0}, {"orders", json::array()},
                            {"touchedAt", base::systemClock().now().utc().rfc3339()}};
  std::ofstream(dataFolder() / "state.json") << saved.dump(1);
  ASSERT_NO_FATAL_FAILURE(start());
  waitState("connected");

  say(amine, "هل من جديد؟", {.from = wa::AddressForm::kPN});
  auto sara = customer("213771234567", "Sara");
  answer("أهلا سارة، كيف نساعدك؟");
  say(sara, "مرحبا");
  ASSERT_TRUE(waitDeliveries(sara, 1));
  waitSettled(amine);
  EXPECT_TRUE(deliveriesTo(amine).empty());
  json records = convs();
  EXPECT_FALSE(records.contains(lidKey)) << records.dump();
  ASSERT_TRUE(records.contains(pnKey)) << records.dump();
  auto until = base::Time::Parse(records[pnKey].value("pausedUntil", ""));
  ASSERT_TRUE(until);
  EXPECT_EQ(until->unix(), base::Time::Parse(pausedUntil)->unix()) << records[pnKey].dump();
}

// A customer's photo and voice note reach the model as the exact bytes with their media types.
// When the media host fails, the model learns only that a photo came, the reply still goes out,
// and the owner's log says which customer's photo could not be fetched.
TEST_F(AssistantWireTest, MediaReachesTheModelAsInlineDataOrAsItsTypeWhenUnfetchable) {
  base::Bytes photo(60'000), voice(9'000);
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = std::uint8_t(i * 31 + 7);
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = std::uint8_t(i * 17 + 3);

  auto amine = customer("213661234567", "Amine");
  answer("هذا الحذاء متوفر بـ 4500 دج.");
  ASSERT_TRUE(service().SendImage(amine, photo, "بكم هذا؟"));
  ASSERT_TRUE(service().SendVoiceNote(amine, voice));
  ASSERT_TRUE(waitDeliveries(amine, 1));
  auto requests = asked(1);
  ASSERT_EQ(requests.size(), 1u);
  LastTurn turn = lastTurn(requests[0]);
  EXPECT_EQ(turn.texts, std::vector<std::string>{"بكم هذا؟"});
  ASSERT_EQ(turn.media.size(), 2u) << requests[0].body.substr(0, 2000);
  EXPECT_EQ(turn.media[0].first, "image/jpeg");
  EXPECT_EQ(turn.media[0].second, base::base64Encode(photo));
  EXPECT_EQ(turn.media[1].first, "audio/ogg");
  EXPECT_EQ(turn.media[1].second, base::base64Encode(voice));

  // Every download fails from now on.
  service().Media()->FailDownloads({.fault = wa::MediaFault::kNotFound, .times = -1});
  auto sara = customer("213771234567", "Sara");
  const std::string reply = "وصلتنا رسالتك يا سارة، صف لنا المنتج من فضلك.";
  answer(reply);
  ASSERT_TRUE(service().SendImage(sara, photo, "وهذا؟"));
  ASSERT_TRUE(waitDeliveries(sara, 1));
  EXPECT_EQ(textOf(deliveriesTo(sara)[0]), reply);
  requests = asked(2);
  ASSERT_EQ(requests.size(), 2u);
  turn = lastTurn(requests[1]);
  EXPECT_EQ(turn.texts, (std::vector<std::string>{"وهذا؟", "[الزبون أرسل مرفقًا من نوع image]"}));
  EXPECT_TRUE(turn.media.empty());
  EXPECT_EQ(logLines(status(), "تعذّر تحميل صورة أرسلها Sara (+213771234567)"), 1)
      << status()["logs"].dump();
}

// The media host holds a customer's photo for 30 s. Another customer who writes meanwhile is
// answered within the usual time (the quiet time and a few seconds), and the photo's customer
// once the download has ended, with the photo's bytes given to the model.
TEST_F(AssistantWireTest, AHeldPhotoDownloadHoldsUpNoOtherCustomer) {
  using Clock = std::chrono::steady_clock;
  base::Bytes photo(50'000);
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = std::uint8_t(i * 13 + 5);
  auto amine = customer("213661234567", "Amine");
  auto sara = customer("213771234567", "Sara");
  const std::string saraReply = "التوصيل 400 دج لكل الولايات.";
  const std::string amineReply = "هذا الحذاء متوفر بـ 4500 دج.";
  answer(saraReply);  // Sara is asked first
  answer(amineReply);
  service().Media()->FailDownloads({.fault = wa::MediaFault::kNone, .times = 1, .hold = 30s});

  const Clock::time_point photoAt = Clock::now();
  ASSERT_TRUE(service().SendImage(amine, photo, "بكم هذا؟"));
  std::this_thread::sleep_for(1s);  // the program is fetching the photo
  const Clock::time_point saraAt = Clock::now();
  say(sara, "بكم التوصيل؟");
  ASSERT_TRUE(waitDeliveries(sara, 1, 20s));
  EXPECT_LT(Clock::now() - saraAt, 15s);
  EXPECT_EQ(textOf(deliveriesTo(sara)[0]), saraReply);
  EXPECT_TRUE(deliveriesTo(amine).empty()) << "answered before the photo was in";

  ASSERT_TRUE(waitDeliveries(amine, 1, 60s));
  EXPECT_GE(Clock::now() - photoAt, 30s);
  EXPECT_EQ(textOf(deliveriesTo(amine)[0]), amineReply);
  auto requests = asked(2);
  ASSERT_EQ(requests.size(), 2u);
  LastTurn turn = lastTurn(requests[1]);
  EXPECT_EQ(turn.texts, std::vector<std::string>{"بكم هذا؟"});
  ASSERT_EQ(turn.media.size(), 1u) << requests[1].body.substr(0, 2000);
  EXPECT_EQ(turn.media[0].first, "image/jpeg");
  EXPECT_EQ(turn.media[0].second, base::base64Encode(photo));
  EXPECT_EQ(logLines(status(), "تعذّر تحميل"), 0) << status()["logs"].dump();
}

// The model confirms the same order twice: both replies go out, the order is recorded once in
// the program and once in orders.csv.
TEST_F(AssistantWireTest, AnOrderConfirmedTwiceIsRecordedOnce) {
  auto amine = customer("213661234567", "Amine");
  const json order = {{"customer", "أمين بن علي"}, {"phone", "0661234567"},
                      {"address", "وهران، حي السلام"}, {"items", "حذاء أسود مقاس 42"},
                      {"notes", ""}};
  answer("تم تسجيل طلبك: حذاء أسود مقاس 42، يصلك خلال يومين.", "order", order);
  say(amine, "أريد الحذاء الأسود مقاس 42، رقمي 0661234567، وهران حي السلام");
  ASSERT_TRUE(waitDeliveries(amine, 1));
  answer("طلبك مسجّل يا أمين، حذاء أسود مقاس 42.", "order", order);
  say(amine, "أكّد الطلب من فضلك");
  ASSERT_TRUE(waitDeliveries(amine, 2));

  json shown = waitStatus([](const json& s) { return s.value("sent", 0) == 2; }, "two replies");
  EXPECT_EQ(shown["orderCount"], 1);
  EXPECT_EQ(logLines(shown, "طلب جديد من أمين بن علي: حذاء أسود مقاس 42"), 1);
  json orders = state()["orders"];
  ASSERT_EQ(orders.size(), 1u) << orders.dump();
  EXPECT_EQ(orders[0]["items"], "حذاء أسود مقاس 42");
  EXPECT_EQ(orders[0]["address"], "وهران، حي السلام");

  std::ifstream csv(dataDir() / "orders.csv");
  std::vector<std::string> lines;
  for (std::string line; std::getline(csv, line);)
    if (!line.empty()) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << "the header and one order";
  EXPECT_NE(lines[1].find("حذاء أسود مقاس 42"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("0661234567"), std::string::npos) << lines[1];
}

// The model hands the chat to the owner: the customer gets the standard handoff text, the page
// lists a need with the model's reason, and the chat stays silent; resuming it from the page
// removes the need and the assistant answers what the customer wrote meanwhile.
TEST_F(AssistantWireTest, AHandoffBecomesANeedAndResumeHandsItBack) {
  auto amine = customer("213661234567", "Amine");
  auto sara = customer("213771234567", "Sara");
  answer("", "handoff", json::object(), "يطلب تخفيضًا على كمية كبيرة");
  say(amine, "أريد 10 أزواج، هل من تخفيض؟");
  ASSERT_TRUE(waitDeliveries(amine, 1));
  EXPECT_EQ(textOf(deliveriesTo(amine)[0]), "شكرًا لتواصلك، سيرد عليك أحد من فريقنا قريبًا.");
  json shown = waitStatus([](const json& s) { return s.value("needs", json::array()).size() == 1; },
                          "the need");
  const json need = shown["needs"][0];
  EXPECT_EQ(need["name"], "Amine");
  EXPECT_EQ(need["reason"], "يطلب تخفيضًا على كمية كبيرة");
  EXPECT_EQ(need["url"], "https://wa.me/213661234567");

  // Handed off: Amine's next message waits; Sara, who writes after him, is answered.
  say(amine, "ألو؟ هل من جواب؟");
  answer("أهلا سارة، كيف نساعدك؟");
  say(sara, "مرحبا");
  ASSERT_TRUE(waitDeliveries(sara, 1));
  waitSettled(amine);
  EXPECT_EQ(deliveriesTo(amine).size(), 1u);

  const std::string reply = "نعم أمين، نعطيك 10% على 10 أزواج.";
  answer(reply);
  auto [code, body] = post("/api/resume", {{"conversationId", need["conversationId"]}});
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body, json({{"ok", true}}));
  EXPECT_TRUE(status()["needs"].empty());
  ASSERT_TRUE(waitDeliveries(amine, 2));
  EXPECT_EQ(textOf(deliveriesTo(amine)[1]), reply);
  auto requests = asked(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(lastTurn(requests[2]).texts, std::vector<std::string>{"ألو؟ هل من جواب؟"});
}

// A message that arrives unreadable: the owner's log says so in Arabic, naming the customer,
// once; WhatsApp's resend (which the program asked for) is then answered like any message.
TEST_F(AssistantWireTest, AnUnreadableMessageIsToldToTheOwnerAndItsResendAnswered) {
  auto amine = customer("213661234567", "Amine");
  const std::string reply = "نعم، الحذاء متوفر.";
  answer(reply);
  const std::string id = say(amine, "هل الحذاء متوفر؟", {.fault = wa::MessageFault::kCorruptCiphertext});
  const std::string told = "وصلت من Amine (+213661234567) رسالة تعذّرت قراءتها";
  waitStatus([&](const json& s) { return logLines(s, told) > 0; }, "the unreadable message in the log");

  ASSERT_TRUE(waitDeliveries(amine, 1));
  json cs = waitSettled(amine);
  EXPECT_NE(std::find(cs["answered"].begin(), cs["answered"].end(), id), cs["answered"].end());
  auto sent = deliveriesTo(amine);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(textOf(sent[0]), reply);
  json shown = status();
  EXPECT_EQ(logLines(shown, told), 1) << shown["logs"].dump();
  EXPECT_EQ(shown["sent"], 1);
}

// The connection drops after the service took the reply and before its acknowledgement, twice
// (the client's own resend of the stanza is lost the same way), so the send fails and the
// assistant answers again after the reconnect. The reply keeps one message ID throughout: the
// service and the customer's phone take it once, and the page counts one reply.
TEST_F(AssistantWireTest, AReplyCutOffByALostConnectionReachesTheCustomerOnce) {
  auto amine = customer("213661234567", "Amine");
  const std::string reply = "أهلا أمين، التوصيل إلى وهران 400 دج.";
  answer(reply);
  answer(reply);  // the model is asked again when the reply did not show up in the chat
  service().SetAckFault({.fault = wa::AckFault::kDropConnection, .times = 2});
  say(amine, "بكم التوصيل إلى وهران؟");

  json shown = waitStatus([](const json& s) { return s.value("sent", 0) == 1; }, "the reply", 60s);
  waitSettled(amine);
  EXPECT_GE(logLines(shown, "Amine: تعذّر إرسال الرد: "), 1) << shown["logs"].dump();
  EXPECT_EQ(logLines(shown, "رد على Amine (واتساب): " + reply), 1);
  auto sent = deliveriesTo(amine);
  ASSERT_EQ(sent.size(), 1u) << "one message ID for the reply";
  EXPECT_TRUE(std::regex_match(sent[0].id, std::regex("3EB0[0-9A-F]{18}"))) << sent[0].id;
  EXPECT_EQ(textOf(sent[0]), reply);
  EXPECT_GE(sent[0].resends, 2) << "the client's resend and the assistant's";
  ASSERT_TRUE(sent[0].ack);
  EXPECT_EQ(sent[0].ack->attr("error"), "");
  EXPECT_EQ(sentCount(), 1);
}

}  // namespace
}  // namespace velkor::testing

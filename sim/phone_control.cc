#include "sim/phone_control.h"

#include <charconv>
#include <chrono>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim/gemini_sim.h"
#include "sim/wa/qr_image.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim {

namespace {

constexpr auto kStartWait = std::chrono::seconds(5);
constexpr std::string_view kDataAddress = "data:";

void answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

corvane::proto::Message textMessage(const std::string& text) {
  corvane::proto::Message m;
  m.set_conversation(text);
  return m;
}

// What the customer's phone (device 0) read in one of the program's messages.
std::string readByPhone(const wa::Delivery& d) {
  for (const wa::DeliveryCopy& copy : d.copies) {
    if (copy.own || copy.device.device != 0 || !copy.message) continue;
    if (copy.message->has_extendedtextmessage()) return copy.message->extendedtextmessage().text();
    return copy.message->conversation();
  }
  return "";
}

}  // namespace

PhoneControl::PhoneControl(wa::WaService& service, GeminiSim* gemini)
    : service_(service), gemini_(gemini) {}

PhoneControl::~PhoneControl() { Stop(); }

base::Status PhoneControl::Start(int port) {
  auto server = std::make_unique<httplib::Server>();
  server->Post("/phone/scan", [this](const httplib::Request& req, httplib::Response& res) {
    std::string text = req.body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.starts_with(kDataAddress)) {
      auto read = wa::ReadQRImage(text);
      if (!read) return answer(res, 400, {{"error", read.error().text()}});
      text = *read;
    }
    wa::ScanOptions o;
    o.phone = req.get_param_value("phone");
    o.lid = req.get_param_value("lid");
    o.businessName = req.get_param_value("business");
    if (req.has_param("platform")) o.platform = req.get_param_value("platform");
    o.hosted = req.get_param_value("hosted") == "1";
    if (req.has_param("device")) {
      const std::string d = req.get_param_value("device");
      std::uint16_t device = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), device);
      if (ec != std::errc() || end != d.data() + d.size()) {
        return answer(res, 400, {{"error", "device must be a number"}});
      }
      o.device = device;
    }
    auto scan = service_.ScanQR(text, o);
    if (!scan) {
      const int status = base::Is(scan.error(), wa::kErrQRUnknownRef)    ? 404
                         : base::Is(scan.error(), wa::kErrQRKeyMismatch) ? 409
                                                                         : 400;
      return answer(res, status, {{"error", scan.error().text()}});
    }
    answer(res, 200,
           {{"jid", scan->device.jid}, {"lid", scan->device.lid}, {"connection", scan->connection}});
  });
  server->Post("/contact/send", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string phone = req.get_param_value("phone");
    if (!allDigits(phone)) return answer(res, 400, {{"error", "phone must be digits"}});
    auto who = customer(phone, req.get_param_value("name"));
    if (!who) return answer(res, 400, {{"error", who.error().text()}});
    auto sent = service_.SendMessage(*who, textMessage(req.body));
    if (!sent) return answer(res, 400, {{"error", sent.error().text()}});
    answer(res, 200, {{"id", sent->id}});
  });
  server->Post("/phone/send", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string to = req.get_param_value("to");
    if (!allDigits(to)) return answer(res, 400, {{"error", "to must be digits"}});
    auto sent = service_.SendFromPhone({.user = to, .server = "s.whatsapp.net"}, textMessage(req.body));
    if (!sent) return answer(res, 400, {{"error", sent.error().text()}});
    answer(res, 200, {{"id", sent->id}});
  });
  server->Get("/contact/received", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string phone = req.get_param_value("phone");
    std::string lid;
    {
      base::MutexLock lock(mu_);
      if (auto it = customers_.find(phone); it != customers_.end()) lid = it->second->lid();
    }
    nlohmann::json texts = nlohmann::json::array();
    for (const wa::Delivery& d : service_.Deliveries()) {
      if (d.peer || !(d.to.user == phone || (!lid.empty() && d.to.user == lid))) continue;
      texts.push_back(readByPhone(d));
    }
    answer(res, 200, {{"texts", texts}});
  });
  if (gemini_ != nullptr) {
    server->Post("/gemini/push", [this](const httplib::Request& req, httplib::Response& res) {
      auto j = nlohmann::ordered_json::parse(req.body, nullptr, false);
      if (j.is_discarded()) return answer(res, 400, {{"error", "the reply is not JSON"}});
      auto reply = replyFromJSON(j);
      if (!reply) return answer(res, 400, {{"error", reply.error().text()}});
      gemini_->push(std::move(*reply));
      answer(res, 200, nlohmann::json::object());
    });
  }
  const int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                              : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return base::Failf("cannot listen on 127.0.0.1:{}", port);
  port_ = bound;
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + kStartWait;
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

base::Result<std::shared_ptr<wa::Contact>> PhoneControl::customer(const std::string& phone,
                                                                 const std::string& name) {
  base::MutexLock lock(mu_);
  if (auto it = customers_.find(phone); it != customers_.end()) return it->second;
  auto made = service_.AddContact({.phone = phone, .pushName = name});
  if (!made) return made;
  customers_[phone] = *made;
  return made;
}

void PhoneControl::Stop() {
  if (!server_) return;
  // httplib's stop() only reaches a server whose accept loop already runs.
  const auto until = std::chrono::steady_clock::now() + kStartWait;
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  // The thread uses the server through a raw pointer, so it must finish before the server is
  // destroyed.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace velkor::sim

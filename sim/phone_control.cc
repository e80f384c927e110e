#include "sim/phone_control.h"

#include <charconv>
#include <chrono>

#include <httplib.h>
#include <nlohmann/json.hpp>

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

}  // namespace

PhoneControl::PhoneControl(wa::WaService& service) : service_(service) {}

PhoneControl::~PhoneControl() { Stop(); }

base::Status PhoneControl::Start(int port) {
  auto server = std::make_unique<httplib::Server>();
  server->Post("/phone/scan", [this](const httplib::Request& req, httplib::Response& res) {
    // A code piped in from a shell often ends in a newline, which is not part of it.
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
    // Set only when given, so that ScanOptions keeps its default platform; the texts above become
    // empty when missing.
    if (req.has_param("platform")) o.platform = req.get_param_value("platform");
    o.hosted = req.get_param_value("hosted") == "1";
    if (req.has_param("device")) {
      const std::string d = req.get_param_value("device");
      std::uint16_t device = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), device);
      // Refuses an empty value, "12x" (the end is not reached) and 65536 (out of range for 16
      // bits).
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
  // Binding here, not in the thread, lets Start report a port that is taken.
  const int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                              : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return base::Failf("cannot listen on 127.0.0.1:{}", port);
  // Members are set only after a successful bind, so after a first Start that fails Stop finds no
  // server and returns.
  port_ = bound;
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + kStartWait;
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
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

// velkor-sim: the outside services as local stand-ins, for the demo and whole-program tests.
// It prints one line per service it serves, "<service> <address>":
//   gemini http://127.0.0.1:PORT/v1beta
//   whatsapp ws://127.0.0.1:PORT/ws/chat   (wss:// with --wa-tls)
//   control http://127.0.0.1:PORT          (the phone's control endpoint, sim/phone_control.h)
//   update https://127.0.0.1:PORT           (with --update-dir, sim/update_server.h) followed by
//   update-key <64 hex>                     its signing key's public half, and
//   update-ca <path>                        the certificate of its authority
// then serves until SIGINT or SIGTERM.
//
//   velkor-sim demo --program PATH [--data DIR] [--campaign-pause LO-HI]
//
// runs the one-command demonstration instead (sim/demo.h): the stand-ins in this process and the
// program against them, with a shop's customers writing and a campaign; scripts/demo starts it.
//
//   velkor-sim [--gemini-port N] [--gemini-script FILE] [--wa-port N] [--wa-tls]
//              [--service-file FILE] [--wa-account PHONE[:DEVICE[:LID]]]...
//              [--wa-accounts-file FILE] [--control-port N]
//              [--update-dir DIR [--update-port N]]
//
// The script file is described at applyScript (sim/gemini_sim.h). --service-file writes the
// WhatsApp stand-in's settings (address, root key and serial, its CA with --wa-tls) for the
// program's VELKOR_SERVICE; the stand-in's keys are new at every start.
//
// The WhatsApp stand-in answers as the service does: logins of the devices it knows, keep-alive,
// passive, logout, prekey count, upload and fetch. --wa-account registers one linked device
// (repeatable; the device number defaults to the next free one, the LID is made up when not
// given); --wa-accounts-file writes what each one's device record needs (see usage). A fresh
// device is linked by QR code when a script makes the phone scan its code through the control
// endpoint.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_file.h"
#include "corvane/service.h"
#include "sim/demo.h"
#include "sim/gemini_sim.h"
#include "sim/phone_control.h"
#include "sim/update_server.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"

namespace {

constexpr std::string_view kUsage =
    "usage: velkor-sim [--gemini-port N] [--gemini-script FILE] [--wa-port N] [--wa-tls]\n"
    "                  [--service-file FILE] [--wa-account PHONE[:DEVICE[:LID]]]...\n"
    "                  [--wa-accounts-file FILE] [--control-port N]\n"
    "                  [--update-dir DIR [--update-port N]]\n"
    "       velkor-sim demo --program PATH [--data DIR] [--campaign-pause LO-HI]\n"
    "\n"
    "  --gemini-port N        port of the Gemini stand-in (0: any free one)\n"
    "  --gemini-script FILE   the Gemini stand-in's script\n"
    "  --wa-port N            port of the WhatsApp stand-in (0: any free one)\n"
    "  --wa-tls               wss with the stand-in's own certificate authority\n"
    "  --service-file FILE    write the WhatsApp stand-in's settings for VELKOR_SERVICE\n"
    "  --wa-account PHONE[:DEVICE[:LID]]\n"
    "                         register a linked device whose logins the WhatsApp stand-in\n"
    "                         accepts (repeatable); DEVICE defaults to the next free number,\n"
    "                         LID is made up when left out. Its identity key is taken from its\n"
    "                         first prekey upload.\n"
    "  --wa-accounts-file FILE\n"
    "                         write the registered devices as a JSON list of {\"jid\", \"lid\",\n"
    "                         \"keyIndex\", \"accountSignatureKey\", \"details\"} (bytes in hex)\n"
    "  --control-port N       port of the control endpoint (0, the default: any free one)\n"
    "  --update-dir DIR       serve the maker's update server from DIR over https: latest.json\n"
    "                         built from DIR/release.json and signed (or DIR/latest.json as it\n"
    "                         is), and DIR's files by name; the key is DIR/update-key.pem when\n"
    "                         present, else new\n"
    "  --update-port N        port of the update stand-in (0, the default: any free one)\n"
    "\n"
    "The WhatsApp stand-in answers logins (unknown devices get failure 401), keep-alives,\n"
    "passive/active, logout, prekey count, upload and bundle fetch as the service does, and\n"
    "links a fresh device by QR code: it sends the device its references, and when the phone\n"
    "scans a code the account signs the device, which is linked once it confirms.\n"
    "\n"
    "Control endpoint (127.0.0.1):\n"
    "  POST /phone/scan       the phone scans a code; the body is the code's text or its image\n"
    "                         as the program's page shows it (data:image/png;base64,...).\n"
    "                         Query: phone, lid, device, business, platform, hosted=1 (the\n"
    "                         account the device joins; left out: made up).\n"
    "                         200 {\"jid\", \"lid\", \"connection\"}; 400 no code or the account\n"
    "                         cannot take the device; 404 unknown or used reference; 409 keys\n"
    "                         that are not the code's connection's; errors as {\"error\"}.\n";

int fail(std::string_view text) {
  fmt::print(stderr, "velkor-sim: {}\n", text);
  return 2;
}

bool parsePort(const char* text, int& port) {
  try {
    std::size_t used = 0;
    port = std::stoi(text, &used);
    return used == std::string_view(text).size() && port >= 0 && port <= 65535;
  } catch (const std::exception&) {
    return false;
  }
}

// The service answers the connections; this reports each handshake's outcome and each login
// with what was wrong in its payload.
void reportSessions(velkor::sim::wa::WaServer& server) {
  using namespace std::chrono_literals;
  std::size_t reported = 0;
  for (;;) {
    auto session = server.NextSession(1h);
    if (!session) continue;
    auto shaken = (*session)->WaitHandshake(30s);
    if (!shaken) {
      fmt::print(stderr, "velkor-sim: whatsapp: handshake failed: {}\n", shaken.error().text());
      continue;
    }
    server.service().WaitLogins([&](const auto& l) { return l.size() > reported; }, 5s);
    const auto logins = server.service().Logins();
    for (; reported < logins.size(); ++reported) {
      const auto& login = logins[reported];
      fmt::print(stderr, "velkor-sim: whatsapp: {} answered {}\n",
                 login.payload.kind == velkor::sim::wa::PayloadKind::kRegistration ? "registration"
                                                                                   : "login",
                 login.answer ? login.answer->Text() : "(nothing)");
      for (const auto& m : login.payload.mismatches) {
        fmt::print(stderr, "velkor-sim: whatsapp:   payload: {}\n", m);
      }
    }
  }
}

// Each step of linking a device by QR code, as it happens.
void reportPairings(velkor::sim::wa::WaService& service) {
  using namespace std::chrono_literals;
  using velkor::sim::wa::PairStep;
  std::size_t reported = 0;
  for (;;) {
    service.WaitPairings([&](const auto& r) { return r.size() > reported; }, 1h);
    const auto records = service.Pairings();
    for (; reported < records.size(); ++reported) {
      const auto& r = records[reported];
      std::string_view step;
      switch (r.step) {
        case PairStep::kRefsSent: step = "references sent"; break;
        case PairStep::kRefsAcknowledged: step = "references acknowledged"; break;
        case PairStep::kScanRefused: step = "scan refused"; break;
        case PairStep::kScanned: step = "scanned"; break;
        case PairStep::kClientError: step = "device refused"; break;
        case PairStep::kSignRejected: step = "confirmation rejected"; break;
        case PairStep::kLinked: step = "linked"; break;
        case PairStep::kEnded: step = "ended unlinked"; break;
      }
      std::string error = r.errorCode != 0 ? fmt::format(" {} {}", r.errorCode, r.errorText) : "";
      fmt::print(stderr, "velkor-sim: whatsapp: pairing {}: {}{}{}{}\n", r.connection, step,
                 error, r.detail.empty() ? "" : ": ", r.detail);
    }
  }
}

// PHONE[:DEVICE[:LID]]
std::optional<velkor::sim::wa::ProvisionRequest> parseAccount(std::string_view text) {
  velkor::sim::wa::ProvisionRequest r;
  auto next = [&]() {
    auto colon = text.find(':');
    std::string part(text.substr(0, colon));
    text = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    return part;
  };
  r.phone = next();
  if (r.phone.empty()) return std::nullopt;
  if (!text.empty()) {
    int device = 0;
    if (!parsePort(next().c_str(), device) || device == 0) return std::nullopt;
    r.device = static_cast<std::uint16_t>(device);
  }
  if (!text.empty()) r.lid = next();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "demo") {
    return velkor::sim::DemoMain(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  }
  int geminiPort = 0;
  int waPort = 0;
  int controlPort = 0;
  int updatePort = 0;
  bool updatePortGiven = false;
  bool waTLS = false;
  std::string geminiScript, serviceFile, accountsFile, updateDir;
  std::vector<velkor::sim::wa::ProvisionRequest> accounts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--gemini-port" || arg == "--wa-port" || arg == "--control-port" ||
        arg == "--update-port") {
      const char* v = value();
      if (v == nullptr) return fail(fmt::format("{} needs a value", arg));
      int& port = arg == "--wa-port"        ? waPort
                  : arg == "--control-port" ? controlPort
                  : arg == "--update-port"  ? updatePort
                                            : geminiPort;
      updatePortGiven = updatePortGiven || arg == "--update-port";
      if (!parsePort(v, port)) {
        return fail(fmt::format("{} needs a port number from 0 to 65535", arg));
      }
    } else if (arg == "--gemini-script" || arg == "--service-file") {
      const char* v = value();
      if (v == nullptr) return fail(fmt::format("{} needs a file", arg));
      (arg == "--gemini-script" ? geminiScript : serviceFile) = v;
    } else if (arg == "--update-dir") {
      const char* v = value();
      if (v == nullptr) return fail(fmt::format("{} needs a folder", arg));
      updateDir = v;
    } else if (arg == "--wa-account") {
      const char* v = value();
      auto account = v != nullptr ? parseAccount(v) : std::nullopt;
      if (!account) return fail("--wa-account needs PHONE[:DEVICE[:LID]]");
      accounts.push_back(*account);
    } else if (arg == "--wa-accounts-file") {
      const char* v = value();
      if (v == nullptr) return fail(fmt::format("{} needs a file", arg));
      accountsFile = v;
    } else if (arg == "--wa-tls") {
      waTLS = true;
    } else if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      fmt::print(stderr, "{}", kUsage);
      return fail(fmt::format("unknown argument {}", arg));
    }
  }

  if (updatePortGiven && updateDir.empty()) return fail("--update-port needs --update-dir");

  // The signals are taken with sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  velkor::sim::GeminiSim gemini;
  if (!geminiScript.empty()) {
    auto text = base::readFile(geminiScript);
    if (!text) return fail(text.error().text());
    auto script = base::parseJSON(*text);
    if (!script) return fail(fmt::format("{}: {}", geminiScript, script.error().text()));
    if (auto applied = velkor::sim::applyScript(gemini, *script); !applied) {
      return fail(fmt::format("{}: {}", geminiScript, applied.error().text()));
    }
  }
  if (auto started = gemini.start(geminiPort); !started) return fail(started.error().text());

  auto whatsapp = velkor::sim::wa::WaServer::Start(
      {.tls = waTLS,
       .answering = velkor::sim::wa::Answering::kAutonomous,
       .port = static_cast<std::uint16_t>(waPort)});
  if (!whatsapp) return fail(whatsapp.error().text());
  nlohmann::json provisioned = nlohmann::json::array();
  for (const auto& request : accounts) {
    auto device = (*whatsapp)->service().Provision(request);
    if (!device) return fail(device.error().text());
    provisioned.push_back({{"jid", device->jid},
                           {"lid", device->lid},
                           {"keyIndex", device->keyIndex},
                           {"accountSignatureKey", base::hexEncode(device->accountSignatureKey)},
                           {"details", base::hexEncode(device->details)}});
  }
  if (!accountsFile.empty()) {
    if (auto written = base::writeFileAtomic(accountsFile, provisioned.dump(1) + "\n"); !written) {
      return fail(written.error().text());
    }
  }
  const corvane::ServiceConfig service = (*whatsapp)->serviceConfig();
  if (!serviceFile.empty()) {
    if (auto written = base::writeFileAtomic(serviceFile, corvane::ServiceConfigJSON(service));
        !written) {
      return fail(written.error().text());
    }
  }
  std::optional<velkor::sim::UpdateServer> update;
  if (!updateDir.empty()) {
    update.emplace(base::pathFromUtf8(updateDir));
    if (auto started = update->start(updatePort); !started) return fail(started.error().text());
  }
  velkor::sim::PhoneControl control((*whatsapp)->service(), &gemini);
  if (auto started = control.Start(controlPort); !started) return fail(started.error().text());
  std::thread(reportSessions, std::ref(**whatsapp)).detach();
  std::thread(reportPairings, std::ref((*whatsapp)->service())).detach();

  fmt::print("gemini {}\n", gemini.base());
  fmt::print("whatsapp {}\n", service.WebSocketURL);
  fmt::print("control http://127.0.0.1:{}\n", control.port());
  if (update) {
    fmt::print("update {}\n", update->base());
    fmt::print("update-key {}\n", update->publicKeyHex());
    fmt::print("update-ca {}\n", base::asText(update->caPath()));
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  gemini.stop();
  if (update) update->stop();
  // The WhatsApp stand-in's threads are not joined: the session reporter may be waiting on it.
  std::fflush(stderr);
  std::_Exit(0);
}

// velkor-sim: the outside services as local stand-ins, for the demo and whole-program tests.
// It prints one line per service it serves, "<service> <address>":
//   gemini http://127.0.0.1:PORT/v1beta
//   whatsapp ws://127.0.0.1:PORT/ws/chat   (wss:// with --wa-tls)
// then serves until SIGINT or SIGTERM.
//
//   velkor-sim [--gemini-port N] [--gemini-script FILE] [--wa-port N] [--wa-tls]
//              [--service-file FILE] [--wa-account PHONE[:DEVICE[:LID]]]...
//              [--wa-accounts-file FILE]
//
// The script file is described at applyScript (sim/gemini_sim.h). --service-file writes the
// WhatsApp stand-in's settings (address, root key and serial, its CA with --wa-tls) for the
// program's VELKOR_SERVICE; the stand-in's keys are new at every start.
//
// The WhatsApp stand-in answers as the service does: logins of the devices it knows, keep-alive,
// passive, logout, prekey count, upload and fetch. --wa-account registers one linked device
// (repeatable; the device number defaults to the next free one, the LID is made up when not
// given); --wa-accounts-file writes what each one's device record needs (see usage).
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_file.h"
#include "corvane/service.h"
#include "sim/gemini_sim.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"

namespace {

constexpr std::string_view kUsage =
    "usage: velkor-sim [--gemini-port N] [--gemini-script FILE] [--wa-port N] [--wa-tls]\n"
    "                  [--service-file FILE] [--wa-account PHONE[:DEVICE[:LID]]]...\n"
    "                  [--wa-accounts-file FILE]\n"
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
    "\n"
    "The WhatsApp stand-in answers logins (unknown devices get failure 401), keep-alives,\n"
    "passive/active, logout, prekey count, upload and bundle fetch as the service does.\n";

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
  int geminiPort = 0;
  int waPort = 0;
  bool waTLS = false;
  std::string geminiScript, serviceFile, accountsFile;
  std::vector<velkor::sim::wa::ProvisionRequest> accounts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--gemini-port" || arg == "--wa-port") {
      const char* v = value();
      if (v == nullptr) return fail(fmt::format("{} needs a value", arg));
      if (!parsePort(v, arg == "--wa-port" ? waPort : geminiPort)) {
        return fail(fmt::format("{} needs a port number from 0 to 65535", arg));
      }
    } else if (arg == "--gemini-script" || arg == "--service-file") {
      const char* v = value();
      if (v == nullptr) return fail(fmt::format("{} needs a file", arg));
      (arg == "--gemini-script" ? geminiScript : serviceFile) = v;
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
  std::thread(reportSessions, std::ref(**whatsapp)).detach();

  fmt::print("gemini {}\n", gemini.base());
  fmt::print("whatsapp {}\n", service.WebSocketURL);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  gemini.stop();
  // The WhatsApp stand-in's threads are not joined: the session reporter may be waiting on it.
  std::fflush(stderr);
  std::_Exit(0);
}

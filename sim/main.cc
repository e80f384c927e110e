// velkor-sim: the outside services as local stand-ins, for the demo and whole-program tests.
// It prints one line per service it serves, "<service> <address>":
//   gemini http://127.0.0.1:PORT/v1beta
//   whatsapp ws://127.0.0.1:PORT/ws/chat   (wss:// with --wa-tls)
// then serves until SIGINT or SIGTERM.
//
//   velkor-sim [--gemini-port N] [--gemini-script FILE] [--wa-port N] [--wa-tls]
//              [--service-file FILE]
//
// The script file is described at applyScript (sim/gemini_sim.h). --service-file writes the
// WhatsApp stand-in's settings (address, root key and serial, its CA with --wa-tls) for the
// program's VELKOR_SERVICE; the stand-in's keys are new at every start.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_file.h"
#include "corvane/service.h"
#include "sim/gemini_sim.h"
#include "sim/wa/wa_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: velkor-sim [--gemini-port N] [--gemini-script FILE] [--wa-port N] [--wa-tls]\n"
    "                  [--service-file FILE]\n";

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

// Until the stand-in plays the rest of the service, a connection ends after the handshake's
// outcome is reported; keeping it would only hold the client in a session that never logs in.
void reportSessions(velkor::sim::wa::WaServer& server) {
  using namespace std::chrono_literals;
  for (;;) {
    auto session = server.NextSession(1h);
    if (!session) continue;
    auto shaken = (*session)->WaitHandshake(30s);
    if (shaken) {
      fmt::print(stderr, "velkor-sim: whatsapp: a client completed the handshake\n");
    } else {
      fmt::print(stderr, "velkor-sim: whatsapp: handshake failed: {}\n", shaken.error().text());
    }
    (*session)->Close(1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int geminiPort = 0;
  int waPort = 0;
  bool waTLS = false;
  std::string geminiScript, serviceFile;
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
      {.tls = waTLS, .port = static_cast<std::uint16_t>(waPort)});
  if (!whatsapp) return fail(whatsapp.error().text());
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

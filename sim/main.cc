// velkor-sim: the outside services as local stand-ins, for the demo and whole-program tests.
// It prints one line per service it serves, "<service> <base URL>" (for now only
// "gemini http://127.0.0.1:PORT/v1beta"), then serves until SIGINT or SIGTERM.
//
//   velkor-sim [--gemini-port N] [--gemini-script FILE]
//
// The script file is described at applyScript (sim/gemini_sim.h).
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_file.h"
#include "sim/gemini_sim.h"

namespace {

constexpr std::string_view kUsage = "usage: velkor-sim [--gemini-port N] [--gemini-script FILE]\n";

int fail(std::string_view text) {
  fmt::print(stderr, "velkor-sim: {}\n", text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int geminiPort = 0;
  std::string geminiScript;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--gemini-port") {
      const char* v = value();
      if (v == nullptr) return fail("--gemini-port needs a value");
      try {
        geminiPort = std::stoi(v);
      } catch (const std::exception&) {
        return fail("--gemini-port needs a number");
      }
      if (geminiPort < 0 || geminiPort > 65535) return fail("--gemini-port out of range");
    } else if (arg == "--gemini-script") {
      const char* v = value();
      if (v == nullptr) return fail("--gemini-script needs a file");
      geminiScript = v;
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
  fmt::print("gemini {}\n", gemini.base());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  gemini.stop();
  return 0;
}

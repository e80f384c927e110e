// The real program as the demo runs it: a child process, headless, with the environment the demo
// gives it, and the page's side of it (the session the first load opens, then JSON requests with
// the headers the program's access guard wants).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velkor::sim {

class DemoProgram {
 public:
  // Starts `binary` with exactly `env` as its environment, in `workDir`, its standard error
  // going to `stderrFile`. The child gets a process group of its own, so a Ctrl+C in the
  // terminal reaches only the demo, which then stops the program itself; and it is sent SIGTERM
  // should the thread that started it end first (the demo's main thread, which lives longest).
  static base::Result<std::unique_ptr<DemoProgram>> Start(
      const std::filesystem::path& binary, const std::map<std::string, std::string>& env,
      const std::filesystem::path& workDir, const std::filesystem::path& stderrFile);
  ~DemoProgram();  // Stop(), then closes the pipe
  DemoProgram(const DemoProgram&) = delete;
  DemoProgram& operator=(const DemoProgram&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of the program's standard output, or nothing when none came within
  // `timeout` or the output ended. One thread at a time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  // Whether the program has ended, without waiting: its exit status ("exit 0", "signal 9").
  // Only the thread that started it reaps it.
  std::optional<std::string> Ended();
  // Ends the program: SIGTERM, up to `grace` for it to exit, then SIGKILL. Returns how it ended
  // (as Ended) and whether it exited with status 0 by itself. Idempotent.
  std::pair<std::string, bool> Stop(std::chrono::milliseconds grace);

 private:
  DemoProgram(pid_t pid, int out) : pid_(pid), out_(out) {}
  bool reap(bool block);

  pid_t pid_;
  int out_;
  std::string buffered_;
  std::optional<int> status_;  // the raw wait status once reaped
};

// The page's side of the running program.
class PageSession {
 public:
  // Opens a session on the address the program announced ("http://127.0.0.1:PORT/?t=TOKEN"):
  // the first load, whose answer sets the session cookie.
  static base::Result<PageSession> Open(const std::string& address);

  int port() const { return port_; }

  // GET of an API path: the parsed body of a 200 answer, or an error naming the status.
  base::Result<nlohmann::ordered_json> Get(const std::string& path) const;
  // POST of an API path with a JSON body: (status, parsed body); an error when no answer came.
  base::Result<std::pair<int, nlohmann::ordered_json>> Post(
      const std::string& path, const nlohmann::ordered_json& body) const;

 private:
  int port_ = 0;
  std::string host_;    // "127.0.0.1:PORT"
  std::string cookie_;  // "name=value" as the first load set it
};

}  // namespace velkor::sim

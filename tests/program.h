// Runs the real program in a child process for whole-program tests: its own HOME and XDG
// folders, headless, with standard output captured line by line.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/process.h"

namespace velkor::testing {

using base::testing::Signal;

class Program {
 public:
  // A fresh home folder; the data folder is <home>/.local/share/VelkorWhatsApp.
  explicit Program(std::filesystem::path home);
  ~Program();  // kills the child if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::map<std::string, std::string>& env() { return env_; }
  // Limits the next start() runs the program under.
  std::vector<base::testing::ResourceLimit>& limits() { return limits_; }
  std::filesystem::path dataDir() const;

  void start(std::vector<std::string> args = {});
  // The next line of standard output, or nothing if none came in time or the program ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Waits for the "running at" line and returns the address it names.
  std::optional<std::string> waitRunning(std::chrono::milliseconds timeout);
  // The exit code, or nothing if the program still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(Signal s);
  std::string stderrText() const;
  int pid() const { return child_ ? child_->id() : -1; }

 private:
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  std::vector<base::testing::ResourceLimit> limits_;
  std::unique_ptr<base::testing::ChildProcess> child_;
  std::string buffered_;
  std::filesystem::path errFile_;
};

// The page's side of a running program: the first load with the token turned into the
// session cookie, and the headers every later request carries.
struct Session {
  int port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string token;
  std::string cookie;  // "velkor_session=..."

  std::map<std::string, std::string> headers() const {
    return {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://" + host}};
  }
};

// Opens a session on the address the program announced ("http://127.0.0.1:PORT/?t=TOKEN").
std::optional<Session> openSession(const std::string& address);

}  // namespace velkor::testing

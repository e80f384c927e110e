#include "tests/program.h"

#include <regex>

#include <httplib.h>

#include "base/files.h"

namespace velkor::testing {

Program::Program(std::filesystem::path home) : home_(std::move(home)) {
  std::filesystem::create_directories(home_ / "runtime");
  std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  env_["HOME"] = home_.string();
  env_["XDG_RUNTIME_DIR"] = (home_ / "runtime").string();
  env_["VELKOR_HEADLESS"] = "1";
  env_["VELKOR_INSTALL"] = "0";  // the build's file runs where it is, with a window or without
  env_["PATH"] = "/usr/bin:/bin";
  env_["TZ"] = "Africa/Algiers";
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env_["ASAN_OPTIONS"] = asan;
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) env_["TSAN_OPTIONS"] = tsan;
  errFile_ = home_ / "stderr.txt";
}

Program::~Program() = default;

std::filesystem::path Program::dataDir() const {
  return home_ / ".local" / "share" / "VelkorWhatsApp";
}

void Program::start(std::vector<std::string> args) {
  child_.reset();
  child_ = std::make_unique<base::testing::ChildProcess>(base::testing::ProcessOptions{
      .program = VELKOR_PROGRAM,
      .args = std::move(args),
      .env = env_,
      .workDir = home_,
      .stderrFile = errFile_,
      .limits = limits_,
  });
}

std::optional<std::string> Program::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !child_ || !child_->readSome(buffered_, left)) return std::nullopt;
  }
}

std::optional<std::string> Program::waitRunning(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string prefix = "Velkor WhatsApp is running at ";
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = readLine(left);
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  return child_ ? child_->wait(timeout) : std::nullopt;
}

void Program::signal(Signal s) {
  if (child_) child_->signal(s);
}

std::string Program::stderrText() const {
  auto text = base::readFile(errFile_);
  return text ? *text : "";
}

std::optional<Session> openSession(const std::string& address) {
  std::smatch m;
  if (!std::regex_search(address, m, std::regex(R"(:(\d+)/\?t=([0-9a-f]{64}))"))) return std::nullopt;
  Session s;
  s.port = std::stoi(m[1]);
  s.token = m[2];
  s.host = "127.0.0.1:" + std::to_string(s.port);
  httplib::Client client("127.0.0.1", s.port);
  auto first = client.Get("/?t=" + s.token, {{"Host", s.host}});
  if (!first || first->status != 302) return std::nullopt;
  std::string setCookie = first->get_header_value("Set-Cookie");
  // Only the name=value pair goes back in a Cookie header, so "a=b; Path=/" is cut to "a=b".
  s.cookie = setCookie.substr(0, setCookie.find(';'));
  return s;
}

}  // namespace velkor::testing

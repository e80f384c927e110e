/*
 * Spawns a child process in a private home folder and watches it through a pipe, a stderr file and
 * its pid. The constructor prepares the folder and environment, start() launches the child with
 * the pipe as its standard output, and readLine() cuts the piped bytes into lines, which
 * waitRunning() searches for the address. wait() reaps the child and stores the exit code that
 * signal() and the destructor check before they touch the pid. openSession() needs only that
 * address: it trades the token in it for a cookie over HTTP.
 */
#include "tests/program.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"

#include <regex>

#include <httplib.h>

extern char** environ;

namespace velkor::testing {

Program::Program(std::filesystem::path home) : home_(std::move(home)) {
  std::filesystem::create_directories(home_ / "runtime");
  // XDG wants the runtime folder open to its owner alone, so the mode is set to 0700 whatever the
  // umask left.
  std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  env_["HOME"] = home_.string();
  env_["XDG_RUNTIME_DIR"] = (home_ / "runtime").string();
  env_["VELKOR_HEADLESS"] = "1";
  env_["PATH"] = "/usr/bin:/bin";
  env_["TZ"] = "Africa/Algiers";
  // The child sees only env_, not the test's own environment, so sanitizer options have to be
  // copied over.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env_["ASAN_OPTIONS"] = asan;
  errFile_ = home_ / "stderr.txt";
}

Program::~Program() {
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::filesystem::path Program::dataDir() const {
  return home_ / ".local" / "share" / "VelkorWhatsApp";
}

void Program::start(std::vector<std::string> args) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
  int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());

  std::vector<std::string> argvStore{VELKOR_PROGRAM};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // These pointers reach into argvStore, which must be complete before they are taken and must
  // outlive the spawn call.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env_) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  ::posix_spawn(&pid_, VELKOR_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  // The parent gives up its write end below; while it held one, read() would not report the end of
  // output after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  ::close(err);
  out_ = pipefd[0];
  exitCode_.reset();
}

std::optional<std::string> Program::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines: after "a\nb\nc" two calls return "a" and "b" without
    // polling again, and "c" waits for its newline.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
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
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Program::signal(int sig) {
  if (pid_ > 0 && !exitCode_) ::kill(pid_, sig);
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

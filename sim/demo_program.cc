/*
 * Runs a program as a child process and talks to its local HTTP side. Start forks and executes it,
 * and learns through a close-on-exec pipe whether that worked; ReadLine then cuts the child's
 * output into lines. Ended and Stop both rely on reap, which keeps the wait status once it has it.
 * PageSession holds no link to the process object: Open trades the token in an address for a
 * cookie, and Get and Post send that cookie on a new connection for each request.
 */
#include "sim/demo_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

namespace velkor::sim {

namespace {

constexpr char kSessionCookie[] = "velkor_session";
constexpr time_t kRequestTimeoutSeconds = 30;

// Takes the raw status from waitpid, not an exit code: on Linux 256 becomes "exit 1" and 9 becomes
// "signal 9".
std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

}  // namespace

base::Result<std::unique_ptr<DemoProgram>> DemoProgram::Start(
    const std::filesystem::path& binary, const std::map<std::string, std::string>& env,
    const std::filesystem::path& workDir, const std::filesystem::path& stderrFile) {
  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed, as other threads of the demo may hold locks.
  std::vector<std::string> argvStore{binary.string()};
  // argv and envp point into the strings of argvStore and envStore, so each store is filled before
  // its pointers are taken; a later push_back could move the strings. execve needs the null at the
  // end of both.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on descriptors
  // 1 and 2 lose the flag and stay open.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  int failed[2];  // the child writes exec's errno here; closed unread when exec succeeds
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return base::Failf("pipe: {}", std::strerror(errno));
  }
  int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) {
    for (int fd : {out[0], out[1], failed[0], failed[1]}) ::close(fd);
    return base::Failf("{}: {}", stderrFile.string(), std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the demo ended before the line above
    // A signal mask and ignored signals survive execve, so without this the program would start
    // with the SIGTERM that Stop sends still blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the demo blocks its stop signals
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);  // and ignores this one
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // A relative binary path is resolved after chdir, so it counts from workDir, while stderrFile
    // was opened from the demo's own directory.
    if (::chdir(workDir.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(failed[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved first because the closes may change errno. The parent must also drop its write end of
  // the failure pipe, or the read below would never see the end of it after a successful exec.
  const int forkErrno = errno;
  ::close(out[1]);
  ::close(failed[1]);
  ::close(err);
  if (pid < 0) {
    ::close(out[0]);
    ::close(failed[0]);
    return base::Failf("fork: {}", std::strerror(forkErrno));
  }
  int childErrno = 0;
  ssize_t n = 0;
  // Blocks until the child has executed the program or given up: 0 bytes mean the exec closed the
  // pipe, a whole int is the errno of chdir or execve.
  do {
    n = ::read(failed[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(failed[0]);
  std::unique_ptr<DemoProgram> program(new DemoProgram(pid, out[0]));
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    // The child is already on its way to _exit, so this wait is short, and the destructor then
    // finds the status set and sends no signal.
    program->reap(true);
    return base::Failf("cannot run {}: {}", binary.string(), std::strerror(childErrno));
  }
  return program;
}

DemoProgram::~DemoProgram() {
  Stop(std::chrono::seconds(10));
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> DemoProgram::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is read, so a line already received is returned even
    // with a zero timeout. A partial line stays buffered across calls: "ab" before a timeout and
    // "c\n" after it give "abc".
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Measured against one fixed deadline, so interruptions and partial lines do not lengthen the
    // wait. Less than a millisecond left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the output ended
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

bool DemoProgram::reap(bool block) {
  // Once waitpid has collected the child its pid may be reused, so the stored status answers every
  // later call and Stop sends no signal to that number.
  if (status_) return true;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = status;
  return true;
}

std::optional<std::string> DemoProgram::Ended() {
  if (!reap(false)) return std::nullopt;
  return describeStatus(*status_);
}

std::pair<std::string, bool> DemoProgram::Stop(std::chrono::milliseconds grace) {
  if (!reap(false)) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last reap in the loop may have succeeded right at the deadline, so the status decides,
    // not the clock.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  return {describeStatus(*status_), WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0};
}

base::Result<PageSession> PageSession::Open(const std::string& address) {
  std::smatch m;
  if (!std::regex_search(address, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/\?t=([0-9A-Za-z]+)$)"))) {
    return base::Failf("not a page address: {}", address);
  }
  PageSession s;
  s.port_ = std::stoi(m[1]);
  s.host_ = fmt::format("127.0.0.1:{}", s.port_);
  httplib::Client client("127.0.0.1", s.port_);
  client.set_read_timeout(kRequestTimeoutSeconds, 0);
  auto first = client.Get("/?t=" + m[2].str(), {{"Host", s.host_}});
  if (!first) return base::Failf("first load of the page: {}", httplib::to_string(first.error()));
  // httplib does not follow redirects unless told to, so the 302 and its cookie are visible here.
  if (first->status != 302) return base::Failf("first load of the page answered {}", first->status);
  std::string setCookie = first->get_header_value("Set-Cookie");
  // Keeps the pair before the attributes: "velkor_session=abc; Path=/" becomes
  // "velkor_session=abc". A missing header gives an empty string, which the next test rejects.
  s.cookie_ = setCookie.substr(0, setCookie.find(';'));
  if (!s.cookie_.starts_with(std::string(kSessionCookie) + "=")) {
    return base::Failf("first load of the page set no session cookie");
  }
  return s;
}

base::Result<nlohmann::ordered_json> PageSession::Get(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(kRequestTimeoutSeconds, 0);
  auto r = client.Get(path, {{"Host", host_}, {"Cookie", cookie_}});
  if (!r) return base::Failf("GET {}: {}", path, httplib::to_string(r.error()));
  if (r->status != 200) return base::Failf("GET {}: status {}: {}", path, r->status, r->body);
  // With exceptions switched off, bad JSON comes back as a discarded value instead of a throw.
  auto body = nlohmann::ordered_json::parse(r->body, nullptr, false);
  if (body.is_discarded()) return base::Failf("GET {}: the answer is not JSON", path);
  return body;
}

base::Result<std::pair<int, nlohmann::ordered_json>> PageSession::Post(
    const std::string& path, const nlohmann::ordered_json& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(kRequestTimeoutSeconds, 0);
  auto r = client.Post(path,
                       {{"Host", host_}, {"Cookie", cookie_}, {"Origin", "http://" + host_}},
                       body.dump(), "application/json");
  if (!r) return base::Failf("POST {}: {}", path, httplib::to_string(r.error()));
  auto answer = nlohmann::ordered_json::parse(r->body, nullptr, false);
  // Unlike Get, any status goes back to the caller, and a body that is not JSON becomes null: an
  // empty 204 gives (204, null).
  if (answer.is_discarded()) answer = nullptr;
  return std::pair{r->status, std::move(answer)};
}

}  // namespace velkor::sim

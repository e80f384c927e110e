#include "base/testing/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace base::testing {

struct ChildProcess::Handle {
  ~Handle() {
    if (out >= 0) ::close(out);
  }
  int out = -1;  // read end of the child's standard output
};

namespace {

int signalNumber(Signal s) {
  switch (s) {
    case Signal::kInterrupt: return SIGINT;
    case Signal::kTerminate: return SIGTERM;
    case Signal::kKill: return SIGKILL;
  }
  return SIGKILL;
}

int resourceNumber(Resource r) { return r == Resource::kOpenFiles ? RLIMIT_NOFILE : RLIMIT_AS; }

// posix_spawn cannot set limits: a child that needs them is forked, and between the fork and
// the exec it makes only calls that are safe in the copy of a threaded process.
pid_t spawnLimited(const ProcessOptions& options, int out, int err, char** argv, char** envp) {
  std::vector<std::pair<int, rlimit>> limits;
  for (const ResourceLimit& l : options.limits) {
    limits.push_back({resourceNumber(l.resource), rlimit{l.value, l.value}});
  }
  const char* dir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [resource, limit] : limits) {
    if (::setrlimit(resource, &limit) != 0) ::_exit(126);
  }
  if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || (dir && ::chdir(dir) != 0)) ::_exit(126);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) : handle_(std::make_unique<Handle>()) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
  int err = -1;
  if (!options.stderrFile.empty()) {
    err = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err >= 0 ? err : pipefd[1], 2);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  std::vector<std::string> argvStore{options.program.string()};
  argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (!options.limits.empty()) {
    pid = spawnLimited(options, pipefd[1], err >= 0 ? err : pipefd[1], argv.data(), envp.data());
  } else if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (err >= 0) ::close(err);
  handle_->out = pipefd[0];
  id_ = pid;
}

ChildProcess::~ChildProcess() {
  if (id_ > 0 && !exitCode_) {
    ::kill(id_, SIGKILL);
    ::waitpid(id_, nullptr, 0);
  }
}

bool ChildProcess::readSome(std::string& out, std::chrono::milliseconds timeout) {
  if (handle_->out < 0) return false;
  pollfd p{handle_->out, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0))) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(handle_->out, buf, sizeof buf);
  if (n <= 0) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exitCode_ || id_ <= 0) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(id_, &status, WNOHANG) == id_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(Signal s) {
  if (id_ > 0 && !exitCode_) ::kill(id_, signalNumber(s));
}

bool signalProcess(int id, Signal s) { return id > 0 && ::kill(id, signalNumber(s)) == 0; }

bool processExists(int id) { return ::kill(id, 0) == 0 || errno != ESRCH; }

}  // namespace base::testing

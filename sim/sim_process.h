// For tests: velkor-sim as a child process, its standard output read line by line.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace velkor::sim {

class SimProcess {
 public:
  // Starts `program` with `args`; running() tells whether it could.
  SimProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>("velkor-sim")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return;
    }
    stream_ = fdopen(out[0], "r");
  }
  ~SimProcess() { (void)stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool running() const { return stream_ != nullptr; }

  // The next line of output without its newline; empty at the end of the output.
  std::string readLine() {
    char line[512];
    if (stream_ == nullptr || std::fgets(line, sizeof line, stream_) == nullptr) return "";
    std::string text(line);
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  // Ends the program with SIGTERM; true when it then exited with status 0.
  bool stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* stream_ = nullptr;
};

}  // namespace velkor::sim

// Child processes for whole-program tests: started with a given environment and folder, their
// standard output read as it comes, ended by a signal or waited for. Tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base::testing {

// The ways a test ends a process: as Ctrl+C does, as a window close or a shutdown does, and
// as a power cut would (no chance to clean up).
enum class Signal { kInterrupt, kTerminate, kKill };

// A limit the child runs under from its first instruction, as a lowered `ulimit` sets it.
enum class Resource { kOpenFiles, kAddressSpace };
struct ResourceLimit {
  Resource resource;
  std::uint64_t value;  // descriptors, or bytes
};

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;               // after the program's own name
  std::map<std::string, std::string> env;      // the child's whole environment
  std::filesystem::path workDir;               // empty: this process's folder
  std::filesystem::path stderrFile;            // empty: standard error joins standard output
  std::vector<ResourceLimit> limits;           // none: this process's own
};

class ChildProcess {
 public:
  // Starts the child; started() tells whether the system did.
  explicit ChildProcess(const ProcessOptions& options);
  // Kills and reaps a child that still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return id_ > 0; }
  int id() const { return id_; }
  // Appends what standard output brings within `timeout` to `out`; false when nothing came
  // (the timeout passed or the output is closed).
  bool readSome(std::string& out, std::chrono::milliseconds timeout);
  // The exit code once the child has ended (128 + the signal's number when a signal ended
  // it), or nothing if it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Sends `s` unless the child has already been waited for.
  void signal(Signal s);

  struct Handle;  // the system's side: pipes, process handle

 private:
  int id_ = -1;
  std::optional<int> exitCode_;
  std::unique_ptr<Handle> handle_;
};

// Sends `s` to the process `id` (not necessarily a child); false when there is no such process.
bool signalProcess(int id, Signal s);
// True while a process `id` exists.
bool processExists(int id);

}  // namespace base::testing

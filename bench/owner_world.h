// The program as an owner runs it, for the measuring programs in bench/: the real binary,
// headless, with its own home folder, against the WhatsApp stand-in and the Gemini stand-in in
// this process over loopback (the model over https). Linked by QR code the way the owner does it, the shop set up,
// the assistant on or off. Next to it, clocks that note when the program's stanzas and model
// requests reach the stand-ins, and its memory as the kernel counts it.
//
// Failures are returned as errors, never asserted: a measuring program prints them and exits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "sim/gemini_sim.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"
#include "tests/program.h"

namespace velkor::bench {

using WallClock = std::chrono::system_clock;
using json = nlohmann::ordered_json;

// A process's resident memory from /proc/<pid>/status and smaps_rollup, in KiB (-1 when
// unreadable).
struct Memory {
  long rssKiB = -1;      // VmRSS: resident now
  long hwmKiB = -1;      // VmHWM: the most it was ever resident
  long pssKiB = -1;      // Pss: resident, each shared page divided among the processes mapping it
  long privateKiB = -1;  // Private_Clean + Private_Dirty: pages only this process maps
  long anonKiB = -1;     // RssAnon: heap, stacks and written library data
};
Memory readMemory(pid_t pid);

// What is resident of each mapped file (and of the heap, the stacks and anonymous memory, by
// their smaps names), from /proc/<pid>/smaps, largest first.
struct MappedResidence {
  std::string name;
  long rssKiB = 0;
  long pssKiB = 0;
  long privateDirtyKiB = 0;
  int mappings = 0;
};
std::vector<MappedResidence> residentByMapping(pid_t pid);

struct WorldOptions {
  bool assistant = true;
  // Conversations the assistant already keeps when the program starts (written into
  // conversations.db beforehand), as in a shop that has answered customers for a while. They
  // belong to numbers none of the stand-in's customers use.
  std::size_t conversations = 0;
  // The Gemini stand-in serves https under an authority made for the run, which the program
  // trusts together with the system's bundle (read as the real service's trust is).
  bool https = true;
  // Added to the program's environment.
  std::map<std::string, std::string> env;
};

class OwnerWorld {
 public:
  static constexpr std::string_view kOwnerPhone = "213555000111";
  static constexpr std::string_view kGeminiKey = "good-key";

  // Starts both stand-ins and the program, links it, sets up the shop and switches the
  // assistant as asked; returns once the program reports "connected" and the assistant's floor
  // lies in a past second (messages carry whole seconds).
  static base::Result<std::unique_ptr<OwnerWorld>> Start(const WorldOptions& options = {});
  ~OwnerWorld();  // ends the program with SIGTERM, then stops the stand-ins
  OwnerWorld(const OwnerWorld&) = delete;
  OwnerWorld& operator=(const OwnerWorld&) = delete;

  sim::wa::WaServer& server() { return *server_; }
  sim::wa::WaService& service() { return server_->service(); }
  sim::GeminiSim& gemini() { return gemini_; }
  testing::Program& program() { return *program_; }
  Memory memory() const { return readMemory(program_->pid()); }

  // The page API: GET's parsed body (null on failure); POST's status and parsed body.
  json get(const std::string& path) const;
  std::pair<int, json> post(const std::string& path, const json& body = json::object()) const;
  // Polls /api/whatsapp until its state is `state`.
  base::Status waitState(std::string_view state, std::chrono::seconds timeout) const;

  // `count` customers of the WhatsApp stand-in, numbered `prefix` + five digits and named
  // "زبون <i>", in order.
  base::Result<std::vector<std::shared_ptr<sim::wa::Contact>>> addCustomers(
      std::size_t count, std::string_view prefix);
  // The Gemini stand-in answers every request at once with the same shop reply.
  void answerAtOnce();

  // Drops the program's newest WhatsApp connection without a word, as a lost network does.
  base::Status dropConnection();

 private:
  OwnerWorld() = default;
  base::Status start(const WorldOptions& options);
  base::Status link();
  base::Status seedConversations(std::size_t count);
  base::Status serveGeminiOverTLS();

  base::testing::TempDir home_{"velkor-bench"};
  sim::GeminiSim gemini_;
  std::unique_ptr<sim::wa::WaServer> server_;
  std::optional<testing::Program> program_;
  std::optional<testing::Session> session_;
  std::shared_ptr<sim::wa::Session> newest_;
};

// When each stanza of the program reached the stand-in (as its service took it, before it
// decrypts or answers anything). Only the tags asked for are kept. Watches from construction
// to destruction on a thread of its own, woken by every record the stand-in makes; a stamp is
// late by that wake-up (a few milliseconds at worst when both cores are busy). A stanza that
// arrives while the records are being copied gets the stamp of the wake before it.
class StanzaClock {
 public:
  struct Entry {
    WallClock::time_point at;
    std::string tag;
    std::string to;    // the `to` attribute's user part ("" when none)
    std::string id;
    std::string type;  // the `type` attribute
  };
  StanzaClock(sim::wa::WaService& service, std::vector<std::string> tags);
  ~StanzaClock();
  std::vector<Entry> entries() const EXCLUDES(mu_);

 private:
  sim::wa::WaService& service_;
  const std::vector<std::string> tags_;
  std::atomic<bool> stop_{false};
  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::size_t seen_ = 0;  // only the watching thread
  std::thread thread_;
};

// When each generateContent request reached the Gemini stand-in, with its body.
class ModelClock {
 public:
  struct Entry {
    WallClock::time_point at;
    std::string body;
  };
  explicit ModelClock(sim::GeminiSim& gemini);
  ~ModelClock();
  std::vector<Entry> entries() const EXCLUDES(mu_);

 private:
  sim::GeminiSim& gemini_;
  std::atomic<bool> stop_{false};
  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::thread thread_;
};

// The user part of an address text ("213661234567.0:3@s.whatsapp.net" -> "213661234567").
std::string userOf(const std::string& address);

// Order statistics over a sample, in milliseconds.
struct Spread {
  std::size_t n = 0;
  double min = 0, median = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};
Spread spreadOf(std::vector<double> ms);
std::string formatSpread(const Spread& s);

double millis(std::chrono::nanoseconds d);

// "--name=value" from argv, or `fallback`.
long flagValue(int argc, char** argv, std::string_view name, long fallback);

}  // namespace velkor::bench

#include "bench/owner_world.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <httplib.h>

#include "app/core/conv_store.h"
#include "base/testing/https_server.h"
#include "corvane/service.h"
#include "sim/wa/qr_image.h"

namespace velkor::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kShopCatalog =
    "متجر الأمل للأحذية في وهران. الحذاء الأسود بـ 4500 دج، التوصيل 400 دج لكل الولايات.";

// What the program trusts on a real machine; the stand-in's authority is added to it.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// A POSIX zone in which the local time is now about noon, so nothing depends on the hour the
// measurement runs at (campaigns never send at night).
std::string middayTimeZone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // In a POSIX zone string the offset counts westwards, so the sign is turned round. At 15 h UTC,
  // east is -3 and the zone "VLK+3" shows 12 h; at 0 h UTC, east is 12 and "VLK-12" shows 12 h as
  // well.
  const int east = 12 - utc.tm_hour;
  return fmt::format("VLK{:+d}", -east);
}

}  // namespace

Memory readMemory(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) m.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) m.hwmKiB = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) m.anonKiB = std::stol(line.substr(8));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long privateClean = -1, privateDirty = -1;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) m.pssKiB = std::stol(line.substr(4));
    if (line.starts_with("Private_Clean:")) privateClean = std::stol(line.substr(14));
    if (line.starts_with("Private_Dirty:")) privateDirty = std::stol(line.substr(14));
  }
  if (privateClean >= 0 && privateDirty >= 0) m.privateKiB = privateClean + privateDirty;
  return m;
}

std::vector<MappedResidence> residentByMapping(pid_t pid) {
  std::map<std::string, MappedResidence> byName;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  MappedResidence* current = nullptr;
  auto field = [&](std::string_view name) {
    return std::stol(line.substr(name.size()));
  };
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    // A mapping's header starts with its address range in lower-case hex; its fields with a
    // capital ("Rss:", "VmFlags:").
    const char first = line[0];
    if (std::isdigit(static_cast<unsigned char>(first)) || (first >= 'a' && first <= 'f')) {
      // address perms offset dev inode [name]
      std::size_t at = 0;
      for (int i = 0; i < 5 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
      const std::size_t start = at == std::string::npos ? at : line.find_first_not_of(' ', at);
      std::string name = start == std::string::npos ? "" : line.substr(start);
      if (name.empty()) {
        // Anonymous mappings told apart by their size: thread stacks, malloc's arenas.
        const std::size_t dash = line.find('-');
        const auto from = std::stoull(line.substr(0, dash), nullptr, 16);
        const auto to = std::stoull(line.substr(dash + 1), nullptr, 16);
        name = fmt::format("[anonymous, {} KiB each]", (to - from) / 1024);
      }
      if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
      current = &byName[name];
      current->name = name;
      ++current->mappings;
      continue;
    }
    if (!current) continue;
    if (line.starts_with("Rss:")) current->rssKiB += field("Rss:");
    if (line.starts_with("Pss:")) current->pssKiB += field("Pss:");
    if (line.starts_with("Private_Dirty:")) current->privateDirtyKiB += field("Private_Dirty:");
  }
  std::vector<MappedResidence> out;
  for (auto& [name, r] : byName) out.push_back(std::move(r));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.rssKiB > b.rssKiB; });
  return out;
}

base::Result<std::unique_ptr<OwnerWorld>> OwnerWorld::Start(const WorldOptions& options) {
  std::unique_ptr<OwnerWorld> world(new OwnerWorld());
  // On failure the half-started world is destroyed here, so the destructor has to cope with a
  // start that stopped at any step.
  if (auto s = world->start(options); !s) return base::Fail(s.error());
  return world;
}

base::Status OwnerWorld::start(const WorldOptions& options) {
  auto server = sim::wa::WaServer::Start({.answering = sim::wa::Answering::kAutonomous});
  if (!server) return base::Fail(server.error());
  server_ = std::move(*server);
  const auto serviceFile = home_.path() / "service.json";
  std::ofstream(serviceFile) << corvane::ServiceConfigJSON(server_->serviceConfig());
  if (options.https) {
    if (auto s = serveGeminiOverTLS(); !s) return s;
  }
  if (auto s = gemini_.start(); !s) return s;
  gemini_.setKey(std::string(kGeminiKey));
  gemini_.setModels({{"models/gemini-3.6-flash"}});

  program_.emplace(home_.path());
  program_->env()["VELKOR_SERVICE"] = serviceFile.string();
  program_->env()["VELKOR_GEMINI_BASE"] = gemini_.base();
  program_->env()["TZ"] = middayTimeZone();
  if (options.https) program_->env()["VELKOR_GEMINI_CA"] = (home_.path() / "gemini-ca.pem").string();
  for (const auto& [k, v] : options.env) program_->env()[k] = v;
  if (auto s = seedConversations(options.conversations); !s) return s;
  program_->start();
  auto address = program_->waitRunning(30s);
  if (!address) return base::Failf("the program did not start: {}", program_->stderrText());
  session_ = testing::openSession(*address);
  if (!session_) return base::Failf("no page session at {}", *address);

  if (auto s = waitState("unlinked", 30s); !s) return s;
  if (auto s = link(); !s) return s;
  if (auto s = waitState("connected", 30s); !s) return s;
  auto [setup, setupBody] = post(
      "/api/setup", {{"geminiKey", kGeminiKey},
                     {"store", {{"name", "متجر الأمل"}, {"catalog", kShopCatalog}}}});
  if (setup != 200) return base::Failf("setup refused: {}", setupBody.dump());
  if (options.assistant) {
    auto [toggle, toggleBody] = post("/api/toggle", {{"enabled", true}});
    if (toggle != 200) return base::Failf("the assistant did not switch on: {}", toggleBody.dump());
    // Messages carry whole seconds: customers write after the second the assistant woke in.
    std::this_thread::sleep_for(1100ms);
  }
  return {};
}

base::Status OwnerWorld::serveGeminiOverTLS() {
  auto ca = base::testing::MakeTestCA();
  if (!ca) return base::Fail(ca.error());
  std::string trust;
  if (std::ifstream bundle(kSystemBundle); bundle) {
    trust.assign(std::istreambuf_iterator<char>(bundle), {});
  } else {
    std::fprintf(stderr, "no system bundle at %s: the stand-in's authority alone\n", kSystemBundle);
  }
  trust += "\n" + ca->caPEM;
  std::ofstream(home_.path() / "gemini-ca.pem") << trust;
  gemini_.useTLS({.certPEM = ca->certPEM, .keyPEM = ca->keyPEM});
  return {};
}

// Each record as a conversation answered a few times leaves it: settled, ten replies and their
// messages remembered, touched now (so that no sweep drops it during the run).
base::Status OwnerWorld::seedConversations(std::size_t count) {
  if (count == 0) return {};
  std::filesystem::create_directories(program_->dataDir());
  auto store = ConvStore::Open(program_->dataDir() / "conversations.db");
  if (!store) return base::Fail(store.error());
  const base::Time now = base::systemClock().now();
  ConvMap convs;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = fmt::format("2135{:08}@s.whatsapp.net", i);
    ConvState& cs = convs[id];
    cs.Settled = now.utc().rfc3339();
    cs.TouchedAt = now;
    for (int k = 0; k < 10; ++k) {
      cs.rememberSent(fmt::format("{:016x}", i * 16 + static_cast<std::size_t>(k)));
      cs.AnsweredIDs.push_back(fmt::format("3EB0{:02}{:012X}", k, i));
    }
    ids.insert(id);
  }
  return (*store)->Write(convs, ids);
}

base::Status OwnerWorld::link() {
  auto [status, body] = post("/api/whatsapp/link");
  if (status != 200) return base::Failf("link refused: {}", body.dump());
  json shown;
  // Polls because the code is not part of the link request's answer as used here. The loop ends on
  // the first status holding "qr" or after 30 s.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && !shown.contains("qr");
       std::this_thread::sleep_for(50ms)) {
    shown = get("/api/whatsapp");
    // get() may return null or a discarded value; an empty object keeps the loop condition and the
    // error text below well defined.
    if (!shown.is_object()) shown = json::object();
  }
  if (!shown.contains("qr")) return base::Failf("no QR code shown: {}", shown.dump());
  auto text = sim::wa::ReadQRImage(shown["qr"].get<std::string>());
  if (!text) return base::Fail(text.error());
  auto scanned = service().ScanQR(
      *text, {.phone = std::string(kOwnerPhone), .businessName = "متجر الأمل"});
  if (!scanned) return base::Fail(scanned.error());
  return {};
}

OwnerWorld::~OwnerWorld() {
  if (program_) {
    program_->signal(base::testing::Signal::kTerminate);
    program_->wait(20s);
  }
  program_.reset();
  newest_.reset();
  if (server_) server_->service().Stop();
  gemini_.stop();
}

json OwnerWorld::get(const std::string& path) const {
  httplib::Client c("127.0.0.1", session_->port);
  c.set_read_timeout(30, 0);
  auto r = c.Get(path, {{"Host", session_->host}, {"Cookie", session_->cookie},
                        {"Origin", "http://" + session_->host}});
  // Null stands for no answer or a status other than 200. With exceptions off, a malformed body
  // gives a discarded value instead of throwing, which is why callers test is_object() before
  // reading fields.
  return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
}

std::pair<int, json> OwnerWorld::post(const std::string& path, const json& body) const {
  httplib::Client c("127.0.0.1", session_->port);
  c.set_read_timeout(30, 0);
  auto r = c.Post(path,
                  {{"Host", session_->host}, {"Cookie", session_->cookie},
                   {"Origin", "http://" + session_->host}},
                  body.dump(), "application/json");
  // Status 0 means that no HTTP answer came, so a caller's single test against 200 covers
  // transport failures too.
  if (!r) return {0, json()};
  return {r->status, json::parse(r->body, nullptr, false)};
}

base::Status OwnerWorld::waitState(std::string_view state, std::chrono::seconds timeout) const {
  json last;
  for (auto until = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    // The last answer is kept so that a timeout can report what the program showed instead.
    last = get("/api/whatsapp");
    if (last.is_object() && last.value("state", "") == state) return {};
  }
  return base::Failf("WhatsApp never became \"{}\": {}", state, last.dump());
}

base::Result<std::vector<std::shared_ptr<sim::wa::Contact>>> OwnerWorld::addCustomers(
    std::size_t count, std::string_view prefix) {
  std::vector<std::shared_ptr<sim::wa::Contact>> people;
  for (std::size_t i = 0; i < count; ++i) {
    // The index is padded to five digits, so numbers stay distinct and equally long up to 99999:
    // prefix 2136630 with index 7 gives 213663000007. The result keeps this order, and position i
    // is customer i.
    auto c = service().AddContact(
        {.phone = fmt::format("{}{:05}", prefix, i), .pushName = fmt::format("زبون {}", i)});
    if (!c) return base::Fail(base::Wrapf(c.error(), "contact: {}", c.error()));
    people.push_back(std::move(*c));
  }
  return people;
}

void OwnerWorld::answerAtOnce() {
  gemini_.setDefault(sim::GeminiReply::Answer(
      {{"reply", "أهلا بك، الحذاء الأسود متوفر بـ 4500 دج والتوصيل 400 دج."},
       {"action", "answer"},
       {"reason", ""},
       {"order", json::object()}}));
}

base::Status OwnerWorld::dropConnection() {
  // The stand-in hands out every accepted connection in order; the newest is the live one.
  while (auto next = server_->NextSession(0ns)) newest_ = std::move(*next);
  if (!newest_) return base::Failf("no connection to drop");
  newest_->Close(0);
  return {};
}

StanzaClock::StanzaClock(sim::wa::WaService& service, std::vector<std::string> tags)
    : service_(service), tags_(std::move(tags)) {
  // seen_ marks how far the growing list has been read, so each stanza is examined once; those
  // found in one wake-up share a stamp. The predicate returns true only on stop, and the 200 ms
  // limit lets the outer loop test stop_ even when no record arrives.
  thread_ = std::thread([this] {
    while (!stop_) {
      // Every record of the stand-in wakes its waiters; the pairing records are a cheap thing
      // to wait on, so the stamp is taken before the stanza records are copied.
      service_.WaitPairings(
          [this](const std::vector<sim::wa::PairingRecord>&) {
            const auto at = WallClock::now();
            const auto all = service_.ClientStanzas();
            for (; seen_ < all.size(); ++seen_) {
              const sim::wa::Stanza& s = all[seen_].stanza;
              if (std::find(tags_.begin(), tags_.end(), s.tag) == tags_.end()) continue;
              base::MutexLock lock(mu_);
              entries_.push_back(
                  {at, s.tag, userOf(s.attr("to")), s.attr("id"), s.attr("type")});
            }
            return stop_.load();
          },
          200ms);
    }
  });
}

StanzaClock::~StanzaClock() {
  // The thread uses this object's members, so it must be joined before they are destroyed.
  stop_ = true;
  thread_.join();
}

std::vector<StanzaClock::Entry> StanzaClock::entries() const {
  base::MutexLock lock(mu_);
  return entries_;
}

ModelClock::ModelClock(sim::GeminiSim& gemini) : gemini_(gemini) {
  thread_ = std::thread([this] {
    // Requests already there at this first count get no stamp. Waiting for seen + 1 then wakes the
    // thread as soon as one more has come.
    std::size_t seen = gemini_.requests().size();
    while (!stop_) {
      if (!gemini_.waitForRequests(seen + 1, 200ms)) continue;
      const auto at = WallClock::now();
      auto all = gemini_.requests();
      base::MutexLock lock(mu_);
      for (; seen < all.size(); ++seen) {
        // seen also moves past requests for other paths, or the wait above would return at once
        // for them again and again. The body can be moved out because all is a local copy.
        if (all[seen].path.ends_with(":generateContent"))
          entries_.push_back({at, std::move(all[seen].body)});
      }
    }
  });
}

ModelClock::~ModelClock() {
  stop_ = true;
  thread_.join();
}

std::vector<ModelClock::Entry> ModelClock::entries() const {
  base::MutexLock lock(mu_);
  return entries_;
}

std::string userOf(const std::string& address) {
  return address.substr(0, address.find_first_of(".:@"));
}

Spread spreadOf(std::vector<double> ms) {
  Spread s;
  s.n = ms.size();
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  // Nearest rank: the smallest value with at least q of the sample at or below it.
  auto rank = [&](double q) {
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
    // Ranks count from 1, hence the final - 1, and the clamp keeps it from going below zero. With
    // 5 values the median is rank ceil(2.5) = 3, while p90 and p99 both reach rank 5, the maximum.
    return ms[std::clamp<std::size_t>(i, 1, ms.size()) - 1];
  };
  s.min = ms.front();
  s.max = ms.back();
  s.median = rank(0.5);
  s.p90 = rank(0.9);
  s.p99 = rank(0.99);
  // The start value 0.0 makes the sum a double; an integer 0 would cut off the fractions at every
  // step.
  s.mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return s;
}

std::string formatSpread(const Spread& s) {
  return fmt::format("n={:<4} median {:9.2f}  p90 {:9.2f}  p99 {:9.2f}  min {:9.2f}  max {:9.2f} ms",
                     s.n, s.median, s.p90, s.p99, s.min, s.max);
}

double millis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long flagValue(int argc, char** argv, std::string_view name, long fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The view runs to the end of a null-terminated argument, so strtol may read from its data.
    // The first match wins, and text that does not begin with a number gives 0, not the fallback.
    if (arg.starts_with(prefix)) return std::strtol(arg.substr(prefix.size()).data(), nullptr, 10);
  }
  return fallback;
}

}  // namespace velkor::bench

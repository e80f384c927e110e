#include "sim/demo.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/service.h"
#include "sim/demo_picture.h"
#include "sim/demo_program.h"
#include "sim/demo_shop.h"
#include "sim/demo_watch.h"
#include "sim/gemini_sim.h"
#include "sim/wa/contact_media.h"
#include "sim/wa/qr_image.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kProgramStart = 60s;  // until the program announces its page
constexpr auto kLinkWait = 30s;
// The assistant answers once the customer has been quiet for 8 s, on its next pass (every 3 s).
constexpr auto kReplyWait = 90s;
constexpr auto kOptOutWait = 30s;
constexpr auto kStopGrace = 15s;
// Longest single attempt inside waitFor and the poll step of Run's last loop, so the end of the
// program is noticed within about half a second.
constexpr auto kSlice = 500ms;
// The QR code stays on the page a moment before the phone reads it, for whoever watches.
constexpr auto kScanDelay = 3s;
// Messages carry whole seconds; the first customer writes after the second the assistant woke in.
constexpr auto kAfterSwitchOn = 1200ms;
// Wakes the thread that takes the stop signals, for it to end; blocked like them in every thread.
constexpr int kWakeSignal = SIGUSR2;
constexpr std::string_view kGeminiModel = "models/gemini-3.6-flash";
// The page address is whatever follows this text on the program's line, up to the end of that
// line.
constexpr std::string_view kRunningAt = " is running at ";
// A port nothing listens on: the program's update check never leaves the machine.
constexpr std::string_view kClosedUpdateServer = "http://127.0.0.1:9";

// An empty `data` means a temporary home that is removed at the end. `campaignPause` is handed to
// the program as text, once validPause has accepted it.
struct Options {
  fs::path program;
  fs::path data;
  std::string campaignPause = "4-8";
};

// "LO-HI" in whole seconds, LO <= HI, at most a day: what the program accepts.
bool validPause(const std::string& text) {
  // Five digits at most keep std::stoi from overflowing; the range check then does the rest. "4-8"
  // passes, "8-4" fails on the order, and "0-99999" matches the pattern but fails on the limit.
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"((\d{1,5})-(\d{1,5}))"))) return false;
  const int lo = std::stoi(m[1]), hi = std::stoi(m[2]);
  return lo <= hi && hi <= 86400;
}

// Fills `o` and returns the problem as text, or nothing when the arguments are good. An option
// given twice keeps its last value.
std::optional<std::string> parseArgs(std::span<char* const> args, Options& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Moves `i` on to the value, so the loop does not read it again as an option. Whatever follows
    // is taken, even if it begins with dashes; after the last argument there is nothing, hence
    // nullptr.
    auto value = [&]() -> const char* { return i + 1 < args.size() ? args[++i] : nullptr; };
    if (arg == "--program" || arg == "--data" || arg == "--campaign-pause") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return fmt::format("{} needs a value", arg);
      if (arg == "--program") o.program = fs::absolute(v);
      else if (arg == "--data") o.data = v;
      else o.campaignPause = v;
    } else {
      return fmt::format("unknown argument {}", arg);
    }
  }
  if (o.program.empty()) return "--program is required";
  if (::access(o.program.c_str(), X_OK) != 0) {
    return fmt::format("--program {}: not an executable file", o.program.string());
  }
  if (!validPause(o.campaignPause)) {
    return fmt::format("--campaign-pause {}: want LO-HI in whole seconds, LO <= HI <= 86400",
                       o.campaignPause);
  }
  if (!o.data.empty()) {
    std::error_code ec;
    // A path that does not exist yet passes, because prepareHome creates it. An existing file, or
    // a folder with something in it, is refused.
    if (fs::exists(o.data, ec) && !(fs::is_directory(o.data, ec) && fs::is_empty(o.data, ec))) {
      // The stand-ins are new at every start (new keys, new accounts), so an earlier demo's
      // linked device cannot log in again; and the folder is never emptied for the user.
      return fmt::format("--data {}: not a new or empty folder", o.data.string());
    }
  }
  return std::nullopt;
}

// A POSIX time zone in which the local time is now about midday: campaigns never send at night,
// and the demo must show one whenever it runs.
std::string middayTimeZone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // At 20:xx UTC this is -8, giving "VLK+8" and a local time of 12:xx; at 00:xx UTC it is 12,
  // giving "VLK-12" and again 12:xx. The minutes stay as they are, so the local time falls between
  // 12:00 and 12:59.
  const int east = 12 - utc.tm_hour;  // -11 .. 12
  return fmt::format("VLK{:+d}", -east);  // POSIX counts the offset westwards
}

// Gives two hex digits per byte: 12 bytes become 24 characters.
std::string randomHex(std::size_t bytes) {
  std::random_device random;
  base::Bytes b(bytes);
  for (auto& x : b) x = static_cast<std::uint8_t>(random());
  return base::hexEncode(b);
}

// Owns all that the demo starts. The threads capture `this`, so the object must stay in place
// until shutdown has joined them.
class Demo {
 public:
  explicit Demo(Options options)
      : Demo(std::move(options), base::Context::WithCancel(base::Context::Background())) {}
  ~Demo() { cancel_(); }

  int Run();

 private:
  // WithCancel returns the context and its cancel function as a pair; this second constructor
  // exists to split them into two members.
  Demo(Options options, std::pair<base::Context, std::function<void()>> life)
      : options_(std::move(options)), ctx_(life.first), cancel_(std::move(life.second)) {}

  base::Status prepareHome();
  base::Status startStandIns();
  base::Status startProgram();
  base::Status link();
  base::Status setUp();
  base::Status playCustomers();
  base::Status startCampaign();
  // Stops everything; the exit status: 1 when something failed on the way, else 0.
  int shutdown();
  void sayProgramEnded();

  // Calls `attempt` (which may block for up to the slice it is given) until it returns true.
  // Fails when the demo is stopping, the program ended, or `timeout` passed: "no <what> within".
  base::Status waitFor(std::string_view what, base::Duration timeout,
                       const std::function<bool(base::Duration)>& attempt);
  base::Result<json> waitWhatsApp(std::string_view what, const std::function<bool(const json&)>& pred);
  // Sleeps, cut short when the demo stops.
  base::Status pause(base::Duration d);
  // A human pause of `lo` to `hi` milliseconds.
  base::Status pauseAbout(int lo, int hi);

  const Options options_;
  // Set by prepareHome; the paths given to the program and its error log are built from it.
  fs::path home_;
  // Set only once prepareHome has made the folder itself, so shutdown never deletes a folder the
  // user named.
  bool temporaryHome_ = false;
  base::Context ctx_;
  // Called from the signal thread, from shutdown and from the destructor, so it has to bear
  // repeated calls and calls from different threads.
  std::function<void()> cancel_;
  bool failed_ = false;  // the main thread's alone
  std::mt19937 random_{std::random_device{}()};

  GeminiSim gemini_;
  std::string geminiKey_;
  std::unique_ptr<wa::WaServer> whatsapp_;
  std::map<std::string, std::shared_ptr<wa::Contact>> contacts_;  // by name
  std::unique_ptr<DemoProgram> program_;
  // How the program ended by itself, empty while it runs. Once set it is not polled again, and
  // shutdown then leaves out its own report of the stop. Only the main thread touches it.
  std::optional<std::string> programEnded_;
  // Empty until startProgram has the announced address; link, setUp and startCampaign use it
  // without checking, so they must come after.
  std::optional<PageSession> page_;
  std::unique_ptr<WireWatcher> wire_;
  std::unique_ptr<PageWatcher> pageWatcher_;
  std::vector<std::jthread> threads_;  // joined in shutdown, before what they use goes
  std::optional<pthread_t> signalThread_;  // the one of threads_ that takes the stop signals
};

// Returns the exit status. A failure to prepare the home returns directly, as no thread or server
// exists yet; from then on each way out goes through shutdown.
int Demo::Run() {
  if (auto st = prepareHome(); !st) {
    Say("demo: " + st.error().text());
    return 1;
  }
  // Ctrl+C at any moment from here on ends the demo in order. The thread ends when shutdown
  // sends it kWakeSignal.
  threads_.emplace_back([this] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, kWakeSignal}) sigaddset(&set, sig);
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      // Only this signal ends the loop. A second Ctrl+C while things are stopping just prints the
      // line and cancels again, and does not kill the process halfway through the cleanup.
      if (sig == kWakeSignal) return;
      Say(fmt::format("demo: {} received, stopping everything", sig == SIGINT ? "SIGINT" : "SIGTERM"));
      cancel_();
    }
  });
  // Taken now, while the signal thread is still the last in the vector. The handle stays good when
  // the vector grows and moves its elements.
  signalThread_ = threads_.back().native_handle();

  base::Status started = startStandIns();
  if (started) started = startProgram();
  if (!started) {
    // A failure to reach the program is often the program ending: it is named then.
    for (int i = 0; program_ && !programEnded_ && i < 10; ++i) {
      programEnded_ = program_->Ended();
      if (!programEnded_) ctx_.wait(100ms);
    }
    if (programEnded_) {
      sayProgramEnded();
    } else if (!ctx_.done()) {
      failed_ = true;
      Say("demo: " + started.error().text());
    }
    return shutdown();
  }

  base::Status played = link();
  if (played) played = setUp();
  if (played) played = playCustomers();
  if (played) played = startCampaign();
  if (played) {
    Say("demo: the script is done; the campaign goes on by itself. Look around the page; Ctrl+C "
        "stops everything.");
  } else if (!ctx_.done() && !programEnded_) {
    // The exit status will be 1 even though the demo goes on running. Stopping and a program that
    // ended are excluded here; the latter is reported after the loop below.
    failed_ = true;
    Say("demo: " + played.error().text());
    Say("demo: the script stops here; the program keeps running so that its page shows what "
        "happened. Ctrl+C stops everything.");
  }
  // Holds the demo open after the script, whether it succeeded or not, until a stop signal comes
  // or the program ends.
  while (!ctx_.done() && !programEnded_) {
    programEnded_ = program_->Ended();
    ctx_.wait(kSlice);
  }
  if (programEnded_) sayProgramEnded();
  return shutdown();
}

void Demo::sayProgramEnded() {
  failed_ = true;
  Say(fmt::format("demo: the program ended by itself ({}); the end of its standard error:",
                  *programEnded_));
  // Shown here, as a temporary home goes at the end.
  auto err = base::readFile(home_ / "program-stderr.log");
  std::vector<std::string_view> lines;
  // Cuts the text at each newline; one at the very end adds no empty line, so "a\nb\n" gives "a"
  // and "b". The pieces point into `err`, which must outlive them. A log that cannot be read gives
  // no lines.
  for (std::string_view rest = err ? std::string_view(*err) : ""; !rest.empty();) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  constexpr std::size_t kShown = 20;
  // Shows the last 20 lines: with 50 it starts at index 30. The comparison comes first because the
  // sizes are unsigned and 5 - 20 would wrap to a huge index.
  for (std::size_t i = lines.size() > kShown ? lines.size() - kShown : 0; i < lines.size(); ++i) {
    Say(fmt::format("  {}", lines[i]));
  }
}

base::Status Demo::prepareHome() {
  if (options_.data.empty()) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return base::Failf("no temporary folder: {}", ec.message());
    std::string pattern = (tmp / "velkor-demo-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Failf("cannot make a temporary folder: {}", std::strerror(errno));
    }
    home_ = pattern;
    temporaryHome_ = true;
  } else {
    home_ = fs::absolute(options_.data);
    if (auto made = base::makeDirs(home_); !made) return made;
  }
  // These names must match the XDG paths in startProgram's environment.
  for (const char* sub : {"data", "config", "cache", "runtime"}) {
    if (auto made = base::makeDirs(home_ / sub); !made) return made;
  }
  return {};
}

// Must run before startProgram, which passes on the Gemini address and the path of the service
// file made here.
base::Status Demo::startStandIns() {
  geminiKey_ = "demo-" + randomHex(12);  // made up at every start; the stand-in accepts only it
  gemini_.setKey(geminiKey_);
  gemini_.setModels({{std::string(kGeminiModel)}});
  gemini_.setDefault(GeminiReply::Answer(DemoDefaultAnswer()));
  if (auto st = gemini_.start(); !st) return base::Failf("Gemini stand-in: {}", st.error().text());

  auto server = wa::WaServer::Start({.answering = wa::Answering::kAutonomous});
  if (!server) return base::Failf("WhatsApp stand-in: {}", server.error().text());
  whatsapp_ = std::move(*server);
  std::map<std::string, std::string> names;  // phone and LID -> name
  for (const DemoCustomer& c : DemoCustomers()) {
    auto contact = whatsapp_->service().AddContact({.phone = c.phone, .pushName = c.name});
    if (!contact) return base::Failf("customer {}: {}", c.name, contact.error().text());
    names[(*contact)->phone()] = c.name;
    names[(*contact)->lid()] = c.name;
    contacts_[c.name] = *contact;
  }
  // Built after the loop because it takes over the finished name table. It works on the WhatsApp
  // service, so its thread has to be joined before whatsapp_ is reset.
  wire_ = std::make_unique<WireWatcher>(whatsapp_->service(), std::move(names));
  threads_.emplace_back([this] { wire_->Run(ctx_); });
  // Comes last because the configuration is that of the server already running; the program finds
  // the file through VELKOR_SERVICE.
  return base::writeFileAtomic(home_ / "service.json",
                               corvane::ServiceConfigJSON(whatsapp_->serviceConfig()));
}

base::Status Demo::startProgram() {
  // Built from nothing rather than copied: of the demo's own environment, only PATH and the
  // sanitizer options below are put in. HOME and the XDG folders all point inside home_.
  std::map<std::string, std::string> env = {
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", (home_ / "data").string()},
      {"XDG_CONFIG_HOME", (home_ / "config").string()},
      {"XDG_CACHE_HOME", (home_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"TZ", middayTimeZone()},
      {"VELKOR_HEADLESS", "1"},
      {"VELKOR_SERVICE", (home_ / "service.json").string()},
      {"VELKOR_GEMINI_BASE", gemini_.base()},
      {"VELKOR_HOME_BASE", std::string(kClosedUpdateServer)},
      {"VELKOR_CAMPAIGN_PAUSE", options_.campaignPause},
  };
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env[pass] = v;
  }
  auto program = DemoProgram::Start(options_.program, env, home_, home_ / "program-stderr.log");
  if (!program) return base::Fail(program.error());
  program_ = std::move(*program);

  std::string address;
  // Lines before the announcement are passed on to the output. The announcement itself is not,
  // since its address is printed in a friendlier form below.
  auto announced = waitFor("page address from the program", kProgramStart, [&](base::Duration slice) {
    auto line = program_->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(slice));
    if (!line) return false;
    if (auto at = line->find(kRunningAt); at != std::string::npos) {
      address = line->substr(at + kRunningAt.size());
      return true;
    }
    Say("program: " + *line);
    return false;
  });
  if (!announced) return announced;

  // The page's address is the demo's first word to the newcomer.
  Say("Open the program's page in a browser: " + address);
  const wa::MediaHost* media = whatsapp_->service().Media();
  Say(fmt::format("  the program {} (pid {}) runs headless; its data folder is {}",
                  options_.program.string(), program_->pid(),
                  (home_ / "data" / "VelkorWhatsApp").string()));
  Say(fmt::format("  its clock is set to TZ={} (about midday here) because campaigns never "
                  "send at night",
                  env["TZ"]));
  Say(fmt::format("  stand-ins: Gemini at {}, WhatsApp at {}, media hosts at {}", gemini_.base(),
                  whatsapp_->serviceConfig().WebSocketURL,
                  media != nullptr ? fmt::format("{}", fmt::join(media->Hostnames(), ", ")) : "-"));
  Say("  Ctrl+C stops the program and the stand-ins");

  // Takes over reading the program's lines only after the wait above has finished, so two threads
  // never read at once. The 200 ms limit lets it see that the context has ended even when the
  // program is silent.
  threads_.emplace_back([this] {
    while (!ctx_.done()) {
      if (auto line = program_->ReadLine(std::chrono::milliseconds(200))) Say("program: " + *line);
    }
  });
  auto page = PageSession::Open(address);
  if (!page) return base::Fail(page.error());
  page_ = *page;
  pageWatcher_ = std::make_unique<PageWatcher>(*page_);
  threads_.emplace_back([this] { pageWatcher_->Run(ctx_); });
  return {};
}

// Stopping and the end of the program are checked before each attempt, so they win over a timeout.
// An attempt that fails should use up some of its slice itself, as nothing here sleeps and the
// loop would otherwise spin.
base::Status Demo::waitFor(std::string_view what, base::Duration timeout,
                           const std::function<bool(base::Duration)>& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ctx_.done()) return base::Failf("stopping");
    if (!programEnded_) programEnded_ = program_ ? program_->Ended() : std::nullopt;
    if (programEnded_) return base::Failf("the program ended ({})", *programEnded_);
    if (attempt(kSlice)) return {};
    // Looked at only after an attempt has failed, so there is at least one attempt, and a late
    // success still counts. The wait can overrun `timeout` by about one slice.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Failf("no {} within {} s", what,
                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    }
  }
}

// Polls the page's WhatsApp state about every 200 ms, for at most kLinkWait, and returns the state
// that satisfied `pred`.
base::Result<json> Demo::waitWhatsApp(std::string_view what,
                                      const std::function<bool(const json&)>& pred) {
  json last;
  auto st = waitFor(what, kLinkWait, [&](base::Duration slice) {
    auto s = page_->Get("/api/whatsapp");
    // Kept for the error message, which shows the last state received, or "null" if no request
    // succeeded. A failed request just counts as "not yet".
    if (s) last = *s;
    if (s && pred(*s)) return true;
    ctx_.wait(std::min<base::Duration>(slice, 200ms));
    return false;
  });
  if (!st) return base::Failf("{} (WhatsApp shows {})", st.error().text(), last.dump());
  return last;
}

base::Status Demo::pause(base::Duration d) {
  // The wait reports true when the context ended before the time was up.
  if (ctx_.wait(d)) return base::Failf("stopping");
  return {};
}

base::Status Demo::pauseAbout(int lo, int hi) {
  return pause(std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(random_)));
}

// Follows the state from "unlinked" through "qr" to "connected", waiting for each before going on,
// because the link request and the scan take effect some time after the calls return.
base::Status Demo::link() {
  auto unlinked = waitWhatsApp("WhatsApp ready to link", [](const json& s) {
    return s.value("state", "") == "unlinked";
  });
  if (!unlinked) return base::Fail(unlinked.error());
  auto asked = page_->Post("/api/whatsapp/link", json::object());
  if (!asked) return base::Fail(asked.error());
  // A request can fail in two ways: no answer at all, handled above, or an answer with a status
  // other than 200, whose body then goes into the message.
  if (asked->first != 200) return base::Failf("linking refused: {}", asked->second.dump());
  auto shown = waitWhatsApp("QR code on the page", [](const json& s) {
    return s.value("state", "") == "qr" && s.contains("qr");
  });
  if (!shown) return base::Fail(shown.error());
  Say(fmt::format("WhatsApp: the page shows a QR code; the owner's phone (+{}) reads it in {} s",
                  kDemoOwnerPhone, std::chrono::duration_cast<std::chrono::seconds>(kScanDelay).count()));
  if (auto st = pause(kScanDelay); !st) return st;

  // The code changes every so often: the phone reads the one on the page now, and once more
  // should it change between reading and scanning.
  std::optional<base::Error> scanError;
  // Only a failed scan is tried again, with the code read afresh from the page. A missing code or
  // an unreadable image ends the linking at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto now = waitWhatsApp("QR code on the page", [](const json& s) { return s.contains("qr"); });
    if (!now) return base::Fail(now.error());
    auto code = wa::ReadQRImage((*now)["qr"].get<std::string>());
    if (!code) return base::Failf("the phone cannot read the page's QR code: {}", code.error().text());
    auto scanned = whatsapp_->service().ScanQR(
        *code, {.phone = std::string(kDemoOwnerPhone), .businessName = std::string(kDemoShopName)});
    if (scanned) {
      // Clears the error of a first scan that failed, which would otherwise make the check after
      // the loop report a failure.
      scanError.reset();
      break;
    }
    scanError = scanned.error();
  }
  if (scanError) return base::Failf("the phone's scan failed: {}", scanError->text());
  auto connected = waitWhatsApp("WhatsApp connection after the scan", [](const json& s) {
    return s.value("state", "") == "connected";
  });
  if (!connected) return base::Fail(connected.error());
  Say(fmt::format("WhatsApp linked: the program is now a linked device of {}",
                  connected->value("phone", "+" + std::string(kDemoOwnerPhone))));
  return {};
}

base::Status Demo::setUp() {
  auto setup = page_->Post("/api/setup", {{"geminiKey", geminiKey_}, {"store", DemoStore()}});
  if (!setup) return base::Fail(setup.error());
  if (setup->first != 200) return base::Failf("setup refused: {}", setup->second.dump());
  Say(fmt::format("setup: the shop «{}» with its catalogue; the Gemini stand-in's key works "
                  "(model {})",
                  kDemoShopName, setup->second.value("model", "?")));
  auto toggle = page_->Post("/api/toggle", {{"enabled", true}});
  if (!toggle) return base::Fail(toggle.error());
  if (toggle->first != 200) return base::Failf("switching the assistant on refused: {}", toggle->second.dump());
  Say("the assistant is switched on");
  // More than a full second always moves the clock to a later whole second: switched on at 10.9 s,
  // the first message comes no earlier than 12.1 s.
  return pause(kAfterSwitchOn);
}

// Plays the steps strictly one after another: each customer's message has to be answered, or the
// stop request recorded, before the next one is sent.
base::Status Demo::playCustomers() {
  auto photo = DrawPicture(DemoPicture::kShoePhoto);
  if (!photo) return base::Fail(photo.error());
  for (const DemoStep& step : DemoSteps()) {
    if (auto st = pauseAbout(1500, 3500); !st) return st;  // the customer types
    // Throws if the step names a customer that DemoCustomers does not list, so the two tables must
    // use the same names.
    const std::shared_ptr<wa::Contact>& contact = contacts_.at(step.customer);
    // Queued before the message goes out, so that it is ready however soon the program asks the
    // model.
    gemini_.push(GeminiReply::Answer(step.answer));
    // Read before sending. With 2 reported so far, the wait below wants 3; read after sending, a
    // quick reply could already be counted, and the wait would run out looking for one more.
    const int before = wire_->Reported(step.customer);
    base::Result<wa::SentMessage> sent;
    if (step.photo) {
      sent = whatsapp_->service().SendMedia(
          contact, {.kind = wa::MediaKind::kImage, .bytes = *photo, .caption = step.text,
                    .mimetype = "image/png"});
      Say(fmt::format("{} sends a photo ({} bytes, from the media host): «{}»", step.customer,
                      photo->size(), step.text));
    } else {
      corvane::proto::Message message;
      message.set_conversation(step.text);
      sent = whatsapp_->service().SendMessage(contact, message);
      Say(fmt::format("{} writes ({}): «{}»", step.customer, step.what, step.text));
    }
    if (!sent) return base::Failf("{} could not send: {}", step.customer, sent.error().text());

    // A stop request is followed by the page's record of it, not by a reply, so the reply and
    // photo checks below are skipped.
    if (step.await == DemoAwait::kOptOut) {
      auto recorded = waitFor("stop request recorded", kOptOutWait, [&](base::Duration slice) {
        return pageWatcher_->WaitOptOuts(ctx_, 1, slice);
      });
      if (!recorded) return recorded;
      continue;
    }
    auto replied = waitFor(fmt::format("reply to {}", step.customer), kReplyWait,
                           [&](base::Duration slice) {
                             return wire_->WaitReported(ctx_, step.customer, before + 1, slice);
                           });
    if (!replied) return replied;
    if (step.photo) {
      // What the model was given: the photo itself, or only a note that one came.
      bool shown = false;
      for (const GeminiRequest& r : gemini_.generateRequests()) {
        // Both marks must be in the same request body. The type matches the one the photo was sent
        // with, so a change of picture format has to be made in both places.
        shown = shown || (r.body.find("inline_data") != std::string::npos &&
                          r.body.find("image/png") != std::string::npos);
      }
      Say(shown ? fmt::format("  the model was shown {}'s photo itself", step.customer)
                : fmt::format("  the model got only a note that {} sent a photo (the download "
                              "failed; see velkor.log)",
                              step.customer));
    }
  }
  return {};
}

base::Status Demo::startCampaign() {
  if (auto st = pauseAbout(2000, 3000); !st) return st;
  const std::string numbers = DemoCampaignList();
  auto check = page_->Post("/api/campaign/check", {{"numbers", numbers}});
  if (!check) return base::Fail(check.error());
  if (check->first != 200) return base::Failf("campaign list refused: {}", check->second.dump());
  Say(fmt::format("campaign: the owner pastes {} numbers: {} to send, {} left out because they "
                  "asked to stop, {} because they wait for the owner's answer",
                  DemoCustomers().size() + 1, check->second.value("count", 0),
                  check->second.value("stopped", 0),
                  check->second.value("needs", json::array()).size()));
  auto banner = DrawPicture(DemoPicture::kCampaignBanner);
  if (!banner) return base::Fail(banner.error());
  auto start = page_->Post("/api/campaign/start",
                           {{"numbers", numbers},
                            {"text", DemoCampaignText()},
                            {"image", "data:image/png;base64," + base::base64Encode(*banner)},
                            {"footer", true},
                            {"speed", "normal"}});
  if (!start) return base::Fail(start.error());
  if (start->first != 200) return base::Failf("campaign refused: {}", start->second.dump());
  Say(fmt::format("campaign: started to {} customers with a photo, a pause of {} s after each "
                  "message (the program's own is 20-45 s)",
                  start->second.value("total", 0), options_.campaignPause));
  return {};
}

// The order matters: cancel first so that the watchers wind down, then stop the program while its
// servers still answer, then join the threads, and only then take down the servers and the files
// they used.
int Demo::shutdown() {
  cancel_();
  if (program_) {
    auto [how, exited] = program_->Stop(kStopGrace);
    if (!programEnded_) {
      Say(fmt::format("demo: the program stopped ({})", how));
      // A program that did not exit within the grace period makes the demo fail. If it had already
      // ended by itself, that was reported and counted before.
      failed_ = failed_ || !exited;
    }
  }
  // The signal thread sits in sigwait and does not look at the context, so without this the join
  // in the next line would wait forever. Should it not be waiting at that moment, the blocked
  // signal stays pending until it is.
  if (signalThread_) ::pthread_kill(*signalThread_, kWakeSignal);
  threads_.clear();  // the others end with the context
  gemini_.stop();
  whatsapp_.reset();
  // Runs after the program and the threads have ended, so nothing started here is still writing
  // into the folder.
  if (temporaryHome_) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  } else {
    Say("demo: the program's home stays in " + home_.string());
  }
  Say("demo: everything it started has stopped");
  return failed_ ? 1 : 0;
}

}  // namespace

// Returns 0 for the help text, 2 for bad arguments, and otherwise the status from Run.
int DemoMain(std::span<char* const> args) {
  // Before any thread: the stop signals are taken by the demo's own thread with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, kWakeSignal}) sigaddset(&signals, sig);
  // Threads inherit this mask from the one that creates them. In a thread without it, a stop
  // signal or kWakeSignal would take its default action and end the whole process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a reader of the output that went away is not a reason to die

  Options options;
  // Looked for before parsing, so a request for help wins even when other arguments are wrong or
  // missing.
  for (char* arg : args) {
    if (std::string_view(arg) == "--help" || std::string_view(arg) == "-h") {
      fmt::print("{}", kDemoUsage);
      return 0;
    }
  }
  if (auto problem = parseArgs(args, options)) {
    fmt::print(stderr, "{}velkor-sim demo: {}\n", kDemoUsage, *problem);
    return 2;
  }
  return Demo(std::move(options)).Run();
}

}  // namespace velkor::sim

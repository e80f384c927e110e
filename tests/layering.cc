#include "tests/layering.h"

#include <array>
#include <cctype>
#include <span>
#include <utility>

#include <fmt/format.h>

namespace velkor::layering {
namespace {

bool under(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/';
}

// The first folder of a path: "base", "corvane", "app", "sim", "tests", "bench", "fuzz", "ui".
std::string_view top(std::string_view path) { return path.substr(0, path.find('/')); }

bool isTestSupport(std::string_view path) {
  return path.find("/testing/") != std::string_view::npos || path.ends_with("_test.cc") ||
         path.ends_with("_test.h");
}

// The front of the client library: what the program may include.
// The message records (corvane/proto) belong to it too: the channel adapter reads what
// customers wrote out of them and builds the messages it sends.
bool isClientFront(std::string_view header) {
  return header == "corvane/client.h" || header == "corvane/service.h" ||
         header == "corvane/log.h" || under(header, "corvane/types") ||
         under(header, "corvane/proto");
}

// What the stand-in shares with the client.
bool isSharedWithStandIn(std::string_view header) {
  return header == "corvane/service.h" || under(header, "corvane/proto") ||
         under(header, "corvane/signal");
}

// One unit of a floor plan: a folder with what is below it ("corvane/conn/"), unless a longer
// entry claims a part of it; the files of one stem ("corvane/service." is service.h, service.cc
// and service_test.cc); or the files directly in a folder ("app/*").
struct Unit {
  std::string_view path;
  int floor;
};

// The client's floors, lowest first. A shipped file of the client includes headers of its own
// unit or of units on lower floors; units on one floor do not include each other. Every folder
// of the client needs a line here: one without is refused, so a new folder cannot slip in
// unplaced. Floor 6 is kept for the request layer (the request interface, its errors and the
// connection interface) that every manager sending requests stands on.
constexpr Unit kClientFloors[] = {
    {"corvane/service.", 0},  // the service's constants
    {"corvane/log.", 0},      // the logger interface
    {"corvane/proto/", 0},    // the message records generated from the schemas
    {"corvane/types/", 1},
    {"corvane/util/", 1},
    {"corvane/binary/token/", 1},
    {"corvane/binary/", 2},
    {"corvane/keys/", 2},
    {"corvane/signal/", 3},
    {"corvane/store/", 4},
    {"corvane/socket/", 4},
    {"corvane/store/sqlstore/", 5},
    {"corvane/iq/", 6},  // requests and their answers, below every layer that asks
    {"corvane/media/", 7},
    {"corvane/prekeys/", 7},
    {"corvane/pair/", 7},
    {"corvane/appstate/", 7},  // takes its download and peer sends as ports, not the layers
    {"corvane/history/", 7},  // history sync: stores and its own port, below the receiver
    {"corvane/message/", 8},
    {"corvane/user/", 9},
    {"corvane/conn/", 10},    // the Client: the top, which only the front includes
    {"corvane/client.", 11},  // the front the program includes
};

// The program's floors, lowest first, read the same way. The routes work on an App, so the
// App stands below them and main.cc (with the rest of the folder's own files) above both.
constexpr Unit kProgramFloors[] = {
    {"app/core/version.h", 0},  // the program's name and version, which every floor shows
    {"app/platform/", 1},
    {"app/core/", 2},
    {"app/assistant/", 3},
    {"app/campaign/", 3},
    {"app/update/", 3},
    {"app/whatsapp/", 4},
    {"app/app.", 5},
    {"app/http/", 6},
    {"app/*", 7},
};

bool inUnit(std::string_view path, std::string_view unit) {
  if (unit.ends_with("/*")) {
    const std::string_view folder = unit.substr(0, unit.size() - 1);
    return path.starts_with(folder) && path.find('/', folder.size()) == std::string_view::npos;
  }
  return path.starts_with(unit);
}

// The longest entry of `plan` that holds `path`; nothing when none does.
const Unit* unitOf(std::string_view path, std::span<const Unit> plan) {
  const Unit* best = nullptr;
  for (const Unit& u : plan) {
    if (inUnit(path, u.path) && (best == nullptr || u.path.size() > best->path.size())) best = &u;
  }
  return best;
}

std::string_view folderOf(std::string_view path) { return path.substr(0, path.rfind('/')); }

std::optional<std::string> floorFault(std::string_view file, std::string_view header,
                                      std::span<const Unit> plan, std::string_view whose) {
  const Unit* from = unitOf(file, plan);
  const Unit* to = unitOf(header, plan);
  for (auto [unit, path] : {std::pair{from, file}, std::pair{to, header}}) {
    if (unit == nullptr) {
      return fmt::format("{} has no floor in the {}'s floor plan (tests/layering.cc)",
                         folderOf(path), whose);
    }
  }
  if (from == to || to->floor < from->floor) return std::nullopt;
  if (to->floor == from->floor) {
    return fmt::format("{} and {} stand on one floor of the {} and do not include each other",
                       from->path, to->path, whose);
  }
  return fmt::format("{} (floor {}) stands below {} (floor {}): a lower floor of the {} never "
                     "includes a higher one",
                     from->path, from->floor, to->path, to->floor, whose);
}

// Headers of the operating systems rather than of the C++ standard or a library, compared in
// lower case; a name ending in '/' stands for its folder. <csignal> is the standard's and stays
// allowed; <signal.h> is counted as POSIX, since what it adds (sigaction, kill, sigset_t) is
// what a portable file has no use for.
constexpr std::string_view kSystemHeaders[] = {
    // POSIX and Linux
    "unistd.h", "fcntl.h", "sys/", "pthread.h", "poll.h", "netdb.h", "arpa/", "netinet/", "net/",
    "dlfcn.h", "spawn.h", "pwd.h", "grp.h", "dirent.h", "termios.h", "signal.h", "syslog.h",
    "sched.h", "semaphore.h", "glob.h", "fnmatch.h", "libgen.h", "ifaddrs.h", "strings.h",
    "utime.h", "wordexp.h", "langinfo.h", "execinfo.h", "malloc.h", "endian.h", "byteswap.h",
    "linux/",
    // Windows
    "windows.h", "winsock2.h", "ws2tcpip.h", "mswsock.h", "iphlpapi.h", "shlobj.h", "shellapi.h",
    "shlwapi.h", "knownfolders.h", "objbase.h", "combaseapi.h", "wincrypt.h", "dpapi.h",
    "bcrypt.h", "winreg.h", "winbase.h", "winuser.h", "winerror.h", "ntstatus.h", "psapi.h",
    "tlhelp32.h", "userenv.h", "io.h", "direct.h", "process.h", "conio.h",
};

bool isSystemHeader(std::string_view header) {
  std::string lower(header);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view h : kSystemHeaders) {
    if (h.ends_with('/') ? lower.starts_with(h) : lower == h) return true;
  }
  return false;
}

// Some folder on the way to `file` is named `platform`: app/platform/, base/platform/, a
// platform folder of test support.
bool inPlatformFolder(std::string_view file) {
  for (std::size_t at = file.find("platform/"); at != std::string_view::npos;
       at = file.find("platform/", at + 1)) {
    if (at == 0 || file[at - 1] == '/') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> forbidden(std::string_view file, std::string_view header) {
  const std::string_view from = top(file);
  const std::string_view to = top(header);
  static constexpr std::array kOwn = {"base", "corvane", "app", "sim", "tests", "bench", "fuzz"};
  bool own = false;
  for (std::string_view f : kOwn) own = own || (to == f && header.size() > to.size());
  if (!own) return std::nullopt;

  auto why = [&](std::string_view rule) {
    return fmt::format("{} includes {}: {}", file, header, rule);
  };
  if (to == "tests" || to == "bench" || to == "fuzz") {
    if (from == "tests" || from == "bench" || from == "fuzz") return std::nullopt;
    return why("only tests, benchmarks and fuzz targets use the whole-program test support");
  }
  if (isTestSupport(header) && !isTestSupport(file) && from != "bench" && from != "fuzz" &&
      from != "tests") {
    return why("test support is for tests only");
  }
  if (from == "base" && to != "base") {
    return why("base knows nothing of the client, the program or the stand-in");
  }
  if (from == "corvane" && to != "base" && to != "corvane") {
    return why("the client library depends on base only");
  }
  if (from == "app") {
    if (to == "corvane" && !isClientFront(header)) {
      return why(
          "the program reaches the client only through corvane/client.h, service.h, log.h, "
          "types/ and the message records in proto/");
    }
    if (to == "sim" && !isTestSupport(file)) return why("the program never depends on the stand-in");
  }
  if (from == "sim" && to == "corvane" && !isSharedWithStandIn(header)) {
    return why(
        "the stand-in shares with the client only the service constants, the protobuf schemas "
        "and the Signal binding");
  }
  if (from == "sim" && to == "app") return why("the stand-in knows nothing of the program");
  // Tests and test support may assemble any floors; the floors bind what ships.
  if (!isTestSupport(file) && from == to && (from == "corvane" || from == "app")) {
    auto fault = from == "corvane" ? floorFault(file, header, kClientFloors, "client")
                                   : floorFault(file, header, kProgramFloors, "program");
    if (fault) return why(*fault);
  }
  return std::nullopt;
}

std::optional<std::string> forbiddenSystemHeader(std::string_view file, std::string_view header) {
  if (!isSystemHeader(header) || inPlatformFolder(file)) return std::nullopt;
  // The stand-in, the benchmarks and the fuzz targets are built and run on Linux only.
  const std::string_view from = top(file);
  if (from == "sim" || from == "bench" || from == "fuzz") return std::nullopt;
  return fmt::format(
      "{} includes <{}>: only a platform folder speaks to the operating system directly", file,
      header);
}

}  // namespace velkor::layering

#include "tests/layering.h"

#include <array>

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
  return std::nullopt;
}

}  // namespace velkor::layering

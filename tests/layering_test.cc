// The folder rule, checked over every source file of the tree, and the rule itself on a table of
// includes so that a check that lets everything pass cannot go unnoticed.
#include "tests/layering.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::layering {
namespace {

namespace fs = std::filesystem;

// The rule works on the two path strings alone and opens nothing, so a row may name a file that
// does not exist.
TEST(Layering, RuleTable) {
  struct Case {
    const char* file;
    const char* header;
    bool allowed;
  };
  const Case cases[] = {
      {"base/files.cc", "base/error.h", true},
      {"base/files.cc", "corvane/types/jid.h", false},
      {"base/files.cc", "app/core/state.h", false},
      {"base/chan.h", "sim/gemini_sim.h", false},
      {"base/files_test.cc", "base/testing/temp_dir.h", true},
      {"base/files.cc", "base/testing/temp_dir.h", false},
      {"corvane/store/device.cc", "corvane/signal/signal.h", true},
      {"corvane/store/device.cc", "base/error.h", true},
      {"corvane/store/device.cc", "app/core/state.h", false},
      {"corvane/store/device.cc", "sim/wa/stanza.h", false},
      {"corvane/store/device.cc", "corvane/testing/device_dir.h", false},
      {"corvane/store/device_test.cc", "corvane/testing/device_dir.h", true},
      {"app/whatsapp/wa.cc", "corvane/client.h", true},
      {"app/whatsapp/wa.cc", "corvane/service.h", true},
      {"app/whatsapp/wa.cc", "corvane/types/jid.h", true},
      {"app/whatsapp/wa.cc", "corvane/proto/e2e.pb.h", true},
      {"app/whatsapp/wa.cc", "corvane/store/device.h", false},
      {"app/whatsapp/wa.cc", "corvane/socket/frame_socket.h", false},
      {"app/assistant/agent.cc", "sim/gemini_sim.h", false},
      {"app/assistant/agent_test.cc", "sim/gemini_sim.h", true},
      {"app/testing/api_fixture.h", "sim/gemini_sim.h", true},
      {"app/core/state.cc", "tests/program.h", false},
      {"sim/wa/wa_server.cc", "corvane/service.h", true},
      {"sim/wa/wa_server.cc", "corvane/proto/handshake.pb.h", true},
      {"sim/wa/wa_server.cc", "corvane/signal/signal.h", true},
      {"sim/wa/wa_server.cc", "corvane/socket/noise_handshake.h", false},
      {"sim/wa/wa_server.cc", "corvane/util/gcmutil.h", false},
      {"sim/wa/stanza.cc", "corvane/binary/decoder.h", false},
      {"sim/wa/socket_integration_test.cc", "corvane/socket/frame_socket.h", false},
      {"tests/socket_integration_test.cc", "corvane/socket/frame_socket.h", true},
      {"sim/gemini_sim.cc", "app/assistant/gemini.h", false},
      {"tests/api_test.cc", "sim/gemini_sim.h", true},
      {"bench/agent_bench.cc", "app/testing/fake_inbox.h", true},
      {"app/core/state.cc", "nlohmann/json.hpp", true},
      {"base/files.cc", "basement/x.h", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!forbidden(c.file, c.header).has_value(), c.allowed)
        << c.file << " -> " << c.header;
  }
}

// Every quoted include of every source file in the tree.
TEST(Layering, TreeFollowsTheRule) {
  const fs::path root = VELKOR_SOURCE_DIR;
  // Group 1 is the path between the quotes. Includes in angle brackets do not match, nor does an
  // include behind //, because only blanks may come before the #.
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  int files = 0;
  std::vector<std::string> faults;
  // These are the folders forbidden() counts as the project's own. A new top folder has to be
  // added in both places, or its files go unread and includes of it pass as foreign.
  for (const char* folder : {"base", "corvane", "app", "sim", "tests", "bench", "fuzz"}) {
    // Iterating over a folder that does not exist would throw.
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      // forbidden() takes the first folder up to the first slash, so the path must start at the
      // root: an absolute one would give an empty folder name and slip past the rules for base,
      // corvane, app and sim.
      const std::string file = entry.path().lexically_relative(root).generic_string();
      std::ifstream in(entry.path());
      ++files;
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        if (auto why = forbidden(file, m[1].str())) faults.push_back(*why);
      }
    }
  }
  // With a wrong root every folder is skipped and no fault is found, so without this count the
  // test would pass having read nothing.
  EXPECT_GT(files, 100) << "the source tree was not found at " << root;
  // One failure per include, so a single run lists them all.
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace velkor::layering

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
      // The program's floors.
      {"app/core/core.cc", "app/assistant/prompt.h", false},
      {"app/core/core.cc", "app/platform/paths.h", true},
      {"app/core/state.cc", "app/app.h", false},
      {"app/platform/linux/start.cc", "app/core/proclog.h", false},
      {"app/platform/linux/window.cc", "app/core/version.h", true},
      {"app/platform/linux/window.cc", "app/platform/linux/session.h", true},
      {"app/platform/linux/paths.cc", "app/platform/paths.h", true},
      {"app/campaign/recipients.cc", "app/assistant/prompt.h", false},
      {"app/assistant/agent.cc", "app/whatsapp/wa.h", false},
      {"app/whatsapp/wa.h", "app/campaign/sender.h", true},
      {"app/whatsapp/wa.cc", "app/http/routes.h", false},
      {"app/app.h", "app/whatsapp/wa.h", true},
      {"app/app.h", "app/http/routes.h", false},
      {"app/http/routes.cc", "app/app.h", true},
      {"app/main.cc", "app/http/routes.h", true},
      {"app/http/routes.cc", "app/start.h", false},
      {"app/update/updater.cc", "app/core/core.h", true},
      {"app/update/updater.cc", "app/app.h", false},
      {"app/update/updater.cc", "app/assistant/agent.h", false},
      {"app/core/saved_files_test.cc", "app/campaign/runner.h", true},
      {"app/testing/api_fixture.h", "app/http/routes.h", true},
      // The client's floors.
      {"corvane/message/send.cc", "corvane/prekeys/prekeys.h", true},
      {"corvane/prekeys/prekeys.cc", "corvane/message/send.h", false},
      {"corvane/media/media.cc", "corvane/pair/pairing.h", false},
      {"corvane/binary/decoder.cc", "corvane/binary/token/token.h", true},
      {"corvane/binary/token/dictionaries.cc", "corvane/binary/node.h", false},
      {"corvane/store/sqlstore/container.cc", "corvane/store/device.h", true},
      {"corvane/store/device.cc", "corvane/store/sqlstore/container.h", false},
      {"corvane/types/jid.h", "corvane/service.h", true},
      {"corvane/service.h", "corvane/types/jid.h", false},
      {"corvane/signal/signal.h", "corvane/socket/noise_socket.h", false},
      {"corvane/request/requester.h", "corvane/types/jid.h", false},
      {"corvane/media/media.h", "corvane/request/requester.h", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!forbidden(c.file, c.header).has_value(), c.allowed)
        << c.file << " -> " << c.header;
  }
}

TEST(Layering, SystemHeaderTable) {
  struct Case {
    const char* file;
    const char* header;
    bool allowed;
  };
  const Case cases[] = {
      {"base/files.cc", "unistd.h", false},
      {"base/platform/posix/files.cc", "unistd.h", true},
      {"base/platformer/files.cc", "unistd.h", false},
      {"app/core/platform.cc", "unistd.h", false},
      {"app/core/seal.cc", "sys/stat.h", false},
      {"app/platform/linux/dialog.cc", "sys/wait.h", true},
      {"base/testing/platform/socket.cc", "sys/socket.h", true},
      {"corvane/socket/frame_socket_test.cc", "arpa/inet.h", false},
      {"tests/program.cc", "spawn.h", false},
      {"app/whatsapp/wa.cc", "windows.h", false},
      {"app/whatsapp/wa.cc", "Windows.h", false},
      {"app/platform/windows/window.cc", "windows.h", true},
      {"app/main.cc", "signal.h", false},
      {"app/main.cc", "csignal", true},
      {"base/time.cc", "ctime", true},
      {"corvane/signal/library.h", "signal/signal_protocol.h", true},
      {"corvane/socket/frame_socket.cc", "boost/asio/ip/tcp.hpp", true},
      {"sim/demo_program.cc", "sys/prctl.h", true},
      {"bench/siege_bench.cc", "netinet/tcp.h", true},
      {"fuzz/decoder_fuzz.cc", "unistd.h", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!forbiddenSystemHeader(c.file, c.header).has_value(), c.allowed)
        << c.file << " -> <" << c.header << ">";
  }
}

// Every include of every source file in the tree.
TEST(Layering, TreeFollowsTheRule) {
  const fs::path root = VELKOR_SOURCE_DIR;
  const std::regex include(R"re(^\s*#\s*include\s*(["<])([^">]+)[">])re");
  int files = 0;
  std::vector<std::string> faults;
  for (const char* folder : {"base", "corvane", "app", "sim", "tests", "bench", "fuzz"}) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      const std::string file = entry.path().lexically_relative(root).generic_string();
      std::ifstream in(entry.path());
      ++files;
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const bool system = m[1] == "<";
        const std::string header = m[2].str();
        auto why = system ? forbiddenSystemHeader(file, header) : forbidden(file, header);
        if (why) faults.push_back(*why);
      }
    }
  }
  EXPECT_GT(files, 100) << "the source tree was not found at " << root;
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace velkor::layering

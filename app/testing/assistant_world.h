// The assistant as its tests and benchmark start from it: a core in a temporary folder, the
// Gemini stand-in, an in-memory inbox on a fake clock, the assistant on with a sealed key, a
// model, a store name and a floor an hour back. Tests only.
#pragma once

#include <memory>

#include "app/assistant/agent.h"
#include "app/core/core.h"
#include "app/core/seal.h"
#include "app/testing/fake_inbox.h"
#include "base/error.h"
#include "base/testing/fake_clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "sim/gemini_sim.h"

namespace velkor::testing {

struct AssistantWorld {
  // Starts the stand-in and opens the core in <tmp>/data; the sealing key lives in <tmp>/config.
  base::Status open() {
    env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    if (!gemini.start()) return base::Failf("the Gemini stand-in did not start");
    auto created = Core::Open(tmp.path() / "data", clock);
    if (!created) return base::Fail(created.error());
    core = std::move(*created);
    assistant = std::make_unique<Assistant>(*core, inbox, gemini.base());
    auto key = seal("test-key");
    if (!key) return base::Fail(key.error());
    Core::Locked locked(*core);
    locked.cfg().Enabled = true;
    locked.cfg().GeminiKeySealed = *key;
    locked.cfg().Model = "gemini-3.6-flash";
    locked.cfg().Store.Name = "Shop";
    locked.state().Floor = clock.now().add(-std::chrono::hours(1));
    return {};
  }

  void tick() { assistant->tick(base::Context::Background()); }

  base::testing::TempDir tmp;
  base::testing::ScopedEnv env;
  base::testing::FakeClock clock{*base::Time::Parse("2026-03-05T10:00:00Z")};
  sim::GeminiSim gemini;
  FakeInbox inbox{clock};
  std::unique_ptr<Core> core;
  std::unique_ptr<Assistant> assistant;
};

}  // namespace velkor::testing

// The loop shapes behind Assistant::agentLoop and App::awakeLoop, with their intervals as parameters
// so they can be exercised quickly.
#pragma once

#include <chrono>
#include <functional>

#include "app/platform/keep_awake.h"
#include "base/chan.h"
#include "base/context.h"

namespace velkor {

inline constexpr auto kAgentInterval = std::chrono::seconds(3);
inline constexpr auto kAwakeInterval = std::chrono::seconds(30);

// What a pass returns when no pass is due before the next tick or signal.
inline constexpr base::Duration kNoPassDue = base::Duration::max();

// Runs `pass` at once, then again at every tick of `interval`, whenever `wake` holds a signal,
// and when the time a pass returned (how soon the next one is due) has run out, until `ctx`
// ends. Passes never overlap; wake-ups and ticks that arrive during a pass cause at most one
// further pass.
void runTicking(const base::Context& ctx, base::Chan<bool>& wake, base::Duration interval,
                const std::function<base::Duration()>& pass);

// Every interval, holds or releases the keep-awake request by `enabled()`; releases it when
// `ctx` ends. `onUnavailable` runs once, the first time the system does not grant the request.
void runKeepAwake(const base::Context& ctx, KeepAwake& keeper, base::Duration interval,
                  const std::function<bool()>& enabled,
                  const std::function<void()>& onUnavailable = {});

}  // namespace velkor

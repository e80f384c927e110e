// The assistant loop and the keep-awake loop.
#include "app/core/loops.h"

#include <algorithm>
#include <optional>

namespace velkor {

void runTicking(const base::Context& ctx, base::Chan<bool>& wake, base::Duration interval,
                const std::function<base::Duration()>& pass) {
  using clock = std::chrono::steady_clock;
  auto nextTick = clock::now() + interval;
  for (;;) {
    const base::Duration soon = pass();
    // A pass due sooner than the tick runs when it is due; the tick keeps its own pace.
    std::optional<clock::time_point> due;
    if (soon != kNoPassDue) due = clock::now() + std::max(soon, base::Duration::zero());
    // Like a ticker with a one-slot channel: ticks missed during a long pass collapse into one.
    for (;;) {
      auto now = clock::now();
      if (now >= nextTick) {
        while (nextTick <= now) nextTick += interval;
        break;
      }
      if (due && now >= *due) break;
      auto until = due ? std::min(nextTick, *due) : nextTick;
      int which = base::select({ctx.waitable(), &wake},
                               std::chrono::duration_cast<base::Duration>(until - now));
      if (which == 0) return;
      if (which == 1) {
        wake.try_recv();
        break;
      }
    }
    if (ctx.done()) return;
  }
}

void runKeepAwake(const base::Context& ctx, KeepAwake& keeper, base::Duration interval,
                  const std::function<bool()>& enabled,
                  const std::function<void()>& onUnavailable) {
  bool told = false;
  for (;;) {
    bool on = enabled();
    if (!keeper.set(on) && on && !told) {
      told = true;
      if (onUnavailable) onUnavailable();
    }
    if (ctx.wait(interval)) break;
  }
  keeper.set(false);
}

}  // namespace velkor

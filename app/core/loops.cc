// The assistant loop and the keep-awake loop.
#include "app/core/loops.h"


namespace velkor {

void runTicking(const base::Context& ctx, base::Chan<bool>& wake, base::Duration interval,
                const std::function<void()>& pass) {
  using clock = std::chrono::steady_clock;
  auto nextTick = clock::now() + interval;
  for (;;) {
    pass();
    // Like a ticker with a one-slot channel: ticks missed during a long pass collapse into one.
    for (;;) {
      auto now = clock::now();
      if (now >= nextTick) {
        while (nextTick <= now) nextTick += interval;
        break;
      }
      int which = base::select({ctx.waitable(), &wake},
                               std::chrono::duration_cast<base::Duration>(nextTick - now));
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
                  const std::function<bool()>& enabled) {
  for (;;) {
    keeper.set(enabled());
    if (ctx.wait(interval)) break;
  }
  keeper.set(false);
}

}  // namespace velkor

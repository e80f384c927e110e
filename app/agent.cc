// The assistant's pass over the inbox.
#include "app/app.h"

namespace velkor {

void App::tick(const base::Context&) {
  std::lock_guard lock(mu);
  if (!cfg.Enabled) return;
  // Answering customers arrives with the conversation agent; until then a pass has no work.
}

}  // namespace velkor

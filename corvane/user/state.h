// The manager's in-memory state, shared by its source files. Internal.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "corvane/types/jid.h"
#include "corvane/user/users.h"

namespace corvane::user {

struct Manager::State {
  // Device lists by account (without device part). Held across usync queries of
  // GetUserDevices, and by device-list notifications while they edit a list.
  base::Mutex devicesMu;
  std::map<JID, std::vector<JID>> devices GUARDED_BY(devicesMu);

  // When this client last issued a trusted-contact token to each account, and when entries
  // older than the cutoff were last cleared out.
  base::Mutex issuedMu;
  std::map<JID, base::Time> issued GUARDED_BY(issuedMu);
  base::Time lastIssuedCleanup GUARDED_BY(issuedMu);

  // The once-a-day deletion of expired stored tokens: taken without waiting (a deletion under
  // way makes others skip, not queue) and released by the task that deletes, hence a flag
  // rather than a mutex. lastExpiry (Unix seconds) is touched only by the holder.
  std::atomic<bool> expiring{false};
  std::atomic<std::int64_t> lastExpiry{0};
};

}  // namespace corvane::user

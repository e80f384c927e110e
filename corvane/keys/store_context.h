// The context every store operation takes (the Signal binding's store callbacks included): the
// caller's cancellation context plus what one operation may attach to it — the session cache of
// one send (WithCachedSessions) and the open database transaction of one decryption
// (DoDecryptionTxn). A plain base::Context converts to it implicitly, so callers that attach
// nothing just pass their context.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/mutex.h"

namespace corvane {

// One prefetched or changed session of the session cache. An empty Record means "no session"
// (a fresh record is made by the Signal implementation when it loads it).
struct CachedSession {
  base::Bytes Record;
  bool Dirty = false;
  bool Found = false;
};

// The session cache of one operation: a map address text -> entry, safe for concurrent use.
class SessionCache {
 public:
  std::optional<CachedSession> get(const std::string& address) const {
    base::MutexLock lock(mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& address, CachedSession entry) {
    base::MutexLock lock(mu_);
    entries_[address] = std::move(entry);
  }
  // Takes every entry out, leaving the cache empty.
  std::map<std::string, CachedSession> drain() {
    base::MutexLock lock(mu_);
    return std::exchange(entries_, {});
  }
  std::size_t size() const {
    base::MutexLock lock(mu_);
    return entries_.size();
  }

 private:
  mutable base::Mutex mu_;
  std::map<std::string, CachedSession> entries_ GUARDED_BY(mu_);
};

namespace sqlstore {
class Tx;
}

struct StoreContext {
  StoreContext(const base::Context& c) : ctx(c) {}  // NOLINT: implicit on purpose
  StoreContext(base::Context c, std::shared_ptr<SessionCache> s, std::shared_ptr<sqlstore::Tx> t)
      : ctx(std::move(c)), sessions(std::move(s)), tx(std::move(t)) {}

  base::Context ctx;
  std::shared_ptr<SessionCache> sessions;  // null: no session cache
  std::shared_ptr<sqlstore::Tx> tx;        // null: no open transaction
};

}  // namespace corvane

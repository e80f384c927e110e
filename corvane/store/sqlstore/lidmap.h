// The LID map: which hidden-user identifier (LID) belongs to which phone number. One table
// shared by every device of the container, with two in-memory caches (phone number -> LID and
// LID -> phone number, both by user part) under one read-write lock. A lookup that misses asks
// the database once and caches the answer both ways, including "no mapping". The caches hold
// only what the database committed: changes and answers read inside a transaction reach them
// when it commits, and never when it rolls back.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "corvane/log.h"
#include "corvane/store/store.h"

namespace corvane::sqlstore {

class DB;

class LIDMap final : public LIDStore {
 public:
  LIDMap(std::shared_ptr<DB> db, std::shared_ptr<Logger> log);

  base::Result<JID> GetLIDForPN(const StoreContext& ctx, const JID& pn) override;
  base::Result<std::map<JID, JID>> GetManyLIDsForPNs(const StoreContext& ctx,
                                                     const std::vector<JID>& pns) override;
  base::Result<JID> GetPNForLID(const StoreContext& ctx, const JID& lid) override;
  base::Status PutLIDMapping(const StoreContext& ctx, const JID& lid, const JID& pn) override;
  base::Status PutManyLIDMappings(const StoreContext& ctx,
                                  const std::vector<LIDMapping>& mappings) override;

  // How many lookups went to the database (for tests of the cache).
  std::int64_t databaseLookups() const { return lookups_.load(); }

 private:
  // Which side of the mapping a lookup starts from.
  enum class From { kPN, kLID };
  // Looks `user` up in the cache of its side, else in the database, caching the answer both
  // ways once it is known to be committed.
  base::Result<std::string> lookup(const StoreContext& ctx, const std::string& user, From from);
  // Inserts one pair; inside a transaction.
  base::Status putRow(const StoreContext& ctx, const std::string& lid, const std::string& pn);
  // Puts the pairs (lid, pn) in one transaction and repairs the caches once it commits.
  base::Status putAll(const StoreContext& ctx,
                      const std::vector<std::pair<std::string, std::string>>& pairs);
  // After the commit of the write numbered `seq`: caches the pairs when no later write was
  // applied yet, else forgets what the caches hold for them (the later one may have changed
  // them, and the database then answers the next lookup).
  void applyWrite(std::uint64_t seq, const std::vector<std::pair<std::string, std::string>>& pairs);
  void cacheLocked(const std::string& lid, const std::string& pn);
  void forgetLocked(const std::string& lid, const std::string& pn);

  std::shared_ptr<DB> db_;
  std::shared_ptr<Logger> log_;
  // Guards the caches only: never held across a database call, so a lookup made inside a
  // transaction never waits for a writer that waits for that transaction's write lock.
  std::shared_mutex mu_;
  std::map<std::string, std::string> pnToLID_;  // guarded by mu_; "" = known to be absent
  std::map<std::string, std::string> lidToPN_;  // guarded by mu_; "" = known to be absent
  // Bumped by every applied write; a lookup caches its answer only if none came in between.
  std::uint64_t version_ = 0;  // guarded by mu_
  // Writes are numbered while they hold the database's write lock, hence in commit order; the
  // highest number applied to the caches so far.
  std::atomic<std::uint64_t> writeSeq_{0};
  std::uint64_t appliedSeq_ = 0;  // guarded by mu_
  std::atomic<std::int64_t> lookups_{0};
};

}  // namespace corvane::sqlstore

// The LID map: which hidden-user identifier (LID) belongs to which phone number. One table
// shared by every device of the container, with two in-memory caches (phone number -> LID and
// LID -> phone number, both by user part) under one read-write lock. A lookup that misses asks
// the database once and caches the answer both ways, including "no mapping".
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
  // ways.
  base::Result<std::string> lookup(const StoreContext& ctx, const std::string& user, From from);
  // Inserts one pair; REQUIRES: mu_ held exclusively, inside a transaction.
  base::Status putLocked(const StoreContext& ctx, const std::string& lid, const std::string& pn);
  void cacheLocked(const std::string& lid, const std::string& pn);

  std::shared_ptr<DB> db_;
  std::shared_ptr<Logger> log_;
  std::shared_mutex mu_;
  std::map<std::string, std::string> pnToLID_;  // guarded by mu_; "" = known to be absent
  std::map<std::string, std::string> lidToPN_;  // guarded by mu_; "" = known to be absent
  std::atomic<std::int64_t> lookups_{0};
};

}  // namespace corvane::sqlstore

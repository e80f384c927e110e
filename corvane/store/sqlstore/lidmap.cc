/*
 * Translates between phone numbers and LIDs, answering from two in-memory maps and falling back to
 * the table corvane_lid_map. A read notes version_ under the shared lock, queries with no lock
 * held, and stores its answer in an AfterCommit hook if version_ has not moved. A write changes
 * its rows in one transaction in putAll and leaves the maps to applyWrite after the commit. The
 * hooks take mu_ exclusively and can run at once on the calling thread, so mu_ must be released
 * before AfterCommit is called.
 */
#include "corvane/store/sqlstore/lidmap.h"

#include <mutex>
#include <set>

#include "corvane/service.h"
#include "corvane/store/sqlstore/db.h"

namespace corvane::sqlstore {

LIDMap::LIDMap(std::shared_ptr<DB> db, std::shared_ptr<Logger> log)
    : db_(std::move(db)), log_(std::move(log)) {}

// Returns the user part on the other side, or an empty string when there is no mapping. A failed
// query is returned as an error and caches nothing, so it is not mistaken for absence.
base::Result<std::string> LIDMap::lookup(const StoreContext& ctx, const std::string& user,
                                         From from) {
  const bool byPN = from == From::kPN;
  std::uint64_t seen = 0;
  {
    std::shared_lock lock(mu_);
    const auto& cache = byPN ? pnToLID_ : lidToPN_;
    if (auto it = cache.find(user); it != cache.end()) return it->second;
    // Read under the same lock as the miss: a write applied during the query then makes the two
    // numbers differ.
    seen = version_;
  }
  std::string answer;
  ++lookups_;
  auto st = db_->Query(ctx,
                       byPN ? "SELECT lid FROM corvane_lid_map WHERE pn=?"
                            : "SELECT pn FROM corvane_lid_map WHERE lid=?",
                       {user}, [&](const Row& row) -> base::Status {
                         answer = row.text(0);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  // Inside a transaction, hooks run in the order they were added. A put followed by a lookup bumps
  // version_ first, so the lookup's answer is returned but not cached; a lookup followed by a put
  // caches the old answer, which applyWrite then replaces.
  db_->AfterCommit(ctx, [this, user, answer, byPN, seen] {
    std::unique_lock lock(mu_);
    if (version_ != seen) return;  // a write came in between; the answer may be stale
    auto& cache = byPN ? pnToLID_ : lidToPN_;
    auto& reverse = byPN ? lidToPN_ : pnToLID_;
    cache.emplace(user, answer);
    if (!answer.empty()) reverse.emplace(answer, user);
  });
  return answer;
}

// An unknown number gives a zero JID and no error. The map knows only user parts, so the asking
// device is copied over: with 111 mapped to 900, device 7 of 111 gives device 7 of 900.
base::Result<JID> LIDMap::GetLIDForPN(const StoreContext& ctx, const JID& pn) {
  if (pn.Server != DefaultUserServer) {
    return base::Failf("invalid GetLIDForPN call with non-PN JID {}", pn.String());
  }
  auto lid = lookup(ctx, pn.User, From::kPN);
  if (!lid) return base::Fail(lid.error());
  if (lid->empty()) return JID{};
  JID out = NewJID(*lid, HiddenUserServer);
  out.Device = pn.Device;
  return out;
}

base::Result<JID> LIDMap::GetPNForLID(const StoreContext& ctx, const JID& lid) {
  if (lid.Server != HiddenUserServer) {
    return base::Failf("invalid GetPNForLID call with non-LID JID {}", lid.String());
  }
  auto pn = lookup(ctx, lid.User, From::kLID);
  if (!pn) return base::Fail(pn.error());
  if (pn->empty()) return JID{};
  JID out = NewJID(*pn, DefaultUserServer);
  out.Device = lid.Device;
  return out;
}

// Numbers without a mapping, and JIDs of another server, are left out of the result instead of
// failing the call. Devices of one user share a single entry in missing, yet each gets its own
// entry in the result.
base::Result<std::map<JID, JID>> LIDMap::GetManyLIDsForPNs(const StoreContext& ctx,
                                                           const std::vector<JID>& pns) {
  std::map<JID, JID> out;
  std::set<std::string> missing;
  auto answer = [&](const JID& pn, const std::string& lid) {
    if (lid.empty()) return;
    JID l = NewJID(lid, HiddenUserServer);
    l.Device = pn.Device;
    out[pn] = l;
  };
  std::uint64_t seen = 0;
  {
    std::shared_lock lock(mu_);
    for (const JID& pn : pns) {
      if (pn.Server != DefaultUserServer) continue;
      if (auto it = pnToLID_.find(pn.User); it != pnToLID_.end()) {
        answer(pn, it->second);
      } else {
        missing.insert(pn.User);
      }
    }
    seen = version_;
  }
  if (missing.empty()) return out;

  std::vector<std::string> users(missing.begin(), missing.end());
  std::map<std::string, std::string> found;  // pn -> lid
  constexpr std::size_t kChunk = 500;
  // Each user takes one bound parameter, and SQLite limits those per statement. 1200 missing users
  // make three queries of 500, 500 and 200. The Args point into users, which must stay unchanged
  // until Query returns.
  for (std::size_t at = 0; at < users.size(); at += kChunk) {
    std::size_t n = std::min(kChunk, users.size() - at);
    Args args;
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(users[at + i]);
    ++lookups_;
    auto st = db_->Query(
        ctx, "SELECT lid, pn FROM corvane_lid_map WHERE pn IN (" + placeholders(n) + ")", args,
        [&](const Row& row) -> base::Status {
          found[row.text(1)] = row.text(0);
          return {};
        });
    if (!st) return base::Fail(st.error());
  }
  for (const JID& pn : pns) {
    if (pn.Server != DefaultUserServer || !missing.contains(pn.User)) continue;
    if (auto it = found.find(pn.User); it != found.end()) answer(pn, it->second);
  }
  // Users without a row are cached as "", so their absence is not asked again. The moves come last
  // because the loop above still reads found.
  db_->AfterCommit(ctx, [this, users = std::move(users), found = std::move(found), seen] {
    std::unique_lock lock(mu_);
    if (version_ != seen) return;
    for (const auto& user : users) {
      auto it = found.find(user);
      pnToLID_.emplace(user, it == found.end() ? std::string() : it->second);
      if (it != found.end()) lidToPN_.emplace(it->second, user);
    }
  });
  return out;
}

// Needs mu_ held exclusively. With 900=111 cached, caching 901=111 drops the reverse entry of 900,
// which would otherwise still answer 111.
void LIDMap::cacheLocked(const std::string& lid, const std::string& pn) {
  // Stale reverse entries: the LID this number had before, the number this LID had before.
  if (auto it = pnToLID_.find(pn); it != pnToLID_.end() && !it->second.empty() &&
                                   it->second != lid) {
    lidToPN_.erase(it->second);
  }
  if (auto it = lidToPN_.find(lid); it != lidToPN_.end() && !it->second.empty() &&
                                    it->second != pn) {
    pnToLID_.erase(it->second);
  }
  pnToLID_[pn] = lid;
  lidToPN_[lid] = pn;
}

// Needs mu_ held exclusively. Drops both entries and their partners, since a partner left behind
// would keep answering with half of a forgotten pair.
void LIDMap::forgetLocked(const std::string& lid, const std::string& pn) {
  if (auto it = pnToLID_.find(pn); it != pnToLID_.end()) {
    if (!it->second.empty()) lidToPN_.erase(it->second);
    pnToLID_.erase(it);
  }
  if (auto it = lidToPN_.find(lid); it != lidToPN_.end()) {
    if (!it->second.empty()) pnToLID_.erase(it->second);
    lidToPN_.erase(it);
  }
}

void LIDMap::applyWrite(std::uint64_t seq,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::unique_lock lock(mu_);
  ++version_;
  // Hooks of different threads can run out of commit order. If write 2 (901=111) is applied before
  // write 1 (900=111), write 1 is no longer the latest and only forgets 111, 900 and 901; the next
  // lookup reads 901 from the table.
  const bool latest = seq > appliedSeq_;
  if (latest) appliedSeq_ = seq;
  for (const auto& [lid, pn] : pairs) {
    if (latest) {
      cacheLocked(lid, pn);
    } else {
      forgetLocked(lid, pn);
    }
  }
}

// The delete removes the number's row under another LID, which the upsert cannot see because it
// conflicts on lid alone. The upsert then inserts the LID or moves it to the new number, leaving
// an unchanged row untouched.
base::Status LIDMap::putRow(const StoreContext& ctx, const std::string& lid,
                            const std::string& pn) {
  auto del = db_->Exec(ctx, "DELETE FROM corvane_lid_map WHERE pn=? AND lid<>?", {pn, lid});
  if (!del) return base::Fail(del.error());
  auto ins = db_->Exec(ctx,
                       "INSERT INTO corvane_lid_map (lid, pn) VALUES (?, ?) "
                       "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn "
                       "WHERE corvane_lid_map.pn<>excluded.pn",
                       {lid, pn});
  if (!ins) return base::Fail(ins.error());
  return {};
}

// Pairs must not be empty: the statements in putRow take the write lock that the numbering relies
// on.
base::Status LIDMap::putAll(const StoreContext& ctx,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::uint64_t seq = 0;
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (const auto& [lid, pn] : pairs) {
      if (auto s = putRow(tx, lid, pn); !s) return s;
    }
    seq = ++writeSeq_;  // the write lock is held: numbers follow the commit order
    return {};
  });
  if (!st) return st;
  db_->AfterCommit(ctx, [this, seq, pairs] { applyWrite(seq, pairs); });
  return {};
}

base::Status LIDMap::PutLIDMapping(const StoreContext& ctx, const JID& lid, const JID& pn) {
  if (lid.Server != HiddenUserServer || pn.Server != DefaultUserServer) {
    return base::Failf("invalid PutLIDMapping call {}/{}", lid.String(), pn.String());
  }
  {
    // A pair already cached skips the write transaction. The block ends the shared lock before
    // putAll, whose hook may lock mu_ exclusively on this thread.
    std::shared_lock lock(mu_);
    if (auto it = pnToLID_.find(pn.User); it != pnToLID_.end() && it->second == lid.User) {
      return {};
    }
  }
  return putAll(ctx, {{lid.User, pn.User}});
}

// Unlike PutLIDMapping, an entry with a wrong server is logged and skipped, so the rest of the
// batch is still stored.
base::Status LIDMap::PutManyLIDMappings(const StoreContext& ctx,
                                        const std::vector<LIDMapping>& mappings) {
  std::vector<std::pair<std::string, std::string>> todo;  // (lid, pn)
  std::set<std::pair<std::string, std::string>> seen;
  {
    std::shared_lock lock(mu_);
    for (const auto& m : mappings) {
      if (m.LID.Server != HiddenUserServer || m.PN.Server != DefaultUserServer) {
        log_->Warnf("Ignoring invalid entry in PutManyLIDMappings (entry_lid: {}, entry_pn: {})",
                    m.LID.String(), m.PN.String());
        continue;
      }
      if (auto it = pnToLID_.find(m.PN.User); it != pnToLID_.end() && it->second == m.LID.User) {
        continue;
      }
      if (!seen.insert({m.LID.User, m.PN.User}).second) continue;
      todo.emplace_back(m.LID.User, m.PN.User);
    }
  }
  if (todo.empty()) return {};
  return putAll(ctx, todo);
}

}  // namespace corvane::sqlstore

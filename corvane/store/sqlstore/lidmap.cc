#include "corvane/store/sqlstore/lidmap.h"

#include <mutex>
#include <set>

#include "corvane/service.h"
#include "corvane/store/sqlstore/db.h"

namespace corvane::sqlstore {

LIDMap::LIDMap(std::shared_ptr<DB> db, std::shared_ptr<Logger> log)
    : db_(std::move(db)), log_(std::move(log)) {}

base::Result<std::string> LIDMap::lookup(const StoreContext& ctx, const std::string& user,
                                         From from) {
  const bool byPN = from == From::kPN;
  auto& cache = byPN ? pnToLID_ : lidToPN_;
  {
    std::shared_lock lock(mu_);
    if (auto it = cache.find(user); it != cache.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  if (auto it = cache.find(user); it != cache.end()) return it->second;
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
  cache[user] = answer;
  if (!answer.empty()) {
    if (byPN) {
      lidToPN_[answer] = user;
    } else {
      pnToLID_[answer] = user;
    }
  }
  return answer;
}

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
  }
  if (missing.empty()) return out;

  std::unique_lock lock(mu_);
  std::vector<std::string> users(missing.begin(), missing.end());
  std::map<std::string, std::string> found;
  constexpr std::size_t kChunk = 500;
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
  for (const auto& user : users) {
    auto it = found.find(user);
    if (it == found.end()) {
      pnToLID_[user] = "";
    } else {
      pnToLID_[user] = it->second;
      lidToPN_[it->second] = user;
    }
  }
  for (const JID& pn : pns) {
    if (pn.Server != DefaultUserServer || !missing.contains(pn.User)) continue;
    answer(pn, pnToLID_[pn.User]);
  }
  return out;
}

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

base::Status LIDMap::putLocked(const StoreContext& ctx, const std::string& lid,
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

base::Status LIDMap::PutLIDMapping(const StoreContext& ctx, const JID& lid, const JID& pn) {
  if (lid.Server != HiddenUserServer || pn.Server != DefaultUserServer) {
    return base::Failf("invalid PutLIDMapping call {}/{}", lid.String(), pn.String());
  }
  std::unique_lock lock(mu_);
  if (auto it = pnToLID_.find(pn.User); it != pnToLID_.end() && it->second == lid.User) return {};
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) {
    return putLocked(tx, lid.User, pn.User);
  });
  if (!st) return st;
  cacheLocked(lid.User, pn.User);
  return {};
}

base::Status LIDMap::PutManyLIDMappings(const StoreContext& ctx,
                                        const std::vector<LIDMapping>& mappings) {
  std::unique_lock lock(mu_);
  std::vector<std::pair<std::string, std::string>> todo;  // (lid, pn)
  std::set<std::pair<std::string, std::string>> seen;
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
  if (todo.empty()) return {};
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (const auto& [lid, pn] : todo) {
      if (auto s = putLocked(tx, lid, pn); !s) return s;
    }
    return {};
  });
  if (!st) return st;
  for (const auto& [lid, pn] : todo) cacheLocked(lid, pn);
  return {};
}

}  // namespace corvane::sqlstore

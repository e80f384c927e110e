// The SQL store's app-state sync keys, collection versions and mutation MACs.
#include "corvane/store/sqlstore/sqlstore.h"

#include <algorithm>
#include <cstring>

#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/sqlstore_internal.h"

namespace corvane::sqlstore {

namespace {

// Rows per INSERT. Each row binds five values, so a full batch binds 2,000; databases cap the
// bound parameters of one statement, so a new column or a larger batch has to be weighed against
// that cap. 1,000 MACs go out as 400, 400 and 200.
constexpr std::size_t kMutationMACBatch = 400;

}  // namespace

// ---- app-state sync keys ----

base::Status SQLStore::PutAppStateSyncKey(const StoreContext& ctx, ByteSpan id,
                                          const AppStateSyncKey& key) {
  // The WHERE on the update lets only a strictly newer key replace the stored one. With timestamp
  // 100 stored, an incoming 100 or 90 changes nothing and is no error, while 101 replaces data,
  // timestamp and fingerprint together.
  return ok(db_->Exec(
      ctx,
      "INSERT INTO corvane_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (jid, key_id) DO UPDATE SET "
      "key_data=excluded.key_data, timestamp=excluded.timestamp, "
      "fingerprint=excluded.fingerprint "
      "WHERE excluded.timestamp > corvane_app_state_sync_keys.timestamp",
      {jid_, Blob{id}, Blob{key.Data}, key.Timestamp, Blob{key.Fingerprint}}));
}

base::Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const StoreContext& ctx,
                                                                          ByteSpan id) {
  // Stays empty when no row matches, so an unknown key id is a successful empty answer and only a
  // failed query is an error.
  std::optional<AppStateSyncKey> out;
  auto st = db_->Query(ctx,
                       "SELECT key_data, timestamp, fingerprint FROM corvane_app_state_sync_keys "
                       "WHERE jid=? AND key_id=?",
                       {jid_, Blob{id}}, [&](const Row& row) -> base::Status {
                         // The struct takes the fingerprint before the timestamp, hence the column
                         // order 0, 2, 1. Reordering the SELECT means changing these indexes too.
                         out = AppStateSyncKey{row.blob(0), row.blob(2), row.integer(1)};
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

// ---- app-state versions and mutation MACs ----

base::Status SQLStore::PutAppStateVersion(const StoreContext& ctx, const std::string& name,
                                          std::uint64_t version, const Hash128& hash) {
  // Overwrites whatever is stored, even with a lower version; there is no timestamp or version
  // guard as there is for sync keys. The version must not be 0, because GetAppStateVersion refuses
  // such a row. It is stored as a signed 64-bit integer and cast back when read.
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_app_state_version (jid, name, version, hash) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT (jid, name) DO UPDATE SET "
                      "version=excluded.version, hash=excluded.hash",
                      {jid_, name, static_cast<std::int64_t>(version), Blob{hash}}));
}

base::Result<AppStateVersion> SQLStore::GetAppStateVersion(const StoreContext& ctx,
                                                           const std::string& name) {
  // Returned as constructed when the collection has no row, which is not an error.
  AppStateVersion out;
  auto st = db_->Query(
      ctx, "SELECT version, hash FROM corvane_app_state_version WHERE jid=? AND name=?",
      {jid_, name}, [&](const Row& row) -> base::Status {
        base::Bytes hash = row.blob(1);
        // Checked before the memcpy below: a longer blob would write past the fixed-size hash, and
        // a shorter one would leave its tail unset.
        if (hash.size() != out.Hash.size()) return base::Fail(kErrIllegalLength);
        std::int64_t version = row.integer(0);
        if (version == 0) {
          return base::Failf("invalid saved app state version 0 for name {} (hash {})", name,
                             base::hexEncode(hash));
        }
        out.Version = static_cast<std::uint64_t>(version);
        std::memcpy(out.Hash.data(), hash.data(), hash.size());
        return {};
      });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status SQLStore::DeleteAppStateVersion(const StoreContext& ctx, const std::string& name) {
  return ok(db_->Exec(ctx, "DELETE FROM corvane_app_state_version WHERE jid=? AND name=?",
                      {jid_, name}));
}

base::Status SQLStore::PutAppStateMutationMACs(const StoreContext& ctx, const std::string& name,
                                               std::uint64_t version,
                                               const std::vector<AppStateMutationMAC>& macs) {
  if (macs.empty()) return {};
  auto v = static_cast<std::int64_t>(version);
  // One transaction spans all batches, so a failure in a later batch does not leave the earlier
  // ones stored. The statements run on `tx`, the context the transaction hands in, not on `ctx`.
  return db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (std::size_t at = 0; at < macs.size(); at += kMutationMACBatch) {
      std::size_t n = std::min(kMutationMACBatch, macs.size() - at);
      // A plain insert without ON CONFLICT, unlike the upserts above: a row that clashes with a
      // unique key is an error and fails the whole call.
      std::string sql =
          "INSERT INTO corvane_app_state_mutation_macs (jid, name, version, index_mac, value_mac) "
          "VALUES ";
      Args args;
      for (std::size_t i = 0; i < n; ++i) {
        // Placeholders and arguments grow in step, five per row and in column order; two rows give
        // two groups and ten arguments.
        sql += (i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)");
        const auto& m = macs[at + i];
        args.insert(args.end(), {jid_, name, v, Blob{m.IndexMAC}, Blob{m.ValueMAC}});
      }
      if (auto r = db_->Exec(tx, sql, args); !r) return base::Fail(r.error());
    }
    return {};
  });
}

base::Status SQLStore::DeleteAppStateMutationMACs(const StoreContext& ctx, const std::string& name,
                                                  const std::vector<base::Bytes>& indexMACs) {
  if (indexMACs.empty()) return {};
  return db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (std::size_t at = 0; at < indexMACs.size(); at += kInListChunk) {
      std::size_t n = std::min(kInListChunk, indexMACs.size() - at);
      // The device and collection name are bound first because their placeholders precede the IN
      // list. The last chunk may be shorter, so the list is sized by `n`, not by the chunk
      // constant. No version is named, so a MAC is removed at whatever versions it was stored.
      Args args{jid_, name};
      for (std::size_t i = 0; i < n; ++i) args.emplace_back(Blob{indexMACs[at + i]});
      auto r = db_->Exec(tx,
                         "DELETE FROM corvane_app_state_mutation_macs WHERE jid=? AND name=? AND "
                         "index_mac IN (" + placeholders(n) + ")",
                         args);
      if (!r) return base::Fail(r.error());
    }
    return {};
  });
}

base::Result<base::Bytes> SQLStore::GetAppStateMutationMAC(const StoreContext& ctx,
                                                           const std::string& name,
                                                           ByteSpan indexMAC) {
  // An index MAC can be stored under several versions, and the highest one answers: with rows at
  // versions 3 and 7, the value from 7 is returned. With no row the result is empty bytes and no
  // error.
  base::Bytes out;
  auto st = db_->Query(ctx,
                       "SELECT value_mac FROM corvane_app_state_mutation_macs "
                       "WHERE jid=? AND name=? AND index_mac=? ORDER BY version DESC LIMIT 1",
                       {jid_, name, Blob{indexMAC}}, [&](const Row& row) -> base::Status {
                         out = row.blob(0);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace corvane::sqlstore

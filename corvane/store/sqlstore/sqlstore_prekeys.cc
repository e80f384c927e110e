// The SQL store's one-time prekeys: generated in id order, marked once uploaded.
#include "corvane/store/sqlstore/sqlstore.h"

#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/sqlstore_internal.h"

namespace corvane::sqlstore {

namespace {

// Rebuilds a prekey from its stored private half. The table holds no public key, so it is derived
// again on each read.
base::Result<PreKey> preKeyFromRow(std::int64_t id, const base::Bytes& priv) {
  // Checked first so that a damaged row gives a length error and is not used to derive a key.
  if (priv.size() != keys::kKeySize) return base::Fail(kErrIllegalLength);
  auto kp = keys::NewKeyPairFromPrivateKey(priv);
  if (!kp) return base::Fail(kp.error());
  return PreKey{*kp, static_cast<std::uint32_t>(id), std::nullopt};
}

}  // namespace

// ---- prekeys ----

base::Result<std::uint32_t> SQLStore::nextPreKeyIDLocked(const StoreContext& ctx) {
  // Stays 1 for an account without prekeys: MAX over no rows still returns one row, holding NULL.
  // With ids up to 30 stored, the answer is 31. Uploaded keys count too, so their ids are not
  // handed out again while they are stored.
  std::int64_t next = 1;
  auto st = db_->Query(ctx, "SELECT MAX(key_id) FROM corvane_pre_keys WHERE jid=?", {jid_},
                       [&](const Row& row) -> base::Status {
                         if (!row.isNull(0)) next = row.integer(0) + 1;
                         return {};
                       });
  if (!st) return base::Fail(wrap(st.error(), "failed to query next prekey ID"));
  return static_cast<std::uint32_t>(next);
}

base::Result<PreKey> SQLStore::genPreKeyLocked(const StoreContext& ctx, std::uint32_t id,
                                               Uploaded uploaded) {
  auto kp = keys::NewKeyPair();
  if (!kp) return base::Fail(kp.error());
  // Saves the private half only, which is all preKeyFromRow needs. The caller must hold preKeyMu_
  // and pass the same transaction in which it read the next id.
  auto res = db_->Exec(ctx,
                       "INSERT INTO corvane_pre_keys (jid, key_id, key, uploaded) "
                       "VALUES (?, ?, ?, ?)",
                       {jid_, id, Blob{kp->Priv}, uploaded == Uploaded::kYes});
  if (!res) return base::Fail(res.error());
  return PreKey{*kp, id, std::nullopt};
}

base::Result<std::vector<PreKey>> SQLStore::GetOrGenPreKeys(const StoreContext& ctx,
                                                            std::uint32_t count) {
  // Held from the first read to the last insert. Without it, two callers could read the same
  // highest id and both try to create the next one.
  base::MutexLock lock(preKeyMu_);
  std::vector<PreKey> keys;
  // Takes the lowest ids first and does not mark them, so the same keys are returned on each call
  // until MarkPreKeysAsUploaded or RemovePreKey is called.
  auto st = db_->Query(ctx,
                       "SELECT key_id, key FROM corvane_pre_keys WHERE jid=? AND uploaded=false "
                       "ORDER BY key_id LIMIT ?",
                       {jid_, count}, [&](const Row& row) -> base::Status {
                         auto pk = preKeyFromRow(row.integer(0), row.blob(1));
                         // One unreadable row fails the whole call instead of being skipped.
                         if (!pk) return base::Fail(pk.error());
                         keys.push_back(std::move(*pk));
                         return {};
                       });
  if (!st) return base::Fail(wrap(st.error(), "failed to query existing prekeys"));
  // Enough keys are waiting, so no transaction is opened; a count of 0 also ends here.
  if (keys.size() >= count) return keys;
  st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    preKeyMu_.assertHeld();  // the transaction runs the callback before it returns
    auto next = nextPreKeyIDLocked(tx);
    if (!next) return base::Fail(next.error());
    // Bounded by the total, not by the number of new keys: with 12 waiting and 30 wanted, 18 are
    // made. New ids start above the highest stored one, so the returned list stays in ascending
    // order.
    for (std::uint32_t id = *next; keys.size() < count; ++id) {
      auto pk = genPreKeyLocked(tx, id, Uploaded::kNo);
      if (!pk) return base::Fail(wrap(pk.error(), "failed to generate prekey"));
      keys.push_back(std::move(*pk));
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return keys;
}

base::Result<PreKey> SQLStore::GenOnePreKey(const StoreContext& ctx) {
  base::MutexLock lock(preKeyMu_);
  std::optional<PreKey> out;
  // Reading the highest id and inserting the next one share a transaction, under the same mutex as
  // GetOrGenPreKeys, so the two methods cannot choose the same id.
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    preKeyMu_.assertHeld();  // the transaction runs the callback before it returns
    auto next = nextPreKeyIDLocked(tx);
    if (!next) return base::Fail(next.error());
    // Stored as uploaded from the start, which keeps GetOrGenPreKeys from giving the same key out
    // again in a batch.
    auto pk = genPreKeyLocked(tx, *next, Uploaded::kYes);
    if (!pk) return base::Fail(pk.error());
    out = std::move(*pk);
    return {};
  });
  if (!st) return base::Fail(st.error());
  // Set whenever the transaction succeeded, since the callback assigns it right before its success
  // return.
  return std::move(*out);
}

base::Result<std::optional<PreKey>> SQLStore::GetPreKey(const StoreContext& ctx,
                                                        std::uint32_t id) {
  // An unknown or removed id is a successful nullopt. No mutex is taken, because no id is being
  // chosen.
  std::optional<PreKey> out;
  auto st = db_->Query(ctx, "SELECT key_id, key FROM corvane_pre_keys WHERE jid=? AND key_id=?",
                       {jid_, id}, [&](const Row& row) -> base::Status {
                         auto pk = preKeyFromRow(row.integer(0), row.blob(1));
                         if (!pk) return base::Fail(pk.error());
                         out = std::move(*pk);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status SQLStore::RemovePreKey(const StoreContext& ctx, std::uint32_t id) {
  return ok(db_->Exec(ctx, "DELETE FROM corvane_pre_keys WHERE jid=? AND key_id=?", {jid_, id}));
}

base::Status SQLStore::MarkPreKeysAsUploaded(const StoreContext& ctx, std::uint32_t highestID) {
  // Marks every key up to and including highestID, not a list. That fits batches taken in
  // ascending order: after sending ids 1 to 30, passing 30 covers them all. A key below that id
  // that was not sent would be marked as well.
  return ok(db_->Exec(ctx, "UPDATE corvane_pre_keys SET uploaded=true WHERE jid=? AND key_id<=?",
                      {jid_, highestID}));
}

base::Result<int> SQLStore::UploadedPreKeyCount(const StoreContext& ctx) {
  int count = 0;
  auto st = db_->Query(ctx, "SELECT COUNT(*) FROM corvane_pre_keys WHERE jid=? AND uploaded=true",
                       {jid_}, [&](const Row& row) -> base::Status {
                         count = static_cast<int>(row.integer(0));
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return count;
}

}  // namespace corvane::sqlstore

// The SQL store's identities and sessions, and their move from phone-number to LID addresses.
#include "corvane/store/sqlstore/sqlstore.h"

#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/sqlstore_internal.h"

namespace corvane::sqlstore {

// ---- identities ----

base::Status SQLStore::PutIdentity(const StoreContext& ctx, const std::string& address,
                                   const keys::Key& key) {
  // An upsert on (our_jid, their_id): a new key for a known address replaces the old one without
  // comparing them. A caller that cares about a changed key has to ask IsTrustedIdentity before it
  // calls this.
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_identity_keys (our_jid, their_id, identity) "
                      "VALUES (?, ?, ?) ON CONFLICT (our_jid, their_id) DO UPDATE SET "
                      "identity=excluded.identity",
                      {jid_, address, Blob{key}}));
}

base::Status SQLStore::DeleteAllIdentities(const StoreContext& ctx, const std::string& phone) {
  // The colon ends the user part, so "123" gives "123:%", which matches "123:0" and "123:5" but
  // not "1234:0". Escaping keeps a "_" in a LID user literal; unescaped, LIKE would take it for
  // any one character.
  std::string pattern = escapeLike(phone) + ":%";
  return ok(db_->Exec(
      ctx, "DELETE FROM corvane_identity_keys WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\'",
      {jid_, pattern}));
}

base::Status SQLStore::DeleteIdentity(const StoreContext& ctx, const std::string& address) {
  // With no "%" appended the pattern has to match the whole address, so this removes one device's
  // identity. The escape is still needed, because the statement uses LIKE and the address may hold
  // "_".
  std::string pattern = escapeLike(address);
  return ok(db_->Exec(
      ctx, "DELETE FROM corvane_identity_keys WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\'",
      {jid_, pattern}));
}

// Trust on first use, with three outcomes: true for an unknown address or an equal key, false for
// a different key, and an error when the query fails or the stored key has the wrong length.
// Callers must not read an error as "untrusted".
base::Result<bool> SQLStore::IsTrustedIdentity(const StoreContext& ctx, const std::string& address,
                                               const keys::Key& key) {
  std::optional<base::Bytes> stored;
  auto st = db_->Query(ctx,
                       "SELECT identity FROM corvane_identity_keys WHERE our_jid=? AND their_id=?",
                       {jid_, address}, [&](const Row& row) -> base::Status {
                         stored = row.blob(0);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  // No row means no key was stored for this address yet, so whatever key is offered passes.
  // Nothing is written here; the key becomes binding once PutIdentity stores it.
  if (!stored) return true;
  // Must come before std::equal, which walks key's full length and would read past the end of a
  // shorter stored value.
  if (stored->size() != key.size()) return base::Fail(kErrIllegalLength);
  return std::equal(key.begin(), key.end(), stored->begin());
}

// ---- sessions ----

base::Result<std::optional<base::Bytes>> SQLStore::GetSession(const StoreContext& ctx,
                                                              const std::string& address) {
  // Stays empty when no row matches, so a missing session is a successful result holding nullopt,
  // while a database failure is an error.
  std::optional<base::Bytes> out;
  auto st = db_->Query(ctx, "SELECT session FROM corvane_sessions WHERE our_jid=? AND their_id=?",
                       {jid_, address}, [&](const Row& row) -> base::Status {
                         out = row.blob(0);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<bool> SQLStore::HasSession(const StoreContext& ctx, const std::string& address) {
  bool has = false;
  // Selects a constant instead of the session, so the record is not loaded just to learn that it
  // exists.
  auto st = db_->Query(ctx, "SELECT true FROM corvane_sessions WHERE our_jid=? AND their_id=?",
                       {jid_, address}, [&](const Row&) -> base::Status {
                         has = true;
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return has;
}

base::Result<std::map<std::string, std::optional<base::Bytes>>> SQLStore::GetManySessions(
    const StoreContext& ctx, const std::vector<std::string>& addresses) {
  std::map<std::string, std::optional<base::Bytes>> out;
  // Gives every asked address an entry first, so an address without a session comes back as
  // nullopt instead of being absent. An address asked for twice gets one entry.
  for (const auto& a : addresses) out[a] = std::nullopt;
  // Splits the list to respect the variable limit: 1200 addresses become queries of 500, 500 and
  // 200. An empty list runs no query at all.
  for (std::size_t at = 0; at < addresses.size(); at += kInListChunk) {
    std::size_t n = std::min(kInListChunk, addresses.size() - at);
    // The account goes first because our_jid=? precedes the IN list. The addresses that follow
    // must be exactly as many as placeholders(n) writes.
    Args args{jid_};
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(addresses[at + i]);
    auto st = db_->Query(
        ctx,
        "SELECT their_id, session FROM corvane_sessions WHERE our_jid=? AND their_id IN (" +
            placeholders(n) + ")",
        args, [&](const Row& row) -> base::Status {
          out[row.text(0)] = row.blob(1);
          return {};
        });
    if (!st) return base::Fail(st.error());
  }
  return out;
}

base::Status SQLStore::PutSession(const StoreContext& ctx, const std::string& address,
                                  ByteSpan session) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_sessions (our_jid, their_id, session) VALUES (?, ?, ?) "
                      "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                      {jid_, address, Blob{session}}));
}

base::Status SQLStore::PutManySessions(const StoreContext& ctx,
                                       const std::map<std::string, base::Bytes>& sessions) {
  if (sessions.empty()) return {};
  // Stores all sessions or none. PutSession gets tx, not ctx, so that its write belongs to this
  // transaction and a later failure undoes the earlier ones.
  return db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (const auto& [address, record] : sessions) {
      if (auto st = PutSession(tx, address, record); !st) return st;
    }
    return {};
  });
}

base::Status SQLStore::DeleteAllSessions(const StoreContext& ctx, const std::string& phone) {
  std::string pattern = escapeLike(phone) + ":%";
  return ok(db_->Exec(
      ctx, "DELETE FROM corvane_sessions WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\'",
      {jid_, pattern}));
}

base::Status SQLStore::DeleteSession(const StoreContext& ctx, const std::string& address) {
  // Compares with "=", so unlike the LIKE deletes the address needs no escaping. Deleting a
  // session that does not exist succeeds.
  return ok(db_->Exec(ctx, "DELETE FROM corvane_sessions WHERE our_jid=? AND their_id=?",
                      {jid_, address}));
}

// Rewrites the user part of each matching address in three tables within one transaction, then
// remembers the phone user in migrated_ so that later calls return at once.
base::Status SQLStore::MigratePNToLID(const StoreContext& ctx, const JID& pn, const JID& lid) {
  std::string pnUser = pn.SignalAddressUser();
  std::string lidUser = lid.SignalAddressUser();
  {
    // Held for the lookup only, not for the database work. Two callers can therefore both get past
    // it; once the first has committed, the second normally finds no phone rows left and moves
    // nothing.
    base::MutexLock lock(migratedMu_);
    if (migrated_.contains(pnUser)) return {};
  }
  std::string pattern = escapeLike(pnUser) + ":%";
  // The device part (":" and the number) starts right after the phone user.
  std::int64_t rest = static_cast<std::int64_t>(pnUser.size()) + 1;
  // Both statements bind by position: copy takes the LID user, the substr start, our_jid and the
  // pattern; remove takes our_jid and the pattern. A new table has to keep that order.
  struct Table {
    const char* copy;
    const char* remove;
    const char* what;
  };
  // SQL's substr counts from 1. For "555:55" the user is 3 long, so rest is 4, substr gives ":55"
  // and the copy is stored as "999_1:55" for the LID user "999_1". If that row already exists, the
  // phone row's value overwrites it.
  static const Table kTables[] = {
      {"INSERT INTO corvane_sessions (our_jid, their_id, session) "
       "SELECT our_jid, ? || substr(their_id, ?), session FROM corvane_sessions "
       "WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\' "
       "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
       "DELETE FROM corvane_sessions WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\'", "sessions"},
      {"INSERT INTO corvane_identity_keys (our_jid, their_id, identity) "
       "SELECT our_jid, ? || substr(their_id, ?), identity FROM corvane_identity_keys "
       "WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\' "
       "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
       "DELETE FROM corvane_identity_keys WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\'",
       "identity keys"},
      {"INSERT INTO corvane_sender_keys (our_jid, chat_id, sender_id, sender_key) "
       "SELECT our_jid, chat_id, ? || substr(sender_id, ?), sender_key FROM corvane_sender_keys "
       "WHERE our_jid=? AND sender_id LIKE ? ESCAPE '\\' "
       "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
       "DELETE FROM corvane_sender_keys WHERE our_jid=? AND sender_id LIKE ? ESCAPE '\\'",
       "sender keys"},
  };
  // One count per table, in the order of kTables. This size, the loop bound and the log line all
  // have to follow when a table is added.
  std::int64_t moved[3] = {0, 0, 0};
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (int i = 0; i < 3; ++i) {
      // Copying has to precede the delete, which removes the very rows the copy reads.
      auto copied = db_->Exec(tx, kTables[i].copy, {lidUser, rest, jid_, pattern});
      if (!copied) {
        return base::Fail(wrap(copied.error(), fmt::format("failed to migrate {}", kTables[i].what)));
      }
      auto removed = db_->Exec(tx, kTables[i].remove, {jid_, pattern});
      if (!removed) {
        return base::Fail(
            wrap(removed.error(), fmt::format("failed to delete extra {}", kTables[i].what)));
      }
      moved[i] = *copied;
    }
    return {};
  });
  if (!st) return st;
  // Only once the move is committed: a rolled-back one must run again.
  db_->AfterCommit(ctx, [this, pnUser] {
    // Takes the mutex anew, since the first lock ended before the database work. The callback
    // holds its own copy of pnUser and does not depend on this call's locals.
    base::MutexLock lock(migratedMu_);
    migrated_.insert(pnUser);
  });
  // Affects logging only. A user with nothing to move is remembered as well, so phone rows written
  // later stay as they are for as long as migrated_ holds the user.
  if (moved[0] + moved[1] + moved[2] > 0) {
    log_->Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}",
                moved[0], moved[1], moved[2], pnUser, lidUser);
  } else {
    log_->Debugf("No sessions or sender keys found to migrate from {} to {}", pnUser, lidUser);
  }
  return {};
}

}  // namespace corvane::sqlstore

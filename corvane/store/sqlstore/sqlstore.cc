#include "corvane/store/sqlstore/sqlstore.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "corvane/service.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/lidmap.h"

namespace corvane::sqlstore {

namespace {

constexpr std::size_t kContactBatch = 300;
constexpr std::size_t kMutationMACBatch = 400;
constexpr std::size_t kInListChunk = 500;
constexpr std::size_t kPrivacyTokenBatch = 1000;
constexpr std::int64_t kBufferedEventMaxAgeMillis = 14LL * 24 * 3600 * 1000;
constexpr std::int64_t kOutgoingEventMaxAgeMillis = 7LL * 24 * 3600 * 1000;

base::Status ok(const base::Result<std::int64_t>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

base::Error wrap(const base::Error& e, std::string_view what) {
  return base::Wrapf(e, "{}: {}", what, e);
}

// The other address of a user inside a statement, through corvane_lid_map: the phone-number
// address of a LID, the LID of a phone-number address, NULL otherwise. The fragment is fixed
// text chosen by the server; the user goes in as a parameter.
std::string altAddressSQL(const JID& jid, Args& args) {
  if (jid.Server == HiddenUserServer) {
    args.emplace_back(std::string_view(jid.User));
    return "(SELECT pn || '@s.whatsapp.net' FROM corvane_lid_map WHERE lid=?)";
  }
  if (jid.Server == DefaultUserServer) {
    args.emplace_back(std::string_view(jid.User));
    return "(SELECT lid || '@lid' FROM corvane_lid_map WHERE pn=?)";
  }
  return "NULL";
}

base::Result<PreKey> preKeyFromRow(std::int64_t id, const base::Bytes& priv) {
  if (priv.size() != keys::kKeySize) return base::Fail(kErrIllegalLength);
  auto kp = keys::NewKeyPairFromPrivateKey(priv);
  if (!kp) return base::Fail(kp.error());
  return PreKey{*kp, static_cast<std::uint32_t>(id), std::nullopt};
}

}  // namespace

std::string escapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

SQLStore::SQLStore(std::shared_ptr<DB> db, std::shared_ptr<LIDMap> lids,
                   std::shared_ptr<Logger> log, const base::Clock* clock, std::string jid)
    : db_(std::move(db)),
      lids_(std::move(lids)),
      log_(std::move(log)),
      clock_(clock),
      jid_(std::move(jid)) {}

std::int64_t SQLStore::nowMillis() const { return clock_->now().unixNanos() / 1'000'000; }

// ---- identities ----

base::Status SQLStore::PutIdentity(const StoreContext& ctx, const std::string& address,
                                   const keys::Key& key) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_identity_keys (our_jid, their_id, identity) "
                      "VALUES (?, ?, ?) ON CONFLICT (our_jid, their_id) DO UPDATE SET "
                      "identity=excluded.identity",
                      {jid_, address, Blob{key}}));
}

base::Status SQLStore::DeleteAllIdentities(const StoreContext& ctx, const std::string& phone) {
  std::string pattern = escapeLike(phone) + ":%";
  return ok(db_->Exec(
      ctx, "DELETE FROM corvane_identity_keys WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\'",
      {jid_, pattern}));
}

base::Status SQLStore::DeleteIdentity(const StoreContext& ctx, const std::string& address) {
  std::string pattern = escapeLike(address);
  return ok(db_->Exec(
      ctx, "DELETE FROM corvane_identity_keys WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\'",
      {jid_, pattern}));
}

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
  if (!stored) return true;
  if (stored->size() != key.size()) return base::Fail(kErrIllegalLength);
  return std::equal(key.begin(), key.end(), stored->begin());
}

// ---- sessions ----

base::Result<std::optional<base::Bytes>> SQLStore::GetSession(const StoreContext& ctx,
                                                              const std::string& address) {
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
  for (const auto& a : addresses) out[a] = std::nullopt;
  for (std::size_t at = 0; at < addresses.size(); at += kInListChunk) {
    std::size_t n = std::min(kInListChunk, addresses.size() - at);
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
  return ok(db_->Exec(ctx, "DELETE FROM corvane_sessions WHERE our_jid=? AND their_id=?",
                      {jid_, address}));
}

base::Status SQLStore::MigratePNToLID(const StoreContext& ctx, const JID& pn, const JID& lid) {
  std::string pnUser = pn.SignalAddressUser();
  std::string lidUser = lid.SignalAddressUser();
  {
    std::lock_guard lock(migratedMu_);
    if (migrated_.contains(pnUser)) return {};
  }
  std::string pattern = escapeLike(pnUser) + ":%";
  // The device part (":" and the number) starts right after the phone user.
  std::int64_t rest = static_cast<std::int64_t>(pnUser.size()) + 1;
  struct Table {
    const char* copy;
    const char* remove;
    const char* what;
  };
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
  std::int64_t moved[3] = {0, 0, 0};
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (int i = 0; i < 3; ++i) {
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
  {
    std::lock_guard lock(migratedMu_);
    migrated_.insert(pnUser);
  }
  if (moved[0] + moved[1] + moved[2] > 0) {
    log_->Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}",
                moved[0], moved[1], moved[2], pnUser, lidUser);
  } else {
    log_->Debugf("No sessions or sender keys found to migrate from {} to {}", pnUser, lidUser);
  }
  return {};
}

// ---- prekeys ----

base::Result<std::uint32_t> SQLStore::nextPreKeyIDLocked(const StoreContext& ctx) {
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
                                               bool uploaded) {
  auto kp = keys::NewKeyPair();
  if (!kp) return base::Fail(kp.error());
  auto res = db_->Exec(ctx,
                       "INSERT INTO corvane_pre_keys (jid, key_id, key, uploaded) "
                       "VALUES (?, ?, ?, ?)",
                       {jid_, id, Blob{kp->Priv}, uploaded});
  if (!res) return base::Fail(res.error());
  return PreKey{*kp, id, std::nullopt};
}

base::Result<std::vector<PreKey>> SQLStore::GetOrGenPreKeys(const StoreContext& ctx,
                                                            std::uint32_t count) {
  std::lock_guard lock(preKeyMu_);
  std::vector<PreKey> keys;
  auto st = db_->Query(ctx,
                       "SELECT key_id, key FROM corvane_pre_keys WHERE jid=? AND uploaded=false "
                       "ORDER BY key_id LIMIT ?",
                       {jid_, count}, [&](const Row& row) -> base::Status {
                         auto pk = preKeyFromRow(row.integer(0), row.blob(1));
                         if (!pk) return base::Fail(pk.error());
                         keys.push_back(std::move(*pk));
                         return {};
                       });
  if (!st) return base::Fail(wrap(st.error(), "failed to query existing prekeys"));
  if (keys.size() >= count) return keys;
  st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    auto next = nextPreKeyIDLocked(tx);
    if (!next) return base::Fail(next.error());
    for (std::uint32_t id = *next; keys.size() < count; ++id) {
      auto pk = genPreKeyLocked(tx, id, false);
      if (!pk) return base::Fail(wrap(pk.error(), "failed to generate prekey"));
      keys.push_back(std::move(*pk));
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return keys;
}

base::Result<PreKey> SQLStore::GenOnePreKey(const StoreContext& ctx) {
  std::lock_guard lock(preKeyMu_);
  std::optional<PreKey> out;
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    auto next = nextPreKeyIDLocked(tx);
    if (!next) return base::Fail(next.error());
    auto pk = genPreKeyLocked(tx, *next, true);
    if (!pk) return base::Fail(pk.error());
    out = std::move(*pk);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return std::move(*out);
}

base::Result<std::optional<PreKey>> SQLStore::GetPreKey(const StoreContext& ctx,
                                                        std::uint32_t id) {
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

// ---- sender keys ----

base::Status SQLStore::PutSenderKey(const StoreContext& ctx, const std::string& group,
                                    const std::string& sender, ByteSpan key) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_sender_keys (our_jid, chat_id, sender_id, sender_key) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE "
                      "SET sender_key=excluded.sender_key",
                      {jid_, group, sender, Blob{key}}));
}

base::Result<std::optional<base::Bytes>> SQLStore::GetSenderKey(const StoreContext& ctx,
                                                                const std::string& group,
                                                                const std::string& sender) {
  std::optional<base::Bytes> out;
  auto st = db_->Query(ctx,
                       "SELECT sender_key FROM corvane_sender_keys "
                       "WHERE our_jid=? AND chat_id=? AND sender_id=?",
                       {jid_, group, sender}, [&](const Row& row) -> base::Status {
                         out = row.blob(0);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

// ---- app-state sync keys ----

base::Status SQLStore::PutAppStateSyncKey(const StoreContext& ctx, ByteSpan id,
                                          const AppStateSyncKey& key) {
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
  std::optional<AppStateSyncKey> out;
  auto st = db_->Query(ctx,
                       "SELECT key_data, timestamp, fingerprint FROM corvane_app_state_sync_keys "
                       "WHERE jid=? AND key_id=?",
                       {jid_, Blob{id}}, [&](const Row& row) -> base::Status {
                         out = AppStateSyncKey{row.blob(0), row.blob(2), row.integer(1)};
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

// ---- app-state versions and mutation MACs ----

base::Status SQLStore::PutAppStateVersion(const StoreContext& ctx, const std::string& name,
                                          std::uint64_t version, const Hash128& hash) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_app_state_version (jid, name, version, hash) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT (jid, name) DO UPDATE SET "
                      "version=excluded.version, hash=excluded.hash",
                      {jid_, name, static_cast<std::int64_t>(version), Blob{hash}}));
}

base::Result<AppStateVersion> SQLStore::GetAppStateVersion(const StoreContext& ctx,
                                                           const std::string& name) {
  AppStateVersion out;
  auto st = db_->Query(
      ctx, "SELECT version, hash FROM corvane_app_state_version WHERE jid=? AND name=?",
      {jid_, name}, [&](const Row& row) -> base::Status {
        base::Bytes hash = row.blob(1);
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
  return db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (std::size_t at = 0; at < macs.size(); at += kMutationMACBatch) {
      std::size_t n = std::min(kMutationMACBatch, macs.size() - at);
      std::string sql =
          "INSERT INTO corvane_app_state_mutation_macs (jid, name, version, index_mac, value_mac) "
          "VALUES ";
      Args args;
      for (std::size_t i = 0; i < n; ++i) {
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

// ---- contacts ----

base::Result<ContactInfo> SQLStore::getContactLocked(const StoreContext& ctx, const JID& user) {
  if (auto it = contactCache_.find(user); it != contactCache_.end()) return it->second;
  ContactInfo info;
  auto st = db_->Query(ctx,
                       "SELECT first_name, full_name, push_name, business_name, redacted_phone "
                       "FROM corvane_contacts WHERE our_jid=? AND their_jid=?",
                       {jid_, user.String()}, [&](const Row& row) -> base::Status {
                         info.Found = true;
                         info.FirstName = row.text(0);
                         info.FullName = row.text(1);
                         info.PushName = row.text(2);
                         info.BusinessName = row.text(3);
                         info.RedactedPhone = row.text(4);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  contactCache_[user] = info;
  return info;
}

base::Result<NameChange> SQLStore::putContactColumn(const StoreContext& ctx, const JID& user,
                                                    const std::string& name, bool business) {
  std::lock_guard lock(contactMu_);
  auto cached = getContactLocked(ctx, user);
  if (!cached) return base::Fail(cached.error());
  std::string& field = business ? cached->BusinessName : cached->PushName;
  if (field == name) return NameChange{};
  auto r = db_->Exec(ctx,
                     business ? "INSERT INTO corvane_contacts (our_jid, their_jid, business_name) "
                                "VALUES (?, ?, ?) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                                "business_name=excluded.business_name"
                              : "INSERT INTO corvane_contacts (our_jid, their_jid, push_name) "
                                "VALUES (?, ?, ?) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                                "push_name=excluded.push_name",
                     {jid_, user.String(), name});
  if (!r) return base::Fail(r.error());
  NameChange change{true, field};
  field = name;
  cached->Found = true;
  contactCache_[user] = *cached;
  return change;
}

base::Result<NameChange> SQLStore::PutPushName(const StoreContext& ctx, const JID& user,
                                               const std::string& name) {
  return putContactColumn(ctx, user, name, false);
}

base::Result<NameChange> SQLStore::PutBusinessName(const StoreContext& ctx, const JID& user,
                                                   const std::string& name) {
  return putContactColumn(ctx, user, name, true);
}

base::Status SQLStore::PutContactName(const StoreContext& ctx, const JID& user,
                                      const std::string& firstName, const std::string& fullName) {
  std::lock_guard lock(contactMu_);
  auto cached = getContactLocked(ctx, user);
  if (!cached) return base::Fail(cached.error());
  if (cached->FirstName == firstName && cached->FullName == fullName) return {};
  auto r = db_->Exec(ctx,
                     "INSERT INTO corvane_contacts (our_jid, their_jid, first_name, full_name) "
                     "VALUES (?, ?, ?, ?) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                     "first_name=excluded.first_name, full_name=excluded.full_name",
                     {jid_, user.String(), firstName, fullName});
  if (!r) return base::Fail(r.error());
  cached->FirstName = firstName;
  cached->FullName = fullName;
  cached->Found = true;
  contactCache_[user] = *cached;
  return {};
}

base::Status SQLStore::PutAllContactNames(const StoreContext& ctx,
                                          const std::vector<ContactEntry>& contacts) {
  // The last entry given for a JID wins.
  std::vector<const ContactEntry*> unique;
  std::set<JID> seen;
  for (auto it = contacts.rbegin(); it != contacts.rend(); ++it) {
    if (seen.insert(it->jid).second) unique.push_back(&*it);
  }
  if (unique.size() != contacts.size()) {
    log_->Warnf("{} duplicate contacts found in PutAllContactNames",
                contacts.size() - unique.size());
  }
  if (unique.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(unique.size());
  for (const auto* c : unique) texts.push_back(c->jid.String());
  std::lock_guard lock(contactMu_);
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (std::size_t at = 0; at < unique.size(); at += kContactBatch) {
      std::size_t n = std::min(kContactBatch, unique.size() - at);
      std::string sql = "INSERT INTO corvane_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
      Args args;
      for (std::size_t i = 0; i < n; ++i) {
        sql += (i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)");
        const auto* c = unique[at + i];
        args.insert(args.end(), {jid_, texts[at + i], c->FirstName, c->FullName});
      }
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
             "full_name=excluded.full_name";
      if (auto r = db_->Exec(tx, sql, args); !r) return base::Fail(r.error());
    }
    return {};
  });
  // Drop the cache even on failure: part of a failed batch may have been visible.
  contactCache_.clear();
  return st;
}

base::Status SQLStore::PutManyRedactedPhones(const StoreContext& ctx,
                                             const std::vector<RedactedPhoneEntry>& entries) {
  std::vector<const RedactedPhoneEntry*> unique;
  std::set<JID> seen;
  for (const auto& e : entries) {
    if (seen.insert(e.jid).second) unique.push_back(&e);
  }
  if (unique.size() != entries.size()) {
    log_->Warnf("{} duplicate contacts found in PutManyRedactedPhones",
                entries.size() - unique.size());
  }
  if (unique.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(unique.size());
  for (const auto* e : unique) texts.push_back(e->jid.String());
  std::lock_guard lock(contactMu_);
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (std::size_t at = 0; at < unique.size(); at += kContactBatch) {
      std::size_t n = std::min(kContactBatch, unique.size() - at);
      std::string sql = "INSERT INTO corvane_contacts (our_jid, their_jid, redacted_phone) VALUES ";
      Args args;
      for (std::size_t i = 0; i < n; ++i) {
        sql += (i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)");
        args.insert(args.end(), {jid_, texts[at + i], unique[at + i]->RedactedPhone});
      }
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
             "redacted_phone=excluded.redacted_phone";
      if (auto r = db_->Exec(tx, sql, args); !r) return base::Fail(r.error());
    }
    return {};
  });
  for (const auto* e : unique) {
    auto it = contactCache_.find(e->jid);
    if (it != contactCache_.end() && (!st || it->second.RedactedPhone != e->RedactedPhone)) {
      contactCache_.erase(it);
    }
  }
  return st;
}

base::Result<ContactInfo> SQLStore::GetContact(const StoreContext& ctx, const JID& user) {
  std::lock_guard lock(contactMu_);
  return getContactLocked(ctx, user);
}

base::Result<std::map<JID, ContactInfo>> SQLStore::GetAllContacts(const StoreContext& ctx) {
  std::lock_guard lock(contactMu_);
  std::map<JID, ContactInfo> out;
  auto st = db_->Query(ctx,
                       "SELECT their_jid, first_name, full_name, push_name, business_name, "
                       "redacted_phone FROM corvane_contacts WHERE our_jid=?",
                       {jid_}, [&](const Row& row) -> base::Status {
                         std::string text = row.text(0);
                         auto jid = ParseJID(text);
                         if (!jid) {
                           return base::Fail(base::Wrapf(jid.error(),
                                                         "failed to parse contact JID {:?}: {}",
                                                         text, jid.error()));
                         }
                         ContactInfo info{true,         row.text(1), row.text(2),
                                          row.text(3), row.text(4), row.text(5)};
                         out[*jid] = info;
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  for (const auto& [jid, info] : out) contactCache_[jid] = info;
  return out;
}

// ---- chat settings ----

base::Status SQLStore::PutMutedUntil(const StoreContext& ctx, const JID& chat,
                                     const base::Time& until) {
  std::int64_t value = until.isZero() ? 0 : (until == MutedForever() ? -1 : until.unix());
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_chat_settings (our_jid, chat_jid, muted_until) "
                      "VALUES (?, ?, ?) ON CONFLICT (our_jid, chat_jid) DO UPDATE SET "
                      "muted_until=excluded.muted_until",
                      {jid_, chat.String(), value}));
}

base::Status SQLStore::PutPinned(const StoreContext& ctx, const JID& chat, bool pinned) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_chat_settings (our_jid, chat_jid, pinned) "
                      "VALUES (?, ?, ?) ON CONFLICT (our_jid, chat_jid) DO UPDATE SET "
                      "pinned=excluded.pinned",
                      {jid_, chat.String(), pinned}));
}

base::Status SQLStore::PutArchived(const StoreContext& ctx, const JID& chat, bool archived) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_chat_settings (our_jid, chat_jid, archived) "
                      "VALUES (?, ?, ?) ON CONFLICT (our_jid, chat_jid) DO UPDATE SET "
                      "archived=excluded.archived",
                      {jid_, chat.String(), archived}));
}

base::Status SQLStore::PutWASARootSecretID(const StoreContext& ctx, const JID& chat,
                                           const std::string& id) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_chat_settings (our_jid, chat_jid, wasa_root_secret_id) "
                      "VALUES (?, ?, ?) ON CONFLICT (our_jid, chat_jid) DO UPDATE SET "
                      "wasa_root_secret_id=excluded.wasa_root_secret_id",
                      {jid_, chat.String(), id}));
}

base::Result<std::string> SQLStore::GetWASARootSecretID(const StoreContext& ctx, const JID& chat) {
  std::string out;
  auto st = db_->Query(ctx,
                       "SELECT wasa_root_secret_id FROM corvane_chat_settings "
                       "WHERE our_jid=? AND chat_jid=?",
                       {jid_, chat.String()}, [&](const Row& row) -> base::Status {
                         out = row.text(0);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

// ---- message secrets ----

base::Status SQLStore::PutMessageSecrets(const StoreContext& ctx,
                                         const std::vector<MessageSecretInsert>& secrets) {
  if (secrets.empty()) return {};
  return db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (const auto& s : secrets) {
      if (auto st = PutMessageSecret(tx, s.Chat, s.Sender, s.ID, s.Secret); !st) return st;
    }
    return {};
  });
}

base::Status SQLStore::PutMessageSecret(const StoreContext& ctx, const JID& chat,
                                        const JID& sender, const std::string& id,
                                        ByteSpan secret) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_message_secrets "
                      "(our_jid, chat_jid, sender_jid, message_id, key) VALUES (?, ?, ?, ?, ?) "
                      "ON CONFLICT DO NOTHING",
                      {jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), id,
                       Blob{secret}}));
}

base::Result<std::optional<MessageSecret>> SQLStore::GetMessageSecret(const StoreContext& ctx,
                                                                      const JID& chat,
                                                                      const JID& sender,
                                                                      const std::string& id) {
  JID c = chat.ToNonAD();
  JID s = sender.ToNonAD();
  std::string cText = c.String();
  std::string sText = s.String();
  Args args{jid_, id, cText};
  std::string sql =
      "SELECT key, sender_jid FROM corvane_message_secrets WHERE our_jid=? AND message_id=? "
      "AND (chat_jid=? OR chat_jid=";
  sql += altAddressSQL(c, args);
  sql += ") AND (sender_jid=? OR sender_jid=";
  args.emplace_back(sText);
  sql += altAddressSQL(s, args);
  sql += ") LIMIT 1";
  std::optional<MessageSecret> out;
  auto st = db_->Query(ctx, sql, args, [&](const Row& row) -> base::Status {
    MessageSecret m;
    m.Secret = row.blob(0);
    std::string stored = row.text(1);
    auto parsed = ParseJID(stored);
    if (!parsed) {
      return base::Fail(base::Wrapf(parsed.error(), "failed to parse sender JID {:?}: {}", stored,
                                    parsed.error()));
    }
    m.Sender = *parsed;
    out = std::move(m);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// ---- privacy tokens ----

base::Status SQLStore::PutPrivacyTokens(const StoreContext& ctx,
                                        const std::vector<PrivacyToken>& tokens) {
  if (tokens.empty()) return {};
  std::vector<std::string> users;
  users.reserve(tokens.size());
  for (const auto& t : tokens) users.push_back(t.User.ToNonAD().String());
  return db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    for (std::size_t at = 0; at < tokens.size(); at += kPrivacyTokenBatch) {
      std::size_t n = std::min(kPrivacyTokenBatch, tokens.size() - at);
      std::string sql =
          "INSERT INTO corvane_privacy_tokens (our_jid, their_jid, token, timestamp, "
          "sender_timestamp) VALUES ";
      Args args;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& t = tokens[at + i];
        sql += (i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)");
        args.insert(args.end(),
                    {jid_, users[at + i], Blob{t.Token}, t.Timestamp.unix(),
                     t.SenderTimestamp.isZero() ? Arg(nullptr) : Arg(t.SenderTimestamp.unix())});
      }
      sql +=
          " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, "
          "timestamp=excluded.timestamp, sender_timestamp=COALESCE(excluded.sender_timestamp, "
          "corvane_privacy_tokens.sender_timestamp) "
          "WHERE excluded.timestamp >= corvane_privacy_tokens.timestamp";
      if (auto r = db_->Exec(tx, sql, args); !r) return base::Fail(r.error());
    }
    return {};
  });
}

base::Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const StoreContext& ctx,
                                                                    const JID& user) {
  JID u = user.ToNonAD();
  std::string text = u.String();
  Args args{jid_, text};
  std::string sql =
      "SELECT their_jid, token, timestamp, sender_timestamp FROM corvane_privacy_tokens "
      "WHERE our_jid=? AND (their_jid=? OR their_jid=";
  sql += altAddressSQL(u, args);
  sql += ") ORDER BY timestamp DESC LIMIT 1";
  std::optional<PrivacyToken> out;
  auto st = db_->Query(ctx, sql, args, [&](const Row& row) -> base::Status {
    PrivacyToken t;
    std::string stored = row.text(0);
    auto parsed = ParseJID(stored);
    if (!parsed) {
      return base::Fail(base::Wrapf(parsed.error(), "failed to parse privacy token JID {:?}: {}",
                                    stored, parsed.error()));
    }
    t.User = *parsed;
    t.Token = row.blob(1);
    t.Timestamp = base::Time::FromUnix(row.integer(2));
    if (!row.isNull(3)) t.SenderTimestamp = base::Time::FromUnix(row.integer(3));
    out = std::move(t);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::int64_t> SQLStore::DeleteExpiredPrivacyTokens(const StoreContext& ctx,
                                                                const base::Time& before) {
  return db_->Exec(ctx, "DELETE FROM corvane_privacy_tokens WHERE our_jid=? AND timestamp<?",
                   {jid_, before.unix()});
}

// ---- NCT salt ----

base::Status SQLStore::PutNCTSalt(const StoreContext& ctx, ByteSpan salt) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_nct_salt (our_jid, salt) VALUES (?, ?) "
                      "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
                      {jid_, Blob{salt}}));
}

base::Result<std::optional<base::Bytes>> SQLStore::GetNCTSalt(const StoreContext& ctx) {
  std::optional<base::Bytes> out;
  auto st = db_->Query(ctx, "SELECT salt FROM corvane_nct_salt WHERE our_jid=?", {jid_},
                       [&](const Row& row) -> base::Status {
                         out = row.blob(0);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status SQLStore::DeleteNCTSalt(const StoreContext& ctx) {
  return ok(db_->Exec(ctx, "DELETE FROM corvane_nct_salt WHERE our_jid=?", {jid_}));
}

// ---- event buffer ----

base::Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const StoreContext& ctx,
                                                                      const Hash32& hash) {
  std::optional<BufferedEvent> out;
  auto st = db_->Query(ctx,
                       "SELECT plaintext, server_timestamp, insert_timestamp "
                       "FROM corvane_event_buffer WHERE our_jid=? AND ciphertext_hash=?",
                       {jid_, Blob{hash}}, [&](const Row& row) -> base::Status {
                         BufferedEvent e;
                         e.Plaintext = row.blob(0);
                         e.ServerTime = base::Time::FromUnix(row.integer(1));
                         e.InsertTime = base::Time::FromUnixNanos(row.integer(2) * 1'000'000);
                         out = std::move(e);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status SQLStore::PutBufferedEvent(const StoreContext& ctx, const Hash32& hash,
                                        ByteSpan plaintext, const base::Time& serverTime) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_event_buffer (our_jid, ciphertext_hash, plaintext, "
                      "server_timestamp, insert_timestamp) VALUES (?, ?, ?, ?, ?)",
                      {jid_, Blob{hash}, Blob{plaintext}, serverTime.unix(), nowMillis()}));
}

base::Status SQLStore::DoDecryptionTxn(
    const StoreContext& ctx, const std::function<base::Status(const StoreContext&)>& fn) {
  return db_->Transaction(ctx, fn);
}

base::Status SQLStore::ClearBufferedEventPlaintext(const StoreContext& ctx, const Hash32& hash) {
  return ok(db_->Exec(ctx,
                      "UPDATE corvane_event_buffer SET plaintext=NULL "
                      "WHERE our_jid=? AND ciphertext_hash=?",
                      {jid_, Blob{hash}}));
}

base::Status SQLStore::DeleteOldBufferedHashes(const StoreContext& ctx) {
  return ok(db_->Exec(ctx, "DELETE FROM corvane_event_buffer WHERE insert_timestamp<?",
                      {nowMillis() - kBufferedEventMaxAgeMillis}));
}

base::Status SQLStore::AddOutgoingEvent(const StoreContext& ctx, const JID& chat,
                                        const std::string& messageID, const std::string& format,
                                        ByteSpan plaintext) {
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_retry_buffer (our_jid, chat_jid, message_id, format, "
                      "plaintext, timestamp) VALUES (?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
                      "format=excluded.format, plaintext=excluded.plaintext, "
                      "timestamp=excluded.timestamp",
                      {jid_, chat.String(), messageID, format, Blob{plaintext}, nowMillis()}));
}

base::Result<std::optional<OutgoingEvent>> SQLStore::GetOutgoingEvent(
    const StoreContext& ctx, const JID& chat, const JID& altChat, const std::string& messageID) {
  std::optional<OutgoingEvent> out;
  auto st = db_->Query(ctx,
                       "SELECT format, plaintext FROM corvane_retry_buffer WHERE our_jid=? AND "
                       "(chat_jid=? OR chat_jid=?) AND message_id=? LIMIT 1",
                       {jid_, chat.String(), altChat.String(), messageID},
                       [&](const Row& row) -> base::Status {
                         out = OutgoingEvent{row.text(0), row.blob(1)};
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status SQLStore::DeleteOldOutgoingEvents(const StoreContext& ctx) {
  return ok(db_->Exec(ctx, "DELETE FROM corvane_retry_buffer WHERE our_jid=? AND timestamp<?",
                      {jid_, nowMillis() - kOutgoingEventMaxAgeMillis}));
}

}  // namespace corvane::sqlstore

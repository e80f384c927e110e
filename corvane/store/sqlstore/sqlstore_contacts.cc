// The SQL store's contacts (with their in-memory cache) and chat settings.
#include "corvane/store/sqlstore/sqlstore.h"

#include <algorithm>
#include <set>

#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/sqlstore_internal.h"

namespace corvane::sqlstore {

namespace {

// Rows per INSERT for both bulk writers. Names bind four values a row (1,200 in a full batch) and
// redacted phones three (900). 650 contacts go out as 300, 300 and 50.
constexpr std::size_t kContactBatch = 300;

}  // namespace

// ---- contacts ----

void SQLStore::cacheReadContacts(const StoreContext& ctx, std::map<JID, ContactInfo> contacts,
                                 std::uint64_t seen) {
  // Rows read inside a transaction may include its own uncommitted writes, so they reach the cache
  // only after the commit. The callback holds its own copy of the contacts but a plain `this`, so
  // the store must still exist when it runs.
  db_->AfterCommit(ctx, [this, contacts = std::move(contacts), seen] {
    base::MutexLock lock(contactMu_);
    // For example, a read that began at version 5 is dropped if a write has since made it 6; the
    // next lookup simply queries again.
    if (contactVersion_ != seen) return;  // a change came in between; the read may be stale
    // Filling the cache does not bump the version, so two reads that missed together can both get
    // here; emplace keeps the entry that came first.
    for (const auto& [jid, info] : contacts) contactCache_.emplace(jid, info);
  });
}

base::Result<ContactInfo> SQLStore::getContact(const StoreContext& ctx, const JID& user) {
  std::uint64_t seen = 0;
  {
    base::MutexLock lock(contactMu_);
    if (auto it = contactCache_.find(user); it != contactCache_.end()) return it->second;
    // Taken under the same lock as the miss and before the query. Taken after the query, it would
    // hide a change that landed meanwhile, and the older row would be cached as current.
    seen = contactVersion_;
  }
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
  // A contact without a row is cached too, with Found not set, so repeated lookups of an unknown
  // user do not query each time.
  cacheReadContacts(ctx, {{user, info}}, seen);
  return info;
}

base::Status SQLStore::writeContact(const StoreContext& ctx, const JID& user, std::string_view sql,
                                    const Args& args, std::function<void(ContactInfo&)> change) {
  std::uint64_t seq = 0;
  // If `ctx` already belongs to a transaction, the cache change below waits for that one to
  // commit, which is why it is registered on `ctx` after this block and not on `tx` inside it.
  auto st = db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    if (auto r = db_->Exec(tx, sql, args); !r) return base::Fail(r.error());
    // Must follow the Exec, which is what takes the write lock. Numbered before it, two writers
    // could draw their numbers in one order and commit in the other. The counter is atomic because
    // contactMu_ is not held here.
    seq = ++contactSeq_;  // the write lock is held: numbers follow the commit order
    return {};
  });
  if (!st) return st;
  db_->AfterCommit(ctx, [this, user, seq, change = std::move(change)] {
    base::MutexLock lock(contactMu_);
    // Bumped even if this user has no cache entry, so that a read still in flight does not cache
    // the row as it was before this write.
    ++contactVersion_;
    auto it = contactCache_.find(user);
    // Say writes 4 and 5 commit in that order but 5 gets here first and sets contactApplied_ to 5.
    // Write 4 then sees 4 < 5 and drops the entry, and the next read reloads it. The mark is
    // shared by all contacts, so a late write to an unrelated one also drops its entry, at the
    // cost of one query.
    if (seq < contactApplied_) {
      // A later write was applied first; what it left may be newer than this one.
      if (it != contactCache_.end()) contactCache_.erase(it);
      return;
    }
    contactApplied_ = seq;
    // Only an entry read before is updated: the other columns of an absent one are unknown.
    if (it != contactCache_.end()) {
      change(it->second);
      // The entry may be a cached miss; the upsert has created its row, so it now counts as found.
      it->second.Found = true;
    }
  });
  return {};
}

base::Result<NameChange> SQLStore::putContactColumn(const StoreContext& ctx, const JID& user,
                                                    const std::string& name, NameColumn column) {
  // The old value is read first, both to skip a write that changes nothing and to report the
  // previous name.
  auto cached = getContact(ctx, user);
  if (!cached) return base::Fail(cached.error());
  const bool business = column == NameColumn::kBusinessName;
  // Refers into the local copy returned by getContact, not into the cache, so it still holds the
  // old name after the write.
  const std::string& field = business ? cached->BusinessName : cached->PushName;
  // Also covers an empty name for a contact with no row: nothing is written and no row is created.
  if (field == name) return NameChange{};
  // The statement and the cache change each pick their column from `business` and must agree, or
  // the cache would differ from the row.
  auto st = writeContact(
      ctx, user,
      business ? "INSERT INTO corvane_contacts (our_jid, their_jid, business_name) "
                 "VALUES (?, ?, ?) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                 "business_name=excluded.business_name"
               : "INSERT INTO corvane_contacts (our_jid, their_jid, push_name) "
                 "VALUES (?, ?, ?) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                 "push_name=excluded.push_name",
      {jid_, user.String(), name}, [business, name](ContactInfo& info) {
        (business ? info.BusinessName : info.PushName) = name;
      });
  if (!st) return base::Fail(st.error());
  // Carries the previous name: changing "Ann" to "Anna" returns true with "Ann".
  return NameChange{true, field};
}

base::Result<NameChange> SQLStore::PutPushName(const StoreContext& ctx, const JID& user,
                                               const std::string& name) {
  return putContactColumn(ctx, user, name, NameColumn::kPushName);
}

base::Result<NameChange> SQLStore::PutBusinessName(const StoreContext& ctx, const JID& user,
                                                   const std::string& name) {
  return putContactColumn(ctx, user, name, NameColumn::kBusinessName);
}

base::Status SQLStore::PutContactName(const StoreContext& ctx, const JID& user,
                                      const std::string& firstName, const std::string& fullName) {
  auto cached = getContact(ctx, user);
  if (!cached) return base::Fail(cached.error());
  // Both names have to match for the write to be skipped; if one differs, both are written.
  if (cached->FirstName == firstName && cached->FullName == fullName) return {};
  return writeContact(ctx, user,
                      "INSERT INTO corvane_contacts (our_jid, their_jid, first_name, full_name) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                      "first_name=excluded.first_name, full_name=excluded.full_name",
                      {jid_, user.String(), firstName, fullName},
                      [firstName, fullName](ContactInfo& info) {
                        info.FirstName = firstName;
                        info.FullName = fullName;
                      });
}

base::Status SQLStore::PutAllContactNames(const StoreContext& ctx,
                                          const std::vector<ContactEntry>& contacts) {
  // The last entry given for a JID wins.
  std::vector<const ContactEntry*> unique;
  std::set<JID> seen;
  // Walking backwards makes the first insert into `seen` the last entry given: A "x", B, A "y"
  // keeps A "y" and B. Duplicates have to go before the SQL is built, since PostgreSQL, for one,
  // refuses an upsert that touches the same row twice in one statement.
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
  // Parallel to `unique`: the same index gives a contact and its address text. Formatting them
  // here keeps that work out of the transaction.
  for (const auto* c : unique) texts.push_back(c->jid.String());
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
      // Appended once per batch, after the last row, since the clause applies to the whole
      // statement.
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
             "full_name=excluded.full_name";
      if (auto r = db_->Exec(tx, sql, args); !r) return base::Fail(r.error());
    }
    return {};
  });
  if (!st) return st;
  db_->AfterCommit(ctx, [this] {
    base::MutexLock lock(contactMu_);
    // Clearing alone is not enough: without the bump, a read that started before the commit could
    // put an old row back into the emptied cache.
    ++contactVersion_;
    contactCache_.clear();
  });
  return {};
}

base::Status SQLStore::PutManyRedactedPhones(const StoreContext& ctx,
                                             const std::vector<RedactedPhoneEntry>& entries) {
  std::vector<const RedactedPhoneEntry*> unique;
  std::set<JID> seen;
  for (const auto& e : entries) {
    // Walks forwards, so here the first entry for a JID wins, the opposite of PutAllContactNames:
    // A "1", A "2" keeps "1".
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
  if (!st) return st;
  std::vector<RedactedPhoneEntry> written;
  written.reserve(unique.size());
  // Copied by value because the callback can run after this call has returned, when the pointers
  // into `entries` may no longer be valid.
  for (const auto* e : unique) written.push_back(*e);
  db_->AfterCommit(ctx, [this, written = std::move(written)] {
    base::MutexLock lock(contactMu_);
    ++contactVersion_;
    for (const auto& e : written) {
      auto it = contactCache_.find(e.jid);
      // An entry with a different phone is dropped and reread on the next lookup; one that already
      // holds this phone stays cached.
      if (it != contactCache_.end() && it->second.RedactedPhone != e.RedactedPhone) {
        contactCache_.erase(it);
      }
    }
  });
  return {};
}

base::Result<ContactInfo> SQLStore::GetContact(const StoreContext& ctx, const JID& user) {
  return getContact(ctx, user);
}

base::Result<std::map<JID, ContactInfo>> SQLStore::GetAllContacts(const StoreContext& ctx) {
  std::uint64_t seen = 0;
  {
    base::MutexLock lock(contactMu_);
    // The cache cannot tell whether it holds every contact, so the list is always read from the
    // database. The version is still noted before the query, so the rows can be cached if nothing
    // changes meanwhile.
    seen = contactVersion_;
  }
  std::map<JID, ContactInfo> out;
  auto st = db_->Query(ctx,
                       "SELECT their_jid, first_name, full_name, push_name, business_name, "
                       "redacted_phone FROM corvane_contacts WHERE our_jid=?",
                       {jid_}, [&](const Row& row) -> base::Status {
                         std::string text = row.text(0);
                         auto jid = ParseJID(text);
                         // An address that does not parse is reported as an error with its text,
                         // not skipped, so a bad row cannot silently shorten the list.
                         if (!jid) {
                           return base::Fail(base::Wrapf(jid.error(),
                                                         "failed to parse contact JID {:?}: {}",
                                                         text, jid.error()));
                         }
                         // Filled by position in SELECT order. The indexes are one higher than in
                         // getContact, because column 0 is the address here.
                         ContactInfo info{true,         row.text(1), row.text(2),
                                          row.text(3), row.text(4), row.text(5)};
                         out[*jid] = info;
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  // Passes a copy, as `out` is still to be returned.
  cacheReadContacts(ctx, out, seen);
  return out;
}

// ---- chat settings ----

base::Status SQLStore::PutMutedUntil(const StoreContext& ctx, const JID& chat,
                                     const base::Time& until) {
  // Two values are markers, not times: 0 for a zero time and -1 for MutedForever(). Code that
  // reads muted_until has to test for both before treating it as a Unix time.
  std::int64_t value = until.isZero() ? 0 : (until == MutedForever() ? -1 : until.unix());
  // Like the other chat setting writers, this upserts a single column: an existing row keeps its
  // other settings, and a chat without a row gets one with the remaining columns at their table
  // defaults.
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
  // A chat with no settings row gives an empty string and no error, so callers cannot tell it from
  // a stored empty id.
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

}  // namespace corvane::sqlstore

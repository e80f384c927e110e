// The SQL store's message-path records: message secrets, privacy tokens, the NCT salt,
// and the buffers of decrypted and sent events.
#include "corvane/store/sqlstore/sqlstore.h"

#include <algorithm>

#include "corvane/service.h"
#include "corvane/signal/signal.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/sqlstore_internal.h"

namespace corvane::sqlstore {

namespace {

// Tokens per INSERT statement. Each binds five values, so a full batch carries 5000 parameters; a
// new column raises that number.
constexpr std::size_t kPrivacyTokenBatch = 1000;
// 1,209,600,000 ms, in the unit that PutBufferedEvent writes through nowMillis(). The LL suffix
// makes the whole product 64-bit.
constexpr std::int64_t kBufferedEventMaxAgeMillis = 14LL * 24 * 3600 * 1000;
constexpr std::int64_t kOutgoingEventMaxAgeMillis = 7LL * 24 * 3600 * 1000;

// The other address of a user inside a statement, through corvane_lid_map: the phone-number
// address of a LID, the LID of a phone-number address, NULL otherwise. The fragment is fixed
// text chosen by the server; the user goes in as a parameter.
std::string altAddressSQL(const JID& jid, Args& args) {
  // Each branch appends its parameter together with the "?" it returns. Callers must therefore
  // call this exactly where the fragment lands in the statement, with all earlier parameters
  // already in args.
  if (jid.Server == HiddenUserServer) {
    args.emplace_back(std::string_view(jid.User));
    return "(SELECT pn || '@s.whatsapp.net' FROM corvane_lid_map WHERE lid=?)";
  }
  if (jid.Server == DefaultUserServer) {
    args.emplace_back(std::string_view(jid.User));
    return "(SELECT lid || '@lid' FROM corvane_lid_map WHERE pn=?)";
  }
  // Binds nothing. Comparing a column with NULL is never true in SQL, so the caller's OR falls
  // back to the address as given.
  return "NULL";
}

}  // namespace

// ---- message secrets ----

base::Status SQLStore::PutMessageSecrets(const StoreContext& ctx,
                                         const std::vector<MessageSecretInsert>& secrets) {
  if (secrets.empty()) return {};
  // One transaction for the batch: if one secret fails to store, the ones before it are rolled
  // back too.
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
  // The first secret stored for a message wins, and a repeat succeeds without changing anything.
  // Chat and sender lose their device part here, so GetMessageSecret has to strip it as well.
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
  // Same normalisation as in PutMessageSecret; with a device part left in, the text comparison
  // would miss the stored row.
  JID c = chat.ToNonAD();
  JID s = sender.ToNonAD();
  std::string cText = c.String();
  std::string sText = s.String();
  // The parameters must follow the question marks: account, message id, chat, the chat's user for
  // the map lookup if there is one, sender, and the sender's user if there is one.
  Args args{jid_, id, cText};
  std::string sql =
      "SELECT key, sender_jid FROM corvane_message_secrets WHERE our_jid=? AND message_id=? "
      "AND (chat_jid=? OR chat_jid=";
  sql += altAddressSQL(c, args);
  sql += ") AND (sender_jid=? OR sender_jid=";
  // Has to come after the chat's altAddressSQL call, which may have added a parameter of its own,
  // and before the sender's.
  args.emplace_back(sText);
  sql += altAddressSQL(s, args);
  sql += ") LIMIT 1";
  std::optional<MessageSecret> out;
  auto st = db_->Query(ctx, sql, args, [&](const Row& row) -> base::Status {
    MessageSecret m;
    m.Secret = row.blob(0);
    std::string stored = row.text(1);
    auto parsed = ParseJID(stored);
    // A stored sender that does not parse fails the whole lookup, so a secret is not returned
    // without its sender.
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
  // Parallel to tokens: users[i] is the address of tokens[i] without its device, so one user's
  // devices share a row.
  std::vector<std::string> users;
  users.reserve(tokens.size());
  for (const auto& t : tokens) users.push_back(t.User.ToNonAD().String());
  return db_->Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
    // 2500 tokens go out as 1000, 1000 and 500 rows. The batches share one transaction, so an
    // error in the last also undoes the first two.
    for (std::size_t at = 0; at < tokens.size(); at += kPrivacyTokenBatch) {
      std::size_t n = std::min(kPrivacyTokenBatch, tokens.size() - at);
      std::string sql =
          "INSERT INTO corvane_privacy_tokens (our_jid, their_jid, token, timestamp, "
          "sender_timestamp) VALUES ";
      Args args;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& t = tokens[at + i];
        sql += (i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)");
        // Five values in column order, matching the five question marks added above. An unset
        // sender time is sent as NULL, not as a number, because the COALESCE below relies on NULL
        // to recognise it.
        args.insert(args.end(),
                    {jid_, users[at + i], Blob{t.Token}, t.Timestamp.unix(),
                     t.SenderTimestamp.isZero() ? Arg(nullptr) : Arg(t.SenderTimestamp.unix())});
      }
      // An older token does not replace a newer one, but an equal timestamp does: with 100 stored,
      // 50 is ignored and 100 is written. When a replacement brings no sender time, COALESCE keeps
      // the stored one.
      sql +=
          " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, "
          "timestamp=excluded.timestamp, sender_timestamp=COALESCE(excluded.sender_timestamp, "
          "corvane_privacy_tokens.sender_timestamp) "
          "WHERE excluded.timestamp >= corvane_privacy_tokens.timestamp";
      // A row skipped by the WHERE rule is no error, so callers do not learn from the status
      // whether their token was kept.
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
  // The user may have one row under the phone number and another under the LID. Sorting by
  // timestamp picks the newer token, whichever address was asked for.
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
    // NULL leaves the field at its zero value, the same state that PutPrivacyTokens turns into
    // NULL.
    if (!row.isNull(3)) t.SenderTimestamp = base::Time::FromUnix(row.integer(3));
    out = std::move(t);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::int64_t> SQLStore::DeleteExpiredPrivacyTokens(const StoreContext& ctx,
                                                                const base::Time& before) {
  // Strictly less: a token stamped exactly at the cutoff stays. The result is the number of rows
  // removed for this account.
  return db_->Exec(ctx, "DELETE FROM corvane_privacy_tokens WHERE our_jid=? AND timestamp<?",
                   {jid_, before.unix()});
}

// ---- NCT salt ----

base::Status SQLStore::PutNCTSalt(const StoreContext& ctx, ByteSpan salt) {
  // The conflict target is our_jid alone, so an account holds one salt and a new one replaces it.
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
                         // After ClearBufferedEventPlaintext the row is still found, with an empty
                         // plaintext. Callers can so tell a hash that was handled before from one
                         // that was not seen, which gives nullopt.
                         BufferedEvent e;
                         e.Plaintext = row.blob(0);
                         e.ServerTime = base::Time::FromUnix(row.integer(1));
                         // The two times use different units: the server time is in seconds, the
                         // insert time in milliseconds, hence the factor of 1,000,000 to reach
                         // nanoseconds.
                         e.InsertTime = base::Time::FromUnixNanos(row.integer(2) * 1'000'000);
                         out = std::move(e);
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status SQLStore::PutBufferedEvent(const StoreContext& ctx, const Hash32& hash,
                                        ByteSpan plaintext, const base::Time& serverTime) {
  // There is deliberately no conflict clause to fall back on: a hash already buffered for this
  // account makes the insert fail, and inside DoDecryptionTxn returning that error rolls back the
  // session changes too.
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_event_buffer (our_jid, ciphertext_hash, plaintext, "
                      "server_timestamp, insert_timestamp) VALUES (?, ?, ?, ?, ?)",
                      {jid_, Blob{hash}, Blob{plaintext}, serverTime.unix(), nowMillis()}));
}

// Runs fn so that its session updates and its buffered event are committed together or not at all.
// fn has to pass the context it receives to its store calls, and an error it returns undoes them.
base::Status SQLStore::DoDecryptionTxn(
    const StoreContext& ctx, const std::function<base::Status(const StoreContext&)>& fn) {
  // fn runs Signal operations inside the transaction. Their lock is taken before the
  // transaction takes the database's write lock, the order every Signal operation outside a
  // transaction keeps too (it holds the library lock when it writes); the other order stalls
  // both sides for the whole busy timeout. Joining an open transaction leaves the order to
  // whoever began it.
  if (ctx.tx) return db_->Transaction(ctx, fn);
  // Lives until the function returns, so it is released only after the transaction has been
  // committed or rolled back.
  auto signalLock = signal::LockLibrary();
  return db_->Transaction(ctx, fn);
}

base::Status SQLStore::ClearBufferedEventPlaintext(const StoreContext& ctx, const Hash32& hash) {
  // Drops the content but keeps the hash and its times, so a repeat of the same ciphertext is
  // still recognised until DeleteOldBufferedHashes removes the row.
  return ok(db_->Exec(ctx,
                      "UPDATE corvane_event_buffer SET plaintext=NULL "
                      "WHERE our_jid=? AND ciphertext_hash=?",
                      {jid_, Blob{hash}}));
}

base::Status SQLStore::DeleteOldBufferedHashes(const StoreContext& ctx) {
  // The condition names no our_jid, so one call sweeps expired rows of every account in the
  // database, unlike DeleteOldOutgoingEvents.
  return ok(db_->Exec(ctx, "DELETE FROM corvane_event_buffer WHERE insert_timestamp<?",
                      {nowMillis() - kBufferedEventMaxAgeMillis}));
}

base::Status SQLStore::AddOutgoingEvent(const StoreContext& ctx, const JID& chat,
                                        const std::string& messageID, const std::string& format,
                                        ByteSpan plaintext) {
  // Storing the same message again replaces format and content and restarts its seven days. The
  // chat is written as given, device part included, so the lookup must use the same form.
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
  // The caller supplies both chat addresses; the LID map is not consulted here. Passing the same
  // address twice simply narrows the search to that one.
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
  // Limited to this account and to rows older than 604,800,000 ms; one exactly that old is kept.
  return ok(db_->Exec(ctx, "DELETE FROM corvane_retry_buffer WHERE our_jid=? AND timestamp<?",
                      {jid_, nowMillis() - kOutgoingEventMaxAgeMillis}));
}

}  // namespace corvane::sqlstore

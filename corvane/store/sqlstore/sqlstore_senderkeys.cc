// The SQL store's group sender keys.
#include "corvane/store/sqlstore/sqlstore.h"

#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/sqlstore_internal.h"

namespace corvane::sqlstore {

// ---- sender keys ----

base::Status SQLStore::PutSenderKey(const StoreContext& ctx, const std::string& group,
                                    const std::string& sender, ByteSpan key) {
  // One key per account, group and sender; storing another for the same three replaces it. The
  // sender is a user with a device part, such as "555:55", which is the form MigratePNToLID relies
  // on when it rewrites sender_id.
  return ok(db_->Exec(ctx,
                      "INSERT INTO corvane_sender_keys (our_jid, chat_id, sender_id, sender_key) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE "
                      "SET sender_key=excluded.sender_key",
                      {jid_, group, sender, Blob{key}}));
}

base::Result<std::optional<base::Bytes>> SQLStore::GetSenderKey(const StoreContext& ctx,
                                                                const std::string& group,
                                                                const std::string& sender) {
  // All three columns must match exactly, with no lookup through the LID map. A sender without a
  // key gives nullopt, and only a failed query gives an error.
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

}  // namespace corvane::sqlstore

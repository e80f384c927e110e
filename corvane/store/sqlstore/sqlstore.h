// The SQL store of one device: implements the twelve per-device store interfaces on the
// device database, keyed by the device's own address text.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "base/time.h"
#include "corvane/log.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/store/store.h"

namespace corvane::sqlstore {

class DB;
class LIDMap;

class SQLStore final : public AllPerDeviceStores {
 public:
  SQLStore(std::shared_ptr<DB> db, std::shared_ptr<LIDMap> lids, std::shared_ptr<Logger> log,
           const base::Clock* clock, std::string jid);

  const std::string& jid() const { return jid_; }

  // IdentityStore
  base::Status PutIdentity(const StoreContext& ctx, const std::string& address,
                           const keys::Key& key) override;
  base::Status DeleteAllIdentities(const StoreContext& ctx, const std::string& phone) override;
  base::Status DeleteIdentity(const StoreContext& ctx, const std::string& address) override;
  base::Result<bool> IsTrustedIdentity(const StoreContext& ctx, const std::string& address,
                                       const keys::Key& key) override;

  // SessionStore
  base::Result<std::optional<base::Bytes>> GetSession(const StoreContext& ctx,
                                                      const std::string& address) override;
  base::Result<bool> HasSession(const StoreContext& ctx, const std::string& address) override;
  base::Result<std::map<std::string, std::optional<base::Bytes>>> GetManySessions(
      const StoreContext& ctx, const std::vector<std::string>& addresses) override;
  base::Status PutSession(const StoreContext& ctx, const std::string& address,
                          ByteSpan session) override;
  base::Status PutManySessions(const StoreContext& ctx,
                               const std::map<std::string, base::Bytes>& sessions) override;
  base::Status DeleteAllSessions(const StoreContext& ctx, const std::string& phone) override;
  base::Status DeleteSession(const StoreContext& ctx, const std::string& address) override;
  base::Status MigratePNToLID(const StoreContext& ctx, const JID& pn, const JID& lid) override;

  // PreKeyStore
  base::Result<std::vector<PreKey>> GetOrGenPreKeys(const StoreContext& ctx,
                                                    std::uint32_t count) override;
  base::Result<PreKey> GenOnePreKey(const StoreContext& ctx) override;
  base::Result<std::optional<PreKey>> GetPreKey(const StoreContext& ctx, std::uint32_t id) override;
  base::Status RemovePreKey(const StoreContext& ctx, std::uint32_t id) override;
  base::Status MarkPreKeysAsUploaded(const StoreContext& ctx, std::uint32_t highestID) override;
  base::Result<int> UploadedPreKeyCount(const StoreContext& ctx) override;

  // SenderKeyStore
  base::Status PutSenderKey(const StoreContext& ctx, const std::string& group,
                            const std::string& sender, ByteSpan key) override;
  base::Result<std::optional<base::Bytes>> GetSenderKey(const StoreContext& ctx,
                                                        const std::string& group,
                                                        const std::string& sender) override;

  // AppStateSyncKeyStore
  base::Status PutAppStateSyncKey(const StoreContext& ctx, ByteSpan id,
                                  const AppStateSyncKey& key) override;
  base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const StoreContext& ctx,
                                                                  ByteSpan id) override;

  // AppStateStore
  base::Status PutAppStateVersion(const StoreContext& ctx, const std::string& name,
                                  std::uint64_t version, const Hash128& hash) override;
  base::Result<AppStateVersion> GetAppStateVersion(const StoreContext& ctx,
                                                   const std::string& name) override;
  base::Status DeleteAppStateVersion(const StoreContext& ctx, const std::string& name) override;
  base::Status PutAppStateMutationMACs(const StoreContext& ctx, const std::string& name,
                                       std::uint64_t version,
                                       const std::vector<AppStateMutationMAC>& macs) override;
  base::Status DeleteAppStateMutationMACs(const StoreContext& ctx, const std::string& name,
                                          const std::vector<base::Bytes>& indexMACs) override;
  base::Result<base::Bytes> GetAppStateMutationMAC(const StoreContext& ctx,
                                                   const std::string& name,
                                                   ByteSpan indexMAC) override;

  // ContactStore
  base::Result<NameChange> PutPushName(const StoreContext& ctx, const JID& user,
                                       const std::string& name) override;
  base::Result<NameChange> PutBusinessName(const StoreContext& ctx, const JID& user,
                                           const std::string& name) override;
  base::Status PutContactName(const StoreContext& ctx, const JID& user,
                              const std::string& firstName, const std::string& fullName) override;
  base::Status PutAllContactNames(const StoreContext& ctx,
                                  const std::vector<ContactEntry>& contacts) override;
  base::Status PutManyRedactedPhones(const StoreContext& ctx,
                                     const std::vector<RedactedPhoneEntry>& entries) override;
  base::Result<ContactInfo> GetContact(const StoreContext& ctx, const JID& user) override;
  base::Result<std::map<JID, ContactInfo>> GetAllContacts(const StoreContext& ctx) override;

  // ChatSettingsStore
  base::Status PutMutedUntil(const StoreContext& ctx, const JID& chat,
                             const base::Time& until) override;
  base::Status PutPinned(const StoreContext& ctx, const JID& chat, bool pinned) override;
  base::Status PutArchived(const StoreContext& ctx, const JID& chat, bool archived) override;
  base::Status PutWASARootSecretID(const StoreContext& ctx, const JID& chat,
                                   const std::string& id) override;
  base::Result<std::string> GetWASARootSecretID(const StoreContext& ctx, const JID& chat) override;

  // MsgSecretStore
  base::Status PutMessageSecrets(const StoreContext& ctx,
                                 const std::vector<MessageSecretInsert>& secrets) override;
  base::Status PutMessageSecret(const StoreContext& ctx, const JID& chat, const JID& sender,
                                const std::string& id, ByteSpan secret) override;
  base::Result<std::optional<MessageSecret>> GetMessageSecret(const StoreContext& ctx,
                                                              const JID& chat, const JID& sender,
                                                              const std::string& id) override;

  // PrivacyTokenStore
  base::Status PutPrivacyTokens(const StoreContext& ctx,
                                const std::vector<PrivacyToken>& tokens) override;
  base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const StoreContext& ctx,
                                                            const JID& user) override;
  base::Result<std::int64_t> DeleteExpiredPrivacyTokens(const StoreContext& ctx,
                                                        const base::Time& before) override;

  // NCTSaltStore
  base::Status PutNCTSalt(const StoreContext& ctx, ByteSpan salt) override;
  base::Result<std::optional<base::Bytes>> GetNCTSalt(const StoreContext& ctx) override;
  base::Status DeleteNCTSalt(const StoreContext& ctx) override;

  // EventBuffer
  base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const StoreContext& ctx,
                                                              const Hash32& hash) override;
  base::Status PutBufferedEvent(const StoreContext& ctx, const Hash32& hash, ByteSpan plaintext,
                                const base::Time& serverTime) override;
  base::Status DoDecryptionTxn(
      const StoreContext& ctx,
      const std::function<base::Status(const StoreContext&)>& fn) override;
  base::Status ClearBufferedEventPlaintext(const StoreContext& ctx, const Hash32& hash) override;
  base::Status DeleteOldBufferedHashes(const StoreContext& ctx) override;
  base::Status AddOutgoingEvent(const StoreContext& ctx, const JID& chat,
                                const std::string& messageID, const std::string& format,
                                ByteSpan plaintext) override;
  base::Result<std::optional<OutgoingEvent>> GetOutgoingEvent(const StoreContext& ctx,
                                                              const JID& chat, const JID& altChat,
                                                              const std::string& messageID) override;
  base::Status DeleteOldOutgoingEvents(const StoreContext& ctx) override;

 private:
  // Whether a generated prekey counts as uploaded already (one made on demand is sent at once).
  enum class Uploaded { kNo, kYes };
  // The contact column putContactColumn writes.
  enum class NameColumn { kPushName, kBusinessName };

  base::Result<std::uint32_t> nextPreKeyIDLocked(const StoreContext& ctx) REQUIRES(preKeyMu_);
  base::Result<PreKey> genPreKeyLocked(const StoreContext& ctx, std::uint32_t id,
                                       Uploaded uploaded) REQUIRES(preKeyMu_);
  // The contact from the cache, else from the database (cached once known to be committed).
  base::Result<ContactInfo> getContact(const StoreContext& ctx, const JID& user)
      EXCLUDES(contactMu_);
  base::Result<NameChange> putContactColumn(const StoreContext& ctx, const JID& user,
                                            const std::string& name, NameColumn column)
      EXCLUDES(contactMu_);
  // Runs the upsert `sql` for one contact in a transaction and, once it commits, applies
  // `change` to the contact's cache entry (see contactSeq_).
  base::Status writeContact(const StoreContext& ctx, const JID& user, std::string_view sql,
                            const Args& args, std::function<void(ContactInfo&)> change)
      EXCLUDES(contactMu_);
  // Caches `contacts` read from the database when no cache change came since `seen`.
  void cacheReadContacts(const StoreContext& ctx, std::map<JID, ContactInfo> contacts,
                         std::uint64_t seen) EXCLUDES(contactMu_);
  std::int64_t nowMillis() const;

  std::shared_ptr<DB> db_;
  std::shared_ptr<LIDMap> lids_;
  std::shared_ptr<Logger> log_;
  const base::Clock* clock_;
  std::string jid_;

  // Serialises prekey id allocation: the next id is read and the new rows written under it.
  base::Mutex preKeyMu_;
  // Guards the contact cache only: never held across a database call, so a contact write made
  // inside a transaction never waits for a batch that waits for that transaction's write lock.
  // The cache holds only committed values: changes reach it after the commit (DB::AfterCommit).
  base::Mutex contactMu_;
  std::map<JID, ContactInfo> contactCache_ GUARDED_BY(contactMu_);
  // Bumped by every cache change; a read caches its answer only if none came in between.
  std::uint64_t contactVersion_ GUARDED_BY(contactMu_) = 0;
  // Contact writes are numbered while they hold the database's write lock, hence in commit
  // order. A write whose number is below one already applied forgets the entry instead of
  // setting it, so the cache never ends on an older value than the database.
  std::atomic<std::uint64_t> contactSeq_{0};
  std::uint64_t contactApplied_ GUARDED_BY(contactMu_) = 0;
  base::Mutex migratedMu_;
  // Phone users whose sessions were moved to their LID.
  std::set<std::string> migrated_ GUARDED_BY(migratedMu_);
};

// "a\%b\_c": the text with LIKE's wildcards escaped (use with ESCAPE '\'), so a user or address
// matches only itself.
std::string escapeLike(std::string_view text);

}  // namespace corvane::sqlstore

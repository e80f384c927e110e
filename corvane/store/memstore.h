// In-memory identity, session, prekey and sender-key stores: what the Signal Protocol needs,
// without a database. Used by tests of the Signal adapter and by the store benchmark as the
// baseline the SQL stores are measured against.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "corvane/store/store.h"

namespace corvane {

// One object serves four interfaces, so a single shared_ptr can fill four of a device's store
// fields. The shared lock lets MigratePNToLID move sessions and identities in one step that no
// other call can see half done.
class MemorySignalStore final : public IdentityStore,
                                public SessionStore,
                                public PreKeyStore,
                                public SenderKeyStore {
 public:
  base::Status PutIdentity(const StoreContext& ctx, const std::string& address,
                           const keys::Key& key) override;
  // phone is the user part before the colon, and the identities of all its devices go;
  // DeleteIdentity takes the full address.
  base::Status DeleteAllIdentities(const StoreContext& ctx, const std::string& phone) override;
  base::Status DeleteIdentity(const StoreContext& ctx, const std::string& address) override;
  base::Result<bool> IsTrustedIdentity(const StoreContext& ctx, const std::string& address,
                                       const keys::Key& key) override;

  base::Result<std::optional<base::Bytes>> GetSession(const StoreContext& ctx,
                                                      const std::string& address) override;
  base::Result<bool> HasSession(const StoreContext& ctx, const std::string& address) override;
  base::Result<std::map<std::string, std::optional<base::Bytes>>> GetManySessions(
      const StoreContext& ctx, const std::vector<std::string>& addresses) override;
  base::Status PutSession(const StoreContext& ctx, const std::string& address,
                          ByteSpan session) override;
  // Adds to or replaces what is stored; sessions not named in the map stay.
  base::Status PutManySessions(const StoreContext& ctx,
                               const std::map<std::string, base::Bytes>& sessions) override;
  base::Status DeleteAllSessions(const StoreContext& ctx, const std::string& phone) override;
  base::Status DeleteSession(const StoreContext& ctx, const std::string& address) override;
  base::Status MigratePNToLID(const StoreContext& ctx, const JID& pn, const JID& lid) override;

  // Returns exactly count keys or an error. Keys generated before an error stay in the store and
  // are offered by the next call.
  base::Result<std::vector<PreKey>> GetOrGenPreKeys(const StoreContext& ctx,
                                                    std::uint32_t count) override;
  base::Result<PreKey> GenOnePreKey(const StoreContext& ctx) override;
  // Finds a key whether or not it is marked uploaded; the flag matters only to GetOrGenPreKeys and
  // UploadedPreKeyCount.
  base::Result<std::optional<PreKey>> GetPreKey(const StoreContext& ctx, std::uint32_t id) override;
  base::Status RemovePreKey(const StoreContext& ctx, std::uint32_t id) override;
  base::Status MarkPreKeysAsUploaded(const StoreContext& ctx, std::uint32_t highestID) override;
  base::Result<int> UploadedPreKeyCount(const StoreContext& ctx) override;

  base::Status PutSenderKey(const StoreContext& ctx, const std::string& group,
                            const std::string& sender, ByteSpan key) override;
  base::Result<std::optional<base::Bytes>> GetSenderKey(const StoreContext& ctx,
                                                        const std::string& group,
                                                        const std::string& sender) override;

  // How many times PutManySessions / PutSession were called (for tests of the session cache).
  int putManyCalls() const;
  int putCalls() const;

 private:
  // Whether a generated prekey counts as uploaded already.
  enum class Uploaded { kNo, kYes };
  // Expects mu_ to be held already. The callers pick the next id from preKeys_ under the same
  // lock, otherwise two threads could choose the same id and one key would overwrite the other.
  base::Result<PreKey> genLocked(std::uint32_t id, Uploaded uploaded) REQUIRES(mu_);

  // Mutable because the const counter getters lock it too.
  mutable base::Mutex mu_;
  std::map<std::string, keys::Key> identities_ GUARDED_BY(mu_);
  // Serialized records, kept without parsing them.
  std::map<std::string, base::Bytes> sessions_ GUARDED_BY(mu_);
  // id -> (key, uploaded)
  std::map<std::uint32_t, std::pair<PreKey, bool>> preKeys_ GUARDED_BY(mu_);
  // Keyed by (group, sender), so one sender has a separate key in each group.
  std::map<std::pair<std::string, std::string>, base::Bytes> senderKeys_ GUARDED_BY(mu_);
  int putManyCalls_ GUARDED_BY(mu_) = 0;
  int putCalls_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane

// The interfaces through which the client reaches the device's data. Every operation takes a
// StoreContext first and returns its error as a value; absence is told by an empty result, not
// an error, wherever the operation says "none". Implementations are safe for concurrent use.
//
// Signal addresses are passed as their text, name ":" device (SignalProtocolAddress::String()).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "corvane/keys/store_context.h"
#include "corvane/store/types.h"
#include "corvane/types/jid.h"

namespace corvane {

using ByteSpan = std::span<const std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;
using Hash128 = std::array<std::uint8_t, 128>;

// The error of every per-device store operation after the device was deleted.
extern const base::Error kErrInvalidUseOfDeletedDevice;  // "invalid use of deleted device"

// The special mute time that means "muted for ever" (stored as -1).
base::Time MutedForever();

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual base::Status PutIdentity(const StoreContext& ctx, const std::string& address,
                                   const keys::Key& key) = 0;
  // Every address of the user (all its devices).
  virtual base::Status DeleteAllIdentities(const StoreContext& ctx, const std::string& phone) = 0;
  virtual base::Status DeleteIdentity(const StoreContext& ctx, const std::string& address) = 0;
  // Trust on first use: an address without a stored identity is trusted.
  virtual base::Result<bool> IsTrustedIdentity(const StoreContext& ctx, const std::string& address,
                                               const keys::Key& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual base::Result<std::optional<base::Bytes>> GetSession(const StoreContext& ctx,
                                                              const std::string& address) = 0;
  virtual base::Result<bool> HasSession(const StoreContext& ctx, const std::string& address) = 0;
  // Every asked address is a key of the answer; nullopt for those without a session.
  virtual base::Result<std::map<std::string, std::optional<base::Bytes>>> GetManySessions(
      const StoreContext& ctx, const std::vector<std::string>& addresses) = 0;
  virtual base::Status PutSession(const StoreContext& ctx, const std::string& address,
                                  ByteSpan session) = 0;
  // All in one transaction.
  virtual base::Status PutManySessions(const StoreContext& ctx,
                                       const std::map<std::string, base::Bytes>& sessions) = 0;
  virtual base::Status DeleteAllSessions(const StoreContext& ctx, const std::string& phone) = 0;
  virtual base::Status DeleteSession(const StoreContext& ctx, const std::string& address) = 0;
  // Moves the sessions, identities and sender keys of a phone number to its LID.
  virtual base::Status MigratePNToLID(const StoreContext& ctx, const JID& pn, const JID& lid) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // Exactly `count` keys not yet uploaded, oldest first, generating the missing ones.
  virtual base::Result<std::vector<PreKey>> GetOrGenPreKeys(const StoreContext& ctx,
                                                            std::uint32_t count) = 0;
  // One new key, stored as already uploaded.
  virtual base::Result<PreKey> GenOnePreKey(const StoreContext& ctx) = 0;
  virtual base::Result<std::optional<PreKey>> GetPreKey(const StoreContext& ctx,
                                                        std::uint32_t id) = 0;
  virtual base::Status RemovePreKey(const StoreContext& ctx, std::uint32_t id) = 0;
  // Marks every key with an id up to and including `highestID` as uploaded.
  virtual base::Status MarkPreKeysAsUploaded(const StoreContext& ctx, std::uint32_t highestID) = 0;
  virtual base::Result<int> UploadedPreKeyCount(const StoreContext& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual base::Status PutSenderKey(const StoreContext& ctx, const std::string& group,
                                    const std::string& sender, ByteSpan key) = 0;
  virtual base::Result<std::optional<base::Bytes>> GetSenderKey(const StoreContext& ctx,
                                                                const std::string& group,
                                                                const std::string& sender) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  // Replaces a stored key only when the new timestamp is later.
  virtual base::Status PutAppStateSyncKey(const StoreContext& ctx, ByteSpan id,
                                          const AppStateSyncKey& key) = 0;
  virtual base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const StoreContext& ctx,
                                                                          ByteSpan id) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual base::Status PutAppStateVersion(const StoreContext& ctx, const std::string& name,
                                          std::uint64_t version, const Hash128& hash) = 0;
  // Version 0 and an all-zero hash when nothing is stored.
  virtual base::Result<AppStateVersion> GetAppStateVersion(const StoreContext& ctx,
                                                           const std::string& name) = 0;
  virtual base::Status DeleteAppStateVersion(const StoreContext& ctx, const std::string& name) = 0;
  virtual base::Status PutAppStateMutationMACs(const StoreContext& ctx, const std::string& name,
                                               std::uint64_t version,
                                               const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual base::Status DeleteAppStateMutationMACs(const StoreContext& ctx, const std::string& name,
                                                  const std::vector<base::Bytes>& indexMACs) = 0;
  // The value MAC of the highest version for that index MAC; empty when there is none.
  virtual base::Result<base::Bytes> GetAppStateMutationMAC(const StoreContext& ctx,
                                                           const std::string& name,
                                                           ByteSpan indexMAC) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual base::Result<NameChange> PutPushName(const StoreContext& ctx, const JID& user,
                                               const std::string& name) = 0;
  virtual base::Result<NameChange> PutBusinessName(const StoreContext& ctx, const JID& user,
                                                   const std::string& name) = 0;
  virtual base::Status PutContactName(const StoreContext& ctx, const JID& user,
                                      const std::string& firstName,
                                      const std::string& fullName) = 0;
  virtual base::Status PutAllContactNames(const StoreContext& ctx,
                                          const std::vector<ContactEntry>& contacts) = 0;
  virtual base::Status PutManyRedactedPhones(const StoreContext& ctx,
                                             const std::vector<RedactedPhoneEntry>& entries) = 0;
  // One contact (Found false when nothing is stored).
  virtual base::Result<ContactInfo> GetContact(const StoreContext& ctx, const JID& user) = 0;
  virtual base::Result<std::map<JID, ContactInfo>> GetAllContacts(const StoreContext& ctx) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  // The zero time means not muted; MutedForever() means muted for ever.
  virtual base::Status PutMutedUntil(const StoreContext& ctx, const JID& chat,
                                     const base::Time& until) = 0;
  virtual base::Status PutPinned(const StoreContext& ctx, const JID& chat, bool pinned) = 0;
  virtual base::Status PutArchived(const StoreContext& ctx, const JID& chat, bool archived) = 0;
  virtual base::Status PutWASARootSecretID(const StoreContext& ctx, const JID& chat,
                                           const std::string& id) = 0;
  virtual base::Result<std::string> GetWASARootSecretID(const StoreContext& ctx,
                                                        const JID& chat) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // Never overwrites an existing secret.
  virtual base::Status PutMessageSecrets(const StoreContext& ctx,
                                         const std::vector<MessageSecretInsert>& secrets) = 0;
  virtual base::Status PutMessageSecret(const StoreContext& ctx, const JID& chat,
                                        const JID& sender, const std::string& id,
                                        ByteSpan secret) = 0;
  // Also matches chat and sender under their other address (phone number <-> LID).
  virtual base::Result<std::optional<MessageSecret>> GetMessageSecret(const StoreContext& ctx,
                                                                      const JID& chat,
                                                                      const JID& sender,
                                                                      const std::string& id) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual base::Status PutPrivacyTokens(const StoreContext& ctx,
                                        const std::vector<PrivacyToken>& tokens) = 0;
  virtual base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const StoreContext& ctx,
                                                                    const JID& user) = 0;
  // Returns how many tokens went.
  virtual base::Result<std::int64_t> DeleteExpiredPrivacyTokens(const StoreContext& ctx,
                                                                const base::Time& before) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual base::Status PutNCTSalt(const StoreContext& ctx, ByteSpan salt) = 0;
  virtual base::Result<std::optional<base::Bytes>> GetNCTSalt(const StoreContext& ctx) = 0;
  virtual base::Status DeleteNCTSalt(const StoreContext& ctx) = 0;
};

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const StoreContext& ctx,
                                                                      const Hash32& hash) = 0;
  // A hash that is already buffered is an error.
  virtual base::Status PutBufferedEvent(const StoreContext& ctx, const Hash32& hash,
                                        ByteSpan plaintext, const base::Time& serverTime) = 0;
  // Runs fn inside one database transaction; every store operation made with the context
  // handed to fn joins it. fn's error rolls everything back and is returned. fn may run Signal
  // operations: the Signal library's lock is held for the whole transaction (taken before it
  // begins), so other Signal operations wait until it ends.
  virtual base::Status DoDecryptionTxn(
      const StoreContext& ctx, const std::function<base::Status(const StoreContext&)>& fn) = 0;
  virtual base::Status ClearBufferedEventPlaintext(const StoreContext& ctx,
                                                   const Hash32& hash) = 0;
  virtual base::Status DeleteOldBufferedHashes(const StoreContext& ctx) = 0;
  virtual base::Status AddOutgoingEvent(const StoreContext& ctx, const JID& chat,
                                        const std::string& messageID, const std::string& format,
                                        ByteSpan plaintext) = 0;
  virtual base::Result<std::optional<OutgoingEvent>> GetOutgoingEvent(
      const StoreContext& ctx, const JID& chat, const JID& altChat,
      const std::string& messageID) = 0;
  virtual base::Status DeleteOldOutgoingEvents(const StoreContext& ctx) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  // The empty JID when no mapping is known.
  virtual base::Result<JID> GetLIDForPN(const StoreContext& ctx, const JID& pn) = 0;
  virtual base::Result<std::map<JID, JID>> GetManyLIDsForPNs(const StoreContext& ctx,
                                                             const std::vector<JID>& pns) = 0;
  virtual base::Result<JID> GetPNForLID(const StoreContext& ctx, const JID& lid) = 0;
  virtual base::Status PutLIDMapping(const StoreContext& ctx, const JID& lid, const JID& pn) = 0;
  virtual base::Status PutManyLIDMappings(const StoreContext& ctx,
                                          const std::vector<LIDMapping>& mappings) = 0;
};

struct Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual base::Status PutDevice(const StoreContext& ctx, Device& device) = 0;
  virtual base::Status DeleteDevice(const StoreContext& ctx, Device& device) = 0;
};

// Everything one device keeps: one object usually implements all twelve per-device interfaces.
class AllPerDeviceStores : public IdentityStore,
                           public SessionStore,
                           public PreKeyStore,
                           public SenderKeyStore,
                           public AppStateSyncKeyStore,
                           public AppStateStore,
                           public ContactStore,
                           public ChatSettingsStore,
                           public MsgSecretStore,
                           public PrivacyTokenStore,
                           public NCTSaltStore,
                           public EventBuffer {};

}  // namespace corvane

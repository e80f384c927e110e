// The linked device: its long-term keys, the account identity received at pairing, and the
// stores that hold everything the end-to-end encryption remembers. The Device is also the store
// the Signal Protocol binding reads and writes through (the ProtocolStore methods below).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/log.h"
#include "corvane/signal/signal.h"
#include "corvane/store/store.h"

namespace corvane {

class StoreSwitch;

struct Device : public signal::ProtocolStore {
  std::shared_ptr<Logger> Log;

  KeyPair NoiseKey;
  KeyPair IdentityKey;
  PreKey SignedPreKey;
  std::uint32_t RegistrationID = 0;
  std::array<std::uint8_t, 32> AdvSecretKey{};

  std::optional<JID> ID;  // none until paired
  JID LID;                // empty until known
  ADVSignedDeviceIdentity Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  std::int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;
  UUID FacebookUUID{};

  bool Initialized = false;
  std::atomic<bool> Deleted{false};

  std::shared_ptr<IdentityStore> Identities;
  std::shared_ptr<SessionStore> Sessions;
  std::shared_ptr<PreKeyStore> PreKeys;
  std::shared_ptr<SenderKeyStore> SenderKeys;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys;
  std::shared_ptr<AppStateStore> AppState;
  std::shared_ptr<ContactStore> Contacts;
  std::shared_ptr<ChatSettingsStore> ChatSettings;
  std::shared_ptr<MsgSecretStore> MsgSecrets;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens;
  std::shared_ptr<NCTSaltStore> NCTSalt;
  std::shared_ptr<corvane::EventBuffer> EventBuffer;
  std::shared_ptr<LIDStore> LIDs;  // shared by every device of the container
  std::shared_ptr<DeviceContainer> Container;

  // Points all twelve per-device store fields at one implementation. The fields point at one
  // switch whose target this changes atomically, so tasks reading them while the device is
  // bound or deleted do not race with it.
  void SetPerDeviceStores(const std::shared_ptr<AllPerDeviceStores>& stores);

  // Deletes the device from its container. Does nothing when already deleted. On success ID
  // and LID are cleared and every per-device store fails with kErrInvalidUseOfDeletedDevice;
  // on failure nothing changes.
  base::Status Delete(const StoreContext& ctx);

  // The other address of a user: the LID of a phone-number address, the phone number of a LID.
  // The empty JID for any other server, or when the mapping is unknown.
  base::Result<JID> GetAltJID(const StoreContext& ctx, const JID& jid);

  // ---- the Signal Protocol's view of the device ----
  KeyPair GetIdentityKeyPair() override { return IdentityKey; }
  std::uint32_t GetLocalRegistrationID() override { return RegistrationID; }
  base::Status SaveIdentity(const StoreContext& ctx, const std::string& address,
                            const keys::Key& key) override;
  base::Result<bool> IsTrustedIdentity(const StoreContext& ctx, const std::string& address,
                                       const keys::Key& key) override;
  base::Result<std::optional<signal::PreKeyRecord>> LoadPreKey(const StoreContext& ctx,
                                                               std::uint32_t id) override;
  base::Status RemovePreKey(const StoreContext& ctx, std::uint32_t id) override;
  std::optional<signal::SignedPreKeyRecord> LoadSignedPreKey(std::uint32_t id) override;
  base::Result<std::optional<base::Bytes>> LoadSession(const StoreContext& ctx,
                                                       const std::string& address) override;
  base::Status StoreSession(const StoreContext& ctx, const std::string& address,
                            base::Bytes record) override;
  base::Result<bool> ContainsSession(const StoreContext& ctx, const std::string& address) override;
  base::Status StoreSenderKey(const StoreContext& ctx, const signal::SenderKeyName& name,
                              base::Bytes record) override;
  base::Result<std::optional<base::Bytes>> LoadSenderKey(const StoreContext& ctx,
                                                         const signal::SenderKeyName& name) override;

  // ---- the session cache of one send ----
  // Prefetches the sessions of `addresses` with one query and returns a derived context that
  // carries them; the Signal operations made with it read and write only the cache (addresses
  // not prefetched are read from the store and added on write). found[address] tells whether a
  // session was stored; a stored session that does not parse is logged and left out of both.
  // With no addresses: an empty map and the same context.
  base::Result<std::pair<std::map<std::string, bool>, StoreContext>> WithCachedSessions(
      const StoreContext& ctx, const std::vector<std::string>& addresses);
  // Writes every changed session of the context's cache with one PutManySessions, then empties
  // the cache. Does nothing when the context carries no cache.
  base::Status PutCachedSessions(const StoreContext& ctx);

  // What the twelve per-device store fields point at once bound (see SetPerDeviceStores).
  std::shared_ptr<StoreSwitch> storeSwitch_;
};

// A store whose every operation fails with kErrInvalidUseOfDeletedDevice.
std::shared_ptr<AllPerDeviceStores> deletedDeviceStore();

}  // namespace corvane

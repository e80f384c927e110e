/*
 * Implements the device's access to its per-device stores: binding them, deleting the device, the
 * adapter the Signal protocol code calls, and a session cache for batches of work. Store calls go
 * through the device's fields to one StoreSwitch, which forwards to the current target: the stores
 * given to SetPerDeviceStores, or after Delete a store that answers with an error. The adapter
 * methods add context to store errors and check loaded session and sender key records. For a
 * batch, WithCachedSessions returns a context with a cache, LoadSession and StoreSession then work
 * on that cache, and PutCachedSessions has to be called at the end to write the changes.
 */
#include "corvane/store/device.h"

#include <atomic>
#include <limits>
#include <type_traits>

#include "corvane/service.h"

namespace corvane {

// The one error value behind every method of DeletedDeviceStore, returned through deleted(). The
// adapter methods below wrap it with their own text, as they do with other store errors.
const base::Error kErrInvalidUseOfDeletedDevice =
    base::Error::Sentinel("invalid use of deleted device");

// 9999-12-31T23:59:59Z: later than any real mute.
base::Time MutedForever() { return base::Time::FromUnix(253402300799); }

// The per-device store fields all point at one switch, whose target changes atomically: when
// the device is bound to its database and when it is deleted. The fields themselves never change
// after the first binding, so tasks that read them while another deletes the device (a logout
// during a send) never race on them; a call that began on the old target finishes on it.
class StoreSwitch final : public AllPerDeviceStores {
 public:
  explicit StoreSwitch(std::shared_ptr<AllPerDeviceStores> target) : target_(std::move(target)) {}
  // Replaces the target for calls that start later. The former target is released by the switch,
  // but lives on while a running call still holds the pointer it got from get().
  void set(std::shared_ptr<AllPerDeviceStores> target) { target_.store(std::move(target)); }
  // Returns a copy of the shared_ptr, not a reference. In the forwarding methods that temporary
  // lives until the end of the full expression, so the target cannot be destroyed in the middle of
  // a call even if set() replaces it meanwhile.
  std::shared_ptr<AllPerDeviceStores> get() const { return target_.load(); }

  // Each forwarding method loads the target anew and passes its arguments on unchanged. Two calls
  // in a row can therefore reach different targets: a GetSession may still read the database while
  // the PutSession after it gets the deleted-device error. A method added to the interface needs a
  // forwarding line here and a refusing one in DeletedDeviceStore.
  base::Status PutIdentity(const StoreContext& a0, const std::string& a1, const keys::Key& a2) override { return get()->PutIdentity(a0, a1, a2); }
  base::Status DeleteAllIdentities(const StoreContext& a0, const std::string& a1) override { return get()->DeleteAllIdentities(a0, a1); }
  base::Status DeleteIdentity(const StoreContext& a0, const std::string& a1) override { return get()->DeleteIdentity(a0, a1); }
  base::Result<bool> IsTrustedIdentity(const StoreContext& a0, const std::string& a1, const keys::Key& a2) override { return get()->IsTrustedIdentity(a0, a1, a2); }
  base::Result<std::optional<base::Bytes>> GetSession(const StoreContext& a0, const std::string& a1) override { return get()->GetSession(a0, a1); }
  base::Result<bool> HasSession(const StoreContext& a0, const std::string& a1) override { return get()->HasSession(a0, a1); }
  base::Result<std::map<std::string, std::optional<base::Bytes>>> GetManySessions(const StoreContext& a0, const std::vector<std::string>& a1) override { return get()->GetManySessions(a0, a1); }
  base::Status PutSession(const StoreContext& a0, const std::string& a1, ByteSpan a2) override { return get()->PutSession(a0, a1, a2); }
  base::Status PutManySessions(const StoreContext& a0, const std::map<std::string, base::Bytes>& a1) override { return get()->PutManySessions(a0, a1); }
  base::Status DeleteAllSessions(const StoreContext& a0, const std::string& a1) override { return get()->DeleteAllSessions(a0, a1); }
  base::Status DeleteSession(const StoreContext& a0, const std::string& a1) override { return get()->DeleteSession(a0, a1); }
  base::Status MigratePNToLID(const StoreContext& a0, const JID& a1, const JID& a2) override { return get()->MigratePNToLID(a0, a1, a2); }
  base::Result<std::vector<PreKey>> GetOrGenPreKeys(const StoreContext& a0, std::uint32_t a1) override { return get()->GetOrGenPreKeys(a0, a1); }
  base::Result<PreKey> GenOnePreKey(const StoreContext& a0) override { return get()->GenOnePreKey(a0); }
  base::Result<std::optional<PreKey>> GetPreKey(const StoreContext& a0, std::uint32_t a1) override { return get()->GetPreKey(a0, a1); }
  base::Status RemovePreKey(const StoreContext& a0, std::uint32_t a1) override { return get()->RemovePreKey(a0, a1); }
  base::Status MarkPreKeysAsUploaded(const StoreContext& a0, std::uint32_t a1) override { return get()->MarkPreKeysAsUploaded(a0, a1); }
  base::Result<int> UploadedPreKeyCount(const StoreContext& a0) override { return get()->UploadedPreKeyCount(a0); }
  base::Status PutSenderKey(const StoreContext& a0, const std::string& a1, const std::string& a2, ByteSpan a3) override { return get()->PutSenderKey(a0, a1, a2, a3); }
  base::Result<std::optional<base::Bytes>> GetSenderKey(const StoreContext& a0, const std::string& a1, const std::string& a2) override { return get()->GetSenderKey(a0, a1, a2); }
  base::Status PutAppStateSyncKey(const StoreContext& a0, ByteSpan a1, const AppStateSyncKey& a2) override { return get()->PutAppStateSyncKey(a0, a1, a2); }
  base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const StoreContext& a0, ByteSpan a1) override { return get()->GetAppStateSyncKey(a0, a1); }
  base::Status PutAppStateVersion(const StoreContext& a0, const std::string& a1, std::uint64_t a2, const Hash128& a3) override { return get()->PutAppStateVersion(a0, a1, a2, a3); }
  base::Result<AppStateVersion> GetAppStateVersion(const StoreContext& a0, const std::string& a1) override { return get()->GetAppStateVersion(a0, a1); }
  base::Status DeleteAppStateVersion(const StoreContext& a0, const std::string& a1) override { return get()->DeleteAppStateVersion(a0, a1); }
  base::Status PutAppStateMutationMACs(const StoreContext& a0, const std::string& a1, std::uint64_t a2, const std::vector<AppStateMutationMAC>& a3) override { return get()->PutAppStateMutationMACs(a0, a1, a2, a3); }
  base::Status DeleteAppStateMutationMACs(const StoreContext& a0, const std::string& a1, const std::vector<base::Bytes>& a2) override { return get()->DeleteAppStateMutationMACs(a0, a1, a2); }
  base::Result<base::Bytes> GetAppStateMutationMAC(const StoreContext& a0, const std::string& a1, ByteSpan a2) override { return get()->GetAppStateMutationMAC(a0, a1, a2); }
  base::Result<NameChange> PutPushName(const StoreContext& a0, const JID& a1, const std::string& a2) override { return get()->PutPushName(a0, a1, a2); }
  base::Result<NameChange> PutBusinessName(const StoreContext& a0, const JID& a1, const std::string& a2) override { return get()->PutBusinessName(a0, a1, a2); }
  base::Status PutContactName(const StoreContext& a0, const JID& a1, const std::string& a2, const std::string& a3) override { return get()->PutContactName(a0, a1, a2, a3); }
  base::Status PutAllContactNames(const StoreContext& a0, const std::vector<ContactEntry>& a1) override { return get()->PutAllContactNames(a0, a1); }
  base::Status PutManyRedactedPhones(const StoreContext& a0, const std::vector<RedactedPhoneEntry>& a1) override { return get()->PutManyRedactedPhones(a0, a1); }
  base::Result<ContactInfo> GetContact(const StoreContext& a0, const JID& a1) override { return get()->GetContact(a0, a1); }
  base::Result<std::map<JID, ContactInfo>> GetAllContacts(const StoreContext& a0) override { return get()->GetAllContacts(a0); }
  base::Status PutMutedUntil(const StoreContext& a0, const JID& a1, const base::Time& a2) override { return get()->PutMutedUntil(a0, a1, a2); }
  base::Status PutPinned(const StoreContext& a0, const JID& a1, bool a2) override { return get()->PutPinned(a0, a1, a2); }
  base::Status PutArchived(const StoreContext& a0, const JID& a1, bool a2) override { return get()->PutArchived(a0, a1, a2); }
  base::Status PutWASARootSecretID(const StoreContext& a0, const JID& a1, const std::string& a2) override { return get()->PutWASARootSecretID(a0, a1, a2); }
  base::Result<std::string> GetWASARootSecretID(const StoreContext& a0, const JID& a1) override { return get()->GetWASARootSecretID(a0, a1); }
  base::Status PutMessageSecrets(const StoreContext& a0, const std::vector<MessageSecretInsert>& a1) override { return get()->PutMessageSecrets(a0, a1); }
  base::Status PutMessageSecret(const StoreContext& a0, const JID& a1, const JID& a2, const std::string& a3, ByteSpan a4) override { return get()->PutMessageSecret(a0, a1, a2, a3, a4); }
  base::Result<std::optional<MessageSecret>> GetMessageSecret(const StoreContext& a0, const JID& a1, const JID& a2, const std::string& a3) override { return get()->GetMessageSecret(a0, a1, a2, a3); }
  base::Status PutPrivacyTokens(const StoreContext& a0, const std::vector<PrivacyToken>& a1) override { return get()->PutPrivacyTokens(a0, a1); }
  base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const StoreContext& a0, const JID& a1) override { return get()->GetPrivacyToken(a0, a1); }
  base::Result<std::int64_t> DeleteExpiredPrivacyTokens(const StoreContext& a0, const base::Time& a1) override { return get()->DeleteExpiredPrivacyTokens(a0, a1); }
  base::Status PutNCTSalt(const StoreContext& a0, ByteSpan a1) override { return get()->PutNCTSalt(a0, a1); }
  base::Result<std::optional<base::Bytes>> GetNCTSalt(const StoreContext& a0) override { return get()->GetNCTSalt(a0); }
  base::Status DeleteNCTSalt(const StoreContext& a0) override { return get()->DeleteNCTSalt(a0); }
  base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const StoreContext& a0, const Hash32& a1) override { return get()->GetBufferedEvent(a0, a1); }
  base::Status PutBufferedEvent(const StoreContext& a0, const Hash32& a1, ByteSpan a2, const base::Time& a3) override { return get()->PutBufferedEvent(a0, a1, a2, a3); }
  // The target loaded here is held until DoDecryptionTxn returns. Calls that the callback makes
  // through the device's fields load the target again, so they see a switch that happens while the
  // transaction is running.
  base::Status DoDecryptionTxn(const StoreContext& a0, const std::function<base::Status(const StoreContext&)>& a1) override { return get()->DoDecryptionTxn(a0, a1); }
  base::Status ClearBufferedEventPlaintext(const StoreContext& a0, const Hash32& a1) override { return get()->ClearBufferedEventPlaintext(a0, a1); }
  base::Status DeleteOldBufferedHashes(const StoreContext& a0) override { return get()->DeleteOldBufferedHashes(a0); }
  base::Status AddOutgoingEvent(const StoreContext& a0, const JID& a1, const std::string& a2, const std::string& a3, ByteSpan a4) override { return get()->AddOutgoingEvent(a0, a1, a2, a3, a4); }
  base::Result<std::optional<OutgoingEvent>> GetOutgoingEvent(const StoreContext& a0, const JID& a1, const JID& a2, const std::string& a3) override { return get()->GetOutgoingEvent(a0, a1, a2, a3); }
  base::Status DeleteOldOutgoingEvents(const StoreContext& a0) override { return get()->DeleteOldOutgoingEvents(a0); }

 private:
  // Atomic because set() may run while other tasks are inside get(). Copying an ordinary
  // shared_ptr while another thread assigns to it is a data race.
  std::atomic<std::shared_ptr<AllPerDeviceStores>> target_;
};

// Binds the device to a set of stores, and is used both for the first binding and by Delete. The
// first call creates the switch; later calls only change its target, so the pointers already held
// in the fields stay valid.
void Device::SetPerDeviceStores(const std::shared_ptr<AllPerDeviceStores>& s) {
  if (storeSwitch_) {
    // The target is changed before the fields are looked at. For a device whose fields already
    // point at the switch, this single atomic store is the whole change.
    storeSwitch_->set(s);
  } else {
    storeSwitch_ = std::make_shared<StoreSwitch>(s);
  }
  // The fields are written only when they do not point at the switch yet: at the first binding,
  // before any task uses the device (or after a test pointed some at stores of its own).
  auto atSwitch = [this](const auto& field) {
    using T = typename std::decay_t<decltype(field)>::element_type;
    // T is the interface type of the field. The cast turns the switch pointer into a pointer to
    // that base part, whose address may differ from that of the whole object when a class has
    // several bases.
    return field.get() == static_cast<T*>(storeSwitch_.get());
  };
  // All twelve fields must match for the early return. If a single one points elsewhere, all of
  // them are assigned again below. A new store field has to be added both to this test and to the
  // assignments, or it would stay unbound or go unnoticed.
  if (atSwitch(Identities) && atSwitch(Sessions) && atSwitch(PreKeys) && atSwitch(SenderKeys) &&
      atSwitch(AppStateKeys) && atSwitch(AppState) && atSwitch(Contacts) &&
      atSwitch(ChatSettings) && atSwitch(MsgSecrets) && atSwitch(PrivacyTokens) &&
      atSwitch(NCTSalt) && atSwitch(EventBuffer)) {
    return;
  }
  // Every field shares ownership of the same switch, so a later change of target reaches all of
  // them at once.
  Identities = storeSwitch_;
  Sessions = storeSwitch_;
  PreKeys = storeSwitch_;
  SenderKeys = storeSwitch_;
  AppStateKeys = storeSwitch_;
  AppState = storeSwitch_;
  Contacts = storeSwitch_;
  ChatSettings = storeSwitch_;
  MsgSecrets = storeSwitch_;
  PrivacyTokens = storeSwitch_;
  NCTSalt = storeSwitch_;
  EventBuffer = storeSwitch_;
}

// Deletes the device from its container first and changes the object only when that succeeded.
// After a failure ID, LID and the stores are as before, so the device stays usable and the call
// can be repeated.
base::Status Device::Delete(const StoreContext& ctx) {
  // A second Delete succeeds without doing anything, so callers need not keep track of whether it
  // has already happened.
  if (Deleted) return {};
  if (!Container) return base::Failf("device has no container");
  // Has to come before the resets below, because the container is handed this object and can still
  // read its ID and LID from it.
  if (auto st = Container->DeleteDevice(ctx, *this); !st) return st;
  ID.reset();
  LID = JID{};
  Deleted = true;
  // From here on, calls through the store fields fail with kErrInvalidUseOfDeletedDevice. The
  // fields themselves are not written, provided they already point at the switch.
  SetPerDeviceStores(deletedDeviceStore());
  return {};
}

// Translates between the two kinds of user address, choosing the direction by the server part of
// jid. An empty JID without an error is the answer for any other server, for a deleted device and
// for a device without LIDs.
base::Result<JID> Device::GetAltJID(const StoreContext& ctx, const JID& jid) {
  // The explicit test of Deleted is needed because LIDs is not among the fields that
  // SetPerDeviceStores routes through the switch, so the deleted-device store does not cover it.
  if (Deleted || !LIDs) return JID{};
  if (jid.Server == DefaultUserServer) return LIDs->GetLIDForPN(ctx, jid);
  if (jid.Server == HiddenUserServer) return LIDs->GetPNForLID(ctx, jid);
  return JID{};
}

// ---- Signal Protocol adapter ----

base::Status Device::SaveIdentity(const StoreContext& ctx, const std::string& address,
                                  const keys::Key& key) {
  // The store's error is passed to Wrapf twice: first as the error to wrap, then as the argument
  // for the last placeholder of the text. The other adapter methods follow the same pattern.
  if (auto st = Identities->PutIdentity(ctx, address, key); !st) {
    return base::Fail(base::Wrapf(st.error(), "failed to save identity of {}: {}", address, st.error()));
  }
  return {};
}

// An untrusted key is a successful result of false; an error means only that the question could
// not be answered. Callers have to tell the two apart.
base::Result<bool> Device::IsTrustedIdentity(const StoreContext& ctx, const std::string& address,
                                             const keys::Key& key) {
  auto trusted = Identities->IsTrustedIdentity(ctx, address, key);
  if (!trusted) {
    return base::Fail(base::Wrapf(trusted.error(), "failed to check if {}'s identity is trusted: {}",
                                  address, trusted.error()));
  }
  return *trusted;
}

// Has three outcomes: an error when the store fails, an empty optional when the store has no
// prekey with this id, and otherwise a record.
base::Result<std::optional<signal::PreKeyRecord>> Device::LoadPreKey(const StoreContext& ctx,
                                                                     std::uint32_t id) {
  auto pk = PreKeys->GetPreKey(ctx, id);
  if (!pk) {
    return base::Fail(base::Wrapf(pk.error(), "failed to load prekey {}: {}", id, pk.error()));
  }
  if (!*pk) return std::optional<signal::PreKeyRecord>();
  // Only the id and the key pair go into the protocol's record; anything else the stored prekey
  // carries is dropped here.
  return std::optional<signal::PreKeyRecord>(signal::PreKeyRecord{(*pk)->KeyID, (*pk)->Keys});
}

base::Status Device::RemovePreKey(const StoreContext& ctx, std::uint32_t id) {
  if (auto st = PreKeys->RemovePreKey(ctx, id); !st) {
    return base::Fail(base::Wrapf(st.error(), "failed to remove prekey {}: {}", id, st.error()));
  }
  return {};
}

// Answers from the device's own SignedPreKey field without asking a store, which is why it takes
// no context and cannot fail. Any id other than the current one yields nullopt.
std::optional<signal::SignedPreKeyRecord> Device::LoadSignedPreKey(std::uint32_t id) {
  if (id != SignedPreKey.KeyID) return std::nullopt;
  signal::SignedPreKeyRecord rec;
  rec.ID = SignedPreKey.KeyID;
  rec.Keys = SignedPreKey.Keys;
  // Without a signature on the device key, the record keeps its default-constructed Signature and
  // is still returned.
  if (SignedPreKey.Signature) rec.Signature = *SignedPreKey.Signature;
  return rec;
}

// Looks in the context's cache first and asks the store only on a miss. The result of such a miss
// is not added to the cache, so loading the same address again queries the store again.
base::Result<std::optional<base::Bytes>> Device::LoadSession(const StoreContext& ctx,
                                                             const std::string& address) {
  if (ctx.sessions) {
    if (auto cached = ctx.sessions->get(address)) {
      // An empty record in the cache means that the store was already asked and had no session. It
      // is reported as absent without another query.
      if (cached->Record.empty()) return std::optional<base::Bytes>();
      return std::optional<base::Bytes>(std::move(cached->Record));
    }
  }
  auto rec = Sessions->GetSession(ctx, address);
  if (!rec) {
    return base::Fail(
        base::Wrapf(rec.error(), "failed to load session with {}: {}", address, rec.error()));
  }
  if (!*rec) return std::optional<base::Bytes>();
  // Only records that come from the store are checked here. Prefetched ones passed the same check
  // in WithCachedSessions before they entered the cache.
  if (auto st = signal::CheckSessionRecord(**rec); !st) {
    return base::Fail(base::Wrapf(st.error(), "failed to deserialize session with {}: {}", address,
                                  st.error()));
  }
  return std::move(*rec);
}

// With a cache in the context the record goes to memory only, and success says nothing about the
// database. The change is lost unless PutCachedSessions is called later with the same context.
base::Status Device::StoreSession(const StoreContext& ctx, const std::string& address,
                                  base::Bytes record) {
  if (ctx.sessions) {
    // Marks the entry as dirty, which is what makes PutCachedSessions pick it up. It takes the
    // place of a prefetched entry for the address, including one that recorded a missing session.
    ctx.sessions->put(address, CachedSession{std::move(record), true, true});
    return {};
  }
  if (auto st = Sessions->PutSession(ctx, address, record); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "failed to store session with {}: {}", address, st.error()));
  }
  return {};
}

// Asks only whether a session exists and neither loads nor checks the record. True is therefore no
// promise that LoadSession succeeds, since that can still fail to deserialize the record.
base::Result<bool> Device::ContainsSession(const StoreContext& ctx, const std::string& address) {
  auto has = Sessions->HasSession(ctx, address);
  if (!has) {
    return base::Fail(base::Wrapf(has.error(), "failed to check if store has session for {}: {}",
                                  address, has.error()));
  }
  return *has;
}

base::Status Device::StoreSenderKey(const StoreContext& ctx, const signal::SenderKeyName& name,
                                    base::Bytes record) {
  // The text form of the sender is part of the lookup key, together with the group id.
  // LoadSenderKey has to build it in the same way, or it would not find what was stored here.
  std::string sender = name.Sender.String();
  if (auto st = SenderKeys->PutSenderKey(ctx, name.GroupID, sender, record); !st) {
    return base::Fail(base::Wrapf(st.error(), "failed to store sender key from {} for {}: {}",
                                  sender, name.GroupID, st.error()));
  }
  return {};
}

// Mirrors LoadSession for sender keys, but without a cache: every call goes to the store.
base::Result<std::optional<base::Bytes>> Device::LoadSenderKey(const StoreContext& ctx,
                                                               const signal::SenderKeyName& name) {
  std::string sender = name.Sender.String();
  auto rec = SenderKeys->GetSenderKey(ctx, name.GroupID, sender);
  if (!rec) {
    return base::Fail(base::Wrapf(rec.error(), "failed to load sender key from {} for {}: {}",
                                  sender, name.GroupID, rec.error()));
  }
  if (!*rec) return std::optional<base::Bytes>();
  // Checked on loading, so a damaged record is reported with its sender and group instead of
  // reaching the protocol code as raw bytes.
  if (auto st = signal::CheckSenderKeyRecord(**rec); !st) {
    return base::Fail(base::Wrapf(st.error(), "failed to deserialize sender key from {} for {}: {}",
                                  sender, name.GroupID, st.error()));
  }
  return std::move(*rec);
}

// ---- session cache ----

base::Result<std::pair<std::map<std::string, bool>, StoreContext>> Device::WithCachedSessions(
    const StoreContext& ctx, const std::vector<std::string>& addresses) {
  // Loads the sessions of many addresses with one store call and returns which were found, along
  // with a new context that carries them. The caller has to go on with the returned context, since
  // the one passed in is not changed. For three addresses with a valid, a missing and a damaged
  // record, the map holds true for the first, false for the second and no entry for the third.
  std::map<std::string, bool> found;
  // With no addresses nothing is queried and the context comes back as it was, including a cache
  // it may already carry.
  if (addresses.empty()) return std::pair{std::move(found), ctx};
  auto sessions = Sessions->GetManySessions(ctx, addresses);
  if (!sessions) {
    return base::Fail(
        base::Wrapf(sessions.error(), "failed to prefetch sessions: {}", sessions.error()));
  }
  // Always a fresh cache. One already present in ctx is not merged in, so changes waiting there
  // are still reachable only through the old context.
  auto cache = std::make_shared<SessionCache>();
  for (auto& [address, record] : *sessions) {
    if (record && !record->empty()) {
      // One damaged record does not fail the whole batch. It is logged and left out of both the
      // map and the cache, so a later LoadSession for that address misses the cache, reads the
      // store and reports the error itself.
      if (auto st = signal::CheckSessionRecord(*record); !st) {
        if (Log) Log->Warnf("Failed to deserialize session (address: {}): {}", address, st.error());
        continue;
      }
      found[address] = true;
      // The first flag is false here and true in StoreSession, as this record only repeats what
      // the store already holds. The second flag is true wherever there is a record.
      cache->put(address, CachedSession{std::move(*record), false, true});
    } else {
      found[address] = false;
      // Remembering the absence spares LoadSession a query for an address known to have no
      // session.
      cache->put(address, CachedSession{{}, false, false});
    }
  }
  // Carries over the caller's inner context and transaction, so work done with the new context
  // stays in the same transaction.
  return std::pair{std::move(found), StoreContext(ctx.ctx, std::move(cache), ctx.tx)};
}

// Writes the sessions changed through StoreSession to the store in one call and ends the batch
// begun by WithCachedSessions. Without a cache in the context there is nothing to do, because
// StoreSession has then written directly.
base::Status Device::PutCachedSessions(const StoreContext& ctx) {
  if (!ctx.sessions) return {};
  std::map<std::string, base::Bytes> dirty;
  for (auto& [address, entry] : ctx.sessions->drain()) {
    // Entries that were only prefetched are skipped, so a batch that merely read sessions ends in
    // the return below without touching the store.
    if (entry.Dirty) dirty.emplace(address, std::move(entry.Record));
  }
  if (dirty.empty()) return {};
  // The write gets a context without the cache, so that it is aimed at the store itself, but with
  // the same transaction as the rest of the batch.
  StoreContext plain(ctx.ctx, nullptr, ctx.tx);
  if (auto st = Sessions->PutManySessions(plain, dirty); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "failed to store cached sessions: {}", st.error()));
  }
  return {};
}

// ---- the store of a deleted device ----

namespace {

// Returns std::unexpected rather than a particular result type. It converts to Status as well as
// to every Result<T>, so one helper serves all the methods below whatever they return.
std::unexpected<base::Error> deleted() { return base::Fail(kErrInvalidUseOfDeletedDevice); }

// Takes the place of the real stores after Delete. Reads are refused just like writes, so a caller
// cannot mistake a deleted device for one that merely has no data. It holds no state and ignores
// its arguments.
class DeletedDeviceStore final : public AllPerDeviceStores {
 public:
  base::Status PutIdentity(const StoreContext&, const std::string&, const keys::Key&) override { return deleted(); }
  base::Status DeleteAllIdentities(const StoreContext&, const std::string&) override { return deleted(); }
  base::Status DeleteIdentity(const StoreContext&, const std::string&) override { return deleted(); }
  base::Result<bool> IsTrustedIdentity(const StoreContext&, const std::string&, const keys::Key&) override { return deleted(); }

  // Reached through LoadSession only on a cache miss. A batch that already holds its sessions in a
  // cache can go on loading and storing them after the deletion, and meets this error in
  // PutManySessions when it writes them back.
  base::Result<std::optional<base::Bytes>> GetSession(const StoreContext&, const std::string&) override { return deleted(); }
  base::Result<bool> HasSession(const StoreContext&, const std::string&) override { return deleted(); }
  base::Result<std::map<std::string, std::optional<base::Bytes>>> GetManySessions(const StoreContext&, const std::vector<std::string>&) override { return deleted(); }
  base::Status PutSession(const StoreContext&, const std::string&, ByteSpan) override { return deleted(); }
  base::Status PutManySessions(const StoreContext&, const std::map<std::string, base::Bytes>&) override { return deleted(); }
  base::Status DeleteAllSessions(const StoreContext&, const std::string&) override { return deleted(); }
  base::Status DeleteSession(const StoreContext&, const std::string&) override { return deleted(); }
  base::Status MigratePNToLID(const StoreContext&, const JID&, const JID&) override { return deleted(); }

  base::Result<std::vector<PreKey>> GetOrGenPreKeys(const StoreContext&, std::uint32_t) override { return deleted(); }
  base::Result<PreKey> GenOnePreKey(const StoreContext&) override { return deleted(); }
  // An empty optional would mean "no such prekey" to LoadPreKey; the error keeps the deleted state
  // distinct from that.
  base::Result<std::optional<PreKey>> GetPreKey(const StoreContext&, std::uint32_t) override { return deleted(); }
  base::Status RemovePreKey(const StoreContext&, std::uint32_t) override { return deleted(); }
  base::Status MarkPreKeysAsUploaded(const StoreContext&, std::uint32_t) override { return deleted(); }
  base::Result<int> UploadedPreKeyCount(const StoreContext&) override { return deleted(); }

  base::Status PutSenderKey(const StoreContext&, const std::string&, const std::string&, ByteSpan) override { return deleted(); }
  base::Result<std::optional<base::Bytes>> GetSenderKey(const StoreContext&, const std::string&, const std::string&) override { return deleted(); }

  base::Status PutAppStateSyncKey(const StoreContext&, ByteSpan, const AppStateSyncKey&) override { return deleted(); }
  base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const StoreContext&, ByteSpan) override { return deleted(); }

  base::Status PutAppStateVersion(const StoreContext&, const std::string&, std::uint64_t, const Hash128&) override { return deleted(); }
  // The result type has no optional, so an error is the only way to avoid handing out a version
  // that looks real.
  base::Result<AppStateVersion> GetAppStateVersion(const StoreContext&, const std::string&) override { return deleted(); }
  base::Status DeleteAppStateVersion(const StoreContext&, const std::string&) override { return deleted(); }
  base::Status PutAppStateMutationMACs(const StoreContext&, const std::string&, std::uint64_t, const std::vector<AppStateMutationMAC>&) override { return deleted(); }
  base::Status DeleteAppStateMutationMACs(const StoreContext&, const std::string&, const std::vector<base::Bytes>&) override { return deleted(); }
  base::Result<base::Bytes> GetAppStateMutationMAC(const StoreContext&, const std::string&, ByteSpan) override { return deleted(); }

  base::Result<NameChange> PutPushName(const StoreContext&, const JID&, const std::string&) override { return deleted(); }
  base::Result<NameChange> PutBusinessName(const StoreContext&, const JID&, const std::string&) override { return deleted(); }
  base::Status PutContactName(const StoreContext&, const JID&, const std::string&, const std::string&) override { return deleted(); }
  base::Status PutAllContactNames(const StoreContext&, const std::vector<ContactEntry>&) override { return deleted(); }
  base::Status PutManyRedactedPhones(const StoreContext&, const std::vector<RedactedPhoneEntry>&) override { return deleted(); }
  base::Result<ContactInfo> GetContact(const StoreContext&, const JID&) override { return deleted(); }
  base::Result<std::map<JID, ContactInfo>> GetAllContacts(const StoreContext&) override { return deleted(); }

  base::Status PutMutedUntil(const StoreContext&, const JID&, const base::Time&) override { return deleted(); }
  base::Status PutPinned(const StoreContext&, const JID&, bool) override { return deleted(); }
  base::Status PutArchived(const StoreContext&, const JID&, bool) override { return deleted(); }
  base::Status PutWASARootSecretID(const StoreContext&, const JID&, const std::string&) override { return deleted(); }
  base::Result<std::string> GetWASARootSecretID(const StoreContext&, const JID&) override { return deleted(); }

  base::Status PutMessageSecrets(const StoreContext&, const std::vector<MessageSecretInsert>&) override { return deleted(); }
  base::Status PutMessageSecret(const StoreContext&, const JID&, const JID&, const std::string&, ByteSpan) override { return deleted(); }
  base::Result<std::optional<MessageSecret>> GetMessageSecret(const StoreContext&, const JID&, const JID&, const std::string&) override { return deleted(); }

  base::Status PutPrivacyTokens(const StoreContext&, const std::vector<PrivacyToken>&) override { return deleted(); }
  base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const StoreContext&, const JID&) override { return deleted(); }
  base::Result<std::int64_t> DeleteExpiredPrivacyTokens(const StoreContext&, const base::Time&) override { return deleted(); }

  base::Status PutNCTSalt(const StoreContext&, ByteSpan) override { return deleted(); }
  base::Result<std::optional<base::Bytes>> GetNCTSalt(const StoreContext&) override { return deleted(); }
  base::Status DeleteNCTSalt(const StoreContext&) override { return deleted(); }

  base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const StoreContext&, const Hash32&) override { return deleted(); }
  base::Status PutBufferedEvent(const StoreContext&, const Hash32&, ByteSpan, const base::Time&) override { return deleted(); }
  // The callback is never run, so none of the work meant for the transaction takes place.
  base::Status DoDecryptionTxn(const StoreContext&, const std::function<base::Status(const StoreContext&)>&) override { return deleted(); }
  base::Status ClearBufferedEventPlaintext(const StoreContext&, const Hash32&) override { return deleted(); }
  base::Status DeleteOldBufferedHashes(const StoreContext&) override { return deleted(); }
  base::Status AddOutgoingEvent(const StoreContext&, const JID&, const std::string&, const std::string&, ByteSpan) override { return deleted(); }
  base::Result<std::optional<OutgoingEvent>> GetOutgoingEvent(const StoreContext&, const JID&, const JID&, const std::string&) override { return deleted(); }
  base::Status DeleteOldOutgoingEvents(const StoreContext&) override { return deleted(); }
};

}  // namespace

std::shared_ptr<AllPerDeviceStores> deletedDeviceStore() {
  // Created on the first call and shared by all deleted devices, which works because the store has
  // no state. Initialization of a local static is thread-safe, so two devices may be deleted at
  // the same time.
  static const auto store = std::make_shared<DeletedDeviceStore>();
  return store;
}

}  // namespace corvane

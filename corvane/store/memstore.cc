/*
 * Keeps identities, sessions, prekeys and sender keys in ordered maps, all guarded by the one
 * mutex that every public method holds from start to end. Identities and sessions are keyed by
 * "user:device" addresses, so the bulk deletes and the move from a phone number to a LID work on a
 * key prefix. A missing entry is a successful empty answer, and deleting one succeeds as well. Two
 * counters record how sessions were written; prekeys carry a flag that decides whether they may be
 * handed out again.
 */
#include "corvane/store/memstore.h"

namespace corvane {

namespace {
// Matches whole users: "123" covers "123:4" but not "1234:0", because the character after the
// prefix must be the colon. The size test comes first and keeps that index inside the string; a
// bare "123" does not match.
bool hasUserPrefix(const std::string& address, const std::string& phone) {
  return address.size() > phone.size() && address.compare(0, phone.size(), phone) == 0 &&
         address[phone.size()] == ':';
}
}  // namespace

base::Status MemorySignalStore::PutIdentity(const StoreContext&, const std::string& address,
                                            const keys::Key& key) {
  base::MutexLock lock(mu_);
  identities_[address] = key;
  return {};
}

base::Status MemorySignalStore::DeleteAllIdentities(const StoreContext&, const std::string& phone) {
  base::MutexLock lock(mu_);
  std::erase_if(identities_, [&](const auto& kv) { return hasUserPrefix(kv.first, phone); });
  return {};
}

base::Status MemorySignalStore::DeleteIdentity(const StoreContext&, const std::string& address) {
  base::MutexLock lock(mu_);
  identities_.erase(address);
  return {};
}

base::Result<bool> MemorySignalStore::IsTrustedIdentity(const StoreContext&,
                                                        const std::string& address,
                                                        const keys::Key& key) {
  base::MutexLock lock(mu_);
  auto it = identities_.find(address);
  // An address without a stored key is trusted, whatever key is shown; a known address is trusted
  // only with the same key. Nothing is recorded here, so PutIdentity is what makes later calls
  // strict.
  return it == identities_.end() || it->second == key;
}

base::Result<std::optional<base::Bytes>> MemorySignalStore::GetSession(const StoreContext&,
                                                                       const std::string& address) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(address);
  if (it == sessions_.end()) return std::optional<base::Bytes>();
  return std::optional<base::Bytes>(it->second);
}

base::Result<bool> MemorySignalStore::HasSession(const StoreContext&, const std::string& address) {
  base::MutexLock lock(mu_);
  return sessions_.contains(address);
}

base::Result<std::map<std::string, std::optional<base::Bytes>>> MemorySignalStore::GetManySessions(
    const StoreContext&, const std::vector<std::string>& addresses) {
  base::MutexLock lock(mu_);
  std::map<std::string, std::optional<base::Bytes>> out;
  // Each requested address gets an entry, nullopt when nothing is stored, so callers can tell a
  // miss from an address they did not ask for. Duplicates fall together.
  for (const auto& a : addresses) {
    auto it = sessions_.find(a);
    out[a] = it == sessions_.end() ? std::nullopt : std::optional<base::Bytes>(it->second);
  }
  return out;
}

base::Status MemorySignalStore::PutSession(const StoreContext&, const std::string& address,
                                           ByteSpan session) {
  base::MutexLock lock(mu_);
  ++putCalls_;
  sessions_[address] = base::Bytes(session.begin(), session.end());
  return {};
}

base::Status MemorySignalStore::PutManySessions(const StoreContext&,
                                                const std::map<std::string, base::Bytes>& sessions) {
  base::MutexLock lock(mu_);
  // Counts the batch, not its sessions; an empty map counts as well.
  ++putManyCalls_;
  for (const auto& [a, s] : sessions) sessions_[a] = s;
  return {};
}

base::Status MemorySignalStore::DeleteAllSessions(const StoreContext&, const std::string& phone) {
  base::MutexLock lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return hasUserPrefix(kv.first, phone); });
  return {};
}

base::Status MemorySignalStore::DeleteSession(const StoreContext&, const std::string& address) {
  base::MutexLock lock(mu_);
  sessions_.erase(address);
  return {};
}

base::Status MemorySignalStore::MigratePNToLID(const StoreContext&, const JID& pn, const JID& lid) {
  base::MutexLock lock(mu_);
  std::string from = pn.SignalAddressUser();
  std::string to = lid.SignalAddressUser();
  // Works on both maps although their value types differ. Keys are gathered first, since erasing
  // and inserting while iterating would invalidate the position or meet the moved entries again.
  // With from "555" and to "999", "555:3" becomes "999:3"; an entry already there is replaced.
  auto move = [&](auto& map) {
    std::vector<std::string> keys;
    for (const auto& kv : map) {
      if (hasUserPrefix(kv.first, from)) keys.push_back(kv.first);
    }
    for (const auto& k : keys) {
      map[to + k.substr(from.size())] = map[k];
      map.erase(k);
    }
  };
  move(sessions_);
  move(identities_);
  return {};
}

// A failed generation returns before preKeys_ is touched. The new key carries no signature.
base::Result<PreKey> MemorySignalStore::genLocked(std::uint32_t id, Uploaded uploaded) {
  auto kp = keys::NewKeyPair();
  if (!kp) return base::Fail(kp.error());
  PreKey pk{*kp, id, std::nullopt};
  preKeys_[id] = {pk, uploaded == Uploaded::kYes};
  return pk;
}

base::Result<std::vector<PreKey>> MemorySignalStore::GetOrGenPreKeys(const StoreContext&,
                                                                     std::uint32_t count) {
  base::MutexLock lock(mu_);
  std::vector<PreKey> out;
  // Reuses keys not yet uploaded, lowest id first, then generates the rest above the highest id.
  // With 1 uploaded, 2 and 3 not, a count of 4 gives 2, 3, 4 and 5. New keys stay unmarked, so
  // asking again before MarkPreKeysAsUploaded returns the same ones.
  for (const auto& [id, entry] : preKeys_) {
    if (out.size() == count) break;
    if (!entry.second) out.push_back(entry.first);
  }
  std::uint32_t next = preKeys_.empty() ? 1 : preKeys_.rbegin()->first + 1;
  while (out.size() < count) {
    auto pk = genLocked(next++, Uploaded::kNo);
    if (!pk) return base::Fail(pk.error());
    out.push_back(*pk);
  }
  return out;
}

base::Result<PreKey> MemorySignalStore::GenOnePreKey(const StoreContext&) {
  base::MutexLock lock(mu_);
  // Marked uploaded at once, so GetOrGenPreKeys will not hand the same key out a second time.
  return genLocked(preKeys_.empty() ? 1 : preKeys_.rbegin()->first + 1, Uploaded::kYes);
}

base::Result<std::optional<PreKey>> MemorySignalStore::GetPreKey(const StoreContext&,
                                                                 std::uint32_t id) {
  base::MutexLock lock(mu_);
  auto it = preKeys_.find(id);
  if (it == preKeys_.end()) return std::optional<PreKey>();
  return std::optional<PreKey>(it->second.first);
}

base::Status MemorySignalStore::RemovePreKey(const StoreContext&, std::uint32_t id) {
  base::MutexLock lock(mu_);
  preKeys_.erase(id);
  return {};
}

base::Status MemorySignalStore::MarkPreKeysAsUploaded(const StoreContext&, std::uint32_t highestID) {
  base::MutexLock lock(mu_);
  for (auto& [id, entry] : preKeys_) {
    // The bound is inclusive and the loop changes flags only: with keys 2, 3 and 4, a highestID of
    // 3 leaves 4 to be uploaded.
    if (id <= highestID) entry.second = true;
  }
  return {};
}

base::Result<int> MemorySignalStore::UploadedPreKeyCount(const StoreContext&) {
  base::MutexLock lock(mu_);
  int n = 0;
  for (const auto& kv : preKeys_) n += kv.second.second ? 1 : 0;
  return n;
}

base::Status MemorySignalStore::PutSenderKey(const StoreContext&, const std::string& group,
                                             const std::string& sender, ByteSpan key) {
  base::MutexLock lock(mu_);
  senderKeys_[{group, sender}] = base::Bytes(key.begin(), key.end());
  return {};
}

base::Result<std::optional<base::Bytes>> MemorySignalStore::GetSenderKey(const StoreContext&,
                                                                         const std::string& group,
                                                                         const std::string& sender) {
  base::MutexLock lock(mu_);
  auto it = senderKeys_.find({group, sender});
  if (it == senderKeys_.end()) return std::optional<base::Bytes>();
  return std::optional<base::Bytes>(it->second);
}

int MemorySignalStore::putManyCalls() const {
  base::MutexLock lock(mu_);
  return putManyCalls_;
}

int MemorySignalStore::putCalls() const {
  base::MutexLock lock(mu_);
  return putCalls_;
}

}  // namespace corvane

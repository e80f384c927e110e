#include "sim/wa/app_state.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "base/time.h"
#include "sim/wa/media_crypto.h"
#include "sim/wa/service_stanzas.h"

namespace velkor::sim::wa {

namespace pb = corvane::proto;

namespace {

constexpr std::size_t kKeyIDSize = 6;
constexpr std::size_t kKeyDataSize = 32;
constexpr int kRateLimitedCode = 429;

std::int64_t nowMs() { return base::systemClock().now().unix() * 1000; }

base::Status randomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Failf("sim: no random bytes");
  }
  return {};
}

std::string bytesText(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
base::Bytes textBytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

void addKey(pb::AppStateSyncKeyShare& share, const AppStateKeyInfo& k, std::uint32_t rawID) {
  auto* key = share.add_keys();
  key->mutable_keyid()->set_keyid(bytesText(k.id));
  auto* data = key->mutable_keydata();
  data->set_keydata(bytesText(k.data));
  data->set_timestamp(k.timestamp);
  auto* fp = data->mutable_fingerprint();
  fp->set_rawid(rawID);
  fp->set_currentindex(0);
  fp->add_deviceindexes(0);
}

pb::Message shareMessage(const pb::AppStateSyncKeyShare& share) {
  pb::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(pb::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  *pm->mutable_appstatesynckeyshare() = share;
  return m;
}

void flip(std::string& s, std::size_t at) {
  if (s.size() > at) s[at] = static_cast<char>(s[at] ^ 0x01);
}

// The first record of a patch or snapshot, spoilt as the fault says.
void spoilRecord(pb::SyncdRecord& r, AppStateFault fault) {
  if (fault == AppStateFault::kIndexMac) flip(*r.mutable_index()->mutable_blob(), 0);
  // A byte of the ciphertext, past the IV: the value MAC at the end stays as it was.
  if (fault == AppStateFault::kContentMac) flip(*r.mutable_value()->mutable_blob(), kAppStateIvSize);
}

base::Result<pb::ExternalBlobReference> upload(MediaHost& media, const std::string& plaintext) {
  auto enc = EncryptMedia(base::asBytes(plaintext), kMediaAppState);
  if (!enc) return base::Fail(enc.error());
  const StoredMedia stored = media.Store(kMediaAppState.category, enc->file);
  pb::ExternalBlobReference ref;
  ref.set_mediakey(bytesText(enc->mediaKey));
  ref.set_directpath(stored.directPath);
  ref.set_handle(stored.handle);
  ref.set_filesizebytes(enc->fileLength);
  ref.set_filesha256(bytesText(enc->fileSHA256));
  ref.set_fileencsha256(bytesText(enc->fileEncSHA256));
  return ref;
}

bool isCollection(std::string_view name) {
  return std::find(kAppStateCollections.begin(), kAppStateCollections.end(), name) !=
         kAppStateCollections.end();
}

AppStateMutation mutation(AppStateOp op, std::vector<std::string> index,
                          pb::SyncActionValue value = {}) {
  return {.op = op, .index = std::move(index), .value = std::move(value)};
}

}  // namespace

// ---- Sync keys. ----

base::Result<AppStateKeyInfo> PhoneAppState::NewKey(KeyShare share) {
  base::MutexLock lock(mu_);
  return newKeyLocked(share);
}

base::Result<AppStateKeyInfo> PhoneAppState::newKeyLocked(KeyShare share) {
  AppStateKeyInfo k{.id = base::Bytes(kKeyIDSize), .data = base::Bytes(kKeyDataSize),
                    .timestamp = nowMs(), .share = share};
  const std::size_t n = keys_.size() + 1;
  k.id[kKeyIDSize - 2] = static_cast<std::uint8_t>(n >> 8);
  k.id[kKeyIDSize - 1] = static_cast<std::uint8_t>(n);
  if (auto s = randomBytes(k.data); !s) return base::Fail(s.error());
  keys_.push_back(k);
  return k;
}

std::vector<AppStateKeyInfo> PhoneAppState::Keys() const {
  base::MutexLock lock(mu_);
  return keys_;
}

const AppStateKeyInfo* PhoneAppState::keyLocked(const base::Bytes& id) const {
  for (const auto& k : keys_) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

base::Result<pb::Message> PhoneAppState::KeyShareMessage() {
  base::MutexLock lock(mu_);
  if (keys_.empty()) {
    if (auto k = newKeyLocked(KeyShare::kAtOnce); !k) return base::Fail(k.error());
  }
  pb::AppStateSyncKeyShare share;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].share == KeyShare::kAtOnce || keys_[i].asked) {
      addKey(share, keys_[i], static_cast<std::uint32_t>(i + 1));
    }
  }
  return shareMessage(share);
}

std::optional<pb::Message> PhoneAppState::AnswerKeyRequest(const std::vector<base::Bytes>& ids) {
  base::MutexLock lock(mu_);
  keyRequests_.push_back(ids);
  pb::AppStateSyncKeyShare share;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (std::find(ids.begin(), ids.end(), keys_[i].id) == ids.end()) continue;
    keys_[i].asked = true;
    addKey(share, keys_[i], static_cast<std::uint32_t>(i + 1));
  }
  if (share.keys_size() == 0) return std::nullopt;
  return shareMessage(share);
}

std::vector<std::vector<base::Bytes>> PhoneAppState::KeyRequests() const {
  base::MutexLock lock(mu_);
  return keyRequests_;
}

// ---- Authoring. ----

base::Result<std::uint64_t> PhoneAppState::Commit(std::string_view name,
                                                  std::vector<AppStateMutation> mutations,
                                                  PatchOptions options) {
  if (!isCollection(name)) return base::Failf("sim: no app-state collection \"{}\"", name);
  std::function<void(const std::string&, std::uint64_t)> callback;
  std::uint64_t version = 0;
  {
    base::MutexLock lock(mu_);
    if (keys_.empty()) {
      if (auto k = newKeyLocked(KeyShare::kAtOnce); !k) return base::Fail(k.error());
    }
    const AppStateKeyInfo key = keys_.back();
    auto keys = ExpandMutationKeys(key.data);
    if (!keys) return base::Fail(keys.error());
    Collection& c = collections_[std::string(name)];
    Patch patch{.version = c.version + 1, .keyID = key.id, .external = options.external};
    LTHash hash = c.hash;
    std::map<base::Bytes, Record> live = c.live;
    for (auto& m : mutations) {
      pb::SyncActionData data;
      const std::string index = nlohmann::json(m.index).dump();
      data.set_index(index);
      if (!m.value.has_timestamp()) m.value.set_timestamp(nowMs());
      *data.mutable_value() = std::move(m.value);
      data.set_padding("");
      data.set_version(m.version);
      base::Bytes iv(kAppStateIvSize);
      if (auto s = randomBytes(iv); !s) return base::Fail(s.error());
      auto sealed = EncryptMutationValue(*keys, base::asBytes(data.SerializeAsString()), iv);
      if (!sealed) return base::Fail(sealed.error());
      const int op = static_cast<int>(m.op);
      Record r{.valueMac = ContentMac(*keys, op, key.id, *sealed)};
      base::Bytes blob = std::move(*sealed);
      blob.insert(blob.end(), r.valueMac.begin(), r.valueMac.end());
      const base::Bytes indexMac = IndexMac(*keys, index);
      r.record.mutable_index()->set_blob(bytesText(indexMac));
      r.record.mutable_value()->set_blob(bytesText(blob));
      r.record.mutable_keyid()->set_id(bytesText(key.id));
      // `live` already holds this patch's earlier mutations, so it answers for the previous SET
      // of the same index whether it lies in this patch or before.
      if (auto it = live.find(indexMac); it != live.end()) {
        if (auto s = hash.Subtract(it->second.valueMac); !s) return base::Fail(s.error());
        live.erase(it);
      }
      if (m.op == AppStateOp::kSet) {
        if (auto s = hash.Add(r.valueMac); !s) return base::Fail(s.error());
        live[indexMac] = r;
      }
      patch.mutations.emplace_back(m.op, std::move(r));
    }
    patch.hashAfter = hash;
    c.version = patch.version;
    c.hash = hash;
    c.live = std::move(live);
    c.patches.push_back(std::move(patch));
    version = c.version;
    callback = onChange_;
  }
  if (callback) callback(std::string(name), version);
  return version;
}

base::Result<std::uint64_t> PhoneAppState::SetPushName(std::string name) {
  pb::SyncActionValue v;
  v.mutable_pushnamesetting()->set_name(std::move(name));
  return Commit(kCriticalBlock, {mutation(AppStateOp::kSet, {"setting_pushName"}, std::move(v))});
}

base::Result<std::uint64_t> PhoneAppState::SetContactName(std::string chat, std::string fullName,
                                                          std::string firstName) {
  pb::SyncActionValue v;
  v.mutable_contactaction()->set_fullname(std::move(fullName));
  v.mutable_contactaction()->set_firstname(std::move(firstName));
  return Commit(kCriticalUnblockLow,
                {mutation(AppStateOp::kSet, {"contact", std::move(chat)}, std::move(v))});
}

base::Result<std::uint64_t> PhoneAppState::RemoveContact(std::string chat) {
  return Commit(kCriticalUnblockLow, {mutation(AppStateOp::kRemove, {"contact", std::move(chat)})});
}

base::Result<std::uint64_t> PhoneAppState::Mute(std::string chat, std::int64_t untilMs) {
  pb::SyncActionValue v;
  v.mutable_muteaction()->set_muted(untilMs != 0);
  if (untilMs != 0) v.mutable_muteaction()->set_muteendtimestamp(untilMs);
  return Commit(kRegularHigh, {mutation(AppStateOp::kSet, {"mute", std::move(chat)}, std::move(v))});
}

base::Result<std::uint64_t> PhoneAppState::Pin(std::string chat, bool pinned) {
  pb::SyncActionValue v;
  v.mutable_pinaction()->set_pinned(pinned);
  return Commit(kRegularLow, {mutation(AppStateOp::kSet, {"pin_v1", std::move(chat)}, std::move(v))});
}

base::Result<std::uint64_t> PhoneAppState::Archive(std::string chat, bool archived) {
  pb::SyncActionValue v;
  v.mutable_archivechataction()->set_archived(archived);
  return Commit(kRegularLow,
                {mutation(AppStateOp::kSet, {"archive", std::move(chat)}, std::move(v))});
}

base::Result<std::uint64_t> PhoneAppState::SetNctSalt(base::Bytes salt) {
  pb::SyncActionValue v;
  v.mutable_nctsaltsyncaction()->set_salt(bytesText(salt));
  return Commit(kRegular, {mutation(AppStateOp::kSet, {"nct_salt_sync"}, std::move(v))});
}

base::Result<std::uint64_t> PhoneAppState::RemoveNctSalt() {
  return Commit(kRegular, {mutation(AppStateOp::kRemove, {"nct_salt_sync"})});
}

std::uint64_t PhoneAppState::Version(std::string_view collection) const {
  base::MutexLock lock(mu_);
  auto it = collections_.find(collection);
  return it == collections_.end() ? 0 : it->second.version;
}

LTHash PhoneAppState::Hash(std::string_view collection) const {
  base::MutexLock lock(mu_);
  auto it = collections_.find(collection);
  return it == collections_.end() ? LTHash() : it->second.hash;
}

void PhoneAppState::OnChange(std::function<void(const std::string&, std::uint64_t)> callback) {
  base::MutexLock lock(mu_);
  onChange_ = std::move(callback);
}

// ---- Serving. ----

void PhoneAppState::SetPatchesPerAnswer(int n) {
  base::MutexLock lock(mu_);
  patchesPerAnswer_ = std::max(1, n);
}

void PhoneAppState::Fail(AppStateFaultRule rule) {
  base::MutexLock lock(mu_);
  faults_.push_back(std::move(rule));
}

void PhoneAppState::ClearFaults() {
  base::MutexLock lock(mu_);
  faults_.clear();
}

std::vector<AppStateAnswerRecord> PhoneAppState::Answers() const {
  base::MutexLock lock(mu_);
  return answers_;
}

AppStateFaultRule PhoneAppState::takeFault(const std::string& collection) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->collection.empty() && it->collection != collection) continue;
    AppStateFaultRule rule = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return rule;
  }
  return {};
}

IqOutcome PhoneAppState::Answer(const Stanza& iq, MediaHost* media) {
  const std::string id = iq.attr("id");
  std::vector<std::string> problems;
  if (iq.attr("type") != "set") {
    problems.push_back(fmt::format("app state: type \"{}\", want \"set\"", iq.attr("type")));
  }
  if (iq.attr("to") != ServerAddress().Text()) {
    problems.push_back(fmt::format("app state: to \"{}\", want the server", iq.attr("to")));
  }
  const Stanza* sync = iq.child("sync");
  if (sync == nullptr || sync->children().empty()) {
    return IqFailure(id, kIqBadRequest, "app state: no <sync> with collections");
  }
  base::MutexLock lock(mu_);
  std::vector<Stanza> answered;
  for (const Stanza& asked : sync->children()) {
    AppStateAnswerRecord record;
    auto c = answerCollection(asked, media, record);
    problems.insert(problems.end(), record.problems.begin(), record.problems.end());
    const std::optional<int> backoff = record.backoffSeconds;
    answers_.push_back(std::move(record));
    if (backoff) {
      // A rate limit refuses the whole query.
      Stanza refused = IqError(id, kRateLimitedCode, "rate-overlimit");
      std::get<std::vector<Stanza>>(refused.content)[0].attrs["backoff"] = std::to_string(*backoff);
      return {.answer = std::move(refused), .problems = std::move(problems)};
    }
    if (!c) {
      IqOutcome failed = IqFailure(id, kIqNotImplemented, c.error().text());
      failed.problems.insert(failed.problems.begin(), problems.begin(), problems.end());
      return failed;
    }
    answered.push_back(std::move(*c));
  }
  Stanza result = IqResult(id);
  result.content = std::vector<Stanza>{Stanza{.tag = "sync", .content = std::move(answered)}};
  return {.answer = std::move(result), .problems = std::move(problems)};
}

base::Result<Stanza> PhoneAppState::answerCollection(const Stanza& asked, MediaHost* media,
                                                     AppStateAnswerRecord& record) {
  record.collection = asked.attr("name");
  if (asked.tag != "collection") {
    record.problems.push_back(fmt::format("app state: <{}> in <sync>, want <collection>", asked.tag));
  }
  if (!isCollection(record.collection)) {
    record.problems.push_back(fmt::format("app state: no collection \"{}\"", record.collection));
  }
  const std::string snapshotAttr = asked.attr("return_snapshot");
  record.snapshotAsked = snapshotAttr == "true";
  if (snapshotAttr != "true" && snapshotAttr != "false") {
    record.problems.push_back(fmt::format("app state: return_snapshot \"{}\"", snapshotAttr));
  }
  const std::string versionAttr = asked.attr("version");
  if (!versionAttr.empty()) {
    try {
      record.versionAsked = std::stoull(versionAttr);
    } catch (const std::exception&) {
      record.problems.push_back(fmt::format("app state: version \"{}\"", versionAttr));
    }
  }
  if (record.snapshotAsked && !versionAttr.empty()) {
    record.problems.push_back("app state: a version along with a snapshot request");
  }
  if (!record.snapshotAsked && versionAttr.empty()) {
    record.problems.push_back("app state: neither a snapshot request nor a version");
  }
  const AppStateFaultRule rule = takeFault(record.collection);
  record.fault = rule.fault;
  if (rule.fault == AppStateFault::kRateLimited) {
    record.backoffSeconds = rule.backoffSeconds;
    return Stanza{};
  }

  Stanza out{.tag = "collection"};
  out.attrs["name"] = record.collection;
  const Collection empty;
  auto found = collections_.find(record.collection);
  const Collection& c = found == collections_.end() ? empty : found->second;
  out.attrs["version"] = std::to_string(c.version);
  std::vector<Stanza> children;
  const bool snapshot = record.snapshotAsked || rule.fault == AppStateFault::kUnsolicitedSnapshot;
  if (c.version == 0) {
    // Nothing written yet: nothing to send.
  } else if (snapshot) {
    if (media == nullptr) return base::Failf("app state: no media host for a snapshot");
    const AppStateKeyInfo* key = &keys_.back();
    auto keys = ExpandMutationKeys(key->data);
    if (!keys) return base::Fail(keys.error());
    pb::SyncdSnapshot s;
    s.mutable_version()->set_version(c.version);
    for (const auto& [_, r] : c.live) *s.add_records() = r.record;
    std::string mac = bytesText(SnapshotMac(*keys, c.hash, c.version, record.collection));
    if (rule.fault == AppStateFault::kSnapshotMac) flip(mac, 0);
    s.set_mac(mac);
    s.mutable_keyid()->set_id(bytesText(key->id));
    if (s.records_size() > 0) spoilRecord(*s.mutable_records(0), rule.fault);
    auto ref = upload(*media, s.SerializeAsString());
    if (!ref) return base::Fail(ref.error());
    children.push_back({.tag = "snapshot", .content = textBytes(ref->SerializeAsString())});
    record.snapshotVersion = c.version;
  } else {
    const std::uint64_t from = record.versionAsked.value_or(0);
    std::vector<Stanza> patches;
    for (const Patch& p : c.patches) {
      if (p.version <= from) continue;
      if (static_cast<int>(patches.size()) == patchesPerAnswer_) {
        record.hasMore = true;
        break;
      }
      const bool first = patches.empty();
      const AppStateKeyInfo* key = keyLocked(p.keyID);
      auto keys = ExpandMutationKeys(key->data);
      if (!keys) return base::Fail(keys.error());
      pb::SyncdPatch patch;
      patch.mutable_version()->set_version(p.version);
      std::vector<base::Bytes> valueMacs;
      pb::SyncdMutations list;
      for (const auto& [op, r] : p.mutations) {
        auto* m = list.add_mutations();
        m->set_operation(op == AppStateOp::kSet ? pb::SyncdMutation::SET : pb::SyncdMutation::REMOVE);
        *m->mutable_record() = r.record;
        valueMacs.push_back(r.valueMac);
      }
      if (first && list.mutations_size() > 0) {
        spoilRecord(*list.mutable_mutations(0)->mutable_record(), rule.fault);
      }
      const bool emptyExternal = first && rule.fault == AppStateFault::kEmptyExternal;
      if (p.external || emptyExternal) {
        if (media == nullptr) return base::Failf("app state: no media host for external mutations");
        auto ref = upload(*media, emptyExternal ? std::string() : list.SerializeAsString());
        if (!ref) return base::Fail(ref.error());
        *patch.mutable_externalmutations() = std::move(*ref);
      } else {
        *patch.mutable_mutations() = std::move(*list.mutable_mutations());
      }
      LTHash hash = p.hashAfter;
      const bool wrongHash = first && (rule.fault == AppStateFault::kLTHashValidPatchMac ||
                                       rule.fault == AppStateFault::kLTHashInvalidPatchMac);
      const base::Bytes rightSnapshotMac = SnapshotMac(*keys, hash, p.version, record.collection);
      base::Bytes snapshotMac = rightSnapshotMac;
      if (wrongHash) {
        // The hash the patch claims holds one value MAC too many: wrong, but well formed.
        if (auto s = hash.Add(rightSnapshotMac); !s) return base::Fail(s.error());
        snapshotMac = SnapshotMac(*keys, hash, p.version, record.collection);
      }
      const bool macOverClaim = !(first && rule.fault == AppStateFault::kLTHashInvalidPatchMac);
      std::string patchMac = bytesText(PatchMac(*keys, macOverClaim ? snapshotMac : rightSnapshotMac,
                                                valueMacs, p.version, record.collection));
      if (first && rule.fault == AppStateFault::kPatchMac) flip(patchMac, 0);
      patch.set_snapshotmac(bytesText(snapshotMac));
      patch.set_patchmac(patchMac);
      patch.mutable_keyid()->set_id(bytesText(p.keyID));
      patches.push_back({.tag = "patch", .content = textBytes(patch.SerializeAsString())});
      record.patches.push_back(p.version);
    }
    if (!patches.empty()) children.push_back({.tag = "patches", .content = std::move(patches)});
  }
  if (record.hasMore) out.attrs["has_more_patches"] = std::string("true");
  if (!children.empty()) out.content = std::move(children);
  return out;
}

Stanza ServerSyncNotification(const std::string& id, std::int64_t t, std::string_view collection,
                              std::uint64_t version) {
  Stanza c{.tag = "collection"};
  c.attrs["name"] = std::string(collection);
  c.attrs["version"] = std::to_string(version);
  Stanza n{.tag = "notification", .content = std::vector<Stanza>{std::move(c)}};
  n.attrs["from"] = ServerAddress();
  n.attrs["id"] = id;
  n.attrs["t"] = std::to_string(t);
  n.attrs["type"] = std::string("server_sync");
  return n;
}

}  // namespace velkor::sim::wa

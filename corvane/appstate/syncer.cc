#include "corvane/appstate/syncer.h"

#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "base/bytes.h"
#include "corvane/appstate/mutation_events.h"
#include "corvane/binary/attrs.h"
#include "corvane/iq/errors.h"
#include "corvane/proto/appstate.pb.h"
#include "corvane/proto/e2e.pb.h"

namespace corvane::appstate {

const base::Error kErrRateLimited =
    base::Error::Sentinel("app state fetch is rate limited by the server");

namespace {

constexpr std::string_view kCriticalUnblockLow = "critical_unblock_low";

std::string upperHex(std::span<const std::uint8_t> bytes) {
  return fmt::format("{:02X}", fmt::join(bytes, ""));
}

base::Time fromMillis(std::int64_t ms) { return base::Time::FromUnixNanos(ms * 1'000'000); }

const std::string* attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  if (it == n.Attrs.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

bool isDisconnection(const base::Error& err) {
  return err.As<DisconnectedError>() != nullptr || err.Is(kErrNotConnected);
}

}  // namespace

struct Syncer::PatchList {
  bool HasMorePatches = false;
  std::optional<proto::SyncdSnapshot> Snapshot;
  std::vector<proto::SyncdPatch> Patches;
};

Syncer::Syncer(ClientPort& client)
    : client_(client),
      log_(client.log()),
      keys_([&client] { return client.device()->AppStateKeys; }) {}

// ---- key shares ----

void Syncer::HandleKeyShare(const base::Context& ctx, const proto::AppStateSyncKeyShare& share) {
  auto device = client_.device();
  bool anyRequested = false;
  for (const auto& key : share.keys()) {
    const base::Bytes id = base::toBytes(key.keyid().keyid());
    std::string fingerprint;
    if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
      log_->Errorf("Failed to marshal fingerprint of app state sync key {}", upperHex(id));
      continue;
    }
    bool requested = false;
    {
      base::MutexLock lock(requestMu_);
      requested = requested_.contains(base::hexEncode(id));
    }
    anyRequested = anyRequested || requested;
    const base::Bytes data = base::toBytes(key.keydata().keydata());
    const std::int64_t ts = key.keydata().timestamp();
    auto stored = device->AppStateKeys->GetAppStateSyncKey(ctx, id);
    if (stored && stored->has_value() && !(*stored)->Data.empty() && (*stored)->Data != data) {
      log_->Warnf("Ignoring app state sync key {} with different data than the stored key "
                  "(stored ts: {}, new ts: {}, requested: {})",
                  upperHex(id), (*stored)->Timestamp, ts, requested);
      continue;
    }
    const AppStateSyncKey record{
        .Data = data, .Fingerprint = base::toBytes(fingerprint), .Timestamp = ts};
    if (auto st = device->AppStateKeys->PutAppStateSyncKey(ctx, id, record); !st) {
      log_->Errorf("Failed to store app state sync key {}: {}", upperHex(id), st.error());
      continue;
    }
    log_->Infof("Received app state sync key {} (ts: {}, requested: {})", upperHex(id), ts,
                requested);
  }
  for (std::string_view name : kCollections) {
    if (auto st = FetchAppState(ctx, std::string(name), false, !anyRequested); !st) {
      log_->Errorf("Failed to do initial fetch of app state {}: {}", name, st.error());
    }
  }
}

// ---- server-sync notifications ----

bool Syncer::HandleServerSync(const base::Context& ctx, const Node& node) {
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "collection") continue;
    auto ag = child.AttrGetter();
    const std::string name = ag.String("name");
    const std::uint64_t version = ag.OptionalInt("version");
    if (!ag.OK()) continue;
    log_->Debugf("Got server sync notification that app state {} has updated to version {}", name,
                 version);
    auto st = FetchAppState(ctx, name, false, false);
    if (st) continue;
    if (isDisconnection(st.error())) {
      log_->Errorf("Failed to sync app state after notification: {}, not trying to sync other "
                   "states",
                   st.error());
      return false;
    }
    if (st.error().Is(kErrRateLimited)) {
      log_->Warnf("Not syncing app state after notification: {}", st.error());
    } else {
      log_->Errorf("Failed to sync app state after notification: {}", st.error());
    }
  }
  return true;
}

// ---- fetching ----

base::Status Syncer::FetchAppState(const base::Context& ctx, const std::string& name,
                                   bool fullSync, bool onlyIfNotSynced) {
  std::vector<Event> events;
  base::Status result;
  {
    base::MutexLock lock(fetchMu_);
    auto device = client_.device();
    if (auto it = backoff_.find(name); it != backoff_.end() && client_.now() < it->second) {
      return base::Fail(base::Wrapf(kErrRateLimited, "{}: not fetching {} until {}",
                                    kErrRateLimited, name, it->second.rfc3339()));
    }
    if (fullSync) {
      if (auto st = device->AppState->DeleteAppStateVersion(ctx, name); !st) {
        return base::Fail(base::Wrapf(st.error(), "failed to reset app state {} version: {}",
                                      name, st.error()));
      }
    }
    auto stored = device->AppState->GetAppStateVersion(ctx, name);
    if (!stored) {
      return base::Fail(base::Wrapf(stored.error(), "failed to get app state {} version: {}",
                                    name, stored.error()));
    }
    HashState state{.Version = stored->Version, .Hash = stored->Hash};
    if (state.Version == 0) {
      fullSync = true;
    } else if (onlyIfNotSynced) {
      return {};
    }
    const std::uint64_t startVersion = state.Version;
    bool wantSnapshot = fullSync;
    bool hasMore = true;
    auto storedMAC = [&](std::span<const std::uint8_t> index) {
      return device->AppState->GetAppStateMutationMAC(ctx, name, index);
    };
    while (hasMore && result) {
      auto list = fetchPatches(ctx, name, state.Version, wantSnapshot);
      if (!list) {
        if (fullSync && !ctx.done() && !client_.backgroundContext().done()) {
          events.push_back(events::AppStateSyncError{name, fullSync, list.error()});
        }
        result = base::Fail(base::Wrapf(list.error(), "failed to fetch app state {} patches: {}",
                                        name, list.error()));
        break;
      }
      if (list->Snapshot && !wantSnapshot) {
        result = base::Failf("server unexpectedly returned snapshot for {} without asking", name);
        break;
      }
      wantSnapshot = false;
      hasMore = list->HasMorePatches;
      if (list->Snapshot) {
        if (state.Version != 0) {
          result = base::Failf(
              "unexpected non-empty input state (v{}) for {} when applying snapshot",
              state.Version, name);
          break;
        }
        auto decoded = DecodeSnapshot(ctx, name, *list->Snapshot, keys_);
        if (!decoded) {
          std::vector<base::Bytes> ids{base::toBytes(list->Snapshot->keyid().id())};
          for (const auto& r : list->Snapshot->records()) ids.push_back(base::toBytes(r.keyid().id()));
          result = base::Fail(decodeFailed(name, fullSync, decoded.error(), ids, events));
          break;
        }
        if (auto st = storeDecoded(ctx, name, *decoded); !st) {
          result = st;
          break;
        }
        state = decoded->State;
        applyMutations(ctx, name, fullSync, decoded->Mutations, events);
      }
      for (const auto& patch : list->Patches) {
        std::vector<const proto::SyncdMutation*> mutations;
        for (const auto& m : patch.mutations()) mutations.push_back(&m);
        auto decoded = DecodePatch(ctx, name, state, patch, mutations, keys_, storedMAC, *log_);
        if (!decoded) {
          std::vector<base::Bytes> ids{base::toBytes(patch.keyid().id())};
          for (const auto* m : mutations) ids.push_back(base::toBytes(m->record().keyid().id()));
          result = base::Fail(decodeFailed(name, fullSync, decoded.error(), ids, events));
          break;
        }
        if (auto st = storeDecoded(ctx, name, *decoded); !st) {
          result = st;
          break;
        }
        state = decoded->State;
        applyMutations(ctx, name, fullSync, decoded->Mutations, events);
      }
    }
    if (result) {
      if (fullSync) {
        log_->Infof("Full sync of app state {} completed. Current version: {}", name,
                    state.Version);
        events.push_back(events::AppStateSyncComplete{name, state.Version});
      } else {
        log_->Infof("Synced app state {} from version {} to {}", name, startVersion,
                    state.Version);
      }
    }
  }
  for (const auto& e : events) client_.DispatchEvent(e);
  return result;
}

base::Result<Syncer::PatchList> Syncer::fetchPatches(const base::Context& ctx,
                                                     const std::string& name,
                                                     std::uint64_t fromVersion, bool snapshot) {
  Node collection{.Tag = "collection",
                  .Attrs = {{"name", name}, {"return_snapshot", snapshot ? "true" : "false"}}};
  if (!snapshot) collection.Attrs["version"] = std::to_string(fromVersion);
  auto resp = client_.SendIQ(
      ctx, InfoQuery{.Namespace = "w:sync:app:state",
                     .Type = "set",
                     .To = ServerJID(),
                     .Content = std::vector<Node>{Node{
                         .Tag = "sync", .Content = std::vector<Node>{std::move(collection)}}}});
  if (!resp) {
    if (const auto* iqErr = resp.error().As<IQError>(); iqErr && iqErr->Code == 429 &&
                                                         iqErr->ErrorNode) {
      if (const auto* s = attr(*iqErr->ErrorNode, "backoff")) {
        const std::int64_t seconds = std::atoll(s->c_str());
        if (seconds > 0) {
          backoff_[name] = client_.now().add(std::chrono::seconds(seconds));
        }
      }
    }
    return base::Fail(resp.error());
  }
  const auto found = resp->GetOptionalChildByTag("sync", "collection");
  if (!found.found) {
    return base::Fail(base::Error::Typed(
        ElementMissingError{.Tag = "collection", .In = "app state patch response"}));
  }
  const Node& col = found.node;
  PatchList out;
  out.HasMorePatches = col.AttrGetter().OptionalBool("has_more_patches");
  if (auto snap = col.GetOptionalChildByTag("snapshot"); snap.found) {
    const auto* bytes = std::get_if<base::Bytes>(&snap.node.Content);
    proto::ExternalBlobReference ref;
    if (bytes == nullptr || !ref.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
      return base::Failf("failed to unmarshal snapshot: {}", "invalid protobuf");
    }
    auto blob = client_.downloadBlob(ctx, ref);
    if (!blob) {
      return base::Fail(base::Wrapf(blob.error(), "failed to download external mutations: {}",
                                    blob.error()));
    }
    out.Snapshot.emplace();
    if (!out.Snapshot->ParseFromArray(blob->data(), static_cast<int>(blob->size()))) {
      return base::Failf("failed to unmarshal mutation list: {}", "invalid protobuf");
    }
  }
  if (auto patches = col.GetOptionalChildByTag("patches"); patches.found) {
    int number = 0;
    for (const Node& p : patches.node.GetChildren()) {
      if (p.Tag != "patch") continue;
      ++number;
      const auto* bytes = std::get_if<base::Bytes>(&p.Content);
      proto::SyncdPatch patch;
      if (bytes == nullptr ||
          !patch.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
        return base::Failf("failed to unmarshal patch #{}: {}", number, "invalid protobuf");
      }
      if (patch.has_externalmutations()) {
        auto blob = client_.downloadBlob(ctx, patch.externalmutations());
        if (!blob) {
          return base::Fail(base::Wrapf(blob.error(),
                                        "failed to download external mutations: {}",
                                        blob.error()));
        }
        if (blob->empty()) return base::Failf("didn't get any mutations from download");
        proto::SyncdMutations list;
        if (!list.ParseFromArray(blob->data(), static_cast<int>(blob->size()))) {
          return base::Failf("failed to unmarshal mutation list: {}", "invalid protobuf");
        }
        *patch.mutable_mutations() = list.mutations();
      }
      out.Patches.push_back(std::move(patch));
    }
  }
  return out;
}

base::Error Syncer::decodeFailed(const std::string& name, bool fullSync, const base::Error& err,
                                 const std::vector<base::Bytes>& keyIDs,
                                 std::vector<Event>& events) {
  if (err.Is(kErrKeyNotFound)) {
    client_.spawn([this, keyIDs] { requestMissingKeys(client_.backgroundContext(), keyIDs); });
  } else {
    events.push_back(events::AppStateSyncError{name, fullSync, err});
  }
  return base::Wrapf(err, "failed to decode app state {} patches: {}", name, err);
}

base::Status Syncer::storeDecoded(const base::Context& ctx, const std::string& name,
                                  const Decoded& d) {
  auto& store = *client_.device()->AppState;
  if (auto st = store.PutAppStateVersion(ctx, name, d.State.Version, d.State.Hash); !st) {
    return base::Fail(base::Wrapf(
        st.error(), "failed to update app state version in the database: {}", st.error()));
  }
  if (auto st = store.DeleteAppStateMutationMACs(ctx, name, d.RemovedMACs); !st) {
    return base::Fail(base::Wrapf(
        st.error(), "failed to remove deleted mutation MACs from the database: {}", st.error()));
  }
  if (auto st = store.PutAppStateMutationMACs(ctx, name, d.State.Version, d.AddedMACs); !st) {
    return base::Fail(base::Wrapf(
        st.error(), "failed to insert added mutation MACs to the database: {}", st.error()));
  }
  return {};
}

// ---- effects ----

void Syncer::applyMutations(const base::Context& ctx, const std::string& name, bool fullSync,
                            const std::vector<Mutation>& mutations, std::vector<Event>& events) {
  const bool bulkContacts = fullSync && name == kCriticalUnblockLow;
  std::vector<ContactEntry> contacts;
  for (const auto& m : mutations) {
    if (bulkContacts && m.Index.size() > 1 && m.Index[0] == "contact") {
      if (auto jid = ParseJID(m.Index[1]); jid && m.Action->has_contactaction()) {
        contacts.push_back({*jid, m.Action->contactaction().firstname(),
                            m.Action->contactaction().fullname()});
        continue;
      }
    }
    if (!fullSync && m.Op == Operation::kSet) {
      events.push_back(events::AppState{m.Index, m.Action});
    }
    applyMutation(ctx, fullSync, m, events);
  }
  if (!contacts.empty()) {
    log_->Debugf("Mass inserting app state snapshot with {} contacts into the store",
                 contacts.size());
    if (auto st = client_.device()->Contacts->PutAllContactNames(ctx, contacts); !st) {
      log_->Errorf("failed to update contact store with data from snapshot: {}", st.error());
    }
  }
}

void Syncer::applyMutation(const base::Context& ctx, bool fullSync, const Mutation& m,
                           std::vector<Event>& events) {
  auto device = client_.device();
  log_->Debugf("Received app state mutation (v{}, op {}): [{}]", m.PatchVersion,
               static_cast<int>(m.Op), fmt::join(m.Index, ", "));
  const auto& a = *m.Action;
  if (m.Index.size() == 1 && m.Index[0] == "nct_salt_sync") {
    base::Status st = m.Op == Operation::kSet
                          ? device->NCTSalt->PutNCTSalt(ctx, base::asBytes(a.nctsaltsyncaction().salt()))
                          : device->NCTSalt->DeleteNCTSalt(ctx);
    if (!st) log_->Errorf("Failed to update NCT salt from app state mutation: {}", st.error());
    return;
  }
  if (m.Index.empty()) return;
  const std::string& kind = m.Index[0];
  if (m.Op != Operation::kSet && kind != "contact") return;
  const bool collect = !fullSync;
  const base::Time ts = fromMillis(a.timestamp());
  JID chat;
  if (m.Index.size() > 1) {
    if (auto j = ParseJID(m.Index[1]); j) chat = *j;
  }
  base::Status st;
  if (kind == "setting_pushName") {
    device->PushName = a.pushnamesetting().name();
    if (auto saved = device->Container->PutDevice(ctx, *device); !saved) {
      log_->Errorf("Failed to save device store after updating push name: {}", saved.error());
    } else {
      client_.pushNameChanged(ctx);
    }
    if (collect) {
      events.push_back(events::PushNameSetting{ts, a.pushnamesetting().name(), fullSync});
    }
  } else if (kind == "contact" && !chat.IsZero()) {
    const bool removed = m.Op == Operation::kRemove;
    const std::string first = removed ? "" : a.contactaction().firstname();
    const std::string full = removed ? "" : a.contactaction().fullname();
    st = device->Contacts->PutContactName(ctx, chat, first, full);
    if (collect) events.push_back(events::Contact{chat, ts, first, full, removed, fullSync});
  } else if (kind == "mute" && !chat.IsZero()) {
    const auto& mute = a.muteaction();
    base::Time until;
    if (mute.muted()) {
      until = mute.muteendtimestamp() < 0 ? MutedForever() : fromMillis(mute.muteendtimestamp());
    }
    st = device->ChatSettings->PutMutedUntil(ctx, chat, until);
    if (collect) events.push_back(events::Mute{chat, ts, mute.muted(), until, fullSync});
  } else if (kind == "pin_v1" && !chat.IsZero()) {
    st = device->ChatSettings->PutPinned(ctx, chat, a.pinaction().pinned());
    if (collect) events.push_back(events::Pin{chat, ts, a.pinaction().pinned(), fullSync});
  } else if (kind == "archive" && !chat.IsZero()) {
    st = device->ChatSettings->PutArchived(ctx, chat, a.archivechataction().archived());
    if (collect) {
      events.push_back(events::Archive{chat, ts, a.archivechataction().archived(), fullSync});
    }
  } else if (kind == "wasa_root_secret") {
    // Where the secrets sit inside the action is not known to this client: nothing is stored
    // rather than a field read on a guess.
    log_->Debugf("Not storing WASA root secrets for {}: unknown action layout",
                 m.Index.size() > 1 ? m.Index[1] : "");
  } else if (auto e = ReportedEventOf(m, fullSync); e && collect) {
    events.push_back(std::move(*e));
  }
  if (!st) log_->Errorf("Failed to update device store after app state mutation: {}", st.error());
}

// ---- missing keys ----

void Syncer::requestMissingKeys(const base::Context& ctx, std::vector<base::Bytes> keyIDs) {
  // Each key is looked up once. Keyed by text: GCC 12 at -O3 warns falsely on a set of byte
  // vectors (an impossible memcmp bound).
  std::set<std::string> seen;
  std::vector<base::Bytes> missing;
  auto device = client_.device();
  const base::Time now = client_.now();
  for (const auto& id : keyIDs) {
    if (id.empty() || !seen.insert(base::hexEncode(id)).second) continue;
    auto stored = device->AppStateKeys->GetAppStateSyncKey(ctx, id);
    if (!stored) {
      log_->Warnf("Error fetching key {} while checking if it's missing: {}", upperHex(id),
                  stored.error());
      continue;
    }
    if (stored->has_value()) continue;
    base::MutexLock lock(requestMu_);
    auto& last = requested_[base::hexEncode(id)];
    if (!last.isZero() && now.sub(last) < kKeyRequestInterval) continue;
    last = now;
    missing.push_back(id);
  }
  if (missing.empty()) return;
  std::vector<std::string> hex;
  proto::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  for (const auto& id : missing) {
    pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(
        std::string(id.begin(), id.end()));
    hex.push_back(upperHex(id));
  }
  log_->Infof("Sending key request for app state keys [{}]", fmt::join(hex, " "));
  if (auto st = client_.sendPeerMessage(ctx, msg); !st) {
    log_->Warnf("Failed to send app state key request: {}", st.error());
  }
}

}  // namespace corvane::appstate

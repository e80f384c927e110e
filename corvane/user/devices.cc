// Keeping the device-list cache current: device-list notifications about contacts, and the
// account's own device list from account_sync. A list is only kept when the server's hash of
// the new list matches ours; otherwise it is dropped and the next send asks the server.
#include <algorithm>

#include "corvane/binary/attrs.h"
#include "corvane/user/state.h"

namespace corvane::user {
namespace {

// Caches `list` under `account` when its hash is `expected`, else drops what is cached there.
void settle(Manager::State& st, Logger& log, const JID& account, const std::string& oldHash,
            const std::string& expected, const std::string& change, std::vector<JID> list)
    REQUIRES(st.devicesMu) {
  // oldHash and change serve the log lines; the decision rests on the hash of list against
  // expected.
  const std::string hash = ParticipantListHash(list);
  if (hash == expected) {
    log.Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches",
               account.String(), oldHash, expected, change);
    st.devices[account] = std::move(list);
  } else {
    log.Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})",
              account.String(), oldHash, expected, change, hash);
    st.devices.erase(account);
  }
}

// A LID list that a change of `account` does not describe (no device LID or no LID hash) can no
// longer be trusted: dropped, so that the next send asks the server.
void dropUndescribed(Manager::State& st, Logger& log, const JID& account, const JID& lid)
    REQUIRES(st.devicesMu) {
  log.Debugf("{}'s device list changed without its LID list, dropping cached devices of {}",
             account.String(), lid.String());
  st.devices.erase(lid);
}

}  // namespace

// Pairs on other servers are ignored, and the device parts are stripped so that the mapping is
// between accounts. A failed write is logged and not returned, so callers carry on.
void Manager::storeLIDPNMapping(const base::Context& ctx, const JID& lid, const JID& pn) {
  if (lid.Server != HiddenUserServer || pn.Server != DefaultUserServer) return;
  if (auto st = client_.device()->LIDs->PutLIDMapping(ctx, lid.ToNonAD(), pn.ToNonAD()); !st) {
    client_.log()->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid.String(),
                          pn.String(), st.error());
  }
}

void Manager::handleDeviceNotification(const base::Context& ctx, const Node& node) {
  auto log = client_.log();
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  if (!ag.OK()) {
    log->Warnf("Device list notification without sender: {}", *ag.Error());
    return;
  }
  const auto lidAttr = ag.OptionalJID("lid");
  const JID account = from.ToNonAD();
  JID lid = lidAttr ? lidAttr->ToNonAD() : JID{};
  if (!lid.IsZero()) storeLIDPNMapping(ctx, lid, account);
  // Sends to a phone number go to its LID, so the list a send uses may be cached under the LID
  // alone: a notification naming only the phone number must reach it through the LID map.
  if (lid.IsZero() && account.Server == DefaultUserServer) {
    if (auto known = client_.device()->GetAltJID(ctx, account); !known) {
      log->Warnf("Failed to get LID of {} for its device list notification: {}",
                 account.String(), known.error());
    } else {
      lid = known->ToNonAD();
    }
  }

  State& st = *state_;
  base::MutexLock lock(st.devicesMu);
  auto cached = st.devices.find(account);
  auto cachedLID = lid.IsZero() ? st.devices.end() : st.devices.find(lid);
  if (cached == st.devices.end() && cachedLID == st.devices.end()) {
    log->Debugf("No device list cached for {}, ignoring device list notification",
                account.String());
    return;
  }
  // Only lists that are cached are edited: a change applied to nothing is not a device list.
  bool haveList = cached != st.devices.end();
  bool haveLIDList = cachedLID != st.devices.end();
  std::vector<JID> working = haveList ? cached->second : std::vector<JID>{};
  std::vector<JID> lidWorking = haveLIDList ? cachedLID->second : std::vector<JID>{};
  const std::string oldHash = ParticipantListHash(working);
  const std::string oldLIDHash = ParticipantListHash(lidWorking);
  for (const Node& change : node.GetChildren()) {
    if (change.Tag == "update") {
      log->Debugf("{}'s device list updated, dropping cached devices", account.String());
      st.devices.erase(account);
      haveList = false;
      if (haveLIDList) dropUndescribed(st, *log, account, lid);
      haveLIDList = false;
      continue;
    }
    if (change.Tag != "add" && change.Tag != "remove") {
      log->Debugf("Unknown device list change tag {}", change.Tag);
      continue;
    }
    auto cag = change.AttrGetter();
    const std::string deviceHash = cag.String("device_hash");
    const std::string deviceLIDHash = cag.OptionalString("device_lid_hash");
    const Node& device = change.GetChildByTag("device");
    auto dag = device.AttrGetter();
    const JID jid = device.Tag == "device" ? dag.JID("jid") : JID{};
    const auto deviceLID = dag.OptionalJID("lid");
    if (!cag.OK() || !dag.OK() || device.Tag != "device") {
      // A change we cannot read leaves the list unknown: drop it rather than guess.
      log->Warnf("Malformed {} in device list notification for {}, dropping cached devices",
                 change.Tag, account.String());
      st.devices.erase(account);
      if (!lid.IsZero()) st.devices.erase(lid);
      return;
    }
    if (haveList) {
      if (change.Tag == "add") {
        working.push_back(jid);
      } else {
        std::erase(working, jid);
      }
      settle(st, *log, account, oldHash, deviceHash, change.Tag, working);
      haveList = st.devices.contains(account);
    }
    if (!haveLIDList) continue;
    if (!deviceLID || deviceLIDHash.empty()) {
      dropUndescribed(st, *log, account, lid);
      haveLIDList = false;
      continue;
    }
    if (change.Tag == "add") {
      lidWorking.push_back(*deviceLID);
    } else {
      std::erase(lidWorking, *deviceLID);
    }
    settle(st, *log, lid, oldLIDHash, deviceLIDHash, change.Tag, lidWorking);
    haveLIDList = st.devices.contains(lid);
  }
}

// Replaces the account's own device list. It arrives under one of the account's two addresses, and
// the list for the other one, partner, is derived from it.
void Manager::handleOwnDevicesNotification(const Node& notification, const Node& devices) {
  auto log = client_.log();
  auto device = client_.device();
  if (!device->ID) {
    log->Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  const JID ownPN = device->ID->ToNonAD();
  const JID ownLID = device->LID.ToNonAD();
  auto ag = notification.AttrGetter();
  const JID sender = ag.JID("from").ToNonAD();
  JID partner;
  // With no LID known, partner stays empty and the partner steps below are skipped.
  if (sender == ownPN) {
    partner = ownLID;
  } else if (!ownLID.IsZero() && sender == ownLID) {
    partner = ownPN;
  } else {
    log->Warnf("Unexpected own device notification sender {}", sender.String());
    return;
  }
  auto dag = devices.AttrGetter();
  const std::string dhash = dag.String("dhash");
  if (!dag.OK()) {
    log->Warnf("Own device list notification without hash: {}", *dag.Error());
    return;
  }
  std::vector<JID> list;
  std::vector<JID> partnerList;
  for (const Node& child : devices.GetChildren()) {
    if (child.Tag != "device") continue;
    const auto jid = child.AttrGetter().OptionalJID("jid");
    if (!jid || jid->Server.empty()) continue;
    list.push_back(*jid);
    if (!partner.IsZero()) {
      // The device number is carried over to the other address, so jid 123:4 with partner 99@lid
      // gives 99:4@lid.
      JID p = partner;
      p.Device = jid->Device;
      partnerList.push_back(std::move(p));
    }
  }
  const std::string hash = ParticipantListHash(list);

  State& st = *state_;
  base::MutexLock lock(st.devicesMu);
  std::string oldHash;
  if (auto it = st.devices.find(sender); it != st.devices.end()) {
    oldHash = ParticipantListHash(it->second);
  }
  if (hash == dhash) {
    log->Debugf("Received own device list change notification {} -> {} from {}", oldHash, hash,
                sender.String());
    st.devices[sender] = std::move(list);
    // dhash is compared with the sender's list; partnerList has no hash of its own and follows
    // that result.
    if (!partner.IsZero()) st.devices[partner] = std::move(partnerList);
  } else {
    log->Warnf("Received own device list change notification {} -> {} from {}, but expected "
               "hash was {}",
               oldHash, hash, sender.String(), dhash);
    // sender is one of these two addresses, so its own entry goes as well as the partner's, and
    // neither keeps a list from before the change.
    st.devices.erase(ownPN);
    if (!ownLID.IsZero()) st.devices.erase(ownLID);
  }
}

}  // namespace corvane::user

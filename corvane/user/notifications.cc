// The handler of notification stanzas: the acknowledgement of every one, and the dispatch by
// type to the layer that acts on it. Identity changes and account_sync live here too.
#include <set>
#include <vector>

#include "corvane/binary/attrs.h"
#include "corvane/signal/signal.h"
#include "corvane/user/state.h"

namespace corvane::user {
namespace {

// Only whole names match. A type found neither here nor in the branches of HandleNotification ends
// at its "Unhandled" line, so this set changes what is logged, not what is done.
bool ignoredType(const std::string& type) {
  // Groups, status, calls, pictures, media retry, newsletters and the rest: not acted on by
  // this program, but acknowledged like every notification.
  static const std::set<std::string, std::less<>> kIgnored{
      "w:gp2",       "status", "fb:call",      "picture",
      "mediaretry",  "newsletter", "fbid:devices", "mex",
      "passkey_prologue_request", "crsc_continuation", "link_code_companion_reg"};
  return kIgnored.contains(type);
}

}  // namespace

// Callers get no result: when spawn refuses, the task is dropped with a debug line. Pass lambdas
// that capture nodes and contexts by value, since a task may run after the calling method has
// returned.
void Manager::background(std::function<void()> fn) {
  if (!client_.spawn(std::move(fn))) client_.log()->Debugf("Client is closing, task not started");
}

void Manager::sendAck(const Node& node) {
  Node ack{.Tag = "ack", .Attrs = {{"class", node.Tag}}};
  for (const char* key : {"id", "participant", "recipient", "type"}) {
    if (auto it = node.Attrs.find(key); it != node.Attrs.end()) ack.Attrs[key] = it->second;
  }
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) ack.Attrs["to"] = it->second;
  // Goes out under the client's background context, so it does not hang on the context the stanza
  // was handled with.
  if (auto st = client_.SendNode(client_.backgroundContext(), ack); !st) {
    client_.log()->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag,
                         node.AttrGetter().OptionalString("id"), st.error());
  }
}

void Manager::HandleNotification(const base::Context& ctx, const Node& node) {
  background([this, node] { sendAck(node); });
  auto log = client_.log();
  auto ag = node.AttrGetter();
  const std::string type = ag.String("type");
  if (!ag.OK()) {
    log->Warnf("Notification without type: {}", node.String());
    return;
  }
  if (type == "encrypt") {
    // A contact's identity change is done here, before the next stanza: that stanza may be the
    // contact's first prekey message under its new keys, and a task running later would delete
    // the session it starts. The server's prekey count (an upload may follow) goes to a task.
    if (ag.OptionalJIDOrEmpty("from") == ServerJID()) {
      background([this, ctx, node] { handleEncryptNotification(ctx, node); });
    } else {
      handleEncryptNotification(ctx, node);
    }
  } else if (type == "devices") {
    handleDeviceNotification(ctx, node);
  } else if (type == "account_sync") {
    background([this, ctx, node] { handleAccountSync(ctx, node); });
  } else if (type == "privacy_token") {
    handlePrivacyTokenNotification(ctx, node);
  } else if (type == "companion_reg_refresh") {
    if (CompanionRegRefresh) {
      CompanionRegRefresh(ctx, node);
    } else {
      log->Debugf("No handler for companion_reg_refresh notification");
    }
  } else if (type == "server_sync") {
    if (ServerSyncNotification) {
      background([this, ctx, node] { ServerSyncNotification(ctx, node); });
    } else {
      log->Debugf("No app state handler, ignoring server_sync notification");
    }
  } else if (ignoredType(type)) {
    log->Debugf("Ignoring {} notification", type);
  } else {
    log->Debugf("Unhandled notification with type {}", type);
  }
}

void Manager::handleEncryptNotification(const base::Context& ctx, const Node& node) {
  auto log = client_.log();
  const JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from == ServerJID()) {
    if (node.GetOptionalChildByTag("count").found && PreKeyCountNotification) {
      PreKeyCountNotification(ctx, node);
    } else {
      log->Debugf("Ignoring server encrypt notification {}", node.String());
    }
  } else if (from.Server == DefaultUserServer || from.Server == HiddenUserServer) {
    if (node.GetOptionalChildByTag("identity").found) {
      handleIdentityChange(ctx, node);
    } else {
      log->Debugf("Got unknown encryption notification from server: {}", node.String());
    }
  } else {
    log->Debugf("Ignoring encrypt notification from {}", from.String());
  }
}

void Manager::handleIdentityChange(const base::Context& ctx, const Node& node) {
  auto log = client_.log();
  auto device = client_.device();
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  const base::Time t = ag.OptionalUnixTime("t");
  const JID account = from.ToNonAD();
  log->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number",
              from.String(), node.String());
  // Sessions move to the LID once it is known, so a notice naming the phone number must clear
  // the LID's sessions too (and the other way round), or the next message would still go out
  // under the old keys. Signal addresses of LID accounts carry the agent ("123_1"), so match on
  // that user form.
  std::vector<JID> accounts{account};
  if (auto alt = device->GetAltJID(ctx, account); !alt) {
    log->Warnf("Failed to get the other address of {} after identity change: {}",
               account.String(), alt.error());
  } else if (!alt->IsZero()) {
    accounts.push_back(alt->ToNonAD());
  }
  // Under the Signal library's lock, like every decryption and every send's read and write-back
  // of sessions: a send that read the old sessions before the deletion cannot write them back
  // after it.
  auto signalLock = signal::LockLibrary();
  for (const JID& a : accounts) {
    const std::string user = a.SignalAddressUser();
    if (auto st = device->Identities->DeleteAllIdentities(ctx, user); !st) {
      log->Warnf("Failed to delete all identities of {} from store after identity change: {}",
                 a.String(), st.error());
    }
    if (auto st = device->Sessions->DeleteAllSessions(ctx, user); !st) {
      log->Warnf("Failed to delete all sessions of {} from store after identity change: {}",
                 a.String(), st.error());
    }
  }
  signalLock.unlock();
  if (QualifiesForTokens(account)) {
    const JID address = tokenAddress(ctx, account);
    auto stored = loadToken(ctx, address);
    if (!stored) {
      log->Warnf("Failed to load tctoken for identity change re-issue {}: {}", address.String(),
                 stored.error());
    } else if (const base::Time issued = rememberedIssueTime(address, *stored); !issued.isZero()) {
      log->Debugf("Identity changed for {}, re-issuing tctoken", address.String());
      IssueTokenInBackground(address, issued);
    }
  }
  client_.DispatchEvent(events::IdentityChange{.JID = from, .Timestamp = t});
}

void Manager::handleAccountSync(const base::Context&, const Node& node) {
  auto log = client_.log();
  for (const Node& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      // The notification is passed along with the child because the sender stands on the outer
      // stanza. An item that is not handled does not stop the loop.
      handleOwnDevicesNotification(node, child);
    } else if (child.Tag == "picture" || child.Tag == "privacy" || child.Tag == "blocklist") {
      log->Debugf("Ignoring account sync item {}", child.Tag);
    } else {
      log->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

}  // namespace corvane::user

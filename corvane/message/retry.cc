// Retry receipts, both ways: asking a sender to send an undecryptable message again, and
// sending one of this client's recent messages again to a device that asks for it.
#include <chrono>

#include "base/bytes.h"
#include "corvane/binary/attrs.h"
#include "corvane/iq/errors.h"
#include "corvane/prekeys/prekeys.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/message/send.h"

namespace corvane::message {
namespace {

// Retry receipts per message; the fifth is never sent.
constexpr int kMaxRetryReceipts = 5;
// Resends per message and requesting device; the tenth request is dropped.
constexpr int kMaxResends = 10;
// A device asking again (count > 1) gets a session from fresh prekeys at most this often.
constexpr std::chrono::hours kRecreateSessionEvery{1};

// Leaves `to` untouched when `from` lacks the attribute, so optional ones such as `participant` or
// `edit` are left out instead of going out empty. The stored value is copied as it is, so a JID is
// not turned into text on the way.
void copyAttr(const Node& from, Node& to, const char* key) {
  if (auto it = from.Attrs.find(key); it != from.Attrs.end()) to.Attrs[key] = it->second;
}

}  // namespace

void Sender::SendRetryReceipt(const base::Context& ctx, const Node& stanza,
                              const MessageInfo& info, bool forceKeys) {
  auto device = client_.device();
  const std::string id = stanza.AttrGetter().OptionalString("id");
  std::int64_t encCount = 0;
  if (const auto children = stanza.GetChildren(); children.size() == 1 && children[0].Tag == "enc") {
    encCount = children[0].AttrGetter().OptionalInt("count");
  }
  int count = 0;
  {
    base::MutexLock lock(retryMu_);
    count = ++outgoingRetries_[id];
    if (count == 1 && encCount > 0) {
      count = static_cast<int>(encCount) + 1;
      outgoingRetries_[id] = count;
    }
  }
  if (count >= kMaxRetryReceipts) {
    log_->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }

  Node receipt{.Tag = "receipt", .Attrs = {{"id", id}, {"type", std::string("retry")}}};
  if (auto it = stanza.Attrs.find("from"); it != stanza.Attrs.end()) receipt.Attrs["to"] = it->second;
  copyAttr(stanza, receipt, "recipient");
  copyAttr(stanza, receipt, "participant");
  if (info.IsFromMe && info.Type == "peer_msg") receipt.Attrs["category"] = std::string("peer");

  Node retry{.Tag = "retry",
             .Attrs = {{"count", std::to_string(count)}, {"id", id}, {"v", std::string("1")}}};
  copyAttr(stanza, retry, "t");
  const std::uint32_t reg = device->RegistrationID;
  std::vector<Node> children{
      std::move(retry),
      Node{.Tag = "registration",
           .Content = base::Bytes{static_cast<std::uint8_t>(reg >> 24),
                                  static_cast<std::uint8_t>(reg >> 16),
                                  static_cast<std::uint8_t>(reg >> 8),
                                  static_cast<std::uint8_t>(reg)}}};
  if (count > 1 || forceKeys) {
    auto preKey = device->PreKeys->GenOnePreKey(ctx);
    if (!preKey) {
      log_->Warnf("Failed to get prekey for retry receipt: {}", preKey.error());
    } else {
      auto identity = deviceIdentityNode();
      if (!identity) {
        log_->Errorf("Failed to marshal account info: {}", identity.error());
        return;
      }
      children.push_back(Node{
          .Tag = "keys",
          .Content = std::vector<Node>{
              Node{.Tag = "type", .Content = base::Bytes{5}},
              Node{.Tag = "identity",
                   .Content = base::Bytes(device->IdentityKey.Pub.begin(),
                                          device->IdentityKey.Pub.end())},
              prekeys::PreKeyToNode(*preKey), prekeys::PreKeyToNode(device->SignedPreKey),
              std::move(*identity)}});
    }
  }
  receipt.Content = std::move(children);
  if (auto sent = client_.SendNode(ctx, receipt); !sent) {
    log_->Warnf("Failed to send retry receipt for {}: {}", id, sent.error());
  }
}

// Gives the reason for replacing the session with `device`, or nullopt to keep things as they are.
// A missing session is a reason at any count; an existing one needs a count above 1 and more than
// an hour since the last entry. With count 2 and no entry the answer is yes, 40 minutes later no,
// 61 minutes after the first yes again.
std::optional<std::string> Sender::shouldRecreateSession(const base::Context& ctx, int retryCount,
                                                         const JID& device) {
  auto has = client_.device()->ContainsSession(ctx, device.SignalAddress().String());
  // A store error is no reason to recreate. HandleRetryReceipt then asks the store itself and
  // returns the error if that fails too.
  if (!has) return std::nullopt;
  const base::Time now = client_.timers().wallNow();
  base::MutexLock lock(retryMu_);
  if (!*has) {
    // Noted before the caller fetches prekeys, so the hour runs from the decision and not from a
    // finished session.
    recreated_[device] = now;
    return "we don't have a Signal session with them";
  }
  if (retryCount > 1) {
    auto it = recreated_.find(device);
    if (it == recreated_.end() || now.sub(it->second) > kRecreateSessionEvery) {
      recreated_[device] = now;
      return "retry count > 1 and over an hour since last recreation";
    }
  }
  return std::nullopt;
}

base::Status Sender::HandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt,
                                        const Node& node) {
  auto device = client_.device();
  const auto retryChild = node.GetOptionalChildByTag("retry");
  if (!retryChild.found) {
    return base::Fail(base::Error::Typed(ElementMissingError{.Tag = "retry", .In = "retry receipt"}));
  }
  auto ag = retryChild.node.AttrGetter();
  const std::string id = ag.String("id");
  const base::Time t = ag.UnixTime("t");
  const std::int64_t count = ag.Int("count");
  if (auto err = ag.Error()) return base::Fail(*err);
  const JID& chat = receipt.Source.Chat;
  const JID& from = receipt.Source.Sender;

  auto msg = recent_.Get(chat, id);
  if (msg) {
    log_->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}",
                 chat.String(), id, from.String());
  } else {
    base::Result<JID> alt = JID{};
    if (chat.Server == HiddenUserServer) {
      alt = device->LIDs->GetPNForLID(ctx, chat);
    } else if (chat.Server == DefaultUserServer) {
      alt = device->LIDs->GetLIDForPN(ctx, chat);
    }
    if (!alt) {
      return base::Fail(base::Wrapf(alt.error(), "failed to get alternate JID for {}: {}",
                                    chat.String(), alt.error()));
    }
    if (!alt->IsZero()) msg = recent_.Get(alt->ToNonAD(), id);
    if (!msg) return base::Failf("couldn't find message {}", id);
    log_->Debugf("Found message in local cache with alternate chat JID {} to accept retry "
                 "receipt for {}/{} from {}",
                 alt->String(), chat.String(), id, from.String());
  }

  int handled = 0;
  {
    base::MutexLock lock(retryMu_);
    handled = ++incomingRetries_[{from, id}];
  }
  if (handled >= kMaxResends) {
    log_->Warnf("Dropping retry request from {} for {}: internal retry counter is {}",
                from.String(), id, handled);
    return {};
  }

  // One resend at a time beside the sends: a session is never used by two at once.
  base::MutexLock lock(sendMu_);
  proto::Message content = *msg;
  const bool group = chat.Server == GroupServer || chat.Server == BroadcastServer;
  const OwnAddresses own{.PN = device->ID.value_or(JID{}), .LID = device->LID};
  if (group) {
    JID ownLID = device->LID;
    const signal::SenderKeyName name{.GroupID = chat.String(), .Sender = ownLID.SignalAddress()};
    auto skdm = signal::CreateSenderKeyDistribution(ctx, *device, name);
    if (!skdm) {
      log_->Warnf("Failed to create sender key distribution message to include in retry of {} "
                  "in {} to {}: {}",
                  id, chat.String(), from.String(), skdm.error());
    } else {
      auto* dist = msg->mutable_senderkeydistributionmessage();
      dist->set_groupid(chat.String());
      dist->set_axolotlsenderkeydistributionmessage(std::string(skdm->begin(), skdm->end()));
      content = *msg;
    }
  } else if (own.isOwnUser(from)) {
    proto::Message wrapped;
    wrapped.mutable_devicesentmessage()->set_destinationjid(chat.String());
    *wrapped.mutable_devicesentmessage()->mutable_message() = content;
    content = std::move(wrapped);
  }
  std::string plaintext;
  if (!content.SerializeToString(&plaintext)) {
    return base::Failf("failed to prepare message for retry: not encodable");
  }

  // The device's session lives under its LID once that is known.
  JID address = from;
  if (from.Server == DefaultUserServer) {
    auto lid = device->LIDs->GetLIDForPN(ctx, from.ToNonAD());
    if (!lid) {
      log_->Warnf("Failed to get LID for {}: {}", from.String(), lid.error());
    } else if (!lid->IsZero()) {
      address = lid->ToNonAD();
      address.Device = from.Device;
      if (auto st = device->Sessions->MigratePNToLID(ctx, from.ToNonAD(), address.ToNonAD()); !st) {
        log_->Warnf("Failed to migrate signal store from {} to {}: {}", from.String(),
                    address.String(), st.error());
      }
    }
  }

  std::optional<signal::PreKeyBundle> bundle;
  if (node.GetOptionalChildByTag("keys").found) {
    auto read = prekeys::NodeToPreKeyBundle(from.Device, node);
    if (!read) {
      return base::Fail(base::Wrapf(read.error(), "failed to read prekey bundle in retry receipt: {}",
                                    read.error()));
    }
    bundle = std::move(*read);
  } else if (auto reason = shouldRecreateSession(ctx, static_cast<int>(count), address)) {
    log_->Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle "
                 "because {}",
                 address.String(), *reason);
    auto fetched = client_.fetchPreKeys(ctx, {address});
    auto it = fetched.find(address);
    if (it == fetched.end()) {
      return base::Failf("didn't get prekey bundle for {} (response size: {})", address.String(),
                         fetched.size());
    }
    bundle = std::move(it->second);
  }
  bool hasSession = bundle.has_value();
  if (!bundle) {
    auto has = device->ContainsSession(ctx, address.SignalAddress().String());
    if (!has) return base::Fail(has.error());
    hasSession = *has;
  }

  AttrMap encAttrs;
  if (const std::string media = MessageMediaType(*msg); !media.empty()) encAttrs["mediatype"] = media;
  auto enc = encryptForDevice(ctx, base::asBytes(plaintext), address, bundle ? &*bundle : nullptr,
                              hasSession, encAttrs);
  if (!enc) {
    return base::Fail(
        base::Wrapf(enc.error(), "failed to encrypt message for retry: {}", enc.error()));
  }
  enc->first.Attrs["count"] = std::to_string(count);

  Node stanza{.Tag = "message",
              .Attrs = {{"type", MessageStanzaType(*msg)},
                        {"id", id},
                        {"t", std::to_string(t.unix())}}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) stanza.Attrs["to"] = it->second;
  if (!group) stanza.Attrs["device_fanout"] = std::string("false");
  copyAttr(node, stanza, "participant");
  copyAttr(node, stanza, "recipient");
  copyAttr(node, stanza, "edit");
  std::vector<Node> children{std::move(enc->first)};
  if (enc->second) {
    auto identity = deviceIdentityNode();
    if (!identity) return base::Fail(identity.error());
    children.push_back(std::move(*identity));
  }
  const proto::Message& inner = *msg;
  if (MessageStanzaType(inner) == "poll") {
    children.push_back(Node{
        .Tag = "meta",
        .Attrs = {{"polltype", std::string(inner.has_pollupdatemessage() ? "vote" : "creation")}}});
  }
  stanza.Content = std::move(children);
  if (auto sent = client_.SendNode(ctx, stanza); !sent) {
    return base::Fail(base::Wrapf(sent.error(), "failed to send retry message: {}", sent.error()));
  }
  log_->Infof("Sent retry #{} for {}/{} to {}", count, chat.String(), id, from.String());
  return {};
}

}  // namespace corvane::message

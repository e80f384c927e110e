// What the own phone tells this device inside messages (history-sync notices, app-state keys,
// LID migrations, answers to placeholder resends), placeholder-resend requests, and receipt
// stanzas.
#include <string>
#include <vector>

#include "base/bytes.h"
#include "corvane/binary/attrs.h"
#include "corvane/message/receiver.h"
#include "corvane/message/web_message.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"

namespace corvane::message {

bool Receiver::handleProtocolMessage(const base::Context& ctx, const MessageInfo& info,
                                     const proto::Message& msg) {
  const auto& pm = msg.protocolmessage();
  if (pm.has_historysyncnotification()) {
    if (HistorySyncNotice) {
      HistorySyncNotice(pm.historysyncnotification());
    } else {
      log_->Debugf("No history sync handler, skipping notification in {}", info.ID);
    }
    background([this, id = info.ID] {
      if (auto st = SendProtocolMessageReceipt(client_.backgroundContext(), id, "hist_sync");
          !st) {
        log_->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, st.error());
      }
    });
  }
  if (pm.has_lidmigrationmappingsyncmessage()) {
    if (LIDMigrationPayload) {
      LIDMigrationPayload(ctx, pm.lidmigrationmappingsyncmessage().encodedmappingpayload());
    } else {
      log_->Debugf("No LID migration handler, skipping payload in {}", info.ID);
    }
  }
  if (info.Sender.Device == 0 && pm.has_peerdataoperationrequestresponsemessage()) {
    const auto& resp = pm.peerdataoperationrequestresponsemessage();
    switch (resp.peerdataoperationrequesttype()) {
      case proto::PLACEHOLDER_MESSAGE_RESEND:
        if (!handlePlaceholderResendResponse(ctx, resp)) return false;
        break;
      case proto::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        if (AppStateRecovery) {
          if (!AppStateRecovery(ctx, resp)) return false;
        } else {
          log_->Debugf("No app state recovery handler, skipping response in {}", info.ID);
        }
        break;
      default:
        break;
    }
  }
  if (pm.has_appstatesynckeyshare()) {
    auto copy = std::make_shared<proto::Message>(msg);
    background([this, copy] {
      if (AppStateKeyShare) {
        AppStateKeyShare(client_.backgroundContext(), copy->protocolmessage().appstatesynckeyshare());
      } else {
        storeAppStateKeys(client_.backgroundContext(), *copy);
      }
    });
  }
  if (info.Category == "peer") {
    background([this, id = info.ID] {
      if (auto st = SendProtocolMessageReceipt(client_.backgroundContext(), id, "peer_msg"); !st) {
        log_->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, st.error());
      }
    });
  }
  return true;
}

void Receiver::storeAppStateKeys(const base::Context& ctx, const proto::Message& msg) {
  auto device = client_.device();
  std::vector<base::Bytes> stored;
  for (const auto& key : msg.protocolmessage().appstatesynckeyshare().keys()) {
    const base::Bytes id = base::toBytes(key.keyid().keyid());
    if (id.empty() || !key.has_keydata() || key.keydata().keydata().empty()) {
      log_->Warnf("Skipping app state sync key without an id or data");
      continue;
    }
    const AppStateSyncKey record{
        .Data = base::toBytes(key.keydata().keydata()),
        .Fingerprint = base::toBytes(key.keydata().fingerprint().SerializeAsString()),
        .Timestamp = key.keydata().timestamp()};
    if (auto st = device->AppStateKeys->PutAppStateSyncKey(ctx, id, record); !st) {
      log_->Errorf("Failed to store app state sync key {}: {}", base::hexEncode(id), st.error());
      continue;
    }
    log_->Debugf("Received app state sync key {}", base::hexEncode(id));
    stored.push_back(id);
  }
  if (!stored.empty() && AppStateKeysReceived) AppStateKeysReceived(stored);
}

bool Receiver::handlePlaceholderResendResponse(
    const base::Context&, const proto::PeerDataOperationRequestResponseMessage& resp) {
  const std::string& requestID = resp.stanzaid();
  for (int i = 0; i < resp.peerdataoperationresult_size(); ++i) {
    const auto& item = resp.peerdataoperationresult(i);
    if (!item.has_placeholdermessageresendresponse()) {
      log_->Warnf("Missing response in item #{} of response to {}", i + 1, requestID);
      continue;
    }
    const std::string& bytes = item.placeholdermessageresendresponse().webmessageinfobytes();
    proto::WebMessageInfo web;
    if (!web.ParseFromString(bytes)) {
      log_->Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}",
                  i + 1, requestID, "not a history message");
      continue;
    }
    auto evt = ParseWebMessage(web, own());
    if (!evt) {
      log_->Warnf("Failed to parse web message info in item #{} of response to {}: {}", i + 1,
                  requestID, evt.error());
      continue;
    }
    evt->UnavailableRequestID = requestID;
    if (client_.DispatchEvent(*evt)) return false;
  }
  return true;
}

// Asks the phone for one message by its key: chat, id, whether the account sent it and, where the
// chat does not tell, who did. Failures are only logged, so handleUnavailable still acknowledges
// the stanza afterwards.
void Receiver::requestPlaceholderResend(const base::Context& ctx, const MessageInfo& info) {
  auto device = client_.device();
  proto::Message req;
  auto* pm = req.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* op = pm->mutable_peerdataoperationrequestmessage();
  op->set_peerdataoperationrequesttype(proto::PLACEHOLDER_MESSAGE_RESEND);
  auto* key = op->add_placeholdermessageresendrequest()->mutable_messagekey();
  key->set_remotejid(info.Chat.String());
  key->set_id(info.ID);
  if (own().isOwnUser(info.Sender)) {
    key->set_fromme(true);
  } else {
    key->set_fromme(false);
    // In a one-to-one chat the chat address already names the other side. In groups and other
    // chats the participant is needed too, without its device part.
    if (info.Chat.Server != DefaultUserServer && info.Chat.Server != HiddenUserServer &&
        info.Chat.Server != MessengerServer) {
      key->set_participant(info.Sender.ToNonAD().String());
    }
  }
  if (!SendPeerMessage) {
    log_->Debugf("No peer message sender, not asking the phone for unavailable message {}",
                 info.ID);
    return;
  }
  if (auto st = SendPeerMessage(ctx, req); !st) {
    log_->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID,
                st.error());
  }
}

// ---- receipt stanzas ----

void Receiver::HandleReceipt(const base::Context&, const Node& node) {
  // Reads a receipt stanza into one event, or into one per user when it is grouped. Everything is
  // parsed before the first dispatch, so a stanza that fails to parse gets an error ack and no
  // events.
  auto fail = [&](const base::Error& err) {
    log_->Warnf("Failed to parse receipt: {}", err);
    background([this, node] { sendAck(node, kAckUnparsable); });
  };
  auto source = ParseMessageSource(node, own(), /*requireParticipant=*/false);
  if (!source) return fail(source.error());
  auto ag = node.AttrGetter();
  events::Receipt base{.Source = *source,
                       .Timestamp = ag.UnixTime("t"),
                       .Type = ag.OptionalString("type"),
                       .MessageSender = ag.OptionalJIDOrEmpty("recipient")};
  std::vector<events::Receipt> receipts;
  // A group receipt without a participant of its own lists its senders in a participants child.
  const bool grouped = source->IsGroup && source->Sender.IsZero();
  if (grouped) {
    const auto participants = node.GetOptionalChildByTag("participants");
    if (!participants.found) {
      return fail(base::Errorf("missing element participants in grouped receipt"));
    }
    // Checked before the users are read: ag collects the errors of the attributes read above, t
    // among them.
    if (auto err = ag.Error()) return fail(*err);
    // message_id is the fallback for key; the one id found applies to every user in the list.
    auto pag = participants.node.AttrGetter();
    std::string key = pag.OptionalString("key");
    if (key.empty()) key = pag.OptionalString("message_id");
    for (const Node& user : participants.node.GetChildren()) {
      if (user.Tag != "user") {
        log_->Warnf("Unexpected node in grouped receipt participants: {}", user.String());
        continue;
      }
      auto uag = user.AttrGetter();
      // Each user starts from the stanza's values and overrides sender and time. A type of
      // delivery, or none, leaves the stanza's type in place.
      events::Receipt r = base;
      r.Source.Sender = uag.JID("jid");
      r.Timestamp = uag.UnixTime("t");
      if (const std::string t = uag.OptionalString("type"); !t.empty() && t != "delivery") {
        r.Type = t;
      }
      r.MessageIDs = {key};
      if (!uag.OK()) {
        log_->Warnf("Failed to parse user node {} in grouped receipt: {}", user.String(),
                    *uag.Error());
        continue;
      }
      receipts.push_back(std::move(r));
    }
  } else {
    base.MessageIDs = {ag.String("id")};
    if (!ag.OK()) {
      return fail(base::Errorf("failed to parse read receipt attrs: {}", ag.Error()->text()));
    }
    const auto children = node.GetChildren();
    // Further ids follow the stanza's own: id A with items B and C gives A, B, C.
    if (children.size() == 1 && children[0].Tag == "list") {
      for (const Node& item : children[0].GetChildren()) {
        if (item.Tag != "item") continue;
        if (auto id = item.AttrGetter().OptionalString("id"); !id.empty()) {
          base.MessageIDs.push_back(std::move(id));
        }
      }
    }
    receipts.push_back(std::move(base));
  }
  // Queued before the handlers run, and their result is not looked at: a failing handler does not
  // hold back the ack.
  background([this, node] { sendAck(node, 0); });
  for (const auto& r : receipts) {
    client_.DispatchEvent(r);
    if (!grouped && r.Type == "retry" && RetryReceiptReceived) {
      background([this, r, node] { RetryReceiptReceived(client_.backgroundContext(), r, node); });
    }
  }
}

}  // namespace corvane::message

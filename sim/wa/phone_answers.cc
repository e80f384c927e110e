// The owner's phone answering its companions: what it keeps of messages a companion could not
// get, and its answer when asked for one of them; its app-state keys when asked for them.
#include <string>
#include <utility>

#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"
#include "sim/wa/peer_messages.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim::wa {

namespace pb = corvane::proto;

base::Result<SentMessage> WaService::SendUnavailableKeptByPhone(
    const std::shared_ptr<Contact>& sender, const std::string& unavailableType,
    const pb::Message& content, const SendOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  base::MutexLock delivery(deliveryMu_);
  Stanza stanza = BuildUnavailable(*sender, unavailableType, options);
  {
    base::MutexLock lock(mu_);
    phoneCopies_[stanza.attr("id")] =
        PhoneCopy{.content = content,
                  .t = std::stoll(stanza.attr("t")),
                  .pushName = options.pushName.empty() ? sender->pushName() : options.pushName};
  }
  return deliver(*to, {.stanza = std::move(stanza)});
}

void WaService::answerPhoneRequest(const StanzaAddress& device, const std::string& requestID,
                                   const pb::Message& request) {
  if (!request.has_protocolmessage()) return;
  const auto& pm = request.protocolmessage();
  if (pm.type() == pb::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    std::vector<base::Bytes> ids;
    for (const auto& id : pm.appstatesynckeyrequest().keyids()) {
      ids.emplace_back(id.keyid().begin(), id.keyid().end());
    }
    if (ids.empty()) return;
    if (auto share = appState_->AnswerKeyRequest(ids)) (void)SendPeerMessage(*share, {.to = device});
    return;
  }
  if (pm.type() != pb::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE ||
      !pm.has_peerdataoperationrequestmessage()) {
    return;
  }
  const auto& op = pm.peerdataoperationrequestmessage();
  if (op.peerdataoperationrequesttype() != pb::PLACEHOLDER_MESSAGE_RESEND) return;

  pb::Message answer;
  auto* apm = answer.mutable_protocolmessage();
  apm->set_type(pb::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* resp = apm->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(pb::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid(requestID);
  {
    base::MutexLock lock(mu_);
    for (const auto& item : op.placeholdermessageresendrequest()) {
      auto it = phoneCopies_.find(item.messagekey().id());
      if (it == phoneCopies_.end()) continue;
      pb::WebMessageInfo web;
      *web.mutable_key() = item.messagekey();
      *web.mutable_message() = it->second.content;
      web.set_messagetimestamp(static_cast<std::uint64_t>(it->second.t));
      web.set_pushname(it->second.pushName);
      resp->add_peerdataoperationresult()
          ->mutable_placeholdermessageresendresponse()
          ->set_webmessageinfobytes(web.SerializeAsString());
    }
  }
  if (resp->peerdataoperationresult_size() == 0) return;
  (void)SendPeerMessage(answer, {.to = device});
}

}  // namespace velkor::sim::wa

// The owner's phone handing the account's history to its devices (wa_service.h, history.h).
#include "sim/wa/wa_service.h"

namespace velkor::sim::wa {

PhoneHistory& WaService::History() {
  base::MutexLock lock(mu_);
  if (!history_) {
    history_ = std::make_unique<PhoneHistory>(PhoneHistory::Ports{
        .media = [this] { return Media(); },
        .sendPeer = [this](const corvane::proto::Message& content, const SendOptions& options) {
          return SendPeerMessage(content, options);
        }});
  }
  return *history_;
}

}  // namespace velkor::sim::wa

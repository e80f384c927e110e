// The owner's phone as author of app state, within the service (wa_service.h): its
// notifications after a change, its key shares after linking and on request.
#include "base/time.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim::wa {

void WaService::watchAppState() {
  appState_->OnChange([this](const std::string& collection, std::uint64_t version) {
    auto to = receiver(std::nullopt);
    if (!to) return;  // no single companion to tell
    (void)notify(*to, ServerSyncNotification(NewMessageID(), base::systemClock().now().unix(),
                                             collection, version));
  });
}

base::Result<SentMessage> WaService::ShareAppStateKeys(const SendOptions& options) {
  auto share = appState_->KeyShareMessage();
  if (!share) return base::Fail(share.error());
  return SendPeerMessage(*share, options);
}

void WaService::SetShareAppStateKeysAfterLink(bool on) {
  base::MutexLock lock(mu_);
  shareKeysAfterLink_ = on;
}

void WaService::afterKeyUpload(const StanzaAddress& device) {
  {
    base::MutexLock lock(mu_);
    if (!shareKeysAfterLink_ || !keysSharedTo_.insert(device.Text()).second) return;
  }
  (void)ShareAppStateKeys({.to = device});
}

}  // namespace velkor::sim::wa

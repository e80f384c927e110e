// The handlers of incoming stanzas that belong to the connection: login answers, stream errors,
// info broadcasts; and the entries that later layers fill.
#include "corvane/binary/attrs.h"
#include "corvane/conn/client.h"
#include "corvane/conn/connection.h"
#include "corvane/iq/tracker.h"
#include "corvane/conn/payload.h"
#include "corvane/message/receiver.h"
#include "corvane/prekeys/prekeys.h"

namespace corvane {

void Client::handleEncryptedMessage(const base::Context& ctx, const Node& node) {
  receiver_->HandleEncryptedMessage(ctx, node);
}
void Client::handleReceipt(const base::Context& ctx, const Node& node) {
  receiver_->HandleReceipt(ctx, node);
}
void Client::handleCallEvent(const base::Context&, const Node&) {
  log_->Debugf("Ignoring call stanza");
}
void Client::handlePresence(const base::Context& ctx, const Node& node) {
  users_->HandlePresence(ctx, node);
}
void Client::handleChatState(const base::Context& ctx, const Node& node) {
  users_->HandleChatState(ctx, node);
}
void Client::handleIQ(const base::Context& ctx, const Node& node) {
  if (pairing_->HandleIQ(ctx, node)) return;
  log_->Debugf("Ignoring server request {}", node.String());
}

// The user layer acknowledges every notification and routes the prekey count and
// companion_reg_refresh back through the hooks set in the constructor.
void Client::handleNotification(const base::Context& ctx, const Node& node) {
  users_->HandleNotification(ctx, node);
}

void Client::handleConnectSuccess(const base::Context& ctx, const Node& node) {
  if (!paired_) {
    log_->Infof("Received connect success without pairing, ignoring");
    return;
  }
  log_->Infof("Successfully authenticated");
  const base::Time now = timers_.wallNow();
  {
    base::MutexLock lock(waitMu_);
    lastSuccessfulConnect_ = now;
  }
  autoReconnectErrors_ = 0;
  isLoggedIn_ = true;

  auto ag = node.AttrGetter();
  const auto lid = ag.OptionalJID("lid");
  const auto [t, hasTime] = ag.GetInt64("t", Presence::kOptional);
  if (hasTime && t > 0) {
    const auto nowSec = (now.unixNanos() + 500'000'000) / 1'000'000'000;
    serverTimeOffset_ = t - nowSec;
  }
  if (lid && !store_->LID.IsZero() && store_->LID != *lid) {
    log_->Warnf("Stored LID doesn't match one in connect success: {} != {}", store_->LID.String(),
               lid->String());
    store_->LID = JID{};
  }
  if (lid && !lid->IsZero() && store_->LID.IsZero()) {
    store_->LID = *lid;
    if (auto st = store_->Container->PutDevice(ctx, *store_); !st) {
      log_->Errorf("Failed to save device after updating LID: {}", st.error());
    } else {
      log_->Infof("Updated LID to {}", lid->String());
    }
    if (store_->ID) {
      const JID pn = store_->ID->ToNonAD();
      const JID ownLID = lid->ToNonAD();
      if (ownLID.Server == HiddenUserServer && pn.Server == DefaultUserServer) {
        if (auto st = store_->LIDs->PutLIDMapping(ctx, ownLID, pn); !st) {
          log_->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", ownLID.String(),
                      pn.String(), st.error());
        }
      }
    }
  }
  // Privacy tokens expire at the start of the 7-day period three periods back.
  constexpr std::int64_t kPeriod = 7 * 24 * 3600;
  const base::Time cutoff = base::Time::FromUnix((now.unix() / kPeriod - 3) * kPeriod);
  if (auto gone = store_->PrivacyTokens->DeleteExpiredPrivacyTokens(ctx, cutoff); !gone) {
    log_->Warnf("Failed to delete expired privacy tokens: {}", gone.error());
  }
  spawn([this, ctx] { postLogin(ctx); });
}

void Client::postLogin(base::Context ctx) {
  prekeys_->CheckAfterLogin(ctx);
  receiver_->DeleteOldBufferedHashes(ctx);
  if (auto st = SetPassive(ctx, false); !st) {
    log_->Warnf("Failed to send post-connect passive IQ: {}", st.error());
  }
  DispatchEvent(events::Connected{});
  base::MutexLock lock(waitMu_);
  socketWait_->set();
  socketWait_ = std::make_shared<base::Event>();
}

void Client::handleConnectFailure(const base::Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  const ConnectFailureReason reason{static_cast<int>(ag.Int("reason"))};
  const std::string message = ag.OptionalString("message");
  if (!ag.OK()) {
    log_->Warnf("Ignoring malformed connect failure: {}", node.String());
    return;
  }
  const int code = reason.Code;
  const bool willAutoReconnect = code == 500 || code == 503 || code == 413 || code == 414;
  if (!willAutoReconnect) {
    forceAutoReconnect_ = false;
    expectedDisconnect_.set();
  }
  if (code == 403) {
    log_->Debugf("Message for 403 connect failure: {} / {}",
                ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  auto raw = std::make_shared<const Node>(node);
  if (reason.IsLoggedOut()) {
    log_->Infof("Got {} connect failure, sending LoggedOut event and deleting session",
               reason.String());
    DispatchEvent(events::LoggedOut{.OnConnect = true, .Reason = reason});
    if (auto st = store_->Delete(ctx); !st) {
      log_->Errorf("Failed to delete store after {} failure: {}", code, st.error());
    }
  } else if (code == 402) {
    log_->Infof("Temporary ban connect failure: {}", node.String());
    DispatchEvent(events::TemporaryBan{
        .Code = TempBanReason{static_cast<int>(ag.OptionalInt("code"))},
        .Expire = std::chrono::seconds(ag.OptionalInt("expire"))});
  } else if (code == 405) {
    log_->Infof("Client outdated (405) connect failure (client version: {})",
               kClientVersion.String());
    DispatchEvent(events::ClientOutdated{});
  } else if (willAutoReconnect) {
    log_->Infof("Got {}/{} connect failure, assuming automatic reconnect will handle it", code,
               message);
  } else {
    log_->Warnf("Unknown connect failure: {}", node.String());
    DispatchEvent(events::ConnectFailure{.Reason = reason, .Message = message, .Raw = raw});
  }
}

void Client::handleStreamError(const base::Context& ctx, const Node& node) {
  isLoggedIn_ = false;
  requests_->EndAll(node);
  const std::string code = node.AttrGetter().OptionalString("code");
  const std::string conflict =
      node.GetChildByTag("conflict").AttrGetter().OptionalString("type");
  if (code == "515") {
    if (options_.DisableLoginAutoReconnect) {
      log_->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      DispatchEvent(events::ManualLoginReconnect{});
      return;
    }
    log_->Infof("Got 515 code, reconnecting...");
    spawn([this, ctx] { reconnectAfter515(ctx); });
  } else if (code == "401" && conflict == "device_removed") {
    forceAutoReconnect_ = false;
    expectedDisconnect_.set();
    log_->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    DispatchEvent(events::LoggedOut{.OnConnect = false,
                                    .Reason = ConnectFailureReason{ConnectFailureReason::kLoggedOut}});
    if (auto st = store_->Delete(ctx); !st) {
      log_->Errorf("Failed to delete store after device_removed error: {}", st.error());
    }
  } else if (conflict == "replaced") {
    forceAutoReconnect_ = false;
    expectedDisconnect_.set();
    log_->Infof("Got replaced stream error, sending StreamReplaced event");
    DispatchEvent(events::StreamReplaced{});
  } else if (code == "503") {
    log_->Infof("Got 503 stream error, assuming automatic reconnect will handle it");
  } else {
    log_->Errorf("Unknown stream error: {}", node.String());
    DispatchEvent(events::StreamError{.Code = code, .Raw = std::make_shared<const Node>(node)});
  }
}

// One broadcast may carry several children, and each is handled by itself in order. Children with
// other tags are skipped without a log line.
void Client::handleIB(const base::Context&, const Node& node) {
  for (const Node& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "downgrade_webclient") {
      dispatchAsync(events::QRScannedWithoutMultidevice{});
    } else if (child.Tag == "offline_preview") {
      DispatchEvent(events::OfflineSyncPreview{
          .Total = static_cast<int>(ag.OptionalInt("count")),
          .AppDataChanges = static_cast<int>(ag.OptionalInt("appdata")),
          .Messages = static_cast<int>(ag.OptionalInt("message")),
          .Notifications = static_cast<int>(ag.OptionalInt("notification")),
          .Receipts = static_cast<int>(ag.OptionalInt("receipt"))});
    } else if (child.Tag == "offline") {
      DispatchEvent(events::OfflineSyncCompleted{.Count = static_cast<int>(ag.OptionalInt("count"))});
    }
  }
}

}  // namespace corvane

// The client as app-state syncing sees it. Internal.
#pragma once

#include "corvane/appstate/syncer.h"
#include "corvane/conn/client.h"
#include "corvane/media/crypto.h"
#include "corvane/proto/appstate.pb.h"

namespace corvane {

class Client::AppStatePort final : public appstate::ClientPort {
 public:
  explicit AppStatePort(Client& c) : c_(c) {}

  base::Result<Node> SendIQ(const base::Context& ctx, InfoQuery query) override {
    return c_.SendIQ(ctx, std::move(query));
  }
  base::Status SendNode(const base::Context& ctx, const Node& node) override {
    return c_.SendNode(ctx, node);
  }
  std::shared_ptr<Device> device() override { return c_.store_; }
  std::shared_ptr<Logger> log() override { return c_.log_; }
  base::Time now() override { return c_.timers_.wallNow(); }
  base::Context backgroundContext() override { return c_.options_.BackgroundEventCtx; }
  bool DispatchEvent(const Event& event) override { return c_.DispatchEvent(event); }
  bool spawn(std::function<void()> fn) override { return c_.spawn(std::move(fn)); }
  base::Result<base::Bytes> downloadBlob(const base::Context& ctx,
                                         const proto::ExternalBlobReference& ref) override {
    return c_.media_->DownloadMediaWithPath(
        ctx, ref.directpath(), base::asBytes(ref.fileencsha256()),
        base::asBytes(ref.filesha256()), base::asBytes(ref.mediakey()), media::MediaAppState, "");
  }
  base::Status sendPeerMessage(const base::Context& ctx, const proto::Message& msg) override {
    auto sent = c_.sender_->SendPeerMessage(ctx, msg);
    if (!sent) return base::Fail(sent.error());
    return {};
  }
  // Presence needs the name, so a device that linked without one announces itself now.
  void pushNameChanged(const base::Context& ctx) override {
    if (!c_.IsLoggedIn()) return;
    if (auto st = c_.users_->SendPresence(ctx, "available"); !st) {
      c_.log_->Warnf("Failed to send presence after push name update: {}", st.error());
    }
  }

 private:
  Client& c_;
};

}  // namespace corvane

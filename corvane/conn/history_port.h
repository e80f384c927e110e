// The client as history synchronisation sees it. Internal.
#pragma once

#include "corvane/conn/client.h"
#include "corvane/history/history.h"
#include "corvane/media/media.h"
#include "corvane/proto/e2e.pb.h"

namespace corvane {

class Client::HistoryPort final : public history::Port {
 public:
  explicit HistoryPort(Client& c) : c_(c) {}

  std::shared_ptr<Logger> log() override { return c_.log_; }
  base::Timers& timers() override { return c_.timers_; }
  std::shared_ptr<Device> device() override { return c_.store_; }
  base::Context backgroundContext() override { return c_.options_.BackgroundEventCtx; }

  base::Result<base::Bytes> download(const base::Context& ctx,
                                     const proto::HistorySyncNotification& n) override {
    return c_.media_->Download(
        ctx,
        media::DownloadableMessage{.Kind = "HistorySyncNotification",
                                   .Type = std::string(media::MediaHistory),
                                   .DirectPath = n.directpath(),
                                   .MediaKey = base::toBytes(n.mediakey()),
                                   .FileSHA256 = base::toBytes(n.filesha256()),
                                   .FileEncSHA256 = base::toBytes(n.fileencsha256())},
        media::DownloadOptions{.MaxSize = history::kMaxInflatedSize});
  }

  base::Status deleteMedia(const base::Context& ctx, const proto::HistorySyncNotification& n,
                           const std::string& companionNonce) override {
    return c_.media_->DeleteMedia(ctx,
                                  media::DeletableMedia{.DirectPath = n.directpath(),
                                                        .FileEncSHA256 =
                                                            base::toBytes(n.fileencsha256()),
                                                        .EncHandle = n.enchandle()},
                                  media::MediaHistory, companionNonce);
  }

  void dispatchEvent(const Event& event) override { c_.DispatchEvent(event); }

 private:
  Client& c_;
};

}  // namespace corvane

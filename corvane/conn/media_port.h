// The client as the media layer sees it. Internal.
#pragma once

#include "corvane/conn/client.h"
#include "corvane/media/media.h"

namespace corvane {

class Client::MediaPort final : public media::ClientPort {
 public:
  explicit MediaPort(Client& c) : c_(c) {}

  base::Result<Node> SendIQ(const base::Context& ctx, InfoQuery query) override {
    return c_.SendIQ(ctx, std::move(query));
  }
  base::Status SendNode(const base::Context& ctx, const Node& node) override {
    return c_.SendNode(ctx, node);
  }
  std::shared_ptr<Logger> log() override { return c_.log_; }
  base::Timers& timers() override { return c_.timers_; }
  // The settings are read at each request: they may be set after the client was made.
  std::string origin() override { return c_.options_.Service.Origin; }
  std::string userAgent() override { return c_.options_.UserAgent; }
  std::string trustedCAPEM() override { return c_.options_.Service.TrustedCAPEM; }

 private:
  Client& c_;
};

}  // namespace corvane

// The client as the user layer sees it. Internal.
#pragma once

#include "corvane/conn/client.h"
#include "corvane/user/users.h"

namespace corvane {

class Client::UserPort final : public user::ClientPort {
 public:
  explicit UserPort(Client& c) : c_(c) {}

  base::Result<Node> SendIQ(const base::Context& ctx, InfoQuery query) override {
    return c_.SendIQ(ctx, std::move(query));
  }
  base::Status SendNode(const base::Context& ctx, const Node& node) override {
    return c_.SendNode(ctx, node);
  }
  std::shared_ptr<Device> device() override { return c_.store_; }
  std::shared_ptr<Logger> log() override { return c_.log_; }
  base::Timers& timers() override { return c_.timers_; }
  base::Context backgroundContext() override { return c_.options_.BackgroundEventCtx; }
  std::string GenerateRequestID() override { return c_.GenerateRequestID(); }
  std::chrono::seconds serverTimeOffset() override { return c_.ServerTimeOffset(); }
  bool DispatchEvent(const Event& event) override { return c_.DispatchEvent(event); }
  bool spawn(std::function<void()> fn) override { return c_.tasks_.spawn(std::move(fn)); }
  void setActive(bool active) override { c_.sendActiveReceipts_ = active; }

 private:
  Client& c_;
};

}  // namespace corvane

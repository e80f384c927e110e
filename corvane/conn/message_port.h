// The client as the receiving layer sees it. Internal.
#pragma once

#include "corvane/conn/client.h"
#include "corvane/message/port.h"

namespace corvane {

class Client::MessagePort final : public message::ClientPort {
 public:
  explicit MessagePort(Client& c) : c_(c) {}

  std::shared_ptr<Device> device() override { return c_.store_; }
  std::shared_ptr<Logger> log() override { return c_.log_; }
  base::Time now() override { return c_.timers_.wallNow(); }
  base::Context backgroundContext() override { return c_.options_.BackgroundEventCtx; }
  base::Status SendNode(const base::Context& ctx, const Node& node) override {
    return c_.SendNode(ctx, node);
  }
  bool DispatchEvent(const Event& event) override { return c_.DispatchEvent(event); }
  bool spawn(std::function<void()> fn) override { return c_.tasks_.spawn(std::move(fn)); }
  bool isActive() override { return c_.sendActiveReceipts_.load(); }

 private:
  Client& c_;
};

}  // namespace corvane

// The client as the pairing layer sees it. Internal.
#pragma once

#include "corvane/conn/client.h"
#include "corvane/conn/payload.h"

namespace corvane {

class Client::PairPort final : public pair::ClientPort {
 public:
  explicit PairPort(Client& c) : c_(c) {}

  std::shared_ptr<Device> device() override { return c_.store_; }
  std::shared_ptr<Logger> log() override { return c_.log_; }
  base::Timers& timers() override { return c_.timers_; }
  const ServiceConfig& service() override { return c_.options_.Service; }
  base::Context backgroundContext() override { return c_.options_.BackgroundEventCtx; }

  base::Status SendNode(const base::Context& ctx, const Node& node) override {
    return c_.SendNode(ctx, node);
  }
  base::Result<base::Bytes> clientPayload() override {
    return c_.options_.GetClientPayload ? c_.options_.GetClientPayload() : corvane::GetClientPayload(*c_.store_);
  }

  bool IsConnected() override { return c_.IsConnected(); }
  void Disconnect() override { c_.Disconnect(); }

  bool DispatchEvent(const Event& event) override { return c_.DispatchEvent(event); }
  std::uint32_t AddEventHandler(std::function<void(const Event&)> handler) override {
    return c_.AddEventHandler(std::move(handler));
  }
  bool RemoveEventHandler(std::uint32_t id) override { return c_.RemoveEventHandler(id); }

  bool spawn(std::function<void()> fn) override { return c_.tasks_.spawn(std::move(fn)); }

  const base::Waitable& expectedDisconnect() override { return c_.expectedDisconnect_; }
  void clearPaired() override { c_.paired_ = false; }
  // From here a disconnect counts as expected, so handleFrame no longer warns about a stream end.
  void markPaired() override {
    c_.forceAutoReconnect_ = false;
    c_.expectedDisconnect_.set();
    c_.paired_ = true;
  }
  // Adding half a second rounds the local clock to the nearest second: 10.6 s becomes 11, so a
  // server time of 15 gives an offset of 4.
  void updateServerTime(std::int64_t unixSeconds) override {
    const auto nowSec = (c_.timers_.wallNow().unixNanos() + 500'000'000) / 1'000'000'000;
    c_.serverTimeOffset_ = unixSeconds - nowSec;
  }
  std::chrono::seconds serverTimeOffset() override { return c_.ServerTimeOffset(); }

 private:
  Client& c_;
};

}  // namespace corvane

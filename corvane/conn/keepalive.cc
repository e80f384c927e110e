// The keep-alive: a ping every 20 to 30 seconds; failures are reported, and after three minutes
// without an answer the connection is built again.
#include <random>

#include "corvane/conn/client.h"
#include "corvane/conn/connection.h"
#include "corvane/iq/tracker.h"

namespace corvane {

void Client::keepAliveLoop(std::shared_ptr<Connection> conn) {
  const base::Context& ctx = conn->pipe->ctx;
  base::Time lastSuccess = timers_.wallNow();
  auto lastSuccessMono = timers_.now();
  int errorCount = 0;
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int> interval(static_cast<int>(kKeepAliveIntervalMin.count()),
                                              static_cast<int>(kKeepAliveIntervalMax.count()) - 1);
  for (;;) {
    auto alarm = timers_.after(std::chrono::milliseconds(interval(rng)));
    if (base::select({ctx.waitable(), alarm.get()}) == 0) return;

    bool ok = false;
    const std::string id = requests_->NextID();
    {
      base::MutexLock lock(keepAliveIDMu_);
      lastKeepAliveID_ = id;
    }
    auto pending = requests_->Send(
        ctx, iq::IQNode(InfoQuery{.Namespace = "w:p", .Type = "get", .To = ServerJID(), .ID = id}));
    if (ctx.done()) return;
    if (!pending) {
      log_->Warnf("Failed to send keepalive: {}", pending.error());
    } else {
      auto answer = (*pending)->Wait(ctx, iq::AwaitOptions{.Action = "info query",
                                                           .Timeout = kKeepAliveResponseDeadline,
                                                           .TimedOut = kErrIQTimedOut,
                                                           .NoRetry = true});
      // Any answer counts, even an error iq; the connection ending while waiting ends the loop.
      if (answer) {
        ok = true;
      } else if (answer.error().Is(kErrIQTimedOut)) {
        log_->Warnf("Keepalive timed out");
      } else {
        return;
      }
    }
    if (!ok) {
      ++errorCount;
      dispatchAsync(events::KeepAliveTimeout{.ErrorCount = errorCount, .LastSuccess = lastSuccess});
      if (options_.EnableAutoReconnect && timers_.now() - lastSuccessMono > kKeepAliveMaxFailTime) {
        log_->Warnf("Forcing reconnect due to keepalive failure");
        ResetConnection();
        return;
      }
    } else {
      if (errorCount > 0) {
        errorCount = 0;
        dispatchAsync(events::KeepAliveRestored{});
      }
      lastSuccess = timers_.wallNow();
      lastSuccessMono = timers_.now();
    }
  }
}

}  // namespace corvane

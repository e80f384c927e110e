#include "corvane/iq/tracker.h"

#include "corvane/binary/attrs.h"

namespace corvane::iq {
namespace {

// A stream error that means the login is gone: re-sending would not help.
bool isAuthErrorDisconnect(const Node& node) {
  if (node.Tag != "stream:error") return false;
  if (node.AttrGetter().OptionalString("code") == "401") return true;
  const std::string type = node.GetChildByTag("conflict").AttrGetter().OptionalString("type");
  return node.GetOptionalChildByTag("conflict").found &&
         (type == "replaced" || type == "device_removed");
}

base::Result<Node> parseIQResponse(Node resp) {
  const std::string type = resp.AttrGetter().OptionalString("type");
  if (resp.Tag == "iq" && type == "result") return resp;
  auto raw = std::make_shared<const Node>(resp);
  if (resp.Tag == "iq" && type == "error") {
    auto [errNode, found] = resp.GetOptionalChildByTag("error");
    if (found) {
      auto ag = errNode.AttrGetter();
      IQError err{.Code = static_cast<int>(ag.OptionalInt("code")),
                  .Text = ag.OptionalString("text"),
                  .ErrorNode = std::make_shared<const Node>(errNode),
                  .RawNode = raw};
      return base::Fail(base::Error::Typed(std::move(err)));
    }
  }
  return base::Fail(base::Error::Typed(IQError{.RawNode = raw}));
}

base::Error disconnected(const std::string& action, const Node& node) {
  return base::Error::Typed(
      DisconnectedError{.Action = action, .Node = std::make_shared<const Node>(node)});
}

}  // namespace

bool IsDisconnectNode(const Node& node) {
  return node.Tag == "xmlstreamend" || node.Tag == "stream:error";
}

Node IQNode(InfoQuery query) {
  AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs["smax_id"] = query.SMaxID;
  if (query.To && !query.To->IsZero()) attrs["to"] = *query.To;
  if (query.Target && !query.Target->IsZero()) attrs["target"] = *query.Target;
  return Node{.Tag = "iq", .Attrs = std::move(attrs), .Content = std::move(query.Content)};
}

// ---- Pending ----

Pending::Pending(Tracker& tracker, std::string id, std::shared_ptr<base::Chan<Node>> waiter,
                 base::Bytes frame)
    : tracker_(tracker), id_(std::move(id)), waiter_(std::move(waiter)), frame_(std::move(frame)) {}

Pending::~Pending() {
  if (waiter_) tracker_.forget(id_, waiter_);
}

base::Result<Node> Pending::await(const base::Context& ctx, const AwaitOptions& options) {
  int r = 0;
  if (options.Timeout.count() >= 0) {
    auto alarm = tracker_.timers_.after(options.Timeout);
    r = base::select({waiter_.get(), ctx.waitable(), alarm.get()});
  } else {
    r = base::select({waiter_.get(), ctx.waitable()});
  }
  if (r != 0) {
    if (r == 1) return base::Fail(*ctx.err());
    return base::Fail(options.TimedOut);
  }
  auto resp = waiter_->try_recv();
  return resp ? std::move(*resp) : StreamEndNode();
}

base::Result<Node> Pending::Wait(const base::Context& ctx, const AwaitOptions& options) {
  auto node = await(ctx, options);
  if (!node) return node;
  if (!IsDisconnectNode(*node)) return node;
  if (options.NoRetry) return base::Fail(disconnected(options.Action, *node));
  auto again = resend(ctx, options, *node);
  if (!again) return again;
  if (IsDisconnectNode(*again)) {
    return base::Fail(disconnected(options.Action + " (retry)", *again));
  }
  return again;
}

base::Result<Node> Pending::resend(const base::Context& ctx, const AwaitOptions& options,
                                   const Node& breaking) {
  Logger& log = *tracker_.log_;
  if (isAuthErrorDisconnect(breaking)) {
    log.Debugf("{} ({}) was interrupted by websocket disconnection ({}), not retrying as it "
               "looks like an auth error",
               id_, options.Action, breaking.String());
    return base::Fail(disconnected(options.Action, breaking));
  }
  if (!tracker_.link_.WaitForConnection(kReconnectWaitForRetry)) {
    log.Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", options.Action,
               id_);
    return base::Fail(disconnected(options.Action, breaking));
  }
  waiter_ = tracker_.expect(id_);
  if (auto st = tracker_.link_.WriteFrame(ctx, frame_); !st) return base::Fail(st.error());
  return await(ctx, options);
}

// ---- Tracker ----

Tracker::Tracker(Link& link, base::Timers& timers, std::shared_ptr<Logger> log,
                 std::string idPrefix)
    : link_(link),
      timers_(timers),
      log_(log ? std::move(log) : noopLogger()),
      idPrefix_(std::move(idPrefix)) {}

Tracker::~Tracker() = default;

std::string Tracker::NextID() { return idPrefix_ + std::to_string(++idCounter_); }

std::shared_ptr<base::Chan<Node>> Tracker::expect(const std::string& id) {
  auto ch = std::make_shared<base::Chan<Node>>(1);
  base::MutexLock lock(mu_);
  waiters_[id] = ch;
  return ch;
}

void Tracker::forget(const std::string& id, const std::shared_ptr<base::Chan<Node>>& waiter) {
  base::MutexLock lock(mu_);
  if (auto it = waiters_.find(id); it != waiters_.end() && it->second == waiter) {
    waiters_.erase(it);
  }
}

base::Result<std::unique_ptr<Pending>> Tracker::Send(const base::Context& ctx, const Node& node) {
  std::string id = node.AttrGetter().OptionalString("id");
  auto waiter = expect(id);
  auto frame = link_.WriteNode(ctx, node);
  if (!frame) {
    forget(id, waiter);
    return base::Fail(frame.error());
  }
  return std::unique_ptr<Pending>(
      new Pending(*this, std::move(id), std::move(waiter), std::move(*frame)));
}

base::Result<Node> Tracker::SendIQ(const base::Context& ctx, InfoQuery query) {
  if (query.ID.empty()) query.ID = NextID();
  const AwaitOptions options{
      .Action = "info query",
      .Timeout = query.Timeout.count() > 0 ? query.Timeout
                                           : std::chrono::nanoseconds(kDefaultRequestTimeout),
      .TimedOut = kErrIQTimedOut,
      .NoRetry = query.NoRetry};
  auto pending = Send(ctx, IQNode(std::move(query)));
  if (!pending) return base::Fail(pending.error());
  auto answer = (*pending)->Wait(ctx, options);
  if (!answer) return answer;
  return parseIQResponse(std::move(*answer));
}

base::Status Tracker::SendNode(const base::Context& ctx, const Node& node) {
  auto frame = link_.WriteNode(ctx, node);
  if (!frame) return base::Fail(frame.error());
  return {};
}

bool Tracker::Deliver(const Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  auto it = node.Attrs.find("id");
  if (it == node.Attrs.end()) return false;
  const auto* id = std::get_if<std::string>(&it->second);
  if (id == nullptr) return false;
  std::shared_ptr<base::Chan<Node>> ch;
  {
    base::MutexLock lock(mu_);
    auto w = waiters_.find(*id);
    if (w == waiters_.end()) return false;
    ch = std::move(w->second);
    waiters_.erase(w);
  }
  ch->try_send(node);
  return true;
}

void Tracker::EndAll(const Node& node) {
  std::map<std::string, std::shared_ptr<base::Chan<Node>>> waiters;
  {
    base::MutexLock lock(mu_);
    waiters.swap(waiters_);
  }
  for (auto& [id, ch] : waiters) {
    if (!ch->try_send(node)) ch->close();
  }
}

}  // namespace corvane::iq

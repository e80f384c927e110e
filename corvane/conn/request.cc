// iq requests: ids, waiters, answers, time-outs, and the one re-send after a broken connection.
#include "corvane/binary/attrs.h"
#include "corvane/binary/encoder.h"
#include "corvane/conn/client.h"
#include "corvane/conn/connection.h"

namespace corvane {
namespace {

bool isDisconnectNode(const Node& node) {
  return node.Tag == "xmlstreamend" || node.Tag == "stream:error";
}

// A stream error that means the login is gone: re-sending would not help.
bool isAuthErrorDisconnect(const Node& node) {
  if (node.Tag != "stream:error") return false;
  // Code 401 is enough by itself; otherwise the conflict type decides, whatever the code is.
  if (node.AttrGetter().OptionalString("code") == "401") return true;
  const std::string type = node.GetChildByTag("conflict").AttrGetter().OptionalString("type");
  return node.GetOptionalChildByTag("conflict").found &&
         (type == "replaced" || type == "device_removed");
}

// Only an iq of type "result" succeeds. An error iq with an "error" child gives an IQError with
// its code and text. Whatever else reaches a waiter, such as an ack with the same id, gives an
// IQError holding just the raw node.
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

}  // namespace

// The counter is incremented before use, so with a prefix of "a." and a counter of 4 the next id
// is "a.5".
std::string Client::GenerateRequestID() {
  return uniqueID_ + std::to_string(++idCounter_);
}

// Must be called before the request is sent, or a quick answer would find no waiter. Room for one
// node lets receiveResponse deliver without blocking the reading task. Registering an id again
// replaces the earlier channel, which then gets no answer.
std::shared_ptr<base::Chan<Node>> Client::addResponseWaiter(const std::string& id) {
  auto ch = std::make_shared<base::Chan<Node>>(1);
  base::MutexLock lock(waitersMu_);
  responseWaiters_[id] = ch;
  return ch;
}

// Harmless when the id is already gone. An answer that arrives later is no longer claimed by
// receiveResponse and goes on to the node handlers.
void Client::cancelResponse(const std::string& id) {
  base::MutexLock lock(waitersMu_);
  responseWaiters_.erase(id);
}

// Wakes every pending request with the node that broke the connection. The map is emptied under
// the lock and the channels are served after it is released, so a woken request can register again
// for its re-send.
void Client::clearResponseWaiters(const Node& node) {
  std::map<std::string, std::shared_ptr<base::Chan<Node>>> waiters;
  {
    base::MutexLock lock(waitersMu_);
    waiters.swap(responseWaiters_);
  }
  for (auto& [id, ch] : waiters) {
    if (!ch->try_send(node)) ch->close();
  }
}

// Returns true only when a waiter took the node; handleFrame then stops there. The entry is
// removed on the first match, so a second answer with the same id returns false.
bool Client::receiveResponse(const Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  auto it = node.Attrs.find("id");
  if (it == node.Attrs.end()) return false;
  const auto* id = std::get_if<std::string>(&it->second);
  if (id == nullptr) return false;
  std::shared_ptr<base::Chan<Node>> ch;
  {
    base::MutexLock lock(waitersMu_);
    auto w = responseWaiters_.find(*id);
    if (w == responseWaiters_.end()) return false;
    ch = std::move(w->second);
    responseWaiters_.erase(w);
  }
  ch->try_send(node);
  return true;
}

base::Status Client::sendFrame(const base::Context& ctx, std::span<const std::uint8_t> data) {
  auto conn = current();
  // A connection without its noise layer cannot carry frames and counts as not connected.
  if (!conn || !conn->noise) return base::Fail(kErrNotConnected);
  return conn->noise->SendFrame(ctx, data);
}

// Returns the encoded bytes so that a caller can pass them to resendFrame and repeat the request
// under the same id.
base::Result<base::Bytes> Client::sendNodeAndGetData(const base::Context& ctx, const Node& node) {
  // Spares the encoding when there is no connection. sendFrame checks again, since the connection
  // can go away in between.
  if (!current()) return base::Fail(kErrNotConnected);
  bool keepAlive = false;
  if (node.Tag == "iq") {
    auto it = node.Attrs.find("id");
    base::MutexLock lock(keepAliveIDMu_);
    // Keep-alive requests are left out of the send log, as handleFrame leaves out their answers.
    keepAlive = it != node.Attrs.end() && std::holds_alternative<std::string>(it->second) &&
                std::get<std::string>(it->second) == lastKeepAliveID_;
  }
  if (!keepAlive) sendLog_->Debugf("{}", node.String());
  auto data = Marshal(node);
  if (!data) return base::Fail(base::Wrapf(data.error(), "failed to marshal node: {}", data.error()));
  if (auto st = sendFrame(ctx, *data); !st) return base::Fail(st.error());
  return std::move(*data);
}

base::Status Client::SendNode(const base::Context& ctx, const Node& node) {
  auto data = sendNodeAndGetData(ctx, node);
  if (!data) return base::Fail(data.error());
  return {};
}

// Leaves the waiting to the caller: no time-out and no re-send, and a stream error arrives on the
// channel like an answer. A generated id is not handed back, so a caller that may give up should
// set query.ID itself in order to call cancelResponse.
base::Result<std::shared_ptr<base::Chan<Node>>> Client::SendIQAsync(const base::Context& ctx,
                                                                   InfoQuery query) {
  if (query.ID.empty()) query.ID = GenerateRequestID();
  auto waiter = addResponseWaiter(query.ID);
  AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs["smax_id"] = query.SMaxID;
  if (query.To && !query.To->IsZero()) attrs["to"] = *query.To;
  if (query.Target && !query.Target->IsZero()) attrs["target"] = *query.Target;
  auto data = sendNodeAndGetData(ctx, Node{.Tag = "iq", .Attrs = std::move(attrs),
                                           .Content = std::move(query.Content)});
  if (!data) {
    cancelResponse(query.ID);
    return base::Fail(data.error());
  }
  return waiter;
}

base::Result<Node> Client::SendIQ(const base::Context& ctx, InfoQuery query) {
  if (query.ID.empty()) query.ID = GenerateRequestID();
  // The content is moved into the node below, so after sending only the other fields of the query
  // may be relied on; waitResponse reads its time-out and NoRetry.
  const std::string id = query.ID;
  auto waiter = addResponseWaiter(id);
  AttrMap attrs{{"id", id}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs["smax_id"] = query.SMaxID;
  if (query.To && !query.To->IsZero()) attrs["to"] = *query.To;
  if (query.Target && !query.Target->IsZero()) attrs["target"] = *query.Target;
  auto data = sendNodeAndGetData(ctx, Node{.Tag = "iq", .Attrs = std::move(attrs),
                                           .Content = std::move(query.Content)});
  if (!data) {
    cancelResponse(id);
    return base::Fail(data.error());
  }
  return waitResponse(ctx, query, id, std::move(waiter), *data, false);
}

base::Result<Node> Client::waitResponse(const base::Context& ctx, const InfoQuery& query,
                                        const std::string& id,
                                        std::shared_ptr<base::Chan<Node>> waiter,
                                        const base::Bytes& data, bool isRetry) {
  // Zero and negative values both mean the default here, unlike in resendFrame.
  const auto timeout = query.Timeout.count() > 0 ? query.Timeout : kDefaultRequestTimeout;
  auto alarm = timers_.after(timeout);
  // The result is the index in this list: 0 for the answer, 1 for the ended context, 2 for the
  // alarm.
  const int r = base::select({waiter.get(), ctx.waitable(), alarm.get()});
  if (r != 0) {
    cancelResponse(id);
    if (r == 1) return base::Fail(*ctx.err());
    return base::Fail(kErrIQTimedOut);
  }
  auto resp = waiter->try_recv();
  // A channel that is ready but empty was closed without a node, which is treated as a broken
  // connection.
  Node node = resp ? std::move(*resp) : streamEndNode();
  if (isDisconnectNode(node)) {
    const std::string action = isRetry ? "info query (retry)" : "info query";
    if (query.NoRetry || isRetry) {
      return base::Fail(base::Error::Typed(
          DisconnectedError{.Action = action, .Node = std::make_shared<const Node>(node)}));
    }
    return retryFrame(ctx, query, id, data, node);
  }
  return parseIQResponse(std::move(node));
}

// The re-send gets a full time-out of its own. With the default of 75 seconds and a reconnect wait
// of 5, a request can take about 155 seconds in all. A second break fails instead of starting
// another round.
base::Result<Node> Client::retryFrame(const base::Context& ctx, const InfoQuery& query,
                                      const std::string& id, const base::Bytes& data,
                                      const Node& breaking) {
  const auto timeout = query.Timeout.count() > 0 ? query.Timeout : kDefaultRequestTimeout;
  auto resp = resendFrame(ctx, "info query", id, data, breaking, timeout, kErrIQTimedOut);
  if (!resp) return base::Fail(resp.error());
  if (isDisconnectNode(*resp)) {
    return base::Fail(base::Error::Typed(DisconnectedError{
        .Action = "info query (retry)", .Node = std::make_shared<const Node>(*resp)}));
  }
  return parseIQResponse(std::move(*resp));
}

// Waits for a new connection, sends the same bytes again and waits for the answer. The caller
// picks the time-out error. A second break is returned as a successful result holding the
// disconnect node, so callers must check for it as retryFrame does.
base::Result<Node> Client::resendFrame(const base::Context& ctx, const std::string& action,
                                       const std::string& id, const base::Bytes& data,
                                       const Node& breaking, std::chrono::nanoseconds timeout,
                                       const base::Error& timedOut) {
  auto disconnected = [&] {
    return base::Fail(base::Error::Typed(
        DisconnectedError{.Action = action, .Node = std::make_shared<const Node>(breaking)}));
  };
  if (isAuthErrorDisconnect(breaking)) {
    Log->Debugf("{} ({}) was interrupted by websocket disconnection ({}), not retrying as it "
                "looks like an auth error",
                id, action, breaking.String());
    return disconnected();
  }
  if (!WaitForConnection(kReconnectWaitForRetry)) {
    Log->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", action, id);
    return disconnected();
  }
  // The first waiter's entry was removed when it was woken, so the same id, which is also inside
  // the encoded bytes, needs a new one.
  auto waiter = addResponseWaiter(id);
  if (auto st = sendFrame(ctx, data); !st) {
    cancelResponse(id);
    return base::Fail(st.error());
  }
  int r = 0;
  // A negative time-out sets no alarm: the wait ends only with a node, a closed channel or the
  // context.
  if (timeout.count() >= 0) {
    auto alarm = timers_.after(timeout);
    r = base::select({waiter.get(), ctx.waitable(), alarm.get()});
  } else {
    r = base::select({waiter.get(), ctx.waitable()});
  }
  if (r != 0) {
    cancelResponse(id);
    if (r == 1) return base::Fail(*ctx.err());
    return base::Fail(timedOut);
  }
  auto resp = waiter->try_recv();
  return resp ? std::move(*resp) : streamEndNode();
}

}  // namespace corvane

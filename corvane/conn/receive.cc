// Incoming stanzas: decoding, answers to requests, and the handler queue.
#include <chrono>

#include "base/encoding.h"
#include "corvane/binary/attrs.h"
#include "corvane/binary/decoder.h"
#include "corvane/conn/client.h"
#include "corvane/conn/connection.h"
#include "corvane/iq/tracker.h"

namespace corvane {
namespace {

constexpr auto kHandlerRound = std::chrono::seconds(30);
constexpr int kHandlerRoundsBeforeMovingOn = 10;
constexpr auto kSlowHandlerLog = std::chrono::seconds(5);

bool isFatalFailure(const Node& node) {
  auto ag = node.AttrGetter();
  int reason = static_cast<int>(ag.Int("reason"));
  if (!ag.OK()) return false;
  return reason != 500 && reason != 503 && reason != 413 && reason != 414;
}

std::string conflictType(const Node& node) {
  return node.GetChildByTag("conflict").AttrGetter().OptionalString("type");
}

}  // namespace

// Runs node handlers one at a time on a task of its own. When a handler takes too long the
// queue leaves it to finish here and moves on with a new worker.
class Client::HandlerWorker {
 public:
  struct Job {
    Node node;
    NodeHandler handler;
    base::Event done;
  };

  explicit HandlerWorker(Client& client, base::Context ctx) : client_(client), ctx_(std::move(ctx)) {}

  void start(const std::shared_ptr<HandlerWorker>& self) {
    client_.spawn([self] { self->run(); });
  }
  bool submit(std::shared_ptr<Job> job) { return jobs_.send(std::move(job)); }
  // No more jobs: the task ends after the current one.
  void close() { jobs_.close(); }

 private:
  void run() {
    while (auto job = jobs_.recv()) {
      (client_.*((*job)->handler))(ctx_, (*job)->node);
      (*job)->done.set();
    }
  }

  Client& client_;
  const base::Context ctx_;
  base::Chan<std::shared_ptr<Job>> jobs_{1};
};

void Client::handleFrame(const std::shared_ptr<Pipe>& pipe, base::Bytes frame) {
  auto unpacked = Unpack(frame);
  if (!unpacked) {
    log_->Warnf("Failed to decompress frame: {}", unpacked.error());
    log_->Debugf("Errored frame hex: {}", base::hexEncode(frame));
    return;
  }
  auto node = Unmarshal(unpacked->data());
  if (!node) {
    log_->Warnf("Failed to decode node in frame: {}", node.error());
    log_->Debugf("Errored frame hex: {}", base::hexEncode(frame));
    return;
  }
  const bool isKeepAliveAnswer = [&] {
    if (node->Tag != "iq" || !std::holds_alternative<std::monostate>(node->Content)) return false;
    const auto* id = node->Attrs.contains("id") ? std::get_if<std::string>(&node->Attrs.at("id"))
                                                : nullptr;
    base::MutexLock lock(keepAliveIDMu_);
    return id != nullptr && *id == lastKeepAliveID_;
  }();
  if (!isKeepAliveAnswer) recvLog_->Debugf("{}", node->String());

  if (node->Tag == "xmlstreamend") {
    if (!expectedDisconnect_.isSet()) log_->Warnf("Received stream end frame");
    return;
  }
  if (requests_->Deliver(*node)) return;
  if (nodeHandlers_.contains(node->Tag)) {
    markFatal(*node);
    queueNode(pipe, std::move(*node));
    return;
  }
  if (node->Tag != "ack") log_->Debugf("Didn't handle WhatsApp node {}", node->Tag);
}

// A login refusal or stream error that ends this device's connection for good is marked at
// once, before the server closes the socket, so that the close is never taken for a drop to
// reconnect from. Its events and the rest follow in the handler queue.
void Client::markFatal(const Node& node) {
  bool fatal = false;
  if (node.Tag == "failure") {
    fatal = isFatalFailure(node);
  } else if (node.Tag == "stream:error") {
    isLoggedIn_ = false;
    const std::string code = node.AttrGetter().OptionalString("code");
    const std::string conflict = conflictType(node);
    fatal = (code == "401" && conflict == "device_removed") || conflict == "replaced";
    requests_->EndAll(node);
  }
  if (fatal) {
    forceAutoReconnect_ = false;
    expectedDisconnect_.set();
  }
}

void Client::queueNode(const std::shared_ptr<Pipe>& pipe, Node node) {
  // Only this task adds to the queue directly, and only while the overflow holds nothing, so
  // order is kept and the size check stays true until the send.
  if (pipe->inOverflow.load() == 0 && pipe->queue.size() < kHandlerQueueSize) {
    pipe->queue.try_send(std::move(node));
    return;
  }
  if (pipe->inOverflow.fetch_add(1) == 0) {
    log_->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  }
  if (!pipe->pusherStarted.exchange(true)) {
    spawn([pipe] {
      while (auto n = pipe->overflow.recv(pipe->ctx)) {
        pipe->queue.send(std::move(*n), pipe->ctx);
        pipe->inOverflow.fetch_sub(1);
      }
    });
  }
  // Blocks while the overflow is full too: reading pauses until handlers catch up, which bounds
  // memory at the cost of the frames behind.
  if (!pipe->overflow.send(std::move(node), pipe->ctx)) pipe->inOverflow.fetch_sub(1);
}

void Client::handlerQueueLoop(std::shared_ptr<Connection> conn) {
  log_->Debugf("Starting handler queue loop");
  Pipe& pipe = *conn->pipe;
  auto worker = std::make_shared<HandlerWorker>(*this, pipe.connectCtx);
  worker->start(worker);
  bool normalEnd = true;
  for (;;) {
    base::select({&pipe.queue, pipe.ctx.waitable()});
    auto node = pipe.queue.try_recv();
    if (!node) {
      if (pipe.ctx.done()) break;
      continue;
    }
    if (pipe.ctx.done()) {
      if (node->Tag == "stream:error") {
        log_->Debugf("Handling stream:error node in handler queue loop after context cancellation");
        handleStreamError(pipe.connectCtx, *node);
      }
      log_->Debugf("Closing handler queue loop before node handling");
      break;
    }
    auto job = std::make_shared<HandlerWorker::Job>();
    job->node = std::move(*node);
    job->handler = nodeHandlers_.at(job->node.Tag);
    const auto start = timers_.now();
    worker->submit(job);
    bool ended = false;
    for (int round = 1;; ++round) {
      auto alarm = timers_.after(kHandlerRound);
      const int r = base::select({&job->done, pipe.ctx.waitable(), alarm.get()});
      if (r == 0) {
        const auto took = timers_.now() - start;
        if (took > kSlowHandlerLog) {
          log_->Warnf("Node handling took {} for {}", base::formatDuration(took), job->node.Tag);
        }
        break;
      }
      if (r == 1) {
        log_->Warnf("Closing handler queue loop in the middle of handling {}", job->node.Tag);
        ended = true;
        break;
      }
      log_->Warnf("Node handling is taking long for {} (started {} ago)", job->node.Tag,
                 base::formatDuration(timers_.now() - start));
      if (round >= kHandlerRoundsBeforeMovingOn) {
        log_->Warnf("Continuing handling of {} in background as it's taking too long",
                   job->node.Tag);
        worker->close();
        worker = std::make_shared<HandlerWorker>(*this, pipe.connectCtx);
        worker->start(worker);
        break;
      }
    }
    if (ended) {
      normalEnd = false;
      break;
    }
  }
  worker->close();
  while (auto node = pipe.queue.try_recv()) {
    if (node->Tag == "stream:error") handleStreamError(pipe.connectCtx, *node);
  }
  conn->handlerQueueDone.set();
  if (normalEnd) log_->Debugf("Closing handler queue loop");
}

}  // namespace corvane

// Request tracking. Every stanza that expects an answer (an iq, a message's ack) is written
// through the tracker, which keeps one waiter per id, hands each incoming answer to its waiter,
// ends every waiter when the connection ends, and re-sends a request once on the next connection
// when the connection broke while it waited.
//
// Thread-safe: requests are written and awaited on any task, answers delivered from the reading
// task.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timers.h"
#include "corvane/binary/node.h"
#include "corvane/iq/errors.h"
#include "corvane/iq/link.h"
#include "corvane/iq/requester.h"
#include "corvane/log.h"

namespace corvane::iq {

// How long an iq waits for its answer unless it says otherwise.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{75};
// How long a request whose connection broke waits for the next one before it gives up.
inline constexpr std::chrono::seconds kReconnectWaitForRetry{5};

// The marker delivered to waiting requests when the connection ends.
inline Node StreamEndNode() { return Node{.Tag = "xmlstreamend"}; }
// The stream-end marker or a stream error: the connection ended before the answer.
bool IsDisconnectNode(const Node& node);

// The iq stanza of `query`, whose ID must be set.
Node IQNode(InfoQuery query);

struct AwaitOptions {
  // Names the request in errors and logs ("info query", "message send").
  std::string Action;
  // Negative: no limit.
  std::chrono::nanoseconds Timeout{-1};
  // The error of a wait that ran out of time.
  base::Error TimedOut;
  // A broken connection fails the request instead of re-sending it.
  bool NoRetry = false;
};

class Tracker;

// One request written and awaiting its answer. Destroying it stops the wait: a later answer is
// then no longer expected. Must not outlive its tracker.
class Pending {
 public:
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  const std::string& ID() const { return id_; }

  // Waits for the answer and returns it as received (an ack, or an iq of any type). When the
  // connection ends first, the request is written once more on the next connection and its
  // answer awaited again, each wait with its own `Timeout`. It is not re-sent with NoRetry,
  // after a stream error that ends the login (401, or a "replaced" or "device_removed"
  // conflict), or when no connection comes within kReconnectWaitForRetry: then, or when the
  // second connection ends too, DisconnectedError naming `Action` (with " (retry)" for the
  // second wait). `TimedOut` after a time-out; `ctx`'s error when it ends first; the link's
  // error when the re-send cannot be written. Call it once.
  base::Result<Node> Wait(const base::Context& ctx, const AwaitOptions& options);

 private:
  friend class Tracker;
  Pending(Tracker& tracker, std::string id, std::shared_ptr<base::Chan<Node>> waiter,
          base::Bytes frame);
  // The answer on the current waiter; the stream-end marker when the waiter was closed.
  base::Result<Node> await(const base::Context& ctx, const AwaitOptions& options);
  base::Result<Node> resend(const base::Context& ctx, const AwaitOptions& options,
                            const Node& breaking);

  Tracker& tracker_;
  const std::string id_;
  std::shared_ptr<base::Chan<Node>> waiter_;
  const base::Bytes frame_;
};

class Tracker : public Requester {
 public:
  // `link` and `timers` must outlive the tracker. Generated ids are `idPrefix` and a counter.
  Tracker(Link& link, base::Timers& timers, std::shared_ptr<Logger> log, std::string idPrefix);
  ~Tracker() override;

  std::string NextID();

  // Writes `node`, whose "id" attribute names its answer, and returns the wait for it. The
  // link's error (kErrNotConnected) when it cannot be written.
  base::Result<std::unique_ptr<Pending>> Send(const base::Context& ctx, const Node& node);

  // The iq of `query` (its id generated when empty), written and awaited: the "result" iq. An
  // "error" iq fails with an IQError carrying its code and text, any other answer with an
  // IQError carrying only the raw node; the wait is Pending::Wait's as "info query", with the
  // query's time-out (kDefaultRequestTimeout when 0) and kErrIQTimedOut.
  base::Result<Node> SendIQ(const base::Context& ctx, InfoQuery query) override;
  // Writes a stanza that expects no answer.
  base::Status SendNode(const base::Context& ctx, const Node& node) override;

  // Hands an answer (an iq or ack with an id) to the request waiting for it; false when it is
  // no answer or none waits for it.
  bool Deliver(const Node& node);
  // Ends every waiting request with `node` (the stream-end marker or a stream error).
  void EndAll(const Node& node);

 private:
  friend class Pending;
  std::shared_ptr<base::Chan<Node>> expect(const std::string& id);
  // Forgets the waiter of `id` if it is still `waiter`.
  void forget(const std::string& id, const std::shared_ptr<base::Chan<Node>>& waiter);

  Link& link_;
  base::Timers& timers_;
  std::shared_ptr<Logger> log_;
  const std::string idPrefix_;
  std::atomic<std::uint64_t> idCounter_{0};

  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<base::Chan<Node>>> waiters_ GUARDED_BY(mu_);
};

}  // namespace corvane::iq

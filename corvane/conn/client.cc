#include "corvane/conn/client.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <openssl/rand.h>

#include "corvane/conn/appstate_port.h"
#include "corvane/conn/connection.h"
#include "corvane/conn/history_port.h"
#include "corvane/conn/media_port.h"
#include "corvane/conn/message_port.h"
#include "corvane/conn/pair_port.h"
#include "corvane/conn/send_port.h"
#include "corvane/conn/user_port.h"
#include "corvane/conn/payload.h"
#include "corvane/iq/tracker.h"
#include "corvane/message/receiver.h"
#include "corvane/prekeys/prekeys.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/handshake.h"
#include "corvane/util/keys.h"

namespace corvane {
namespace {

// Ids of event handlers, unique in the process.
std::atomic<std::uint32_t> nextHandlerID{0};

std::string randomPrefix() {
  // Each byte is written as a decimal number, so the bytes 7 and 200 give "7.200-".
  std::uint8_t b[2] = {0, 0};
  RAND_bytes(b, sizeof b);
  return fmt::format("{}.{}-", b[0], b[1]);
}

// Failures of a first connect that a later attempt may not repeat.
bool isRetryableConnectError(const base::Error& err) {
  return socket::IsDialFailure(err) || err.Is(kErrHandshakeTimedOut) ||
         err.Is(socket::kErrSocketClosed);
}

bool rootConfigured(const ServiceConfig& config) {
  return std::any_of(config.NoiseRootKey.begin(), config.NoiseRootKey.end(),
                     [](std::uint8_t b) { return b != 0; });
}

}  // namespace

// The flag is stored before the waiters are notified, so a waiter that wakes and asks ready()
// already sees it set.
void ResettableEvent::set() {
  set_.store(true);
  notifyWaiters();
}
// Nobody is notified here, because clearing the flag cannot make a waiter ready.
void ResettableEvent::clear() { set_.store(false); }
bool ResettableEvent::isSet() const { return set_.load(); }

std::unique_ptr<Client> NewClient(std::shared_ptr<Device> store, ClientOptions options) {
  return std::make_unique<Client>(std::move(store), std::move(options));
}

Client::Client(std::shared_ptr<Device> store, ClientOptions options)
    : options_(std::move(options)),
      store_(std::move(store)),
      log_(options_.Log ? options_.Log : noopLogger()),
      timers_(options_.Timers ? *options_.Timers : base::realTimers()),
      recvLog_(log_->Sub("Recv")),
      sendLog_(log_->Sub("Send")),
      nodeHandlers_{
          {"message", &Client::handleEncryptedMessage},
          {"status", &Client::handleEncryptedMessage},
          {"appdata", &Client::handleEncryptedMessage},
          {"receipt", &Client::handleReceipt},
          {"call", &Client::handleCallEvent},
          {"chatstate", &Client::handleChatState},
          {"presence", &Client::handlePresence},
          {"notification", &Client::handleNotification},
          {"success", &Client::handleConnectSuccess},
          {"failure", &Client::handleConnectFailure},
          {"stream:error", &Client::handleStreamError},
          {"iq", &Client::handleIQ},
          {"ib", &Client::handleIB},
      },
      socketWait_(std::make_shared<base::Event>()) {
  requestLink_ = newRequestLink();
  requests_ = std::make_unique<iq::Tracker>(*requestLink_, timers_, log_, randomPrefix());
  prekeys_ = std::make_unique<prekeys::Manager>(*this, store_, log_, timers_);
  pairPort_ = std::make_unique<PairPort>(*this);
  pairing_ = std::make_unique<pair::Pairing>(*pairPort_);
  messagePort_ = std::make_unique<MessagePort>(*this);
  receiver_ = std::make_unique<message::Receiver>(*messagePort_);
  userPort_ = std::make_unique<UserPort>(*this);
  users_ = std::make_unique<user::Manager>(*userPort_);
  users_->PreKeyCountNotification = [this](const base::Context& ctx, const Node& node) {
    prekeys_->HandleCountNotification(ctx, node);
  };
  users_->CompanionRegRefresh = [this](const base::Context& ctx, const Node& node) {
    pairing_->HandleCompanionRegRefresh(ctx, node);
  };
  mediaPort_ = std::make_unique<MediaPort>(*this);
  media_ = std::make_unique<media::Manager>(*mediaPort_);
  historyPort_ = std::make_unique<HistoryPort>(*this);
  history_ = std::make_unique<history::Syncer>(*historyPort_);
  receiver_->HistorySyncNotice = [this](const proto::HistorySyncNotification& n) {
    history_->Queue(n);
  };
  receiver_->LIDMigrationPayload = [this](const base::Context& ctx, const std::string& payload) {
    history_->ImportLIDMigration(ctx, payload);
  };
  sendPort_ = std::make_unique<SendPort>(*this);
  sender_ = std::make_unique<message::Sender>(*sendPort_);
  receiver_->SendRetryReceipt = [this](const base::Context& ctx, const Node& stanza,
                                       const MessageInfo& info, bool forceKeys) {
    sender_->SendRetryReceipt(ctx, stanza, info, forceKeys);
  };
  receiver_->RetryReceiptReceived = [this](const base::Context& ctx, const events::Receipt& r,
                                           const Node& node) {
    const std::string id = r.MessageIDs.empty() ? "" : r.MessageIDs.front();
    try {
      if (auto st = sender_->HandleRetryReceipt(ctx, r, node); !st) {
        log_->Warnf("Failed to handle retry receipt for {}/{} from {}: {}", r.Source.Chat.String(),
                   id, r.Source.Sender.String(), st.error());
      }
    } catch (const std::exception& e) {
      log_->Errorf("Retry receipt handler panicked: {}\n{}", e.what(), "(no stack)");
    }
  };
  receiver_->SendPeerMessage = [this](const base::Context& ctx, const proto::Message& msg) {
    auto sent = sender_->SendPeerMessage(ctx, msg);
    if (!sent) return base::Status(base::Fail(sent.error()));
    return base::Status{};
  };
  appStatePort_ = std::make_unique<AppStatePort>(*this);
  appState_ = std::make_unique<appstate::Syncer>(*appStatePort_);
  receiver_->AppStateKeyShare = [this](const base::Context& ctx,
                                       const proto::AppStateSyncKeyShare& share) {
    appState_->HandleKeyShare(ctx, share);
  };
  // Whether the walk ended early matters only to an acknowledgement that waits for handling;
  // notifications here are acknowledged on arrival, so the result has no one to tell.
  users_->ServerSyncNotification = [this](const base::Context& ctx, const Node& node) {
    appState_->HandleServerSync(ctx, node);
  };
  paired_ = store_->ID.has_value();
}

Client::~Client() {
  closing_.set();
  pairing_->Close();
  history_->Close();
  tasks_.close();
  Disconnect();
  tasks_.joinAll();
  takeRetired();
}

base::Time Client::LastSuccessfulConnect() const {
  base::MutexLock lock(waitMu_);
  return lastSuccessfulConnect_;
}

bool Client::spawn(std::function<void()> fn) {
  if (tasks_.spawn(std::move(fn))) return true;
  log_->Debugf("Client is closing, task not started");
  return false;
}

// The task owns its copy of the event, so the caller's may go away at once. Events sent this way
// have no fixed order among each other.
void Client::dispatchAsync(Event event) {
  spawn([this, event = std::move(event)] { DispatchEvent(event); });
}

// The copied pointer keeps the connection alive while the caller uses it, but it may stop being
// the current one as soon as the lock is released.
std::shared_ptr<Client::Connection> Client::current() const {
  base::MutexLock lock(sockMu_);
  return conn_;
}

bool Client::IsConnected() const {
  auto c = current();
  if (!c || !c->noise || !c->noise->IsConnected()) return false;
  return c->ws ? c->ws->IsConnected() : !c->fs->Ctx().done();
}

// Takes connMu_ itself, so it must not be called with that lock held. A caller that ignores the
// result destroys the connections at the end of its statement, after the lock has been released.
std::vector<std::shared_ptr<Client::Connection>> Client::takeRetired() {
  base::MutexLock lock(connMu_);
  return std::exchange(retired_, {});
}

// ---- connecting ----

base::Status Client::ConnectContext(const base::Context& ctx) {
  base::Status st;
  std::uint64_t gen = 0;
  {
    base::MutexLock lock(connMu_);
    st = connectLocked(ctx);
    gen = gen_;
  }
  if (!st && isRetryableConnectError(st.error()) && options_.InitialAutoReconnect && options_.EnableAutoReconnect) {
    log_->Errorf("Initial connection failed but reconnecting in background ({})", st.error());
    dispatchAsync(events::Disconnected{});
    startReconnectLoop(ctx, gen);
    return {};
  }
  return st;
}

base::Status Client::connectLocked(const base::Context& ctx) {
  if (store_->Deleted) return base::Fail(kErrInvalidUseOfDeletedDevice);
  if (!rootConfigured(options_.Service)) return base::Fail(kErrNoServiceRoot);
  if (auto c = current()) {
    if (c->noise && c->noise->IsConnected()) return base::Fail(kErrAlreadyConnected);
    unlockedDisconnect();
  }
  forceAutoReconnect_ = false;
  expectedDisconnect_.clear();

  std::shared_ptr<socket::FrameConn> fs;
  std::shared_ptr<socket::FrameSocket> ws;
  if (options_.Dial) {
    auto dialed = options_.Dial(ctx);
    if (!dialed) return base::Fail(dialed.error());
    fs = std::move(*dialed);
  } else {
    ws = std::make_shared<socket::FrameSocket>(
        options_.Service, socket::upgradeHeaders(options_.Service, options_.UserAgent, options_.WebSocketHeaders),
        base::Bytes(socket::kConnectionHeader.begin(), socket::kConnectionHeader.end()),
        log_->Sub("Socket"), options_.FrameStallTimeout);
    if (auto st = ws->Connect(ctx); !st) {
      ws->Close(0);
      return st;
    }
    fs = ws;
  }
  auto conn = std::make_shared<Connection>();
  conn->pipe = std::make_shared<Pipe>(fs->Ctx(), ctx);
  conn->fs = fs;
  conn->ws = ws;

  // No disconnect callback is installed before the handshake succeeds, so nothing of this
  // socket waits for connMu_ and it may go here.
  auto fail = [&](const base::Error& err) {
    fs->Close(0);
    return base::Fail(base::Wrapf(err, "noise handshake failed: {}", err));
  };
  auto ephemeral = keys::NewKeyPair();
  if (!ephemeral) return fail(ephemeral.error());
  auto payload = options_.GetClientPayload ? options_.GetClientPayload() : corvane::GetClientPayload(*store_);
  if (!payload) return fail(payload.error());

  // The handshake's answer is awaited on this client's timers: a watcher ends the handshake's
  // context when the time-out passes.
  auto [hctx, hcancel] = base::Context::WithCancel(ctx);
  std::atomic<bool> timedOut{false};
  base::Event finished;
  std::thread watcher([&, cancel = hcancel] {
    auto alarm = timers_.after(kHandshakeResponseTimeout);
    if (base::select({alarm.get(), &finished, &closing_}) != 1) {
      timedOut = true;
      cancel();
    }
  });
  std::weak_ptr<Connection> weak = conn;
  auto ns = socket::doHandshake(
      hctx, fs, *ephemeral, store_->NoiseKey, *payload, options_.Service,
      [this, pipe = conn->pipe](const base::Context&, base::Bytes frame) {
        handleFrame(pipe, std::move(frame));
      },
      [this, weak](const base::Context&, socket::NoiseSocket&, bool remote) {
        if (auto c = weak.lock()) onDisconnect(c, remote);
      },
      socket::HandshakeOptions{.timeout = std::chrono::hours(24), .log = log_->Sub("Socket")});
  finished.set();
  watcher.join();
  hcancel();
  if (!ns) return fail(timedOut ? kErrHandshakeTimedOut : ns.error());
  conn->noise = *ns;
  {
    base::MutexLock lock(sockMu_);
    conn_ = conn;
  }
  spawn([this, conn] { keepAliveLoop(conn); });
  // A client destroyed while it reconnects starts no handler queue for the new connection:
  // nothing will be handled on it, and the disconnect must not wait for a queue that never ran.
  if (!spawn([this, conn] { handlerQueueLoop(conn); })) conn->handlerQueueDone.set();
  return {};
}

void Client::unlockedDisconnect() {
  std::shared_ptr<Connection> conn;
  {
    base::MutexLock lock(sockMu_);
    conn = std::exchange(conn_, nullptr);
  }
  if (!conn) return;
  if (conn->noise) conn->noise->Stop(socket::Disconnect::kYes, socket::KeepCallback::kNo);
  requests_->EndAll(iq::StreamEndNode());
  retired_.push_back(std::move(conn));
}

void Client::Disconnect() {
  std::shared_ptr<Connection> old;
  {
    base::MutexLock lock(connMu_);
    forceAutoReconnect_ = false;
    expectedDisconnect_.set();
    ++gen_;
    old = current();
    unlockedDisconnect();
  }
  if (old) {
    auto alarm = timers_.after(std::chrono::seconds(5));
    if (base::select({&old->handlerQueueDone, alarm.get()}) != 0) {
      log_->Warnf("Handler queue wait channel not closed after 5 seconds");
    }
  }
  tasks_.joinAll();
  takeRetired();
}

void Client::ResetConnection() {
  base::MutexLock lock(connMu_);
  forceAutoReconnect_ = true;
  if (auto c = current(); c && c->noise) {
    c->noise->Stop(socket::Disconnect::kYes, socket::KeepCallback::kYes);
    requests_->EndAll(iq::StreamEndNode());
  }
}

void Client::onDisconnect(const std::shared_ptr<Connection>& conn, bool remote) {
  if (conn->noise) conn->noise->Stop(socket::Disconnect::kNo, socket::KeepCallback::kNo);
  std::uint64_t gen = 0;
  {
    base::MutexLock lock(connMu_);
    // Kept until released from one of the client's own tasks: this callback runs on a task of
    // the socket, which must not destroy the socket.
    retired_.push_back(conn);
    {
      base::MutexLock slock(sockMu_);
      if (conn_ != conn) {
        log_->Debugf("Ignoring OnDisconnect on different socket");
        return;
      }
      conn_ = nullptr;
    }
    requests_->EndAll(iq::StreamEndNode());
    gen = gen_;
  }
  if (expectedDisconnect_.isSet()) {
    if (remote) {
      log_->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
    } else {
      log_->Debugf("OnDisconnect() called after manual disconnection");
    }
    return;
  }
  const bool force = forceAutoReconnect_.exchange(false);
  if (remote || force) {
    log_->Debugf("Emitting Disconnected event");
    dispatchAsync(events::Disconnected{});
    startReconnectLoop(conn->pipe->connectCtx, gen);
  }
}

void Client::startReconnectLoop(base::Context ctx, std::uint64_t gen) {
  spawn([this, ctx = std::move(ctx), gen] { autoReconnect(ctx, gen); });
}

void Client::reconnectAfter515(base::Context ctx) {
  std::shared_ptr<Connection> old;
  std::uint64_t gen = 0;
  {
    base::MutexLock lock(connMu_);
    forceAutoReconnect_ = false;
    expectedDisconnect_.set();
    old = current();
    unlockedDisconnect();
    gen = gen_;
  }
  if (old) {
    auto alarm = timers_.after(std::chrono::seconds(5));
    base::select({&old->handlerQueueDone, alarm.get()});
  }
  takeRetired();
  base::Status st;
  {
    base::MutexLock lock(connMu_);
    if (gen != gen_) return;  // disconnected meanwhile
    st = connectLocked(ctx);
  }
  if (!st) log_->Errorf("Failed to reconnect after 515 code: {}", st.error());
}

void Client::autoReconnect(base::Context ctx, std::uint64_t gen) {
  if (!options_.EnableAutoReconnect || !store_->ID) return;
  for (;;) {
    const auto delay = std::chrono::seconds(2 * autoReconnectErrors_.load());
    log_->Debugf("Automatically reconnecting after {}", base::formatDuration(delay));
    ++autoReconnectErrors_;
    auto alarm = timers_.after(delay);
    base::select({&expectedDisconnect_, &closing_, ctx.waitable(), alarm.get()});
    if (expectedDisconnect_.isSet()) {
      log_->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (closing_.isSet()) return;
    if (ctx.done()) {
      log_->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    takeRetired();
    base::Status st;
    {
      base::MutexLock lock(connMu_);
      if (gen != gen_) return;  // disconnected meanwhile
      st = connectLocked(ctx);
    }
    if (st) return;
    if (st.error().Is(kErrAlreadyConnected)) {
      log_->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (expectedDisconnect_.isSet()) {
      log_->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    log_->Errorf("Error reconnecting after autoreconnect sleep: {}", st.error());
    if (options_.AutoReconnectHook && !options_.AutoReconnectHook(st.error())) {
      log_->Debugf("options_.AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

bool Client::WaitForConnection(std::chrono::nanoseconds timeout) {
  // One alarm serves all rounds of the loop, so `timeout` bounds the whole wait and not each
  // round.
  auto alarm = timers_.after(timeout);
  for (;;) {
    std::shared_ptr<base::Event> wait;
    {
      base::MutexLock lock(waitMu_);
      // Fetched before the state is checked: if the event is set between the check and the select,
      // the select returns at once and the wake-up is not lost.
      wait = socketWait_;
    }
    if (IsConnected() && IsLoggedIn()) return true;
    // Position 0 is the connection event and leads to another check. Any other outcome ends the
    // wait, with one last look at the state.
    if (base::select({wait.get(), &expectedDisconnect_, &closing_, alarm.get()}) != 0) {
      return IsConnected() && IsLoggedIn();
    }
  }
}

base::Status Client::SetPassive(const base::Context& ctx, bool passive) {
  auto resp = SendIQ(ctx, InfoQuery{.Namespace = "passive",
                                    .Type = "set",
                                    .To = ServerJID(),
                                    .Content = std::vector<Node>{
                                        Node{.Tag = passive ? "passive" : "active"}}});
  if (!resp) return base::Fail(resp.error());
  return {};
}

base::Status Client::Logout(const base::Context& ctx) {
  if (!store_->ID) return base::Fail(kErrNoSession);
  auto resp = SendIQ(
      ctx, InfoQuery{.Namespace = "md",
                     .Type = "set",
                     .To = ServerJID(),
                     .Content = std::vector<Node>{Node{
                         .Tag = "remove-companion-device",
                         .Attrs = {{"jid", *store_->ID}, {"reason", std::string("user_initiated")}}}}});
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "error sending logout request: {}", resp.error()));
  }
  Disconnect();
  if (auto st = store_->Delete(ctx); !st) {
    return base::Fail(base::Wrapf(st.error(), "error deleting data from store: {}", st.error()));
  }
  return {};
}

// ---- events ----

std::uint32_t Client::AddEventHandler(EventHandler handler) {
  // A plain handler has no way to report failure, so the wrapper returns true and the handlers
  // after it still run, unless it throws.
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const Event& e) {
    h(e);
    return true;
  });
}

std::uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithStatus handler) {
  const std::uint32_t id = ++nextHandlerID;
  std::unique_lock lock(handlersMu_);
  eventHandlers_.emplace_back(std::move(handler), id);
  return id;
}

// The exclusive lock waits for dispatches in progress, so once this returns the handler is no
// longer running. An unknown id gives false and changes nothing.
bool Client::RemoveEventHandler(std::uint32_t id) {
  std::unique_lock lock(handlersMu_);
  auto it = std::find_if(eventHandlers_.begin(), eventHandlers_.end(),
                         [&](const auto& entry) { return entry.second == id; });
  if (it == eventHandlers_.end()) return false;
  eventHandlers_.erase(it);
  return true;
}

bool Client::DispatchEvent(const Event& event) {
  std::shared_lock lock(handlersMu_);
  for (const auto& [handler, id] : eventHandlers_) {
    try {
      if (!handler(event)) return true;
    } catch (const std::exception& e) {
      log_->Errorf("Event handler panicked while handling a {}: {}\n{}", EventTypeName(event),
                  e.what(), "(no stack)");
      return true;
    } catch (...) {
      log_->Errorf("Event handler panicked while handling a {}: {}\n{}", EventTypeName(event),
                  "unknown exception", "(no stack)");
      return true;
    }
  }
  return false;
}

}  // namespace corvane
